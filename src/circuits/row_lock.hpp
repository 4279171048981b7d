#pragma once
// Runs work under a row's pair lock when the lock is free right now, never waiting:
// kind 1 in the blind lock table, any other kind in the pair lock table. Answers false,
// without running the work, when the lock is busy. The circuit admission and the sweep use
// it where they need a second pair's lock, so they can never wait on each other.

#include <functional>

#include "circuits/circuit_model.hpp"

namespace morvi::circuits {

using TryWithRowLock = std::function<bool(const AskKey& row, const std::function<void()>& work)>;

// The process-wide lock tables' version (try_lock_row); the work runs with the guard held
// and the guard is released when it returns, also by an exception.
bool try_with_row_lock(const AskKey& row, const std::function<void()>& work);

inline TryWithRowLock process_row_locks() { return &try_with_row_lock; }

}  // namespace morvi::circuits
