// A stand-in for the application that asks the helper to move items into the caller's
// Trash or to put one back, and prints what the helper answered, one line per item:
//   move <path> <0|1> [<path> <0|1> ...]   "moved <new path>" or "left <sentence>"
//   putback <trashed path> <original path>  "put back" or "left <sentence>"
// A leading "held" first asks the helper's version on the same connection (so the helper
// has accepted it), prints "accepted", and waits for a line on its input before asking.
// Exit 0 when the helper answered, 3 when it did not, 2 when it could not be reached.
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "HelperConnection.h"
#include "platform/Xpc.h"
#include "trash/PrivilegedTrash.h"

namespace {

namespace PrivilegedTrash = TrashKit::PrivilegedTrash;
namespace Plist = Platform::PropertyList;

constexpr double patience = 60.0;

const std::string* textAt(const Plist::Array& array, size_t i) {
  return i < array.size() ? array[i].as<std::string>() : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const bool held = argc > 2 && std::strcmp(argv[1], "held") == 0;
  if (held) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  Platform::Xpc::Message message;
  if (mode == "move" && argc % 2 == 0) {
    Plist::Array paths, directories;
    for (int i = 2; i + 1 < argc; i += 2) {
      paths.emplace_back(std::string(argv[i]));
      directories.emplace_back(std::strcmp(argv[i + 1], "0") != 0);
    }
    message = {std::string(PrivilegedTrash::Selector::moveToTrash), {Plist::Value(paths), Plist::Value(directories)}};
  } else if (mode == "putback" && argc == 4) {
    message = {std::string(PrivilegedTrash::Selector::putBack), {Plist::Value(argv[2]), Plist::Value(argv[3])}};
  } else {
    std::fprintf(stderr, "usage: %s move <path> <0|1>... | putback <trashed> <original>\n", argv[0]);
    return 64;
  }

  auto opened = connectToHelper();
  if (!opened) return 2;
  auto& connection = *opened;
  if (held && !acceptedThenHeld(connection, patience)) return 3;
  const auto reply = connection.call(PrivilegedTrash::interface(), message, patience);
  if (!reply) {
    std::puts("no reply");
    return 3;
  }
  if (mode == "putback") {
    const std::string* sentence = textAt(*reply, 0);
    if (sentence && sentence->empty())
      std::puts("put back");
    else
      std::printf("left %s\n", sentence ? sentence->c_str() : "");
    return 0;
  }
  const Plist::Array* newPaths = reply->at(0).as<Plist::Array>();
  const Plist::Array* failures = reply->at(1).as<Plist::Array>();
  for (size_t i = 0; i < newPaths->size() && i < failures->size(); ++i) {
    const std::string* failure = textAt(*failures, i);
    if (failure && !failure->empty())
      std::printf("left %s\n", failure->c_str());
    else
      std::printf("moved %s\n", textAt(*newPaths, i) ? textAt(*newPaths, i)->c_str() : "");
  }
  return 0;
}
