#pragma once
// A bounded async queue: many senders, one receiver (the connection's writer, then the
// salvage that drains what is left). Items are moved in and out whole, so an item that owns
// its accounting (budget permits) releases it wherever it is finally dropped: written,
// refused, drained or left in a destroyed queue.
//
//   auto [tx, rx] = make_bounded_queue<Item>(256);
//   tx.try_push(item)            -> Result<void, PushError<Item>>   Full / Closed, never waits
//   co_await tx.push(item, &tok) -> Result<void, PushError<Item>>   waits for room; Closed / Cancelled
//   co_await rx.pop(&tok)        -> Result<Item, QueueError>        Closed (empty and closed) / Cancelled
//   rx.try_pop()                 -> Result<Item, QueueError>        Empty / Closed
//   rx.close(); rx.drain()       -> everything still queued, in order
//
// A refused push hands the item back inside the PushError. pop(&token) looks at the token
// first and only then at the queue, and never takes an item it does not return: prefer it to
// racing pop() against token.wait() with `||`, whose loser's result is thrown away.
//
// Closed means: the receiver closed the queue (or is gone) — senders are refused, the
// receiver still gets what is queued — or every sender is gone and the queue is empty.
// Senders parked in push() when the queue closes are refused with Closed.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "base/async_waiter.hpp"
#include "base/cancellation_token.hpp"
#include "base/result.hpp"

namespace morvi {

enum class QueueError {
  Full,       // try_push: no room now
  Empty,      // try_pop: nothing queued now
  Closed,     // see the header comment
  Cancelled,  // the wait was cancelled
};

// A refused push: why, and the item handed back.
template <class T>
class PushError {
 public:
  PushError() = default;
  PushError(QueueError reason, T item) : reason_(reason), item_(std::move(item)) {}
  QueueError reason() const { return reason_; }
  T& item() { return *item_; }
  T take_item() { return std::move(*item_); }

 private:
  QueueError reason_ = QueueError::Closed;
  std::optional<T> item_;
};

namespace detail {

template <class T>
class QueueState : public WaitCore {
 public:
  explicit QueueState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // A parked push: carries its item until it is moved into the queue.
  struct PushWaiter : Waiter {
    std::optional<T> item;
    bool pushed = false;
  };
  static constexpr std::size_t kPopSide = 0;
  static constexpr std::size_t kPushSide = 1;

  // Moves the item in, or hands it back with the reason.
  std::optional<PushError<T>> try_push(T& item, bool refuse_when_cancelled, const CancellationToken* cancel) {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (closed_) {
      return PushError<T>(QueueError::Closed, std::move(item));
    }
    if (refuse_when_cancelled && cancel != nullptr && cancel->is_cancelled()) {
      return PushError<T>(QueueError::Cancelled, std::move(item));
    }
    // Parked senders came first: a non-waiting sender does not overtake them.
    if (items_.size() >= capacity_ || !push_waiters_.empty()) {
      return PushError<T>(QueueError::Full, std::move(item));
    }
    items_.push_back(std::move(item));
    wake_receiver_locked(ready);
    return std::nullopt;
  }

  // Takes the front item; Empty or Closed when there is none. `cancel` is looked at first.
  Result<T, QueueError> try_pop(const CancellationToken* cancel) {
    ReadyList ready;
    std::unique_lock lock(mutex_);
    if (cancel != nullptr && cancel->is_cancelled()) {
      return fail(QueueError::Cancelled);
    }
    if (items_.empty()) {
      return fail(closed_ || senders_ == 0 ? QueueError::Closed : QueueError::Empty);
    }
    T item = std::move(items_.front());
    items_.pop_front();
    admit_parked_senders_locked(ready);
    return item;
  }

  std::vector<T> drain() {
    ReadyList ready;
    std::vector<T> out;
    std::lock_guard lock(mutex_);
    while (!items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      admit_parked_senders_locked(ready);
    }
    return out;
  }

  void close() {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    closed_ = true;
    while (!push_waiters_.empty()) {
      ready.add(push_waiters_.pop_front());  // not pushed: refused with Closed
    }
    while (!pop_waiters_.empty()) {
      ready.add(pop_waiters_.pop_front());
    }
  }

  // Closes and drops what is queued, outside the lock.
  void close_and_discard() {
    close();
    std::deque<T> discarded;
    std::lock_guard lock(mutex_);
    discarded.swap(items_);
    // discarded is destroyed after the lock is released (declared before it).
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void remove_sender() {
    ReadyList ready;
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) {
      while (!pop_waiters_.empty()) {
        ready.add(pop_waiters_.pop_front());
      }
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t capacity() const { return capacity_; }

  void start_wait(const WaiterPtr& w, ReadyList& ready) override {
    std::lock_guard lock(mutex_);
    if (w->cancel_requested) {
      ready.add(w, boost::asio::error::operation_aborted);
      return;
    }
    if (w->amount == kPopSide) {
      if (!items_.empty() || closed_ || senders_ == 0) {
        ready.add(w);
      } else {
        pop_waiters_.push_back(w);
      }
      return;
    }
    auto& pusher = static_cast<PushWaiter&>(*w);
    if (closed_) {
      ready.add(w);
    } else if (items_.size() < capacity_ && push_waiters_.empty()) {
      items_.push_back(std::move(*pusher.item));
      pusher.item.reset();
      pusher.pushed = true;
      ready.add(w);
      wake_receiver_locked(ready);
    } else {
      push_waiters_.push_back(w);
    }
  }

  void cancel_waiter(const WaiterPtr& w) override {
    cancel_in_list(mutex_, w->amount == kPopSide ? pop_waiters_ : push_waiters_, w);
  }

 private:
  // A parked pop only learns that something changed; it takes the item itself, so a pop
  // that is abandoned after being woken has taken nothing.
  void wake_receiver_locked(ReadyList& ready) {
    if (!pop_waiters_.empty()) {
      ready.add(pop_waiters_.pop_front());
    }
  }

  // Room was made: move parked senders' items in, in the order they parked.
  void admit_parked_senders_locked(ReadyList& ready) {
    while (items_.size() < capacity_ && !push_waiters_.empty()) {
      auto w = push_waiters_.pop_front();
      auto& pusher = static_cast<PushWaiter&>(*w);
      items_.push_back(std::move(*pusher.item));
      pusher.item.reset();
      pusher.pushed = true;
      ready.add(w);
    }
  }

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t senders_ = 0;
  WaitList pop_waiters_;
  WaitList push_waiters_;
};

}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (state_) state_->remove_sender();
  }

  // Never waits. Refused with Full (no room, or senders parked in push) or Closed.
  Result<void, PushError<T>> try_push(T item) {
    if (auto refused = state_->try_push(item, false, nullptr)) {
      return fail(std::move(*refused));
    }
    return {};
  }

  // Waits for room, in the order senders started waiting. Refused with Closed, or with
  // Cancelled on asio cancellation or when `cancel` fires before the item was queued.
  boost::asio::awaitable<Result<void, PushError<T>>> push(T item, const CancellationToken* cancel = nullptr) {
    auto state = state_;
    auto refused = state->try_push(item, true, cancel);
    if (!refused) {
      co_return Result<void, PushError<T>>();
    }
    if (refused->reason() != QueueError::Full) {
      co_return fail(std::move(*refused));
    }
    auto waiter = std::make_shared<typename detail::QueueState<T>::PushWaiter>();
    waiter->amount = detail::QueueState<T>::kPushSide;
    waiter->item.emplace(refused->take_item());
    const auto ec = co_await detail::await_waiter(state, waiter, cancel);
    if (waiter->pushed) {
      co_return Result<void, PushError<T>>();
    }
    co_return fail(PushError<T>(ec ? QueueError::Cancelled : QueueError::Closed, std::move(*waiter->item)));
  }

  bool is_closed() const { return state_->is_closed(); }
  std::size_t size() const { return state_->size(); }
  std::size_t capacity() const { return state_->capacity(); }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  // Closes the queue and drops what is left in it.
  ~QueueReceiver() {
    if (state_) state_->close_and_discard();
  }

  Result<T, QueueError> try_pop() { return state_->try_pop(nullptr); }

  // The next item. `cancel` is looked at before the queue, on every wake-up.
  boost::asio::awaitable<Result<T, QueueError>> pop(const CancellationToken* cancel = nullptr) {
    auto state = state_;
    for (;;) {
      auto item = state->try_pop(cancel);
      if (item || item.error() != QueueError::Empty) {
        co_return item;
      }
      auto waiter = std::make_shared<detail::Waiter>();
      waiter->amount = detail::QueueState<T>::kPopSide;
      if (co_await detail::await_waiter(state, waiter, cancel)) {
        co_return fail(QueueError::Cancelled);
      }
    }
  }

  // Refuses every later push; what is queued stays for pop/drain.
  void close() { state_->close(); }
  // Everything queued now, in order, without waiting.
  std::vector<T> drain() { return state_->drain(); }

  bool is_closed() const { return state_->is_closed(); }
  std::size_t size() const { return state_->size(); }
  std::size_t capacity() const { return state_->capacity(); }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue of `capacity` items (at least 1): one sender (copy it for more) and its receiver.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(std::move(state))};
}

}  // namespace morvi
