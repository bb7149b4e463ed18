#pragma once
// The test clients' way in: a connection to the helper's service that requires the
// helper's own code identity, or a printed reason when it cannot be had.
#include <cstdio>
#include <optional>

#include "platform/Xpc.h"
#include "trash/PrivilegedTrash.h"

inline std::optional<Platform::Xpc::ClientConnection> connectToHelper() {
  namespace PrivilegedTrash = TrashKit::PrivilegedTrash;
  auto opened = Platform::Xpc::ClientConnection::open(
      PrivilegedTrash::machService, Platform::CodeSigning::Requirement::parse(PrivilegedTrash::helperRequirement));
  if (!opened) {
    std::printf("could not connect: %s\n", opened.errorText().c_str());
    return std::nullopt;
  }
  return std::move(opened).value();
}
