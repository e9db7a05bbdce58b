/*
 * Carries failure as a return value: fail() wraps a message in an Err, which converts implicitly
 * to the Result type of the function that returns it. KAVORA_TRY evaluates its expression once
 * and, on failure, moves the message into a new Err returned from the enclosing function; on
 * success it drops the value, so it suits calls made for their Status. Callers test the result
 * before reading either side.
 */
#pragma once
// Result<T, E>: a value or an error, shaped like C++23 std::expected.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/stop.hpp"

namespace kavora {

// Constructible from its error, so that both Err{e} and Err(e) build on every
// compiler (parenthesised initialisation of an aggregate is newer than some
// compilers this builds with).
template <class E>
struct Err {
  Err(E e) : error(std::move(e)) {}  // NOLINT
  E error;
};
template <class E>
Err(E) -> Err<E>;
inline Err<std::string> Err_(std::string s) { return Err<std::string>{std::move(s)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The alternative is chosen by position, not type, so Result<std::string>, where value and error
  // are both strings, stays unambiguous.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  bool ok() const noexcept { return has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  // The reference points into this result, so move the value out before a temporary result dies at
  // the end of the full expression.
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // On a result holding a value, std::get<1> throws std::bad_variant_access; check() guards only
  // the value side.
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  void check() const {
    if (v_.index() != 0) stop("called value() on an error result");
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  // Default construction means success, which is what `return {};` yields in a Status function.
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : err_(E(std::move(e.error))), has_err_(true) {}  // NOLINT

  bool has_value() const noexcept { return !has_err_; }
  bool ok() const noexcept { return !has_err_; }
  explicit operator bool() const noexcept { return !has_err_; }
  void value() const {
    if (has_err_) stop("called value() on an error result");
  }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  // Default-constructed on success, so E needs a default constructor; has_err_ alone decides the
  // state, and an empty message still counts as a failure.
  E err_{};
  bool has_err_ = false;
};

using Status = Result<void, std::string>;

inline Err<std::string> fail(std::string message) { return Err<std::string>{std::move(message)}; }

}  // namespace kavora

// Propagate an error result out of the current function.
#define KAVORA_TRY(expr)                                                         \
  do {                                                                           \
    auto&& kavora_try_r_ = (expr);                                               \
    if (!kavora_try_r_) return ::kavora::fail(std::move(kavora_try_r_).error()); \
  } while (0)
