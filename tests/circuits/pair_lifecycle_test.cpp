// Creation, teardown, admission and the sweep over the shared tables.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "circuit_test_support.hpp"
#include "circuits/circuit_admission.hpp"
#include "circuits/circuit_sweep.hpp"
#include "circuits/create_circuit.hpp"
#include "circuits/pair_teardown.hpp"
#include "fake_directory.hpp"

namespace morvi::circuits {
namespace {

using test::at;
using test::client;
using test::identity;
using test::keyed_source;

// Builds circuit pairs from fixed byte patterns and checks how creation, row removal, the
// staleness tests, the sweep and admission change one set of shared tables. A pair starts as a
// waiting ask and a completer, which create_circuit turns into two legs, one row and one message
// to each member. The fake directory records those messages and says who is connected, and fake
// row locks stand in for busy rows. Each member's bundle is filled from one small number n, as n,
// n+1, n+2 and n+3, so a swapped field shows up as a wrong byte.
std::shared_ptr<const PublishedBundle> bundle_of(std::uint8_t n) {
  auto b = std::make_shared<PublishedBundle>();
  b->identity_key.fill(n);
  b->identity_agreement_key.fill(static_cast<std::uint8_t>(n + 1));
  b->kem_pk.assign(protocol::kKemPublicKeySize, static_cast<std::uint8_t>(n + 2));
  b->bundle_signature.fill(static_cast<std::uint8_t>(n + 3));
  return b;
}

// The whole block is filled with the kem byte first and its first kSignatureSize bytes are then
// overwritten, so the signature leads the block. The encoded message carries the two parts
// separately, with the KEM parts ahead of the signatures.
Bytes block(std::uint8_t sig, std::uint8_t kem) {
  Bytes b(kEphemeralBlockSize, kem);
  std::fill_n(b.begin(), protocol::kSignatureSize, sig);
  return b;
}

// The waiting side is marked 0x51, 0x61 and 0x71 and the completer 0x52, 0x62 and 0x72. Neither
// set depends on n, which lets expected_created write them as constants. The ask is dated at(0)
// whatever time the pair is later made at.
PendingAsk waiting_ask(std::uint8_t n, const SourceKey& source) {
  PendingAsk a = test::pending(at(0), source, n);
  a.bundle = bundle_of(n);
  a.ephemeral_block = block(0x51, 0x61);
  a.ephemeral_key.fill(0x71);
  return a;
}

Completer completer(std::uint8_t n, const SourceKey& source) {
  // The inline lambda is there because fill returns nothing, so a filled array cannot be written
  // as a single expression.
  return Completer{client(n), identity(n), source, bundle_of(n), [] { ByteArray<32> k; k.fill(0x72); return k; }(),
                   block(0x52, 0x62)};
}

// The CircuitCreatedV3 body written out by hand: u32 index, then each field; byte strings
// as a u64 length and the bytes.
Bytes expected_created(const CircuitId& own, const ByteArray<32>& key, const CircuitId& peer, std::uint8_t side,
                       std::uint8_t peer_n) {
  Bytes out;
  // Least significant byte first: a length of 32 comes out as 0x20 followed by seven zero bytes.
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto bytes = [&](std::size_t n, std::uint8_t fill) {
    u64(n);
    out.insert(out.end(), n, fill);
  };
  out.insert(out.end(), {13, 0, 0, 0});
  // Circuit ids go in raw with no length in front, unlike the leg key, which follows its u64
  // length of 32.
  out.insert(out.end(), own.begin(), own.end());
  u64(32);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), peer.begin(), peer.end());
  out.push_back(side);
  // These four fields repeat the fill pattern of bundle_of for the other member, so peer_n has to
  // be the number of the peer and not of the receiver.
  bytes(32, peer_n);
  bytes(32, static_cast<std::uint8_t>(peer_n + 1));
  bytes(1184, static_cast<std::uint8_t>(peer_n + 2));
  bytes(64, static_cast<std::uint8_t>(peer_n + 3));
  // From here on both messages are identical: the waiting member's value comes before the
  // completer's in each couple, whichever side receives it. Only the ids, leg key, side and peer
  // bundle above differ.
  bytes(32, 0x71);
  bytes(32, 0x72);
  bytes(1184, 0x61);
  bytes(1184, 0x62);
  bytes(64, 0x51);
  bytes(64, 0x52);
  return out;
}

// Every test gets empty tables and a directory where clients 1 and 2, the default members of
// make(), are already connected. Other clients have to be connected by the test itself if it needs
// them to count as present.
class PairLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clients_.connect(client(1));
    clients_.connect(client(2));
    // The gauge lives outside the fixture and keeps its value from one test to the next, so tests
    // compare against this starting value through gauge_delta().
    gauge_before_ = metrics::circuits_total().value();
  }
  // Client a is the waiting member and b the completer. Each gets a source key from its own
  // number, so the two count under different sources.
  CreatedPair make(const AskKey& key, std::uint8_t a = 1, std::uint8_t b = 2, Instant when = at(0)) {
    return create_circuit(waiting_ask(a, keyed_source(a)), completer(b, keyed_source(b)), key, when, tables_,
                          clients_);
  }
  double gauge_delta() const { return metrics::circuits_total().value() - gauge_before_; }

  CircuitTables tables_;
  test::FakeDirectory clients_;
  test::FakeRowLocks locks_;
  double gauge_before_ = 0;
};

// Each member gets one CircuitCreatedV3 laid out byte for byte; side 0 goes to the waiting
// member; only the completer lists its side as created.
TEST_F(PairLifecycleTest, CreationSendsBothMessagesAndStoresThePair) {
  const AskKey key = test::ask_key(AskKey::kPair, 1);
  const CreatedPair pair = make(key);
  const auto to_a = clients_.sent_to(client(1));
  const auto to_b = clients_.sent_to(client(2));
  ASSERT_EQ(to_a.size(), 1u);
  ASSERT_EQ(to_b.size(), 1u);
  const auto& ma = std::get<protocol::control::CircuitCreatedV3>(to_a[0]);
  const auto& mb = std::get<protocol::control::CircuitCreatedV3>(to_b[0]);
  // The leg keys are not known beforehand, so they are read back from the messages and fed into
  // the expected bytes. The byte comparison therefore proves nothing about their values; the token
  // checks on the stored leg do that.
  ByteArray<32> key_a, key_b;
  std::copy(ma.leg_key.begin(), ma.leg_key.end(), key_a.begin());
  std::copy(mb.leg_key.begin(), mb.leg_key.end(), key_b.begin());
  EXPECT_EQ(protocol::encode_control_message(to_a[0]), expected_created(pair.circuit_a, key_a, pair.circuit_b, 0, 2));
  EXPECT_EQ(protocol::encode_control_message(to_b[0]), expected_created(pair.circuit_b, key_b, pair.circuit_a, 1, 1));
  // The index takes 4 bytes, the leg key 40, the side 1, the peer bundle 1344 and the ephemeral
  // fields 2608, which makes 3997. The two circuit ids account for the other 32.
  EXPECT_EQ(protocol::encode_control_message(to_a[0]).size(), 4029u);

  const auto leg_a = tables_.circuits.get(pair.circuit_a);
  ASSERT_TRUE(leg_a);
  // The owner token must hold the key sent to this leg's owner and the peer token the one sent to
  // the other member, which ties the stored leg to both messages.
  EXPECT_EQ(leg_a->owner_token.key, key_a);
  EXPECT_EQ(leg_a->peer_token.key, key_b);
  EXPECT_EQ(leg_a->owner_client, client(1));
  EXPECT_TRUE(tables_.pairs.contains(PairTag{key.tag}));
  // The gauge counts legs, so one pair adds 2, while the share count further down counts the pair
  // once for the identity.
  EXPECT_EQ(gauge_delta(), 2);
  EXPECT_TRUE(clients_.record(client(2)).created_circuits.contains(pair.circuit_b));
  EXPECT_TRUE(clients_.record(client(1)).created_circuits.empty());
  EXPECT_EQ(tables_.pair_shares.identity_count(identity(1)), 1u);
}

// A pair made under a tag whose old row still exists ends the old pair's legs: its members
// are told, the gauge counts only the new pair, and the shares count one pair.
TEST_F(PairLifecycleTest, CreationOverAnOldRowEndsTheOldLegs) {
  const AskKey key = test::ask_key(AskKey::kPair, 2);
  const CreatedPair old_pair = make(key);
  // Using the same key again, with no removal in between, is what makes this creation meet the old
  // row.
  const CreatedPair new_pair = make(key);
  EXPECT_FALSE(tables_.circuits.contains(old_pair.circuit_a));
  EXPECT_FALSE(tables_.circuits.contains(old_pair.circuit_b));
  EXPECT_TRUE(tables_.circuits.contains(new_pair.circuit_a));
  EXPECT_EQ(tables_.circuits.size(), 2u);
  EXPECT_EQ(gauge_delta(), 2);
  EXPECT_EQ(tables_.pair_shares.identity_count(identity(1)), 1u);
  const auto to_a = clients_.sent_to(client(1));
  ASSERT_EQ(to_a.size(), 3u);  // created, closed, created
  // Index 1 lies between the two creation messages, so the old leg is closed before the new one is
  // announced.
  EXPECT_EQ(std::get<protocol::control::CircuitClosed>(to_a[1]).circuit_id, old_pair.circuit_a);
}

// Teardown tells every member but the spared one, with its own id and reason 0.
TEST_F(PairLifecycleTest, TeardownNotifiesMembersExceptTheSparedOne) {
  const AskKey key = test::ask_key(AskKey::kPair, 3);
  const CreatedPair pair = make(key);
  remove_pair_row(PairTag{key.tag}, tables_, clients_, client(2));
  const auto to_a = clients_.sent_to(client(1));
  ASSERT_EQ(to_a.size(), 2u);
  EXPECT_EQ(std::get<protocol::control::CircuitClosed>(to_a[1]), (protocol::control::CircuitClosed{pair.circuit_a, 0}));
  // The single message is the one from creation. Sparing a client only suppresses the notice; its
  // circuit lists are still cleared, as the next checks show.
  EXPECT_EQ(clients_.sent_to(client(2)).size(), 1u);
  EXPECT_TRUE(clients_.record(client(2)).circuits.empty());
  EXPECT_TRUE(clients_.record(client(2)).created_circuits.empty());
  EXPECT_EQ(tables_.circuits.size(), 0u);
  EXPECT_EQ(gauge_delta(), 0);
  EXPECT_TRUE(tables_.pair_shares.empty());
}

// A blinded row whose legs are already gone still gives its shares back, once.
TEST_F(PairLifecycleTest, BlindRowWithoutLegsStillReleasesItsShares) {
  const AskKey key = test::ask_key(AskKey::kBlind, 4);
  const CreatedPair pair = make(key);
  (void)tables_.circuits.remove(pair.circuit_a);
  (void)tables_.circuits.remove(pair.circuit_b);
  // The legs were taken straight out of the table and not through a teardown, so the test lowers
  // the gauge by the same two legs.
  metrics::circuits_total().dec(2);
  EXPECT_TRUE(remove_blind_row(BlindTag{key.tag}, tables_, clients_, std::nullopt));
  EXPECT_TRUE(tables_.pair_shares.empty());
  // With the row gone the second call answers false and must not release the shares again.
  EXPECT_FALSE(remove_blind_row(BlindTag{key.tag}, tables_, clients_, std::nullopt));
  EXPECT_TRUE(tables_.pair_shares.empty());
}

// Staleness of mutual rows: wait limit, moved members, no legs; the live-member test falls
// back to the circuit_b leg when the circuit_a leg is gone.
TEST_F(PairLifecycleTest, PairRowStalenessTable) {
  const AskKey key = test::ask_key(AskKey::kPair, 5);
  const CreatedPair pair = make(key);
  // This is a copy, so the times set on it below reach the staleness functions without altering
  // the stored row.
  PairRow row = *tables_.pairs.get(PairTag{key.tag});
  const LiveSet both{client(1), client(2)};
  const LiveSet none{};
  const LiveSet b_only{client(2)};
  // With both members out of the directory, only the LiveSet passed to each call can make them
  // count as present.
  clients_.disconnect(client(1));  // both members have left
  clients_.disconnect(client(2));

  // The wait starts at 10, so at(550) is exactly 540 s and still allowed, while at(550.001) is
  // past the limit.
  row.pending_since = at(10);
  EXPECT_FALSE(pair_row_is_stale(at(550), row, none, tables_, clients_)) << "exactly 540 s";
  EXPECT_TRUE(pair_row_is_stale(at(550.001), row, none, tables_, clients_));
  // The wait has reached 590 s, yet members found in the live set keep the row.
  EXPECT_FALSE(pair_row_is_stale(at(600), row, both, tables_, clients_));

  (void)tables_.circuits.remove(pair.circuit_a);
  EXPECT_TRUE(pair_row_has_live_member(row, b_only, tables_, clients_)) << "circuit_b leg used when circuit_a's is gone";
  EXPECT_FALSE(pair_row_is_stale(at(600), row, b_only, tables_, clients_));
  (void)tables_.circuits.remove(pair.circuit_b);
  // Clearing the wait and passing both members as live leaves the missing legs as the only
  // possible reason for staleness.
  row.pending_since.reset();
  EXPECT_TRUE(pair_row_is_stale(at(0), row, both, tables_, clients_)) << "no leg left";
  metrics::circuits_total().dec(2);
}

// A mutual row goes stale through a moved member only when two things hold together: another live
// client holds the identity, and more than 120 s have passed since the member left. Each is tested
// with the other missing or at its limit.
TEST_F(PairLifecycleTest, MemberMovedNeedsAnotherLiveHolder) {
  const AskKey key = test::ask_key(AskKey::kPair, 6);
  (void)make(key);
  PairRow row = *tables_.pairs.get(PairTag{key.tag});
  row.member_left_at = at(0);
  clients_.disconnect(client(1));  // the member left; its identity comes back on 9
  clients_.connect(client(9));
  const LiveSet live{client(2), client(9)};
  // The 120 s limit has already passed here, so the missing holder alone keeps the row.
  EXPECT_FALSE(pair_row_is_stale(at(121), row, live, tables_, clients_)) << "identity not held elsewhere";
  clients_.set_holder(identity(1), client(9));
  EXPECT_FALSE(pair_row_is_stale(at(120), row, live, tables_, clients_)) << "exactly 120 s";
  EXPECT_TRUE(pair_row_is_stale(at(121), row, live, tables_, clients_));
  remove_pair_row(PairTag{key.tag}, tables_, clients_, std::nullopt);
}

// Unlike the mutual row, the blinded one needs no elapsed time: at(1) is enough once the
// identity's new connection is marked as resumed.
TEST_F(PairLifecycleTest, BlindRowStalenessNeedsAResumedNewConnection) {
  const AskKey key = test::ask_key(AskKey::kBlind, 7);
  (void)make(key);
  const BlindRow row = *tables_.blind_pairs.get(BlindTag{key.tag});
  clients_.disconnect(client(1));  // the member left; its identity comes back on 9
  clients_.connect(client(9));
  clients_.set_holder(identity(1), client(9));
  const LiveSet live{client(2), client(9)};
  EXPECT_FALSE(blind_row_is_stale(at(1), row, live, tables_, clients_));
  clients_.set_resumed(client(9));
  EXPECT_TRUE(blind_row_is_stale(at(1), row, live, tables_, clients_));
  // Handing the identity back to client 1 takes the moved-member reason away, so the next result
  // rests only on neither member being live.
  clients_.set_holder(identity(1), client(1));
  clients_.disconnect(client(2));
  EXPECT_TRUE(blind_row_is_stale(at(1), row, LiveSet{client(9)}, tables_, clients_)) << "no slot live";
  // The live set still lacks client 2, so the row can only be kept by asking the directory as well
  // as the snapshot.
  clients_.connect(client(2));
  EXPECT_FALSE(blind_row_is_stale(at(1), row, LiveSet{client(9)}, tables_, clients_))
      << "a slot registered after the snapshot";
  (void)remove_blind_row(BlindTag{key.tag}, tables_, clients_, std::nullopt);
}

// The sweep's snapshot of the registered connections is taken before its walk. Connections
// 3 and 5 register after it, ask, and pair (a mutual pair whose members were away for a
// while, and a fresh blinded pair): all of it stays. Connections 6 and 7, gone for good, lose
// their ask and their pairs, and an ask past the age limit goes whoever made it.
TEST_F(PairLifecycleTest, ConnectionsRegisteredAfterTheSnapshotKeepTheirAsksAndPairs) {
  // Fixed before clients 3, 5, 6 and 7 connect, so the sweep can learn about them only from the
  // directory.
  const LiveSet snapshot{client(1), client(2)};
  for (std::uint8_t n : {3, 5, 6, 7}) clients_.connect(client(n));
  const AskKey fresh = test::ask_key(AskKey::kPair, 40);
  const AskKey fresh_blind = test::ask_key(AskKey::kBlind, 41);
  // Client 3 stays connected, so age alone removes this ask: made at 400 and swept at 1000.5, it
  // is 600.5 s old against a limit of 540 s.
  const AskKey aged = test::ask_key(AskKey::kPair, 42);
  // At the sweep this ask is only 0.5 s old, so it goes because client 6 has left and not because
  // of its age.
  const AskKey of_gone = test::ask_key(AskKey::kBlind, 43);
  (void)tables_.pending.insert(fresh, test::pending(at(1000), keyed_source(3), 3));
  (void)tables_.pending.insert(fresh_blind, test::pending(at(1000), keyed_source(5), 5));
  (void)tables_.pending.insert(aged, test::pending(at(400), keyed_source(3), 3));
  (void)tables_.pending.insert(of_gone, test::pending(at(1000), keyed_source(6), 6));
  const AskKey pair_new = test::ask_key(AskKey::kPair, 50);
  const AskKey pair_gone = test::ask_key(AskKey::kPair, 51);
  const AskKey blind_new = test::ask_key(AskKey::kBlind, 52);
  const AskKey blind_gone = test::ask_key(AskKey::kBlind, 53);
  (void)make(pair_new, 3, 5, at(0));
  (void)make(pair_gone, 6, 7, at(0));
  (void)make(blind_new, 3, 5, at(1000));
  (void)make(blind_gone, 6, 7, at(1000));
  // Both mutual rows get a wait of 1000.5 s by the time of the sweep, well past the limit, so only
  // the presence of their members separates the kept row from the removed one.
  for (const AskKey& key : {pair_new, pair_gone}) {
    (void)tables_.pairs.with(PairTag{key.tag}, [](PairRow& row) { row.pending_since = at(0); });
  }
  // Clients 6 and 7 leave only after their ask and pairs exist, as the sweep would find them in
  // practice.
  clients_.disconnect(client(6));
  clients_.disconnect(client(7));

  const CircuitSweepCounts counts = sweep_circuits(at(1000.5), snapshot, tables_, clients_, locks_.fn());
  EXPECT_TRUE(tables_.pending.asks().contains(fresh));
  EXPECT_TRUE(tables_.pending.asks().contains(fresh_blind));
  EXPECT_FALSE(tables_.pending.asks().contains(aged)) << "600.5 s old";
  EXPECT_FALSE(tables_.pending.asks().contains(of_gone));
  EXPECT_EQ(counts.stale_asks, 2u);
  EXPECT_TRUE(tables_.pairs.contains(PairTag{pair_new.tag}));
  EXPECT_FALSE(tables_.pairs.contains(PairTag{pair_gone.tag}));
  EXPECT_TRUE(tables_.blind_pairs.contains(BlindTag{blind_new.tag}));
  EXPECT_FALSE(tables_.blind_pairs.contains(BlindTag{blind_gone.tag}));
  // One mutual row and one blinded row: the count covers both kinds.
  EXPECT_EQ(counts.orphaned_pairs, 2u);
  // The kept rows' members count as present: no waiting starts.
  EXPECT_FALSE(tables_.pairs.get(PairTag{pair_new.tag})->pending_since);
  EXPECT_FALSE(tables_.blind_pairs.get(BlindTag{blind_new.tag})->waiting_since);
  EXPECT_EQ(clients_.sent_to(client(3)).size(), 2u) << "created twice, never closed";

  remove_pair_row(PairTag{pair_new.tag}, tables_, clients_, std::nullopt);
  (void)remove_blind_row(BlindTag{blind_new.tag}, tables_, clients_, std::nullopt);
}

// A pending ask of a live connection goes once strictly more than 540 s have passed; a clock
// that reads its ask as later than now counts no time at all.
TEST_F(PairLifecycleTest, StaleAsksByTheStrictAgeLimit) {
  clients_.connect(client(1));
  const LiveSet snapshot{client(1)};
  const Instant now = at(2000);
  struct Case {
    const char* name;
    Instant asked_at;
    bool stays;
  };
  // With now at 2000, the asks date from 1460, one nanosecond before 1460, and 2900.
  const Case cases[] = {
      {"exactly 540 s old", now - std::chrono::seconds(540), true},
      {"540 s and 1 ns old", now - std::chrono::seconds(540) - std::chrono::nanoseconds(1), false},
      {"asked 900 s after now", now + std::chrono::seconds(900), true},
  };
  std::uint8_t tag = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AskKey key = test::ask_key(AskKey::kPair, tag++);
    (void)tables_.pending.insert(key, test::pending(c.asked_at, keyed_source(1), 1));
    // The table holds just this case's ask, so the count is exactly 0 or 1. An ask that survives
    // is removed after the checks to keep that true for the next case.
    const CircuitSweepCounts counts = sweep_circuits(now, snapshot, tables_, clients_, locks_.fn());
    EXPECT_EQ(tables_.pending.asks().contains(key), c.stays);
    EXPECT_EQ(counts.stale_asks, c.stays ? 0u : 1u);
    (void)tables_.pending.remove_if(key, [](const PendingAsk&) { return true; });
  }
}

TEST_F(PairLifecycleTest, AdmissionCapsTable) {
  // Four circuits means two pairs, since every pair takes two legs.
  CircuitCaps caps{/*max_circuits=*/4, /*per_connection=*/256, /*per_source=*/2};
  const auto a = test::member(keyed_source(1), 1);
  const auto b = test::member(keyed_source(2), 2);
  // The fifth argument is the completing client. Client 2 is connected by the fixture; client 7
  // never is in this test, which is enough to refuse the same pair on the next call.
  EXPECT_TRUE(admit_circuit_pair(tables_, clients_, locks_.fn(), caps, client(2), a, b));
  EXPECT_FALSE(admit_circuit_pair(tables_, clients_, locks_.fn(), caps, client(7), a, b)) << "completer gone";

  // Table full (4 legs) with the heaviest source at 3 memberships vs a newcomer at 1.
  const double evicted = test::rejections("circuit_evicted");
  (void)create_circuit(waiting_ask(3, keyed_source(5)), completer(4, keyed_source(5)),
                       test::ask_key(AskKey::kPair, 10), at(1), tables_, clients_);
  (void)create_circuit(waiting_ask(5, keyed_source(5)), completer(6, keyed_source(6)),
                       test::ask_key(AskKey::kBlind, 11), at(2), tables_, clients_);
  // Source 5 holds both sides of the first pair and one side of the second, hence its 3
  // memberships; source 6 has 1.
  ASSERT_EQ(tables_.circuits.size(), 4u);
  // Tag 11, made at 2, is the newest pair of the heaviest source and so the one to evict. While
  // its lock is busy, admission refuses and leaves all four legs in place.
  locks_.busy = {test::ask_key(AskKey::kBlind, 11)};
  EXPECT_FALSE(admit_circuit_pair(tables_, clients_, locks_.fn(), caps, client(2), a, b)) << "victim lock busy";
  EXPECT_EQ(tables_.circuits.size(), 4u);
  locks_.busy.clear();
  // The victim's lock is free by now, so the refusal comes from the members having no source key.
  EXPECT_FALSE(admit_circuit_pair(tables_, clients_, locks_.fn(), caps, client(2), test::member({}, 1),
                                  test::member({}, 2)))
      << "both unkeyed";
  EXPECT_TRUE(admit_circuit_pair(tables_, clients_, locks_.fn(), caps, client(2), a, b));
  EXPECT_FALSE(tables_.blind_pairs.contains(BlindTag{test::ask_key(AskKey::kBlind, 11).tag})) << "newest evicted";
  // Exactly one more than before all the attempts, so the refused calls counted no eviction.
  EXPECT_EQ(test::rejections("circuit_evicted"), evicted + 1);

  caps.per_connection = 1;
  (void)make(test::ask_key(AskKey::kPair, 12));
  // Limits of 100 for the table and per source put both out of reach, leaving the cap of 1 per
  // connection to decide. Client 2 has just completed one pair and is already at it.
  EXPECT_FALSE(admit_circuit_pair(tables_, clients_, locks_.fn(), CircuitCaps{100, 1, 100}, client(2),
                                  test::member(keyed_source(8), 8), test::member(keyed_source(9), 9)))
      << "completer at its created-circuit cap";
}

// Many threads create, close and re-create pairs while connections come and go; after
// everyone has left and the sweep has run past the wait limits, every table, share and
// the gauge are back where they started.
TEST_F(PairLifecycleTest, ConcurrentChurnSweepsBackToZero) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run; the rest is the shared fixture state.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread has two clients of its own: 10 and 11 for thread 0, up to 24 and 25 for
        // thread 7. Threads compete for the tables but not for a client.
        const std::uint8_t a = static_cast<std::uint8_t>(10 + t * 2);
        const std::uint8_t b = static_cast<std::uint8_t>(11 + t * 2);
        clients_.connect(client(a));
        clients_.connect(client(b));
        const std::uint8_t kind = i % 2 ? AskKey::kBlind : AskKey::kPair;
        // Each thread has its own range of eight tag numbers and comes back to each after eight
        // rounds with the same kind, as 8 is even. In round 10 a thread reuses the key of round 2,
        // which no removal below has touched, so creation over an old row is exercised too.
        const AskKey key = test::ask_key(kind, static_cast<std::uint16_t>(t * 8 + i % 8));
        (void)create_circuit(waiting_ask(a, keyed_source(a)), completer(b, keyed_source(b)), key, at(i), tables_,
                             clients_);
        (void)tables_.pending.insert(test::ask_key(AskKey::kPair, static_cast<std::uint16_t>(1000 + t)),
                                     test::pending(at(i), keyed_source(a), a));
        if (i % 3 == 0) {
          if (kind == AskKey::kBlind) {
            (void)remove_blind_row(BlindTag{key.tag}, tables_, clients_, std::nullopt);
          } else {
            // The mutual removals spare client a, while the blinded ones notify everybody.
            remove_pair_row(PairTag{key.tag}, tables_, clients_, client(a));
          }
        }
        // Client a drops out every fifth round and is connected again at the top of the next one.
        if (i % 5 == 0) {
          clients_.disconnect(client(a));
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // Client a may still be connected after the last round, 299, since that is not a multiple of 5,
  // and client b is never disconnected in the loop.
  for (int t = 0; t < 8; ++t) {
    clients_.disconnect(client(static_cast<std::uint8_t>(10 + t * 2)));
    clients_.disconnect(client(static_cast<std::uint8_t>(11 + t * 2)));
  }
  clients_.disconnect(client(1));
  clients_.disconnect(client(2));
  // Nobody is live for either sweep. They lie 600 s apart, so a wait that begins at the first one
  // has passed the 540 s limit by the second.
  const LiveSet nobody;
  (void)sweep_circuits(at(1000), nobody, tables_, clients_, locks_.fn());
  (void)sweep_circuits(at(1600), nobody, tables_, clients_, locks_.fn());
  EXPECT_EQ(tables_.circuits.size(), 0u);
  EXPECT_EQ(tables_.pairs.size(), 0u);
  EXPECT_EQ(tables_.blind_pairs.size(), 0u);
  // Memberships, the per-source count and the shares are kept beside the rows, so a leak there
  // would go unseen if only the rows were counted.
  EXPECT_EQ(tables_.blind_memberships.size(), 0u);
  EXPECT_EQ(tables_.pending.asks().size(), 0u);
  EXPECT_EQ(tables_.pending.source_count_for_test(), 0u);
  EXPECT_TRUE(tables_.pair_shares.empty());
  EXPECT_EQ(gauge_delta(), 0);
}

}  // namespace
}  // namespace morvi::circuits
