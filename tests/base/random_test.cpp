// Random bytes handed out from the per-thread reserve: never the same bytes twice, on one
// thread or several, whatever the sizes drawn (also across a refill and past the reserve).
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace morvi {
namespace {

TEST(Random, NoDrawRepeatsAnother) {
  std::set<Bytes> seen;
  std::mutex mutex;
  auto draw = [&](std::size_t sizes_from) {
    for (int i = 0; i < 400; ++i) {
      Bytes out(sizes_from + static_cast<std::size_t>(i % 7) * 13);  // 16 to 94, 300 to 378 bytes
      fill_random(out);
      std::lock_guard lock(mutex);
      EXPECT_TRUE(seen.insert(out).second) << "a draw of " << out.size() << " bytes came twice";
      // The first 16 bytes alone are unique too: no draw starts where another started.
      if (out.size() > 16) {
        EXPECT_TRUE(seen.insert(Bytes(out.begin(), out.begin() + 16)).second);
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) threads.emplace_back(draw, t % 2 == 0 ? 16 : 300);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace morvi
