// Result<T>: a value or an Error. Callers check ok() and either use value()
// or pass error() on with context.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "platform/core/error.h"

namespace platform::core {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {   // NOLINT: implicit by design
    assert(std::get<Error>(v_) && "Result built from a success Error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // The error; success when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }
  T value_or(T fallback) && { return ok() ? std::move(*this).value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform::core
