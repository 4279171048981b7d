#include <gtest/gtest.h>

#include "core/unix_time.hpp"

namespace morvi::core {
namespace {

using std::chrono::system_clock;

TEST(UnixTime, WholeSecondsAndZeroBeforeEpoch) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch), 0u);
  EXPECT_EQ(unix_seconds(epoch + std::chrono::milliseconds(1999)), 1u);
  EXPECT_EQ(unix_seconds(epoch + std::chrono::seconds(1700000000)), 1700000000u);
  EXPECT_EQ(unix_seconds(epoch - std::chrono::seconds(1)), 0u);
  EXPECT_EQ(unix_seconds(epoch - std::chrono::nanoseconds(1)), 0u);
  // 2020-09-13T12:26:40Z; the clock of any machine running this is later.
  EXPECT_GT(unix_now(), 1600000000u);
}

}  // namespace
}  // namespace morvi::core
