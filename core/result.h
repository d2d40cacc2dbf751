/*
 * Holds either a success value or an error in one variant, with the value at index 0 and the error
 * at index 1. unexpected() wraps an error so that overload resolution sends it to the error
 * constructor instead of the value one. Every accessor asserts which side is held before reaching
 * into the variant. The void specialisation keeps a flag and a stored error in place of a variant.
 */
#pragma once
// A value or a typed error, in the shape of C++23's std::expected (which clang 14's
// libstdc++ support lacks, and the fuzz build uses clang).
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // in_place_index<0> keeps a value at index 0 even when T and E are the same type, where
  // constructing from the type alone would be ambiguous.
  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  // Moves the value out of an rvalue Result, leaving a moved-from T behind.
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// For operations that return nothing on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> e) : e_(std::move(e.error)), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }
  const E& error() const& { assert(!ok_); return e_; }
  E&& error() && { assert(!ok_); return std::move(e_); }

 private:
  // A successful Result still holds an E, so E must be default-constructible.
  E e_{};
  bool ok_ = true;
};

}  // namespace core
