#include "BinaryPropertyList.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace Platform::PropertyList::Binary {
namespace {

constexpr std::string_view magic = "bplist00";
constexpr size_t trailerSize = 32;
constexpr int maxDepth = 512;
// A small file can describe a huge tree by sharing objects; stop expanding well before memory runs out.
constexpr size_t maxExpandedObjects = 4'000'000;
// What a decode may produce, in bytes: the texts and data it copies plus the memory of
// every container slot. A file that shares nothing produces well under 64 bytes per
// byte read (a one-byte reference becomes one slot); sharing is what goes beyond.
constexpr uint64_t producedPerInputByte = 64;
constexpr uint64_t producedAlways = 64 * 1024;
constexpr uint64_t producedCeiling = 256ull * 1024 * 1024;
constexpr uint64_t arraySlotCost = sizeof(Value);
constexpr uint64_t dictionarySlotCost = sizeof(Value) + sizeof(std::string) + 4 * sizeof(void*);
// What a decode draws from an outside allowance at least at once, so that it asks seldom.
constexpr uint64_t drawStep = 64 * 1024;

uint64_t readBigEndian(const unsigned char* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

void appendBigEndian(std::string& out, uint64_t v, size_t width) {
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

size_t widthFor(uint64_t maxValue) {
  if (maxValue <= 0xFF) return 1;
  if (maxValue <= 0xFFFF) return 2;
  if (maxValue <= 0xFFFFFFFF) return 4;
  return 8;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at `i`; returns false on malformed input (overlongs,
// surrogates and values past U+10FFFF included).
bool nextCodePoint(std::string_view s, size_t& i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

class Reader {
 public:
  Reader(std::string_view bytes, const Allowance& allowance)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())),
        size_(bytes.size()),
        budget_(std::min(producedCeiling, producedAlways + producedPerInputByte * bytes.size())),
        allowance_(allowance) {}

  std::optional<Value> read() {
    if (size_ < magic.size() + trailerSize) return std::nullopt;
    const unsigned char* t = data_ + size_ - trailerSize;
    offsetWidth_ = t[6];
    refWidth_ = t[7];
    count_ = readBigEndian(t + 8, 8);
    const uint64_t top = readBigEndian(t + 16, 8);
    tableOffset_ = readBigEndian(t + 24, 8);
    auto validWidth = [](size_t w) { return w == 1 || w == 2 || w == 4 || w == 8; };
    if (!validWidth(offsetWidth_) || !validWidth(refWidth_) || count_ == 0 || top >= count_) return std::nullopt;
    const uint64_t tableEnd = size_ - trailerSize;
    if (tableOffset_ < magic.size() || tableOffset_ > tableEnd || count_ > (tableEnd - tableOffset_) / offsetWidth_)
      return std::nullopt;
    inProgress_.assign(count_, false);
    return object(top, 0);
  }

 private:
  std::optional<uint64_t> offsetOf(uint64_t ref) const {
    if (ref >= count_) return std::nullopt;
    const uint64_t off = readBigEndian(data_ + tableOffset_ + ref * offsetWidth_, offsetWidth_);
    if (off < magic.size() || off >= tableOffset_) return std::nullopt;
    return off;
  }

  bool has(uint64_t off, uint64_t n) const { return off <= tableOffset_ && n <= tableOffset_ - off; }

  // Charges `bytes` of output to the decode; false once it would pass its budget or the
  // allowance refuses them.
  bool produce(uint64_t bytes) {
    if (bytes > budget_) return false;
    budget_ -= bytes;
    if (!allowance_) return true;
    if (bytes > drawn_) {
      const uint64_t step = std::max(bytes - drawn_, std::min(drawStep, budget_));
      if (!allowance_(step)) return false;
      drawn_ += step;
    }
    drawn_ -= bytes;
    return true;
  }

  // The length of a container or text: the marker's low nibble, or an integer object after it.
  std::optional<uint64_t> length(uint64_t& off, unsigned nibble) const {
    if (nibble != 0x0F) return nibble;
    if (!has(off, 1)) return std::nullopt;
    const unsigned char marker = data_[off];
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return std::nullopt;
    const size_t width = size_t{1} << (marker & 0x0F);
    if (!has(off + 1, width)) return std::nullopt;
    const uint64_t n = readBigEndian(data_ + off + 1, width);
    off += 1 + width;
    return n;
  }

  // One object and everything below it: the marker's high nibble says the kind, its low
  // nibble the width or length.
  std::optional<Value> object(uint64_t ref, int depth) {
    if (depth > maxDepth || ++expanded_ > maxExpandedObjects) return std::nullopt;
    const auto start = offsetOf(ref);
    if (!start) return std::nullopt;
    const uint64_t off = *start + 1;
    const unsigned char marker = data_[*start];
    const unsigned kind = marker >> 4, nibble = marker & 0x0F;
    switch (kind) {
      case 0x0: return boolean(marker);
      case 0x1: return integer(off, size_t{1} << nibble);
      case 0x8: return integer(off, size_t{nibble} + 1);  // a UID, read as an integer
      case 0x2:
      case 0x3: return real(off, kind, nibble);
      case 0x4: return data(off, nibble);
      case 0x5: return asciiText(off, nibble);
      case 0x6: return utf16Text(off, nibble);
      case 0xA: return array(ref, off, nibble, depth);
      case 0xD: return dictionary(ref, off, nibble, depth);
      default: return std::nullopt;
    }
  }

  static std::optional<Value> boolean(unsigned char marker) {
    if (marker == 0x08) return Value(false);
    if (marker == 0x09) return Value(true);
    return std::nullopt;
  }

  std::optional<Value> integer(uint64_t off, size_t width) const {
    if (width > 16 || !has(off, width)) return std::nullopt;
    if (width == 16) {  // a 128-bit integer: only values that fit 64 bits are taken
      const uint64_t high = readBigEndian(data_ + off, 8), low = readBigEndian(data_ + off + 8, 8);
      const bool fits = (high == 0 && low <= uint64_t(std::numeric_limits<int64_t>::max())) ||
                        (high == ~uint64_t{0} && (low >> 63) == 1);
      if (!fits) return std::nullopt;
      return Value(static_cast<std::int64_t>(low));
    }
    // 8-byte integers are signed; shorter ones unsigned.
    return Value(static_cast<std::int64_t>(readBigEndian(data_ + off, width)));
  }

  // A real (kind 2: 4 or 8 bytes) or a date (kind 3: 8 bytes).
  std::optional<Value> real(uint64_t off, unsigned kind, unsigned nibble) const {
    if (nibble != 2 && nibble != 3) return std::nullopt;
    if (kind == 0x3 && nibble != 3) return std::nullopt;
    const size_t width = size_t{1} << nibble;
    if (!has(off, width)) return std::nullopt;
    const uint64_t raw = readBigEndian(data_ + off, width);
    const double v = width == 4 ? double(std::bit_cast<float>(static_cast<uint32_t>(raw))) : std::bit_cast<double>(raw);
    return kind == 0x2 ? Value(v) : Value(Date(v));
  }

  std::optional<Value> data(uint64_t off, unsigned nibble) {
    const auto n = length(off, nibble);
    if (!n || !has(off, *n) || !produce(*n)) return std::nullopt;
    return Value(Data{std::string(reinterpret_cast<const char*>(data_ + off), *n)});
  }

  // One byte per character, none of them NUL or past ASCII.
  std::optional<Value> asciiText(uint64_t off, unsigned nibble) {
    const auto n = length(off, nibble);
    if (!n || !has(off, *n) || !produce(*n)) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(data_ + off), *n);
    for (unsigned char c : text)
      if (c == 0 || c >= 0x80) return std::nullopt;
    return Value(std::move(text));
  }

  // Big-endian UTF-16 units, turned into UTF-8; a lone surrogate or a NUL is refused.
  std::optional<Value> utf16Text(uint64_t off, unsigned nibble) {
    const auto n = length(off, nibble);
    if (!n || *n > tableOffset_ / 2 || !has(off, *n * 2) || !produce(*n * 3)) return std::nullopt;
    std::string text;
    text.reserve(*n);
    for (uint64_t i = 0; i < *n; ++i) {
      uint32_t unit = static_cast<uint32_t>(readBigEndian(data_ + off + 2 * i, 2));
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (i + 1 >= *n) return std::nullopt;
        const auto low = static_cast<uint32_t>(readBigEndian(data_ + off + 2 * (i + 1), 2));
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else if ((unit >= 0xDC00 && unit <= 0xDFFF) || unit == 0) {
        return std::nullopt;
      }
      appendUtf8(text, unit);
    }
    return Value(std::move(text));
  }

  // The element count of a container whose `refsPerElement` references each lie inside
  // the object area and whose slots fit the budget. Writers share objects (one `true` for
  // every true in a list), so a container may hold more slots than there are objects;
  // the byte budget bounds what that makes.
  std::optional<uint64_t> elements(uint64_t& off, unsigned nibble, uint64_t refsPerElement, uint64_t slotCost) {
    const auto n = length(off, nibble);
    if (!n || *n > tableOffset_ || !has(off, *n * refsPerElement * refWidth_) || !produce(*n * slotCost))
      return std::nullopt;
    return n;
  }

  // The object that reference `index` of the list at `off` names, read one level deeper.
  std::optional<Value> element(uint64_t off, uint64_t index, int depth) {
    return object(readBigEndian(data_ + off + index * refWidth_, refWidth_), depth + 1);
  }

  std::optional<Value> array(uint64_t ref, uint64_t off, unsigned nibble, int depth) {
    const auto n = elements(off, nibble, 1, arraySlotCost);
    if (!n || inProgress_[ref]) return std::nullopt;  // in progress: a cycle
    inProgress_[ref] = true;
    Array array;
    array.reserve(*n);
    for (uint64_t i = 0; i < *n; ++i) {
      auto item = element(off, i, depth);
      if (!item) return std::nullopt;
      array.push_back(std::move(*item));
    }
    inProgress_[ref] = false;
    return Value(std::move(array));
  }

  // The n key references come first, then the n value references; keys must be texts.
  std::optional<Value> dictionary(uint64_t ref, uint64_t off, unsigned nibble, int depth) {
    const auto n = elements(off, nibble, 2, dictionarySlotCost);
    if (!n || inProgress_[ref]) return std::nullopt;  // in progress: a cycle
    inProgress_[ref] = true;
    Dictionary dict;
    for (uint64_t i = 0; i < *n; ++i) {
      auto key = element(off, i, depth);
      auto item = element(off, *n + i, depth);
      if (!key || !item || !key->as<std::string>()) return std::nullopt;
      dict.insert_or_assign(std::move(*key->as<std::string>()), std::move(*item));
    }
    inProgress_[ref] = false;
    return Value(std::move(dict));
  }

  const unsigned char* data_;
  size_t size_;
  size_t offsetWidth_ = 0, refWidth_ = 0;
  uint64_t count_ = 0, tableOffset_ = 0;
  size_t expanded_ = 0;
  uint64_t budget_;  // bytes the decode may still produce
  const Allowance& allowance_;
  uint64_t drawn_ = 0;  // bytes drawn from the allowance and not yet produced
  std::vector<bool> inProgress_;
};

class Writer {
 public:
  std::optional<std::string> write(const Value& root) {
    countObjects(root);
    refWidth_ = widthFor(total_);
    out_ = std::string(magic);
    if (!object(root)) return std::nullopt;
    const uint64_t tableOffset = out_.size();
    const size_t offsetWidth = widthFor(offsets_.empty() ? 0 : offsets_.back());
    for (uint64_t off : offsets_) appendBigEndian(out_, off, offsetWidth);
    out_.append(6, '\0');
    out_.push_back(static_cast<char>(offsetWidth));
    out_.push_back(static_cast<char>(refWidth_));
    appendBigEndian(out_, offsets_.size(), 8);
    appendBigEndian(out_, 0, 8);
    appendBigEndian(out_, tableOffset, 8);
    return std::move(out_);
  }

 private:
  void countObjects(const Value& v) {
    ++total_;
    if (const auto* a = v.as<Array>()) {
      for (const Value& item : *a) countObjects(item);
    } else if (const auto* d = v.as<Dictionary>()) {
      total_ += d->size();
      for (const auto& [key, item] : *d) countObjects(item);
    }
  }

  void header(unsigned kind, uint64_t n) {
    if (n < 15) {
      out_.push_back(static_cast<char>((kind << 4) | n));
      return;
    }
    out_.push_back(static_cast<char>((kind << 4) | 0x0F));
    const size_t width = widthFor(n);
    out_.push_back(static_cast<char>(0x10 | std::countr_zero(width)));
    appendBigEndian(out_, n, width);
  }

  bool text(const std::string& s) {
    offsets_.push_back(out_.size());
    if (!isStorableText(s)) return false;
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii) {
      header(0x5, s.size());
      out_.append(s);
      return true;
    }
    std::u16string units;
    for (size_t i = 0; i < s.size();) {
      uint32_t cp = 0;
      nextCodePoint(s, i, cp);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(cp));
      }
    }
    header(0x6, units.size());
    for (char16_t u : units) appendBigEndian(out_, u, 2);
    return true;
  }

  // Writes `v` and every object below it; containers reserve their reference slots first.
  bool object(const Value& v) {
    if (const auto* s = v.as<std::string>()) return text(*s);
    offsets_.push_back(out_.size());
    if (const auto* b = v.as<bool>()) {
      out_.push_back(*b ? '\x09' : '\x08');
    } else if (const auto* i = v.as<std::int64_t>()) {
      const auto u = static_cast<uint64_t>(*i);
      const size_t width = *i < 0 ? 8 : widthFor(u);
      out_.push_back(static_cast<char>(0x10 | std::countr_zero(width)));
      appendBigEndian(out_, u, width);
    } else if (const auto* r = v.as<double>()) {
      out_.push_back('\x23');
      appendBigEndian(out_, std::bit_cast<uint64_t>(*r), 8);
    } else if (const auto* d = v.as<Date>()) {
      out_.push_back('\x33');
      appendBigEndian(out_, std::bit_cast<uint64_t>(d->secondsSinceReferenceDate), 8);
    } else if (const auto* data = v.as<Data>()) {
      header(0x4, data->bytes.size());
      out_.append(data->bytes);
    } else if (const auto* a = v.as<Array>()) {
      header(0xA, a->size());
      const size_t slots = out_.size();
      out_.append(a->size() * refWidth_, '\0');
      for (size_t k = 0; k < a->size(); ++k) {
        setRef(slots + k * refWidth_, offsets_.size());
        if (!object((*a)[k])) return false;
      }
    } else if (const auto* dict = v.as<Dictionary>()) {
      header(0xD, dict->size());
      const size_t slots = out_.size(), n = dict->size();
      out_.append(2 * n * refWidth_, '\0');
      size_t k = 0;
      for (const auto& [key, item] : *dict) {
        setRef(slots + k * refWidth_, offsets_.size());
        if (!text(key)) return false;
        setRef(slots + (n + k) * refWidth_, offsets_.size());
        if (!object(item)) return false;
        ++k;
      }
    }
    return true;
  }

  void setRef(size_t at, uint64_t ref) {
    for (size_t i = 0; i < refWidth_; ++i)
      out_[at + i] = static_cast<char>((ref >> (8 * (refWidth_ - 1 - i))) & 0xFF);
  }

  std::string out_;
  std::vector<uint64_t> offsets_;
  uint64_t total_ = 0;
  size_t refWidth_ = 1;
};

}  // namespace

bool looksBinary(std::string_view bytes) { return bytes.starts_with(magic); }

std::optional<Value> decode(std::string_view bytes, const Allowance& allowance) {
  if (!looksBinary(bytes)) return std::nullopt;
  return Reader(bytes, allowance).read();
}

std::optional<std::string> encode(const Value& value) { return Writer().write(value); }

bool isStorableText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    if (text[i] == '\0' || !nextCodePoint(text, i, cp)) return false;
  }
  return true;
}

}  // namespace Platform::PropertyList::Binary
