#pragma once
// The process's secret keys behind the keyed tags: each is 32 bytes, fixed by its first use
// and never changed for the life of the process. Drawing one from the operating system can
// only fail by a panic ("OS randomness unavailable") in the caller that first needed it;
// concurrent first users wait for the one drawing. Callers hold no lock.

#include "base/blake3_hash.hpp"

namespace morvi::sessions {

// The identity-tag key (IdentityTag), drawn on first use unless set_tag_key fixed it first.
// The queue file stores it so that stored tags stay valid across restarts.
const Blake3Key& init_tag_key();

// Fixes the identity-tag key to `key` when nothing has fixed it yet and returns true;
// returns false and changes nothing when it is already fixed (drawn or set). The queue
// restore calls it before the first connection.
bool set_tag_key(const Blake3Key& key);

// The pair-tag key (PairTag and BlindTag).
const Blake3Key& init_pair_tag_key();

// The log-privacy key (log tags); it never leaves the process.
const Blake3Key& init_log_key();

}  // namespace morvi::sessions
