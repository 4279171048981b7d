#include "net/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvi::net {

namespace {

enum class Hierarchy { V1, V2 };

// Where the cpu controller's hierarchy is mounted: the part of the hierarchy the mount shows
// (`root`) and where (`point`).
struct CgroupMount {
  std::string root;
  std::string point;
};

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool has_item(std::string_view list, char separator, std::string_view item) {
  const std::vector<std::string_view> items = split(list, separator);
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A whole decimal number and nothing else.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// `quota` microseconds of CPU time in each `period`: whole CPUs, rounded up.
std::optional<unsigned> cpus_for(std::optional<std::uint64_t> quota, std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

// cgroup v2: cpu.max holds "<quota> <period>", or "max <period>" for none.
std::optional<unsigned> quota_v2(const std::filesystem::path& dir) {
  const std::optional<std::string> text = read_file(dir / "cpu.max");
  if (!text) return std::nullopt;
  const std::vector<std::string_view> fields = split(trimmed(*text), ' ');
  if (fields.size() != 2) return std::nullopt;
  return cpus_for(number(fields[0]), number(fields[1]));  // "max" is no number: no quota
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
std::optional<unsigned> quota_v1(const std::filesystem::path& dir) {
  const std::optional<std::string> quota = read_file(dir / "cpu.cfs_quota_us");
  const std::optional<std::string> period = read_file(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpus_for(number(trimmed(*quota)), number(trimmed(*period)));  // -1 is no number: no quota
}

// The mount table writes a space, tab, newline and backslash in a path as \040, \011, \012
// and \134.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mount of the hierarchy that holds the cpu controller: cgroup2 for v2; for v1 a cgroup
// mount whose super options name "cpu".
std::optional<CgroupMount> find_mount(std::string_view mountinfo, Hierarchy hierarchy) {
  for (const std::string_view line : split(mountinfo, '\n')) {
    // "id parent major:minor root point options [optional fields...] - type source super-options"
    const std::vector<std::string_view> fields = split(line, ' ');
    if (fields.size() < 7) continue;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const bool found = hierarchy == Hierarchy::V2 ? type == "cgroup2"
                                                  : type == "cgroup" && has_item(dash[3], ',', "cpu");
    if (found) return CgroupMount{unescaped(fields[3]), unescaped(fields[4])};
  }
  return std::nullopt;
}

// The process's cgroup in each hierarchy, from /proc/self/cgroup ("id:controllers:path").
struct Membership {
  std::optional<std::string> v1_cpu;
  std::optional<std::string> v2;
};

Membership membership(std::string_view self_cgroup) {
  Membership found;
  for (const std::string_view line : split(self_cgroup, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (id == "0" && controllers.empty()) {
      found.v2 = path;
    } else if (has_item(controllers, ',', "cpu")) {
      found.v1_cpu = path;
    }
  }
  return found;
}

// The smallest quota from the top of the mounted hierarchy down to the process's cgroup.
template <class Quota>
std::optional<unsigned> smallest_quota(const std::filesystem::path& root, const CgroupMount& mount,
                                       const std::string& cgroup, Quota quota) {
  const std::filesystem::path point(mount.point);
  std::filesystem::path dir = root.empty() ? point : root / point.relative_path();
  // Where the cgroup lies below the part of the hierarchy the mount shows; one outside it (seen
  // from another cgroup namespace) leaves only the mount's top to look at.
  std::string_view below;
  if (mount.root == "/") {
    below = cgroup;
  } else if (cgroup == mount.root || cgroup.starts_with(mount.root + "/")) {
    below = std::string_view(cgroup).substr(mount.root.size());
  }
  const std::vector<std::string_view> steps = split(below, '/');
  if (std::find(steps.begin(), steps.end(), "..") != steps.end()) return quota(dir);
  std::optional<unsigned> smallest = quota(dir);
  for (const std::string_view step : steps) {
    if (step.empty() || step == ".") continue;
    dir /= std::string(step);
    const std::optional<unsigned> here = quota(dir);
    if (here && (!smallest || *here < *smallest)) smallest = here;
  }
  return smallest;
}

unsigned affinity_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

std::optional<unsigned> cgroup_cpu_quota(const CgroupFiles& files) {
  const std::optional<std::string> self_cgroup = read_file(files.self_cgroup);
  const std::optional<std::string> mountinfo = read_file(files.self_mountinfo);
  if (!self_cgroup || !mountinfo) return std::nullopt;
  const Membership member = membership(*self_cgroup);
  // The cpu controller sits in one hierarchy: v1 where it is mounted there, else v2.
  if (member.v1_cpu) {
    if (std::optional<CgroupMount> mount = find_mount(*mountinfo, Hierarchy::V1)) {
      return smallest_quota(files.root, *mount, *member.v1_cpu, quota_v1);
    }
  }
  if (member.v2) {
    if (std::optional<CgroupMount> mount = find_mount(*mountinfo, Hierarchy::V2)) {
      return smallest_quota(files.root, *mount, *member.v2, quota_v2);
    }
  }
  return std::nullopt;
}

unsigned usable_cpus(unsigned affinity_cpus, std::optional<unsigned> quota_cpus) {
  const unsigned n = quota_cpus ? std::min(affinity_cpus, *quota_cpus) : affinity_cpus;
  return std::max(n, 1u);
}

unsigned usable_cpus() { return usable_cpus(affinity_cpus(), cgroup_cpu_quota()); }

}  // namespace morvi::net
