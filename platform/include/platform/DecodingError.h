#pragma once
// The typed errors of reading a keyed stored form (JSON objects read by key); stands in
// for Foundation's DecodingError. The coding path is the list of keys that lead from the
// top of the stored value to where reading failed.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

struct DecodingError : std::runtime_error {
  enum class Kind {
    /// The value is not of the kind expected; `type` names the type that was expected.
    typeMismatch,
    /// A required value is null; `type` names the type that was expected.
    valueNotFound,
    /// A required key is missing; it is the last element of `codingPath`.
    keyNotFound,
    /// The value is of the right kind but not one that may stand there.
    dataCorrupted,
  };

  Kind kind;
  std::string type;
  std::vector<std::string> codingPath;
  std::string description;

  DecodingError(Kind kind, std::string type, std::vector<std::string> codingPath, std::string description)
      : std::runtime_error(description),
        kind(kind),
        type(std::move(type)),
        codingPath(std::move(codingPath)),
        description(std::move(description)) {}
};

}  // namespace Platform
