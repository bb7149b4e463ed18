#include "platform/Uuid.h"

#include <uuid/uuid.h>

namespace Platform {

Uuid Uuid::random() {
  Uuid uuid;
  ::uuid_generate_random(uuid.bytes.data());
  return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // uuid_parse reads a NUL-terminated text and tolerates nothing but the canonical
  // form, so the length is checked here and the text copied into a terminated buffer.
  if (text.size() != 36) return std::nullopt;
  char buffer[37];
  text.copy(buffer, 36);
  buffer[36] = '\0';
  Uuid uuid;
  if (::uuid_parse(buffer, uuid.bytes.data()) != 0) return std::nullopt;
  return uuid;
}

std::string Uuid::uuidString() const {
  char buffer[37];
  ::uuid_unparse_upper(bytes.data(), buffer);
  return std::string(buffer, 36);
}

}  // namespace Platform
