// Zones against the system's own rules: the C library's localtime_r under TZ=<zone>,
// asked in a child so that this process's environment stays as it is.
#include "platform/TimeZone.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/OpenAt2.h"
#include "../src/PosixTimeZone.h"
#include "../src/TZif.h"
#include "../src/ZoneRules.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIO.h"
#include "platform/System.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace Platform {
namespace {

constexpr const char* database = "/usr/share/zoneinfo";

std::int64_t unixAt(const char* iso) { return static_cast<std::int64_t>(Date::fromISO8601(iso).value().unixSeconds()); }

std::string isoText(std::int64_t unix) { return Date::fromUnix(static_cast<double>(unix)).iso8601(); }

// Sets TZ for this (child) process and has the C library read it.
void useZone(const char* tz) {
  if (tz == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", tz, 1);
  }
  ::tzset();
}

std::int64_t systemOffset(std::int64_t unix) {
  const auto seconds = static_cast<std::time_t>(unix);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local.tm_gmtoff;
}

struct ZoneInstants {
  std::string zone;
  std::vector<std::int64_t> instants;
};

// The C library's offsets at each zone's instants, in order.
std::vector<std::int64_t> systemOffsets(const std::vector<ZoneInstants>& table) {
  std::size_t count = 0;
  for (const auto& row : table) count += row.instants.size();
  const auto offsets = Testing::numbersFromChild(count, [&] {
    std::vector<std::int64_t> found;
    for (const auto& row : table) {
      useZone((":" + row.zone).c_str());
      for (const std::int64_t instant : row.instants) found.push_back(systemOffset(instant));
    }
    return found;
  });
  EXPECT_EQ(offsets.size(), count) << "the child gave no answer";
  return offsets;
}

// Every offset of ours against the system's; the first few differences are shown.
void expectSystemOffsets(const std::vector<ZoneInstants>& table) {
  const std::vector<std::int64_t> expected = systemOffsets(table);
  if (expected.empty()) return;
  std::size_t at = 0, differences = 0;
  for (const auto& row : table) {
    const TimeZone zone = TimeZone::named(row.zone);
    for (const std::int64_t instant : row.instants) {
      const std::int64_t ours = zone.secondsFromUTC(Date::fromUnix(static_cast<double>(instant)));
      if (ours != expected[at] && ++differences <= 20) {
        ADD_FAILURE() << row.zone << " at " << isoText(instant) << ": " << ours << " s, the system says "
                      << expected[at];
      }
      ++at;
    }
  }
  EXPECT_EQ(differences, 0u);
}

TEST(TimeZone, OffsetsThatChangedSince2022AreTheSystems) {
  // ICU 72's own data (2022) gets each of these wrong or does not know the zone at all.
  expectSystemOffsets({
      {"America/Mexico_City", {unixAt("2025-06-15T12:00:00Z"), unixAt("2025-04-06T08:30:00Z")}},
      {"America/Monterrey", {unixAt("2025-06-15T12:00:00Z")}},
      {"America/Merida", {unixAt("2025-06-15T12:00:00Z")}},
      {"America/Chihuahua", {unixAt("2025-06-15T12:00:00Z"), unixAt("2025-01-15T12:00:00Z")}},
      {"America/Ojinaga", {unixAt("2025-06-15T12:00:00Z"), unixAt("2025-01-15T12:00:00Z")}},
      {"America/Mazatlan", {unixAt("2025-06-15T12:00:00Z")}},
      {"America/Bahia_Banderas", {unixAt("2025-06-15T12:00:00Z")}},
      {"America/Ciudad_Juarez", {unixAt("2025-06-15T12:00:00Z"), unixAt("2025-01-15T12:00:00Z")}},
      {"Africa/Cairo",
       {unixAt("2025-07-01T12:00:00Z"), unixAt("2025-04-24T21:59:59Z"), unixAt("2025-04-24T22:00:00Z")}},
      {"America/Asuncion", {unixAt("2025-07-01T12:00:00Z")}},
      {"America/Nuuk", {unixAt("2025-01-15T12:00:00Z"), unixAt("2025-07-01T12:00:00Z")}},
      {"Asia/Almaty", {unixAt("2025-01-15T12:00:00Z")}},
      {"Pacific/Fiji", {unixAt("2026-01-15T12:00:00Z")}},
      {"America/Coyhaique", {unixAt("2025-07-01T12:00:00Z"), unixAt("2026-01-15T12:00:00Z")}},
  });
}

TEST(TimeZone, EveryZoneOfTheDatabaseFollowsTheSystemAtEveryChange) {
  // Around each transition of each file, on every tenth day of 2020 to 2040 (which
  // catches the month-long breaks of daylight time some zones have), and every 97 days
  // from 1850 to 2300, where the footers' yearly rules decide.
  std::vector<std::int64_t> sampled;
  for (std::int64_t t = unixAt("2020-01-01T12:00:00Z"); t < unixAt("2040-01-01T00:00:00Z"); t += 10 * 86400) {
    sampled.push_back(t);
  }
  for (std::int64_t t = unixAt("1850-01-01T00:00:00Z"); t < unixAt("2300-01-01T00:00:00Z"); t += 97 * 86400 + 3607) {
    sampled.push_back(t);
  }
  std::vector<ZoneInstants> table;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(database)) {
    const std::string zone = std::filesystem::relative(entry.path(), database).string();
    if (zone.starts_with("posix") || zone.starts_with("right") || !entry.is_regular_file()) continue;
    const auto bytes = readWholeFile(entry.path().string());
    std::string why;
    const auto file = bytes.ok() && TZif::hasMagic(*bytes) ? TZif::parse(*bytes, why) : std::nullopt;
    if (!file) continue;
    ZoneInstants row{zone, sampled};
    for (const TZif::Transition& transition : file->transitions) {
      if (transition.at < unixAt("1800-01-01T00:00:00Z")) continue;
      row.instants.push_back(transition.at - 1);
      row.instants.push_back(transition.at);
    }
    table.push_back(std::move(row));
  }
  ASSERT_GT(table.size(), 300u);
  expectSystemOffsets(table);
}

TEST(TimeZone, NamesOutsideTheDatabaseAreErrorsNeverUTC) {
  try {
    TimeZone::named("Mars/Olympus_Mons");
    ADD_FAILURE() << "no error";
  } catch (const TimeZoneError& error) {
    EXPECT_STREQ(error.what(), "Unknown time zone \"Mars/Olympus_Mons\"");
    EXPECT_EQ(error.name(), "Mars/Olympus_Mons");
  }
  // Names that would lead out of the database, or to what is no zone in it.
  for (const char* name : {"", "../zoneinfo/Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin", "Europe//Berlin",
                           "Europe/./Berlin", "Europe/Berlin/", "Europe", "zone.tab", "tzdata.zi", "Europe/Ber\nlin",
                           "localtime"}) {
    try {
      TimeZone::named(name);
      ADD_FAILURE() << name;
    } catch (const TimeZoneError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Unknown time zone", 0), 0u) << name << ": " << error.what();
    }
  }
  // A name of any length is repeated only in part, never inside a character.
  const struct {
    std::string name, shown;
  } longNames[] = {
      {std::string(10'000, 'x'), "\"" + std::string(64, 'x') + "\"..."},
      {std::string(63, 'a') + "\xC3\xA9", "\"" + std::string(63, 'a') + "\"..."},
      {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\""},
  };
  for (const auto& [name, shown] : longNames) {
    try {
      TimeZone::named(name);
      ADD_FAILURE() << "no error";
    } catch (const TimeZoneError& error) {
      EXPECT_EQ(error.what(), "Unknown time zone " + shown);
      EXPECT_EQ(error.name(), name) << "the name itself is kept whole";
    }
  }
  // The "right" zones count leap seconds, which this system's clock does not.
  EXPECT_THROW(TimeZone::named("right/Europe/Berlin"), TimeZoneError);
  EXPECT_EQ(TimeZone::named("US/Eastern").secondsFromUTC(Date::fromUnix(unixAt("2025-01-15T12:00:00Z"))), -5 * 3600)
      << "links inside the database are followed";
}

// The kind of answer TimeZone::named gives inside a child's TZDIR.
enum Answer : std::int64_t { zone = 0, unknownZone = 1, unreadableZone = 2 };

std::int64_t answerFor(const std::string& name) {
  try {
    TimeZone::named(name);
    return zone;
  } catch (const TimeZoneError& error) {
    return std::string(error.what()).starts_with("Unknown") ? unknownZone : unreadableZone;
  }
}

TEST(TimeZone, ADatabaseOfItsOwnIsReadSafelyAndAnewWhenAFileChanges) {
  const Testing::ScratchFolder scratch;
  const std::string berlin = readWholeFile(std::string(database) + "/Europe/Berlin").value();
  const std::string tokyo = readWholeFile(std::string(database) + "/Asia/Tokyo").value();
  const std::string folder = scratch.folder("zoneinfo");
  scratch.write("zoneinfo/Good", berlin);
  scratch.write("zoneinfo/Cut", berlin.substr(0, berlin.size() / 2));
  scratch.write("outside", berlin);
  ASSERT_EQ(::symlink("Good", (folder + "/Inside").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (folder + "/Up").c_str()), 0);
  ASSERT_EQ(::symlink((std::string(database) + "/Europe/Berlin").c_str(), (folder + "/Escape").c_str()), 0);
  const Date winter = Date::fromUnix(unixAt("2025-01-15T12:00:00Z"));

  const auto answers = Testing::numbersFromChild(8, [&] {
    ::setenv("TZDIR", folder.c_str(), 1);
    std::vector<std::int64_t> found;
    for (const char* name : {"Good", "Inside", "Up", "Escape", "Cut", "Europe/Berlin"}) {
      found.push_back(answerFor(name));
    }
    found.push_back(TimeZone::named("Good").secondsFromUTC(winter));
    // A tzdata update replaces the file: the next zone made from it has the new rules.
    if (writeFileAtomically(folder + "/Good", tokyo, 0644) != 0) return std::vector<std::int64_t>{};
    found.push_back(TimeZone::named("Good").secondsFromUTC(winter));
    return found;
  });
  EXPECT_EQ(answers, (std::vector<std::int64_t>{zone, zone, unknownZone, unknownZone, unreadableZone, unknownZone,
                                                3600, 9 * 3600}));
}

// A database whose zone "US/Pacific" is a link up and across ("../America/LA"), as a
// third of the system's links are, and a folder of its own where a thread renames a file
// back and forth: any rename on the system may make the kernel's check of a ".." answer
// EAGAIN.
struct RacedDatabase {
  RacedDatabase() {
    scratch.write("zoneinfo/America/LA", readWholeFile(std::string(database) + "/Europe/Berlin").value());
    scratch.folder("zoneinfo/US");
    EXPECT_EQ(::symlink("../America/LA", (scratch / "zoneinfo/US/Pacific").c_str()), 0);
    scratch.write("churn/a");
  }

  // Renames until `stop` is set.
  std::thread renaming(std::atomic<bool>& stop) const {
    return std::thread([this, &stop] {
      const std::string a = scratch / "churn/a", b = scratch / "churn/b";
      while (!stop.load(std::memory_order_relaxed)) {
        if (::rename(a.c_str(), b.c_str()) != 0 || ::rename(b.c_str(), a.c_str()) != 0) return;
      }
    });
  }

  const Testing::ScratchFolder scratch;
};

TEST(TimeZone, OpensAreTriedAgainWhenARenameRacesWithTheirWayUp) {
  const RacedDatabase fixture;
  const FileDescriptor folder(::open((fixture.scratch / "zoneinfo").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  constexpr std::uint64_t flags = O_RDONLY | O_CLOEXEC;
  constexpr std::uint64_t beneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

  // The bound: every answer but the last may be EAGAIN; one more and the open fails.
  for (const int refusals : {beneathAttempts - 1, beneathAttempts}) {
    int calls = 0;
    const OpenAt2 refusing = [&](int dirfd, const char* path, const open_how& how) {
      if (++calls <= refusals) {
        errno = EAGAIN;
        return -1;
      }
      return kernelOpenAt2(dirfd, path, how);
    };
    EXPECT_EQ(openAt2(folder.get(), "US/Pacific", flags, beneath, refusing).error(),
              refusals < beneathAttempts ? 0 : EAGAIN)
        << refusals;
    EXPECT_EQ(calls, beneathAttempts) << refusals;
  }

  // The kernel's own EAGAIN, provoked by renames on another thread, is tried again until
  // the open succeeds. Two threads must run at once for the race to happen at all.
  if (usableProcessorCount() < 2) GTEST_SKIP() << "one processor: no rename can race with an open";
  std::atomic<bool> stop = false;
  std::thread renamer = fixture.renaming(stop);
  const Testing::Watchdog watchdog(120, "opens racing with renames");
  std::int64_t raced = 0, failed = 0, opens = 0;
  const OpenAt2 watched = [&](int dirfd, const char* path, const open_how& how) {
    const int fd = kernelOpenAt2(dirfd, path, how);
    if (fd < 0 && errno == EAGAIN) ++raced;
    return fd;
  };
  for (; raced < 5 && opens < 5'000'000; ++opens) {
    if (!openAt2(folder.get(), "US/Pacific", flags, beneath, watched).ok()) ++failed;
  }
  EXPECT_GE(raced, 5) << "the kernel raced too seldom in " << opens << " opens";
  EXPECT_EQ(failed, 0) << "of " << opens << " opens, with " << raced << " races";

  // And so a zone behind such a link is had every time, however busy the system: asked
  // in a child (for its TZDIR) while this process goes on renaming.
  const auto failures = Testing::numbersFromChild(1, [&] {
    ::setenv("TZDIR", (fixture.scratch / "zoneinfo").c_str(), 1);
    std::int64_t refused = 0;
    for (int i = 0; i < 20'000; ++i) {
      try {
        TimeZone::named("US/Pacific");
      } catch (const TimeZoneError&) {
        ++refused;
      }
    }
    return std::vector<std::int64_t>{refused};
  });
  stop = true;
  renamer.join();
  EXPECT_EQ(failures, std::vector<std::int64_t>{0});
}

// What TimeZone::current() makes of a TZ setting, against the C library under the same.
struct CurrentCase {
  const char* tz;  // nullptr: unset
  const char* name;
  const char* at;
};

TEST(TimeZone, TheCurrentZoneIsFoundAsTheCLibraryFindsIt) {
  char target[4096] = {};
  const ssize_t length = ::readlink("/etc/localtime", target, sizeof target - 1);
  const std::string local = length > 0 && std::string(target).find("zoneinfo/") != std::string::npos
                                ? std::string(target).substr(std::string(target).rfind("zoneinfo/") + 9)
                                : "localtime";
  const CurrentCase cases[] = {
      {":America/Mexico_City", "America/Mexico_City", "2025-06-15T06:13:00Z"},
      {"America/Ciudad_Juarez", "America/Ciudad_Juarez", "2025-06-15T06:13:00Z"},
      {"/usr/share/zoneinfo/Asia/Almaty", "Asia/Almaty", "2025-01-15T12:00:00Z"},
      {"<-03>3", "<-03>3", "2025-01-15T12:00:00Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3", "2025-03-30T00:59:59Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3", "2025-03-30T01:00:00Z"},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", "IST-1GMT0,M10.5.0,M3.5.0/1", "2025-07-01T12:00:00Z"},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", "IST-1GMT0,M10.5.0,M3.5.0/1", "2025-12-01T12:00:00Z"},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2025-03-29T23:59:59Z"},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2025-03-30T00:00:00Z"},
      {"<+03>-3<+04>,J60/2,J300/2", "<+03>-3<+04>,J60/2,J300/2", "2024-03-01T00:00:00Z"},
      {"EST5EDT,0/0,J365/25", "EST5EDT,0/0,J365/25", "2025-01-15T12:00:00Z"},
      {"", "UTC", "2025-01-15T12:00:00Z"},
      {nullptr, local.c_str(), "2025-06-15T12:00:00Z"},
      {":", local.c_str(), "2025-06-15T12:00:00Z"},
  };
  for (const CurrentCase& c : cases) {
    const std::int64_t instant = unixAt(c.at);
    const auto answer = Testing::numbersFromChild(3, [&] {
      useZone(c.tz);
      const TimeZone current = TimeZone::current();
      return std::vector<std::int64_t>{current.name() == c.name,
                                       current.secondsFromUTC(Date::fromUnix(static_cast<double>(instant))),
                                       systemOffset(instant)};
    });
    ASSERT_EQ(answer.size(), 3u) << (c.tz ? c.tz : "(unset)");
    EXPECT_EQ(answer[0], 1) << (c.tz ? c.tz : "(unset)") << " is not named " << c.name;
    EXPECT_EQ(answer[1], answer[2]) << (c.tz ? c.tz : "(unset)") << " at " << c.at;
  }
  // The C library takes an unknown zone for UTC; here it is an error.
  for (const char* tz : {"Nowhere/Special", ":Mars/Olympus_Mons", "/usr/share/zoneinfo/Nowhere", "EST5EDT,M3.2.0"}) {
    const auto answer = Testing::numbersFromChild(1, [&] {
      useZone(tz);
      try {
        TimeZone::current();
        return std::vector<std::int64_t>{0};
      } catch (const TimeZoneError&) {
        return std::vector<std::int64_t>{1};
      }
    });
    EXPECT_EQ(answer, std::vector<std::int64_t>{1}) << tz;
  }
}

// ---- The readers ------------------------------------------------------------------

TEST(TZif, DamagedOrForeignFilesAreRefusedAtEveryLength) {
  const std::string berlin = readWholeFile(std::string(database) + "/Europe/Berlin").value();
  std::string why;
  const auto whole = TZif::parse(berlin, why);
  ASSERT_TRUE(whole) << why;
  EXPECT_EQ(whole->footer, "CET-1CEST,M3.5.0,M10.5.0/3");
  for (std::size_t length = 0; length < berlin.size(); ++length) {
    EXPECT_FALSE(TZif::parse(berlin.substr(0, length), why)) << length;
  }
  std::string lying = berlin;
  lying[20 + 12 + 3] = '\x7f';  // the version-1 transition count
  EXPECT_FALSE(TZif::parse(lying, why));
  EXPECT_FALSE(TZif::parse(berlin + std::string(TZif::maximumFileBytes, '\n'), why));
  const auto leaps = readWholeFile(std::string(database) + "/right/UTC");
  if (leaps.ok()) {
    EXPECT_FALSE(TZif::parse(*leaps, why));
    EXPECT_EQ(why, "it counts leap seconds");
  }
}

// A version-1 file: 32-bit times, no footer.
std::string versionOneFile() {
  const auto be32 = [](std::int32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((static_cast<std::uint32_t>(value) >> (24 - 8 * i)) & 0xff);
    return out;
  };
  std::string file = "TZif";
  file += std::string(16, '\0');
  for (const std::int32_t count : {0, 0, 0, 2, 2, 8}) file += be32(count);  // isut, isstd, leap, time, type, char
  file += be32(-1000) + be32(1000);
  file += std::string("\x01\x00", 2);
  file += be32(3600) + std::string("\x00\x00", 2) + be32(7200) + std::string("\x01\x04", 2);
  file += std::string("ONE\0TWO\0", 8);
  return file;
}

TEST(TZif, VersionOneFilesHaveTheirTransitionsAndNoFooter) {
  std::string why;
  const auto zone = TZif::parse(versionOneFile(), why);
  ASSERT_TRUE(zone) << why;
  EXPECT_EQ(zone->types, (std::vector<TZif::LocalTimeType>{{3600, false, "ONE"}, {7200, true, "TWO"}}));
  EXPECT_EQ(zone->transitions, (std::vector<TZif::Transition>{{-1000, 1}, {1000, 0}}));
  EXPECT_TRUE(zone->footer.empty());
}

TEST(TZif, TransitionsBeyondAnyCalendarAreLeftOut) {
  std::string tooMany = versionOneFile();
  tooMany[20 + 12 + 2] = '\x07';  // 2,002 transitions
  tooMany[20 + 12 + 3] = '\xd2';
  std::string why;
  EXPECT_FALSE(TZif::parse(tooMany, why));
  EXPECT_EQ(why, "more transitions than any zone has");

  // A transition some 10^11 years out once kept ICU busy for good.
  const TZif::Zone far{{{0, false, "A"}, {3600, false, "B"}},
                       {{0, 1}, {std::int64_t{1} << 62, 0}},
                       "<BBB>-1<CCC>,M3.5.0,M10.5.0"};
  const auto zone = ZoneRules::fromTZif("Far", far, why);
  ASSERT_TRUE(zone) << why;
  std::int32_t raw = 0, saving = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone->getOffset(1.7e12, false, raw, saving, status);
  EXPECT_EQ(raw + saving, 3600 * 1000);
}

TEST(PosixTimeZone, RulesAsFootersAndTZWriteThem) {
  using Form = PosixTimeZone::Change::Form;
  using Change = PosixTimeZone::Change;
  const auto rule = [](const char* text) { return PosixTimeZone::parse(text); };
  EXPECT_EQ(rule("EST5EDT,M3.2.0,M11.1.0"),
            (PosixTimeZone::Rule{"EST", -5 * 3600,
                                 PosixTimeZone::Daylight{"EDT", -4 * 3600, Change{Form::monthWeekDay, 0, 3, 2, 0, 7200},
                                                         Change{Form::monthWeekDay, 0, 11, 1, 0, 7200}}}));
  EXPECT_EQ(rule("<+0530>-5:30"), (PosixTimeZone::Rule{"+0530", 19800, std::nullopt}));
  const auto nuuk = rule("<-02>2<-01>,M3.5.0/-1,M10.5.0/0");
  ASSERT_TRUE(nuuk && nuuk->daylight);
  EXPECT_EQ(nuuk->daylight->start.time, -3600);
  EXPECT_EQ(nuuk->daylight->end.time, 0);
  EXPECT_EQ(rule("EET-2EEST,M3.4.4/50,M10.4.4/50")->daylight->start.time, 50 * 3600);
  const auto allYear = rule("EST5EDT,0/0,J365/25");
  ASSERT_TRUE(allYear && allYear->daylight);
  EXPECT_EQ(allYear->daylight->start, (Change{Form::zeroBased, 0, 0, 0, 0, 0}));
  EXPECT_EQ(allYear->daylight->end, (Change{Form::julian, 365, 0, 0, 0, 25 * 3600}));
  EXPECT_EQ(rule("NZST-12NZDT-13:45:30,M9.5.0,M4.1.0/3")->daylight->utcOffset, 13 * 3600 + 45 * 60 + 30);
  for (const char* bad : {"", "E5", "EST", "EST5EDT", "EST5EDT,M3.2.0", "EST5EDT,M13.1.0,M11.1.0",
                          "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,J0,J365", "EST5EDT,366,J365",
                          "EST5EDT,M3.2.0/168,M11.1.0", "<EST5", "<ES>5", "EST25", "EST5:60", "EST5EDT,M3.2.0,M11.1.0x",
                          "EST5 "}) {
    EXPECT_FALSE(rule(bad)) << bad;
  }
}

}  // namespace
}  // namespace Platform
