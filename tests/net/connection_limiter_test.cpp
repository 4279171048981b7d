// Admission under the total, per-address (IPv4 or IPv6 /64) and per-/48 caps, the keys it
// counts under (checked with b3sum), and release of permits from many threads.
#include "net/connection_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "tests/support/b3sum_oracle.hpp"

namespace morvi::net {
namespace {

using testing_support::b3sum_keyed;

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

Blake3Key test_key() {
  Blake3Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x77 + 13 * i);
  return key;
}

std::shared_ptr<ConnectionLimiter> limiter(std::uint64_t max, std::uint64_t per_ip, std::uint64_t per_prefix) {
  return ConnectionLimiter::create(LimiterCaps{max, per_ip, per_prefix});
}

// The label of a refusal, or "admitted" (the permit is then kept in `held`).
std::string try_admit(ConnectionLimiter& l, const char* peer, std::vector<ConnectionPermit>& held) {
  auto result = l.admit(ip(peer));
  if (!result) return std::string(admission_refusal_label(result.error()));
  held.push_back(std::move(result).value());
  return "admitted";
}

TEST(ConnectionLimiter, TotalCapRefusesUntilAPermitIsDropped) {
  auto l = limiter(1, 0, 0);
  std::vector<ConnectionPermit> held;
  EXPECT_EQ(try_admit(*l, "192.0.2.1", held), "admitted");
  EXPECT_EQ(try_admit(*l, "198.51.100.2", held), "max_connections");
  held.clear();
  EXPECT_EQ(l->counts().total, 0u);
  EXPECT_EQ(try_admit(*l, "198.51.100.2", held), "admitted");
}

struct Step {
  const char* peer;
  const char* outcome;
};

struct ScenarioCase {
  const char* name;
  LimiterCaps caps;
  std::vector<Step> steps;  // admitted permits stay held until the scenario ends
};

class LimiterScenario : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(LimiterScenario, Outcomes) {
  const auto& c = GetParam();
  auto l = ConnectionLimiter::create(c.caps);
  std::vector<ConnectionPermit> held;
  for (const auto& step : c.steps) EXPECT_EQ(try_admit(*l, step.peer, held), step.outcome) << step.peer;
  held.clear();
  const auto counts = l->counts();
  EXPECT_EQ(counts.total, 0u);
  EXPECT_EQ(counts.per_ip_entries, 0u);
  EXPECT_EQ(counts.per_prefix_entries, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LimiterScenario,
    ::testing::Values(
        // Two peers of one /64 share a count; another /64 of the same /48 has its own.
        ScenarioCase{"PerIpSharedBySlash64",
                     {100, 2, 0},
                     {{"2001:db8:1:2::1", "admitted"},
                      {"2001:db8:1:2:ffff::9", "admitted"},
                      {"2001:db8:1:2::3", "per_ip_cap"},
                      {"2001:db8:1:3::1", "admitted"}}},
        ScenarioCase{"Ipv4AndMappedShareOneCount",
                     {100, 1, 0},
                     {{"192.0.2.7", "admitted"}, {"::ffff:192.0.2.7", "per_ip_cap"}, {"192.0.2.8", "admitted"}}},
        ScenarioCase{"MappedFirstThenIpv4",
                     {100, 1, 1},
                     {{"::ffff:192.0.2.7", "admitted"}, {"192.0.2.7", "per_ip_cap"}}},
        ScenarioCase{"PerPrefixCapsTheSlash48",
                     {100, 0, 1},
                     {{"2001:db8:1:2::1", "admitted"},
                      {"2001:db8:1:ffff::1", "per_prefix_cap"},
                      {"2001:db8:2::1", "admitted"}}},
        // IPv4 peers and IPv4-mapped peers are never counted per prefix.
        ScenarioCase{"Ipv4NeverCountedPerPrefix",
                     {100, 0, 1},
                     {{"192.0.2.7", "admitted"}, {"192.0.2.7", "admitted"}, {"::ffff:192.0.2.7", "admitted"}}},
        // Every check that fails at once reports the first in order: total, prefix, address.
        ScenarioCase{"PrefixReportedBeforeAddress",
                     {100, 1, 1},
                     {{"2001:db8:1:2::1", "admitted"}, {"2001:db8:1:2::2", "per_prefix_cap"}}},
        ScenarioCase{"TotalReportedFirst",
                     {1, 1, 1},
                     {{"2001:db8:1:2::1", "admitted"}, {"2001:db8:1:2::2", "max_connections"}}},
        // A refusal by the prefix cap changes no count: the address is still admissible later.
        ScenarioCase{"PrefixRefusalCountsNothing",
                     {2, 2, 1},
                     {{"2001:db8:1:2::1", "admitted"},
                      {"2001:db8:1:9::1", "per_prefix_cap"},
                      {"192.0.2.1", "admitted"},
                      {"192.0.2.2", "max_connections"}}},
        ScenarioCase{"CapsOffCountOnlyTotal",
                     {3, 0, 0},
                     {{"2001:db8::1", "admitted"},
                      {"2001:db8::1", "admitted"},
                      {"192.0.2.1", "admitted"},
                      {"192.0.2.1", "max_connections"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The admission keys are BLAKE3 keyed with the limiter's key over a marker byte and the
// address bytes: 0x04 + IPv4, 0x06 + the /64, 0x30 + the /48.
TEST(ConnectionLimiter, AdmissionKeysMatchB3sum) {
  const Blake3Key key = test_key();
  auto l = ConnectionLimiter::create_with_key(key, LimiterCaps{10, 5, 5});
  ASSERT_EQ(l->key(), key);

  auto v4 = l->admit(ip("192.0.2.7"));
  ASSERT_TRUE(v4.ok());
  const std::string expected_v4 = b3sum_keyed(key, Bytes{0x04, 192, 0, 2, 7});
  ASSERT_FALSE(expected_v4.empty()) << "b3sum not available";
  EXPECT_EQ(to_hex(*v4->per_ip_key()), expected_v4);
  EXPECT_FALSE(v4->per_prefix_key().has_value());

  auto mapped = l->admit(ip("::ffff:192.0.2.7"));
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(to_hex(*mapped->per_ip_key()), expected_v4);
  EXPECT_FALSE(mapped->per_prefix_key().has_value());

  auto v6 = l->admit(ip("2001:db8:abcd:12:3456:789a:bcde:f012"));
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(to_hex(*v6->per_ip_key()),
            b3sum_keyed(key, Bytes{0x06, 0x20, 0x01, 0x0D, 0xB8, 0xAB, 0xCD, 0x00, 0x12}));
  EXPECT_EQ(to_hex(*v6->per_prefix_key()), b3sum_keyed(key, Bytes{0x30, 0x20, 0x01, 0x0D, 0xB8, 0xAB, 0xCD}));

  EXPECT_EQ(l->counts().total, 3u);
  EXPECT_EQ(l->counts().per_ip_entries, 2u);
  EXPECT_EQ(l->counts().per_prefix_entries, 1u);
}

TEST(ConnectionLimiter, NoKeysWhenAddressCapsAreOff) {
  auto l = limiter(10, 0, 0);
  auto permit = l->admit(ip("2001:db8::1"));
  ASSERT_TRUE(permit.ok());
  EXPECT_FALSE(permit->per_ip_key().has_value());
  EXPECT_FALSE(permit->per_prefix_key().has_value());
  EXPECT_EQ(l->counts().per_ip_entries, 0u);
}

TEST(ConnectionLimiter, EntryGoesWhenTheLastConnectionOfAnAddressCloses) {
  auto l = limiter(10, 3, 3);
  std::vector<ConnectionPermit> held;
  ASSERT_EQ(try_admit(*l, "2001:db8::1", held), "admitted");
  ASSERT_EQ(try_admit(*l, "2001:db8::2", held), "admitted");
  held.pop_back();
  EXPECT_EQ(l->counts().per_ip_entries, 1u);
  EXPECT_EQ(l->counts().per_prefix_entries, 1u);
  held.pop_back();
  EXPECT_EQ(l->counts().per_ip_entries, 0u);
  EXPECT_EQ(l->counts().per_prefix_entries, 0u);
  EXPECT_EQ(l->counts().total, 0u);
}

// A permit is released exactly once: moving it carries the hold, and assigning over a live
// permit releases the old one.
TEST(ConnectionLimiter, MovedPermitsReleaseOnce) {
  auto l = limiter(2, 2, 0);
  auto a = l->admit(ip("192.0.2.1"));
  auto b = l->admit(ip("192.0.2.1"));
  ASSERT_TRUE(a.ok() && b.ok());
  ConnectionPermit moved(std::move(a).value());
  EXPECT_EQ(l->counts().total, 2u);
  moved = std::move(b).value();
  EXPECT_EQ(l->counts().total, 1u);
  { ConnectionPermit gone(std::move(moved)); }
  EXPECT_EQ(l->counts().total, 0u);
  EXPECT_EQ(l->counts().per_ip_entries, 0u);
}

// The permit keeps the limiter alive after every other handle is gone.
TEST(ConnectionLimiter, PermitOutlivesOtherHandles) {
  auto l = limiter(1, 1, 1);
  auto permit = l->admit(ip("2001:db8::1"));
  ASSERT_TRUE(permit.ok());
  std::weak_ptr<ConnectionLimiter> weak = l;
  l.reset();
  EXPECT_FALSE(weak.expired());
  { ConnectionPermit last(std::move(permit).value()); }
  EXPECT_TRUE(weak.expired());
}

// Admission on one thread, releases on many: permits handed to worker threads and dropped
// there while admission goes on never lose or double a count, and the caps hold throughout.
TEST(ConnectionLimiter, ConcurrentReleasesKeepCountsExact) {
  constexpr std::uint64_t kMax = 64;
  constexpr int kWorkers = 16;
  constexpr int kAdmissions = 20000;
  auto l = limiter(kMax, 8, 16);
  const char* peers[] = {"192.0.2.1", "::ffff:192.0.2.1", "192.0.2.2", "2001:db8:1:1::1",
                         "2001:db8:1:2::1", "2001:db8:2::1", "198.51.100.7", "2001:db8:1:1::ff"};

  std::mutex queue_mutex;
  std::vector<ConnectionPermit> queue;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> released{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        std::optional<ConnectionPermit> permit;
        {
          std::lock_guard lock(queue_mutex);
          if (!queue.empty()) {
            permit.emplace(std::move(queue.back()));
            queue.pop_back();
          }
        }
        if (permit) {
          permit.reset();  // released on this worker thread
          released.fetch_add(1);
        } else if (done.load()) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }

  std::uint64_t admitted = 0;
  for (int i = 0; i < kAdmissions; ++i) {
    auto result = l->admit(ip(peers[i % std::size(peers)]));
    if (result) {
      ++admitted;
      EXPECT_LE(l->counts().total, kMax);
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(result).value());
    }
  }
  done.store(true);
  for (auto& t : workers) t.join();

  EXPECT_GT(admitted, 0u);
  EXPECT_EQ(released.load(), admitted);
  const auto counts = l->counts();
  EXPECT_EQ(counts.total, 0u);
  EXPECT_EQ(counts.per_ip_entries, 0u);
  EXPECT_EQ(counts.per_prefix_entries, 0u);
}

}  // namespace
}  // namespace morvi::net
