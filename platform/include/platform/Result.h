#pragma once
// The one way the platform layer reports failure: a value, or the errno (<cerrno> symbol)
// of what failed, with an optional sentence naming the step. Libraries turn a failed
// Result into the error types their own callers expect at their edge.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace Platform {

/// A failure: an errno (never 0) and, where the errno alone would not say what failed,
/// the step ("Binding /run/x.sock"). Converts to a failed Result of any type.
struct Failure {
  explicit Failure(int code, std::string step = {}) : code(code), step(std::move(step)) { assert(code != 0); }
  int code;
  std::string step;

  /// The step, if any, then the system's text for the errno
  /// ("Binding /run/x.sock: Address already in use").
  std::string text() const;
};

/// Ends the process with a message on standard error that names `failure`: the value of
/// a failed Result was asked for, a fault in the caller. Called in every build.
[[noreturn]] void valueOfFailure(const Failure& failure);

/// A value or a Failure. Asking a failure for its value (`value()`, `*`, `->`) ends the
/// process with a message that names the failure, in every build: check `ok()` first.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : held_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return held_.index() == 0; }
  explicit operator bool() const { return ok(); }

  /// The value; on a failure the process ends (see above).
  T& value() & { return *held(); }
  const T& value() const& { return *held(); }
  T&& value() && { return std::move(*held()); }
  T* operator->() { return held(); }
  const T* operator->() const { return held(); }
  T& operator*() & { return *held(); }
  const T& operator*() const& { return *held(); }

  /// The value, or `fallback` on a failure: for callers to whom a failure and an empty
  /// answer mean the same.
  T value_or(T fallback) const& { return ok() ? *held() : std::move(fallback); }
  T value_or(T fallback) && { return ok() ? std::move(*held()) : std::move(fallback); }

  /// The errno of the failure; 0 when `ok()`.
  int error() const { return ok() ? 0 : std::get_if<1>(&held_)->code; }
  /// The failure as a sentence (see Failure::text); empty when `ok()`.
  std::string errorText() const { return ok() ? std::string() : std::get_if<1>(&held_)->text(); }

 private:
  const T* held() const {
    if (const T* value = std::get_if<0>(&held_)) [[likely]]
      return value;
    valueOfFailure(*std::get_if<1>(&held_));
  }
  T* held() { return const_cast<T*>(std::as_const(*this).held()); }

  std::variant<T, Failure> held_;
};

}  // namespace Platform
