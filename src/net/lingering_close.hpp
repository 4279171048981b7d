#pragma once
// The end of a connection the server closes itself while its peer may still be reading. The
// server stops sending (a FIN after the bytes already written), then reads and drops whatever
// the peer still sends, and closes the descriptor only once nothing is left to wait for.
// Closed with input it has not read, or receiving input after the close, a socket is reset by
// the kernel, which throws away the bytes it has not delivered yet: a peer that reads after
// the cut would lose the end of what the server wrote to it, and with it frames that were
// already acknowledged to their senders.
//
// The linger lasts while the peer keeps taking the bytes still queued (the kernel's count of
// bytes not yet acknowledged, the FIN included, keeps shrinking): it ends at once when the
// peer has closed its side and has everything, after `bound` without progress (a peer that
// takes nothing holds the descriptor that long from the cut), and after `cap` in any case.
//
// Only the descriptor lingers, with what the caller hands over to be released together with
// it (the admission permit: lingering sockets then stay within the connection caps); the
// connection's own state is gone before. It runs on the event loop that served the
// connection: one timer and one watched descriptor, whose input goes into the loop's receive
// buffer and is dropped there.
//
// A forced end (the bound, the cap, or the peer's reset) may leave bytes the peer never
// acknowledged. Closed as it is, the socket would go on sending them without the descriptor
// until the peer sends anything at all, which resets it and throws them away: a client that
// was cut does not know it and keeps answering keepalives. A caller that keeps the frames
// those bytes carry (LingerEnd) learns how many there are and may send the frames another
// way; the socket then closes with a reset (SO_LINGER 0), so that they cannot arrive twice.

#include <chrono>
#include <cstdint>
#include <memory>

#include "net/event_loop.hpp"

namespace morvi::net {

// How long a closed connection's peer may go without taking any of what is still queued for
// it (or, once it has everything, without closing its side).
inline constexpr std::chrono::seconds kLingerBound{5};
// The longest linger, however slowly the peer goes on reading: the writer's own bound for a
// write that makes no progress.
inline constexpr std::chrono::seconds kLingerCap{30};

// How a linger ended, told once to the caller that keeps the frames still on their way (as
// if the peer had everything when the kernel's counts cannot be read).
class LingerEnd {
 public:
  virtual ~LingerEnd() = default;
  // `unacknowledged`: the last bytes written to the socket that the peer has not acknowledged
  // (its FIN aside); 0 when it has everything. True when the caller sends the frames they
  // carry another way: the socket is then reset instead of closed.
  virtual bool ended(std::uint64_t unacknowledged) = 0;
};

// On the loop's thread: takes `fd` (connected, non-blocking) over and closes it as above;
// `keep` is released when the descriptor is closed. When the loop shuts down first, the
// descriptor is closed then (and `end` is not told). With `end`, a peer that has closed its
// side is waited for until it has acknowledged everything, not only until everything is on
// its way.
void close_lingering(EventLoop& loop, int fd, std::shared_ptr<void> keep, std::unique_ptr<LingerEnd> end = nullptr,
                     std::chrono::nanoseconds bound = kLingerBound, std::chrono::nanoseconds cap = kLingerCap);

}  // namespace morvi::net
