#include "decoy/decoy_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "decoy/mime_types.hpp"
#include "decoy/open_beneath.hpp"
#include "decoy/request_head.hpp"
#include "decoy/request_path.hpp"
#include "decoy/serve_with_ranges.hpp"

namespace morvi::decoy {
namespace {

constexpr std::string_view kIndexName = "index.html";
constexpr std::string_view kNotFoundName = "404.html";
// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. It
// changes nothing for regular files, the only kind ever served.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK;

// A lookup that could not follow the name to a file: nothing there (a missing or dangling
// name), a link loop, or a link through something that is not a directory. Leaving the root,
// permissions and the kind of file found are other failures.
bool cannot_be_resolved(std::error_code error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::too_many_symbolic_link_levels ||
         error == std::errc::not_a_directory || error == std::errc::filename_too_long;
}

std::string join(const std::vector<std::string>& components, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out.append(separator);
    out.append(components[i]);
  }
  return out;
}

std::string join_path(const std::string& base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out = base;
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The root as one request sees it: a descriptor that every lookup starts from, and the
// canonical path that absolute links into the root are recognised by.
struct RootLookup {
  int fd = -1;
  std::string_view path;
};

struct OpenedFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens `relative` below the root for reading and accepts only a regular file; the error
// is the operating system's, or EISDIR/EINVAL for another kind of file.
Result<OpenedFile, std::error_code> open_regular_file(const RootLookup& root, const std::string& relative) {
  auto fd = open_beneath(root.fd, root.path, relative, kReadFlags);
  if (!fd) return fail(fd.error());
  OpenedFile file;
  file.fd = std::move(*fd);
  if (::fstat(file.fd.get(), &file.status) != 0) return fail(std::error_code(errno, std::generic_category()));
  if (S_ISDIR(file.status.st_mode)) return fail(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(file.status.st_mode)) return fail(std::make_error_code(std::errc::invalid_argument));
  return file;
}

// The name the content type is taken from: the file the lookup arrived at, which differs
// from the requested name when a link led there. The requested name when the system cannot
// tell.
std::string opened_name(int fd, const std::string& requested) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return requested;
  return std::string(target, static_cast<std::size_t>(n));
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

DecoyResponse not_found_from_root(const RootLookup& root, const DecoySettings& settings, bool head_only,
                                  std::chrono::system_clock::time_point now) {
  // The root's own page only: the generated one would give away that the site is generated.
  auto file = open_regular_file(root, std::string(kNotFoundName));
  if (!file || static_cast<std::uint64_t>(file->status.st_size) > kMaxCustomNotFoundBytes) {
    return send_status_page(404, settings, head_only, now);
  }
  auto body = read_at_most(file->fd.get(), kMaxCustomNotFoundBytes);
  if (!body) return send_status_page(404, settings, head_only, now);
  return not_found_page(std::move(*body), settings, head_only, now);
}

DecoyResponse serve_from_root(const RequestHead& request, const DecodedPath& path, bool trailing,
                              const DecoySettings& settings, bool head_only,
                              std::chrono::system_clock::time_point now) {
  auto root_fd = open_root_directory(*settings.root);
  if (!root_fd) return send_status_page(404, settings, head_only, now);
  const RootLookup root{root_fd->get(), settings.root->native()};
  const std::string requested = join(path.components, "/");
  // Every lookup is confined to the root before anything about its result is answered:
  // whatever lies outside, directory or file or nothing, is not found alike.
  bool directory = path.components.empty();
  if (!directory) {
    auto target = open_beneath(root.fd, root.path, requested, O_PATH);
    struct stat status {};
    if (!target || ::fstat(target->get(), &status) != 0) return not_found_from_root(root, settings, head_only, now);
    if (S_ISDIR(status.st_mode)) {
      if (!trailing) return send_redirect(path.components, settings, head_only, now);
      directory = true;
    } else if (trailing) {
      return not_found_from_root(root, settings, head_only, now);
    }
  }
  const std::string relative = directory ? join_path(requested, kIndexName) : requested;
  auto file = open_regular_file(root, relative);
  if (!file) {
    // A directory without a usable "index.html" is forbidden, like a listing that is switched
    // off: a missing one, or a link that leads nowhere, round in a loop included.
    if (directory && cannot_be_resolved(file.error())) {
      return send_status_page(403, settings, head_only, now);
    }
    return not_found_from_root(root, settings, head_only, now);
  }
  const std::string name = opened_name(file->fd.get(), relative);
  return serve_with_ranges(settings.server_header, request, head_only, mime_type_for_path(name),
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
  auto root_fd = open_root_directory(*settings.root);
  if (!root_fd) return send_status_page(404, settings, head_only, now);
  return not_found_from_root(RootLookup{root_fd->get(), settings.root->native()}, settings, head_only, now);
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
