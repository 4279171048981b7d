/*
 * Turns a parsed TOML document into a ServerConfig by means of field lists, which pair a key name
 * with the function that stores its value. read_server_config merges [server] over the top level,
 * refuses the TLS version keys, then looks each key up in server_fields; sub-tables go through
 * read_record_fields with lists of their own. The first failure ends the read, and its ReadError
 * gains a key in front of its path at each record it passes on the way up. config_key_paths walks
 * the same lists, so the settings it names are ones the reader accepts.
 */
#include "config/server_config_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>
#include <limits>
#include <string>
#include <vector>

#include "config/quoted_text.hpp"

namespace morvi::config {
namespace {

// A conversion failure: the message and the key path below the point that reports it.
struct ReadError {
  std::string message;
  std::string path;  // empty: no "in `...`" line
};

using ReadStatus = Result<void, ReadError>;

// The readers of single values leave the path empty, since they do not know which key they serve;
// the record loops, which do, add it with join_path.
ReadStatus refuse(std::string message, std::string path = {}) {
  return fail(ReadError{std::move(message), std::move(path)});
}

// Puts a key in front of the path gathered so far: "tls" over "cert_path" gives "tls.cert_path",
// and an empty path gives the key alone, without a trailing dot.
std::string join_path(std::string_view key, const std::string& below) {
  return below.empty() ? std::string(key) : std::string(key) + "." + below;
}

std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    // Padded to nine digits first, so that leading zeros keep their weight once the trailing ones
    // are cut: 1000000 ns becomes "001000000" and then ".001".
    std::string fraction = fmt::format("{:09}", t.nanosecond);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out;
}

// A TOML date-time as its text, for keys that take strings.
std::optional<std::string> date_time_text(const toml::node& node) {
  if (const auto* d = node.as_date()) return date_text(d->get());
  if (const auto* t = node.as_time()) return time_text(t->get());
  if (const auto* dt = node.as_date_time()) {
    const auto& v = dt->get();
    std::string out = date_text(v.date) + "T" + time_text(v.time);
    // A local date-time has no offset and ends after its time; a zero offset is written as Z.
    if (v.offset) {
      const int minutes = v.offset->minutes;
      if (minutes == 0) {
        out += "Z";
      } else {
        // The sign is taken off before the division, because / and % would both give negative
        // parts: -330 minutes becomes 330 and prints as -05:30.
        const int magnitude = minutes < 0 ? -minutes : minutes;
        out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
      }
    }
    return out;
  }
  return std::nullopt;
}

std::string float_text(double value) {
  std::string out = fmt::format("{}", value);
  // A text of digits and a minus sign alone would read as an integer, so 5 becomes 5.0. Forms with
  // a point, an exponent, inf or nan hold some other character and stay as they are.
  if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
  return out;
}

// How a found value is named in "invalid type" / "invalid value" messages.
std::string describe(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return fmt::format("boolean `{}`", b->get());
  if (const auto* i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (const auto* f = node.as_floating_point()) return fmt::format("floating point `{}`", float_text(f->get()));
  if (const auto* s = node.as_string()) return "string " + quoted_text(s->get());
  // Dates and times are named as strings because the string keys accept them as text; the message
  // then shows the same text such a key would have stored.
  if (auto text = date_time_text(node)) return "string " + quoted_text(*text);
  if (node.is_array()) return "sequence";
  // After the scalar kinds and arrays, a table is the one kind of TOML value left.
  return "map";
}

// For a value of the wrong kind. An integer of the right kind but outside its range gets "invalid
// value" from read_unsigned instead.
ReadStatus wrong_type(const toml::node& node, std::string_view expected) {
  return refuse(fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// Stores an integer only if it fits T; type_name serves the message alone and must be kept in step
// with T by the caller. A value of 300 read as "u8" fails with "invalid value: integer `300`,
// expected u8" and leaves out as it was.
template <class T>
ReadStatus read_unsigned(const toml::node& node, T& out, std::string_view type_name) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return wrong_type(node, type_name);
  const std::int64_t value = integer->get();
  // The sign test must come first: cast to unsigned, -1 would be the largest 64-bit value and pass
  // the second test when T is 64 bits wide. TOML integers are signed, so such a key can hold at
  // most 2^63 - 1.
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
    return refuse(fmt::format("invalid value: {}, expected {}", describe(node), type_name));
  }
  out = static_cast<T>(value);
  return {};
}

// Count and byte-size keys are machine-word sized.
ReadStatus read_size(const toml::node& node, std::uint64_t& out) { return read_unsigned(node, out, "usize"); }
// Accepts the same range as read_size and differs only in the type its errors name. Both fix that
// name, which gives them the two-argument form read_optional calls.
ReadStatus read_u64(const toml::node& node, std::uint64_t& out) { return read_unsigned(node, out, "u64"); }

// Strict: neither 0 and 1 nor the string "true" is converted.
ReadStatus read_bool(const toml::node& node, bool& out) {
  const auto* b = node.as_boolean();
  if (b == nullptr) return wrong_type(node, "a boolean");
  out = b->get();
  return {};
}

// The text of a string, or of a date or time written without quotes, so that a bare 2024-01-02 is
// stored as "2024-01-02". Other kinds give nullopt, which the callers turn into their own type
// error.
std::optional<std::string> string_text(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return date_time_text(node);
}

ReadStatus read_string(const toml::node& node, std::string& out) {
  auto text = string_text(node);
  if (!text) return wrong_type(node, "a string");
  out = std::move(*text);
  return {};
}

// Two different failures: a value that is not text, such as a bare port number, is a type error
// that shows the value, while text that does not parse gets a fixed message without it. The
// address in out changes only on success.
ReadStatus read_socket_address(const toml::node& node, SocketAddress& out) {
  const auto text = string_text(node);
  if (!text) return wrong_type(node, "socket address");
  const auto address = SocketAddress::parse(*text);
  if (!address) return refuse("invalid socket address syntax");
  out = *address;
  return {};
}

// Items are gathered aside and replace the old list as a whole, so a bad item leaves out untouched
// and an empty array empties it. The error of a bad item carries no index and is reported under
// the key of the list.
ReadStatus read_string_list(const toml::node& node, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) return wrong_type(node, "a sequence");
  std::vector<std::string> items;
  for (const auto& item : *array) {
    std::string text;
    if (auto status = read_string(item, text); !status) return status;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return {};
}

// Reads into a fresh T and sets out only on success, so nullopt keeps meaning that the key was
// absent. A key that is present is set even when its value is an empty string or an empty table.
template <class T, class Reader>
ReadStatus read_optional(const toml::node& node, std::optional<T>& out, Reader reader) {
  T value{};
  if (auto status = reader(node, value); !status) return status;
  out = std::move(value);
  return {};
}

// One key of a record: its name and how its value is stored. A removed key is still read,
// so that the checks can say it was removed, but no hint offers it as a setting.
template <class Record>
struct Field {
  // A view, not a copy: the lists below fill it from string literals, which live as long as the
  // program.
  std::string_view name;
  std::function<ReadStatus(const toml::node&, Record&)> read;
  // Last, so that entries may leave it out. unknown_field and setting_names skip the entries that
  // set it; find_field does not.
  bool removed = false;
};

template <class Record>
std::string unknown_field(std::string_view name, const std::vector<Field<Record>>& fields) {
  std::string expected = "one of ";
  // A flag instead of a test on the position, since a skipped entry at the front of a list would
  // otherwise leave a leading comma.
  bool first = true;
  for (const auto& field : fields) {
    if (field.removed) continue;
    if (!first) expected += ", ";
    first = false;
    expected += fmt::format("`{}`", field.name);
  }
  return fmt::format("unknown field `{}`, expected {}", name, expected);
}

template <class Record>
std::vector<std::string> setting_names(const std::vector<Field<Record>>& fields) {
  std::vector<std::string> out;
  for (const auto& field : fields) {
    if (!field.removed) out.emplace_back(field.name);
  }
  return out;
}

// Exact, case-sensitive match. The pointer goes into the caller's list and stays valid because the
// lists are static and never changed; nullptr means an unknown key, which both callers refuse.
template <class Record>
const Field<Record>* find_field(const std::vector<Field<Record>>& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// Reads a record from a table (entries in ascending name order, which toml::table keeps) or
// from an array holding the values by position. Errors carry the path below the record.
template <class Record>
ReadStatus read_record_fields(const toml::node& node, Record& out, const std::vector<Field<Record>>& fields,
                              std::string_view record_name) {
  // Filling a fresh record gives absent keys the values of Record{}, whatever out held before, and
  // leaves out unchanged when a key fails.
  Record record{};
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      const auto* field = find_field(fields, key.str());
      // The path stays empty because the message already names the key, so an unknown key inside
      // [tls] is reported as "in `tls`".
      if (field == nullptr) return refuse(unknown_field(key.str(), fields));
      if (auto status = field->read(value, record); !status) {
        auto error = std::move(status).error();
        return refuse(std::move(error.message), join_path(key.str(), error.path));
      }
    }
  } else if (const auto* array = node.as_array()) {
    // Values go by the order of the field list: tls = ["a.pem", "b.pem"] sets cert_path and
    // key_path and leaves session_tickets at its default. Too few values are accepted, too many
    // would index past the list and are refused here.
    if (array->size() > fields.size()) {
      return refuse(fmt::format("invalid length {}, expected fewer elements in array", array->size()));
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (auto status = fields[i].read((*array)[i], record); !status) {
        auto error = std::move(status).error();
        return refuse(std::move(error.message), join_path(fields[i].name, error.path));
      }
    }
  } else {
    return wrong_type(node, fmt::format("struct {}", record_name));
  }
  out = std::move(record);
  return {};
}

const std::vector<Field<TlsConfig>>& tls_fields() {
  // Built on the first call and shared from then on, like the lists below. The order of entries
  // matters: it is the order of the names in hints and in config_key_paths, and it gives the
  // positions of the array form, so a new entry belongs at the end.
  static const std::vector<Field<TlsConfig>> fields = {
      {"cert_path", [](const toml::node& n, TlsConfig& r) { return read_optional(n, r.cert_path, read_string); }},
      {"key_path", [](const toml::node& n, TlsConfig& r) { return read_optional(n, r.key_path, read_string); }},
      {"session_tickets", [](const toml::node& n, TlsConfig& r) { return read_bool(n, r.session_tickets); }},
  };
  return fields;
}

const std::vector<Field<AcmeConfig>>& acme_fields() {
  static const std::vector<Field<AcmeConfig>> fields = {
      {"enabled", [](const toml::node& n, AcmeConfig& r) { return read_bool(n, r.enabled); }},
      {"domains", [](const toml::node& n, AcmeConfig& r) { return read_string_list(n, r.domains); }},
      {"contacts", [](const toml::node& n, AcmeConfig& r) { return read_string_list(n, r.contacts); }},
      {"cache_dir", [](const toml::node& n, AcmeConfig& r) { return read_string(n, r.cache_dir); }},
      {"staging", [](const toml::node& n, AcmeConfig& r) { return read_bool(n, r.staging); }},
  };
  return fields;
}

// The two paths are optional, which lets later checks tell a path that was not given from an empty
// one.
const std::vector<Field<OfflineQueueConfig>>& offline_queue_fields() {
  using R = OfflineQueueConfig;
  static const std::vector<Field<R>> fields = {
      {"ttl_secs", [](const toml::node& n, R& r) { return read_u64(n, r.ttl_secs); }},
      {"knock_budget_bytes", [](const toml::node& n, R& r) { return read_u64(n, r.knock_budget_bytes); }},
      {"persist", [](const toml::node& n, R& r) { return read_bool(n, r.persist); }},
      {"persist_path", [](const toml::node& n, R& r) { return read_optional(n, r.persist_path, read_string); }},
      {"persist_key_path",
       [](const toml::node& n, R& r) { return read_optional(n, r.persist_key_path, read_string); }},
      {"allow_persistent_key", [](const toml::node& n, R& r) { return read_bool(n, r.allow_persistent_key); }},
  };
  return fields;
}

// Only the type is checked here: format and output take any text.
const std::vector<Field<LoggingConfig>>& logging_fields() {
  using R = LoggingConfig;
  static const std::vector<Field<R>> fields = {
      {"format", [](const toml::node& n, R& r) { return read_string(n, r.format); }},
      {"output", [](const toml::node& n, R& r) { return read_string(n, r.output); }},
      {"log_client_ips", [](const toml::node& n, R& r) { return read_bool(n, r.log_client_ips); }},
  };
  return fields;
}

// A bad address here is reported as "metrics.bind_addr": read_record_fields adds the inner key and
// read_server_config the outer one.
const std::vector<Field<MetricsConfig>>& metrics_fields() {
  using R = MetricsConfig;
  static const std::vector<Field<R>> fields = {
      {"enabled", [](const toml::node& n, R& r) { return read_bool(n, r.enabled); }},
      {"bind_addr", [](const toml::node& n, R& r) { return read_socket_address(n, r.bind_addr); }},
      {"allow_public", [](const toml::node& n, R& r) { return read_bool(n, r.allow_public); }},
  };
  return fields;
}

const std::vector<Field<DecoyConfig>>& decoy_fields() {
  using R = DecoyConfig;
  static const std::vector<Field<R>> fields = {
      {"enabled", [](const toml::node& n, R& r) { return read_bool(n, r.enabled); }},
      {"root", [](const toml::node& n, R& r) { return read_optional(n, r.root, read_string); }},
      {"host", [](const toml::node& n, R& r) { return read_optional(n, r.host, read_string); }},
      {"server_header", [](const toml::node& n, R& r) { return read_string(n, r.server_header); }},
      {"write_timeout_secs", [](const toml::node& n, R& r) { return read_u64(n, r.write_timeout_secs); }},
  };
  return fields;
}

// The order here shapes hints and config_key_paths, not the reading, which follows the names in
// the merged table. Of the removed keys, trusted_proxy and redis_url ignore their value and so
// accept any type, while message_queue_persist_path must still be a string.
const std::vector<Field<ServerConfig>>& server_fields() {
  using R = ServerConfig;
  using N = toml::node;
  static const std::vector<Field<R>> fields = {
      {"bind_addr", [](const N& n, R& r) { return read_socket_address(n, r.bind_addr); }},
      {"max_connections", [](const N& n, R& r) { return read_size(n, r.max_connections); }},
      {"rate_limit_bps", [](const N& n, R& r) { return read_u64(n, r.rate_limit_bps); }},
      {"circuit_ttl_secs", [](const N& n, R& r) { return read_optional(n, r.circuit_ttl_secs, read_u64); }},
      {"connection_timeout_secs", [](const N& n, R& r) { return read_u64(n, r.connection_timeout_secs); }},
      {"max_connections_per_ip", [](const N& n, R& r) { return read_size(n, r.max_connections_per_ip); }},
      {"max_message_bytes", [](const N& n, R& r) { return read_size(n, r.max_message_bytes); }},
      {"max_connections_per_ipv6_48", [](const N& n, R& r) { return read_size(n, r.max_connections_per_ipv6_48); }},
      {"identification_timeout_secs", [](const N& n, R& r) { return read_u64(n, r.identification_timeout_secs); }},
      {"max_pending_circuit_targets", [](const N& n, R& r) { return read_size(n, r.max_pending_circuit_targets); }},
      {"max_circuits_per_connection", [](const N& n, R& r) { return read_size(n, r.max_circuits_per_connection); }},
      {"max_circuits", [](const N& n, R& r) { return read_size(n, r.max_circuits); }},
      {"max_pending_per_connection", [](const N& n, R& r) { return read_size(n, r.max_pending_per_connection); }},
      {"max_pending_per_source", [](const N& n, R& r) { return read_size(n, r.max_pending_per_source); }},
      {"max_pending_blind_per_connection",
       [](const N& n, R& r) { return read_optional(n, r.max_pending_blind_per_connection, read_size); }},
      {"max_pending_blind_per_source",
       [](const N& n, R& r) { return read_optional(n, r.max_pending_blind_per_source, read_size); }},
      {"blind_ask_burst", [](const N& n, R& r) { return read_unsigned(n, r.blind_ask_burst, "u32"); }},
      {"blind_ask_refill_per_sec",
       [](const N& n, R& r) { return read_unsigned(n, r.blind_ask_refill_per_sec, "u32"); }},
      {"pending_identity_reserve_percent",
       [](const N& n, R& r) { return read_unsigned(n, r.pending_identity_reserve_percent, "u8"); }},
      {"max_circuits_per_source",
       [](const N& n, R& r) { return read_optional(n, r.max_circuits_per_source, read_size); }},
      {"proxy_protocol", [](const N& n, R& r) { return read_bool(n, r.proxy_protocol); }},
      {"trusted_proxy", [](const N&, R& r) { r.trusted_proxy = RemovedSetting{}; return ReadStatus{}; }, true},
      {"offline_queue_max_total_bytes",
       [](const N& n, R& r) { return read_size(n, r.offline_queue_max_total_bytes); }},
      {"offline_queue_max_bytes_per_recipient",
       [](const N& n, R& r) { return read_size(n, r.offline_queue_max_bytes_per_recipient); }},
      {"outbound_budget_bytes", [](const N& n, R& r) { return read_size(n, r.outbound_budget_bytes); }},
      {"buffer_budget_bytes", [](const N& n, R& r) { return read_size(n, r.buffer_budget_bytes); }},
      {"websocket_path", [](const N& n, R& r) { return read_string(n, r.websocket_path); }},
      {"public_port",
       [](const N& n, R& r) {
         // The lambda supplies the type name, as read_optional hands its reader only the node and
         // the target.
         return read_optional(n, r.public_port,
                              [](const N& v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); });
       }},
      {"tls",
       [](const N& n, R& r) {
         // Optional as a whole: without a tls key it stays nullopt, while an empty [tls] table
         // gives a TlsConfig of defaults. The other sub-tables are plain members and have no such
         // difference.
         return read_optional(n, r.tls, [](const N& v, TlsConfig& out) {
           return read_record_fields(v, out, tls_fields(), "TlsConfig");
         });
       }},
      {"acme", [](const N& n, R& r) { return read_record_fields(n, r.acme, acme_fields(), "AcmeConfig"); }},
      {"tls_handshake_timeout_secs", [](const N& n, R& r) { return read_u64(n, r.tls_handshake_timeout_secs); }},
      {"redis_url", [](const N&, R& r) { r.redis_url = RemovedSetting{}; return ReadStatus{}; }, true},
      {"message_queue_persist_path",
       [](const N& n, R& r) { return read_optional(n, r.message_queue_persist_path, read_string); }, true},
      {"offline_queue",
       [](const N& n, R& r) {
         return read_record_fields(n, r.offline_queue, offline_queue_fields(), "OfflineQueueConfig");
       }},
      {"dev_origin", [](const N& n, R& r) { return read_optional(n, r.dev_origin, read_string); }},
      {"relay_identity_path", [](const N& n, R& r) { return read_optional(n, r.relay_identity_path, read_string); }},
      {"logging",
       [](const N& n, R& r) { return read_record_fields(n, r.logging, logging_fields(), "LoggingConfig"); }},
      {"metrics",
       [](const N& n, R& r) { return read_record_fields(n, r.metrics, metrics_fields(), "MetricsConfig"); }},
      {"decoy", [](const N& n, R& r) { return read_record_fields(n, r.decoy, decoy_fields(), "DecoyConfig"); }},
  };
  return fields;
}

// [server] entries replace top-level entries of the same name (shallow); a `server` that is
// not a table is dropped.
toml::table merge_server_table(const toml::table& root) {
  // Works on a copy, so the caller's document stays as parsed.
  toml::table merged = root;
  const toml::node* server = root.get("server");
  if (server == nullptr) return merged;
  // Left in place, "server" would be refused as an unknown field. The erase does not disturb the
  // pointer above, which leads into root and not into the copy.
  merged.erase("server");
  if (const auto* table = server->as_table()) {
    // Replaces whole values: with cert_path in a top-level [tls] and key_path in [server.tls],
    // only key_path remains. A key named "server" inside [server] is copied too and is then
    // refused as unknown.
    for (const auto& [key, value] : *table) merged.insert_or_assign(key, value);
  }
  return merged;
}

}  // namespace

std::vector<std::string> config_key_paths() {
  // The names must match those in server_fields: a sub-table missing here would be listed as a
  // bare key, and a name without a counterpart there would drop its keys from the result.
  const std::pair<std::string_view, std::vector<std::string>> tables[] = {
      {"tls", setting_names(tls_fields())},
      {"acme", setting_names(acme_fields())},
      {"offline_queue", setting_names(offline_queue_fields())},
      {"logging", setting_names(logging_fields())},
      {"metrics", setting_names(metrics_fields())},
      {"decoy", setting_names(decoy_fields())},
  };
  std::vector<std::string> out;
  for (const auto& name : setting_names(server_fields())) {
    const auto* table = std::find_if(std::begin(tables), std::end(tables), [&](const auto& t) { return t.first == name; });
    if (table == std::end(tables)) {
      out.push_back(name);
      continue;
    }
    // The table's own name is not listed, only its keys: "tls" gives "tls.cert_path",
    // "tls.key_path" and "tls.session_tickets".
    for (const auto& key : table->second) out.push_back(name + "." + key);
  }
  return out;
}

Result<ServerConfig> read_server_config(const toml::table& root) {
  // Kept in a local for the whole function, since the loops below hold references to its keys and
  // values.
  const toml::table merged = merge_server_table(root);

  // TLS versions are not a setting; say so before anything else is read.
  if (const auto* tls = merged.get_as<toml::table>("tls")) {
    // Runs on the merged table, so a [tls] at the top level is covered as well. Without this step
    // the two keys would fail as unknown fields, with a hint that does not say why. If both are
    // present, min_version is the one named.
    for (const std::string_view key : {"min_version", "tls13_only"}) {
      if (tls->contains(key)) {
        return fail(Error(fmt::format(
            "[server.tls] `{0}` is not a setting: TLS 1.3 is mandatory and cannot be changed. Remove `{0}` "
            "from the config file.",
            key)));
      }
    }
  }

  // Starts from the defaults of ServerConfig, and a key that is absent from the file is never
  // touched.
  ServerConfig config;
  const auto& fields = server_fields();
  // Keys come in ascending name order, so of several faults the alphabetically first is reported:
  // a bad acme value hides a bad bind_addr until it is mended.
  for (const auto& [key, value] : merged) {
    const auto* field = find_field(fields, key.str());
    // No "in" line here: the message names the key itself, and there is no table around it to
    // point to.
    if (field == nullptr) return fail(Error(unknown_field(key.str(), fields)));
    if (auto status = field->read(value, config); !status) {
      const auto error = std::move(status).error();
      // The outermost key is added here, which completes the path: a string in session_tickets
      // fails with "expected a boolean" and, on the next line, "in `tls.session_tickets`".
      return fail(Error(fmt::format("{}\nin `{}`", error.message, join_path(key.str(), error.path))));
    }
  }
  return config;
}

}  // namespace morvi::config
