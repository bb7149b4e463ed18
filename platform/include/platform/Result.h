#pragma once
// The one way the platform layer reports failure: a value, or the errno (<cerrno> symbol)
// of what failed, with an optional sentence naming the step. Libraries turn a failed
// Result into the error types their own callers expect at their edge.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

#include "platform/System.h"

namespace Platform {

/// A failure: an errno (never 0) and, where the errno alone would not say what failed,
/// the step ("Binding /run/x.sock"). Converts to a failed Result of any type.
struct Failure {
  explicit Failure(int code, std::string step = {}) : code(code), step(std::move(step)) { assert(code != 0); }
  int code;
  std::string step;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : held_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return held_.index() == 0; }
  explicit operator bool() const { return ok(); }

  /// The value; only when `ok()`.
  T& value() & { return *std::get_if<0>(&held_); }
  const T& value() const& { return *std::get_if<0>(&held_); }
  T&& value() && { return std::move(*std::get_if<0>(&held_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  /// The errno of the failure; 0 when `ok()`.
  int error() const { return ok() ? 0 : std::get_if<1>(&held_)->code; }
  /// The failure as a sentence: the step, if any, then the system's text for the errno
  /// ("Binding /run/x.sock: Address already in use"). Empty when `ok()`.
  std::string errorText() const {
    if (ok()) return {};
    const Failure& failure = *std::get_if<1>(&held_);
    const std::string text = Platform::errorText(failure.code);
    return failure.step.empty() ? text : failure.step + ": " + text;
  }

 private:
  std::variant<T, Failure> held_;
};

}  // namespace Platform
