/*
 * Checks in tables how a trashed item's name is cut back to the name it had before, how that name
 * and dated scans lead to a place of origin, and how one entry is taken out of a result. A small
 * helper builds the scans in memory, so only the case about symbolic links needs real files. An
 * origin comes out as none, as one place with the date and figure of its sighting, or as several
 * places in sorted order.
 */
#include "trash/EarlierRemovals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/Scratch.h"

namespace TrashKit {
namespace {

using EarlierRemovals::Scan;
using EarlierRemovals::Sighting;
using Platform::Date;
using Origin = EarlierRemoval::Origin;
using Paths = std::set<std::string, std::less<>>;

// The suffix is a space and digits grouped 2-2-2-3, and one call removes a single suffix. In
// "Archive 10-22-33-123.tar.gz" the last extension is ".gz", the text before it ends in ".tar",
// and so nothing is cut. A lone final dot counts as an extension. A name that is not valid UTF-8
// comes back unchanged, though "é" written in proper UTF-8 does no harm.
TEST(EarlierRemovals, TimeSuffixesAreStrippedAtTheEndOrBeforeTheLastExtension) {
  struct Case {
    const char* name;
    const char* stripped;
  } cases[] = {
      {"Projects 10-22-33-123", "Projects"},
      {"Photos 10-22-33-123.app", "Photos.app"},
      {"Archive 10-22-33-123.tar.gz", "Archive 10-22-33-123.tar.gz"},
      {"Photos 10-22-33-12.app", "Photos 10-22-33-12.app"},
      {"Photos10-22-33-123", "Photos10-22-33-123"},
      {"a 10-22-33-123 b", "a 10-22-33-123 b"},
      {"x 01-02-03-004 05-06-07-008", "x 01-02-03-004"},
      {"Notes 10-22-33-123.", "Notes."},
      {" 10-22-33-123", ""},
      {"Caf\xc3\xa9 10-22-33-123", "Caf\xc3\xa9"},
      {"bad\xff 10-22-33-123", "bad\xff 10-22-33-123"},
  };
  for (const auto& c : cases) EXPECT_EQ(EarlierRemovals::strippedName(c.name), c.stripped) << c.name;
}

// An empty `seen` leaves the name out of `found` altogether, which stands for a scan that covered
// its root and did not meet the item. That differs from having no scan of the root.
Scan scan(std::string root, double date, std::vector<Sighting> seen, const std::string& name = "Projects") {
  Scan s{std::move(root), Date(date), {}};
  if (!seen.empty()) s.found[name] = std::move(seen);
  return s;
}

// Scans after the arrival are dropped, and of each root only the latest stays. A place is then
// struck out if a later scan covering it no longer lists it: seen under /Users/a at 20 but not by
// / at 30 gives no origin. Covering goes by whole path components, so /Users/ab says nothing about
// /Users/a/Projects.
TEST(EarlierRemovals, OriginFromTheLatestScansBeforeTheArrival) {
  const Origin one = EarlierRemoval::One{"/Users/a/Projects", Date(20), 100};
  struct Case {
    const char* what;
    std::optional<Date> trashed;
    std::vector<Scan> scans;
    std::optional<Origin> expected;
  } cases[] = {
      {"no arrival date", std::nullopt, {scan("/Users/a", 10, {{"/Users/a/Projects", 100}})}, std::nullopt},
      {"no sighting", Date(50), {scan("/Users/a", 10, {})}, std::nullopt},
      {"scan after the arrival ignored", Date(50),
       {scan("/Users/a", 20, {{"/Users/a/Projects", 100}}), scan("/Users/a", 60, {})}, one},
      {"only the later of two scans of a root counts", Date(50),
       {scan("/Users/a", 20, {{"/Users/a/Projects", 100}}), scan("/Users/a", 10, {{"/Users/a/Old/Projects", 5}})}, one},
      {"two places of one scan", Date(50),
       {scan("/Users/a", 20, {{"/Users/a/Projects", 100}, {"/Users/a/Desktop/Projects", 7}})},
       EarlierRemoval::Several{{"/Users/a/Desktop/Projects", "/Users/a/Projects"}}},
      {"two roots' latest scans", Date(50),
       {scan("/Users/b", 30, {{"/Users/b/Projects", 1}}), scan("/Users/a", 20, {{"/Users/a/Projects", 100}})},
       EarlierRemoval::Several{{"/Users/a/Projects", "/Users/b/Projects"}}},
      {"one place seen by two roots takes the later", Date(50),
       {scan("/Users/a", 10, {{"/Users/a/Projects", 3}}), scan("/", 20, {{"/Users/a/Projects", 100}})},
       EarlierRemoval::One{"/Users/a/Projects", Date(20), 100}},
      {"a later scan of / that no longer saw it", Date(50),
       {scan("/Users/a", 20, {{"/Users/a/Projects", 100}}), scan("/", 30, {})}, std::nullopt},
      {"a later scan of the place's ancestor that no longer saw it", Date(50),
       {scan("/Users/a", 20, {{"/Users/a/Projects", 100}}), scan("/Users", 30, {})},
       std::nullopt},
      {"a later scan of the place itself", Date(50),
       {scan("/Users/a", 20, {{"/Users/a/Projects", 100}}), scan("/Users/a/Projects", 30, {})}, std::nullopt},
      {"a later scan of an unrelated root", Date(50),
       {scan("/Users/a", 20, {{"/Users/a/Projects", 100}}), scan("/Users/ab", 30, {})}, one},
      {"a later scan that still saw it there", Date(50),
       {scan("/Users/a", 20, {{"/Users/a/Projects", 100}}), scan("/", 30, {{"/Users/a/Projects", 90}})},
       EarlierRemoval::One{"/Users/a/Projects", Date(30), 90}},
      {"a place under a skipped path is never counted against", Date(50),
       {scan("/System/Volumes/Data", 20, {{"/System/Volumes/Data/Projects", 9}}), scan("/", 30, {})},
       EarlierRemoval::One{"/System/Volumes/Data/Projects", Date(20), 9}},
  };
  // The empty last argument means that no place is ruled out by the removal history.
  for (const auto& c : cases) {
    EXPECT_EQ(EarlierRemovals::origin("Projects", c.trashed, c.scans, {}), c.expected) << c.what;
  }
}

// The sighting is spelled through the link and the history's path through the real folder, so they
// agree only once the link is resolved. "Projects" itself is never created, which means resolving
// must cope with a last component that does not exist.
TEST(EarlierRemovals, OriginIsNotAPlaceThatTheHistoryLeft) {
  Testing::ScratchFolder scratch;
  const std::string real = scratch.folder("real");
  ASSERT_EQ(::symlink(real.c_str(), (scratch / "link").c_str()), 0);
  const std::vector<Scan> scans = {scan(scratch / "link", 20, {{scratch / "link/Projects", 4}})};
  EXPECT_FALSE(EarlierRemovals::origin("Projects", Date(50), scans, Paths{real + "/Projects"}));
  EXPECT_TRUE(EarlierRemovals::origin("Projects", Date(50), scans, Paths{real + "/Other"}));
}

TEST(EarlierRemovals, RemovingDropsOnlyThatPath) {
  EarlierRemovals::Result result;
  result.matched = {EarlierRemoval{"/t/a", "a", true, Date(2), EarlierRemoval::Several{{"/x", "/y"}}, std::nullopt, 1},
                    EarlierRemoval{"/t/b", "b", true, Date(1), EarlierRemoval::One{"/b", Date(0), 3}, 3, 2}};
  result.unmatched = 4;
  result.hasHistory = true;
  // Taking out a path that is not listed must leave a result equal to the first, not an error.
  EXPECT_EQ(result.removing("/t/c"), result);
  const EarlierRemovals::Result fewer = result.removing("/t/a");
  // Stops the test here on a wrong size, because the next line would index past the end.
  ASSERT_EQ(fewer.matched.size(), 1u);
  EXPECT_EQ(fewer.matched[0].id(), "/t/b");
  EXPECT_EQ(fewer.unmatched, 4);
  EXPECT_TRUE(fewer.hasHistory);
}

}  // namespace
}  // namespace TrashKit
