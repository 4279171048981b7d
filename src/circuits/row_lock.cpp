/*
 * Makes one attempt at the row's lock and turns a busy result into false before touching the work.
 */
#include "circuits/row_lock.hpp"

#include "circuits/pair_locks.hpp"

namespace morvi::circuits {

bool try_with_row_lock(const AskKey& row, const std::function<void()>& work) {
  RowLock lock = try_lock_row(row.kind, row.tag);
  if (lock.kind == RowLock::Kind::Busy) {
    return false;
  }
  work();
  return true;
}

}  // namespace morvi::circuits
