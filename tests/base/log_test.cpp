// Filter directives: which directive decides for a target, which texts are refused, and
// the default level when nothing usable is left.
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
      {"DEBUG", "x", Level::Debug},
      {"off", "morvi_server::main", Level::Off},
      // A bare module is everything of that module; a module prefix covers the modules below it.
      {"warn,morvi_server::tls", "morvi_server::tls", Level::Trace},
      {"warn,morvi_server::signaling=debug", "morvi_server::signaling::circuits", Level::Debug},
      {"morvi_server::tls=debug", "morvi_server::main", Level::Off},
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
  EXPECT_EQ(filter.notes.size(), 2u);
}

// A word that is neither a level nor names a module of a real target (a misspelt level, a
// module nothing logs under) is skipped with a note naming it; when nothing usable is left,
// the default level holds, so errors still reach the operator.
TEST(LogFilter, NothingUsableFallsBackToInfoWithANote) {
  const char* const texts[] = {"warning", "inof", "verbose", "morvi", "morvi_server::tl", "other_crate=debug",
                               "warning,inof", "bogus=level", "=bogus"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Filter filter = Filter::parse(text);
    EXPECT_FALSE(filter.rejected.empty());
    EXPECT_EQ(filter.max_level_for("morvi_server::main"), Level::Info);
    EXPECT_EQ(filter.max_level_for("morvi_server::tls"), Level::Info);
    ASSERT_EQ(filter.notes.size(), filter.rejected.size() + 1);
    for (std::size_t i = 0; i < filter.rejected.size(); ++i) {
      EXPECT_EQ(filter.notes[i].rfind("ignoring log filter directive `" + filter.rejected[i] + "`: ", 0), 0u)
          << filter.notes[i];
    }
    EXPECT_EQ(filter.notes.back(),
              std::string("no usable log filter directive in `") + text + "`; logging at the default level info");
  }
  const Filter warning = Filter::parse("warning");
  EXPECT_EQ(warning.notes.front(),
            "ignoring log filter directive `warning`: it is neither a level (off, error, warn, info, debug, trace) "
            "nor a log target of this relay (such as morvi_server or morvi_server::tls)");
}

// With a usable directive beside the bad one, that directive holds and only the bad one is
// noted; an empty text is the default level without any note.
TEST(LogFilter, UsableDirectiveBesideABadOneHoldsAndEmptyTextIsTheDefault) {
  const Filter mixed = Filter::parse("warn,inof");
  EXPECT_EQ(mixed.max_level_for("morvi_server::main"), Level::Warn);
  EXPECT_EQ(mixed.rejected, (std::vector<std::string>{"inof"}));
  EXPECT_EQ(mixed.notes.size(), 1u);

  for (const char* text : {"", " , "}) {
    const Filter empty = Filter::parse(text);
    EXPECT_EQ(empty.max_level_for("morvi_server::signaling"), Level::Info) << text;
    EXPECT_TRUE(empty.notes.empty()) << text;
  }
}

// Which modules count is the list the filter is given: a module of another list is refused.
TEST(LogFilter, KnownTargetsDecideWhichModulesAreUsable) {
  const std::string_view targets[] = {"app::net", "app::db"};
  EXPECT_EQ(Filter::parse("app=debug", targets).max_level_for("app::db"), Level::Debug);
  EXPECT_EQ(Filter::parse("app::net", targets).max_level_for("app::net"), Level::Trace);
  const Filter refused = Filter::parse("morvi_server=debug", targets);
  EXPECT_EQ(refused.rejected, (std::vector<std::string>{"morvi_server=debug"}));
  EXPECT_EQ(refused.max_level_for("app::net"), Level::Info);
}

TEST(LogCapture, RecordsEveryLevelWhileAlive) {
  CaptureForTest capture;
  MORVI_LOG_TRACE(log_target::kUnified, "frame_type=0x{:02x}", 5);
  EXPECT_TRUE(capture.contains(Level::Trace, "frame_type=0x05"));
}

}  // namespace
}  // namespace morvi::log
