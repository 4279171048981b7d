/*
 * Starts the buffer with the prefix, which counts toward limit_, unlike size.
 */
#include "base/compact_writer.hpp"

namespace morvi::compact {

Writer::Writer(std::size_t size, ByteView prefix) : limit_(prefix.size() + size) {
  buffer_.reserve(limit_);
  buffer_.insert(buffer_.end(), prefix.begin(), prefix.end());
}

}  // namespace morvi::compact
