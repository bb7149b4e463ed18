#pragma once
// UUIDs (NSUUID's stand-in), made and read through libuuid.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

/// A 128-bit universally unique identifier. A plain value; equal when all bytes are.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// A fresh random (version 4) UUID. Safe from any thread.
  static Uuid random();

  /// Reads the canonical 36-character form (hyphens at 8, 13, 18, 23), hexadecimal
  /// digits in either case; absent for anything else.
  static std::optional<Uuid> parse(std::string_view text);

  /// The canonical form in upper case, as NSUUID's uuidString writes it.
  std::string uuidString() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace Platform

template <>
struct std::hash<Platform::Uuid> {
  std::size_t operator()(const Platform::Uuid& uuid) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size()));
  }
};
