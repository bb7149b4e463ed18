// Feeds arbitrary bytes to the plain-English query parser. The parser must never crash,
// every labelled part must lie inside the text and read back as the text there, and the
// age it reads must come back equal from its stored form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diskscan/SearchAgeCoding.h"
#include "diskscan/SearchQueryParser.h"

namespace {

const DiskScanKit::SearchQueryParser& parser(bool commaDecimal) {
  static const auto dot = [] {
    Platform::Calendar calendar;
    calendar.firstWeekday = Platform::Weekday::monday;
    return DiskScanKit::SearchQueryParser(Platform::Date(763725600), calendar);  // 15 March 2025
  }();
  static const auto comma = [] {
    auto made = dot;
    made.locale = DiskScanKit::SearchLocale{","};
    return made;
  }();
  return commaDecimal ? comma : dot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool commaDecimal = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto found = parser(commaDecimal).parse(text);
  for (const auto& part : found.parts) {
    if (part.range.start > part.range.end || part.range.end > text.size()) std::abort();
    if (part.text != text.substr(part.range.start, part.range.end - part.range.start)) std::abort();
    if (part.leadIn && (part.leadIn->start > part.leadIn->end || part.leadIn->end > text.size())) std::abort();
  }
  if (found.age) {
    try {
      if (!(DiskScanKit::decodeSearchAge(DiskScanKit::encoded(*found.age)) == *found.age)) std::abort();
    } catch (...) {
      std::abort();
    }
  }
  (void)DiskScanKit::SearchQueryParser::withoutAddresses(text.substr(0, 4096));
  return 0;
}
