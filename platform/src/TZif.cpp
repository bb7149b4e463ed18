/*
 * Decodes the bytes of a compiled time zone into a Zone, checking counts and indices before using
 * them. parse limits the size, then moves one Cursor forward: readHeader fills Counts, and
 * readBlock sizes its vectors by them and reads the data. Version 1 ends there; later versions
 * carry a second header and block with 64-bit times, which are used instead of the first, and then
 * a footer. A failure leaves its reason in `why`, and the partly filled Zone is dropped.
 */
#include "TZif.h"

#include <limits>

namespace Platform::TZif {
namespace {

// Four bytes of magic, one of version, 15 that go unread, then six counts of four bytes: 4 + 1 +
// 15 + 24 = 44.
constexpr std::size_t headerBytes = 44;

// Reads big-endian integers from a window of the file; every read is checked against
// what is left, so a count that lies makes the read fail rather than run past the end.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - at_; }
  // A refused take moves nothing and leaves `out` as it was.
  bool take(std::size_t count, std::string_view& out) {
    if (count > left()) return false;
    out = bytes_.substr(at_, count);
    at_ += count;
    return true;
  }
  template <class T>
  bool integer(std::size_t width, T& out) {
    std::string_view raw;
    if (!take(width, raw)) return false;
    std::uint64_t value = 0;
    for (const char c : raw) value = value << 8 | static_cast<unsigned char>(c);
    // Signed fields are two's complement of `width` bytes.
    if (std::numeric_limits<T>::is_signed && width < 8 && (value >> (width * 8 - 1)) != 0) {
      // The bytes FF FF FF FE read as 0xFFFFFFFE, top bit set; filling the upper 32 bits makes
      // that -2. Eight-byte values are left out because they need no filling and a shift by 64 is
      // undefined.
      value |= ~std::uint64_t{0} << (width * 8);
    }
    out = static_cast<T>(value);
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

struct Counts {
  char version = 0;
  std::uint32_t isUT = 0, isStandard = 0, leaps = 0, times = 0, types = 0, chars = 0;
};

bool readHeader(Cursor& cursor, Counts& counts, std::string& why) {
  std::string_view header;
  if (!cursor.take(headerBytes, header) || !hasMagic(header)) {
    why = "no TZif header";
    return false;
  }
  counts.version = header[4];
  Cursor fields(header.substr(20));
  for (std::uint32_t* field : {&counts.isUT, &counts.isStandard, &counts.leaps, &counts.times, &counts.types,
                               &counts.chars}) {
    // Cannot fail, since exactly six fields remain after the first 20 bytes. The list above must
    // keep the file's order.
    fields.integer(4, *field);
  }
  if (counts.times > maximumTransitions) {
    why = "more transitions than any zone has";
    return false;
  }
  if (counts.types == 0 || (counts.isUT != 0 && counts.isUT != counts.types) ||
      (counts.isStandard != 0 && counts.isStandard != counts.types)) {
    why = "inconsistent counts";
    return false;
  }
  return true;
}

// The size of the data block that follows a header, for times of `timeBytes` bytes.
std::uint64_t blockBytes(const Counts& c, std::uint64_t timeBytes) {
  // Two transitions, two types and eight characters take 2 * 5 + 2 * 6 + 8 = 30 bytes with 4-byte
  // times. The sums are 64-bit, so 32-bit counts cannot wrap them.
  return c.times * (timeBytes + 1) + c.types * std::uint64_t{6} + c.chars + c.leaps * (timeBytes + 4) + c.isStandard +
         c.isUT;
}

bool readBlock(Cursor& cursor, const Counts& counts, std::size_t timeBytes, Zone& zone, std::string& why) {
  // This one check covers the reads below, which is why their results are ignored, and it keeps
  // the resizes in proportion to the file.
  if (blockBytes(counts, timeBytes) > cursor.left()) {
    why = "cut short";
    return false;
  }
  zone.transitions.resize(counts.times);
  for (Transition& t : zone.transitions) cursor.integer(timeBytes, t.at);
  // The file holds all the times first and then all the type indices, hence a second pass.
  for (std::size_t i = 0; i < zone.transitions.size(); ++i) {
    cursor.integer(1, zone.transitions[i].type);
    if (zone.transitions[i].type >= counts.types) {
      why = "a transition to a type that does not exist";
      return false;
    }
    if (i > 0 && zone.transitions[i].at <= zone.transitions[i - 1].at) {
      why = "transitions out of order";
      return false;
    }
  }
  std::vector<std::uint8_t> abbreviationAt(counts.types);
  zone.types.resize(counts.types);
  for (std::size_t i = 0; i < zone.types.size(); ++i) {
    std::int32_t offset = 0;
    std::uint8_t daylight = 0;
    cursor.integer(4, offset);
    cursor.integer(1, daylight);
    cursor.integer(1, abbreviationAt[i]);
    // RFC 8536 keeps offsets within a day either way; anything else is damage.
    if (offset <= -25 * 3600 || offset >= 26 * 3600 || daylight > 1 || abbreviationAt[i] >= counts.chars) {
      why = "a local time type out of range";
      return false;
    }
    zone.types[i].utcOffset = offset;
    zone.types[i].isDaylight = daylight == 1;
  }
  std::string_view characters;
  cursor.take(counts.chars, characters);
  for (std::size_t i = 0; i < zone.types.size(); ++i) {
    // The index was checked against `chars`, so substr cannot throw. In "LMT\0CET\0" index 4 gives
    // "CET", and index 5 would give "ET".
    const std::string_view rest = characters.substr(abbreviationAt[i]);
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) {
      why = "an unterminated abbreviation";
      return false;
    }
    zone.types[i].abbreviation = std::string(rest.substr(0, end));
  }
  // None of this is kept, but the cursor must pass it to stand at the footer.
  std::string_view skipped;
  cursor.take(counts.leaps * (timeBytes + 4) + counts.isStandard + counts.isUT, skipped);
  return true;
}

}  // namespace

bool hasMagic(std::string_view bytes) { return bytes.substr(0, 4) == "TZif"; }

std::optional<Zone> parse(std::string_view bytes, std::string& why) {
  if (bytes.size() > maximumFileBytes) {
    why = "larger than any zone file";
    return std::nullopt;
  }
  Cursor cursor(bytes);
  Counts counts;
  if (!readHeader(cursor, counts, why)) return std::nullopt;
  Zone zone;
  if (counts.version == 0) {
    // Version 1 has 32-bit times and no footer.
    if (!readBlock(cursor, counts, 4, zone, why)) return std::nullopt;
  } else {
    std::string_view skipped;
    // The first block is stepped over using its own header's counts, so this must come before
    // readHeader overwrites them. A failed take gives no reason, hence the fallback below.
    if (!cursor.take(blockBytes(counts, 4), skipped) || !readHeader(cursor, counts, why) ||
        !readBlock(cursor, counts, 8, zone, why)) {
      if (why.empty()) why = "cut short";
      return std::nullopt;
    }
    std::string_view footer;
    cursor.take(cursor.left(), footer);
    // Newlines may stand only at the two ends: "\nCET-1\n" gives "CET-1", and "\n\n" an empty
    // rule.
    if (footer.size() < 2 || footer.front() != '\n' || footer.find('\n', 1) != footer.size() - 1) {
      why = "no footer";
      return std::nullopt;
    }
    zone.footer = std::string(footer.substr(1, footer.size() - 2));
  }
  if (counts.leaps != 0) {
    why = "it counts leap seconds";
    return std::nullopt;
  }
  return zone;
}

}  // namespace Platform::TZif
