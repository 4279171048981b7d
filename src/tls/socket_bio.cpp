/*
 * Connects OpenSSL to a socket through sendmsg and recv, with a buffer for output that is held
 * back. socket_method registers the callbacks, new_socket_bio attaches a SocketState to each BIO,
 * and callbacks and public functions reach it through state_of. Held bytes leave ahead of newer
 * data, either with a later socket_write or through flush_socket_bio. Nothing locks the state, so
 * a BIO must not be used by two threads at once.
 */
#include "tls/socket_bio.hpp"

#include <openssl/bio.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace morvi::tls {

namespace {

// What a BIO keeps besides its descriptor: the output held back, from `from` on.
struct SocketState {
  int fd = -1;
  bool hold = false;
  std::vector<char> kept;
  std::size_t from = 0;
  std::uint64_t sent = 0;  // every byte the socket took

  std::size_t kept_left() const { return kept.size() - from; }
  // `n` must not exceed kept_left(). With 100 bytes kept, dropping 30 only moves `from` to 30;
  // dropping the other 70 empties the buffer.
  void drop_sent(std::size_t n) {
    from += n;
    if (from == kept.size()) {
      std::vector<char>().swap(kept);  // gives the buffer back too
      from = 0;
    }
  }
};

// Valid only once new_socket_bio has attached the state; before that the data pointer is null.
SocketState& state_of(BIO* bio) { return *static_cast<SocketState*>(BIO_get_data(bio)); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

ssize_t send_parts(int fd, const iovec* parts, int count) {
  msghdr message{};
  // msghdr wants a non-const pointer, but sendmsg only reads the array. It may take fewer bytes
  // than offered, which the callers have to handle.
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

int socket_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  SocketState& s = state_of(bio);
  if (s.hold) {
    // The write is reported as complete although the bytes are still in memory, so OpenSSL carries
    // on; `sent` does not count them until the socket takes them.
    s.kept.insert(s.kept.end(), data, data + size);
    *written = size;
    return 1;
  }
  // What was held leaves first, in the same send.
  const std::size_t kept = s.kept_left();
  const iovec parts[2] = {{s.kept.data() + s.from, kept}, {const_cast<char*>(data), size}};
  const ssize_t n = kept > 0 ? send_parts(s.fd, parts, 2) : send_parts(s.fd, parts + 1, 1);
  if (n < 0) {
    // Without the retry flag, OpenSSL treats the 0 as a lasting error. Held bytes stay in place
    // either way.
    if (would_block(errno)) BIO_set_retry_write(bio);
    return 0;
  }
  const auto sent = static_cast<std::size_t>(n);
  s.sent += sent;
  if (kept == 0) {
    *written = sent;
    return 1;
  }
  // With 300 bytes kept and 100 new, a send of 250 leaves 50 kept and asks for a retry, while a
  // send of 340 empties the buffer and reports 40 written. A send of exactly 300 also asks for a
  // retry, since none of the caller's bytes have gone.
  if (sent <= kept) {
    // None of this write left: it is tried again once the socket has room.
    s.drop_sent(sent);
    BIO_set_retry_write(bio);
    return 0;
  }
  s.drop_sent(kept);
  *written = sent - kept;
  return 1;
}

int socket_read(BIO* bio, char* out, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(state_of(bio).fd, out, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  } else if (would_block(errno)) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long socket_ctrl(BIO* bio, int command, long, void* out) {
  switch (command) {
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:  // SSL_get_fd, as on OpenSSL's own socket BIO
      if (out != nullptr) *static_cast<int*>(out) = state_of(bio).fd;
      return state_of(bio).fd;
    case BIO_CTRL_FLUSH: return 1;  // every write went to the socket, or is held on purpose
    default: return 0;
  }
}

int socket_create(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

int socket_destroy(BIO* bio) {
  delete static_cast<SocketState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* socket_method() {
  // Made once and never freed: every connection of the process shares it.
  static const BIO_METHOD* const method = [] {
    // The descriptor type bit is what lets SSL_get_fd find this BIO and ask it for BIO_C_GET_FD.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "morvi socket");
    // The null is remembered as well, so every later new_socket_bio call returns null.
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write_ex(m, socket_write);
    BIO_meth_set_read_ex(m, socket_read);
    BIO_meth_set_ctrl(m, socket_ctrl);
    BIO_meth_set_create(m, socket_create);
    BIO_meth_set_destroy(m, socket_destroy);
    return m;
  }();
  return method;
}

}  // namespace

bio_st* new_socket_bio(int fd) {
  const BIO_METHOD* method = socket_method();
  if (method == nullptr) return nullptr;
  auto* state = new (std::nothrow) SocketState;
  if (state == nullptr) return nullptr;
  state->fd = fd;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    // The BIO owns the state only after BIO_set_data; until then it has to be deleted here.
    delete state;
    return nullptr;
  }
  BIO_set_data(bio, state);
  return bio;
}

void hold_socket_bio_output(bio_st* bio, bool hold) { state_of(bio).hold = hold; }

std::uint64_t socket_bio_bytes_sent(bio_st* bio) { return state_of(bio).sent; }

// Sends whatever is kept even if the hold is still on, and loops because one send may take only
// part of it.
int flush_socket_bio(bio_st* bio) {
  SocketState& s = state_of(bio);
  while (s.kept_left() > 0) {
    const iovec part{s.kept.data() + s.from, s.kept_left()};
    const ssize_t n = send_parts(s.fd, &part, 1);
    if (n < 0) return would_block(errno) ? EAGAIN : errno;
    s.sent += static_cast<std::uint64_t>(n);
    s.drop_sent(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace morvi::tls
