// The Service's methods that move items into the caller's Trash and back.
#include <variant>

#include "Helper.h"
#include "Service.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashMove.h"

namespace KelvraHelper {

namespace PrivilegedTrash = TrashKit::PrivilegedTrash;
namespace Plist = Platform::PropertyList;

namespace {

// A number's Boolean value: any non-zero number is true.
bool booleanValue(const Plist::Value& number) {
  // The kinds are tried in turn: 2 and 0.5 give true, 0 gives false, and a value that is none of
  // the three reads as false.
  if (const bool* flag = number.as<bool>()) return *flag;
  if (const std::int64_t* integer = number.as<std::int64_t>()) return *integer != 0;
  if (const double* real = number.as<double>()) return *real != 0;
  return false;
}

// Takes the list by value so that each text can be moved into the array; the order is kept.
Plist::Array textArray(std::vector<std::string> texts) {
  Plist::Array array;
  array.reserve(texts.size());
  for (std::string& text : texts) array.emplace_back(std::move(text));
  return array;
}

}  // namespace

// Hands all paths to moveAll as one batch, then splits the results into two lists matched by
// index. With two paths of which the second is refused, the reply is {new path, ""} and {"",
// sentence}.
void Service::moveToTrash(const std::vector<std::string>& paths, const std::vector<bool>& directories,
                          const std::function<void(std::vector<std::string>, std::vector<std::string>)>& reply) const {
  const auto results = PrivilegedTrash::moveAll(
      {.paths = paths, .directories = directories, .home = home, .user = user, .appBundle = context.appBundle,
       .now = context.now},
      *context.ledger);
  std::vector<std::string> newPaths, failures;
  newPaths.reserve(paths.size());
  failures.reserve(paths.size());
  // Bounded by both lists, so no index passes the end of either; result i is read as the outcome
  // of path i.
  for (size_t i = 0; i < paths.size() && i < results.size(); ++i) {
    if (const auto* failure = std::get_if<PrivilegedTrash::Failure>(&results[i])) {
      log().info("Left %s: %{public}s", {paths[i], failure->message});
      newPaths.emplace_back();
      failures.push_back(failure->message);
    } else {
      // A result that is not a Failure must hold the new path, since std::get throws on any other
      // alternative.
      const std::string& moved = std::get<std::string>(results[i]);
      log().info("Moved %s to %s for %{public}u", {paths[i], moved, user});
      newPaths.push_back(moved);
      // The empty text holds this row's place; without it, later failures would slide onto the
      // wrong paths.
      failures.emplace_back();
    }
  }
  reply(std::move(newPaths), std::move(failures));
}

// The ledger call returns a sentence when it refuses and nothing when the item is back, so an
// absent value is the success case. Either branch logs and replies exactly once.
void Service::putBack(const std::string& trashed, const std::string& original,
                      const std::function<void(std::string)>& reply) const {
  const auto refusal = PrivilegedTrash::putBack(
      {.trashed = trashed, .original = original, .home = home, .user = user, .appBundle = context.appBundle},
      *context.ledger);
  if (!refusal) {
    log().info("Put back %s for %{public}u", {original, user});
    reply(std::string());
    return;
  }
  log().info("Left %s in the Trash: %{public}s", {trashed, *refusal});
  reply(*refusal);
}

std::optional<Plist::Array> Service::answerMoveToTrash(const Plist::Array& arguments) const {
  // The interface has admitted two arrays: of texts, and of numbers.
  std::vector<std::string> paths;
  // Dereferenced without a test: `as` gives null for another kind, so this relies on the
  // interface's check of the list and of each item in it.
  for (const Plist::Value& path : *arguments.at(0).as<Plist::Array>()) paths.push_back(*path.as<std::string>());
  std::vector<bool> directories;
  // The two lists' lengths are not compared here; a shorter flag list is passed on as it is.
  for (const Plist::Value& flag : *arguments.at(1).as<Plist::Array>()) directories.push_back(booleanValue(flag));
  std::optional<Plist::Array> answer;
  moveToTrash(paths, directories, [&](std::vector<std::string> newPaths, std::vector<std::string> failures) {
    // The order is part of the reply's form: new paths first, failure sentences second, with equal
    // lengths.
    answer = Plist::Array{Plist::Value(textArray(std::move(newPaths))), Plist::Value(textArray(std::move(failures)))};
  });
  return answer;
}

// Reads the item's place in the Trash first and its original place second; swapping them would ask
// for the opposite move. The answer is a single text, empty on success.
std::optional<Plist::Array> Service::answerPutBack(const Plist::Array& arguments) const {
  std::optional<Plist::Array> answer;
  // Since putBack replies before it returns, capturing the local `answer` by reference is sound.
  putBack(*arguments.at(0).as<std::string>(), *arguments.at(1).as<std::string>(),
          [&](std::string sentence) { answer = Plist::Array{Plist::Value(std::move(sentence))}; });
  return answer;
}

}  // namespace KelvraHelper
