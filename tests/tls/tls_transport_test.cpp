// The TLS transport over real loopback sockets against OpenSSL's own client: bytes both ways
// through the records the client counts, WouldBlock and its readiness on a full socket, no
// byte reaching the client that a write did not report (what a cut relies on), the ends of a
// stream (and an answer after the peer stopped sending), a corrupted record,
// buffers given back between the calls of a quiet connection and released when a busy one
// idles, and connections on one thread that never see each other's errors.
#include "tls/tls_transport.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/tls/tls_transport_pair.hpp"
#include "tls/ticket_keys.hpp"
#include "tls/tls_server_config.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define MORVI_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVI_TEST_ASAN 1
#endif
#endif
#ifdef MORVI_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace morvi::tls {
namespace {

using net::IoResult;
using net::IoStatus;
using net::Readiness;
using testing::TlsPair;

// Heap bytes in use in this process, from the allocator itself.
std::size_t allocated_bytes() {
#ifdef MORVI_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::string text_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Counts the application-data records the client receives, as its record layer sees them.
void count_app_records(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (write_p == 0 && content_type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 &&
      *static_cast<const unsigned char*>(buf) == SSL3_RT_APPLICATION_DATA) {
    ++*static_cast<int*>(arg);
  }
}

class TlsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::make_test_server_config();
    ASSERT_TRUE(config_);
    client_ctx_ = testing::make_test_client_ctx();
  }

  std::unique_ptr<TlsPair> connect() {
    auto pair = std::make_unique<TlsPair>(config_, client_ctx_.get());
    EXPECT_TRUE(pair->handshake());
    return pair;
  }

  // From now on the client seals records into memory instead of sending them, so a test can
  // send them raw: whole, in pieces, or corrupted.
  static Bytes seal_on_client(TlsPair& pair, ByteView plaintext) {
    BIO* memory = SSL_get_wbio(pair.client.get());
    if (BIO_method_type(memory) != BIO_TYPE_MEM) {
      memory = BIO_new(BIO_s_mem());
      SSL_set0_wbio(pair.client.get(), memory);
    }
    std::size_t n = 0;
    EXPECT_EQ(SSL_write_ex(pair.client.get(), plaintext.data(), plaintext.size(), &n), 1);
    Bytes record(static_cast<std::size_t>(BIO_ctrl_pending(memory)));
    BIO_read(memory, record.data(), static_cast<int>(record.size()));
    return record;
  }

  // `down` from the server to the client, then `up` back, each arriving whole.
  static void exchange(TlsPair& pair, const Bytes& down, const Bytes& up) {
    const ByteView parts[] = {down};
    ASSERT_EQ(pair.server->write(parts).status, IoStatus::Done);
    ASSERT_TRUE(pair.client_receive(down.size()) == down);
    ASSERT_TRUE(pair.client_send(up));
    ASSERT_TRUE(pair.server_receive(up.size()) == up);
  }

  static void send_raw(TlsPair& pair, ByteView bytes) {
    ASSERT_EQ(::send(pair.tcp.client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Reads on the client until a read fails or the stream ends (bounded), each byte checked
  // against `data` from `received` on; the count then.
  static std::size_t client_read_to_the_end(TlsPair& pair, const Bytes& data, std::size_t received) {
    Bytes scratch(65536);
    for (int i = 0; i < 100000; ++i) {
      std::size_t n = 0;
      if (SSL_read_ex(pair.client.get(), scratch.data(), scratch.size(), &n) != 1) {
        if (SSL_get_error(pair.client.get(), 0) != SSL_ERROR_WANT_READ) break;
        pollfd p{pair.tcp.client, POLLIN, 0};
        ::poll(&p, 1, 5);
        continue;
      }
      EXPECT_TRUE(std::equal(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n),
                             data.begin() + static_cast<std::ptrdiff_t>(received)));
      received += n;
    }
    ERR_clear_error();
    return received;
  }

  std::shared_ptr<TlsServerConfig> config_;
  SslCtxPtr client_ctx_;
};

// Each part leaves as its own record (a part longer than a record as several), empty parts
// as none, and the client reads back exactly the bytes; the client's bytes reach the server.
TEST_F(TlsTransportTest, BytesCrossBothWaysOneRecordPerPart) {
  struct Case {
    const char* name;
    std::vector<std::size_t> part_sizes;
    int records;
  };
  const Case cases[] = {
      {"one small part", {100}, 1},
      {"frame header and payload", {2, 1000}, 2},
      {"one full record", {16384}, 1},
      {"one byte past a record", {16385}, 2},
      {"empty parts skipped", {0, 10, 0, 20}, 2},
      {"several records", {16384, 16384, 5000}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = connect();
    std::vector<Bytes> parts;
    Bytes expected;
    for (std::size_t i = 0; i < c.part_sizes.size(); ++i) {
      parts.push_back(testing::pattern(c.part_sizes[i], static_cast<std::uint8_t>(i + 1)));
      expected.insert(expected.end(), parts.back().begin(), parts.back().end());
    }
    const std::vector<ByteView> views(parts.begin(), parts.end());
    int records = 0;
    SSL_set_msg_callback(pair->client.get(), count_app_records);
    SSL_set_msg_callback_arg(pair->client.get(), &records);

    const IoResult wrote = pair->server->write(views);
    ASSERT_EQ(wrote.status, IoStatus::Done);
    EXPECT_EQ(wrote.bytes, expected.size());
    EXPECT_TRUE(pair->client_receive(expected.size()) == expected);
    EXPECT_EQ(records, c.records);

    const Bytes up = testing::pattern(50000, 9);
    ASSERT_TRUE(pair->client_send(up));
    EXPECT_TRUE(pair->server_receive(up.size()) == up);
  }
}

// Nothing to read is WouldBlock waiting for readability; a socket that takes no more is
// WouldBlock waiting for writability, and writes resumed with the same leading bytes (and
// more after them) deliver everything in order.
TEST_F(TlsTransportTest, FullSocketBlocksAndResumesWithTheSameBytes) {
  auto pair = connect();
  std::array<std::uint8_t, 64> buffer{};
  const IoResult nothing = pair->server->read(buffer);
  EXPECT_EQ(nothing.status, IoStatus::WouldBlock);
  EXPECT_EQ(pair->server->read_wants(), Readiness::Readable);
  EXPECT_FALSE(pair->server->has_buffered_input());

  const int small = 64 * 1024;
  ::setsockopt(pair->tcp.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair->tcp.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const Bytes data = testing::pattern(8 * 1024 * 1024, 5);
  // The writer's chunks: one record's plaintext each.
  std::vector<ByteView> chunks;
  for (std::size_t at = 0; at < data.size(); at += kMaxRecordPlaintext) {
    chunks.push_back(ByteView(data).subspan(at, std::min(kMaxRecordPlaintext, data.size() - at)));
  }
  std::size_t next_chunk = 0;
  bool blocked = false;
  for (int i = 0; i < 10000 && !blocked; ++i) {
    const IoResult r = pair->server->write(std::span(chunks).subspan(next_chunk, std::min<std::size_t>(4, chunks.size() - next_chunk)));
    if (r.status == IoStatus::WouldBlock) {
      blocked = true;
      break;
    }
    ASSERT_EQ(r.status, IoStatus::Done);
    ASSERT_EQ(r.bytes % kMaxRecordPlaintext, 0u);
    next_chunk += r.bytes / kMaxRecordPlaintext;
    ASSERT_LT(next_chunk, chunks.size()) << "the socket never filled";
  }
  ASSERT_TRUE(blocked);
  EXPECT_EQ(pair->server->write_wants(), Readiness::Writable);

  // The client drains while the server goes on from the first chunk not yet taken.
  Bytes received;
  Bytes scratch(256 * 1024);
  for (int i = 0; i < 20000 && received.size() < data.size(); ++i) {
    if (next_chunk < chunks.size()) {
      const IoResult r = pair->server->write(std::span(chunks).subspan(next_chunk));
      ASSERT_NE(r.status, IoStatus::Failed) << r.error.message();
      if (r.status == IoStatus::Done) next_chunk += r.bytes / kMaxRecordPlaintext;
    }
    std::size_t n = 0;
    if (SSL_read_ex(pair->client.get(), scratch.data(), scratch.size(), &n) == 1) {
      received.insert(received.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      pollfd p{pair->tcp.client, POLLIN, 0};
      ::poll(&p, 1, 5);
    }
  }
  EXPECT_EQ(next_chunk, chunks.size());
  EXPECT_TRUE(received == data);
}

// The writer's parts grow between a blocked write and its retry (frames queued meanwhile join
// the part), and the retry finishes the record OpenSSL holds. The connection is cut at some
// blocked write (nothing is written after it); the client then reads all that reached it: it
// must be exactly what the writes reported, or the cut connection would salvage frames that
// its client already has.
TEST_F(TlsTransportTest, ACutLeavesTheClientNoBytesTheWritesDidNotReport) {
  const Bytes data = testing::pattern(2 * 1024 * 1024, 7);
  int cuts_after_growth = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    auto pair = connect();
    // The handshake done, the two ends go on over a local stream pair with a small send
    // buffer: a write is often taken in part, so a record that finishes sending often leaves
    // no room for the next (as on a TCP socket whose unsent bytes are bounded).
    int local[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, local), 0);
    const int small = 8 * 1024;
    ::setsockopt(local[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    for (int fd : local) ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    ASSERT_GE(::dup2(local[0], pair->tcp.server), 0);
    ASSERT_GE(::dup2(local[1], pair->tcp.client), 0);
    ::close(local[0]);
    ::close(local[1]);
    std::size_t reported = 0;
    std::size_t received = 0;
    std::size_t next_length = 3000;  // a fresh write: a short part; a retry: a longer one
    int blocked = 0;
    const int cut_at = 1 + trial % 20;
    Bytes scratch(4096);
    bool grown = false;
    while (blocked < cut_at && reported < data.size()) {
      const ByteView part = ByteView(data).subspan(reported, std::min(next_length, data.size() - reported));
      const ByteView parts[] = {part};
      const IoResult r = pair->server->write(parts);
      ASSERT_NE(r.status, IoStatus::Failed) << r.error.message();
      if (r.status == IoStatus::Done) {
        reported += r.bytes;
        // What the part still held goes first next time, as the writer's queue keeps it.
        next_length = r.bytes < part.size() ? part.size() - r.bytes : 3000;
        continue;
      }
      ++blocked;
      grown = next_length != 3000;
      next_length = kMaxRecordPlaintext;
      // The client takes a little, so the retry finds some room.
      std::size_t n = 0;
      pollfd p{pair->tcp.client, POLLIN, 0};
      ::poll(&p, 1, 5);
      if (SSL_read_ex(pair->client.get(), scratch.data(), scratch.size(), &n) == 1) received += n;
    }
    cuts_after_growth += grown ? 1 : 0;
    pair->server->shutdown_write();
    received = client_read_to_the_end(*pair, data, received);
    EXPECT_EQ(received, reported) << "after " << blocked << " blocked writes";
  }
  EXPECT_GT(cuts_after_growth, 0);
}

// The peer's ways of ending: close_notify and a plain socket close are the end of the
// stream (after the bytes sent before them); a reset is a failure naming the socket error.
TEST_F(TlsTransportTest, PeerEndingsReadAsEndedOrFailed) {
  struct Case {
    const char* name;
    void (*end)(TlsPair&);
    IoStatus status;
    std::string error;
  };
  const Case cases[] = {
      {"close_notify", [](TlsPair& p) { SSL_shutdown(p.client.get()); }, IoStatus::Ended, ""},
      {"close_notify and close",
       [](TlsPair& p) {
         SSL_shutdown(p.client.get());
         ::close(std::exchange(p.tcp.client, -1));
       },
       IoStatus::Ended, ""},
      {"socket closed without close_notify", [](TlsPair& p) { ::close(std::exchange(p.tcp.client, -1)); },
       IoStatus::Ended, ""},
      {"socket reset",
       [](TlsPair& p) {
         linger hard{1, 0};
         ::setsockopt(p.tcp.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         ::close(std::exchange(p.tcp.client, -1));
       },
       IoStatus::Failed, std::system_category().message(ECONNRESET)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = connect();
    ASSERT_TRUE(pair->client_send(ByteView(reinterpret_cast<const std::uint8_t*>("bye"), 3)));
    if (c.status == IoStatus::Ended) {
      // A reset discards what the server has not read yet; the orderly endings keep it.
      ASSERT_TRUE(testing::wait_for_input(pair->tcp.server, 1));
      EXPECT_EQ(text_of(pair->server_receive(3)), "bye");
    }
    c.end(*pair);
    const IoResult r = pair->server_read_until_not_done();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error ? r.error.message() : "", c.error);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// A client that stops sending without close_notify (its half of TCP shut) has ended the
// stream as over plain TCP, and still gets an answer: no alert in its place, and the
// connection stays writable.
TEST_F(TlsTransportTest, APeerThatStopsSendingWithoutCloseNotifyIsStillAnswered) {
  auto pair = connect();
  ASSERT_TRUE(pair->client_send(ByteView(reinterpret_cast<const std::uint8_t*>("GET / HT"), 8)));
  ASSERT_EQ(::shutdown(pair->tcp.client, SHUT_WR), 0);
  EXPECT_EQ(text_of(pair->server_receive(8)), "GET / HT");
  const IoResult end = pair->server_read_until_not_done();
  EXPECT_EQ(end.status, IoStatus::Ended);
  EXPECT_EQ(ERR_peek_error(), 0u);

  const Bytes answer = testing::pattern(300, 4);
  const ByteView parts[] = {answer};
  const IoResult wrote = pair->server->write(parts);
  EXPECT_EQ(wrote.status, IoStatus::Done) << wrote.error.message();
  EXPECT_TRUE(pair->client_receive(answer.size()) == answer);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// A record whose ciphertext was changed on the way fails the connection with OpenSSL's
// reason, and leaves no error behind on the thread.
TEST_F(TlsTransportTest, CorruptedRecordFails) {
  auto pair = connect();
  Bytes record = seal_on_client(*pair, ByteView(reinterpret_cast<const std::uint8_t*>("tampered"), 8));
  ASSERT_GT(record.size(), 5u + 8u);
  record[7] ^= 0x01;  // inside the ciphertext, after the 5-byte record header
  send_raw(*pair, record);
  const IoResult r = pair->server_read_until_not_done();
  EXPECT_EQ(r.status, IoStatus::Failed);
  EXPECT_EQ(r.error.message(), testing::ssl_reason_text(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Records the client sent right behind its Finished are read during the handshake
// (read-ahead): the transport says so, since the socket will not signal them again. Half a
// record is not input that a read can use.
TEST_F(TlsTransportTest, BufferedInputIsReportedUntilAReadBlocks) {
  TlsPair pair(config_, client_ctx_.get());
  ASSERT_TRUE(pair.server);
  // The client finishes first (it needs the server's flight only), then sends at once.
  bool client_done = false;
  for (int i = 0; i < 500 && !client_done; ++i) {
    const int rc = SSL_do_handshake(pair.client.get());
    client_done = rc == 1;
    if (!client_done) {
      ASSERT_EQ(SSL_get_error(pair.client.get(), rc), SSL_ERROR_WANT_READ);
      EXPECT_EQ(pair.server->handshake().status, IoStatus::WouldBlock);
      testing::wait_for_either(pair.tcp);
    }
  }
  ASSERT_TRUE(client_done);
  ASSERT_TRUE(pair.client_send(ByteView(reinterpret_cast<const std::uint8_t*>("early"), 5)));
  // Finished (at least 58 bytes) and the record of "early" (27) are both in the socket.
  ASSERT_TRUE(testing::wait_for_input(pair.tcp.server, 85));
  ASSERT_EQ(pair.server->handshake().status, IoStatus::Done);
  EXPECT_TRUE(pair.server->has_buffered_input());

  std::array<std::uint8_t, 3> small{};
  IoResult r = pair.server->read(small);
  ASSERT_EQ(r.status, IoStatus::Done);
  EXPECT_TRUE(pair.server->has_buffered_input());  // "ly" is decrypted and waiting
  r = pair.server->read(small);
  ASSERT_EQ(r.status, IoStatus::Done);
  EXPECT_EQ(text_of(ByteView(small).first(r.bytes)), "ly");
  EXPECT_EQ(pair.server->read(small).status, IoStatus::WouldBlock);
  EXPECT_FALSE(pair.server->has_buffered_input());

  // Half a record in the socket: buffered, yet no input a read can use.
  const Bytes record = seal_on_client(pair, ByteView(reinterpret_cast<const std::uint8_t*>("halves"), 6));
  send_raw(pair, ByteView(record).first(10));
  ASSERT_TRUE(testing::wait_for_input(pair.tcp.server, 10));
  EXPECT_EQ(pair.server->read(small).status, IoStatus::WouldBlock);
  EXPECT_FALSE(pair.server->has_buffered_input());
}

// A connection that has exchanged only a few messages holds no record buffer between calls:
// a crowd of connections in their set-up keeps no 17 KiB buffers each.
TEST_F(TlsTransportTest, AConnectionWithFewMessagesKeepsNoBuffersBetweenCalls) {
  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<TlsPair>> pairs;
  for (int i = 0; i < kConnections; ++i) pairs.push_back(connect());
  for (auto& pair : pairs) pair->server->release_buffers();  // what the handshake left
  const Bytes down = testing::pattern(3000, 5);
  const Bytes up = testing::pattern(3000, 6);
  const std::size_t before = allocated_bytes();
  for (auto& pair : pairs) exchange(*pair, down, up);
  const std::size_t after = allocated_bytes();
  // Less than one record buffer per connection came to stay (the client side's own buffers
  // are counted too, which is why the bound is not zero).
  EXPECT_LT(after > before ? after - before : 0, std::size_t{kConnections} * kMaxRecordPlaintext);
}

// Busy connections keep their buffers until they idle; idle, they give both back and work
// as before afterwards. A connection holding half a record keeps its buffer and its bytes.
TEST_F(TlsTransportTest, ReleasedBuffersAreFreedAndComeBackOnDemand) {
  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<TlsPair>> pairs;
  const Bytes down = testing::pattern(20000, 3);
  const Bytes up = testing::pattern(20000, 4);
  const Bytes note = testing::pattern(100, 7);
  for (int i = 0; i < kConnections; ++i) {
    pairs.push_back(connect());
    for (int read = 0; read < TlsTransport::kBusyReads; ++read) {  // busy from now on
      ASSERT_TRUE(pairs.back()->client_send(note));
      ASSERT_TRUE(pairs.back()->server_receive(note.size()) == note);
    }
    exchange(*pairs.back(), down, up);
  }

  const std::size_t before = allocated_bytes();
  for (auto& pair : pairs) pair->server->release_buffers();
  const std::size_t after = allocated_bytes();
  // A read and a write buffer of at least one record's plaintext each, per connection.
  EXPECT_GE(before - after, std::size_t{kConnections} * 2 * kMaxRecordPlaintext);

  for (auto& pair : pairs) exchange(*pair, down, up);

  TlsPair& busy = *pairs.front();
  const Bytes record = seal_on_client(busy, ByteView(reinterpret_cast<const std::uint8_t*>("split record"), 12));
  send_raw(busy, ByteView(record).first(9));
  ASSERT_TRUE(testing::wait_for_input(busy.tcp.server, 9));
  std::array<std::uint8_t, 32> buffer{};
  EXPECT_EQ(busy.server->read(buffer).status, IoStatus::WouldBlock);
  busy.server->release_buffers();
  send_raw(busy, ByteView(record).subspan(9));
  EXPECT_EQ(text_of(busy.server_receive(12)), "split record");
}

// Connections sharing a thread: one connection's failure, or an error some other OpenSSL
// work left queued, never shows up in another connection's calls.
TEST_F(TlsTransportTest, ErrorsStayWithTheirConnection) {
  auto broken = connect();
  auto healthy = connect();
  Bytes record = seal_on_client(*broken, ByteView(reinterpret_cast<const std::uint8_t*>("x"), 1));
  record.back() ^= 0x80;  // the authentication tag
  send_raw(*broken, record);
  EXPECT_EQ(broken->server_read_until_not_done().status, IoStatus::Failed);

  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);  // left behind by unrelated work on this thread
  std::array<std::uint8_t, 16> buffer{};
  const IoResult idle = healthy->server->read(buffer);
  EXPECT_EQ(idle.status, IoStatus::WouldBlock) << idle.error.message();
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  const Bytes pong = testing::pattern(100, 8);
  const ByteView parts[] = {pong};
  const IoResult wrote = healthy->server->write(parts);
  EXPECT_EQ(wrote.status, IoStatus::Done) << wrote.error.message();
  EXPECT_TRUE(healthy->client_receive(pong.size()) == pong);
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  ASSERT_TRUE(healthy->client_send(pong));
  EXPECT_TRUE(healthy->server_receive(pong.size()) == pong);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// With tickets on, the handshake's last records (the two tickets) are held back and leave
// with the server's first write: the client has nothing to read until then, and then the
// tickets and the data.
TEST_F(TlsTransportTest, TicketsLeaveWithTheFirstWrite) {
  auto made = build_tls_server_config(std::make_shared<testing::FixedResolver>(), *TicketKeys::create());
  ASSERT_TRUE(made);
  static int tickets = 0;
  tickets = 0;
  SSL_CTX_set_session_cache_mode(client_ctx_.get(), SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_new_cb(client_ctx_.get(), [](SSL*, SSL_SESSION*) {
    ++tickets;
    return 0;
  });
  TlsPair pair(*made, client_ctx_.get());
  ASSERT_TRUE(pair.handshake());
  int pending = -1;
  ASSERT_EQ(::ioctl(pair.tcp.client, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);

  const Bytes hello = testing::pattern(20, 9);
  const ByteView parts[] = {hello};
  ASSERT_EQ(pair.server->write(parts).status, IoStatus::Done);
  EXPECT_TRUE(pair.client_receive(hello.size()) == hello);
  EXPECT_EQ(tickets, 2);
}

// The transport never writes when it is destroyed: its descriptor was closed before by the
// socket that owns it, and the number may already be another connection's.
TEST_F(TlsTransportTest, DestroyingTheTransportWritesNothing) {
  auto made = build_tls_server_config(std::make_shared<testing::FixedResolver>(), *TicketKeys::create());
  ASSERT_TRUE(made);
  TlsPair pair(*made, client_ctx_.get());
  ASSERT_TRUE(pair.handshake());  // the tickets are held now
  // The connection's socket closes, and another connection's socket takes its number.
  int other[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  const int fd = std::exchange(pair.tcp.server, -1);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(::dup2(other[0], fd), fd);
  ::close(other[0]);
  pair.server.reset();
  int pending = -1;
  EXPECT_EQ(::ioctl(other[1], FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);
  ::close(fd);
  ::close(other[1]);
}

// Each record's end is known in both counts: the bytes written map to the end of the record
// that carries their last byte, every record on the wire being its plaintext and 22 bytes
// (RFC 8446 5.2: a 5-byte header, the inner content type and a 16-byte AEAD tag).
TEST_F(TlsTransportTest, WrittenBytesMapToTheEndOfTheirRecord) {
  auto pair = connect();
  const std::uint64_t before = pair->server->wire_bytes();
  const std::uint64_t written_before = pair->server->written();
  const Bytes a = testing::pattern(100, 1), b = testing::pattern(2000, 2), c = testing::pattern(16384 + 50, 3);
  const ByteView parts[] = {a, b, c};
  ASSERT_EQ(pair->server->write(parts).status, IoStatus::Done);
  constexpr std::uint64_t kOverhead = 5 + 1 + 16;
  const std::uint64_t ends[] = {before + 100 + kOverhead, before + 2100 + 2 * kOverhead,
                                before + 18484 + 3 * kOverhead, before + 18534 + 4 * kOverhead};
  EXPECT_EQ(pair->server->written(), written_before + 18534);
  EXPECT_EQ(pair->server->wire_bytes(), ends[3]);
  struct Case {
    std::uint64_t written;
    std::uint64_t wire_end;
  };
  for (const Case& c : {Case{1, ends[0]}, Case{100, ends[0]}, Case{101, ends[1]}, Case{2100, ends[1]},
                        Case{2101, ends[2]}, Case{18484, ends[2]}, Case{18485, ends[3]}, Case{18534, ends[3]}}) {
    EXPECT_EQ(pair->server->wire_end_of(written_before + c.written), c.wire_end) << c.written;
  }
  EXPECT_TRUE(pair->client_receive(18534) == [&] {
    Bytes all(a);
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    return all;
  }());
  // The client has it all: every record is acknowledged.
  for (int i = 0; i < 200 && pair->server->acknowledged() != pair->server->written(); ++i) ::poll(nullptr, 0, 5);
  EXPECT_EQ(pair->server->acknowledged(), pair->server->written());
}

// A client that stops reading holds whole records and part of one when the server's socket
// is reset: what it can still read is exactly what acknowledged() counted, no more, no less.
TEST_F(TlsTransportTest, AcknowledgedIsWhatAClientCanReadAfterAReset) {
  auto pair = connect();
  const Bytes data = testing::pattern(16 * 1024 * 1024, 5);
  std::size_t offset = 0;
  std::size_t length = 3000;  // records of varied sizes: 3000, then 16384 after each block
  while (offset < data.size()) {
    const ByteView parts[] = {ByteView(data).subspan(offset, std::min(length, data.size() - offset))};
    const IoResult r = pair->server->write(parts);
    ASSERT_NE(r.status, IoStatus::Failed);
    if (r.status == IoStatus::WouldBlock) break;
    offset += r.bytes;
    length = r.bytes < parts[0].size() ? parts[0].size() - r.bytes : (length == 3000 ? 777 : 3000);
  }
  ASSERT_LT(offset, data.size()) << "the socket never filled";
  // Nothing left in flight: the client's window is closed and its kernel has acknowledged
  // everything it holds (a delayed acknowledgement comes within 200 ms).
  std::optional<std::uint64_t> acknowledged;
  for (int i = 0, same = 0; i < 100 && same < 3; ++i) {
    ::poll(nullptr, 0, 100);
    const std::optional<std::uint64_t> now = pair->server->acknowledged();
    same = now && now == acknowledged ? same + 1 : 0;
    acknowledged = now;
  }
  ASSERT_TRUE(acknowledged);
  const std::uint64_t base = pair->server->written() - offset;
  ASSERT_LT(*acknowledged, pair->server->written());
  ASSERT_GT(*acknowledged, base);

  const ::linger abort{1, 0};
  ASSERT_EQ(::setsockopt(pair->tcp.server, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  ::close(std::exchange(pair->tcp.server, -1));
  EXPECT_EQ(base + client_read_to_the_end(*pair, data, 0), *acknowledged);
}

// Everything the client reads until its reads end; `error` is how they ended
// (SSL_ERROR_ZERO_RETURN for a close_notify, SSL_ERROR_SSL for an end without one).
Bytes client_read_to_end(TlsPair& pair, int& error) {
  Bytes out;
  Bytes buffer(4096);
  error = SSL_ERROR_WANT_READ;
  for (int i = 0; i < 2000 && error == SSL_ERROR_WANT_READ; ++i) {
    std::size_t n = 0;
    if (SSL_read_ex(pair.client.get(), buffer.data(), buffer.size(), &n) == 1) {
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      continue;
    }
    error = SSL_get_error(pair.client.get(), 0);
    pollfd p{pair.tcp.client, POLLIN, 0};
    if (error == SSL_ERROR_WANT_READ) ::poll(&p, 1, 10);
  }
  ERR_clear_error();
  return out;
}

// Stopping to send ends the client's reads with a close_notify behind what was written (and
// behind the session tickets, when nothing was), also after the client's own close_notify;
// the client's bytes still arrive, later writes fail, and a second call changes nothing.
TEST_F(TlsTransportTest, ShutdownWriteEndsTheClientsReadsWithCloseNotify) {
  auto with_tickets = build_tls_server_config(std::make_shared<testing::FixedResolver>(), *TicketKeys::create());
  ASSERT_TRUE(with_tickets);
  static int tickets = 0;
  SSL_CTX_set_session_cache_mode(client_ctx_.get(), SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_new_cb(client_ctx_.get(), [](SSL*, SSL_SESSION*) {
    ++tickets;
    return 0;
  });
  const Bytes answer = testing::pattern(300, 7);
  const struct {
    const char* name;
    bool tickets;
    bool answered;
    bool client_closed_first;
  } cases[] = {
      {"after an answer", false, true, false},
      {"tickets held, no answer", true, false, false},
      {"tickets sent with an answer", true, true, false},
      {"after the client's close_notify", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tickets = 0;
    TlsPair pair(c.tickets ? *with_tickets : config_, client_ctx_.get());
    ASSERT_TRUE(pair.handshake());
    if (c.client_closed_first) {
      ASSERT_EQ(SSL_shutdown(pair.client.get()), 0);
      EXPECT_EQ(pair.server_read_until_not_done().status, IoStatus::Ended);
    }
    if (c.answered) {
      const ByteView parts[] = {answer};
      ASSERT_EQ(pair.server->write(parts).status, IoStatus::Done);
    }
    pair.server->shutdown_write();
    pair.server->shutdown_write();
    if (!c.client_closed_first) {
      ASSERT_TRUE(pair.client_send(ByteView(reinterpret_cast<const std::uint8_t*>("still here"), 10)));
      EXPECT_EQ(text_of(pair.server_receive(10)), "still here");
    }
    int end = 0;
    EXPECT_TRUE(client_read_to_end(pair, end) == (c.answered ? answer : Bytes()));
    EXPECT_EQ(end, SSL_ERROR_ZERO_RETURN);
    EXPECT_EQ(tickets, c.tickets ? 2 : 0);
    const ByteView more[] = {answer};
    EXPECT_EQ(pair.server->write(more).status, IoStatus::Failed);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// No close_notify where it does not belong or cannot leave at once: after the server's fatal
// alert (here for a corrupted record), and behind a record the full socket has not taken.
TEST_F(TlsTransportTest, NoCloseNotifyAfterAFailureOrBehindAnUnsentRecord) {
  {
    SCOPED_TRACE("after a fatal alert");
    auto pair = connect();
    Bytes record = seal_on_client(*pair, ByteView(reinterpret_cast<const std::uint8_t*>("tampered"), 8));
    record[7] ^= 0x01;
    send_raw(*pair, record);
    ASSERT_EQ(pair->server_read_until_not_done().status, IoStatus::Failed);
    pair->server->shutdown_write();
    // The raw records that reach the client: the alert (an encrypted record of 2 + 1 + 16
    // bytes) and nothing after it.
    Bytes raw;
    std::uint8_t buffer[4096];
    for (int i = 0; i < 500; ++i) {
      const ssize_t n = ::recv(pair->tcp.client, buffer, sizeof buffer, 0);
      if (n == 0) break;
      if (n > 0) raw.insert(raw.end(), buffer, buffer + n);
      pollfd p{pair->tcp.client, POLLIN, 0};
      if (n < 0) ::poll(&p, 1, 10);
    }
    ASSERT_EQ(raw.size(), 5u + 19u);
    EXPECT_EQ(raw[0], SSL3_RT_APPLICATION_DATA);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  {
    SCOPED_TRACE("behind an unsent record");
    auto pair = connect();
    const Bytes chunk = testing::pattern(kMaxRecordPlaintext, 8);
    const ByteView parts[] = {chunk};
    IoResult r;
    std::size_t written = 0;
    for (int i = 0; i < 10000 && (r = pair->server->write(parts)).status == IoStatus::Done; ++i) written += r.bytes;
    ASSERT_EQ(r.status, IoStatus::WouldBlock);
    pair->server->shutdown_write();
    int end = 0;
    EXPECT_EQ(client_read_to_end(*pair, end).size(), written);
    EXPECT_EQ(end, SSL_ERROR_SSL);  // OpenSSL's unexpected EOF: the cut record, no close_notify
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace morvi::tls
