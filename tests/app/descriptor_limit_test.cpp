// The descriptor limit: the soft limit raised to the hard one, the open descriptors counted as
// the limit counts them, and the verdict on a limit (figures worked out by hand).
#include "app/descriptor_limit.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fresh_process.hpp"

namespace morvi::app {
namespace {

using testing_support::exit_with_check;

// Run in a fresh process: starts from the limits (soft, hard), raises them, and exits 0 when
// the soft limit in force, and the one reported, is `expected`.
[[noreturn]] void raise_from(rlim_t soft, rlim_t hard, rlim_t expected) {
  struct rlimit set {};
  set.rlim_cur = soft;
  set.rlim_max = hard;
  const bool lowered = ::setrlimit(RLIMIT_NOFILE, &set) == 0;
  const auto raised = raise_descriptor_limit();
  struct rlimit now {};
  ::getrlimit(RLIMIT_NOFILE, &now);
  exit_with_check(lowered && raised && raised->soft_at_start == soft && raised->soft == expected &&
                      raised->hard == hard && now.rlim_cur == expected && now.rlim_max == hard,
                  "soft limit now " + std::to_string(now.rlim_cur));
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  MORVI_EXPECT_IN_FRESH_PROCESS(raise_from(256, 4096, 4096));
  // Already at the hard limit: nothing changes.
  MORVI_EXPECT_IN_FRESH_PROCESS(raise_from(300, 300, 300));
}

// Descriptors numbered at or above the limit take nothing from it; those below do.
TEST(DescriptorLimit, CountsTheOpenDescriptorsBelowTheLimit) {
  const std::uint64_t before = open_descriptors_below(1 << 20);
  std::vector<int> extra;
  for (int i = 0; i < 5; ++i) extra.push_back(::dup(0));
  const int high = ::fcntl(0, F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(high, 900);
  EXPECT_EQ(open_descriptors_below(1 << 20), before + 6);
  EXPECT_EQ(open_descriptors_below(900), before + 5);
  // Every number below a limit of 3 is taken by the standard streams.
  EXPECT_EQ(open_descriptors_below(3), 3u);
  for (int fd : extra) ::close(fd);
  ::close(high);
  EXPECT_EQ(open_descriptors_below(1 << 20), before);
}

// The words of both verdicts, with every figure they give.
TEST(DescriptorLimit, TheVerdictsNameTheLimitAndTheFigures) {
  // 10 open with 1 loop (3 standard, 4 for the loop, the listener, the signal pipe): no room.
  const DescriptorVerdict refused = judge_descriptor_room({{10, 10, kUnlimitedDescriptors}, 10, 17, 1, 10000});
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(refused.refusal->message(),
            "open-file limit 10 (RLIMIT_NOFILE, hard limit unlimited) leaves no room for a client connection: the "
            "relay holds 10 descriptors once started, and serving one client takes 2 more (the connection's 1 and "
            "one to accept the next). Raise the limit (LimitNOFILE= in the service's systemd unit, or ulimit -n)");
  EXPECT_FALSE(refused.warning);
  // The usual service soft limit, raised to its hard one.
  const DescriptorVerdict warned = judge_descriptor_room({{256, 4096, 4096}, 38, 25, 1, 10000});
  EXPECT_FALSE(warned.refusal);
  EXPECT_EQ(warned.warning.value_or(""),
            "open-file limit 4096 (RLIMIT_NOFILE, hard limit 4096) is below the 10063 descriptors that "
            "max_connections = 10000 needs: the relay holds 38 once started and keeps 25 for its own work, and a "
            "connection takes 1. Raise the limit (LimitNOFILE= in the service's systemd unit) or lower "
            "max_connections");
}

// Where the verdict changes: what it says is judged by a figure it gives ("" when it says
// nothing).
TEST(DescriptorLimit, AVerdictForEachRoom) {
  struct Case {
    const char* name;
    DescriptorRoom room;
    std::string refusal;  // a part of the refusal
    std::string warning;  // a part of the warning
  };
  const Case cases[] = {
      // One free: the client would take it, and the accept waiting for the next would fail at once.
      {"OneFree", {{11, 11, 11}, 10, 17, 1, 10000}, "takes 2 more (the connection's 1 ", ""},
      {"MoreOpenThanTheLimit", {{20, 20, 20}, 24, 17, 1, 1}, "the relay holds 24 descriptors", ""},
      // One connection fits: the start goes on, with the numbers (10 + 17 + 10000).
      {"TwoFree", {{12, 12, 12}, 10, 17, 1, 10000}, "", "below the 10027 descriptors"},
      // A decoy root: a connection may hold the file it serves too.
      {"TwoFreeWithADecoyRoot", {{12, 12, 12}, 10, 17, 2, 1}, "takes 3 more (the connection's 2 ", ""},
      {"ThreeFreeWithADecoyRoot", {{13, 13, 13}, 10, 17, 2, 1}, "", "below the 29 descriptors"},
      {"DecoyRootConnectionsTakeTwo", {{1024, 1024, 1024}, 20, 17, 2, 600}, "", "below the 1237 descriptors"},
      // Exactly enough (38 + 25 + 4033), one more, and plenty: nothing to say, then a warning.
      {"Exactly", {{4096, 4096, 4096}, 38, 25, 1, 4033}, "", ""},
      {"OneOverExactly", {{4096, 4096, 4096}, 38, 25, 1, 4034}, "", "below the 4097 descriptors"},
      {"Plenty", {{524288, 524288, 524288}, 38, 25, 1, 10000}, "", ""},
      {"UnlimitedHard", {{1024, 1048576, kUnlimitedDescriptors}, 38, 25, 1, 1000}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DescriptorVerdict verdict = judge_descriptor_room(c.room);
    EXPECT_EQ(verdict.refusal.has_value(), !c.refusal.empty());
    EXPECT_EQ(verdict.warning.has_value(), !c.warning.empty());
    if (verdict.refusal) {
      EXPECT_NE(verdict.refusal->message().find(c.refusal), std::string::npos) << verdict.refusal->message();
    }
    if (verdict.warning) {
      EXPECT_NE(verdict.warning->find(c.warning), std::string::npos) << *verdict.warning;
    }
  }
}

TEST(DescriptorLimit, WhatAConnectionAndTheRelayItselfTake) {
  config::ServerConfig config;
  EXPECT_EQ(descriptors_per_connection(config), 1u);
  // Scrapes of the metrics endpoint, the file work, and one accept to refuse a connection.
  EXPECT_EQ(descriptors_used_later(config), 8u + 16u + 1u);
  config.decoy.root = "/srv/decoy";
  EXPECT_EQ(descriptors_per_connection(config), 2u);
  config.decoy.enabled = false;
  EXPECT_EQ(descriptors_per_connection(config), 1u);
  config.metrics.enabled = false;
  EXPECT_EQ(descriptors_used_later(config), 17u);
}

}  // namespace
}  // namespace morvi::app
