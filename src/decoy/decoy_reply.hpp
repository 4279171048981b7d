#pragma once
// The answer to a request that is not the secret WebSocket upgrade: the decoy's response, or
// the plain 404 page when the decoy is switched off, written under the decoy write time-out
// (one deadline for head and body). The caller closes the connection afterwards.
//
// Root mode touches the file system: answering the request (status, open, the custom
// "404.html") and every read of a file body run on the blocking pool, so a slow disk holds a
// pool thread, never the event loop that serves the other connections of its thread. The
// generated site is answered and written from memory without the pool. Without a pool (some
// tests) everything runs inline.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "decoy/decoy_settings.hpp"
#include "net/blocking_pool.hpp"
#include "net/byte_stream.hpp"

namespace morvi::decoy {

// Body copies go through one buffer of this size: file bodies are read a buffer at a time,
// and the small pieces of a multipart body are packed into full buffers instead of leaving
// as one write each.
inline constexpr std::size_t kDecoyBodyBuffer = 32768;

// `head` is the request head as read. Fails only when writing fails: "decoy write timed
// out" when the deadline passes (or "write timed out" for the 404 page of a switched-off
// decoy), else the transport's error text.
boost::asio::awaitable<Status> serve_decoy(net::ByteStream& stream, std::string head, const DecoySettings& settings,
                                           net::BlockingPool* pool);

}  // namespace morvi::decoy
