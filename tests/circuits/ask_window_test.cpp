/*
 * Drives one ask window through admission, aging and removal, with times given in seconds through
 * at(). Entries carry a kind and a key; limits apply per kind, but both kinds sit in one list
 * ordered by age. Each test builds its own window, and its later steps depend on the entries left
 * by earlier ones.
 */
#include "circuits/ask_window.hpp"

#include <gtest/gtest.h>

#include "circuit_test_support.hpp"

namespace morvi::circuits {
namespace {

using test::at;

// Keys differ only in their first byte, which is enough to make targets distinct.
ByteArray<32> key(std::uint8_t n) {
  ByteArray<32> k{};
  k[0] = n;
  return k;
}

// With no bucket settings, only the entry limit can refuse an ask.
const std::optional<BucketSettings> kNoBucket;

// Each step: time, kind, key, limit, bucket flag (burst 2, refill 1), expected result.
TEST(BlindAskWindowTest, AdmissionTable) {
  struct Step {
    double seconds;
    std::uint8_t kind;
    std::uint8_t key;
    std::uint64_t limit;
    bool bucket;
    WindowResult expected;
    const char* why;
  };
  // The order matters because all steps share one window. The asks at 3 and 3.2 s spend the burst
  // of 2, so a new key at 3.4 s is refused. At 540.5 s the entry from 0 s has aged out, which
  // frees the single circuit place.
  const Step steps[] = {
      {0, kCircuitAskEntry, 1, 1, false, WindowResult::Added, "first circuit ask"},
      {1, kCircuitAskEntry, 1, 1, false, WindowResult::Duplicate, "same target again"},
      {2, kCircuitAskEntry, 2, 1, false, WindowResult::Refused, "second target over a limit of 1"},
      {3, kBlindAskEntry, 1, 5, true, WindowResult::Added, "blinded kind has its own limit"},
      {3.2, kBlindAskEntry, 2, 5, true, WindowResult::Added, "second token of the burst"},
      {3.4, kBlindAskEntry, 3, 5, true, WindowResult::Refused, "bucket empty"},
      {3.4, kBlindAskEntry, 2, 5, true, WindowResult::Duplicate, "a duplicate costs no token"},
      {4.4, kBlindAskEntry, 3, 5, true, WindowResult::Added, "one second refills one token"},
      {540, kCircuitAskEntry, 2, 1, false, WindowResult::Refused, "first entry exactly 540 s old stays"},
      {540.5, kCircuitAskEntry, 2, 1, false, WindowResult::Added, "older than 540 s: aged out"},
  };
  BlindAskWindow window;
  // The counter may already hold counts from other tests, so only its growth is compared.
  const double rate_before = test::rejections("blind_ask_rate");
  for (const Step& s : steps) {
    const auto bucket = s.bucket ? std::optional<BucketSettings>(BucketSettings{2, 1}) : kNoBucket;
    EXPECT_EQ(window.admit(at(s.seconds), s.kind, key(s.key), s.limit, bucket), s.expected) << s.why;
  }
  // Three steps are refused, but only the one caused by the empty bucket counts here; the two over
  // the entry limit do not.
  EXPECT_EQ(test::rejections("blind_ask_rate"), rate_before + 1);
}

// Aging stops at the first entry that is not old, and entries of both kinds share it.
TEST(BlindAskWindowTest, AgingIsFromTheOldestEndOnly) {
  BlindAskWindow window;
  ASSERT_EQ(window.admit(at(0), kBlindAskEntry, key(1), 10, BucketSettings{64, 8}), WindowResult::Added);
  ASSERT_EQ(window.admit(at(100), kCircuitAskEntry, key(2), 10, kNoBucket), WindowResult::Added);
  // At 541 s the first entry is 541 s old and goes, while the second is only 441 s old and stays.
  window.trim(at(541));
  ASSERT_EQ(window.entries().size(), 1u);
  EXPECT_EQ(window.entries().front().kind, kCircuitAskEntry);
  window.trim(at(0));  // a clock before the entries removes nothing
  EXPECT_EQ(window.entries().size(), 1u);
}

TEST(BlindAskWindowTest, UndoLastAndRemoveMatching) {
  BlindAskWindow window;
  (void)window.admit(at(0), kBlindAskEntry, key(1), 10, kNoBucket);
  (void)window.admit(at(1), kCircuitAskEntry, key(1), 10, kNoBucket);
  (void)window.admit(at(2), kBlindAskEntry, key(2), 10, kNoBucket);
  // The newest entry is the blinded ask for key 2, so naming key 1 must not reach past it.
  window.undo_last(kBlindAskEntry, key(1));  // not the newest: nothing
  EXPECT_EQ(window.entries().size(), 3u);
  window.undo_last(kBlindAskEntry, key(2));
  EXPECT_EQ(window.entries().size(), 2u);
  // Kind and key must both match: the circuit ask for the same key 1 survives.
  window.remove_matching(kBlindAskEntry, key(1));
  ASSERT_EQ(window.entries().size(), 1u);
  EXPECT_EQ(window.entries().front().kind, kCircuitAskEntry);
}

}  // namespace
}  // namespace morvi::circuits
