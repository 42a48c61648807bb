// A small result type: a value or an error. Failures cross module boundaries as values.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// Ends the process at once: message on stderr, no unwinding. Used for broken invariants.
[[noreturn]] inline void fail_fast(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

// Result<T, E>: holds a T or an E. Result<void, E> holds nothing or an E.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const {
    if (ok()) fail_fast("Result::error() on a value");
    return std::get<1>(v_);
  }
  E& error() {
    if (ok()) fail_fast("Result::error() on a value");
    return std::get<1>(v_);
  }

 private:
  T& checked() {
    if (!ok()) fail_fast("Result::value() on an error");
    return std::get<0>(v_);
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : e_(E(std::move(u.error))), has_error_(true) {}

  bool ok() const { return !has_error_; }
  explicit operator bool() const { return ok(); }
  const E& error() const {
    if (ok()) fail_fast("Result::error() on success");
    return e_;
  }

 private:
  E e_{};
  bool has_error_ = false;
};

}  // namespace base
