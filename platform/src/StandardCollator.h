#pragma once
// The one place that sets up an ICU collator for the platform's name orders: the rules
// of a given locale (the root's when ICU cannot open them), runs of digits compared by
// value, and full Unicode normalisation, so that texts differing only in normalisation
// compare equal. Each order keeps its own locale rule and strength. An ICU collator is
// not safe to share: one object per thread.
#include <unicode/ucol.h>

#include <optional>
#include <string_view>

namespace Platform {

class StandardCollator {
 public:
  /// Holds nothing when ICU can open neither the locale's rules nor the root's.
  explicit StandardCollator(const char* locale);
  ~StandardCollator();
  StandardCollator(const StandardCollator&) = delete;
  StandardCollator& operator=(const StandardCollator&) = delete;

  /// The collator, or null; for settings beyond the standard ones and for sort keys.
  UCollator* get() const { return handle_; }

  /// Negative, zero or positive as `a` orders before, with or after `b`; absent when
  /// there is no collator or ICU fails, so that the caller's own fallback order decides.
  std::optional<int> compare(std::string_view a, std::string_view b) const;

 private:
  UCollator* handle_ = nullptr;
};

}  // namespace Platform
