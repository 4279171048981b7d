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

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  MORVI_EXPECT_IN_FRESH_PROCESS({
    struct rlimit set {};
    set.rlim_cur = 256;
    set.rlim_max = 4096;
    const bool lowered = ::setrlimit(RLIMIT_NOFILE, &set) == 0;
    const auto raised = raise_descriptor_limit();
    struct rlimit now {};
    ::getrlimit(RLIMIT_NOFILE, &now);
    exit_with_check(lowered && raised && raised->soft_at_start == 256 && raised->soft == 4096 &&
                        raised->hard == 4096 && now.rlim_cur == 4096 && now.rlim_max == 4096,
                    "soft limit now " + std::to_string(now.rlim_cur));
  });
  // Already at the hard limit: nothing changes.
  MORVI_EXPECT_IN_FRESH_PROCESS({
    struct rlimit set {};
    set.rlim_cur = 300;
    set.rlim_max = 300;
    const bool lowered = ::setrlimit(RLIMIT_NOFILE, &set) == 0;
    const auto raised = raise_descriptor_limit();
    exit_with_check(lowered && raised && raised->soft_at_start == 300 && raised->soft == 300 && raised->hard == 300,
                    "unexpected limits");
  });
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

TEST(DescriptorLimit, AVerdictForEachRoom) {
  const std::string raise = "Raise the limit (LimitNOFILE= in the service's systemd unit";
  struct Case {
    const char* name;
    DescriptorRoom room;
    std::string refusal;  // empty: started
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      // 10 open with 1 loop (3 standard, 4 for the loop, the listener, the signal pipe): no room.
      {"NothingFree", {{10, 10, 10}, 10, 17, 1, 10000},
       "open-file limit 10 (RLIMIT_NOFILE, hard limit 10) leaves no room for a client connection: the relay holds "
       "10 descriptors once started, and serving one client takes 2 more (the connection's 1 and one to accept "
       "the next). " + raise + ", or ulimit -n)",
       ""},
      // One free: the client would take it, and the accept waiting for the next would fail at once.
      {"OneFree", {{11, 11, 11}, 10, 17, 1, 10000},
       "open-file limit 11 (RLIMIT_NOFILE, hard limit 11) leaves no room for a client connection: the relay holds "
       "10 descriptors once started, and serving one client takes 2 more (the connection's 1 and one to accept "
       "the next). " + raise + ", or ulimit -n)",
       ""},
      {"MoreOpenThanTheLimit", {{20, 20, 20}, 24, 17, 1, 1},
       "open-file limit 20 (RLIMIT_NOFILE, hard limit 20) leaves no room for a client connection: the relay holds "
       "24 descriptors once started, and serving one client takes 2 more (the connection's 1 and one to accept "
       "the next). " + raise + ", or ulimit -n)",
       ""},
      {"NothingFreeUnderAnUnlimitedHardLimit", {{12, 12, kUnlimitedDescriptors}, 12, 17, 1, 1},
       "open-file limit 12 (RLIMIT_NOFILE, hard limit unlimited) leaves no room for a client connection: the relay "
       "holds 12 descriptors once started, and serving one client takes 2 more (the connection's 1 and one to "
       "accept the next). " + raise + ", or ulimit -n)",
       ""},
      // A decoy root: a connection may hold the file it serves too.
      {"TwoFreeWithADecoyRoot", {{12, 12, 12}, 10, 17, 2, 1},
       "open-file limit 12 (RLIMIT_NOFILE, hard limit 12) leaves no room for a client connection: the relay holds "
       "10 descriptors once started, and serving one client takes 3 more (the connection's 2 and one to accept "
       "the next). " + raise + ", or ulimit -n)",
       ""},
      {"ThreeFreeWithADecoyRoot", {{13, 13, 13}, 10, 17, 2, 1}, "",
       "open-file limit 13 (RLIMIT_NOFILE, hard limit 13) is below the 29 descriptors that max_connections = 1 "
       "needs: the relay holds 10 once started and keeps 17 for its own work, and a connection takes 2. " +
           raise + ") or lower max_connections"},
      // One connection fits: the start goes on, with the numbers.
      {"TwoFree", {{12, 12, 12}, 10, 17, 1, 10000}, "",
       "open-file limit 12 (RLIMIT_NOFILE, hard limit 12) is below the 10027 descriptors that max_connections = "
       "10000 needs: the relay holds 10 once started and keeps 17 for its own work, and a connection takes 1. " +
           raise + ") or lower max_connections"},
      // The usual service soft limit, raised to its hard one.
      {"RaisedTo4096", {{256, 4096, 4096}, 38, 25, 1, 10000}, "",
       "open-file limit 4096 (RLIMIT_NOFILE, hard limit 4096) is below the 10063 descriptors that "
       "max_connections = 10000 needs: the relay holds 38 once started and keeps 25 for its own work, and a "
       "connection takes 1. " + raise + ") or lower max_connections"},
      {"DecoyRootConnectionsTakeTwo", {{1024, 1024, 1024}, 20, 17, 2, 600}, "",
       "open-file limit 1024 (RLIMIT_NOFILE, hard limit 1024) is below the 1237 descriptors that max_connections "
       "= 600 needs: the relay holds 20 once started and keeps 17 for its own work, and a connection takes 2. " +
           raise + ") or lower max_connections"},
      // Exactly enough, and plenty: nothing to say.
      {"Exactly", {{4096, 4096, 4096}, 38, 25, 1, 4033}, "", ""},
      {"OneOverExactly", {{4096, 4096, 4096}, 38, 25, 1, 4034}, "",
       "open-file limit 4096 (RLIMIT_NOFILE, hard limit 4096) is below the 4097 descriptors that max_connections = "
       "4034 needs: the relay holds 38 once started and keeps 25 for its own work, and a connection takes 1. " +
           raise + ") or lower max_connections"},
      {"Plenty", {{524288, 524288, 524288}, 38, 25, 1, 10000}, "", ""},
      {"UnlimitedHard", {{1024, 1048576, kUnlimitedDescriptors}, 38, 25, 1, 1000}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DescriptorVerdict verdict = judge_descriptor_room(c.room);
    EXPECT_EQ(verdict.refusal ? verdict.refusal->message() : std::string(), c.refusal);
    EXPECT_EQ(verdict.warning.value_or(""), c.warning);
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
