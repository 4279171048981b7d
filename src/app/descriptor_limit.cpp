/*
 * Raises the soft descriptor limit, then later weighs it against what the process has open. The
 * limit returned by raise_descriptor_limit is handed to check_descriptor_room, which counts open
 * descriptors, derives the other figures from the configuration and passes them to
 * judge_descriptor_room. That judgement is arithmetic on its argument alone, without system calls.
 * A refusal comes back as an error, a warning is only logged.
 */
#include "app/descriptor_limit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/log.hpp"
#include "metrics/metrics_endpoint.hpp"

namespace morvi::app {
namespace {

// Beyond this many, the limits are the same for every purpose here.
constexpr std::uint64_t kDescriptorCountCap = std::uint64_t{1} << 40;
// Probed one by one when /proc cannot be read: a limit above this is counted up to it.
constexpr std::uint64_t kProbeCap = std::uint64_t{1} << 20;

std::uint64_t from_rlim(rlim_t value) {
  return value == RLIM_INFINITY ? kUnlimitedDescriptors : static_cast<std::uint64_t>(value);
}

std::string limit_text(std::uint64_t value) {
  return value == kUnlimitedDescriptors ? std::string("unlimited") : std::to_string(value);
}

}  // namespace

std::optional<DescriptorLimit> raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  // Both soft fields start equal; only a successful setrlimit moves soft up to hard, so a refused
  // raise still reports the limit in force.
  DescriptorLimit result{from_rlim(limit.rlim_cur), from_rlim(limit.rlim_cur), from_rlim(limit.rlim_max)};
  if (limit.rlim_cur == limit.rlim_max) return result;
  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) result.soft = result.hard;
  return result;
}

std::uint64_t descriptors_per_connection(const config::ServerConfig& config) {
  return config.decoy.enabled && config.decoy.root ? 2 : 1;
}

std::uint64_t descriptors_used_later(const config::ServerConfig& config) {
  const std::uint64_t scrapes = config.metrics.enabled ? metrics::kMaxMetricsConnections : 0;
  // With metrics off this gives 0 + 16 + 1 = 17.
  return scrapes + kFileWorkDescriptors + 1;
}

std::uint64_t open_descriptors_below(std::uint64_t limit) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    // Out of descriptors: every number below the limit is taken.
    if (errno == EMFILE) return limit;
    std::uint64_t open = 0;
    // F_GETFD fails on a closed number and changes nothing on an open one. Open numbers from
    // 1048576 up are not counted here.
    for (std::uint64_t fd = 0; fd < std::min(limit, kProbeCap); ++fd) {
      if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
    return open;
  }
  const int own = ::dirfd(dir);
  std::uint64_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::uint64_t fd = 0;
    const char* name = entry->d_name;
    const auto [end, ec] = std::from_chars(name, name + std::strlen(name), fd);
    // The entries "." and ".." do not parse as numbers. The descriptor opened for this listing is
    // skipped because it is closed before returning.
    if (ec != std::errc() || *end != '\0' || fd == static_cast<std::uint64_t>(own)) continue;
    if (fd < limit) ++open;
  }
  ::closedir(dir);
  return open;
}

DescriptorVerdict judge_descriptor_room(const DescriptorRoom& room) {
  // An unlimited soft limit becomes 2^40 here, which keeps the sums below far from overflow.
  const std::uint64_t limit = std::min(room.limit.soft, kDescriptorCountCap);
  const std::uint64_t per = std::max<std::uint64_t>(room.per_connection, 1);
  // The values are unsigned, so subtracting with more open than the limit would wrap to a huge
  // number of free descriptors.
  const std::uint64_t free = limit > room.open ? limit - room.open : 0;
  DescriptorVerdict verdict;
  // The accept loop always has an accept waiting, and the kernel takes the new descriptor's
  // number before any connection arrives: without one to spare, that accept fails at once.
  if (free < per + 1) {
    // With 20 open and one per connection, a limit of 21 leaves 1 free, less than 2, and is
    // refused; 22 passes. room.later plays no part in this test.
    verdict.refusal = Error(fmt::format(
        "open-file limit {} (RLIMIT_NOFILE, hard limit {}) leaves no room for a client connection: the relay "
        "holds {} descriptors once started, and serving one client takes {} more (the connection's {} and one "
        "to accept the next). Raise the limit (LimitNOFILE= in the service's systemd unit, or ulimit -n)",
        limit_text(room.limit.soft), limit_text(room.limit.hard), room.open, per + 1, per));
    return verdict;
  }
  const std::uint64_t connections = std::min(room.max_connections, kDescriptorCountCap);
  // For example, 20 open, 17 later and 1000 connections at one each need 1037, so a limit of 1024
  // gets the warning.
  const std::uint64_t needed = room.open + room.later + connections * per;
  if (limit < needed) {
    verdict.warning = fmt::format(
        "open-file limit {} (RLIMIT_NOFILE, hard limit {}) is below the {} descriptors that max_connections = {} "
        "needs: the relay holds {} once started and keeps {} for its own work, and a connection takes {}. Raise "
        "the limit (LimitNOFILE= in the service's systemd unit) or lower max_connections",
        limit_text(room.limit.soft), limit_text(room.limit.hard), needed, room.max_connections, room.open,
        room.later, per);
  }
  return verdict;
}

Status check_descriptor_room(const std::optional<DescriptorLimit>& limit, const config::ServerConfig& config) {
  if (!limit) return {};
  // The count is taken at this moment, so anything start-up opens after this call is missing from
  // it.
  const DescriptorVerdict verdict = judge_descriptor_room(DescriptorRoom{
      .limit = *limit,
      .open = open_descriptors_below(std::min(limit->soft, kDescriptorCountCap)),
      .later = descriptors_used_later(config),
      .per_connection = descriptors_per_connection(config),
      .max_connections = config.max_connections,
  });
  if (verdict.refusal) return fail(*verdict.refusal);
  if (verdict.warning) MORVI_LOG_WARN(log_target::kMain, "{}", *verdict.warning);
  return {};
}

}  // namespace morvi::app
