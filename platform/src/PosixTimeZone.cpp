/*
 * Turns a POSIX TZ text into a Rule in one pass from left to right, without backtracking. The
 * parse function drives a Reader, whose methods consume what they recognise and leave the position
 * just after it, so they have to be called in the order of the grammar. A failed step can leave
 * the position midway and its output partly filled, which is why parse gives up at the first
 * failure.
 */
#include "PosixTimeZone.h"

namespace Platform::PosixTimeZone {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() const { return at_ == text_.size(); }
  bool skip(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // A number of at most `digits` digits, not above `most`.
  bool number(int most, int& out, int digits = 3) {
    const std::size_t start = at_;
    out = 0;
    while (at_ < text_.size() && at_ - start < static_cast<std::size_t>(digits) && text_[at_] >= '0' &&
           text_[at_] <= '9') {
      out = out * 10 + (text_[at_++] - '0');
    }
    // The digit limit keeps the sum below 1000 by default. A fourth digit stays unread, so "0167"
    // gives 16 and leaves "7" for a later step to refuse.
    return at_ > start && out <= most;
  }

  // "<+0530>" or "EST": at least three characters.
  bool abbreviation(std::string& out) {
    const auto allowed = [&](char c, bool quoted) {
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      return letter || (quoted && ((c >= '0' && c <= '9') || c == '+' || c == '-'));
    };
    const bool quoted = skip('<');
    const std::size_t start = at_;
    while (at_ < text_.size() && allowed(text_[at_], quoted)) ++at_;
    out = std::string(text_.substr(start, at_ - start));
    return out.size() >= 3 && (!quoted || skip('>'));
  }

  // [+-]hh[:mm[:ss]] in seconds, hours up to `mostHours`.
  bool duration(int mostHours, std::int32_t& out) {
    const bool negative = skip('-');
    if (!negative) skip('+');
    int hours = 0, minutes = 0, seconds = 0;
    if (!number(mostHours, hours)) return false;
    // Each part after the hours is optional, but a colon commits the text to a number after it.
    if (skip(':') && (!number(59, minutes, 2) || (skip(':') && !number(59, seconds, 2)))) return false;
    // The sign covers the whole sum: "-1:30" is -5400.
    out = (hours * 3600 + minutes * 60 + seconds) * (negative ? -1 : 1);
    return true;
  }

  bool change(Change& out) {
    if (skip('M')) {
      out.form = Change::Form::monthWeekDay;
      if (!number(12, out.month) || out.month < 1 || !skip('.') || !number(5, out.week) || out.week < 1 ||
          !skip('.') || !number(6, out.weekday)) {
        return false;
      }
    } else if (skip('J')) {
      out.form = Change::Form::julian;
      if (!number(365, out.day) || out.day < 1) return false;
    } else {
      out.form = Change::Form::zeroBased;
      if (!number(365, out.day)) return false;
    }
    // Without a slash the time keeps its default of 7200 seconds.
    return !skip('/') || duration(167, out.time);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Rule> parse(std::string_view text) {
  Reader reader(text);
  Rule rule;
  std::int32_t west = 0;
  if (!reader.abbreviation(rule.abbreviation) || !reader.duration(24, west)) return std::nullopt;
  // "CET-1" reads as -3600 west, so the offset becomes 3600.
  rule.utcOffset = -west;
  if (reader.atEnd()) return rule;
  Daylight daylight;
  if (!reader.abbreviation(daylight.abbreviation)) return std::nullopt;
  daylight.utcOffset = rule.utcOffset + 3600;
  // A comma right after the name means no offset was written, and the hour added above stands.
  if (!reader.skip(',')) {
    if (!reader.duration(24, west)) return std::nullopt;
    daylight.utcOffset = -west;
    if (!reader.skip(',')) return std::nullopt;
  }
  if (!reader.change(daylight.start) || !reader.skip(',') || !reader.change(daylight.end) || !reader.atEnd()) {
    return std::nullopt;
  }
  rule.daylight = daylight;
  return rule;
}

}  // namespace Platform::PosixTimeZone
