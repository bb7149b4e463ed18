#pragma once
// Bytes no one can predict, for names and tokens an attacker must not guess. Stands in
// for SecRandomCopyBytes: on Linux the kernel's generator through getrandom(2).
#include <cstddef>
#include <string>

namespace Platform {

/// `count` bytes from the kernel's cryptographic generator, which blocks only until it is
/// first seeded at boot. Empty when the system gives none. Safe from any thread.
std::string randomBytes(std::size_t count);

}  // namespace Platform
