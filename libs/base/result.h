// Failures as values.
//
// Every layer reports a step that can fail through Result<T>: a value or an English error message a
// person can act on. Exceptions stop at the edge where a library throws them. A broken invariant is a
// bug and is asserted instead; bad input from a peer, a file or a user never is.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  explicit operator bool() const noexcept { return v_.index() == 0; }
  bool ok() const noexcept { return v_.index() == 0; }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).message;
  }
  // The error itself, for passing up unchanged: `if (!r) return r.take_error();`
  Error take_error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  explicit operator bool() const noexcept { return !e_.has_value(); }
  bool ok() const noexcept { return !e_.has_value(); }
  void value() const { assert(ok()); }
  const std::string& error() const {
    assert(!ok());
    return e_->message;
  }
  Error take_error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  std::optional<Error> e_;
};

// Prefixes an error with context while keeping the cause: "reading keys/db: permission denied".
inline Error with_context(std::string_view context, const std::string& cause) {
  std::string m{context};
  m += ": ";
  m += cause;
  return Error{std::move(m)};
}

}  // namespace base

// Propagate a failed Result from the enclosing function that returns a Result of any type.
#define BASE_TRY(expr)                                  \
  do {                                                  \
    auto&& base_try_r_ = (expr);                        \
    if (!base_try_r_) return ::base::Error{base_try_r_.error()}; \
  } while (0)
