#pragma once
// A first-in first-out queue over one array that doubles when it is full and is reused as it
// drains: once it has grown to what its user keeps at a time, pushing and popping allocate
// nothing.

#include <cstddef>
#include <memory>
#include <utility>

namespace morvi {

template <class T>
class FifoRing {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }
  // The i-th oldest item.
  T& operator[](std::size_t i) { return slots_[(head_ + i) & (capacity_ - 1)]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (capacity_ - 1)]; }

  void push_back(T value) {
    if (size_ == capacity_) grow();
    (*this)[size_] = std::move(value);
    ++size_;
  }
  // The slot is reset, so that what the item holds goes with it.
  void pop_front() {
    slots_[head_] = T{};
    drop_front();
  }
  // The oldest item leaves as it is: for items that hold nothing any more (their slot is
  // overwritten by a later push).
  void drop_front() {
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
  }
  void clear() {
    while (!empty()) pop_front();
  }
  // Empty, and the array given back.
  void release() {
    slots_.reset();
    capacity_ = head_ = size_ = 0;
  }

 private:
  static constexpr std::size_t kFirst = 8;

  void grow() {
    const std::size_t capacity = capacity_ == 0 ? kFirst : 2 * capacity_;
    auto slots = std::make_unique<T[]>(capacity);
    for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move((*this)[i]);
    slots_ = std::move(slots);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::size_t capacity_ = 0;  // a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace morvi
