#pragma once
// The parking place shared by the async primitives (semaphore, mutex, cancellation token,
// bounded queue). A waiter is one suspended coroutine; its owner keeps waiters in a FIFO
// list under the owner's own std::mutex and decides, under that mutex, when a waiter is
// served or abandoned. Completion is always posted to the waiter's executor, never run
// inline, so a release on one thread does not run another task's code on its stack.
//
// A wait can be abandoned two ways, both safe from any thread:
//   - asio cancellation through the coroutine's cancellation slot (asio's `||` operator,
//     bind_cancellation_slot, co_spawn cancellation);
//   - a CancellationToken passed to the wait.
// Whichever comes first under the owner's mutex wins: a waiter is either served or
// abandoned, never both, so no permit, lock or item is ever lost in the race.
//
// A parked coroutine is owned by the primitive's list, not by its execution context, and
// its frame usually holds that primitive: a cycle that nothing would free if the context
// were destroyed with the coroutine still parked. Every parked waiter is therefore also
// listed with its executor's execution context, whose shutdown abandons it; the completion
// it then posts is destroyed with the context's other pending handlers, and the coroutine
// frames with it.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace morvi {

class CancellationToken;

// Why a wait ended without its result.
enum class WaitError {
  Cancelled,  // the wait was cancelled (asio cancellation or the given token)
  TimedOut,   // the deadline passed before the wait was served
};

namespace detail {

class ParkedList;
class WaitCore;

struct Waiter : std::enable_shared_from_this<Waiter> {
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter();

  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  boost::asio::any_io_executor executor;  // tracks work so run() does not return while parked
  std::list<std::shared_ptr<Waiter>>::iterator position;
  bool queued = false;            // in its owner's list
  bool done = false;              // served or abandoned; owner's mutex
  bool cancel_requested = false;  // cancelled before it was queued; owner's mutex
  std::size_t amount = 0;         // owner-defined (permits wanted, queue side)

  // Set when the wait starts, before the owner sees the waiter.
  std::weak_ptr<WaitCore> owner;
  std::shared_ptr<ParkedList> parked_list;  // of the executor's execution context
  // Guarded by the ParkedList's mutex.
  Waiter* parked_prev = nullptr;
  Waiter* parked_next = nullptr;
  bool parked = false;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// FIFO of waiters; guarded by the owner's mutex.
class WaitList {
 public:
  void push_back(const WaiterPtr& w);
  // Unlinks w when it is queued; false otherwise.
  bool remove(Waiter& w);
  WaiterPtr pop_front();
  const WaiterPtr& front() const { return list_.front(); }
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

 private:
  std::list<WaiterPtr> list_;
};

// Waiters whose completion was decided under a lock; completed after the lock is released.
class ReadyList {
 public:
  ReadyList() = default;
  ReadyList(const ReadyList&) = delete;
  ReadyList& operator=(const ReadyList&) = delete;
  ~ReadyList() { flush(); }
  // Marks w done (caller holds the owner's mutex) and schedules its completion.
  void add(const WaiterPtr& w, boost::system::error_code ec = {});
  // Posts every scheduled completion. Call after releasing the owner's mutex.
  void flush();

 private:
  std::vector<std::pair<WaiterPtr, boost::system::error_code>> items_;
};

// The state object of a primitive that parks waiters.
class WaitCore {
 public:
  virtual ~WaitCore() = default;
  // Under the owner's mutex: serve w at once (ready.add), or queue it. A waiter with
  // cancel_requested must be completed with operation_aborted.
  virtual void start_wait(const WaiterPtr& w, ReadyList& ready) = 0;
  // From any thread: abandon w unless it is already done. When w is not queued yet,
  // set cancel_requested so that start_wait aborts it.
  virtual void cancel_waiter(const WaiterPtr& w) = 0;
};

// Suspends until w is completed. Returns the completion's error: empty when served,
// operation_aborted when abandoned (asio cancellation or `cancel`).
boost::asio::awaitable<boost::system::error_code> await_waiter(std::shared_ptr<WaitCore> core,
                                                               WaiterPtr w,
                                                               const CancellationToken* cancel);

// The usual body of WaitCore::cancel_waiter for owners with one list: under `mutex`,
// abandon w if it is queued in `list`, or mark it for start_wait.
void cancel_in_list(std::mutex& mutex, WaitList& list, const WaiterPtr& w);

}  // namespace detail
}  // namespace morvi
