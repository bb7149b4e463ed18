#pragma once
// A bounded reader of the tz database's compiled files (TZif, RFC 8536, versions 1 to 4):
// the local time types, the transitions between them and the footer's POSIX TZ rule for
// the instants after the last transition. Pure: it reads bytes, never the file system.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::TZif {

/// Files larger than this are refused: the largest zone of the database is below 4 KiB.
inline constexpr std::size_t maximumFileBytes = 256 * 1024;
/// Files with more transitions are refused: no zone has more than some 300, and ICU's
/// work on a zone grows with the square of their number.
inline constexpr std::size_t maximumTransitions = 2000;

/// One local time type.
struct LocalTimeType {
  /// Seconds east of UTC.
  std::int32_t utcOffset = 0;
  bool isDaylight = false;
  std::string abbreviation;

  bool operator==(const LocalTimeType&) const = default;
};

/// From `at` (Unix seconds) on, local time is `types[type]`.
struct Transition {
  std::int64_t at = 0;
  std::size_t type = 0;

  bool operator==(const Transition&) const = default;
};

/// What a file says. Before the first transition (and always, when there is none and no
/// footer) local time is `types[0]`.
struct Zone {
  std::vector<LocalTimeType> types;
  /// Strictly ascending in `at`.
  std::vector<Transition> transitions;
  /// The POSIX TZ rule for the instants from the last transition on; empty when the file
  /// has none (version 1, or an empty footer).
  std::string footer;
};

/// Reads a whole TZif file. Absent, with the reason in `why`, when the bytes are not a
/// TZif file, are damaged or cut short, exceed `maximumFileBytes` or `maximumTransitions`,
/// or count leap seconds (the "right/" zones, whose clock is not the system's).
std::optional<Zone> parse(std::string_view bytes, std::string& why);

/// The bytes begin with the TZif magic.
bool hasMagic(std::string_view bytes);

}  // namespace Platform::TZif
