// Filter directives: which directive decides for a target, and which texts are refused.
#include "base/log.hpp"

#include <gtest/gtest.h>

namespace morvi::log {
namespace {

struct FilterCase {
  const char* text;
  const char* target;
  Level expected;
};

TEST(LogFilter, MostSpecificModuleDirectiveDecides) {
  const FilterCase cases[] = {
      {"info", "morvi_server::signaling", Level::Info},
      {"warn,morvi_server::decoy=trace", "morvi_server::decoy", Level::Trace},
      {"warn,morvi_server::decoy=trace", "morvi_server::decoy::render", Level::Trace},
      {"warn,morvi_server::decoy=trace", "morvi_server::decoys", Level::Warn},
      {"warn,morvi_server::decoy=trace", "morvi_server::signaling", Level::Warn},
      {"morvi_server=debug,morvi_server::protocol=off", "morvi_server::protocol::unified", Level::Off},
      {"morvi_server=debug", "other_crate", Level::Off},
      {"", "morvi_server", Level::Off},
      {"bogus=level", "morvi_server", Level::Off},
      {"DEBUG", "x", Level::Debug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.text).max_level_for(c.target), c.expected) << c.text << " / " << c.target;
  }
}

TEST(LogFilter, UnreadableDirectiveIsSkippedAndReported) {
  Filter filter = Filter::parse("info,morvi_server::x=loud, ,!!");
  ASSERT_EQ(filter.directives.size(), 1u);
  EXPECT_EQ(filter.max_level_for("morvi_server::x"), Level::Info);
  EXPECT_EQ(filter.rejected, (std::vector<std::string>{"morvi_server::x=loud", "!!"}));
}

TEST(LogCapture, RecordsEveryLevelWhileAlive) {
  CaptureForTest capture;
  MORVI_LOG_TRACE(log_target::kUnified, "frame_type=0x{:02x}", 5);
  EXPECT_TRUE(capture.contains(Level::Trace, "frame_type=0x05"));
}

}  // namespace
}  // namespace morvi::log
