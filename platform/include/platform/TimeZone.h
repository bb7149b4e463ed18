#pragma once
// Time zones with the system's current rules; stands in for Foundation's TimeZone, which
// follows the rules the system installs. On Linux those are the tz database's compiled
// files under /usr/share/zoneinfo (or $TZDIR, as for the C library), read here and turned
// into ICU zones. ICU's own zone data is never used: it is as old as the ICU release and
// lacks zones named since.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

#include "platform/Date.h"

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace Platform {

/// A zone that cannot be had: its name is not in the tz database, or its file there is
/// damaged. `what()` says which zone (its first `nameBytesShown` bytes, then "...") and why.
class TimeZoneError : public std::runtime_error {
 public:
  static constexpr std::size_t nameBytesShown = 64;

  TimeZoneError(std::string name, const std::string& message) : std::runtime_error(message), name_(std::move(name)) {}
  /// The zone's name as it was asked for.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

/// A zone's name and its rules as they were when the value was made; a plain value,
/// cheap to copy and safe to use from several threads at once.
class TimeZone {
 public:
  /// UTC.
  TimeZone();

  /// The zone of the tz database named `name` ("America/Mexico_City", "Etc/GMT+5").
  /// Throws TimeZoneError when the database holds no such zone (names that would leave
  /// its folder are never looked up) or its file cannot be read or is damaged.
  static TimeZone named(std::string_view name);

  /// The process's zone, found as the C library finds it: TZ names a zone of the
  /// database, a TZif file by its absolute path or, failing that, a POSIX rule
  /// ("CET-1CEST,M3.5.0,M10.5.0/3"); TZ set but empty is UTC; without TZ (or with ":"
  /// alone), /etc/localtime, and UTC when there is none. Throws TimeZoneError when TZ
  /// names nothing of these or the file cannot be read, rather than falling back to UTC:
  /// an operation that must not fail catches it, uses UTC and says so.
  static TimeZone current();

  /// The name it was made from ("localtime" for an /etc/localtime that names no zone).
  const std::string& name() const { return name_; }

  /// Seconds east of UTC at `date`.
  std::int32_t secondsFromUTC(Date date) const;

  /// A new ICU zone with these rules, for the caller alone (ICU zones are not thread-safe).
  std::unique_ptr<icu::TimeZone> icuZone() const;

  /// The same name and the same rules.
  bool operator==(const TimeZone& other) const;

 private:
  TimeZone(std::string name, std::shared_ptr<const icu::TimeZone> rules);

  std::string name_;
  // Never changed once made; const ICU zones may be read from several threads.
  std::shared_ptr<const icu::TimeZone> rules_;
};

}  // namespace Platform
