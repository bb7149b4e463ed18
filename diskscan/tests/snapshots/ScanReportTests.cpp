/*
 * Checks the HTML page, the CSV text and the inventory that ScanReport makes from a small
 * hand-built tree. Expected texts are exact byte strings, so a fixed language and time zone are
 * passed in wherever the process's own settings are not the point. Tests about those settings
 * change TZ in a child process, where the change cannot reach other tests. Two tests hand the
 * output to a real reader, Python's csv module or a headless browser, through the helpers for
 * spawning a program and reading its output, and skip themselves when that program is not on PATH.
 */
#include "diskscan/ScanReport.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "TreeBuilding.h"
#include "platform/FileIO.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"

// POSIX leaves this declaration to the program. run() passes it on, so a child sees the same PATH
// and other variables as the tests.
extern char** environ;

namespace {
using namespace DiskScanKit;
using TreeBuilding::add;
using Records = std::vector<std::vector<std::string>>;

// The two formats share a zone and differ in language alone, so any difference between their pages
// comes from the locale. Berlin is on summer time at the moment below, so 12:03:09 UTC is written
// as 14:03:09+02:00.
const ScanReport::Formats english{"en_US", Platform::TimeZone::named("Europe/Berlin")};
const ScanReport::Formats german{"de_DE", Platform::TimeZone::named("Europe/Berlin")};
const Platform::Date scanned = Platform::Date::fromUnix(1714564989);  // 2024-05-01 12:03:09 UTC

// /scan (5,000,002 bytes, 1,234 folded files):
//   Tool.app/Contents/bin   a package: counted, never listed inside
//   docs/ (3 folded files)  two files of 1,000,000, one named like markup
//   box/ (1 byte), tiny (1 byte), .app/ (0 bytes, not a package)
FileNode::Ptr sampleTree() {
  // A folded count stands for files that have no node of their own. Each folder's count is
  // separate, and the file total adds them to the real file nodes: 1,234 + 3 + 4 = 1,241.
  auto root = TreeBuilding::folder("/scan");
  root->setAggregatedFileCount(1'234);
  // add returns the new node, so each nested call goes one level deeper. The bytes given to bin
  // also count in the folders above it, which is how Tool.app comes to 3,000,000.
  add(add(add(root, "Tool.app", true), "Contents", true), "bin", false, 3'000'000);
  auto docs = add(root, "docs", true);
  docs->setAggregatedFileCount(3);
  // These two have equal sizes and are added in the opposite order to the one the report must
  // give: ties go by path, and "<" sorts before "s".
  add(docs, "say \"hi\", ok.txt", false, 1'000'000);
  add(docs, "<img src=x onerror=alert(1)>", false, 1'000'000);
  add(root, "box", true, 1);
  add(root, "tiny", false, 1);
  add(root, ".app", true, 0);
  return root;
}

// Paths instead of node pointers make a failed comparison readable. The order is kept because the
// order of the lists is part of what is tested.
std::vector<std::string> pathsOf(const std::vector<FileNode::Ptr>& nodes) {
  std::vector<std::string> paths;
  for (const FileNode::Ptr& node : nodes) paths.push_back(node->path());
  return paths;
}

// Runs `argv` (no shell) with its standard output into `output`; the exit status, or -1.
int run(const std::vector<std::string>& argv, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file is opened inside the child as its standard output, so nothing has to be read from a
  // pipe while the child runs and a large output cannot block it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawnp wants an array of mutable pointers that ends in a null pointer. The pointers
  // refer to the strings in argv, which outlive the call.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Failure to start comes back as the return value, not through errno. The file actions are
  // destroyed before that value is looked at, so both outcomes release them.
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status. It gives -1, so a crash can never pass for the 0
  // that callers expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be read gives the same empty string as an empty file, so a caller that needs
// to tell success from failure must check something else as well.
std::string readFile(const std::string& path) {
  auto bytes = Platform::readWholeFile(path);
  return bytes ? *bytes : std::string();
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  // The loop runs while start <= size so that the last entry, which has no colon after it, is
  // handled like the others. For "/usr/bin:/bin" (13 characters) the ranges are 0 to 8 and 9 to
  // 13; start then becomes 14 and the loop ends.
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    if (::access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The CSV text as Python's csv module reads it back: fields split by 0x1F, records by 0x1E.
Records readBackWithPython(const std::string& csv) {
  Testing::ScratchFolder scratch;
  const std::string input = scratch.write("report.csv", csv);
  const std::string output = scratch / "fields";
  // newline='' hands the line ends to the csv module untouched, so a break inside a quoted field
  // survives. strict=True turns malformed CSV into an exception and thus a nonzero exit status.
  // The doubled backslashes leave the separator escapes for Python to interpret.
  const std::string script =
      "import csv, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
      "    rows = list(csv.reader(f, strict=True))\n"
      "sys.stdout.write('\\x1e'.join('\\x1f'.join(r) for r in rows))\n";
  EXPECT_EQ(run({"python3", "-c", script, input}, output), 0);
  Records records;
  std::string text = readFile(output);
  // Splitting by hand keeps empty fields and empty records: n separators always give n + 1 pieces.
  // Empty output therefore comes back as one record holding one empty field, not as no records.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\x1e', start), text.size());
    std::vector<std::string> fields;
    const std::string record = text.substr(start, end - start);
    for (std::size_t from = 0; from <= record.size();) {
      const std::size_t to = std::min(record.find('\x1f', from), record.size());
      fields.push_back(record.substr(from, to - from));
      from = to + 1;
    }
    records.push_back(fields);
    start = end + 1;
  }
  return records;
}

TEST(ScanReport, InventoryListsPackagesAsOneFolderAndCountsEverything) {
  const auto root = sampleTree();
  const ScanReport::Inventory listed = ScanReport::inventory(*root, 10);
  // Largest first: 3,000,000, then 2,000,000, 1 and 0 bytes. Contents is missing here because it
  // lies inside a package.
  EXPECT_EQ(pathsOf(listed.folders), (std::vector<std::string>{"/scan/Tool.app", "/scan/docs", "/scan/box", "/scan/.app"}));
  EXPECT_EQ(pathsOf(listed.files), (std::vector<std::string>{"/scan/docs/<img src=x onerror=alert(1)>",
                                                             "/scan/docs/say \"hi\", ok.txt", "/scan/tiny"}));
  // The root is not counted, as the empty scan further down shows with its 0 folders. The five are
  // Tool.app, Contents, docs, box and .app, so the inside of a package counts even though it is
  // not listed.
  EXPECT_EQ(listed.folderCount, 5);
  EXPECT_EQ(listed.fileCount, 1'234 + 3 + 4);

  // The limit shortens the lists but must leave the counts alone, since the page prints the counts
  // as totals of the whole scan.
  const ScanReport::Inventory none = ScanReport::inventory(*root, 0);
  EXPECT_TRUE(none.folders.empty() && none.files.empty());
  EXPECT_EQ(none.folderCount, 5);
  EXPECT_EQ(none.fileCount, 1'241);
}

TEST(ScanReport, PageEscapesEverythingFromTheTreeAndTheCaller) {
  const auto root = sampleTree();
  // The title mixes markup characters with a line feed and a DEL. The first must become entities,
  // the others the visible symbols U+240A and U+2421.
  const std::string page = ScanReport::html(*root, scanned, 10, std::string("Mine <&>\n\x7F"), english);
  const auto has = [&](const std::string& piece) { return page.find(piece) != std::string::npos; };

  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"));
  EXPECT_TRUE(has("<title>Disk report: Mine &lt;&amp;&gt;\xE2\x90\x8A\xE2\x90\xA1</title>\n<style>\n:root {\n"));
  EXPECT_TRUE(has("<h1>Mine &lt;&amp;&gt;\xE2\x90\x8A\xE2\x90\xA1</h1>"));
  // The attribute holds the machine-readable time with its offset, the text the localised one. The
  // three bytes before PM are U+202F, a narrow no-break space, so an ordinary space would not
  // match.
  EXPECT_TRUE(has("<time datetime=\"2024-05-01T14:03:09+02:00\">May 1, 2024 at 2:03\xE2\x80\xAFPM</time>"));
  EXPECT_TRUE(has("<div><dt>Total size</dt><dd>5.0 MB</dd></div>\n<div><dt>Files</dt><dd>1,241</dd></div>\n"
                  "<div><dt>Folders</dt><dd>5</dd></div>"));
  EXPECT_TRUE(has("<tr><td class=\"path\"><span class=\"dir\">/<wbr>scan/<wbr>docs/<wbr></span>&lt;img src=x "
                  "onerror=alert(1)&gt;</td><td class=\"num\">1.0 MB</td>"));
  EXPECT_TRUE(has("<span class=\"dir\">/<wbr>scan/<wbr>docs/<wbr></span>say &quot;hi&quot;, ok.txt</td>"));
  // 2,000,000 of 5,000,002 bytes is 39.99996%, which rounds to 40.00 for the bar and 40.0 for the
  // text.
  EXPECT_TRUE(has("<span class=\"dir\">/<wbr>scan/<wbr></span>docs</td><td class=\"num\">2.0 MB</td><td "
                  "class=\"num\"><span class=\"share\"><span class=\"track\" aria-hidden=\"true\"><span "
                  "class=\"fill\" style=\"width: 40.00%\"></span></span><span class=\"pct\">40.0%</span></span></td></tr>\n"));
  // The bar's width may round to zero, but the text must not claim that a folder with a byte in it
  // holds nothing.
  EXPECT_TRUE(has("style=\"width: 0.00%\"></span></span><span class=\"pct\">&lt;0.1%</span>")) << "1 byte of 5 MB";
  EXPECT_TRUE(has("<p class=\"note\">Small files are counted in their folder&#39;s total but not listed one by one.</p>"));
  EXPECT_FALSE(has("Contents")) << "nothing inside a package is listed";
  EXPECT_TRUE(page.ends_with("Made with Kelvra.</p>\n</footer>\n</main>\n</body>\n</html>\n"));

  const std::string germanPage = ScanReport::html(*root, scanned, 10, std::nullopt, german);
  EXPECT_NE(germanPage.find("<title>Disk report: /scan</title>"), std::string::npos) << "the root's path by default";
  EXPECT_NE(germanPage.find(">1. Mai 2024 um 14:03</time>"), std::string::npos);
  EXPECT_NE(germanPage.find("<dt>Files</dt><dd>1.241</dd>"), std::string::npos);
}

// The C library's own date-time text for `unix` in `zone` ("2025-06-01T00:13:00-06:00").
std::string systemDateTime(const char* zone, std::int64_t unix) {
  // TZ is set in a child because it belongs to the whole process, and tzset makes the C library
  // read it again before localtime_r uses it.
  const auto fields = Testing::numbersFromChild(7, [&] {
    ::setenv("TZ", zone, 1);
    ::tzset();
    const auto seconds = static_cast<std::time_t>(unix);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    return std::vector<std::int64_t>{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                     local.tm_min,         local.tm_sec,     local.tm_gmtoff};
  });
  // Without all seven numbers the result is a text that equals no date, so the caller's comparison
  // fails and no missing field is read.
  if (fields.size() != 7) return "(no answer)";
  char text[64];
  // The sign is printed on its own, so the offset is made positive first: -21600 seconds become
  // 360 minutes and are written as -06:00.
  const std::int64_t minutes = (fields[6] < 0 ? -fields[6] : fields[6]) / 60;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", int(fields[0]), int(fields[1]),
                int(fields[2]), int(fields[3]), int(fields[4]), int(fields[5]), fields[6] < 0 ? '-' : '+',
                int(minutes / 60), int(minutes % 60));
  return text;
}

TEST(ScanReport, DatesFollowTheSystemsZoneRules) {
  // Mexico City has kept -06:00 all year since 2023; ICU 72's own data still had
  // daylight time and wrote 01:13 -05:00 here.
  const Platform::Date night = Platform::Date::fromISO8601("2025-06-01T06:13:00Z").value();
  const std::string expected = systemDateTime("America/Mexico_City", 1748758380);
  EXPECT_EQ(expected, "2025-06-01T00:13:00-06:00") << "the system's rules changed since this was written";
  const auto root = sampleTree();
  const ScanReport::Formats mexico{"en_US", Platform::TimeZone::named("America/Mexico_City")};
  // The literal is split before AM because a hex escape takes in every hex digit that follows, and
  // A is one.
  EXPECT_NE(ScanReport::html(*root, night, 10, std::nullopt, mexico)
                .find("<time datetime=\"" + expected + "\">June 1, 2025 at 12:13\xE2\x80\xAF" "AM</time>"),
            std::string::npos);
  // ",100.00%," picks out the root's row, whose last field is the scan date.
  EXPECT_NE(ScanReport::csv(*root, night, 10, mexico).find(",100.00%," + expected + "\r\n"), std::string::npos);

  // The process's zone, from TZ: one ICU 72 does not know, and one nobody knows.
  const std::string juarez = systemDateTime("America/Ciudad_Juarez", 1748758380);
  const auto madeThere = Testing::inChild([&] {
    ::setenv("TZ", "America/Ciudad_Juarez", 1);
    // With no formats passed in, the report takes the zone from the process. A limit of 0 leaves
    // the header and the root's row, which is enough to find the date.
    return ScanReport::csv(*root, night, 0).find(juarez) != std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(madeThere, 0) << juarez;
}

TEST(ScanReport, AZoneThatCannotBeHadGivesUTCAndSaysSo) {
  // The C library takes such a zone for UTC silently; the report may not fail, so it
  // does the same and says so in the page (the CSV's dates say "Z" by themselves).
  const auto root = sampleTree();
  const std::string note =
      "<p class=\"when\">Times are shown in UTC: Unknown time zone &quot;Nowhere/Special&quot;.</p>\n";
  const auto nowhere = Testing::inChild([&] {
    ::setenv("TZ", "Nowhere/Special", 1);
    const std::string page = ScanReport::html(*root, scanned, 10);
    // The second search also fixes the place of the note: directly after the line with the time
    // and last in the header.
    const bool noted = page.find("<time datetime=\"2024-05-01T12:03:09Z\">") != std::string::npos &&
                       page.find("</time></p>\n" + note + "</header>") != std::string::npos;
    const std::string csv = ScanReport::csv(*root, scanned, 10);
    const bool utc = csv.find(",100.00%,2024-05-01T12:03:09Z\r\n") != std::string::npos;
    return noted && utc ? 0 : 1;
  });
  EXPECT_EQ(nowhere, 0) << "no page, a page without the note, or a CSV not in UTC";
  const auto here = Testing::inChild([&] {
    ::setenv("TZ", "Europe/Berlin", 1);
    return ScanReport::html(*root, scanned, 10).find("Times are shown in UTC") == std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(here, 0) << "a zone that can be had needs no note";

  // A setting of any length is repeated only in part.
  const auto huge = Testing::inChild([&] {
    ::setenv("TZ", std::string(10'000, 'x').c_str(), 1);
    // The unusable name is 10,000 characters long, so a note below 200 characters proves that it
    // was cut. The zone must be the default one, which is written as "Z".
    const ScanReport::Formats formats = ScanReport::Formats::current();
    return formats.timeZone == Platform::TimeZone() && formats.timeZoneNote.size() < 200 ? 0 : 1;
  });
  EXPECT_EQ(huge, 0);
}

TEST(ScanReport, BidirectionalControlsAreShownInThePageAndKeptInTheCsv) {
  auto root = TreeBuilding::folder("/scan");
  auto folder = add(root, "a\xE2\x81\xA7" "b\xD8\x9C", true);  // U+2067, U+061C
  add(folder, "\xE2\x80\xAE" "fdp.exe", false, 2'000);       // U+202E: would read "exe.pdf"
  const std::string page = ScanReport::html(*root, scanned, 10, std::string("\xE2\x80\x8F" "title"), english);
  // The page may hold none of these in raw form. U+061C, U+200F, U+202E and U+2067 are planted in
  // the names and the title above; the others would have to come from the page's own text.
  for (const char* control : {"\xD8\x9C", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA", "\xE2\x80\xAB",
                              "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7",
                              "\xE2\x81\xA8", "\xE2\x81\xA9"}) {
    EXPECT_EQ(page.find(control), std::string::npos) << "a bidirectional control reached the page";
  }
  EXPECT_NE(page.find("<title>Disk report: &lt;U+200F&gt;title</title>"), std::string::npos);
  EXPECT_NE(page.find("a&lt;U+2067&gt;b&lt;U+061C&gt;/<wbr></span>&lt;U+202E&gt;fdp.exe</td>"), std::string::npos);
  // Other characters of those blocks pass as they are.
  auto dash = TreeBuilding::folder("/x\xE2\x80\x94" "y\xD8\xA8");  // an em dash and an Arabic letter
  EXPECT_NE(ScanReport::html(*dash, scanned, 10, std::nullopt, english).find("/x\xE2\x80\x94" "y\xD8\xA8</h1>"),
            std::string::npos);

  const std::string csv = ScanReport::csv(*root, scanned, 10, english);
  EXPECT_NE(csv.find("\n/scan/a\xE2\x81\xA7" "b\xD8\x9C/\xE2\x80\xAE" "fdp.exe,File,2000,"), std::string::npos)
      << "the CSV keeps the real name";
}

TEST(ScanReport, EmptyAndZeroByteScans) {
  const auto empty = TreeBuilding::folder("/nothing");
  const std::string page = ScanReport::html(*empty, scanned, 10, std::nullopt, {"en_US", Platform::TimeZone()});
  EXPECT_NE(page.find("<time datetime=\"2024-05-01T12:03:09Z\">"), std::string::npos);
  EXPECT_NE(page.find("<dt>Files</dt><dd>0</dd></div>\n<div><dt>Folders</dt><dd>0</dd>"), std::string::npos);
  EXPECT_NE(page.find("<h2 id=\"folders\">Largest folders</h2>\n<p class=\"empty\">There are no folders inside the "
                      "scanned folder.</p>\n</section>\n"),
            std::string::npos);
  EXPECT_NE(page.find("<p class=\"empty\">No files to list one by one.</p>\n</section>\n<footer>"), std::string::npos);

  // A total of 0 makes every share 0 divided by 0, which must come out as 0.0% and not as a NaN.
  // It is not "<0.1%" either, since that stands for a size above zero.
  auto zero = TreeBuilding::folder("/zero");
  add(zero, "f", false, 0);
  const std::string zeroPage = ScanReport::html(*zero, scanned, 10, std::nullopt, english);
  EXPECT_NE(zeroPage.find("style=\"width: 0.00%\"></span></span><span class=\"pct\">0.0%</span>"), std::string::npos);
}

TEST(ScanReport, CsvReadsBackWithARealCsvReader) {
  if (!onPath("python3")) GTEST_SKIP() << "python3 is not installed";
  const auto root = sampleTree();
  const std::string csv = ScanReport::csv(*root, scanned, 10, english);
  EXPECT_TRUE(csv.ends_with("\r\n"));
  const std::string when = "2024-05-01T14:03:09+02:00";
  // The root comes first, then folders and files in one list by falling size. Shares have two
  // decimals here and no "<0.1%" form, so 1 byte is plainly 0.00%.
  const Records expected = {
      {"Path", "Kind", "Allocated bytes", "Size", "Share of scan", "Scanned"},
      {"/scan", "Folder", "5000002", "5.0 MB", "100.00%", when},
      {"/scan/Tool.app", "Folder", "3000000", "3.0 MB", "60.00%", when},
      {"/scan/docs", "Folder", "2000000", "2.0 MB", "40.00%", when},
      {"/scan/docs/<img src=x onerror=alert(1)>", "File", "1000000", "1.0 MB", "20.00%", when},
      {"/scan/docs/say \"hi\", ok.txt", "File", "1000000", "1.0 MB", "20.00%", when},
      {"/scan/box", "Folder", "1", "1 byte", "0.00%", when},  // a folder before a file of equal size
      {"/scan/tiny", "File", "1", "1 byte", "0.00%", when},
      {"/scan/.app", "Folder", "0", "0 bytes", "0.00%", when},
  };
  EXPECT_EQ(readBackWithPython(csv), expected);
  EXPECT_NE(csv.find("\"/scan/docs/say \"\"hi\"\", ok.txt\""), std::string::npos);

  auto awkward = TreeBuilding::folder("/lead ");
  add(awkward, "line\nbreak", false, 5);
  add(awkward, "bad\xFFname", false, 4);
  const std::string awkwardCsv = ScanReport::csv(*awkward, scanned, 10, english);
  EXPECT_NE(awkwardCsv.find("\r\n\"/lead \",Folder,9,"), std::string::npos) << "a field ending in a space is quoted";
  const Records back = readBackWithPython(awkwardCsv);
  // This must stop the test when it fails, because the lines below index records 1 to 3: the root
  // and its two files after the header.
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[1][0], "/lead ");
  EXPECT_EQ(back[2][0], "/lead /line\nbreak");
  EXPECT_EQ(back[3][0], "/lead /bad\xEF\xBF\xBDname") << "shown, not stored: the text stays valid UTF-8";

  // The two records are the header and the root's own row, which the limit does not cover.
  EXPECT_EQ(readBackWithPython(ScanReport::csv(*root, scanned, 0, english)).size(), 2u) << "a limit of 0 lists nothing";
}

TEST(ScanReport, PageOpensInABrowserWithEveryRowAsText) {
  if (!onPath("chromium")) GTEST_SKIP() << "chromium is not installed: the page is not opened in a browser";
  Testing::ScratchFolder scratch;
  const auto root = sampleTree();
  const std::string page = scratch.write("report.html", ScanReport::html(*root, scanned, 10, std::nullopt, english));
  const std::string dom = scratch / "dom.html";
  // A profile inside the scratch folder keeps the run away from any existing browser profile. The
  // dump is the parsed document written out again, so it shows what the browser understood and not
  // the bytes it was given.
  ASSERT_EQ(run({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + (scratch / "profile"),
                 "--dump-dom", "file://" + page},
                dom),
            0);
  const std::string parsed = readFile(dom);
  const auto count = [&](const std::string& piece) {
    std::size_t n = 0;
    // The search goes on one character after each match, so no later match is missed.
    for (std::size_t at = parsed.find(piece); at != std::string::npos; at = parsed.find(piece, at + 1)) ++n;
    return n;
  };
  ASSERT_FALSE(parsed.empty());
  EXPECT_NE(parsed.find("<title>Disk report: /scan</title>"), std::string::npos);
  EXPECT_EQ(count("<tr>"), 2u + 4u + 3u) << "two header rows, four folders, three files";
  EXPECT_EQ(count("<img"), 0u) << "a name that looks like markup stays text";
  EXPECT_NE(parsed.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // The page writes these quotes as entities, but quotes in text need no escaping when the
  // document is written out again, so they appear plain here.
  EXPECT_NE(parsed.find("say \"hi\", ok.txt"), std::string::npos);
  EXPECT_NE(parsed.find("<dd>1,241</dd>"), std::string::npos);
  EXPECT_NE(parsed.find("May 1, 2024 at 2:03"), std::string::npos);
}

}  // namespace
