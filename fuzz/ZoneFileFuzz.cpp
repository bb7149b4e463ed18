// Feeds arbitrary bytes to the time-zone readers: as a TZif file and as a POSIX TZ rule
// (TZ and TZDIR may point anywhere). Neither may crash, and whatever zone they accept
// must give an offset within a day at any instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../platform/src/PosixTimeZone.h"
#include "../platform/src/TZif.h"
#include "../platform/src/ZoneRules.h"

namespace {

void probe(const icu::BasicTimeZone& zone) {
  for (const double seconds : {-1e13, -2e9, 0.0, 1.7e9, 2.2e9, 1e11, 3e13}) {
    std::int32_t raw = 0, saving = 0;
    UErrorCode status = U_ZERO_ERROR;
    zone.getOffset(seconds * 1000.0, false, raw, saving, status);
    if (U_SUCCESS(status) && (raw + saving <= -26 * 3600 * 1000 || raw + saving >= 27 * 3600 * 1000)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (const auto file = Platform::TZif::parse(bytes, why)) {
    if (const auto zone = Platform::ZoneRules::fromTZif("fuzz", *file, why)) probe(*zone);
  }
  if (const auto rule = Platform::PosixTimeZone::parse(bytes)) {
    if (const auto zone = Platform::ZoneRules::fromRule("fuzz", *rule, why)) probe(*zone);
  }
  return 0;
}
