/*
 * Hands out numbers from one atomic counter, which the first call seeds with a random start while
 * concurrent callers wait.
 */
#include "decoy/multipart_boundary.hpp"

#include <atomic>
#include <mutex>

#include "base/random.hpp"

namespace morvi::decoy {
namespace {

constexpr std::uint64_t kBoundaryStartRange = 1'000'000;

std::atomic<std::uint64_t> g_boundary_counter{0};
std::once_flag g_boundary_init;

}  // namespace

std::uint64_t next_multipart_boundary() {
  std::call_once(g_boundary_init, [] {
    const auto bytes = random_array<8>();
    std::uint64_t value = 0;
    for (const auto b : bytes) value = (value << 8) | b;
    g_boundary_counter.store(value % kBoundaryStartRange);
  });
  // fetch_add returns the old value, so the first number is the start plus one.
  return g_boundary_counter.fetch_add(1) + 1;
}

}  // namespace morvi::decoy
