#pragma once
// The TLS side of one accepted client connection as a non-blocking transport: OpenSSL
// driven straight over the socket's descriptor, server side, with the server configuration's
// SSL_CTX (ClientHello callback, ACME switch, tickets, groups). An event loop drives it
// without coroutines; the handshake runs through the same object first.
//
// Memory: OpenSSL's read and write record buffers (about 17 KiB each) are given back after
// every read that empties them and every write that completes (SSL_MODE_RELEASE_BUFFERS)
// while the connection exchanges only a few messages, as during its set-up and signaling: a
// burst of new connections then shares a few hot buffers instead of holding two each. After
// kBusyReads reads the connection is busy (relaying): it keeps both between calls, since an
// allocation per read would cost the packet path, until release_buffers() gives them back
// when it goes idle and the count starts again.
//
// Nothing here throws, logs or allocates per call once the buffers exist. Each call starts
// with this thread's OpenSSL error queue empty and leaves it empty, so connections sharing a
// thread never see each other's errors.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/fifo_ring.hpp"
#include "base/result.hpp"
#include "net/transport.hpp"

struct ssl_st;
struct bio_st;

namespace morvi::tls {

class TlsServerConfig;

// The most plaintext one TLS record carries; write() seals at most this much per record.
inline constexpr std::size_t kMaxRecordPlaintext = 16384;

class TlsTransport final : public net::Transport {
 public:
  // A server connection of `config` (kept alive here: its callbacks reach the certificate
  // resolver and the ticket keys) on `fd`, which stays owned by the caller's socket and must
  // be in non-blocking mode. Fails only when OpenSSL cannot make a connection object (out of
  // memory): "cannot create a TLS connection".
  static Result<std::unique_ptr<TlsTransport>> create(int fd, std::shared_ptr<const TlsServerConfig> config);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // One step of the server handshake, ClientHello included. Done (0 bytes) once the session
  // is established; its session tickets are held back and leave with the connection's first
  // write, in the same send. WouldBlock: wait for handshake_wants(), then call again;
  // Ended: the peer closed the connection during the handshake; Failed: the TLS alert's
  // reason or the socket error. Records the client sent after its Finished may already be
  // buffered afterwards (has_buffered_input()).
  net::IoResult handshake();
  net::Readiness handshake_wants() const { return handshake_wants_; }

  // SSL_read into `out`. Ended for a close_notify and for a peer that just closed its
  // socket (browsers do, and our frames delimit themselves); writes still work after either,
  // for an answer to a peer that only stopped sending. Failed with OpenSSL's reason
  // ("decryption failed or bad record mac (SSL routines)") or the socket's error.
  net::IoResult read(std::span<std::uint8_t> out) override;

  // One record per part, or per kMaxRecordPlaintext of a longer part, each sent as soon as it
  // is sealed. Done with the bytes whose records left in full; a record the socket could not
  // take stays with OpenSSL, and the next call must start with those same bytes, in one part
  // at least as long as before (the writer's chunks are stable, so this holds). Bytes are
  // reported by the call whose record carried them out, never later: the client never holds
  // bytes that were not reported as written.
  net::IoResult write(std::span<const ByteView> parts) override;

  net::Readiness read_wants() const override { return read_wants_; }
  net::Readiness write_wants() const override { return write_wants_; }

  // Records already decrypted or received that a read can use without the socket (after the
  // handshake, say, which may have read the client's first records with its Finished). False
  // after a read that would block until the next read: what is buffered then is part of a
  // record and the socket must bring the rest, so the loop waits as that read asked.
  bool has_buffered_input() const override;

  // Frees both record buffers unless one holds data (a partial record, an unsent record),
  // in which case nothing changes; either way they are given back after each call again until
  // the connection is busy once more. The ends of records the peer has acknowledged go too.
  void release_buffers() override;

  // Application reads after which a connection keeps its record buffers between calls.
  static constexpr int kBusyReads = 16;

  // Sends the held session tickets (if nothing was written since the handshake), then a
  // close_notify, then TCP FIN. The close_notify is left out after a fatal alert or a socket
  // error, before the handshake ended, and when it could not leave at once (an earlier record
  // or the tickets still waiting for room in the socket). Writes fail afterwards; a second
  // call does nothing. Only while the descriptor is still this connection's: the socket's
  // owner calls it before closing, never this destructor (the descriptor may belong to
  // another connection by then).
  void shutdown_write() override;

  // The plaintext of the application records sent; the socket's bytes with the records'
  // framing, the handshake and any record half sent. Each record's end is kept in both
  // counts until the peer has acknowledged it, so that a frame's bytes are known to have
  // arrived only when every record carrying them has.
  std::uint64_t written() const override { return written_; }
  std::uint64_t wire_bytes() const override;
  std::uint64_t wire_end_of(std::uint64_t written) const override;
  std::optional<std::uint64_t> acknowledged() override;

  // The OpenSSL connection: the binding export and the handshake's log line use it.
  ssl_st* native_handle() const { return ssl_; }

 private:
  TlsTransport(ssl_st* ssl, bio_st* bio, int fd, std::shared_ptr<const TlsServerConfig> config);
  // Output held by the handshake's last step goes with the next write from here on.
  void end_hold();
  // `result`, remembering a failure: no close_notify follows one.
  net::IoResult noted(net::IoResult result);
  // A record of `n` plaintext bytes has gone to the socket in whole.
  void record_sent(std::size_t n);

  struct RecordEnd {
    std::uint64_t written = 0;  // written() once the record was sent
    std::uint64_t wire = 0;     // wire_bytes() then
  };

  ssl_st* ssl_;
  bio_st* bio_;  // the socket BIO, owned by ssl_
  int fd_;
  std::shared_ptr<const TlsServerConfig> config_;
  net::Readiness handshake_wants_ = net::Readiness::Readable;
  net::Readiness read_wants_ = net::Readiness::Readable;
  net::Readiness write_wants_ = net::Readiness::Writable;
  bool read_blocked_ = false;
  bool write_shut_ = false;
  bool failed_ = false;  // a call failed: an alert was sent or received, or the socket broke
  // The plaintext length of the record OpenSSL holds half sent (0: none). The next write hands
  // it exactly these bytes: given more, OpenSSL would finish that record and seal the next in
  // the same call, and should the next one block, keep the finished record's count to itself
  // until a later call. A connection cut in between would then salvage frames its client has.
  std::size_t unfinished_record_ = 0;
  int reads_since_release_ = 0;
  std::uint64_t written_ = 0;
  // The records sent since the last one known acknowledged (acked_), oldest first. Asked
  // nothing, the transport asks the kernel itself once they are many (next_check_).
  FifoRing<RecordEnd> records_;
  RecordEnd acked_;
  std::size_t next_check_ = kRecordsBeforeCheck;
  static constexpr std::size_t kRecordsBeforeCheck = 64;
};

}  // namespace morvi::tls
