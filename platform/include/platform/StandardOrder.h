#pragma once
// The platform's standard ordering of names, as a file browser lists them: by the rules
// of the process's language (the root rules under the C locale, which names none),
// digits compared by their numeric value ("file9" before "file10"), and case, width and
// accents only deciding between names that are otherwise equal ("a" before "A" before
// "b"). Names that differ only in Unicode normalisation order as equal.
//
// An object holds an ICU collator, which is not safe to share: use one per thread.
#include <memory>
#include <string>
#include <string_view>

namespace Platform {

class StandardOrder {
 public:
  /// Never fails: when ICU cannot open the language's rules it falls back to the root's.
  StandardOrder();
  ~StandardOrder();
  StandardOrder(const StandardOrder&) = delete;
  StandardOrder& operator=(const StandardOrder&) = delete;

  /// Negative, zero or positive as `a` orders before, with or after `b`.
  int compare(std::string_view a, std::string_view b);

  /// A key whose plain byte order is the standard order of the texts: worth it when
  /// the same text is compared many times, as in a sort. Ill-formed UTF-8 orders as U+FFFD.
  std::string key(std::string_view text);

 private:
  struct Collator;
  std::unique_ptr<Collator> collator_;
};

}  // namespace Platform
