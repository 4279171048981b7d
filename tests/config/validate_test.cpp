// ServerConfig::validate: each rule's message with its bounds and the value found, the order
// in which rules are applied, and the derived pending-ask limits.
#include <gtest/gtest.h>

#include <functional>

#include "config/loopback.hpp"
#include "config/pending_limits.hpp"
#include "config/server_config.hpp"

namespace morvi::config {
namespace {

// Compares ServerConfig::validate, is_loopback_addr and derive_pending_limits with fixed expected
// results. For validate, refusal applies one change to a default config and returns the first
// message or a marker, and a table pairs such changes with exact texts. The defaults are shared
// ground: bounds quoted in messages and the first derived limits follow from them, so altering a
// default can break cases that do not name it. addr dereferences the parse result unchecked and
// must be given text that parses.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

// A fresh config per call keeps the cases independent. validate reports a single message, so a
// change that breaks two rules shows which of them comes first.
std::string refusal(const std::function<void(ServerConfig&)>& change) {
  ServerConfig config;
  change(config);
  const Status status = config.validate();
  return status.ok() ? std::string("<accepted>") : status.error().message();
}

// An untouched config passes here, although validate_tls_settings refuses the same defaults for
// having no TLS. The choice of certificate source is therefore not covered by validate.
TEST(Validate, DefaultsPass) { EXPECT_TRUE(ServerConfig{}.validate().ok()); }

// Several rows break two rules on purpose. Zero max_pending_circuit_targets with zero
// max_pending_per_connection names the first key; redis_url beside trusted_proxy names redis_url;
// proxy_protocol on the default wildcard bind with default caps names the caps, and the bind only
// once the caps are zero. Lowering max_connections to 64 also puts the default /48 cap of 256
// above it, yet the per-address cap of 65 is named first, and the row that expects acceptance has
// to clear both caps.
TEST(Validate, EachRuleNamesTheKeyBoundsAndValue) {
  const std::string kAccepted = "<accepted>";
  const std::pair<std::function<void(ServerConfig&)>, std::string> cases[] = {
      {[](auto& c) { c.dev_origin = "ftp://h"; }, "dev_origin must look like \"ws://127.0.0.1:18443\""},
      {[](auto& c) { c.dev_origin = "ws://127.0.0.1:18443"; c.no_tls = true; }, kAccepted},
      {[](auto& c) { c.no_tls = true; },
       "--no-tls requires [server] dev_origin (e.g. \"ws://127.0.0.1:18443\"): connection proofs are bound to it "
       "in plaintext mode"},
      {[](auto& c) { c.no_tls = true; c.dev_origin = "nonsense"; }, "dev_origin must look like \"ws://127.0.0.1:18443\""},
      {[](auto& c) { c.max_connections = 0; c.max_connections_per_ip = 5; }, "max_connections must be at least 1"},
      {[](auto& c) { c.max_connections = 64; c.max_connections_per_ip = 65; },
       "max_connections_per_ip (65) must not exceed max_connections (64); use 0 to disable the per-address cap"},
      {[](auto& c) { c.max_connections = 64; c.max_connections_per_ip = 0; c.max_connections_per_ipv6_48 = 0; },
       kAccepted},
      {[](auto& c) { c.public_port = 0; }, "public_port must be between 1 and 65535"},
      {[](auto& c) { c.websocket_path = "/a/CHANGE-ME/b"; },
       "websocket_path still contains the template placeholder \"CHANGE-ME\": set it to a long random path (e.g. "
       "\"/\" + `openssl rand -base64 24 | tr '+/' '-_'`) and put the same path in clients' server URL"},
      {[](auto& c) { c.websocket_path = "/x-change-me"; }, kAccepted},
      {[](auto& c) { c.max_connections = 100; c.max_connections_per_ip = 10; c.max_connections_per_ipv6_48 = 101; },
       "max_connections_per_ipv6_48 (101) must not exceed max_connections (100); use 0 to disable the /48 cap"},
      {[](auto& c) { c.max_pending_circuit_targets = 0; c.max_pending_per_connection = 0; },
       "max_pending_circuit_targets must be between 1 and 1000000 (got 0)"},
      {[](auto& c) { c.max_pending_circuit_targets = 1000001; },
       "max_pending_circuit_targets must be between 1 and 1000000 (got 1000001)"},
      {[](auto& c) { c.max_pending_circuit_targets = 1000000; c.max_pending_per_source = 1000000; }, kAccepted},
      {[](auto& c) { c.max_circuits_per_connection = 65537; },
       "max_circuits_per_connection must be between 1 and 65536 (got 65537)"},
      {[](auto& c) { c.max_circuits = 1; }, "max_circuits must be between 2 and 10000000 (got 1)"},
      {[](auto& c) { c.max_pending_per_connection = 18001; },
       "max_pending_per_connection must be between 1 and max_pending_circuit_targets (got 18001)"},
      {[](auto& c) { c.max_pending_per_source = 0; },
       "max_pending_per_source must be between 1 and max_pending_circuit_targets (got 0)"},
      {[](auto& c) { c.max_pending_blind_per_connection = 18001; },
       "max_pending_blind_per_connection must be between 1 and max_pending_circuit_targets (got 18001)"},
      {[](auto& c) { c.max_pending_blind_per_source = 0; },
       "max_pending_blind_per_source must be between 1 and max_pending_circuit_targets (got 0)"},
      {[](auto& c) { c.blind_ask_burst = 65536; c.blind_ask_refill_per_sec = 10000; }, kAccepted},
      {[](auto& c) { c.blind_ask_burst = 65537; }, "blind_ask_burst must be between 1 and 65536 (got 65537)"},
      {[](auto& c) { c.blind_ask_refill_per_sec = 10001; },
       "blind_ask_refill_per_sec must be between 1 and 10000 (got 10001)"},
      {[](auto& c) { c.pending_identity_reserve_percent = 90; }, kAccepted},
      {[](auto& c) { c.pending_identity_reserve_percent = 91; },
       "pending_identity_reserve_percent must be between 0 and 90 (got 91)"},
      {[](auto& c) { c.max_circuits_per_source = 1; }, "max_circuits_per_source must be between 2 and max_circuits (got 1)"},
      {[](auto& c) { c.max_circuits_per_source = 2; }, kAccepted},
      {[](auto& c) { c.max_circuits_per_source = 200001; },
       "max_circuits_per_source must be between 2 and max_circuits (got 200001)"},
      {[](auto& c) { c.identification_timeout_secs = 300; c.connection_timeout_secs = 200; },
       "identification_timeout_secs must be between 1 and 300 and not exceed connection_timeout_secs (got 300)"},
      {[](auto& c) { c.identification_timeout_secs = 15; c.connection_timeout_secs = 30; },
       "connection_timeout_secs must be between 60 and 86400 (clients send keepalives every 30 s; got 30)"},
      {[](auto& c) { c.rate_limit_bps = 1023; },
       "rate_limit_bps must be at least 1024 bytes/second (got 1023); there is no 'unlimited' setting"},
      {[](auto& c) { c.rate_limit_bps = 1024; }, kAccepted},
      {[](auto& c) { c.max_message_bytes = 65535; }, "max_message_bytes must be between 65536 and 67108864 (got 65535)"},
      {[](auto& c) { c.max_message_bytes = 67108865; },
       "max_message_bytes must be between 65536 and 67108864 (got 67108865)"},
      {[](auto& c) { c.max_message_bytes = 8388608; }, kAccepted},
      {[](auto& c) { c.max_message_bytes = 33554432; },
       "offline_queue_max_bytes_per_recipient (16777216) must be at least max_message_bytes (33554432)"},
      {[](auto& c) { c.offline_queue_max_total_bytes = 16777215; },
       "offline_queue_max_total_bytes (16777215) must be at least offline_queue_max_bytes_per_recipient (16777216)"},
      {[](auto& c) { c.outbound_budget_bytes = 16777215; },
       "outbound_budget_bytes (16777215) must be between 16777216 (one connection's send queue) and 68719476736"},
      {[](auto& c) { c.outbound_budget_bytes = 68719476737; },
       "outbound_budget_bytes (68719476737) must be between 16777216 (one connection's send queue) and 68719476736"},
      {[](auto& c) { c.buffer_budget_bytes = 4194303; },
       "buffer_budget_bytes (4194303) must be between max_message_bytes (4194304) and 68719476736"},
      {[](auto& c) { c.metrics.bind_addr = addr("0.0.0.0:9090"); },
       "metrics.bind_addr 0.0.0.0:9090 is not a loopback address: the metrics endpoint is unauthenticated; bind it "
       "to 127.0.0.1, or set metrics.allow_public = true and restrict access with a firewall"},
      {[](auto& c) { c.metrics.bind_addr = addr("[::]:9090"); },
       "metrics.bind_addr [::]:9090 is not a loopback address: the metrics endpoint is unauthenticated; bind it to "
       "127.0.0.1, or set metrics.allow_public = true and restrict access with a firewall"},
      {[](auto& c) { c.metrics.bind_addr = addr("0.0.0.0:9090"); c.metrics.allow_public = true; }, kAccepted},
      {[](auto& c) { c.metrics.bind_addr = addr("0.0.0.0:9090"); c.metrics.enabled = false; }, kAccepted},
      {[](auto& c) { c.metrics.bind_addr = addr("[::ffff:127.0.0.1]:9090"); }, kAccepted},
      // The metrics endpoint on the client listener's port, on the same or a covering address.
      {[](auto& c) { c.bind_addr = addr("127.0.0.1:9090"); },
       "metrics.bind_addr 127.0.0.1:9090 and bind_addr 127.0.0.1:9090 overlap on port 9090: the metrics endpoint "
       "and the client listener cannot both listen there; give metrics.bind_addr another port"},
      {[](auto& c) { c.bind_addr = addr("0.0.0.0:9090"); },
       "metrics.bind_addr 127.0.0.1:9090 and bind_addr 0.0.0.0:9090 overlap on port 9090: the metrics endpoint "
       "and the client listener cannot both listen there; give metrics.bind_addr another port"},
      {[](auto& c) { c.bind_addr = addr("[::]:9090"); },
       "metrics.bind_addr 127.0.0.1:9090 and bind_addr [::]:9090 overlap on port 9090: the metrics endpoint "
       "and the client listener cannot both listen there; give metrics.bind_addr another port"},
      {[](auto& c) { c.bind_addr = addr("127.0.0.2:9090"); }, kAccepted},
      {[](auto& c) { c.bind_addr = addr("[::1]:9090"); }, kAccepted},
      {[](auto& c) { c.bind_addr = addr("0.0.0.0:9090"); c.metrics.enabled = false; }, kAccepted},
      // It comes after the public-address rule: a public metrics address is named for that first.
      {[](auto& c) { c.bind_addr = addr("0.0.0.0:9090"); c.metrics.bind_addr = addr("0.0.0.0:9090"); },
       "metrics.bind_addr 0.0.0.0:9090 is not a loopback address: the metrics endpoint is unauthenticated; bind it "
       "to 127.0.0.1, or set metrics.allow_public = true and restrict access with a firewall"},
      {[](auto& c) { c.message_queue_persist_path = "/x"; c.redis_url = RemovedSetting{}; },
       "message_queue_persist_path was removed; queued messages are memory-only by default — see "
       "[server.offline_queue]"},
      {[](auto& c) { c.redis_url = RemovedSetting{}; c.trusted_proxy = RemovedSetting{}; },
       "redis_url was removed: the relay never used Redis and keeps all state in its own process. Delete the "
       "redis_url line from the config"},
      {[](auto& c) { c.trusted_proxy = RemovedSetting{}; },
       "trusted_proxy was removed: the relay no longer reads X-Forwarded-For (a TLS-terminating proxy cannot carry "
       "protocol v2, and a TCP passthrough cannot set the header). Behind a layer-4 front end on this host, set "
       "proxy_protocol = true and have the front end send PROXY protocol v2 — see config/server-behind-proxy.toml"},
      {[](auto& c) { c.proxy_protocol = true; },
       "proxy_protocol = true needs max_connections_per_ip = 0 and max_connections_per_ipv6_48 = 0 (got 64 and "
       "256): every connection arrives from the front end's loopback address (127.0.0.1 or ::1), so either "
       "per-address cap would cap the whole relay. Enforce per-client connection caps in the front end (see "
       "config/server-behind-proxy.toml)."},
      {[](auto& c) { c.proxy_protocol = true; c.max_connections_per_ip = 0; c.max_connections_per_ipv6_48 = 0; },
       "proxy_protocol = true with bind_addr 0.0.0.0:8443: only a loopback bind is allowed (connections from any "
       "other peer are refused, so a wildcard or public bind would only expose the port). Bind 127.0.0.1 or ::1 "
       "and point the front end at it."},
      {[](auto& c) {
         // Both caps have to be zero: behind the front end all clients share its loopback address,
         // so the default 64 would limit the whole relay.
         c.proxy_protocol = true; c.max_connections_per_ip = 0; c.max_connections_per_ipv6_48 = 0;
         c.bind_addr = addr("127.0.0.1:8443");
       },
       kAccepted},
      {[](auto& c) { c.offline_queue.ttl_secs = 3599; },
       "offline_queue.ttl_secs must be between 3600 and 259200 (72 h; got 3599)"},
      {[](auto& c) { c.offline_queue.ttl_secs = 259201; },
       "offline_queue.ttl_secs must be between 3600 and 259200 (72 h; got 259201)"},
      {[](auto& c) { c.offline_queue.knock_budget_bytes = 5119; },
       "offline_queue.knock_budget_bytes must be at least 5120 (one knock)"},
      {[](auto& c) { c.offline_queue.persist = true; c.offline_queue.persist_path = "/q"; },
       "offline_queue.persist = true requires persist_path and persist_key_path"},
      {[](auto& c) {
         c.offline_queue.persist = true; c.offline_queue.persist_path = "/q"; c.offline_queue.persist_key_path = "/k";
       },
       kAccepted},
  };
  // EXPECT_EQ carries on after a failure, so one run reports every failing row. The index counts
  // from 0 and shifts when a row is inserted earlier.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(refusal(cases[i].first), cases[i].second) << "case " << i;
}

// A port the origin normaliser would quietly replace by the scheme's default is refused, so
// plaintext proofs are never bound to an origin the operator did not write.
TEST(Validate, DevOriginWithAnUnreadablePortIsRefused) {
  const std::string kRefused = "dev_origin must look like \"ws://127.0.0.1:18443\"";
  // A port may be absent, or empty after the colon, and otherwise must be a number up to 65535;
  // 65536 fails even with a path behind it. For a bracketed IPv6 host the port is what follows the
  // bracket. Surrounding spaces and upper case are accepted, as the last entry shows.
  const std::pair<const char*, bool> cases[] = {
      {"ws://127.0.0.1:18443", true},  {"ws://127.0.0.1", true},        {"ws://h:", true},
      {"wss://[::1]:443/path", true},  {"ws://h:65535", true},          {"ws://127.0.0.1:99999", false},
      {"ws://127.0.0.1:8o80", false},  {"ws://[::1]:x", false},         {"ws://h:-1", false},
      {"ws://h:65536/a", false},       {"ws://u:p@h:1x", false},        {" WS://H:80 ", true},
  };
  for (const auto& [origin, accepted] : cases) {
    ServerConfig config;
    // no_tls stays unset, so dev_origin is checked whenever it is given, not only in plaintext
    // mode.
    config.dev_origin = origin;
    const Status status = config.validate();
    EXPECT_EQ(status.ok(), accepted) << origin;
    if (!status.ok()) {
      EXPECT_EQ(status.error().message(), kRefused) << origin;
    }
  }
}

TEST(Loopback, OnlyLoopbackRangesCount) {
  for (const char* text : {"127.255.255.254:1", "127.0.0.5:8443", "[::1]:1", "[::ffff:127.0.0.1]:9"}) {
    EXPECT_TRUE(is_loopback_addr(addr(text))) << text;
  }
  for (const char* text : {"0.0.0.0:1", "[::]:1", "[::ffff:10.0.0.1]:1", "128.0.0.1:1", "[::2]:1", "[1::1]:1"}) {
    EXPECT_FALSE(is_loopback_addr(addr(text))) << text;
  }
}

TEST(PendingLimitsDerivation, FollowsTheKeys) {
  // One config is carried through all steps, so earlier settings stay in force: the 25 percent
  // reserve still holds for the last two checks.
  ServerConfig config;
  // 13500 is 18000 less a quarter held in reserve (4500). 4096 is below the total, so it stands as
  // it is.
  EXPECT_EQ(derive_pending_limits(config), (PendingLimits{18000, 4096, 13500}));
  config.max_pending_circuit_targets = 1;
  config.pending_identity_reserve_percent = 90;
  // 90 percent of 1 rounds down to a reserve of 0, which leaves 1, so even the largest permitted
  // reserve does not bring the limit to zero.
  EXPECT_EQ(derive_pending_limits(config), (PendingLimits{1, 1, 1}));
  config.max_pending_circuit_targets = 3;
  config.pending_identity_reserve_percent = 25;
  // The reserve is rounded down, then subtracted: 3 * 25 / 100 = 0, leaving 3. Taking 75 percent
  // of 3 directly would give 2 and fail here, so the order of the arithmetic matters.
  EXPECT_EQ(derive_pending_limits(config), (PendingLimits{3, 3, 3}));
  config.max_pending_circuit_targets = 3000;
  // 3000 is under the 4096 seen with the defaults, so the per-source limit for blind asks drops to
  // the total without being set. This keeps it from exceeding what can be pending at all.
  EXPECT_EQ(derive_pending_limits(config).blind_per_source, 3000u);
  // An explicit value below the total is used as it stands.
  config.max_pending_blind_per_source = 50;
  EXPECT_EQ(derive_pending_limits(config).blind_per_source, 50u);
}

}  // namespace
}  // namespace morvi::config
