#include "platform/StandardOrder.h"

#include <unicode/ucol.h>
#include <unicode/uiter.h>
#include <unicode/uloc.h>

#include <cstring>

namespace Platform {

struct StandardOrder::Collator {
  UCollator* handle = nullptr;
  ~Collator() {
    if (handle) ucol_close(handle);
  }
};

namespace {

UCollator* openCollator() {
  // ICU reads the C locale as "en_US_POSIX", whose rules put all capitals before the
  // small letters; that is byte order, not a language's, so such a process gets the root.
  const char* locale = uloc_getDefault();
  if (std::strncmp(locale, "en_US_POSIX", 11) == 0) locale = "";
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(locale, &status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    collator = ucol_open("", &status);
  }
  if (U_FAILURE(status)) return nullptr;
  ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  ucol_setAttribute(collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
  return collator;
}

}  // namespace

StandardOrder::StandardOrder() : collator_(std::make_unique<Collator>()) { collator_->handle = openCollator(); }

StandardOrder::~StandardOrder() = default;

int StandardOrder::compare(std::string_view a, std::string_view b) {
  if (!collator_->handle) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult order = ucol_strcollUTF8(collator_->handle, a.data(), static_cast<int32_t>(a.size()),
                                                  b.data(), static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return a.compare(b);
  return order == UCOL_LESS ? -1 : order == UCOL_GREATER ? 1 : 0;
}

std::string StandardOrder::key(std::string_view text) {
  if (!collator_->handle) return std::string(text);
  UCharIterator iterator;
  uiter_setUTF8(&iterator, text.data(), static_cast<int32_t>(text.size()));
  // The whole key in pieces: ucol_nextSortKeyPart keeps its place in `state`.
  std::string key;
  uint32_t state[2] = {0, 0};
  uint8_t part[256];
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucol_nextSortKeyPart(collator_->handle, &iterator, state, part, sizeof part, &status);
    if (U_FAILURE(status)) return std::string(text);
    key.append(reinterpret_cast<const char*>(part), static_cast<size_t>(length));
    if (length < static_cast<int32_t>(sizeof part)) return key;
  }
}

}  // namespace Platform
