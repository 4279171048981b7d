#pragma once
// BlindAskWindow: one connection's recent asks of both kinds (0 circuit ask keyed by the
// target's IdentityTag, 1 blinded ask keyed by its BlindTag), with a token bucket for
// blinded asks. The two kinds have separate limits but age out of one window together,
// oldest first, after 540 s. Lives in the connection's record and is changed only while
// that record is held for writing.

#include <cstdint>
#include <optional>
#include <vector>

#include "circuits/circuit_model.hpp"

namespace morvi::circuits {

enum class WindowResult : std::uint8_t { Duplicate = 0, Added = 1, Refused = 2 };

inline constexpr std::uint8_t kCircuitAskEntry = 0;
inline constexpr std::uint8_t kBlindAskEntry = 1;

struct BucketSettings {
  std::uint32_t burst = 0;   // blind_ask_burst
  std::uint32_t refill = 0;  // blind_ask_refill_per_sec
};

class BlindAskWindow {
 public:
  struct Entry {
    std::uint8_t kind = 0;
    ByteArray<32> key{};
    Instant asked_at{};
  };

  // Ages the window, then: Duplicate when the same kind and key is in it (no token spent);
  // Refused when `limit` entries of the kind are in it, or when the bucket (given for
  // blinded asks) has no token ("blind_ask_rate" counted); else appends and answers Added.
  WindowResult admit(Instant now, std::uint8_t kind, const ByteArray<32>& key, std::uint64_t limit,
                     const std::optional<BucketSettings>& bucket);
  // Removes the newest entry when it is exactly (kind, key); the token is not given back.
  void undo_last(std::uint8_t kind, const ByteArray<32>& key);
  // Removes every entry with (kind, key), keeping the others in order.
  void remove_matching(std::uint8_t kind, const ByteArray<32>& key);
  // Drops entries from the oldest end while they are more than 540 s old.
  void trim(Instant now);

  const std::vector<Entry>& entries() const { return entries_; }
  double tokens() const { return tokens_; }

 private:
  // Oldest first. A vector, not a deque: an empty deque holds a block of its own, and every
  // connection has a window.
  std::vector<Entry> entries_;
  double tokens_ = 0;
  double capacity_ = 1;
  double refill_per_sec_ = 1;
  std::optional<Instant> last_refill_;
};

}  // namespace morvi::circuits
