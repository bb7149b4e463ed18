#pragma once
// An age condition on modification dates (older than three weeks, during last month,
// between November and February, ...), turned into date bounds for a given moment.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "diskscan/AgeUnit.h"
#include "diskscan/DateBounds.h"
#include "diskscan/SearchPeriod.h"
#include "platform/Calendar.h"
#include "platform/Date.h"

namespace DiskScanKit {

/// An immutable value; `both` holds its two ages by shared reference. Equal and hashed by
/// case and payload. All operations are safe from any thread.
class SearchAge {
 public:
  /// The cases, in declaration order.
  enum class Case { olderThan, within, during, before, since, after, notAfter, between, both };

  /// Modified before the moment `count` units before now.
  static SearchAge olderThan(std::int64_t count, AgeUnit unit) { return SearchAge(Case::olderThan, count, unit); }
  /// Modified at or after the moment `count` units before now.
  static SearchAge within(std::int64_t count, AgeUnit unit) { return SearchAge(Case::within, count, unit); }
  /// Modified inside the period.
  static SearchAge during(SearchPeriod period) { return SearchAge(Case::during, period); }
  /// Modified before the period begins.
  static SearchAge before(SearchPeriod period) { return SearchAge(Case::before, period); }
  /// Modified at or after the period's beginning.
  static SearchAge since(SearchPeriod period) { return SearchAge(Case::since, period); }
  /// Modified at or after the period's end.
  static SearchAge after(SearchPeriod period) { return SearchAge(Case::after, period); }
  /// Modified before the period's end.
  static SearchAge notAfter(SearchPeriod period) { return SearchAge(Case::notAfter, period); }
  /// Modified from the earlier of the two beginnings to the later of the two ends.
  static SearchAge between(SearchPeriod first, SearchPeriod second);
  /// Both ages hold at once.
  static SearchAge both(SearchAge first, SearchAge second);

  Case kind() const { return kind_; }
  /// The count and unit of `olderThan` and `within`; 0 and `days` otherwise.
  std::int64_t count() const { return count_; }
  AgeUnit unit() const { return unit_; }
  /// The period of `during` to `notAfter`, the first period of `between`; `today` otherwise.
  const SearchPeriod& period() const { return firstPeriod_; }
  /// The second period of `between`; `today` otherwise.
  const SearchPeriod& secondPeriod() const { return secondPeriod_; }
  /// The two ages of `both`. Only for `both`.
  const SearchAge& firstAge() const { return ages_->first; }
  const SearchAge& secondAge() const { return ages_->second; }

  /// The age's date bounds at the moment `now`, worked out in `gregorianForSearch(calendar)`.
  /// The bounds of `both` are those of its two ages met, and may be empty.
  DateBounds bounds(Platform::Date now, const Platform::Calendar& calendar) const;

  bool operator==(const SearchAge& other) const;

 private:
  SearchAge(Case kind, std::int64_t count, AgeUnit unit) : kind_(kind), count_(count), unit_(unit) {}
  SearchAge(Case kind, SearchPeriod period) : kind_(kind), firstPeriod_(period) {}

  DateBounds boundsIn(const Platform::Calendar& search, Platform::Date now) const;

  Case kind_;
  std::int64_t count_ = 0;
  AgeUnit unit_ = AgeUnit::days;
  SearchPeriod firstPeriod_ = SearchPeriod::today();
  SearchPeriod secondPeriod_ = SearchPeriod::today();
  std::shared_ptr<const std::pair<SearchAge, SearchAge>> ages_;
};

}  // namespace DiskScanKit

template <>
struct std::hash<DiskScanKit::SearchAge> {
  std::size_t operator()(const DiskScanKit::SearchAge& age) const noexcept;
};
