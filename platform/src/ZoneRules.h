#pragma once
// ICU zones built from the system's own rules: a TZif file's transitions as ICU
// time-array rules, and its footer's POSIX rule as the two yearly rules that ICU applies
// after the last transition. ICU's built-in zone data stays unused.
#include <memory>
#include <string>

#include <unicode/basictz.h>

#include "PosixTimeZone.h"
#include "TZif.h"

namespace Platform::ZoneRules {

/// The zone a TZif file describes, named `id`. Absent, with the reason in `why`, when its
/// footer is no POSIX rule or uses a form that ICU's yearly rules cannot express (a
/// change on a counted day of the year from 1 March on).
std::unique_ptr<icu::BasicTimeZone> fromTZif(const std::string& id, const TZif::Zone& zone, std::string& why);

/// The zone that follows `rule` at every instant (a TZ variable that names no file).
std::unique_ptr<icu::BasicTimeZone> fromRule(const std::string& id, const PosixTimeZone::Rule& rule, std::string& why);

}  // namespace Platform::ZoneRules
