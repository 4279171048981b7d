#include "decoy/decoy_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "decoy/mime_types.hpp"
#include "decoy/request_head.hpp"
#include "decoy/request_path.hpp"
#include "decoy/serve_with_ranges.hpp"

namespace morvi::decoy {
namespace {

constexpr std::string_view kIndexName = "index.html";
constexpr std::string_view kNotFoundName = "404.html";
// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. It
// changes nothing for regular files, the only kind ever served. O_NOFOLLOW: the path is
// already canonical, so a link appearing at its end was swapped in after the check.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;

std::string join(const std::vector<std::string>& components, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out.append(separator);
    out.append(components[i]);
  }
  return out;
}

std::string join_path(const std::string& base, std::string_view name) {
  std::string out = base;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Component-wise: "/srv/site2" is not inside "/srv/site".
bool is_inside(const std::string& canonical, const std::string& root) {
  if (root == "/") return !canonical.empty() && canonical.front() == '/';
  return canonical == root || (canonical.size() > root.size() && canonical.starts_with(root) &&
                               canonical[root.size()] == '/');
}

struct OpenedFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens a canonical path and accepts only a regular file.
std::optional<OpenedFile> open_regular_file(const std::string& canonical) {
  OpenedFile file;
  int fd;
  do {
    fd = ::open(canonical.c_str(), kOpenFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  file.fd = UniqueFd(fd);
  if (::fstat(file.fd.get(), &file.status) != 0 || !S_ISREG(file.status.st_mode)) return std::nullopt;
  return file;
}

// The whole file, or none when it holds more than `limit` octets or a read fails.
std::optional<std::string> read_at_most(int fd, std::uint64_t limit) {
  std::string out;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::uint64_t>(n) > limit) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

DecoyResponse not_found_page(std::string body, const DecoySettings& settings, bool head_only,
                             std::chrono::system_clock::time_point now) {
  ResponseHeadFields fields;
  fields.content_type = "text/html";
  fields.content_length = body.size();
  DecoyResponse response{404, write_response_head(404, settings.server_header, fields, now), BodyNone{}};
  if (!head_only) response.body = BodyBytes{std::move(body)};
  return response;
}

DecoyResponse serve_from_memory(const RequestHead& request, const DecodedPath& path, bool trailing,
                                const DecoySettings& settings, bool head_only,
                                std::chrono::system_clock::time_point now) {
  const bool root_flag = path.components.empty();
  const std::string name = root_flag ? std::string(kIndexName) : join(path.components, "/");
  if (!root_flag) {
    if (site_has_directory(settings.site->files, name + "/")) {
      return trailing ? send_status_page(403, settings, head_only, now)
                      : send_redirect(path.components, settings, head_only, now);
    }
    if (trailing) return send_not_found(settings, head_only, now);
  }
  const auto content = find_rendered_file(settings.site->files, name);
  if (!content) return send_not_found(settings, head_only, now);
  return serve_with_ranges(settings.server_header, request, head_only, mime_type_for_path(name),
                           std::string(*content), static_cast<std::int64_t>(settings.site->mtime), content->size(),
                           now);
}

DecoyResponse serve_from_root(const RequestHead& request, const DecodedPath& path, bool trailing,
                              const DecoySettings& settings, bool head_only,
                              std::chrono::system_clock::time_point now) {
  const std::string root = settings.root->native();
  std::string full = path.components.empty() ? root : join_path(root, join(path.components, "/"));
  bool directory = false;
  if (path.components.empty()) {
    full = join_path(full, kIndexName);
    directory = true;
  } else {
    struct stat status {};
    if (::stat(full.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      if (!trailing) return send_redirect(path.components, settings, head_only, now);
      full = join_path(full, kIndexName);
      directory = true;
    } else if (trailing) {
      return send_not_found(settings, head_only, now);
    }
  }
  const auto canonical = canonical_path(full);
  if (!canonical) {
    // A directory without "index.html" is forbidden, like a listing that is switched off.
    return directory ? send_status_page(403, settings, head_only, now) : send_not_found(settings, head_only, now);
  }
  if (!is_inside(*canonical, root)) return send_not_found(settings, head_only, now);
  auto file = open_regular_file(*canonical);
  if (!file) return send_not_found(settings, head_only, now);
  return serve_with_ranges(settings.server_header, request, head_only, mime_type_for_path(*canonical),
                           std::move(file->fd), static_cast<std::int64_t>(file->status.st_mtim.tv_sec),
                           static_cast<std::uint64_t>(file->status.st_size), now);
}

}  // namespace

Error root_unusable_error(std::string_view configured_root, std::error_code error) {
  return Error(fmt::format("[server.decoy] root {} unusable: {}", configured_root, os_error_text(error)));
}

DecoyResponse send_status_page(std::uint16_t code, const DecoySettings& settings, bool head_only,
                               std::chrono::system_clock::time_point now) {
  return status_page_response(code, settings.server_header, head_only, {}, now);
}

std::string status_page_bytes(std::uint16_t code, const DecoySettings& settings, bool head_only,
                              std::chrono::system_clock::time_point now) {
  DecoyResponse response = send_status_page(code, settings, head_only, now);
  if (auto* bytes = std::get_if<BodyBytes>(&response.body)) response.head.append(bytes->octets);
  return std::move(response.head);
}

DecoyResponse send_redirect(const std::vector<std::string>& components, const DecoySettings& settings,
                            bool head_only, std::chrono::system_clock::time_point now) {
  ResponseHeadFields fields;
  fields.location = redirect_location(components);
  return status_page_response(301, settings.server_header, head_only, std::move(fields), now);
}

DecoyResponse send_not_found(const DecoySettings& settings, bool head_only,
                             std::chrono::system_clock::time_point now) {
  if (!settings.root) {
    const auto page = find_rendered_file(settings.site->files, kNotFoundName);
    if (!page) return send_status_page(404, settings, head_only, now);
    return not_found_page(std::string(*page), settings, head_only, now);
  }
  // The root's own page only: the generated one would give away that the site is generated.
  const std::string root = settings.root->native();
  const auto canonical = canonical_path(join_path(root, kNotFoundName));
  if (!canonical || !is_inside(*canonical, root)) return send_status_page(404, settings, head_only, now);
  auto file = open_regular_file(*canonical);
  if (!file || static_cast<std::uint64_t>(file->status.st_size) > kMaxCustomNotFoundBytes) {
    return send_status_page(404, settings, head_only, now);
  }
  auto body = read_at_most(file->fd.get(), kMaxCustomNotFoundBytes);
  if (!body) return send_status_page(404, settings, head_only, now);
  return not_found_page(std::move(*body), settings, head_only, now);
}

DecoyResponse handle_decoy_request(std::string_view head_octets, const DecoySettings& settings,
                                   std::chrono::system_clock::time_point now) {
  // Settings are always built with a site; a missing one must not crash a connection.
  if (!settings.site) return send_status_page(404, settings, false, now);
  const auto request = parse_request_head(head_octets);
  // Whether it was HEAD cannot be known for a head that does not parse.
  if (!request) return send_status_page(400, settings, false, now);
  const bool head_only = request->method == "HEAD";
  if (request->http11 && !request->has_host) return send_status_page(400, settings, head_only, now);
  if (request->method != "GET" && !head_only) return send_status_page(405, settings, false, now);

  const std::string_view raw_path = path_before_query(request->target);
  if (raw_path.empty() || raw_path.front() != '/') return send_status_page(400, settings, head_only, now);
  const DecodedPath path = decode_request_path(raw_path);
  if (path.verdict == PathVerdict::Bad) return send_status_page(400, settings, head_only, now);
  if (path.verdict == PathVerdict::Hidden) return send_not_found(settings, head_only, now);
  const bool trailing = raw_path.back() == '/';

  if (settings.root) return serve_from_root(*request, path, trailing, settings, head_only, now);
  return serve_from_memory(*request, path, trailing, settings, head_only, now);
}

}  // namespace morvi::decoy
