#include "tls/tls_transport.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/openssl_error.hpp"
#include "net/send_queue.hpp"
#include "tls/socket_bio.hpp"
#include "tls/tls_server_config.hpp"

namespace morvi::tls {

namespace {

using boost::system::error_code;
using net::IoResult;
using net::IoStatus;
using net::Readiness;

// Another connection's failure, or any other OpenSSL work on this thread, may have left
// errors queued; SSL_get_error reads the queue, so every call starts with it empty.
void clear_stale_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

IoResult done(std::size_t bytes) { return IoResult{IoStatus::Done, bytes, {}}; }
IoResult ended() { return IoResult{IoStatus::Ended, 0, {}}; }
IoResult failed(error_code error) { return IoResult{IoStatus::Failed, 0, error}; }

// The outcome of an SSL call that returned `rc` <= 0, with errno as the call left it. Sets
// `wants` for WouldBlock; leaves the error queue empty.
IoResult outcome_of(SSL* ssl, int rc, int saved_errno, Readiness& wants) {
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      wants = Readiness::Readable;
      return IoResult{};
    case SSL_ERROR_WANT_WRITE:
      wants = Readiness::Writable;
      return IoResult{};
    case SSL_ERROR_ZERO_RETURN:
      return ended();
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        if (saved_errno == 0) return ended();
        return failed(error_code(saved_errno, boost::system::system_category()));
      }
      [[fallthrough]];
    case SSL_ERROR_SSL: {
      error_code error = take_openssl_error_code();
      // A failure without a queued reason: say at least that the protocol broke.
      if (!error) error = error_code(EPROTO, boost::system::system_category());
      return failed(error);
    }
    default:
      // WANT_X509_LOOKUP, WANT_CLIENT_HELLO_CB, ...: our callbacks never ask to be called
      // again, so these would be a broken invariant, not a reason to wait.
      ERR_clear_error();
      return failed(error_code(EPROTO, boost::system::system_category()));
  }
}

}  // namespace

Result<std::unique_ptr<TlsTransport>> TlsTransport::create(int fd, std::shared_ptr<const TlsServerConfig> config) {
  clear_stale_errors();
  SSL* ssl = SSL_new(config->native_handle_for_thread());
  if (ssl == nullptr) return fail(openssl_error("cannot create a TLS connection"));
  BIO* bio = new_socket_bio(fd);
  if (bio == nullptr) {
    SSL_free(ssl);
    return fail(openssl_error("cannot create a TLS connection"));
  }
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  // Partial writes: a write returns after each record, so the caller learns exactly which
  // bytes left. Moving buffer: a retried write may come from another address (the writer's
  // queue moves), only its bytes must be the same. Released buffers: until it is busy (see
  // the header).
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Read-ahead: one recv takes whatever the socket holds (several records), not a record
  // header and then its body.
  SSL_set_read_ahead(ssl, 1);
  // A peer that closes its socket without close_notify has ended the stream, as over plain
  // TCP: browsers do it, and nothing we read relies on the end of the stream to delimit it
  // (a request head ends with its blank line, a WebSocket frame carries its length), so a
  // truncation cannot pass for a whole message. Without this OpenSSL 3 takes it for an error,
  // sends a decode_error alert and refuses every later write: no answer to a cut request.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return std::unique_ptr<TlsTransport>(new TlsTransport(ssl, bio, fd, std::move(config)));
}

TlsTransport::TlsTransport(SSL* ssl, BIO* bio, int fd, std::shared_ptr<const TlsServerConfig> config)
    : ssl_(ssl), bio_(bio), fd_(fd), config_(std::move(config)) {}

// The SSL goes before `config_`, whose resolver and ticket keys its callbacks reach.
TlsTransport::~TlsTransport() { SSL_free(ssl_); }

IoResult TlsTransport::handshake() {
  clear_stale_errors();
  // What this step writes is held: its last step's tickets then wait for the first write.
  hold_socket_bio_output(bio_, true);
  errno = 0;
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) return done(0);
  const int saved_errno = errno;
  hold_socket_bio_output(bio_, false);
  IoResult result = noted(outcome_of(ssl_, rc, saved_errno, handshake_wants_));
  // The step's records (a flight, or an alert before a failure) go out now.
  const int flushed = flush_socket_bio(bio_);
  if (result.status != IoStatus::WouldBlock) return result;
  if (flushed == EAGAIN) {
    handshake_wants_ = Readiness::Writable;
  } else if (flushed != 0) {
    return failed(error_code(flushed, boost::system::system_category()));
  }
  return result;
}

void TlsTransport::end_hold() { hold_socket_bio_output(bio_, false); }

IoResult TlsTransport::noted(IoResult result) {
  if (result.status == IoStatus::Failed) failed_ = true;
  return result;
}

IoResult TlsTransport::read(std::span<std::uint8_t> out) {
  end_hold();
  clear_stale_errors();
  std::size_t n = 0;
  errno = 0;
  const int rc = SSL_read_ex(ssl_, out.data(), out.size(), &n);
  if (rc == 1) {
    read_blocked_ = false;
    if (++reads_since_release_ == kBusyReads) SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    return done(n);
  }
  const int saved_errno = errno;
  IoResult result = noted(outcome_of(ssl_, rc, saved_errno, read_wants_));
  read_blocked_ = result.status == IoStatus::WouldBlock;
  return result;
}

IoResult TlsTransport::write(std::span<const ByteView> parts) {
  if (write_shut_) return failed(error_code(EPIPE, boost::system::system_category()));
  end_hold();
  clear_stale_errors();
  std::size_t total = 0;
  for (const ByteView& part : parts) {
    std::size_t offset = 0;
    while (offset < part.size()) {
      std::size_t chunk = std::min(part.size() - offset, kMaxRecordPlaintext);
      if (unfinished_record_ != 0) chunk = std::min(chunk, unfinished_record_);
      std::size_t n = 0;
      errno = 0;
      const int rc = SSL_write_ex(ssl_, part.data() + offset, chunk, &n);
      if (rc != 1) {
        const int saved_errno = errno;
        IoResult result = noted(outcome_of(ssl_, rc, saved_errno, write_wants_));
        if (result.status == IoStatus::WouldBlock) {
          unfinished_record_ = chunk;
          return total > 0 ? done(total) : result;
        }
        // Ended describes reads only: a write that finds the peer gone has failed.
        if (result.status == IoStatus::Ended) return noted(failed(error_code(EPIPE, boost::system::system_category())));
        return result;
      }
      unfinished_record_ = 0;
      offset += n;
      total += n;
      record_sent(n);
    }
  }
  return done(total);
}

void TlsTransport::record_sent(std::size_t n) {
  written_ += n;
  records_.push_back(RecordEnd{written_, socket_bio_bytes_sent(bio_)});
  if (records_.size() >= next_check_) {
    (void)acknowledged();
    next_check_ = std::max(kRecordsBeforeCheck, 2 * records_.size());
  }
}

std::uint64_t TlsTransport::wire_bytes() const { return socket_bio_bytes_sent(bio_); }

std::uint64_t TlsTransport::wire_end_of(std::uint64_t written) const {
  if (written <= acked_.written) return acked_.wire;
  // The first record that ends at or after `written`: records end in increasing order.
  std::size_t low = 0;
  std::size_t high = records_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (records_[mid].written < written) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < records_.size() ? records_[low].wire : wire_bytes();
}

std::optional<std::uint64_t> TlsTransport::acknowledged() {
  const std::optional<std::uint64_t> left = net::unacknowledged_bytes(fd_, write_shut_);
  if (!left) return std::nullopt;
  const std::uint64_t wire = wire_bytes();
  const std::uint64_t arrived = wire - std::min(*left, wire);
  while (!records_.empty() && records_.front().wire <= arrived) {
    acked_ = records_.front();
    records_.drop_front();
  }
  return acked_.written;
}

bool TlsTransport::has_buffered_input() const { return !read_blocked_ && SSL_has_pending(ssl_) == 1; }

void TlsTransport::release_buffers() {
  // Refused (0) while a buffer holds data; that connection is not idle after all.
  (void)SSL_free_buffers(ssl_);
  reads_since_release_ = 0;
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  (void)acknowledged();
  if (records_.empty()) {
    records_.release();
    next_check_ = kRecordsBeforeCheck;
  }
}

void TlsTransport::shutdown_write() {
  if (write_shut_) return;
  write_shut_ = true;
  // Held records first (the session tickets, if nothing was written since): best effort.
  const bool flushed = flush_socket_bio(bio_) == 0;
  end_hold();
  // close_notify (RFC 8446 6.1) only where it goes out at once behind what was sent: never
  // after a fatal alert or a socket error (OpenSSL forbids it then), before the handshake
  // ended, or behind a record the socket has not taken yet. One the socket cannot take whole
  // is not waited for either; the FIN follows regardless.
  if (flushed && !failed_ && unfinished_record_ == 0 && SSL_is_init_finished(ssl_) == 1) {
    clear_stale_errors();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  (void)::shutdown(fd_, SHUT_WR);
}

}  // namespace morvi::tls
