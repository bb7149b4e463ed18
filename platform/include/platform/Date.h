#pragma once
// A point in time as seconds since 2001-01-01T00:00:00Z (the reference date of the
// stored forms), with the clocks that produce it. Clocks are plain callables so that
// every operation that takes a `now` can be driven by a test.
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

struct Date {
  /// Seconds between 1970-01-01 and 2001-01-01 (UTC).
  static constexpr double unixEpochOffset = 978307200.0;

  double secondsSinceReferenceDate = 0;

  constexpr Date() = default;
  constexpr explicit Date(double seconds) : secondsSinceReferenceDate(seconds) {}

  static constexpr Date fromUnix(double unixSeconds) { return Date(unixSeconds - unixEpochOffset); }
  constexpr double unixSeconds() const { return secondsSinceReferenceDate + unixEpochOffset; }

  /// Seconds plus nanoseconds / 1e9 since 1970, in double precision.
  static Date fromTimespec(const timespec& ts);
  /// Whole seconds towards negative infinity, nanoseconds in [0, 1e9).
  timespec toTimespec() const;

  /// "2026-12-16T10:39:09Z": whole seconds (fraction dropped towards negative infinity), UTC.
  std::string iso8601() const;
  /// Reads the form above ("Z" or a "+hh:mm"/"-hh:mm" offset, optional fraction); absent when malformed.
  static std::optional<Date> fromISO8601(std::string_view text);

  constexpr Date operator+(double seconds) const { return Date(secondsSinceReferenceDate + seconds); }
  constexpr Date operator-(double seconds) const { return Date(secondsSinceReferenceDate - seconds); }
  constexpr double operator-(Date other) const { return secondsSinceReferenceDate - other.secondsSinceReferenceDate; }
  constexpr auto operator<=>(const Date&) const = default;
};

/// The wall clock, as `Date`.
using WallClock = std::function<Date()>;
/// A monotonic clock in seconds since an arbitrary origin (for budgets and deadlines).
using MonotonicClock = std::function<double()>;

/// The system's wall clock (CLOCK_REALTIME).
Date wallNow();
/// The system's uptime clock (CLOCK_MONOTONIC), in seconds.
double monotonicNow();

}  // namespace Platform
