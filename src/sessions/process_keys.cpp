#include "sessions/process_keys.hpp"

#include <atomic>
#include <mutex>

#include "base/random.hpp"

namespace morvi::sessions {
namespace {

constexpr const char* kRandomnessPanic = "OS randomness unavailable";

// A set-once cell. Readers after the fill see one acquire load; the mutex only orders the
// first users. A draw that panics leaves the cell empty, so a later use may try again.
class KeyCell {
 public:
  const Blake3Key& get_or_draw() {
    if (filled_.load(std::memory_order_acquire)) return key_;
    std::lock_guard lock(mutex_);
    if (!filled_.load(std::memory_order_relaxed)) {
      key_ = random_array<32>(kRandomnessPanic);
      filled_.store(true, std::memory_order_release);
    }
    return key_;
  }

  bool set_if_empty(const Blake3Key& key) {
    std::lock_guard lock(mutex_);
    if (filled_.load(std::memory_order_relaxed)) return false;
    key_ = key;
    filled_.store(true, std::memory_order_release);
    return true;
  }

 private:
  std::atomic<bool> filled_{false};
  std::mutex mutex_;
  Blake3Key key_{};
};

// Never destroyed: detached tasks may still compute tags while the process exits.
KeyCell& tag_key_cell() {
  static auto* cell = new KeyCell();
  return *cell;
}
KeyCell& pair_tag_key_cell() {
  static auto* cell = new KeyCell();
  return *cell;
}
KeyCell& log_key_cell() {
  static auto* cell = new KeyCell();
  return *cell;
}

}  // namespace

const Blake3Key& init_tag_key() { return tag_key_cell().get_or_draw(); }
bool set_tag_key(const Blake3Key& key) { return tag_key_cell().set_if_empty(key); }
const Blake3Key& init_pair_tag_key() { return pair_tag_key_cell().get_or_draw(); }
const Blake3Key& init_log_key() { return log_key_cell().get_or_draw(); }

}  // namespace morvi::sessions
