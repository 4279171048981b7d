#pragma once
// A connection's transport as its event loop drives it: non-blocking reads and writes made on
// the loop's own thread, never a wait. A call that cannot make progress says so (WouldBlock)
// and the matching `*_wants()` names the socket readiness to wait for before calling again.
// Plain TCP and TLS (OpenSSL straight over the socket) implement it.
//
// Reads and writes may interleave freely on one thread; TLS may need the socket to be
// writable to finish a read (a key update's answer) and readable to finish a write, which is
// why each direction reports what it waits for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/system/error_code.hpp>

#include "base/bytes.hpp"

namespace morvi::net {

enum class IoStatus : std::uint8_t {
  Done,        // `bytes` (> 0) were read or written
  WouldBlock,  // nothing can move now: wait for the readiness `*_wants()` names, then retry
  Ended,       // read only: the peer ended the stream (EOF, TLS close_notify or truncation)
  Failed,      // an I/O or TLS error, in `error`; the transport is unusable afterwards
};

struct IoResult {
  IoStatus status = IoStatus::WouldBlock;
  std::size_t bytes = 0;
  boost::system::error_code error;
};

enum class Readiness : std::uint8_t { Readable, Writable };

class Transport {
 public:
  virtual ~Transport() = default;

  // Reads at most out.size() (> 0) bytes.
  virtual IoResult read(std::span<std::uint8_t> out) = 0;

  // Writes from the front of `parts`, in order, as much as can go now. After a WouldBlock the
  // caller calls again with the same leading bytes (more may follow them): TLS has sealed a
  // record over them and must send exactly that record first. Empty parts are skipped; with
  // nothing to write the result is Done with 0 bytes.
  virtual IoResult write(std::span<const ByteView> parts) = 0;

  // The readiness a read or a write that returned WouldBlock waits for.
  virtual Readiness read_wants() const = 0;
  virtual Readiness write_wants() const = 0;

  // True when read() has bytes to return without touching the socket (TLS records already
  // decrypted or received): the loop must read again before it waits for readability.
  virtual bool has_buffered_input() const = 0;

  // The connection is idle: give back buffer memory that can be allocated again on demand.
  virtual void release_buffers() {}

  // Stops sending, without waiting: what the transport still holds back for its next write
  // (TLS session tickets wait for the connection's first answer), over TLS a close_notify,
  // then TCP FIN. Reads may still return what arrives. Safe to call twice.
  virtual void shutdown_write() = 0;

  // What the peer has of the bytes written, for a cut connection's frames still on their way.
  // Counts are totals since the transport was made.
  // The bytes write() has reported written.
  virtual std::uint64_t written() const { return 0; }
  // The bytes handed to the socket: what write() reported and, over TLS, the records'
  // framing and whatever the TLS layer sent of its own (its handshake, a record half sent).
  virtual std::uint64_t wire_bytes() const { return 0; }
  // Where in wire_bytes() the record carrying the last of the first `written` bytes that
  // write() reported ends: `written` itself over plain TCP.
  virtual std::uint64_t wire_end_of(std::uint64_t written) const { return written; }
  // How many of the bytes write() reported the peer has acknowledged: whole records only
  // over TLS. None when the socket cannot say. Asked again, the answer never falls; earlier
  // counts are no longer asked for by wire_end_of afterwards.
  virtual std::optional<std::uint64_t> acknowledged() { return std::nullopt; }
};


}  // namespace morvi::net
