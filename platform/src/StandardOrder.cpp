#include "platform/StandardOrder.h"

#include <unicode/ucol.h>
#include <unicode/uiter.h>
#include <unicode/uloc.h>

#include <cstring>

#include "StandardCollator.h"

namespace Platform {

namespace {

// The process's language. ICU reads the C locale as "en_US_POSIX", whose rules put all
// capitals before the small letters; that is byte order, not a language's, so such a
// process gets the root.
const char* processLocale() {
  const char* locale = uloc_getDefault();
  return std::strncmp(locale, "en_US_POSIX", 11) == 0 ? "" : locale;
}

}  // namespace

struct StandardOrder::Collator : StandardCollator {
  Collator() : StandardCollator(processLocale()) {}
};

StandardOrder::StandardOrder() : collator_(std::make_unique<Collator>()) {}

StandardOrder::~StandardOrder() = default;

int StandardOrder::compare(std::string_view a, std::string_view b) {
  const std::optional<int> order = collator_->compare(a, b);
  return order ? *order : a.compare(b);
}

std::string StandardOrder::key(std::string_view text) {
  if (!collator_->get()) return std::string(text);
  UCharIterator iterator;
  uiter_setUTF8(&iterator, text.data(), static_cast<int32_t>(text.size()));
  // The whole key in pieces: ucol_nextSortKeyPart keeps its place in `state`.
  std::string key;
  uint32_t state[2] = {0, 0};
  uint8_t part[256];
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucol_nextSortKeyPart(collator_->get(), &iterator, state, part, sizeof part, &status);
    if (U_FAILURE(status)) return std::string(text);
    key.append(reinterpret_cast<const char*>(part), static_cast<size_t>(length));
    if (length < static_cast<int32_t>(sizeof part)) return key;
  }
}

}  // namespace Platform
