/*
 * Opens an ICU collator for a locale, or else for the root, and compares UTF-8 texts with it. When
 * neither opens, the handle stays null and compare answers absent.
 */
#include "StandardCollator.h"

namespace Platform {

StandardCollator::StandardCollator(const char* locale) {
  UErrorCode status = U_ZERO_ERROR;
  handle_ = ucol_open(locale, &status);
  if (U_FAILURE(status)) {
    // ICU calls do nothing when handed a status that already holds a failure, so it is cleared
    // before the second try.
    status = U_ZERO_ERROR;
    handle_ = ucol_open("", &status);
  }
  if (U_FAILURE(status)) {
    handle_ = nullptr;
    return;
  }
  ucol_setAttribute(handle_, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  ucol_setAttribute(handle_, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
}

StandardCollator::~StandardCollator() {
  if (handle_) ucol_close(handle_);
}

std::optional<int> StandardCollator::compare(std::string_view a, std::string_view b) const {
  if (!handle_) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult order = ucol_strcollUTF8(handle_, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                  static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return order == UCOL_LESS ? -1 : order == UCOL_GREATER ? 1 : 0;
}

}  // namespace Platform
