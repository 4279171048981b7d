/*
 * Turns ids and addresses into the text that log lines carry. Ids go through a keyed hash cut to a
 * few bytes, while addresses pass a process-wide switch that is read at each call and replaces
 * them with a fixed word while off.
 */
#include "sessions/log_tags.hpp"

#include <fmt/format.h>

#include <atomic>

#include "base/hex.hpp"
#include "sessions/process_keys.hpp"

namespace morvi::sessions {
namespace {

// Four bytes keep lines short but leave only 32 bits, so two ids can share a tag; it is no unique
// key.
constexpr std::size_t kLogTagBytes = 4;

// Written once before any connection and only read afterwards.
std::atomic<bool> g_log_client_ips{false};

}  // namespace

std::string log_tag_with_key(const Blake3Key& log_key, ByteView data) {
  const Blake3Digest digest = blake3_keyed(log_key, data);
  return to_hex(ByteView(digest).first(kLogTagBytes));
}

std::string log_tag_bytes(ByteView data) { return log_tag_with_key(init_log_key(), data); }

std::string log_tag_id(const ByteArray<16>& id) { return log_tag_bytes(id); }

void set_log_client_ips(bool enabled) { g_log_client_ips.store(enabled, std::memory_order_relaxed); }

std::string display_client_ip(const TcpEndpoint& address) {
  if (!g_log_client_ips.load(std::memory_order_relaxed)) return "<redacted>";
  const IpAddress ip = address.address();
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_v4().to_string(), address.port());
  // Asio would print a link-local scope as an interface name; the log shows the number.
  boost::asio::ip::address_v6 v6 = ip.to_v6();
  const unsigned long scope = v6.scope_id();
  // Clearing the scope keeps to_string from printing it, so it appears once, as the number saved
  // above.
  v6.scope_id(0);
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, address.port());
  return fmt::format("[{}]:{}", v6.to_string(), address.port());
}

std::string display_connection_peer(const TcpEndpoint& peer, const std::optional<TcpEndpoint>& client) {
  // Testing the switch here as well yields a single redacted word, so the line does not reveal
  // that a front end is in use.
  if (!client || *client == peer || !g_log_client_ips.load(std::memory_order_relaxed)) return display_client_ip(peer);
  return display_client_ip(*client) + " via front end " + display_client_ip(peer);
}

}  // namespace morvi::sessions
