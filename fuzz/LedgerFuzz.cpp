// The move ledger's file as the helper reads it back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trash/PrivilegedTrashLedger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  namespace LedgerFormat = TrashKit::PrivilegedTrash::LedgerFormat;
  if (const auto entries = LedgerFormat::decode(bytes)) {
    // A ledger that was read can be written back.
    if (!LedgerFormat::encode(*entries)) __builtin_trap();
  }
  return 0;
}
