#pragma once
// A BIO over a connected non-blocking socket descriptor, for a TLS connection driven
// straight over its socket. Unlike OpenSSL's socket BIO it sends with MSG_NOSIGNAL, so a
// peer that has gone fails the write instead of raising SIGPIPE in a process (a test, a
// tool) that has not ignored the signal.
//
// Output can be held: while held, what OpenSSL writes is kept instead of sent, and it leaves
// with the next write after the hold ends, in the same send. The server's last handshake
// records (its session tickets) wait so for the connection's first answer: one send instead
// of three.

#include <cerrno>
#include <cstdint>

struct bio_st;

namespace morvi::tls {

// A new BIO on `fd`, which stays owned by the caller (the BIO never closes it); null when
// OpenSSL is out of memory. Reads and writes that would block set the retry flags, as
// OpenSSL's own socket BIO does; a read of 0 bytes marks the end of the input (BIO_eof),
// which lets OpenSSL tell a peer's plain close from a socket error.
bio_st* new_socket_bio(int fd);

// Holds (or stops holding) the BIO's output. Ending a hold sends nothing by itself.
void hold_socket_bio_output(bio_st* bio, bool hold);

// Sends what is kept: 0 once all of it left, EAGAIN when the socket is full (the rest stays),
// or the socket's error.
int flush_socket_bio(bio_st* bio);

// Every byte the socket has taken from the BIO.
std::uint64_t socket_bio_bytes_sent(bio_st* bio);

}  // namespace morvi::tls
