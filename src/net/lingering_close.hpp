#pragma once
// The end of a connection the server closes itself while its peer may still be reading. The
// server stops sending (a FIN after the bytes already written), then reads and drops whatever
// the peer still sends until the peer closes its side or kLingerBound passes, and only then
// closes the descriptor. Closed at once with input it has not read, a socket is reset by the
// kernel, which throws away the bytes it has not delivered yet: a peer that reads after the
// cut would lose the end of what the server wrote to it, and with it frames that were already
// acknowledged to their senders.
//
// Only the descriptor lingers, with what the caller hands over to be released together with
// it (the admission permit: lingering sockets then stay within the connection caps); the
// connection's own state is gone before. It runs on the event loop that served the
// connection: one timer and one watched descriptor, whose input goes into the loop's receive
// buffer and is dropped there.

#include <chrono>
#include <memory>

#include "net/event_loop.hpp"

namespace morvi::net {

// How long a closed connection's peer may take to close its side; a peer that neither reads
// nor closes holds the descriptor no longer.
inline constexpr std::chrono::seconds kLingerBound{5};

// On the loop's thread: takes `fd` (connected, non-blocking) over and closes it as above;
// `keep` is released when the descriptor is closed. When the loop shuts down first, the
// descriptor is closed then.
void close_lingering(EventLoop& loop, int fd, std::shared_ptr<void> keep,
                     std::chrono::nanoseconds bound = kLingerBound);

}  // namespace morvi::net
