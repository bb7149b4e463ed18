/*
 * Converts between points in time, held as seconds since 1970, and timespec values, ISO 8601 text
 * and the system clocks. Calendar work goes through two inverse helpers that count days in UTC:
 * parsing turns a date into a day number, formatting turns a day number back into a date. Values
 * pass through a double, so the conversions floor and round explicitly to keep times before 1970
 * right.
 */
#include "platform/Date.h"

#include <cmath>
#include <cstdio>

namespace Platform {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), H. Hinnant's algorithm.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and January and
  // February belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; year -1
  // then lands in era -1, not 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so that 1970-01-01 itself gives 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of daysFromCivil: day -1 gives 1969-12-31.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

double clockSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

Date Date::fromTimespec(const timespec& ts) {
  return fromUnix(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

timespec Date::toTimespec() const {
  const double unix = unixSeconds();
  // Floor, not truncation, keeps tv_nsec from going negative: -0.25 becomes -1 s and 750000000 ns.
  double whole = std::floor(unix);
  long long nanos = std::llround((unix - whole) * 1e9);
  // Rounding can reach a full second, as with a fraction of 0.9999999996, and tv_nsec must stay
  // below 1000000000.
  if (nanos >= 1000000000LL) {
    whole += 1;
    nanos -= 1000000000LL;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = static_cast<long>(nanos);
  return ts;
}

std::string Date::iso8601() const {
  const long long seconds = static_cast<long long>(std::floor(unixSeconds()));
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  // The remainder is negative before 1970: -1 s becomes day -1 with 86399 s left, giving
  // 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  long long y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y, m, d, rest / 3600, rest / 60 % 60,
                rest % 60);
  return buf;
}

std::optional<Date> Date::fromISO8601(std::string_view text) {
  auto digits = [&](size_t pos, size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The size test must come before the fixed positions are indexed; 20 is 19 characters of date
  // and time plus at least a Z.
  if (!digits(0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
      !digits(8, 2, d) || text[10] != 'T' || !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) ||
      text[16] != ':' || !digits(17, 2, s))
    return std::nullopt;
  // Second 60 admits a leap second, which the sum below carries into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  size_t pos = 19;
  double fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    double scale = 0.1;
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om))
      return std::nullopt;
    // The offset is subtracted later, so 12:00:00+02:00 becomes 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const long long days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const double unix = static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s - offset) + fraction;
  return fromUnix(unix);
}

Date wallNow() { return Date::fromUnix(clockSeconds(CLOCK_REALTIME)); }

double monotonicNow() { return clockSeconds(CLOCK_MONOTONIC); }

}  // namespace Platform
