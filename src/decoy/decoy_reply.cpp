#include "decoy/decoy_reply.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "decoy/decoy_handler.hpp"

namespace morvi::decoy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

// Every byte of `parts`, in order, in as few writes as the transport takes them.
asio::awaitable<error_code> write_all(net::ByteStream& stream, std::span<ByteView> parts) {
  std::size_t first = 0;
  for (;;) {
    while (first < parts.size() && parts[first].empty()) ++first;
    if (first == parts.size()) co_return error_code{};
    auto [ec, n] = co_await stream.write_some_gather(std::span<const ByteView>(parts).subspan(first));
    if (ec) co_return ec;
    if (n == 0) co_return asio::error::make_error_code(asio::error::eof);
    for (std::size_t i = first; i < parts.size() && n > 0; ++i) {
      const std::size_t taken = std::min(n, parts[i].size());
      parts[i] = parts[i].subspan(taken);
      n -= taken;
    }
  }
}

// One stretch of a body: literal text (a part header, the closing) or octets of the source.
struct BodyPiece {
  bool from_source = false;
  std::string_view text;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Filled {
  error_code error;
  std::size_t size = 0;
};

// A file region or multipart body on its way out, a buffer at a time. It owns the response
// (the open file, part headers, source text) and is shared with the pool job that fills the
// buffer: a job still running when the connection task is gone touches nothing freed.
class BodyCopy {
 public:
  explicit BodyCopy(DecoyResponse response) : response_(std::move(response)) {
    if (auto* region = std::get_if<BodyFileRegion>(&response_.body)) {
      fd_ = region->file.get();
      add_source(region->offset, region->length);
    } else if (auto* multi = std::get_if<BodyMultipart>(&response_.body)) {
      if (auto* text = std::get_if<std::string>(&multi->source)) {
        text_ = text;
      } else {
        fd_ = std::get<UniqueFd>(multi->source).get();
      }
      for (const auto& part : multi->parts) {
        add_text(part.header);
        add_source(part.offset, part.length);
      }
      add_text(multi->closing);
    }
    std::uint64_t total = 0;
    for (const auto& piece : pieces_) total += piece.length;
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(total, kDecoyBodyBuffer)));
  }

  bool reads_file() const { return fd_ >= 0; }
  bool done() const { return next_ == pieces_.size(); }
  ByteView filled(std::size_t size) const { return ByteView(buffer_.data(), size); }

  // Packs the next pieces into the buffer until it is full or the body ends. A file that
  // ends early ends only its own piece: what the head announced cannot be taken back, and the
  // connection closes after the body in any case.
  Filled fill() {
    std::size_t used = 0;
    while (used < buffer_.size() && next_ < pieces_.size()) {
      const BodyPiece& piece = pieces_[next_];
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - taken_, buffer_.size() - used));
      std::size_t got = 0;
      if (!piece.from_source) {
        std::memcpy(buffer_.data() + used, piece.text.data() + taken_, want);
        got = want;
      } else if (text_ != nullptr) {
        const std::uint64_t at = piece.offset + taken_;
        if (at < text_->size()) got = static_cast<std::size_t>(std::min<std::uint64_t>(want, text_->size() - at));
        std::memcpy(buffer_.data() + used, text_->data() + at, got);
      } else {
        const ssize_t n = ::pread(fd_, buffer_.data() + used, want, static_cast<off_t>(piece.offset + taken_));
        if (n < 0) {
          if (errno == EINTR) continue;
          return Filled{error_code(errno, boost::system::system_category()), 0};
        }
        got = static_cast<std::size_t>(n);
      }
      if (got == 0) {
        next_ += 1;
        taken_ = 0;
        continue;
      }
      used += got;
      taken_ += got;
      if (taken_ == piece.length) {
        next_ += 1;
        taken_ = 0;
      }
    }
    return Filled{error_code{}, used};
  }

 private:
  void add_text(std::string_view text) {
    if (!text.empty()) pieces_.push_back(BodyPiece{false, text, 0, text.size()});
  }
  void add_source(std::uint64_t offset, std::uint64_t length) {
    if (length > 0) pieces_.push_back(BodyPiece{true, {}, offset, length});
  }

  DecoyResponse response_;
  const std::string* text_ = nullptr;
  int fd_ = -1;
  std::vector<BodyPiece> pieces_;
  std::size_t next_ = 0;
  std::uint64_t taken_ = 0;  // octets of pieces_[next_] already copied
  Bytes buffer_;
};

// The head goes out together with the first buffer of the body.
asio::awaitable<error_code> write_response(net::ByteStream& stream, DecoyResponse response,
                                           net::BlockingPool* pool) {
  if (auto* bytes = std::get_if<BodyBytes>(&response.body)) {
    std::array<ByteView, 2> parts{as_bytes(response.head), as_bytes(bytes->octets)};
    co_return co_await write_all(stream, parts);
  }
  const std::string head = std::move(response.head);
  auto copy = std::make_shared<BodyCopy>(std::move(response));
  bool head_sent = false;
  while (!copy->done()) {
    Filled filled;
    if (copy->reads_file() && pool != nullptr) {
      auto reading = net::run_blocking(*pool, [copy] { return copy->fill(); });
      filled = co_await std::move(reading);
    } else {
      filled = copy->fill();
    }
    if (filled.error) co_return filled.error;
    std::array<ByteView, 2> parts{head_sent ? ByteView() : as_bytes(head), copy->filled(filled.size)};
    head_sent = true;
    if (auto ec = co_await write_all(stream, parts)) co_return ec;
  }
  if (head_sent) co_return error_code{};
  std::array<ByteView, 1> parts{as_bytes(head)};
  co_return co_await write_all(stream, parts);
}

// Writes under one deadline; the error text names a timeout as `timeout_text`.
asio::awaitable<Status> write_before(asio::awaitable<error_code> write, std::chrono::steady_clock::duration limit,
                                     const char* timeout_text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait = timer.async_wait(asio::use_awaitable);
  auto r = co_await (std::move(write) || std::move(wait));
  if (r.index() == 1) co_return fail(Error(timeout_text));
  if (const error_code ec = std::get<0>(r)) co_return fail(Error(ec.message()));
  co_return Status();
}

// The generated site is answered from memory, right here. A configured root means a few
// blocking file-system calls (open, status, a small read for a custom "404.html"): they run
// on the blocking pool.
asio::awaitable<DecoyResponse> answer_with_decoy(std::string head, const DecoySettings& settings,
                                                 net::BlockingPool* pool) {
  if (!settings.root || pool == nullptr) co_return handle_decoy_request(head, settings);
  // The job owns copies: it must not reach into this frame from the pool thread.
  auto job = [head = std::move(head), settings = settings.clone()] {
    return handle_decoy_request(head, settings);
  };
  auto answered = net::run_blocking(*pool, std::move(job));
  co_return co_await std::move(answered);
}

}  // namespace

asio::awaitable<Status> serve_decoy(net::ByteStream& stream, std::string head, const DecoySettings& settings,
                                    net::BlockingPool* pool) {
  if (!settings.enabled) {
    const std::string page = status_page_bytes(404, settings, false);
    std::array<ByteView, 1> parts{as_bytes(page)};
    auto written = write_before(write_all(stream, parts), settings.write_timeout, "write timed out");
    co_return co_await std::move(written);
  }
  auto answer = answer_with_decoy(std::move(head), settings, pool);
  DecoyResponse response = co_await std::move(answer);
  auto written = write_before(write_response(stream, std::move(response), pool), settings.write_timeout,
                              "decoy write timed out");
  Status status = co_await std::move(written);
  if (!status) co_return status;
  MORVI_LOG_DEBUG(log_target::kDecoy, "decoy response served");
  co_return Status();
}

}  // namespace morvi::decoy
