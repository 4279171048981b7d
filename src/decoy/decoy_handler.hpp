#pragma once
// Answers one HTTP request that is not the secret WebSocket upgrade, from the generated
// site or from the configured root directory. Never fails: malformed input gets a status
// page. Socket writing stays with the connection task.
//
// Blocking: handle_decoy_request is synchronous. Without a root it works from memory only
// and may run on any thread. With `root` set it makes a few blocking file-system calls
// (opens below the root, fstat, and a read of at most 256 KiB for a custom "404.html");
// the caller runs it on the blocking pool then, never on an event-loop thread. Files are
// opened non-blocking, so a named pipe or device in the root cannot hold the thread.
//
// Root mode never looks outside the root: every lookup is resolved by the kernel below a
// descriptor of the root (open_beneath.hpp), links that stay inside are followed, and a path
// that leads out answers 404 whatever lies there.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "decoy/decoy_response.hpp"
#include "decoy/decoy_settings.hpp"

namespace morvi::decoy {

// A custom "404.html" in the root larger than this is replaced by the status page.
inline constexpr std::uint64_t kMaxCustomNotFoundBytes = 262'144;

DecoyResponse handle_decoy_request(std::string_view head_octets, const DecoySettings& settings,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The built-in status page (400, 403, 404, 405, ...) with the settings' Server text; no
// body when `head_only`.
DecoyResponse send_status_page(std::uint16_t code, const DecoySettings& settings, bool head_only,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The complete octets of a status page response (head and body), for callers that write
// plain bytes, such as the 404 answer when the decoy is switched off.
std::string status_page_bytes(std::uint16_t code, const DecoySettings& settings, bool head_only,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// 301 to the decoded path's components with a trailing "/" (the query is never kept).
DecoyResponse send_redirect(const std::vector<std::string>& components, const DecoySettings& settings,
                            bool head_only, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// 404 with the site's not-found page: the generated "404.html" from memory, or the root's
// own "404.html" (a regular file inside the root of at most 256 KiB), else the status page.
// Blocks on the file system in root mode.
DecoyResponse send_not_found(const DecoySettings& settings, bool head_only,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace morvi::decoy
