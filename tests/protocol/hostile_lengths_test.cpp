// Declared lengths and counts come from the peer: a value that promises gigabytes must fail
// as a short read without the decoder ever asking for that much memory. This file replaces
// the global operator new of the test binary to observe the largest request.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <limits>
#include <new>

#include "protocol/control_message.hpp"
#include "protocol/relay_packet.hpp"
#include "tests/support/wire_bytes.hpp"

namespace {
std::atomic<std::size_t> largest_request{0};

void note(std::size_t n) {
  std::size_t seen = largest_request.load(std::memory_order_relaxed);
  while (n > seen && !largest_request.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

// The replacement pairs malloc with free on purpose; g++ cannot see that across the
// replaced operators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  note(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace morvi::protocol {
namespace {

using test::WireBytes;

constexpr std::size_t kSmall = 64 * 1024;

std::size_t largest_allocation_while(const std::function<void()>& fn) {
  largest_request.store(0);
  fn();
  return largest_request.load();
}

// The probe itself sees a large request (so the checks below cannot pass vacuously).
TEST(HostileLengths, ProbeSeesLargeAllocations) {
  const std::size_t largest = largest_allocation_while([] {
    Bytes big(std::size_t{1} << 20);
    big[0] = 1;
    EXPECT_EQ(big.size(), std::size_t{1} << 20);
  });
  EXPECT_GE(largest, std::size_t{1} << 20);
}

TEST(HostileLengths, ControlMessageCountsAndLengths) {
  const std::uint64_t huge = std::uint64_t{1} << 40;
  const Bytes bodies[] = {
      WireBytes().le32(14).le64(huge).fill(100, 1),                                   // sealed bytes
      WireBytes().le32(0).u8(0).le64(huge).fill(100, 1),                              // u32 list
      WireBytes().le32(0).u8(0).le64(0).le64(huge).fill(100, 1),                      // text list
      WireBytes().le32(1).le32(0).le64(0).le64(huge).le64(huge).fill(100, 1),         // text length inside a list
      WireBytes().le32(9).le32(0).le64(std::numeric_limits<std::uint64_t>::max()),   // error text
  };
  for (const Bytes& body : bodies) {
    std::string text;
    const std::size_t largest = largest_allocation_while([&] {
      auto r = decode_control_message(body);
      ASSERT_FALSE(r);
      text = r.error().to_string();
    });
    EXPECT_EQ(text, "io error: unexpected end of file");
    EXPECT_LT(largest, kSmall);
  }
}

TEST(HostileLengths, RelayPayloadLength) {
  const Bytes body = WireBytes().fill(34, 0).le64(std::uint64_t{1} << 40).fill(1000, 2);
  const std::size_t largest = largest_allocation_while([&] { EXPECT_FALSE(RelayPacket::decode(body)); });
  EXPECT_LT(largest, kSmall);
}

}  // namespace
}  // namespace morvi::protocol
