#pragma once
// The test clients' way in: a connection to the helper's service that requires the
// helper's own code identity, or a printed reason when it cannot be had.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "platform/Xpc.h"
#include "trash/PrivilegedTrash.h"

inline std::optional<Platform::Xpc::ClientConnection> connectToHelper() {
  namespace PrivilegedTrash = TrashKit::PrivilegedTrash;
  auto opened = Platform::Xpc::ClientConnection::open(
      PrivilegedTrash::machService, Platform::CodeSigning::Requirement::parse(PrivilegedTrash::helperRequirement));
  if (const int* error = std::get_if<int>(&opened)) {
    std::printf("could not connect: %s\n", std::strerror(*error));
    return std::nullopt;
  }
  return std::move(std::get<Platform::Xpc::ClientConnection>(opened));
}

/// The "held" step of the test clients: asks the helper's version on `connection` (so the
/// helper has accepted it), prints "accepted", and waits for a line on standard input.
/// False, having printed "no reply", when the helper did not answer.
inline bool acceptedThenHeld(Platform::Xpc::ClientConnection& connection, double patience) {
  namespace PrivilegedTrash = TrashKit::PrivilegedTrash;
  const Platform::Xpc::Message version{std::string(PrivilegedTrash::Selector::helperVersion), {}};
  if (!connection.call(PrivilegedTrash::interface(), version, patience)) {
    std::puts("no reply");
    return false;
  }
  std::puts("accepted");
  std::fflush(stdout);
  char line[16];
  return std::fgets(line, sizeof line, stdin) != nullptr;
}
