#pragma once
// Decimal numbers in the kernel's texts (/proc), read strictly.
#include <charconv>
#include <optional>
#include <string_view>

namespace Platform {

/// The decimal number that fills the whole of `text`; absent for anything else: an empty
/// text, a sign where `Number` has none, a stray character, or a value past its range.
template <typename Number>
std::optional<Number> wholeNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace Platform
