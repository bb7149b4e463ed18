#include "ZoneRules.h"

#include <unicode/dtrule.h>
#include <unicode/rbtz.h>
#include <unicode/tzrule.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <tuple>
#include <vector>

namespace Platform::ZoneRules {
namespace {

constexpr double millisecondsPerSecond = 1000.0;
// Transitions further out than about a million years (zic writes one at -2^59 s in some
// files) lie outside every calendar's range and beyond what ICU's yearly rules work out:
// the type an earlier one leads to simply holds from the start, and later ones are left out.
constexpr std::int64_t earliestTransition = -(std::int64_t{1} << 45);
constexpr std::int64_t latestTransition = std::int64_t{1} << 45;
// The first year of a yearly rule that holds at all times.
constexpr std::int32_t earliestRuleYear = -1'000'000;

icu::UnicodeString text(const std::string& utf8) { return icu::UnicodeString::fromUTF8(utf8); }

// ICU keeps a zone's offset as standard offset plus daylight saving; TZif files keep only
// the total and a daylight flag. Daylight time counts from the standard offset in force
// before it; where that would make the saving negative or zero, it is standard time.
struct Split {
  std::int32_t raw;
  std::int32_t saving;
};

Split split(const TZif::LocalTimeType& type, std::int32_t standard) {
  if (!type.isDaylight || type.utcOffset <= standard) return {type.utcOffset, 0};
  return {standard, type.utcOffset - standard};
}

std::optional<icu::DateTimeRule> dateTimeRule(const PosixTimeZone::Change& change, std::string& why) {
  using Form = PosixTimeZone::Change::Form;
  const std::int32_t millis = change.time * 1000;
  int dayOfYear = change.day;  // 1 to 365, 29 February never counted
  switch (change.form) {
    case Form::monthWeekDay:
      return icu::DateTimeRule(change.month - 1, change.week == 5 ? -1 : change.week, change.weekday + 1, millis,
                               icu::DateTimeRule::WALL_TIME);
    case Form::zeroBased:
      // Day 59 is 29 February in leap years and 1 March otherwise: no fixed date of
      // ICU's. zic never writes this form; only a hand-written TZ variable could.
      if (change.day >= 59) {
        why = "a yearly change on a counted day of the year from 1 March on";
        return std::nullopt;
      }
      dayOfYear = change.day + 1;
      break;
    case Form::julian: break;
  }
  static constexpr int monthStarts[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
  int month = 0;
  while (dayOfYear > monthStarts[month + 1]) ++month;
  return icu::DateTimeRule(month, dayOfYear - monthStarts[month], millis, icu::DateTimeRule::WALL_TIME);
}

// zic writes daylight time that lasts all year as a change on 1 January at 0:00 and one
// on 31 December at 25:00 daylight time (past the year's end, so never reached).
bool isDaylightAllYear(const PosixTimeZone::Rule& rule) {
  using Form = PosixTimeZone::Change::Form;
  const PosixTimeZone::Change& start = rule.daylight->start;
  const PosixTimeZone::Change& end = rule.daylight->end;
  const bool startsAtNewYear =
      ((start.form == Form::julian && start.day == 1) || (start.form == Form::zeroBased && start.day == 0)) &&
      start.time <= 0;
  const bool endsPastTheYear = end.form == Form::julian && end.day == 365 &&
                               end.time >= 24 * 3600 + rule.daylight->utcOffset - rule.utcOffset;
  return startsAtNewYear && endsPastTheYear;
}

int utcYear(std::int64_t unixSeconds) {
  const auto seconds = static_cast<std::time_t>(unixSeconds);
  std::tm fields{};
  ::gmtime_r(&seconds, &fields);
  return fields.tm_year + 1900;
}

// The two yearly rules of a footer with daylight time, from `startYear` on.
bool addYearlyRules(icu::RuleBasedTimeZone& zone, const PosixTimeZone::Rule& rule, std::int32_t startYear,
                    std::string& why) {
  const PosixTimeZone::Daylight& daylight = *rule.daylight;
  const auto start = dateTimeRule(daylight.start, why);
  const auto end = dateTimeRule(daylight.end, why);
  if (!start || !end) return false;
  // As ICU's own data does, the smaller offset is the standard one (Irish winter time is
  // the "daylight" time of its footer).
  const std::int32_t raw = std::min(rule.utcOffset, daylight.utcOffset);
  UErrorCode status = U_ZERO_ERROR;
  zone.addTransitionRule(new icu::AnnualTimeZoneRule(text(daylight.abbreviation), raw * 1000,
                                                     (daylight.utcOffset - raw) * 1000, *start, startYear,
                                                     icu::AnnualTimeZoneRule::MAX_YEAR),
                         status);
  zone.addTransitionRule(new icu::AnnualTimeZoneRule(text(rule.abbreviation), raw * 1000,
                                                     (rule.utcOffset - raw) * 1000, *end, startYear,
                                                     icu::AnnualTimeZoneRule::MAX_YEAR),
                         status);
  if (U_FAILURE(status)) {
    why = "yearly rules that ICU refuses";
    return false;
  }
  return true;
}

std::unique_ptr<icu::BasicTimeZone> completed(std::unique_ptr<icu::RuleBasedTimeZone> zone, std::string& why) {
  UErrorCode status = U_ZERO_ERROR;
  zone->complete(status);
  if (U_FAILURE(status)) {
    why = "rules that ICU cannot complete";
    return nullptr;
  }
  return zone;
}

}  // namespace

std::unique_ptr<icu::BasicTimeZone> fromTZif(const std::string& id, const TZif::Zone& file, std::string& why) {
  std::optional<PosixTimeZone::Rule> footer;
  if (!file.footer.empty()) {
    footer = PosixTimeZone::parse(file.footer);
    if (!footer) {
      why = "a footer that is no TZ rule";
      return nullptr;
    }
  }
  std::size_t first = 0;
  std::size_t initial = 0;
  while (first < file.transitions.size() && file.transitions[first].at < earliestTransition) {
    initial = file.transitions[first++].type;
  }
  if (first == file.transitions.size() && footer) return fromRule(id, *footer, why);

  std::vector<TZif::LocalTimeType> types = file.types;
  std::vector<TZif::Transition> transitions(file.transitions.begin() + static_cast<std::ptrdiff_t>(first),
                                            file.transitions.end());
  const bool allKept = transitions.empty() || transitions.back().at <= latestTransition;
  while (!transitions.empty() && transitions.back().at > latestTransition) transitions.pop_back();
  // From the last transition on the footer decides; without daylight time that is its
  // one offset, whatever type the last transition named.
  if (footer && !footer->daylight && !transitions.empty() && allKept) {
    types.push_back({footer->utcOffset, false, footer->abbreviation});
    transitions.back().type = types.size() - 1;
  }

  const TZif::LocalTimeType& before = types[initial];
  auto zone = std::make_unique<icu::RuleBasedTimeZone>(
      text(id), new icu::InitialTimeZoneRule(text(before.abbreviation), before.utcOffset * 1000, 0));
  // One time-array rule per (abbreviation, standard offset, saving), with the instants
  // at which local time turns to it.
  std::map<std::tuple<std::string, std::int32_t, std::int32_t>, std::vector<UDate>> starts;
  std::int32_t standard = before.utcOffset;
  for (const TZif::Transition& transition : transitions) {
    const TZif::LocalTimeType& type = types[transition.type];
    const Split parts = split(type, standard);
    if (!type.isDaylight) standard = type.utcOffset;
    starts[{type.abbreviation, parts.raw, parts.saving}].push_back(static_cast<double>(transition.at) *
                                                                     millisecondsPerSecond);
  }
  UErrorCode status = U_ZERO_ERROR;
  for (const auto& [key, instants] : starts) {
    const auto& [abbreviation, raw, saving] = key;
    zone->addTransitionRule(new icu::TimeArrayTimeZoneRule(text(abbreviation), raw * 1000, saving * 1000,
                                                           instants.data(), static_cast<int32_t>(instants.size()),
                                                           icu::DateTimeRule::UTC_TIME),
                            status);
  }
  if (U_FAILURE(status)) {
    why = "transitions that ICU refuses";
    return nullptr;
  }
  if (footer && footer->daylight && !isDaylightAllYear(*footer) && allKept) {
    const std::int32_t startYear = transitions.empty() ? earliestRuleYear : utcYear(transitions.back().at);
    if (!addYearlyRules(*zone, *footer, startYear, why)) return nullptr;
  }
  return completed(std::move(zone), why);
}

std::unique_ptr<icu::BasicTimeZone> fromRule(const std::string& id, const PosixTimeZone::Rule& rule, std::string& why) {
  const bool allYear = rule.daylight && isDaylightAllYear(rule);
  const std::int32_t offset = allYear ? rule.daylight->utcOffset : rule.utcOffset;
  const std::string& abbreviation = allYear ? rule.daylight->abbreviation : rule.abbreviation;
  auto zone = std::make_unique<icu::RuleBasedTimeZone>(
      text(id), new icu::InitialTimeZoneRule(text(abbreviation), offset * 1000, 0));
  if (rule.daylight && !allYear && !addYearlyRules(*zone, rule, earliestRuleYear, why)) return nullptr;
  return completed(std::move(zone), why);
}

}  // namespace Platform::ZoneRules
