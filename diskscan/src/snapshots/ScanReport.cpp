/*
 * Turns a scanned tree into a report, either a single HTML page or a CSV table. html() and csv()
 * both call inventory() first, which walks the tree to count its files and folders and to pick out
 * the largest of each; then they read the root's total and write one row per listed node. Shares
 * are measured against that root total. Text from the tree goes through appendEscaped() in the
 * page and appendField() in the table, and both replace ill-formed UTF-8 before writing. Dates
 * pass through a Formatter built from the caller's Formats.
 */
#include "diskscan/ScanReport.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

#include "diskscan/ByteFormat.h"
#include "diskscan/LargestNodes.h"
#include "diskscan/Packages.h"
#include "diskscan/TreeAccess.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit::ScanReport {
namespace {

// Copied unescaped into the page's style element, so it must not contain a closing style tag.
// Colours are variables, so the dark and print blocks redefine just those; print comes after dark
// and wins when both match. On paper the table head repeats on each page and rows are not split.
// Narrow screens drop the bars and keep the figures.
constexpr std::string_view styleSheet = R"css(
:root {
  --page: #f5f5f3; --card: #ffffff; --text: #1c1c1e; --muted: #6b6b70;
  --rule: #e3e3df; --track: #ebebe7; --bar: #2f6fe4;
}
@media (prefers-color-scheme: dark) {
  :root {
    --page: #141416; --card: #1d1d20; --text: #f2f2f4; --muted: #a1a1a8;
    --rule: #303035; --track: #2b2b30; --bar: #5b9bff;
  }
}
@media print {
  :root {
    --page: #ffffff; --card: #ffffff; --text: #000000; --muted: #555555;
    --rule: #cccccc; --track: #e6e6e6; --bar: #555555;
  }
  thead { display: table-header-group; }
  tr { break-inside: avoid; }
}
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body {
  margin: 0; background: var(--page); color: var(--text);
  font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Helvetica Neue", Helvetica, Arial, sans-serif;
}
main { max-width: 980px; margin: 0 auto; padding: 40px 16px 56px; }
.eyebrow {
  margin: 0; color: var(--muted); font-size: 12px; font-weight: 600;
  letter-spacing: 0.06em; text-transform: uppercase;
}
h1 { margin: 6px 0 4px; font-size: 26px; line-height: 1.25; overflow-wrap: anywhere; }
.when { margin: 0; color: var(--muted); }
.summary {
  display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr));
  gap: 12px; margin: 24px 0 0; padding: 0;
}
.summary div { background: var(--card); border: 1px solid var(--rule); border-radius: 12px; padding: 14px 16px; }
.summary dt { color: var(--muted); font-size: 13px; }
.summary dd { margin: 2px 0 0; font-size: 22px; font-weight: 650; font-variant-numeric: tabular-nums; }
section { margin-top: 36px; }
h2 { margin: 0 0 10px; font-size: 18px; }
.note, .empty { margin: 0 0 12px; color: var(--muted); font-size: 13px; }
.card { background: var(--card); border: 1px solid var(--rule); border-radius: 12px; overflow: hidden; }
table { width: 100%; border-collapse: collapse; table-layout: fixed; }
col.size { width: 96px; }
col.share { width: 34%; }
th, td { padding: 9px 14px; text-align: left; vertical-align: middle; border-top: 1px solid var(--rule); }
thead th {
  border-top: 0; color: var(--muted); font-size: 12px; font-weight: 600;
  letter-spacing: 0.04em; text-transform: uppercase;
}
td.path { overflow-wrap: anywhere; }
.dir { color: var(--muted); }
.num { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
.share { display: flex; align-items: center; justify-content: flex-end; gap: 10px; }
.track { flex: 1; max-width: 160px; height: 6px; border-radius: 3px; background: var(--track); overflow: hidden; }
.fill { display: block; height: 100%; background: var(--bar); }
.pct { min-width: 3.5em; }
footer { margin-top: 40px; color: var(--muted); font-size: 13px; }
@media (max-width: 560px) {
  col.size { width: 80px; }
  col.share { width: 72px; }
  .track { display: none; }
  th, td { padding: 8px 10px; }
}
)css";

// ---- Text ---------------------------------------------------------------------------

// The bidirectional control at the start of `text` (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), or 0. Its UTF-8 form is two or three bytes long.
char32_t bidiControlAt(std::string_view text) {
  // Reading past the end gives 0, so a text cut short after its lead byte matches none of the
  // controls.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  if (byte(0) == 0xD8 && byte(1) == 0x9C) return 0x061C;
  if (byte(0) != 0xE2) return 0;
  // Decodes a three-byte form whose lead byte 0xE2 stands for 0x2000. E2 80 AE gives 0x2000 | 0 |
  // 0x2E = U+202E, and E2 81 A6 gives 0x2000 | 0x40 | 0x26 = U+2066.
  const char32_t scalar = 0x2000 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
  // The mask above dropped the top bits of the second byte, so it is compared in full here: 0x80
  // covers U+2000 to U+203F and 0x81 covers U+2040 to U+207F.
  const bool control = (byte(1) == 0x80 || byte(1) == 0x81) &&
                       (scalar == 0x200E || scalar == 0x200F || (scalar >= 0x202A && scalar <= 0x202E) ||
                        (scalar >= 0x2066 && scalar <= 0x2069));
  return control ? scalar : 0;
}

// Appends `text` escaped for HTML. Names are raw bytes: an ill-formed UTF-8 sequence is
// shown as U+FFFD, control characters as their control pictures, and bidirectional
// controls as a visible mark ("<U+202E>") rather than obeyed, so that nothing from the
// tree can change the page's structure or make a name read as another ("\u202Efdp.exe"
// as "exe.pdf").
void appendEscaped(std::string& out, std::string_view text, bool breakingAfterSlashes = false) {
  // Repairing comes first, because the loop copies multi-byte characters one byte at a time and
  // bidiControlAt() expects whole sequences.
  const std::string repaired = Platform::replacingInvalidUTF8(text);
  for (std::size_t i = 0; i < repaired.size(); ++i) {
    const char c = repaired[i];
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // The break hint lets a long folder path wrap after a slash without adding a visible
      // character or changing what is copied.
      case '/': out += breakingAfterSlashes ? "/<wbr>" : "/"; break;
      default:
        // A newline (0x0A) comes out as E2 90 8A, which is U+240A, so a name cannot break its
        // line.
        if (byte < 0x20) {  // U+2400 + the value: E2 90 80..9F
          out += "\xE2\x90";
          out += static_cast<char>(0x80 + byte);
        } else if (byte == 0x7F) {
          out += "\xE2\x90\xA1";  // U+2421
        } else if (const char32_t control = bidiControlAt(std::string_view(repaired).substr(i))) {
          // The longest mark here has four hex digits: "&lt;U+202E&gt;" is 14 characters plus the
          // terminator, well within 24.
          char mark[24];
          std::snprintf(mark, sizeof mark, "&lt;U+%04X&gt;", static_cast<unsigned>(control));
          out += mark;
          // Skips the rest of the control's bytes; the loop's own increment accounts for one of
          // them. U+061C is two bytes long and the others are three.
          i += control == 0x061C ? 1 : 2;
        } else {
          out += c;
        }
    }
  }
}

// The share of `bytes` in `total` in percent; 0 when the total is not above 0.
double share(std::int64_t bytes, std::int64_t total) {
  return total > 0 ? static_cast<double>(bytes) / static_cast<double>(total) * 100.0 : 0.0;
}

// `value` with `decimals` digits after the point, whatever the C locale says.
void appendFixed(std::string& out, double value, int decimals) {
  char digits[64];
  // std::to_chars ignores the locale. That matters for the bar's CSS width, where a decimal comma
  // would make the declaration invalid.
  const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
  out.append(digits, result.ptr);
}

// The folder part (with its trailing "/") and the name part of a node's path.
std::pair<std::string_view, std::string_view> splitPath(std::string_view path, std::string_view name) {
  // "/Users/a/Docs" with the name "Docs" splits into "/Users/a/" and "Docs". The slash test stops
  // a name that merely ends the last component from cutting it in two, as "b" would in "/ab". Both
  // results are views of the arguments, which must outlive them.
  if (!name.empty() && name.size() < path.size() && path.ends_with(name) &&
      path[path.size() - name.size() - 1] == '/')
    return {path.substr(0, path.size() - name.size()), name};
  // Without a clean split, as when the path is no longer than the name, the whole path counts as
  // the name and the folder part stays empty.
  return {{}, path};
}

// ---- Formatting (ICU objects are made per call: they are not thread-safe) ------------

class Formatter {
 public:
  explicit Formatter(const Formats& formats)
      : locale_(icu::Locale::createCanonical(formats.locale.c_str())), zone_(formats.timeZone) {}

  // ISO 8601 internet date-time in the time zone: "2024-05-01T14:03:09+02:00", or with
  // "Z" when the offset is 0.
  std::string internetDateTime(Platform::Date date) const {
    // Rounds down instead of towards zero, so a time before 1970 also falls in the second that
    // contains it: -0.5 becomes -1, not 0.
    const double seconds = std::floor(date.unixSeconds());
    const std::int64_t offset = zone_.secondsFromUTC(Platform::Date::fromUnix(seconds));
    // Adding the offset and then reading the sum as UTC yields the zone's wall-clock fields
    // without touching the process's own time zone. 12:03:09 UTC with an offset of 7200 reads as
    // 14:03:09.
    const auto local = static_cast<std::time_t>(seconds) + static_cast<std::time_t>(offset);
    std::tm fields{};
    ::gmtime_r(&local, &fields);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    std::string result = text;
    if (offset == 0) return result + "Z";
    // The sign is written separately, so the division works on a positive number: -12600 seconds
    // is 210 minutes, written "-03:30". Odd seconds in an offset are dropped.
    const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(minutes / 60),
                  static_cast<int>(minutes % 60));
    return result + text;
  }

  // The date in the locale's long date style and short time style.
  std::string longDate(Platform::Date date) const {
    // ICU hands over ownership of the new format and returns null on failure, in which case the
    // ISO form stands in for the long date.
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kShort, locale_));
    if (!format) return internetDateTime(date);
    // adoptTimeZone() takes ownership, hence release(): keeping the pointer in a smart pointer as
    // well would free the zone twice.
    format->adoptTimeZone(zone_.icuZone().release());
    icu::UnicodeString text;
    // ICU counts dates in milliseconds since 1970, not seconds.
    format->format(date.unixSeconds() * 1000.0, text);
    std::string result;
    return text.toUTF8String(result);
  }

  // A count with the locale's grouping; plain digits when the locale has no formatter.
  std::string count(std::int64_t value) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(locale_, status));
    // A failed status and a null pointer are both checked before use; either one falls back to
    // ungrouped digits.
    if (U_FAILURE(status) || !format) return std::to_string(value);
    icu::UnicodeString text;
    format->format(static_cast<int64_t>(value), text);
    std::string result;
    text.toUTF8String(result);
    return result.empty() ? std::to_string(value) : result;
  }

 private:
  icu::Locale locale_;
  Platform::TimeZone zone_;
};

// ---- Page ---------------------------------------------------------------------------

void appendRow(std::string& out, const FileNode& node, std::int64_t total) {
  // Kept in a local because the folder and name taken from it below are views, and a temporary
  // string would be gone before they are written.
  const std::string path = node.path();
  const std::int64_t bytes = node.totalBytes();
  const auto [folder, name] = splitPath(path, node.name());
  const double percent = share(bytes, total);
  out += "<tr><td class=\"path\"><span class=\"dir\">";
  appendEscaped(out, folder, true);
  out += "</span>";
  appendEscaped(out, name);
  out += "</td><td class=\"num\">";
  appendEscaped(out, ByteFormat::string(bytes));
  out += "</td><td class=\"num\"><span class=\"share\"><span class=\"track\" aria-hidden=\"true\"><span class=\"fill\" "
         "style=\"width: ";
  // The bar gets two decimals and the printed figure one, so small differences still show in its
  // length.
  appendFixed(out, percent, 2);
  out += "%\"></span></span><span class=\"pct\">";
  // A small share such as 0.04 would round to "0.0%" and look like nothing, so it reads "<0.1%"
  // instead. An exact 0 still prints "0.0%". The sign has to go through the escaper to be valid in
  // the page.
  if (percent > 0 && percent < 0.1) {
    appendEscaped(out, "<0.1%");
  } else {
    appendFixed(out, percent, 1);
    out += '%';
  }
  out += "</span></span></td></tr>\n";
}

// `id` is written as it is, twice, to tie the section to its heading, so it must be a plain
// identifier that is unique on the page. The title, note and empty text are escaped. Rows keep the
// order of `nodes`.
void appendSection(std::string& out, std::string_view id, std::string_view title, std::string_view note,
                   const std::vector<FileNode::Ptr>& nodes, std::int64_t total, std::string_view empty) {
  out += "<section aria-labelledby=\"";
  out += id;
  out += "\">\n<h2 id=\"";
  out += id;
  out += "\">";
  appendEscaped(out, title);
  out += "</h2>\n";
  if (!note.empty()) {
    out += "<p class=\"note\">";
    appendEscaped(out, note);
    out += "</p>\n";
  }
  // With nothing to list, the message replaces the table, and the section is closed here before
  // the early return.
  if (nodes.empty()) {
    out += "<p class=\"empty\">";
    appendEscaped(out, empty);
    out += "</p>\n</section>\n";
    return;
  }
  out +=
      "<div class=\"card\"><table>\n<colgroup><col><col class=\"size\"><col class=\"share\"></colgroup>\n"
      "<thead><tr><th scope=\"col\">Path</th><th scope=\"col\" class=\"num\">Size</th><th scope=\"col\" "
      "class=\"num\">Share</th></tr></thead>\n<tbody>\n";
  for (const FileNode::Ptr& node : nodes) appendRow(out, *node, total);
  out += "</tbody>\n</table></div>\n</section>\n";
}

// ---- CSV ----------------------------------------------------------------------------

void appendField(std::string& out, std::string_view raw) {
  const std::string field = Platform::replacingInvalidUTF8(raw);
  // Quotes are added just where needed: for a separator, a quote, a line break, or a space at
  // either end that a reader might trim. The name `a "b", c` is written as `"a ""b"", c"`.
  const bool quoted = field.find_first_of("\n\r\",") != std::string::npos ||
                      (!field.empty() && (field.front() == ' ' || field.back() == ' '));
  if (!quoted) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Joins the fields with commas and ends the record with CRLF, the usual CSV line ending. The views
// are read before the call returns, so callers may pass temporaries.
void appendRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) out += ',';
    first = false;
    appendField(out, field);
  }
  out += "\r\n";
}

void appendNodeRecord(std::string& out, const FileNode& node, std::int64_t total, const std::string& scanned) {
  std::string percent;
  // Formatted without the locale, so the decimal point cannot turn into a comma and force quotes
  // around the field.
  appendFixed(percent, share(node.totalBytes(), total), 2);
  percent += '%';
  // The size appears twice, as exact bytes for calculation and as readable text. The temporary
  // strings built here live until the call ends, which is long enough for the views made from
  // them.
  appendRecord(out, {node.path(), node.isDirectory() ? "Folder" : "File", std::to_string(node.totalBytes()),
                     ByteFormat::string(node.totalBytes()), percent, scanned});
}

}  // namespace

Formats Formats::current() {
  const std::string locale = icu::Locale::getDefault().getName();
  // If the zone cannot be determined, the report is still made, in UTC, and the reason travels in
  // the note that html() prints under the date.
  try {
    return Formats{locale, Platform::TimeZone::current()};
  } catch (const Platform::TimeZoneError& error) {
    return Formats{locale, Platform::TimeZone(), std::string("Times are shown in UTC: ") + error.what() + "."};
  }
}

// Walks depth first with its own stack, so a deeply nested tree cannot exhaust the call stack. The
// root itself is neither counted as a folder nor offered to the lists; the walk starts at its
// children with depth 1.
Inventory inventory(const FileNode& root, std::int64_t limit) {
  return TreeAccess::shared().walk([&] {
    // A limit below 1 becomes a capacity of 0: the lists stay empty, but the counts are still
    // made.
    const std::int64_t capacity = limit < 1 ? 0 : limit;
    LargestNodes folders(capacity), files(capacity);
    Inventory result;
    // The loop below handles just the nodes under the root, so the root's own aggregated count
    // must be added here. A folder with an aggregated count of 40 and three file nodes adds 43 in
    // total.
    result.fileCount = root.aggregatedFileCount();
    struct Pending {
      FileNode::Ptr node;  // held: an edit may run at a turn and free what it took out
      std::int64_t depth;
      bool insidePackage;
    };
    std::vector<Pending> stack;
    for (const FileNode::Ptr& child : root.children()) stack.push_back({child, 1, false});
    TreeTurns turns;
    while (!stack.empty()) {
      // The entry is moved off the stack before the turn, so `next` keeps the node alive if an
      // edit removes it from the tree meanwhile.
      Pending next = std::move(stack.back());
      stack.pop_back();
      turns.step();
      const FileNode& node = *next.node;
      if (node.isDirectory()) {
        ++result.folderCount;
        result.fileCount += node.aggregatedFileCount();
        bool packed = next.insidePackage;
        // A package is offered as one folder and marks what lies below it. Its contents still add
        // to the counts but are not listed, which keeps a package's inner parts from crowding out
        // other folders.
        if (!packed) {
          packed = Packages::isPackage(node.name());
          folders.offer(next.node, next.depth);
        }
        for (const FileNode::Ptr& child : node.children()) stack.push_back({child, next.depth + 1, packed});
      } else {
        ++result.fileCount;
        // A file without a name is counted but not listed, since its row would have nothing to
        // show.
        if (!next.insidePackage && !node.name().empty() && limit > 0) files.offer(next.node, next.depth);
      }
    }
    result.folders = folders.sorted();
    result.files = files.sorted();
    return result;
  });
}

std::string html(const FileNode& root, Platform::Date scannedAt, std::int64_t limit,
                 const std::optional<std::string>& title, const Formats& formats) {
  // inventory() calls walk() again from inside this call, so walk() has to allow nesting.
  return TreeAccess::shared().walk([&] {
    const Inventory listed = inventory(root, limit);
    const std::int64_t total = root.totalBytes();
    // A given title replaces the path in both the page title and the heading, even when it is an
    // empty string.
    const std::string heading = title ? *title : root.path();
    const Formatter formatter(formats);
    std::string out;
    // An estimate to avoid repeated growth: 20 listed nodes reserve 12,096 bytes. The string still
    // grows if that is too little.
    out.reserve((listed.folders.size() + listed.files.size()) * 400 + 4096);
    // The policy in this head forbids loading anything and allows inline styles, which the style
    // sheet and each bar's width depend on. A script, image or linked font added to the page would
    // be blocked until the policy is changed too.
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\">\n<meta http-equiv=\"Content-Security-Policy\" "
        "content=\"default-src 'none'; style-src 'unsafe-inline'\">\n<meta name=\"color-scheme\" content=\"light "
        "dark\">\n<title>Disk report: ";
    appendEscaped(out, heading);
    out += "</title>\n<style>";
    out += styleSheet;
    out += "</style>\n</head>\n<body>\n<main>\n<header>\n<p class=\"eyebrow\">Disk report</p>\n<h1>";
    appendEscaped(out, heading);
    out += "</h1>\n<p class=\"when\">Scanned <time datetime=\"";
    appendEscaped(out, formatter.internetDateTime(scannedAt));
    out += "\">";
    appendEscaped(out, formatter.longDate(scannedAt));
    out += "</time></p>\n";
    if (!formats.timeZoneNote.empty()) {
      out += "<p class=\"when\">";
      appendEscaped(out, formats.timeZoneNote);
      out += "</p>\n";
    }
    out += "</header>\n<dl class=\"summary\">\n<div><dt>Total size</dt><dd>";
    appendEscaped(out, ByteFormat::string(total));
    out += "</dd></div>\n<div><dt>Files</dt><dd>";
    appendEscaped(out, formatter.count(listed.fileCount));
    out += "</dd></div>\n<div><dt>Folders</dt><dd>";
    appendEscaped(out, formatter.count(listed.folderCount));
    out += "</dd></div>\n</dl>\n";
    appendSection(out, "folders", "Largest folders", "", listed.folders, total,
                  "There are no folders inside the scanned folder.");
    appendSection(out, "files", "Largest files", "Small files are counted in their folder's total but not listed one by one.",
                  listed.files, total, "No files to list one by one.");
    out +=
        "<footer>\n<p>Sizes are the space allocated on disk, in decimal units, as Finder reports them. Made with "
        "Kelvra.</p>\n</footer>\n</main>\n</body>\n</html>\n";
    return out;
  });
}

std::string csv(const FileNode& root, Platform::Date scannedAt, std::int64_t limit, const Formats& formats) {
  return TreeAccess::shared().walk([&] {
    const Inventory listed = inventory(root, limit);
    const std::int64_t total = root.totalBytes();
    const std::string scanned = Formatter(formats).internetDateTime(scannedAt);
    std::string out;
    out.reserve((listed.folders.size() + listed.files.size() + 2) * 160);
    appendRecord(out, {"Path", "Kind", "Allocated bytes", "Size", "Share of scan", "Scanned"});
    // The root comes first as its own record, with a share of 100.00% when its total is above 0,
    // so the table carries the total that the other shares refer to.
    appendNodeRecord(out, root, total, scanned);
    auto folder = listed.folders.begin();
    auto file = listed.files.begin();
    // Merges the two lists into one, largest first, relying on each being sorted that way. Folders
    // of 90 and 40 with files of 70 and 40 come out as 90, 70, 40 (folder), 40 (file), because a
    // tie goes to the folder.
    while (folder != listed.folders.end() || file != listed.files.end()) {
      // The end tests come before the sizes so that neither iterator is dereferenced past its
      // list. When the files have run out, the loop condition guarantees that a folder is left.
      const bool folderFirst = file == listed.files.end() ||
                               (folder != listed.folders.end() && (*folder)->totalBytes() >= (*file)->totalBytes());
      appendNodeRecord(out, folderFirst ? **folder++ : **file++, total, scanned);
    }
    return out;
  });
}

}  // namespace DiskScanKit::ScanReport
