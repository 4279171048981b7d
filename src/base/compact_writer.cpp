#include "base/compact_writer.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"

namespace morvi::compact {

Writer::Writer(std::size_t size, ByteView prefix) : limit_(prefix.size() + size) {
  buffer_.reserve(limit_);
  buffer_.insert(buffer_.end(), prefix.begin(), prefix.end());
}

void Writer::put(const std::uint8_t* data, std::size_t n) {
  if (n > limit_ - buffer_.size()) {
    panic(fmt::format("compact writer overrun: {} bytes announced, {} more written after {}",
                      limit_, n, buffer_.size()));
  }
  buffer_.insert(buffer_.end(), data, data + n);
}

Bytes Writer::finish() && {
  if (buffer_.size() != limit_) {
    panic(fmt::format("compact writer short: {} bytes announced, {} written", limit_, buffer_.size()));
  }
  return std::move(buffer_);
}

}  // namespace morvi::compact
