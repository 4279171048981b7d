#pragma once
// The transport of a plaintext (--no-tls) connection: non-blocking recv and sendmsg on the
// socket's descriptor. A gathered write goes out in one system call.

#include <memory>

#include "net/transport.hpp"

namespace morvi::net {

// `fd` stays owned by the caller's socket and must be in non-blocking mode.
std::unique_ptr<Transport> make_plain_transport(int fd);

}  // namespace morvi::net
