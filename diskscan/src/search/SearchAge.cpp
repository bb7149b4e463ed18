/*
 * Builds the compound search ages and turns an age into date bounds relative to a given moment.
 * The public entry converts the calendar once, and the recursive step then works in that calendar
 * for nested ages too. Equality and hashing follow the same structure, descending into the pair of
 * ages only for the case that has one.
 */
#include "diskscan/SearchAge.h"

#include <algorithm>
#include <functional>

#include "search/SearchSteps.h"
#include "diskscan/SearchCalendar.h"

namespace DiskScanKit {

using Platform::Calendar;
using Platform::Date;

SearchAge SearchAge::between(SearchPeriod first, SearchPeriod second) {
  SearchAge age(Case::between, first);
  age.secondPeriod_ = second;
  return age;
}

SearchAge SearchAge::both(SearchAge first, SearchAge second) {
  // The count and unit are only fillers here; the meaning lies in the pair, which is immutable and
  // so can be shared by copies of this age.
  SearchAge age(Case::both, 0, AgeUnit::days);
  age.ages_ = std::make_shared<const std::pair<SearchAge, SearchAge>>(std::move(first), std::move(second));
  return age;
}

DateBounds SearchAge::bounds(Date now, const Calendar& calendar) const {
  return boundsIn(gregorianForSearch(calendar), now);
}

DateBounds SearchAge::boundsIn(const Calendar& search, Date now) const {
  switch (kind_) {
    case Case::olderThan: return {std::nullopt, SearchSteps::back(search, count_, unit_, now)};
    case Case::within: return {SearchSteps::back(search, count_, unit_, now), std::nullopt};
    // Each side is resolved against the same `now` and calendar before the two bounds are
    // combined.
    case Case::both: return ages_->first.boundsIn(search, now).meeting(ages_->second.boundsIn(search, now));
    case Case::between: {
      const auto [first, second] = SearchPeriod::range(firstPeriod_, secondPeriod_, now, search);
      // Taking the earlier start and the later end covers both periods, whichever was given first.
      return {std::min(first.start, second.start), std::max(first.end, second.end)};
    }
    default: break;
  }
  // The cases left all depend on one period. If it runs from 1 March to 1 April, `before` ends at
  // 1 March and `notAfter` at 1 April, while `since` starts at 1 March and `after` at 1 April.
  const Platform::DateInterval span = firstPeriod_.interval(now, search);
  switch (kind_) {
    case Case::during: return {span.start, span.end};
    case Case::before: return {std::nullopt, span.start};
    case Case::since: return {span.start, std::nullopt};
    case Case::after: return {span.end, std::nullopt};
    case Case::notAfter: return {std::nullopt, span.end};
    default: return {};
  }
}

bool SearchAge::operator==(const SearchAge& other) const {
  if (kind_ != other.kind_ || count_ != other.count_ || unit_ != other.unit_ || firstPeriod_ != other.firstPeriod_ ||
      secondPeriod_ != other.secondPeriod_) {
    return false;
  }
  // Copies that share one pair are equal without a deep comparison.
  if (kind_ != Case::both || ages_ == other.ages_) return true;
  return *ages_ == *other.ages_;
}

}  // namespace DiskScanKit

std::size_t std::hash<DiskScanKit::SearchAge>::operator()(const DiskScanKit::SearchAge& age) const noexcept {
  using DiskScanKit::SearchSteps::mixHash;
  std::size_t seed = static_cast<std::size_t>(age.kind()) + 1;
  mixHash(seed, std::hash<std::int64_t>{}(age.count()));
  mixHash(seed, static_cast<std::size_t>(age.unit()));
  mixHash(seed, std::hash<DiskScanKit::SearchPeriod>{}(age.period()));
  mixHash(seed, std::hash<DiskScanKit::SearchPeriod>{}(age.secondPeriod()));
  // Only this case holds a pair to descend into. The fields mixed in are those equality compares,
  // so equal ages hash alike.
  if (age.kind() == DiskScanKit::SearchAge::Case::both) {
    mixHash(seed, (*this)(age.firstAge()));
    mixHash(seed, (*this)(age.secondAge()));
  }
  return seed;
}
