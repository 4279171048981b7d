// Keyed tags and the process keys behind them, checked against b3sum over inputs built by
// hand (label, one 0x00 byte, key material).
#include "sessions/keyed_tags.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "sessions/process_keys.hpp"
#include "tests/support/b3sum_oracle.hpp"
#include "tests/support/fresh_process.hpp"

namespace morvi::sessions {
namespace {

using testing_support::b3sum_keyed;
using testing_support::exit_with_check;

ByteArray<32> filled(std::uint8_t first, std::uint8_t step) {
  ByteArray<32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i * step);
  return out;
}

Bytes labelled(const char* label, std::initializer_list<ByteView> parts) {
  Bytes out(label, label + std::strlen(label));
  out.push_back(0x00);
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Blake3Key kKey = filled(0x10, 3);
const IdentityKey kAlice = filled(0x01, 1);
const IdentityKey kBob = filled(0xF0, 5);

TEST(IdentityTag, MatchesB3sumOverLabelZeroAndKey) {
  const Bytes input = labelled("morvi/id/v1", {kAlice});
  ASSERT_EQ(input.size(), 44u);
  const std::string expected = b3sum_keyed(kKey, input);
  ASSERT_FALSE(expected.empty()) << "b3sum not available";
  EXPECT_EQ(to_hex(id_tag_with_key(kKey, kAlice).bytes), expected);
}

// The process key is the one that id_tag uses, and the tag is stable, key-specific and not
// the unkeyed hash of the identity key.
TEST(IdentityTag, UsesTheProcessKey) {
  const IdentityTag tag = id_tag(kAlice);
  EXPECT_EQ(to_hex(tag.bytes), b3sum_keyed(init_tag_key(), labelled("morvi/id/v1", {kAlice})));
  EXPECT_EQ(id_tag(kAlice), tag);
  EXPECT_NE(id_tag(kBob), tag);
  EXPECT_NE(tag.bytes, blake3(kAlice));
}

TEST(IdentityTag, IdentityIdMatches) {
  EXPECT_FALSE(identity_id_matches(std::nullopt, IdentityTag{}));
  EXPECT_FALSE(identity_id_matches(std::nullopt, id_tag(kAlice)));
  EXPECT_TRUE(identity_id_matches(kAlice, id_tag(kAlice)));
  EXPECT_FALSE(identity_id_matches(kAlice, id_tag(kBob)));
}

// The smaller key goes first in memcmp (unsigned byte) order, so 0x01.. sorts before 0xF0..
// although 0xF0 is negative as a signed char.
TEST(PairTag, MatchesB3sumWithKeysInMemcmpOrder) {
  const std::string expected = b3sum_keyed(kKey, labelled("morvi/pair/v1", {kAlice, kBob}));
  ASSERT_FALSE(expected.empty()) << "b3sum not available";
  EXPECT_EQ(to_hex(pair_tag_with_key(kKey, kAlice, kBob).bytes), expected);
  EXPECT_EQ(to_hex(pair_tag_with_key(kKey, kBob, kAlice).bytes), expected);

  // Keys equal up to the last byte are ordered by it.
  IdentityKey a = kAlice, b = kAlice;
  b[31] = 0x80;
  a[31] = 0x7F;
  EXPECT_EQ(to_hex(pair_tag_with_key(kKey, b, a).bytes), b3sum_keyed(kKey, labelled("morvi/pair/v1", {a, b})));
}

TEST(PairTag, UsesThePairKeyNotTheIdentityKey) {
  EXPECT_EQ(to_hex(pair_tag(kAlice, kBob).bytes),
            b3sum_keyed(init_pair_tag_key(), labelled("morvi/pair/v1", {kAlice, kBob})));
  EXPECT_EQ(pair_tag(kAlice, kBob), pair_tag(kBob, kAlice));
  EXPECT_NE(init_pair_tag_key(), init_tag_key());
  EXPECT_NE(init_pair_tag_key(), init_log_key());
}

TEST(BlindTag, MatchesB3sum) {
  const PairToken token = filled(0xA5, 7);
  const std::string expected = b3sum_keyed(kKey, labelled("morvi/blind/v3", {token}));
  ASSERT_FALSE(expected.empty()) << "b3sum not available";
  EXPECT_EQ(to_hex(blind_tag_with_key(kKey, token).bytes), expected);
  EXPECT_EQ(to_hex(blind_tag(token).bytes),
            b3sum_keyed(init_pair_tag_key(), labelled("morvi/blind/v3", {token})));
}

// The queue restore fixes the identity-tag key before any tag exists: set_tag_key takes the
// value, id_tag uses it, and a later set_tag_key is refused without changing it.
TEST(ProcessKeysFreshProcess, SetTagKeyBeforeFirstUse) {
  MORVI_EXPECT_IN_FRESH_PROCESS({
    const bool took = set_tag_key(kKey);
    const std::string expected = b3sum_keyed(kKey, labelled("morvi/id/v1", {kAlice}));
    const bool tag_ok = to_hex(id_tag(kAlice).bytes) == expected && !expected.empty();
    const bool refused = !set_tag_key(filled(0, 0));
    exit_with_check(took && tag_ok && refused && init_tag_key() == kKey,
                    "took=" + std::to_string(took) + " tag_ok=" + std::to_string(tag_ok) +
                        " refused=" + std::to_string(refused));
  });
}

// Once a tag was computed the drawn key stays, whatever the restore offers later.
TEST(ProcessKeysFreshProcess, SetTagKeyAfterFirstUseIsRefused) {
  MORVI_EXPECT_IN_FRESH_PROCESS({
    const IdentityTag before = id_tag(kAlice);
    const Blake3Key drawn = init_tag_key();
    const bool took = set_tag_key(kKey);
    exit_with_check(!took && init_tag_key() == drawn && id_tag(kAlice) == before && drawn != kKey,
                    "set_tag_key replaced a key already in use");
  });
}

// Concurrent first users all see the one value drawn.
TEST(ProcessKeysFreshProcess, ConcurrentFirstUseDrawsOnce) {
  MORVI_EXPECT_IN_FRESH_PROCESS({
    constexpr int kThreads = 16;
    std::vector<Blake3Key> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&seen, i] { seen[i] = init_log_key(); });
    for (auto& t : threads) t.join();
    std::set<Blake3Key> distinct(seen.begin(), seen.end());
    exit_with_check(distinct.size() == 1 && *distinct.begin() == init_log_key(), "more than one key drawn");
  });
}

}  // namespace
}  // namespace morvi::sessions
