// A stand-in for the application that reaches the helper through its client, as the
// application does, with the administrator helper switched on, and prints the client's
// answers, one line each:
//   move <path> <0|1> [<path> <0|1> ...]   "moved <new path>" or "left <sentence>" per item
//   putback <trashed path> <original path>  "done" or "said <sentence>"
//   daemon <plist path> <on|off>             likewise
//   restart <pid>                            likewise
//   agent <label> <on|off>                   likewise (the client runs launchctl itself)
//   held <minimum bytes>                     "held <pid> <user> <bytes> <device> <inode> <path>" per file, or "no report"
//   movelist <file>                          moves the files named one a line in <file>, as one selection;
//                                            "moved <count>", then "left <count> <sentence>" per sentence
// Exit 0 when it could ask, 64 for a wrong command line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashClient.h"

namespace {

constexpr double patience = 30.0;

void print(const std::optional<std::string>& answer) {
  if (answer)
    std::printf("said %s\n", answer->c_str());
  else
    std::puts("done");
}

}  // namespace

int main(int argc, char** argv) {
  TrashKit::PrivilegedTrash::setEnabled(true);
  TrashKit::PrivilegedTrashClient client(patience);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "move" && argc % 2 == 0) {
    std::vector<TrashKit::DeletionCandidate> candidates;
    for (int i = 2; i + 1 < argc; i += 2) candidates.push_back({argv[i], 0, std::string(argv[i + 1]) != "0"});
    for (const auto& result : client.moveToTrash(candidates)) {
      if (const auto* moved = std::get_if<std::string>(&result))
        std::printf("moved %s\n", moved->c_str());
      else
        std::printf("left %s\n", std::get<TrashKit::PrivilegedTrash::Failure>(result).message.c_str());
    }
  } else if (mode == "movelist" && argc == 3) {
    std::vector<TrashKit::DeletionCandidate> candidates;
    std::ifstream list(argv[2]);
    for (std::string path; std::getline(list, path);) candidates.push_back({path, 0, false});
    std::size_t moved = 0;
    std::vector<std::pair<std::string, std::size_t>> left;  // in the order first met
    for (const auto& result : client.moveToTrash(candidates)) {
      if (std::holds_alternative<std::string>(result)) {
        ++moved;
        continue;
      }
      const std::string& sentence = std::get<TrashKit::PrivilegedTrash::Failure>(result).message;
      auto found = std::find_if(left.begin(), left.end(), [&](const auto& row) { return row.first == sentence; });
      if (found == left.end()) found = left.insert(left.end(), {sentence, 0});
      ++found->second;
    }
    std::printf("moved %zu\n", moved);
    for (const auto& [sentence, count] : left) std::printf("left %zu %s\n", count, sentence.c_str());
  } else if (mode == "putback" && argc == 4) {
    print(client.putBack(argv[2], argv[3]));
  } else if (mode == "daemon" && argc == 4) {
    print(client.switchDaemon(argv[2], std::string(argv[3]) == "on"));
  } else if (mode == "restart" && argc == 3) {
    print(client.restartHolder(static_cast<std::int32_t>(std::atoi(argv[2]))));
  } else if (mode == "agent" && argc == 4) {
    print(client.switchAgent(argv[2], std::string(argv[3]) == "on"));
  } else if (mode == "held" && argc == 3) {
    const auto files = client.heldFiles(std::atoll(argv[2]));
    if (!files) std::puts("no report");
    for (const auto& file : files.value_or(std::vector<DiskScanKit::HeldFile>{}))
      std::printf("held %d %u %lld %d %llu %s\n", file.pid, file.user, static_cast<long long>(file.bytes), file.device,
                  static_cast<unsigned long long>(file.inode), file.path.c_str());
  } else {
    std::fprintf(stderr, "usage: %s move <path> <0|1>... | putback <trashed> <original> | daemon <plist> <on|off> | "
                 "restart <pid> | agent <label> <on|off> | held <minimum> | movelist <file>\n", argv[0]);
    return 64;
  }
  return 0;
}
