#include "base/async_waiter.hpp"

#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/cancellation_token.hpp"

namespace morvi::detail {
namespace asio = boost::asio;
using boost::system::error_code;

// The waiters parked in one execution context (intrusive, so listing one costs no
// allocation). Shared with the waiters so that one ending late never touches a destroyed
// service.
class ParkedList {
 public:
  // False once the context has shut down: the wait then stays unlisted.
  bool add(Waiter& w) {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return false;
    }
    w.parked_prev = nullptr;
    w.parked_next = head_;
    if (head_ != nullptr) {
      head_->parked_prev = &w;
    }
    head_ = &w;
    w.parked = true;
    return true;
  }

  void remove(Waiter& w) {
    std::lock_guard lock(mutex_);
    unlink_locked(w);
  }

  // Closes the list and takes out the next waiter still alive; none when empty.
  WaiterPtr take_for_shutdown() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    while (head_ != nullptr) {
      Waiter& w = *head_;
      unlink_locked(w);
      // A waiter whose last owner is already in its destructor is skipped: nothing of it
      // is left to abandon.
      if (WaiterPtr alive = w.weak_from_this().lock()) {
        return alive;
      }
    }
    return nullptr;
  }

 private:
  void unlink_locked(Waiter& w) {
    if (!w.parked) {
      return;
    }
    if (w.parked_prev != nullptr) {
      w.parked_prev->parked_next = w.parked_next;
    } else {
      head_ = w.parked_next;
    }
    if (w.parked_next != nullptr) {
      w.parked_next->parked_prev = w.parked_prev;
    }
    w.parked_prev = nullptr;
    w.parked_next = nullptr;
    w.parked = false;
  }

  std::mutex mutex_;
  Waiter* head_ = nullptr;
  bool closed_ = false;
};

namespace {

// Abandons the waits still parked when their execution context shuts down. Services shut
// down before the context destroys its pending handlers, so the completions posted here
// are destroyed with those (a shut-down strand destroys them at once).
class ParkedWaits final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ParkedWaits(asio::execution_context& context) : asio::execution_context::service(context) {}
  const std::shared_ptr<ParkedList>& list() const { return list_; }

 private:
  void shutdown() override {
    while (WaiterPtr w = list_->take_for_shutdown()) {
      if (auto core = w->owner.lock()) {
        core->cancel_waiter(w);
      }
    }
  }

  std::shared_ptr<ParkedList> list_ = std::make_shared<ParkedList>();
};

asio::execution_context::id ParkedWaits::id;

}  // namespace

Waiter::~Waiter() {
  if (parked_list) {
    parked_list->remove(*this);
  }
}

void WaitList::push_back(const WaiterPtr& w) {
  w->position = list_.insert(list_.end(), w);
  w->queued = true;
}

bool WaitList::remove(Waiter& w) {
  if (!w.queued) {
    return false;
  }
  w.queued = false;
  list_.erase(w.position);
  return true;
}

WaiterPtr WaitList::pop_front() {
  WaiterPtr w = std::move(list_.front());
  list_.pop_front();
  w->queued = false;
  return w;
}

void ReadyList::add(const WaiterPtr& w, error_code ec) {
  w->done = true;
  items_.emplace_back(w, ec);
}

void ReadyList::flush() {
  // The handler and executor are only touched by whoever marked the waiter done, and that
  // happened under the owner's mutex after start_wait stored them: no further locking.
  auto items = std::move(items_);
  items_.clear();
  for (auto& [w, ec] : items) {
    if (w->parked_list) {
      w->parked_list->remove(*w);
    }
    auto handler = std::move(w->handler);
    auto executor = std::move(w->executor);
    asio::post(executor, [handler = std::move(handler), ec = ec]() mutable { std::move(handler)(ec); });
  }
}

void cancel_in_list(std::mutex& mutex, WaitList& list, const WaiterPtr& w) {
  ReadyList ready;
  std::lock_guard lock(mutex);
  if (w->done) {
    return;
  }
  if (!list.remove(*w)) {
    w->cancel_requested = true;
    return;
  }
  ready.add(w, asio::error::operation_aborted);
  // ready flushes after the lock is released (declared before it).
}

namespace {

// Installed in the coroutine's cancellation slot. It may outlive the wait (the slot keeps it
// until the next operation replaces it), so it holds the waiter weakly: a waiter that is
// gone is no longer queued and there is nothing to cancel.
struct SlotCanceller {
  std::shared_ptr<WaitCore> core;
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) {
      return;
    }
    if (auto w = waiter.lock()) {
      core->cancel_waiter(w);
    }
  }
};

struct StartWait {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<WaitCore> core, WaiterPtr w) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    w->executor = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    // Boost 1.81's any_completion_handler move assignment recurses without end (it copies
    // from an lvalue through the wrapping constructor); construct and swap instead.
    boost::asio::any_completion_handler<void(error_code)> erased(std::forward<Handler>(handler));
    w->handler.swap(erased);
    if (slot.is_connected()) {
      slot.template emplace<SlotCanceller>(SlotCanceller{core, w});
    }
    w->owner = core;
    auto& context = asio::query(w->executor, asio::execution::context_as<asio::execution_context&>);
    const auto& list = asio::use_service<ParkedWaits>(context).list();
    if (list->add(*w)) {
      w->parked_list = list;
    }
    ReadyList ready;
    core->start_wait(w, ready);
  }
};

}  // namespace

asio::awaitable<error_code> await_waiter(std::shared_ptr<WaitCore> core, WaiterPtr w,
                                         const CancellationToken* cancel) {
  CancelCallback registration;
  if (cancel != nullptr) {
    registration = cancel->on_cancel([core, weak = std::weak_ptr<Waiter>(w)] {
      if (auto waiter = weak.lock()) {
        core->cancel_waiter(waiter);
      }
    });
  }
  try {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(StartWait{}, token, core, w);
    co_return ec;
  } catch (const boost::system::system_error&) {
    // The coroutine was cancelled before the wait began (asio's throw_if_cancelled).
    co_return error_code(asio::error::operation_aborted);
  }
}

}  // namespace morvi::detail
