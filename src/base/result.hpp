#pragma once
// Result<T, E>: a value or an error value. Failures in this code base are values; this is
// the small stand-in for std::expected, which our C++20 toolchains do not offer.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace morvi {

template <class E>
struct Failure {
  E error;
};

// fail(e): the failed alternative of any Result whose error type is constructible from e.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                   !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> failure) : storage_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return storage_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(storage_); }
  const T& value() const& { assert(ok()); return std::get<0>(storage_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(storage_)); }
  E& error() & { assert(!ok()); return std::get<1>(storage_); }
  const E& error() const& { assert(!ok()); return std::get<1>(storage_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(storage_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> failure) : failed_(true), error_(std::move(failure.error)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  bool failed_ = false;
  E error_{};
};

using Status = Result<void, Error>;

}  // namespace morvi

// Returns the error of a failed Result from the enclosing function.
#define MORVI_TRY(expr)                                        \
  do {                                                         \
    auto morvi_try_result_ = (expr);                           \
    if (!morvi_try_result_) {                                  \
      return ::morvi::fail(std::move(morvi_try_result_).error()); \
    }                                                          \
  } while (0)
