#include "circuits/fair_share.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "circuit_test_support.hpp"

namespace morvi::circuits {
namespace {

using test::ask_key;
using test::at;
using test::keyed_source;
using test::pending;
using test::unkeyed_source;

constexpr std::uint8_t kCircuit = 0;
constexpr std::uint8_t kBlind = 1;

class FairShareTest : public ::testing::Test {
 protected:
  // Stores an ask without admission, as a test set-up.
  void put(std::uint8_t kind, std::uint16_t n, double seconds, const SourceKey& source) {
    (void)table_.insert(ask_key(kind, n), pending(at(seconds), source));
  }
  bool has(std::uint8_t kind, std::uint16_t n) const { return table_.asks().contains(ask_key(kind, n)); }

  FairShare table_;
};

TEST(FairShareLimitsTest, CircuitAskLimitsFromConfiguration) {
  struct Case {
    std::uint64_t cap;
    std::uint8_t percent;
    std::uint64_t threshold;
  };
  const Case cases[] = {{18000, 25, 13500}, {18000, 0, 18000}, {18000, 100, 1}, {7, 25, 6}, {1, 99, 1},
                        {UINT64_MAX, 50, UINT64_MAX - UINT64_MAX / 2}};
  for (const Case& c : cases) {
    const FairShareLimits l = circuit_ask_limits(c.cap, 1024, c.percent);
    EXPECT_EQ(l.cap, c.cap);
    EXPECT_EQ(l.per_source_cap, 1024u);
    EXPECT_EQ(l.threshold, c.threshold) << c.cap << " " << int(c.percent);
  }
}

// A keyed source at its circuit-ask cap is refused with room left, yet may still add
// blinded asks; unkeyed asks are never capped per source.
TEST_F(FairShareTest, PerSourceCapIsPerClassAndSkipsUnkeyed) {
  const FairShareLimits limits{100, 2, 100};
  put(kCircuit, 1, 1, keyed_source(1));
  put(kCircuit, 2, 2, keyed_source(1));
  EXPECT_EQ(table_.admit(kCircuit, keyed_source(1), limits), AdmitOutcome::SourceFull);
  EXPECT_EQ(table_.admit(kBlind, keyed_source(1), limits), AdmitOutcome::Admitted);
  put(kCircuit, 3, 3, unkeyed_source());
  put(kCircuit, 4, 4, unkeyed_source());
  EXPECT_EQ(table_.admit(kCircuit, unkeyed_source(), limits), AdmitOutcome::Admitted);
  EXPECT_TRUE(table_.consistent_for_test());
}

// Blinded asks at the threshold only displace each other, with room left in the table:
// refused for the source already heaviest and for unkeyed newcomers, admitted by evicting
// the heaviest's oldest blinded ask for a source at least two lighter.
TEST_F(FairShareTest, BlindThresholdOnlyDisplacesBlindAsks) {
  const FairShareLimits limits{100, 100, 6};
  for (std::uint16_t i = 0; i < 5; ++i) {
    put(kBlind, i, 10 + i, keyed_source(1));
  }
  put(kBlind, 50, 1, keyed_source(2));
  put(kCircuit, 60, 0, keyed_source(1));  // older, but a circuit ask: never the victim here
  EXPECT_EQ(table_.admit(kBlind, keyed_source(1), limits), AdmitOutcome::TableFull);
  EXPECT_EQ(table_.admit(kBlind, unkeyed_source(), limits), AdmitOutcome::TableFull);
  // Source 2 holds 1 blinded ask; the heaviest holds 5 > 1 + 1.
  const double evicted_before = test::rejections("pending_evicted");
  EXPECT_EQ(table_.admit(kBlind, keyed_source(2), limits), AdmitOutcome::Admitted);
  EXPECT_EQ(test::rejections("pending_evicted"), evicted_before + 1);
  EXPECT_FALSE(has(kBlind, 0));
  EXPECT_TRUE(has(kCircuit, 60));
  EXPECT_EQ(table_.blind_total_for_test(), 5u);
  EXPECT_TRUE(table_.consistent_for_test());
}

// Full table with circuit asks below their reserve: a circuit ask, even an unkeyed one,
// takes the oldest blinded ask of the source with the most blinded asks.
TEST_F(FairShareTest, CircuitAskBelowReserveDisplacesHeaviestBlindSource) {
  const FairShareLimits limits{8, 100, 6};  // reserve 2
  for (std::uint16_t i = 0; i < 5; ++i) {
    put(kBlind, i, 10 + i, keyed_source(1));
  }
  put(kBlind, 20, 1, keyed_source(2));
  put(kBlind, 21, 2, keyed_source(2));
  put(kCircuit, 30, 0, keyed_source(3));
  EXPECT_EQ(table_.admit(kCircuit, unkeyed_source(), limits), AdmitOutcome::Admitted);
  EXPECT_FALSE(has(kBlind, 0));
  EXPECT_TRUE(has(kBlind, 20));
  EXPECT_TRUE(table_.consistent_for_test());
}

TEST_F(FairShareTest, CircuitAskBelowReserveFallsBackToUnkeyedBlindAsks) {
  const FairShareLimits limits{3, 100, 2};  // reserve 1
  put(kBlind, 1, 5, unkeyed_source());
  put(kBlind, 2, 4, unkeyed_source());
  put(kBlind, 3, 6, unkeyed_source());
  EXPECT_EQ(table_.admit(kCircuit, keyed_source(4), limits), AdmitOutcome::Admitted);
  EXPECT_FALSE(has(kBlind, 2));  // the oldest
  EXPECT_TRUE(table_.consistent_for_test());
}

// Full table, weights compete: the heaviest loses an ask only when it holds at least two
// more than the newcomer's source; the victim is its oldest ask of either class.
TEST_F(FairShareTest, FullTableWeightRule) {
  struct Case {
    const char* name;
    std::uint8_t newcomer;
    AdmitOutcome expected;
  };
  const Case cases[] = {
      {"newcomer holding t with heaviest at t + 1", 2, AdmitOutcome::TableFull},
      {"newcomer holding nothing, heaviest at 2", 9, AdmitOutcome::Admitted},
      {"unkeyed newcomer", 0, AdmitOutcome::TableFull},
  };
  for (const Case& c : cases) {
    FairShare table;
    const FairShareLimits limits{4, 100, 4};  // reserve 0
    (void)table.insert(ask_key(kBlind, 1), pending(at(7), keyed_source(1)));
    (void)table.insert(ask_key(kCircuit, 2), pending(at(7), keyed_source(1)));  // same time: circuit wins
    (void)table.insert(ask_key(kCircuit, 3), pending(at(1), keyed_source(2)));
    (void)table.insert(ask_key(kCircuit, 4), pending(at(2), keyed_source(3)));
    const SourceKey newcomer = c.newcomer == 0 ? unkeyed_source() : keyed_source(c.newcomer);
    EXPECT_EQ(table.admit(kCircuit, newcomer, limits), c.expected) << c.name;
    if (c.expected == AdmitOutcome::Admitted) {
      EXPECT_FALSE(table.asks().contains(ask_key(kCircuit, 2))) << c.name;
      EXPECT_TRUE(table.asks().contains(ask_key(kBlind, 1))) << c.name;
    } else {
      EXPECT_EQ(table.asks().size(), 4u) << c.name;
    }
    EXPECT_TRUE(table.consistent_for_test()) << c.name;
  }
}

// Two sources with the same count: the one whose key compares greater loses.
TEST_F(FairShareTest, EqualWeightsTheGreaterKeyLoses) {
  const FairShareLimits limits{4, 100, 4};
  put(kCircuit, 1, 1, keyed_source(0x10));
  put(kCircuit, 2, 2, keyed_source(0x10));
  put(kCircuit, 3, 3, keyed_source(0x20));
  put(kCircuit, 4, 4, keyed_source(0x20));
  EXPECT_EQ(table_.admit(kCircuit, keyed_source(0x30), limits), AdmitOutcome::Admitted);
  EXPECT_TRUE(has(kCircuit, 1));
  EXPECT_FALSE(has(kCircuit, 3));
}

TEST_F(FairShareTest, ReinsertKeepsOneElementUnderTheNewTime) {
  put(kCircuit, 1, 5, keyed_source(1));
  put(kCircuit, 1, 9, keyed_source(2));
  EXPECT_EQ(table_.circuit_total_for_test(), 1u);
  EXPECT_EQ(table_.source_count_for_test(), 1u);
  EXPECT_TRUE(table_.consistent_for_test());
  ASSERT_TRUE(table_.remove_circuit_ask(PairTag{ask_key(kCircuit, 1).tag}));
  EXPECT_EQ(table_.circuit_total_for_test(), 0u);
  EXPECT_EQ(table_.source_count_for_test(), 0u);
}

// An accounting element whose entry vanished is repaired by the eviction that picks it,
// and that admission is refused once.
TEST_F(FairShareTest, StaleElementIsForgottenAndRefusedOnce) {
  const FairShareLimits limits{2, 100, 2};
  put(kCircuit, 1, 1, keyed_source(1));
  put(kCircuit, 2, 2, keyed_source(1));
  put(kCircuit, 3, 3, keyed_source(1));
  (void)table_.asks().remove(ask_key(kCircuit, 1));  // behind the accounting's back
  EXPECT_EQ(table_.admit(kCircuit, keyed_source(2), limits), AdmitOutcome::TableFull);
  EXPECT_TRUE(table_.consistent_for_test());
  // Repaired: source 1 holds 2 of the 2 places, two more than the newcomer's source.
  EXPECT_EQ(table_.admit(kCircuit, keyed_source(2), limits), AdmitOutcome::Admitted);
  EXPECT_FALSE(has(kCircuit, 2));
}

TEST_F(FairShareTest, ForgetPendingIfGoneDropsOnlyTheGoneConnectionsAsk) {
  const BlindTag tag{ask_key(kBlind, 5).tag};
  (void)table_.insert(AskKey::blind(tag), pending(at(1), keyed_source(1), /*client_n=*/7));
  table_.forget_pending_if_gone(tag, test::client(7), /*still_registered=*/true);
  EXPECT_TRUE(has(kBlind, 5));
  table_.forget_pending_if_gone(tag, test::client(8), /*still_registered=*/false);
  EXPECT_TRUE(has(kBlind, 5));
  table_.forget_pending_if_gone(tag, test::client(7), /*still_registered=*/false);
  EXPECT_FALSE(has(kBlind, 5));
  EXPECT_EQ(table_.blind_total_for_test(), 0u);
  EXPECT_EQ(table_.source_count_for_test(), 0u);
}

// Threads admitting, inserting, replacing and removing asks concurrently keep the
// accounting equal to the table, and removing everything brings it back to zero.
TEST(FairShareConcurrencyTest, AccountingStaysExactUnderContention) {
  FairShare table;
  const FairShareLimits limits{64, 20, 48};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 4000; ++i) {
        const std::uint8_t kind = rng() % 2;
        const auto key = ask_key(kind, static_cast<std::uint16_t>(rng() % 200));
        const std::uint32_t s = rng() % 6;
        const SourceKey source = s == 0 ? unkeyed_source() : keyed_source(static_cast<std::uint8_t>(s));
        switch (rng() % 3) {
          case 0:
            if (table.admit(kind, source, limits) == AdmitOutcome::Admitted) {
              (void)table.insert(key, pending(at(rng() % 50), source));
            }
            break;
          case 1:
            (void)table.remove_if(key, [](const PendingAsk&) { return true; });
            break;
          default:
            (void)table.insert(key, pending(at(rng() % 50), source));
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_TRUE(table.consistent_for_test());
  for (std::uint8_t kind = 0; kind < 2; ++kind) {
    for (std::uint16_t n = 0; n < 200; ++n) {
      (void)table.remove_if(ask_key(kind, n), [](const PendingAsk&) { return true; });
    }
  }
  EXPECT_EQ(table.asks().size(), 0u);
  EXPECT_EQ(table.circuit_total_for_test() + table.blind_total_for_test(), 0u);
  EXPECT_EQ(table.source_count_for_test() + table.unkeyed_count_for_test(), 0u);
}

}  // namespace
}  // namespace morvi::circuits
