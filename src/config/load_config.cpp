#include "config/load_config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/open_regular_file.hpp"
#include "base/unique_fd.hpp"
#include "config/server_config_reader.hpp"
#include "config/toml_document.hpp"

namespace morvi::config {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Waits until `fd` (non-blocking) has data or its writer closed it: false after kConfigPipeWait
// without either. Before any writer has opened a FIFO, poll reports nothing, so an open FIFO
// that no program writes to ends here instead of reading as an empty file.
Result<bool> wait_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  const int timeout_ms = static_cast<int>(std::chrono::milliseconds(kConfigPipeWait).count());
  while (true) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return fail(Error(std::strerror(errno)));
  }
}

// Reads up to kMaxConfigFileBytes + 1 bytes so that an oversized file is told apart from one
// of exactly the cap, without ever holding more. The open never waits for a FIFO's writer
// (`-c <(...)` and named FIFOs alike); a FIFO or pipe is then read as its writer provides,
// and given up after kConfigPipeWait without a byte or an end.
Result<std::string> read_capped(const std::string& path) {
  auto opened = open_without_waiting(path.c_str(), O_RDONLY);
  if (!opened) return fail(Error(std::strerror(opened.error())));
  const UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error(std::strerror(errno)));
  // A read after poll has said so does not wait; everything else reads as usual.
  const bool pipe = S_ISFIFO(st.st_mode);
  std::string data;
  char buffer[16384];
  while (data.size() <= kMaxConfigFileBytes) {
    if (pipe) {
      auto readable = wait_readable(fd.get());
      if (!readable) return fail(std::move(readable).error());
      if (!*readable) {
        return fail(Error("nothing was written to this FIFO or pipe for " + std::to_string(kConfigPipeWait.count()) +
                          " s"));
      }
    }
    const std::size_t want = std::min(sizeof buffer, kMaxConfigFileBytes + 1 - data.size());
    const ssize_t got = ::read(fd.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::strerror(errno)));
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  if (data.size() > kMaxConfigFileBytes) return fail(Error("file is larger than 1 MiB"));
  return data;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) { ++i; continue; }
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 2; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 3; cp = b0 & 0x07; }
    else return false;
    if (i + need >= s.size()) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += need + 1;
  }
  return true;
}

// `unreadable` is the line over a read failure.
Result<ServerConfig> load_config_from(const std::string& path, std::string unreadable) {
  auto text = read_capped(path);
  if (!text) return fail(Error(std::move(unreadable), std::move(text).error()));
  return config_from_file_bytes(path, *text);
}

}  // namespace

Result<ServerConfig> load_config(const std::string& path) {
  return load_config_from(path, "cannot read config file " + path);
}

Result<ServerConfig> load_default_config() {
  const std::string path(kDefaultConfigPath);
  return load_config_from(path,
                          "cannot read config file " + path + " (the default; name the configuration file with -c FILE)");
}

Result<ServerConfig> config_from_file_bytes(const std::string& path, std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    return fail(Error("cannot read config file " + path, Error("stream did not contain valid UTF-8")));
  }
  auto config = parse_server_config(bytes);
  if (!config) return fail(Error("invalid config file " + path, std::move(config).error()));
  return config;
}

Result<ServerConfig> parse_server_config(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  auto document = parse_toml_document(text);
  if (!document) return fail(Error(std::move(document).error()));
  return read_server_config(**document);
}

std::vector<std::string> config_warnings(const ServerConfig& config) {
  std::vector<std::string> warnings;
  if (config.circuit_ttl_secs) {
    warnings.emplace_back(
        "circuit_ttl_secs is ignored: circuits live while both endpoints are connected and are "
        "removed when either disconnects; remove it from the config file");
  }
  return warnings;
}

}  // namespace morvi::config
