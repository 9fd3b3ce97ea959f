// A value together with an error: exactly one of the two is present.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace quillon::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
    if (err_.ok()) err_ = Error::Internal("result constructed from a success error without a value");
  }

  bool ok() const noexcept { return value_.has_value(); }
  const Error& error() const noexcept { return err_; }

  // Access to the value; only valid when ok().
  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The value, or a fallback when there is none.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  void IgnoreError() const noexcept {}

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace quillon::base
