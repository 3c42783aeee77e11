// Result<T, E>: an operation's value, or the one error that ended it.
//
// Errors travel as values across every module boundary; nothing throws out of
// a module. `Result<void, E>` carries only success or the error. `E` defaults
// to a plain Russian text, which is what most of the program hands to the
// window; modules with richer errors (the API client, the engine) name their
// own error type.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace korvel {

// The error of an operation whose only detail is a text for the user.
struct TextError {
  std::string text;
};

// Wraps an error so that `Result<T, E>` can be built from it even when T and E
// are the same type (a Result<std::string, std::string>, for example).
template <typename E>
struct Failure {
  E error;
};
template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T, typename E = TextError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U, E> && !std::is_convertible_v<U, T>>>
  Result(U error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename U>
  Result(Failure<U> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, E>>>
  Result(U error) : error_(std::move(error)), ok_(false) {}
  template <typename U>
  Result(Failure<U> f) : error_(std::move(f.error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace korvel

// Returns the error of `expr` from the enclosing function when it failed.
#define KORVEL_TRY(expr)                                    \
  do {                                                      \
    auto korvel_try_result_ = (expr);                       \
    if (!korvel_try_result_.ok())                           \
      return ::korvel::fail(std::move(korvel_try_result_).error()); \
  } while (0)
