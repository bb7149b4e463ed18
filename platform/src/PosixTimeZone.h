#pragma once
// POSIX TZ rules ("CET-1CEST,M3.5.0,M10.5.0/3"), as TZif footers and the TZ variable
// write them, with RFC 8536's extension of transition times to -167..167 hours.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::PosixTimeZone {

/// The day, and the local time on it, of a yearly change.
struct Change {
  /// `Jn`: day n of 1 to 365, 29 February never counted; `n`: day n of 0 to 365, counted;
  /// `Mm.w.d`: weekday d (0 = Sunday) of week w (5 = the last) of month m.
  enum class Form { julian, zeroBased, monthWeekDay };
  Form form = Form::monthWeekDay;
  int day = 0;
  int month = 0;
  int week = 0;
  int weekday = 0;
  /// Seconds after midnight of that day in the local time before the change (default 2:00).
  std::int32_t time = 2 * 3600;

  bool operator==(const Change&) const = default;
};

/// Daylight time and the two yearly changes that begin and end it.
struct Daylight {
  std::string abbreviation;
  /// Seconds east of UTC.
  std::int32_t utcOffset = 0;
  Change start;
  Change end;

  bool operator==(const Daylight&) const = default;
};

struct Rule {
  std::string abbreviation;
  /// Seconds east of UTC (the text counts west: "EST5" is -18000 here).
  std::int32_t utcOffset = 0;
  std::optional<Daylight> daylight;

  bool operator==(const Rule&) const = default;
};

/// The rule written in `text`; absent when it is malformed, or names daylight time
/// without the changes that begin and end it (a default is left to each system).
std::optional<Rule> parse(std::string_view text);

}  // namespace Platform::PosixTimeZone
