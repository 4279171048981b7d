// relay-load: drives P pairs of WebSocket clients against a running relay on loopback and
// reports throughput, delivery latency and the server's CPU time and memory.
//
//   relay-load --port 8443 --path /ws --pairs 100 --size 1024 --window 8 --duration 10 --pid 1234
//   relay-load --tls [--ca FILE] --port 8443 --path /ws --pairs 100 --duration 10 --pid 1234
//
// Transport: plain WebSocket over TCP against a --no-tls relay (default), or with --tls over
// TLS 1.3 offering X25519MLKEM768 first (then X25519, P-256), as a client of the relay does.
// The certificate is not checked unless --ca names a PEM file of trusted certificates; then the
// chain must verify (no name check: the host is a loopback address).
//
// Modes:
//   morvi      (default) each client says hello, publishes a key bundle signed with a fresh
//              Ed25519 key over the connection binding (the plaintext-mode value from --origin,
//              or with --tls the connection's TLS exporter), the two ask for each other, and the
//              first member sends relay packets tagged with its leg key to the second.
//   pair-path  each client opens a WebSocket to <path-prefix><key>, waits for the binary
//              message "paired", then the first sends binary messages the relay forwards: the
//              shape of a minimal relay of another stack, for comparison.
// Flow: at most --window packets in flight per pair, or a fixed --rate of packets per second
// per pair. Every run is bounded by --duration. With --idle the pairs send nothing and the
// server's memory per paired connection is reported.
//
// Loopback only: the tool refuses any host that is not a loopback address.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/blake3_hash.hpp"
#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "protocol/relay_packet.hpp"
#include "tls/tls_server_config.hpp"
#include "tls/x25519_mlkem768.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using morvi::Bytes;
using morvi::ByteView;

// Runs a load test from one process that plays both ends of each pair. Each pair is a coroutine on
// one of several single-threaded io_contexts: it connects two clients, completes the handshake of
// the chosen mode, counts itself as paired or failed, and waits. The main thread watches those
// counts, samples the server process, sets the traffic window and then raises a shared flag that
// releases the pairs. Senders stamp each payload with the time, receivers turn the stamp into a
// latency, and the totals are printed after the worker threads are joined.
constexpr std::size_t kKemKeyBytes = 1184;
constexpr std::size_t kKnockBytes = 5120;
constexpr std::uint8_t kOpText = 1;
constexpr std::uint8_t kOpBinary = 2;
constexpr std::uint8_t kOpClose = 8;
constexpr std::uint8_t kOpPing = 9;
constexpr std::uint8_t kOpPong = 10;
// Each payload starts with its send time in nanoseconds, so no payload may be shorter than this.
constexpr std::size_t kTimestampBytes = 8;

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 8443;
  std::string path = "/ws";
  std::string origin;  // default ws://host:port; names the plaintext-mode binding
  bool tls = false;
  std::string ca_file;  // with --tls: verify the server's chain against these certificates
  std::string mode = "morvi";
  std::string pair_prefix = "/pair/";
  std::size_t pairs = 1;
  std::size_t size = 1024;
  std::size_t window = 8;
  double rate = 0;  // packets per second per pair; 0: window mode
  double duration = 10;
  // With 0, the server is not sampled and its CPU and memory lines are left out.
  int pid = 0;
  // 0 is replaced in parse_options by half the hardware threads, which leaves cores for the server
  // on the same machine.
  std::size_t threads = 0;
  bool idle = false;
};

// Exit status 2 marks a bad option or a set-up error; main returns 1 when the run finished but
// some pairs failed.
[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "relay-load: %s\n", text.c_str());
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Taking a value also advances i, so the loop does not read it as an option. For "--pairs 100"
    // at i = 1 it returns argv[2] and leaves i at 2, and the loop goes on at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--host") o.host = value();
    else if (a == "--port") o.port = static_cast<unsigned short>(std::stoul(value()));
    else if (a == "--path") o.path = value();
    else if (a == "--origin") o.origin = value();
    else if (a == "--tls") o.tls = true;
    else if (a == "--ca") o.ca_file = value();
    else if (a == "--mode") o.mode = value();
    else if (a == "--pair-prefix") o.pair_prefix = value();
    else if (a == "--pairs") o.pairs = std::stoul(value());
    else if (a == "--size") o.size = std::stoul(value());
    else if (a == "--window") o.window = std::stoul(value());
    else if (a == "--rate") o.rate = std::stod(value());
    else if (a == "--duration") o.duration = std::stod(value());
    else if (a == "--pid") o.pid = std::stoi(value());
    else if (a == "--threads") o.threads = std::stoul(value());
    else if (a == "--idle") o.idle = true;
    else die("unknown option " + a + " (see the header of bench/tools/relay_load.cpp)");
  }
  // make_address reads numeric addresses only and does no name lookup, so the loopback test
  // applies to the very address that is connected to.
  const asio::ip::address addr = asio::ip::make_address(o.host);
  if (!addr.is_loopback()) die("only loopback hosts are allowed");
  if (o.mode != "morvi" && o.mode != "pair-path") die("--mode is morvi or pair-path");
  // A smaller payload could not hold the timestamp, so it is raised to 8 bytes rather than
  // refused.
  if (o.size < kTimestampBytes) o.size = kTimestampBytes;
  if (o.window == 0) o.window = 1;
  if (o.duration <= 0 || o.duration > 600) die("--duration must be in (0, 600] seconds");
  if (!o.ca_file.empty() && !o.tls) die("--ca needs --tls");
  if (o.origin.empty()) o.origin = "ws://" + o.host + ":" + std::to_string(o.port);
  // hardware_concurrency may return 0 when unknown, and 1 / 2 is also 0; the max keeps at least
  // one thread. With 16 hardware threads the result is 8.
  if (o.threads == 0) o.threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  return o;
}

// ---- the server process, from /proc ------------------------------------------------------------

struct ProcSample {
  // Total since the process started; callers subtract two samples to get the use over an interval.
  double cpu_seconds = 0;
  double rss_mib = 0;
};

// Returns nothing when no pid was given or the process cannot be read, and main then skips the
// lines that need the sample.
std::optional<ProcSample> sample_process(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces and
  // parentheses. Splitting after the last ')' keeps the later field positions fixed.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // The list starts at field 3 of the stat line, the state, so index 11 is field 14 and index 12
  // is field 15; 13 entries are the least that reach both.
  if (fields.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcSample s;
  s.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;  // utime, stime
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives this value in kB, and stod stops at the unit: "VmRSS: 20480 kB" becomes
    // 20.0 MiB. Without such a line the value stays 0.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mib = std::stod(line.substr(6)) / 1024.0;
  }
  return s;
}

// ---- keys and signatures -------------------------------------------------------------------------

struct Keys {
  Bytes ik, ak, bundle_sig;
  // A plain pointer that Keys does not free; run_pair releases it once the signatures are made.
  EVP_PKEY* sk = nullptr;
};

// Both key types used here, Ed25519 and X25519, have 32-byte raw public keys, so one buffer size
// serves both.
Bytes raw_public(EVP_PKEY* key) {
  std::size_t n = 32;
  Bytes out(n);
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &n) != 1) die("raw public key");
  return out;
}

Bytes sign(EVP_PKEY* key, ByteView message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t n = 64;
  Bytes sig(n);
  // Ed25519 does its own hashing, so OpenSSL wants no digest named, and it signs only through the
  // one-shot call, not through updates.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size()) != 1) {
    die("Ed25519 signing failed");
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

void append(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
void append(Bytes& out, std::string_view v) { out.insert(out.end(), v.begin(), v.end()); }
// Writes the lowest byte first: 15 becomes 0F 00 00 00. Control messages carry their variant
// number in this form.
void append_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A byte string is its length as eight little-endian bytes, then the content, so a 32-byte key
// takes 40 bytes on the wire.
void append_bstr(Bytes& out, ByteView v) {
  append_u64(out, v.size());
  append(out, v);
}

// All clients publish this same key. That suffices because the tool never decapsulates anything,
// so it needs no matching secret key.
const Bytes& kem_key() {
  static const Bytes key(kKemKeyBytes, 0);  // all coefficients 0: a valid encoding
  return key;
}

Keys make_keys() {
  Keys k;
  k.sk = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* agreement = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!k.sk || !agreement) die("key generation failed");
  k.ik = raw_public(k.sk);
  k.ak = raw_public(agreement);
  // Only the public half is published and no key agreement is carried out, so the private half can
  // go at once.
  EVP_PKEY_free(agreement);
  Bytes message;
  // The length is given explicitly because the label includes its closing zero byte: 15 characters
  // and the zero make 16. A view built from the pointer alone would stop before the zero.
  append(message, std::string_view("morvi/bundle/v3\0", 16));
  // The order of the fields is part of what is signed; the server must rebuild the same bytes for
  // the signature to verify.
  append(message, k.ik);
  append(message, k.ak);
  append(message, kem_key());
  k.bundle_sig = sign(k.sk, message);
  return k;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// ---- a minimal WebSocket client ------------------------------------------------------------------

struct Message {
  std::uint8_t opcode = 0;
  Bytes data;
};

// Plain TCP, or TLS over it when made with a TLS context.
class WsClient {
 public:
  WsClient(asio::any_io_executor ex, asio::ssl::context* tls) : socket_(ex), rng_(std::random_device{}()) {
    if (tls != nullptr) tls_.emplace(ex, *tls);
  }

  asio::awaitable<void> connect(const Options& o, const std::string& path) {
    tcp::endpoint ep(asio::ip::make_address(o.host), o.port);
    co_await tcp_socket().async_connect(ep, asio::use_awaitable);
    // Without this, Nagle's algorithm could hold back small packets and the delay would show up as
    // relay latency.
    tcp_socket().set_option(tcp::no_delay(true));
    if (tls_) {
      co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      // The server derives the binding the same way from its side of the session.
      auto binding = morvi::tls::export_connection_binding(tls_->native_handle());
      if (!binding) throw std::runtime_error(binding.error().message());
      tls_binding_.assign(binding->begin(), binding->end());
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    co_await write_all(asio::buffer(request));
    for (;;) {
      co_await fill();
      // The view is made again after each read, since growing the buffer may move its bytes.
      const std::string_view head(reinterpret_cast<const char*>(buf_.data()), buf_.size());
      const auto end = head.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      // Success is judged by the status line alone; the remaining response headers are skipped.
      if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused");
      // The server may send frames right behind the response. Whatever follows the blank line
      // stays in the buffer as the first unread bytes for recv_frame.
      pos_ = end + 4;
      co_return;
    }
  }

  // One masked frame; `frame_` is reused so steady sending allocates nothing.
  asio::awaitable<void> send(std::uint8_t opcode, ByteView payload) {
    frame_.clear();
    // The top bit marks the frame as final; messages are never split when sent.
    frame_.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    const std::size_t n = payload.size();
    // The length takes the shortest of three forms: up to 125 in the second byte itself, up to
    // 65535 as 126 and two bytes, beyond that as 127 and eight bytes, highest byte first. A
    // payload of 300 gives FE 01 2C, where FE is 126 with the mask bit set.
    if (n < 126) {
      frame_.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else if (n < 65536) {
      frame_.push_back(0x80 | 126);
      frame_.push_back(static_cast<std::uint8_t>(n >> 8));
      frame_.push_back(static_cast<std::uint8_t>(n));
    } else {
      frame_.push_back(0x80 | 127);
      for (int i = 7; i >= 0; --i) frame_.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
    }
    // The WebSocket protocol requires clients to mask their frames. The byte order of the mask
    // does not matter, as the same four bytes go into the header and into the XOR.
    const std::uint32_t mask = static_cast<std::uint32_t>(rng_());
    std::uint8_t m[4];
    std::memcpy(m, &mask, 4);
    frame_.insert(frame_.end(), m, m + 4);
    const std::size_t start = frame_.size();
    frame_.resize(start + n);
    for (std::size_t i = 0; i < n; ++i) frame_[start + i] = payload[i] ^ m[i & 3];
    co_await write_all(asio::buffer(frame_));
  }

  // The next data message; pings are answered, pongs skipped.
  asio::awaitable<Message> recv() {
    for (;;) {
      Message m = co_await recv_frame();
      if (m.opcode == kOpPing) {
        co_await send(kOpPong, m.data);
        continue;
      }
      if (m.opcode == kOpPong) continue;
      // Close frames are returned like text and binary ones, so a caller that must stop on them
      // has to check the opcode.
      co_return m;
    }
  }

  // The error code overload keeps this from throwing, also on a socket that never connected. A
  // read still pending on the socket then fails, which ends the loop waiting for it.
  void close() {
    boost::system::error_code ec;
    tcp_socket().close(ec);
  }

  // With TLS: the ConnectionBinding exported from this connection's session.
  const Bytes& tls_binding() const { return tls_binding_; }

  // With TLS: the negotiated key-exchange group; empty without TLS.
  std::string tls_group() { return tls_ ? morvi::tls::negotiated_group_name(tls_->native_handle()) : std::string(); }

 private:
  // The TLS stream holds a socket of its own, so with TLS the plain member is never connected and
  // must not be used directly.
  tcp::socket& tcp_socket() { return tls_ ? tls_->next_layer() : socket_; }

  asio::awaitable<void> write_all(asio::const_buffer data) {
    if (tls_) {
      co_await asio::async_write(*tls_, data, asio::use_awaitable);
    } else {
      co_await asio::async_write(socket_, data, asio::use_awaitable);
    }
  }

  // Reads more after the unread bytes [pos_, end), first moving them to the front.
  asio::awaitable<void> fill() {
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    const std::size_t have = buf_.size();
    // The buffer is grown by a full chunk for the read and cut back below to the bytes that
    // arrived, so its size always counts real data once the read completes.
    buf_.resize(have + kReadChunk);
    const auto into = asio::buffer(buf_.data() + have, kReadChunk);
    std::size_t n = 0;
    if (tls_) {
      n = co_await tls_->async_read_some(into, asio::use_awaitable);
    } else {
      n = co_await socket_.async_read_some(into, asio::use_awaitable);
    }
    buf_.resize(have + n);
  }

  // One read may bring less than asked for, hence the loop. If the server closes the connection,
  // the read throws and the exception reaches whoever called recv.
  asio::awaitable<void> need(std::size_t n) {
    while (buf_.size() - pos_ < n) co_await fill();
  }

  // Collects one whole message, joining fragments until a frame has the final bit. Frames from a
  // server are unmasked, so the payload is copied as it stands.
  asio::awaitable<Message> recv_frame() {
    Message out;
    for (;;) {
      co_await need(2);
      const std::uint8_t* p = buf_.data() + pos_;
      const bool fin = (p[0] & 0x80) != 0;
      const std::uint8_t opcode = p[0] & 0x0F;
      std::uint64_t n = p[1] & 0x7F;
      std::size_t head = 2;
      if (n == 126) {
        co_await need(4);
        // need may have moved or reallocated the buffer, so the pointer must be taken again after
        // each call.
        p = buf_.data() + pos_;
        // Lengths are sent highest byte first: 01 and 2C give 256 + 44 = 300.
        n = (static_cast<std::uint64_t>(p[2]) << 8) | p[3];
        head = 4;
      } else if (n == 127) {
        co_await need(10);
        p = buf_.data() + pos_;
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | p[2 + i];
        head = 10;
      }
      co_await need(head + n);
      p = buf_.data() + pos_;
      // Opcode 0 marks a continuation, which keeps the type set by the first fragment.
      if (opcode != 0) out.opcode = opcode;
      out.data.insert(out.data.end(), p + head, p + head + n);
      pos_ += head + n;
      if (fin) co_return out;
    }
  }

  static constexpr std::size_t kReadChunk = 65536;
  tcp::socket socket_;                                // without TLS
  std::optional<asio::ssl::stream<tcp::socket>> tls_;  // with TLS (owns its own socket)
  Bytes tls_binding_;
  Bytes buf_;
  std::size_t pos_ = 0;  // first unread byte of buf_
  Bytes frame_;
  std::mt19937 rng_;
};

// ---- shared results --------------------------------------------------------------------------------

struct Results {
  // Guards latencies_us and tls_group. The counters are atomic so that the main thread can read
  // them while traffic runs.
  std::mutex mutex;
  std::vector<std::uint32_t> latencies_us;
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> bytes{0};
  // Each pair adds one to this or to failed when its set-up ends, so set-up is over when the two
  // sum to the number of pairs.
  std::atomic<std::size_t> paired{0};
  std::atomic<std::size_t> failed{0};
  std::string tls_group;  // of the first client that stood, under `mutex`
};

struct Run {
  const Options& options;
  Results& results;
  asio::ssl::context* tls = nullptr;  // set with --tls
  Clock::time_point traffic_start{};
  Clock::time_point traffic_end{};
  // Publishes the traffic times as well: main writes them before setting this, and the pairs read
  // traffic_end only after seeing it true.
  std::atomic<bool> go{false};
};

// Taken from the steady clock, so a change of system time cannot distort latencies. Sender and
// receiver share the process, which makes their readings comparable.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// ---- the morvi handshake ---------------------------------------------------------------------------

std::string json_envelope(const std::string& id, const std::string& type, const std::string& data) {
  // The parts are inserted without escaping, so data must already be JSON text and the id and type
  // must hold no quotes.
  return R"({"id":")" + id + R"(","type":")" + type + R"(","payload":{"type":")" + type + R"(","data":)" + data +
         R"(},"timestamp":)" + std::to_string(unix_now()) + "}";
}

// A plain text search, not a JSON parser: it takes the first "key":" written without spaces and
// reads to the next quote. That is enough for hex values, which hold no escapes;
// {"auth_challenge":"ab12"} gives ab12.
std::string field_of(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  const auto at = json.find(needle);
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + json.substr(0, 200));
  const auto start = at + needle.size();
  return json.substr(start, json.find('"', start) - start);
}

// The steps depend on each other: the reply to hello brings the challenge, the proof signs it, and
// the publish message carries that proof. It returns only when the server reports the publish as
// done, so a circuit can be asked for next.
asio::awaitable<void> hello_and_publish(WsClient& ws, const Keys& k, const Bytes& binding) {
  co_await ws.send(kOpText, morvi::as_bytes(json_envelope(
                                "h", "hello",
                                R"({"supported_versions":[3],"capabilities":[],"client_info":{"name":"relay-load","version":"1","platform":"linux"}})")));
  Message reply = co_await ws.recv();
  const auto challenge = morvi::from_hex(field_of(std::string(morvi::as_text(reply.data)), "auth_challenge"));
  if (!challenge) throw std::runtime_error("bad challenge");
  Bytes proof_message;
  // 18 characters and the closing zero byte make 19. The challenge and binding that follow tie the
  // proof to this one connection, and the bundle signature ties it to this bundle.
  append(proof_message, std::string_view("morvi/conn-auth/v3\0", 19));
  append(proof_message, *challenge);
  append(proof_message, binding);
  append(proof_message, k.ik);
  append(proof_message, k.ak);
  append(proof_message, k.bundle_sig);
  const Bytes proof = sign(k.sk, proof_message);
  const std::string data = R"({"key_bundle":{"identity_key":")" + morvi::to_hex(k.ik) +
                           R"(","identity_agreement_key":")" + morvi::to_hex(k.ak) + R"(","kem_pk":")" +
                           morvi::base64_encode(kem_key()) + R"(","bundle_signature":")" +
                           morvi::to_hex(k.bundle_sig) + R"(","one_time_pre_keys":[]},"conn_signature":")" +
                           morvi::to_hex(proof) + R"("})";
  co_await ws.send(kOpText, morvi::as_bytes(json_envelope("p", "publish_key_bundle", data)));
  reply = co_await ws.recv();
  if (std::string(morvi::as_text(reply.data)).find("\"status\":\"ok\"") == std::string::npos) {
    throw std::runtime_error("publish refused: " + std::string(morvi::as_text(reply.data)).substr(0, 200));
  }
  for (;;) {  // until the publish-done control message (variant 18)
    reply = co_await ws.recv();
    // The variant is a four-byte little-endian number after the type byte, so the message starts
    // 03 12 00 00 00. Comparing its low byte is enough for small numbers, and five bytes must be
    // present.
    if (reply.data.size() >= 5 && reply.data[0] == 0x03 && reply.data[1] == 18) co_return;
  }
}

// Encodes the request by hand: type byte, variant, five length-prefixed strings, then 17 fixed
// bytes. That makes 5 + 40 + 40 + 1192 + 72 + 5128 + 17 = 6494 bytes.
Bytes circuit_ask(const Bytes& target) {
  Bytes out{0x03};
  append_u32(out, 15);
  append_bstr(out, target);
  // The ephemeral keys and their signature are filler of the right length, since neither end of
  // the pair ever derives a shared secret from them.
  append_bstr(out, Bytes(32, 0xE1));
  append_bstr(out, Bytes(kKemKeyBytes, 0xE2));
  append_bstr(out, Bytes(64, 0xE3));
  Bytes knock(kKnockBytes, 0x5A);
  knock[0] = 3;
  append_bstr(out, knock);
  out.push_back(1);
  out.insert(out.end(), 16, 0);
  return out;
}

// What a sender needs from the server to address and tag its packets.
struct Leg {
  morvi::ByteArray<16> circuit{};
  morvi::ByteArray<32> key{};
};

// Waits for CircuitCreatedV3 (variant 13), skipping knocks and other control messages.
asio::awaitable<Leg> await_created(WsClient& ws) {
  for (;;) {
    Message m = co_await ws.recv();
    // The fields read below end at byte 5 + 16 + 8 + 32 = 61, so the size test keeps both copies
    // inside the message.
    if (m.data.size() > 62 && m.data[0] == 0x03 && m.data[1] == 13) {
      Leg leg;
      std::memcpy(leg.circuit.data(), m.data.data() + 5, 16);
      // The key is a length-prefixed string, so the eight bytes of its length are stepped over;
      // its content starts at offset 29.
      std::memcpy(leg.key.data(), m.data.data() + 5 + 16 + 8, 32);
      co_return leg;
    }
  }
}

// ---- traffic ---------------------------------------------------------------------------------------

struct PairState {
  // The counters are plain integers because the sending and receiving coroutines of a pair run on
  // the same single-threaded io_context.
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool waiting = false;
  // Optional because a timer needs an executor, which run_pair has only once it runs.
  std::optional<asio::steady_timer> wake;
};

// The sender must keep reading too: otherwise pings would go unanswered and unread data could fill
// the socket until the server can write no more.
asio::awaitable<void> drain(WsClient& ws) {
  try {
    for (;;) (void)co_await ws.recv();
  } catch (...) {
  }
}

// Here header is the number of bytes before the payload, 0 in pair-path mode. Samples gather in a
// local vector and are merged once at the end, so pairs on different threads do not contend for
// the mutex per packet.
asio::awaitable<void> receive(WsClient& ws, Run& run, PairState& state, std::size_t header) {
  std::vector<std::uint32_t> local;
  local.reserve(1 << 16);
  try {
    for (;;) {
      Message m = co_await ws.recv();
      if (m.opcode == kOpClose) break;
      if (m.data.size() < header + kTimestampBytes) continue;  // acks, keepalives, "paired"
      if (header != 0 && m.data[0] != 0x02) continue;
      std::uint64_t sent_ns = 0;
      std::memcpy(&sent_ns, m.data.data() + header, kTimestampBytes);
      // Nanoseconds become whole microseconds, so 1,234,567 ns counts as 1234. Values that do not
      // fit in 32 bits are capped instead of wrapping round to a small latency.
      const std::uint64_t lat = (now_ns() - sent_ns) / 1000;
      local.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(lat, UINT32_MAX)));
      run.results.packets.fetch_add(1, std::memory_order_relaxed);
      run.results.bytes.fetch_add(m.data.size() - header, std::memory_order_relaxed);
      ++state.received;
      // Cancelling the timer wakes send_loop at once, as this delivery has opened a place in the
      // window.
      if (state.waiting) state.wake->cancel();
    }
  } catch (...) {
  }
  std::lock_guard lock(run.results.mutex);
  run.results.latencies_us.insert(run.results.latencies_us.end(), local.begin(), local.end());
}

// Sends until the run ends: a window of packets in flight, or a fixed rate.
asio::awaitable<void> send_loop(WsClient& ws, Run& run, PairState& state, const std::function<void(Bytes&)>& frame_of) {
  Bytes payload;
  const auto end = run.traffic_end;
  asio::steady_timer pace(co_await asio::this_coro::executor);
  auto next = Clock::now();
  // A rate of 500 packets per second gives a period of 2 ms; in window mode the value is unused.
  const auto period = run.options.rate > 0
                          ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / run.options.rate))
                          : Clock::duration::zero();
  while (Clock::now() < end) {
    if (run.options.rate > 0) {
      // The next time is counted from the planned one, not from now. After a late wake-up the
      // following waits are shorter or end at once, so the average rate holds.
      next += period;
      pace.expires_at(next);
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      // With a window of 8, 20 sent and 12 received means 8 in flight, so the sender waits until a
      // thirteenth arrives.
      while (state.sent - state.received >= run.options.window && Clock::now() < end) {
        state.waiting = true;
        // The wait is cut at 100 ms and at the end of the run, so the conditions are checked again
        // even if no delivery comes.
        state.wake->expires_at(std::min(end, Clock::now() + std::chrono::milliseconds(100)));
        // As a tuple, the result of a cancelled wait is returned rather than thrown; cancelling is
        // the normal way to be woken here.
        co_await state.wake->async_wait(asio::as_tuple(asio::use_awaitable));
        state.waiting = false;
      }
      if (Clock::now() >= end) break;
    }
    frame_of(payload);
    co_await ws.send(kOpBinary, payload);
    ++state.sent;
  }
}

// Carries one pair through its life: connect and handshake, report, wait for the start, send,
// linger, close. A failure during set-up is counted and ends only this pair, while the others go
// on.
asio::awaitable<void> run_pair(Run& run, std::size_t index, const Bytes& binding, std::string run_id) {
  const Options& o = run.options;
  auto ex = co_await asio::this_coro::executor;
  WsClient a(ex, run.tls), b(ex, run.tls);
  PairState state;
  state.wake.emplace(ex);
  std::size_t header = 0;
  std::function<void(Bytes&)> frame_of;
  Leg leg;
  try {
    if (o.mode == "morvi") {
      const Keys ka = make_keys(), kb = make_keys();
      co_await a.connect(o, o.path);
      co_await b.connect(o, o.path);
      // With TLS each connection proves its own exported value, so the two clients sign different
      // bindings. In plaintext all connections share the value derived from the origin.
      co_await hello_and_publish(a, ka, o.tls ? a.tls_binding() : binding);
      co_await hello_and_publish(b, kb, o.tls ? b.tls_binding() : binding);
      co_await a.send(kOpBinary, circuit_ask(kb.ik));
      co_await b.send(kOpBinary, circuit_ask(ka.ik));
      // Only the first client sends, so only its circuit and key are kept. The second is still
      // awaited, so that traffic starts with both ends in place.
      leg = co_await await_created(a);
      (void)co_await await_created(b);
      EVP_PKEY_free(ka.sk);
      EVP_PKEY_free(kb.sk);
      header = 1 + morvi::protocol::kRelayHeaderSize;
      frame_of = [&](Bytes& out) {
        out.assign(header + o.size, 0);
        const std::uint64_t t = now_ns();
        // The timestamp must be in the payload before the tag is computed, because the tag covers
        // the whole payload.
        std::memcpy(out.data() + header, &t, kTimestampBytes);
        const ByteView payload(out.data() + header, o.size);
        const auto tag = morvi::protocol::relay_auth_tag16(leg.key, leg.circuit, payload);
        // The frame is the type byte, the circuit id at 1 to 16, two single bytes, the tag at 19
        // to 34 and the payload length at 35 to 42, lowest byte first. A size of 1024 is written
        // as 00 04 and six zeros.
        out[0] = 0x02;
        std::memcpy(out.data() + 1, leg.circuit.data(), 16);
        out[17] = 1;
        out[18] = 0;
        std::memcpy(out.data() + 19, tag.data(), 16);
        for (int i = 0; i < 8; ++i) out[35 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(o.size) >> (8 * i));
      };
    } else {
      // Both clients use the same path so that the server matches them; the index keeps it apart
      // from the other pairs of this run.
      const std::string path = o.pair_prefix + run_id + "-" + std::to_string(index);
      co_await a.connect(o, path);
      co_await b.connect(o, path);
      for (WsClient* c : {&a, &b}) {
        for (;;) {
          Message m = co_await c->recv();
          if (morvi::as_text(m.data) == "paired") break;
        }
      }
      frame_of = [&](Bytes& out) {
        out.assign(o.size, 0);
        const std::uint64_t t = now_ns();
        std::memcpy(out.data(), &t, kTimestampBytes);
      };
    }
  } catch (const std::exception& e) {
    // fetch_add returns the count before the addition, so only the first three failures of the run
    // are printed and a dead server does not flood the terminal.
    if (run.results.failed.fetch_add(1) < 3) std::fprintf(stderr, "relay-load: pair %zu: %s\n", index, e.what());
    a.close();
    b.close();
    co_return;
  }
  if (o.tls) {
    std::lock_guard lock(run.results.mutex);
    if (run.results.tls_group.empty()) run.results.tls_group = a.tls_group();
  }
  run.results.paired.fetch_add(1);
  // Everyone starts together once all pairs stand.
  asio::steady_timer gate(ex);
  while (!run.go.load()) {
    gate.expires_after(std::chrono::milliseconds(5));
    co_await gate.async_wait(asio::use_awaitable);
  }
  if (!o.idle) {
    asio::co_spawn(ex, drain(a), asio::detached);
    asio::co_spawn(ex, receive(b, run, state, header), asio::detached);
    try {
      co_await send_loop(a, run, state, frame_of);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "relay-load: pair %zu stopped sending: %s\n", index, e.what());
    }
    // Up to a window of packets may still be on the way when sending stops, so only a larger gap
    // is reported.
    if (state.sent > state.received + o.window) {
      std::fprintf(stderr, "relay-load: pair %zu: %llu sent, %llu delivered\n", index,
                   static_cast<unsigned long long>(state.sent), static_cast<unsigned long long>(state.received));
    }
  }
  asio::steady_timer linger(ex);
  // Half a second past the end lets the last packets arrive before the sockets close. Idle pairs
  // spend the whole run in this wait, holding their connections open.
  linger.expires_at(run.traffic_end + std::chrono::milliseconds(500));
  co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
  a.close();
  b.close();
}

// Reorders v in place, which is harmless between calls because each one selects afresh. With 1000
// samples, p = 0.99 takes index 990; the min keeps p = 1 inside the vector. The result is
// converted from microseconds to milliseconds.
double percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  Bytes binding_input;
  // The plaintext binding is the hash of this label, 28 characters and a zero byte, and the
  // origin. The server must use the same origin, or the proofs signed over it will not match.
  append(binding_input, std::string_view("morvi/conn-binding/no-tls/v1\0", 29));
  append(binding_input, o.origin);
  const auto digest = morvi::blake3(binding_input);
  const Bytes binding(digest.begin(), digest.end());

  // The hybrid group's provider must be in OpenSSL before the client context is made.
  std::optional<asio::ssl::context> tls_context;
  if (o.tls) {
    if (auto installed = morvi::tls::install_x25519_mlkem768_provider(); !installed) {
      die("cannot install the X25519MLKEM768 provider: " + installed.error().message());
    }
    tls_context.emplace(asio::ssl::context::tls_client);
    SSL_CTX* ctx = tls_context->native_handle();
    // Minimum and maximum are both TLS 1.3, so a server that cannot speak it fails the handshake
    // instead of falling back.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    const std::string groups = std::string(morvi::tls::kX25519MlKem768Name) + ":X25519:P-256";
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) die("OpenSSL refuses the groups " + groups);
    if (o.ca_file.empty()) {
      tls_context->set_verify_mode(asio::ssl::verify_none);
    } else {
      boost::system::error_code ec;
      tls_context->load_verify_file(o.ca_file, ec);
      if (ec) die("cannot read --ca " + o.ca_file + ": " + ec.message());
      tls_context->set_verify_mode(asio::ssl::verify_peer);
    }
  }

  Results results;
  Run run{o, results, tls_context ? &*tls_context : nullptr};
  // Process id and clock make the pair paths of this run differ from those of another run against
  // the same server.
  const std::string run_id = std::to_string(::getpid()) + "-" + std::to_string(now_ns() % 1000000);
  // Taken before any connection exists, as the baseline for the memory per idle connection.
  const std::optional<ProcSample> before_connect = sample_process(o.pid);

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (std::size_t t = 0; t < o.threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  // The traffic window is set once every pair stands (or the set-up time runs out).
  run.traffic_end = Clock::now() + std::chrono::hours(1);
  for (std::size_t i = 0; i < o.pairs; ++i) {
    // Pairs are dealt out in turn: 10 pairs on 4 threads give 3, 3, 2 and 2. They are queued
    // before the threads start because run() returns as soon as a context has no work.
    asio::co_spawn(*contexts[i % o.threads], run_pair(run, i, binding, run_id), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& c : contexts) threads.emplace_back([&c] { c->run(); });

  const auto setup_deadline = Clock::now() + std::chrono::seconds(60);
  // Pairs that neither stand nor fail within 60 seconds do not hold up the start for the rest.
  while (results.paired + results.failed < o.pairs && Clock::now() < setup_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A pause for the server to settle after set-up, longer in idle mode, where the next sample
  // gives the memory figure.
  std::this_thread::sleep_for(std::chrono::milliseconds(o.idle ? 2000 : 200));
  const std::optional<ProcSample> at_start = sample_process(o.pid);
  run.traffic_start = Clock::now();
  run.traffic_end = run.traffic_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  run.go = true;
  std::this_thread::sleep_until(run.traffic_end);
  const std::optional<ProcSample> at_end = sample_process(o.pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - run.traffic_start).count();
  // Read before the join, so packets delivered during the linger do not raise the throughput.
  // Their latencies are still among the samples.
  const std::uint64_t packets = results.packets.load();
  const std::uint64_t bytes = results.bytes.load();
  // The latency samples and the group name are read below without the mutex, which is allowed only
  // after the workers have ended.
  for (auto& t : threads) t.join();

  std::string transport = "plaintext";
  if (o.tls) transport = "TLS 1.3 (" + (results.tls_group.empty() ? "no handshake" : results.tls_group) + ")";
  std::printf("mode %s over %s, pairs %zu (%zu paired, %zu failed), payload %zu B, %s, %.1f s\n", o.mode.c_str(),
              transport.c_str(), o.pairs, results.paired.load(), results.failed.load(), o.size,
              o.idle ? "idle" : (o.rate > 0 ? ("rate " + std::to_string(o.rate) + "/s per pair").c_str()
                                            : ("window " + std::to_string(o.window)).c_str()),
              seconds);
  if (!o.idle) {
    std::vector<std::uint32_t>& lat = results.latencies_us;
    std::printf("delivered %llu packets: %.0f packets/s, %.2f MiB/s\n", static_cast<unsigned long long>(packets),
                packets / seconds, bytes / seconds / (1024.0 * 1024.0));
    std::printf("latency ms: p50 %.3f  p99 %.3f  p999 %.3f  (%zu samples)\n", percentile(lat, 0.5),
                percentile(lat, 0.99), percentile(lat, 0.999), lat.size());
  }
  if (at_start && at_end) {
    // The share is of one core, so a server with several busy threads can pass 100%: 25 CPU
    // seconds in a 10-second run print as 250%.
    std::printf("server pid %d: CPU %.2f s over the run (%.0f%% of one core), RSS %.1f MiB\n", o.pid,
                at_end->cpu_seconds - at_start->cpu_seconds,
                100.0 * (at_end->cpu_seconds - at_start->cpu_seconds) / seconds, at_end->rss_mib);
  }
  // Each pair holds two connections, hence the factor 2: growth from 20 to 30 MiB with 100 pairs
  // is 10 * 1024 / 200 = 51.2 KiB each. With no pair standing the division would be by zero, so
  // the line is skipped.
  if (o.idle && before_connect && at_start && results.paired > 0) {
    std::printf("server RSS before connecting %.1f MiB, with %zu idle pairs %.1f MiB: %.1f KiB per paired connection\n",
                before_connect->rss_mib, results.paired.load(), at_start->rss_mib,
                (at_start->rss_mib - before_connect->rss_mib) * 1024.0 / (2.0 * results.paired.load()));
  }
  return results.failed > 0 ? 1 : 0;
}
