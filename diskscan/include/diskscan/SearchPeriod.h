#pragma once
// A named stretch of calendar time that a search age speaks of: today, last month,
// March 2024, two weeks ago, ...
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "diskscan/AgeUnit.h"
#include "platform/Calendar.h"
#include "platform/Date.h"

namespace DiskScanKit {

/// An immutable value; equal and hashed by case and payload (a month without a year
/// equals only the same month without a year). All operations are safe from any thread.
class SearchPeriod {
 public:
  /// The cases, in declaration order.
  enum class Case { today, yesterday, thisWeek, lastWeek, thisMonth, lastMonth, thisYear, lastYear, month, year, ago };

  static SearchPeriod today() { return SearchPeriod(Case::today); }
  static SearchPeriod yesterday() { return SearchPeriod(Case::yesterday); }
  static SearchPeriod thisWeek() { return SearchPeriod(Case::thisWeek); }
  static SearchPeriod lastWeek() { return SearchPeriod(Case::lastWeek); }
  static SearchPeriod thisMonth() { return SearchPeriod(Case::thisMonth); }
  static SearchPeriod lastMonth() { return SearchPeriod(Case::lastMonth); }
  static SearchPeriod thisYear() { return SearchPeriod(Case::thisYear); }
  static SearchPeriod lastYear() { return SearchPeriod(Case::lastYear); }
  /// Month `month` (1 = January) of `year`; without a year, the latest such month that
  /// has already begun. Numbers outside 1 to 12 roll over as the calendar rolls them.
  static SearchPeriod month(std::int64_t month, std::optional<std::int64_t> year = std::nullopt) {
    return SearchPeriod(Case::month, month, year, AgeUnit::days);
  }
  /// The Gregorian year `year`.
  static SearchPeriod year(std::int64_t year) { return SearchPeriod(Case::year, year, std::nullopt, AgeUnit::days); }
  /// The whole unit that contains the moment `count` units before now.
  static SearchPeriod ago(std::int64_t count, AgeUnit unit) { return SearchPeriod(Case::ago, count, std::nullopt, unit); }

  Case kind() const { return kind_; }
  /// The month number of `month`, the year of `year`, the count of `ago`; 0 otherwise.
  std::int64_t value() const { return value_; }
  /// The year of `month`, when it has one; absent for every other case.
  std::optional<std::int64_t> yearOfMonth() const { return yearOfMonth_; }
  /// The unit of `ago`; `days` for every other case.
  AgeUnit unit() const { return unit_; }

  /// The stretch of time the period names at the moment `now`, worked out in
  /// `gregorianForSearch(calendar)`; it ends where the next unit starts. Where the
  /// calendar cannot build a moment, `now` stands in for it; where it cannot give the
  /// unit that contains a moment, the empty interval at that moment stands in.
  Platform::DateInterval interval(Platform::Date now, const Platform::Calendar& calendar) const;

  /// The intervals of `first` and `second` as `between` reads them: when both are months,
  /// a missing year is inferred from the other month so that the span runs forward
  /// (November and February become November of one year and February of the next).
  static std::pair<Platform::DateInterval, Platform::DateInterval> range(const SearchPeriod& first,
                                                                          const SearchPeriod& second,
                                                                          Platform::Date now,
                                                                          const Platform::Calendar& calendar);

  bool operator==(const SearchPeriod&) const = default;

 private:
  explicit SearchPeriod(Case kind) : kind_(kind) {}
  SearchPeriod(Case kind, std::int64_t value, std::optional<std::int64_t> yearOfMonth, AgeUnit unit)
      : kind_(kind), value_(value), yearOfMonth_(yearOfMonth), unit_(unit) {}

  Case kind_;
  std::int64_t value_ = 0;
  std::optional<std::int64_t> yearOfMonth_;
  AgeUnit unit_ = AgeUnit::days;
};

}  // namespace DiskScanKit

template <>
struct std::hash<DiskScanKit::SearchPeriod> {
  std::size_t operator()(const DiskScanKit::SearchPeriod& period) const noexcept;
};
