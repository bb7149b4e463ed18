#include "trash/PrivilegedTrashClient.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <variant>

#include "platform/Xpc.h"
#include "trash/LaunchSwitch.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashMove.h"
#include "trash/PrivilegedTrashRules.h"

namespace TrashKit {
namespace {

namespace Plist = Platform::PropertyList;
namespace Xpc = Platform::Xpc;

// The seconds allowed, after the last item's walk, for its move, its ledger entry and the
// reply on a busy machine.
constexpr double lastItemAllowance = 10.0;

// What one call of a large selection may hold, so that the call and its answer each fit
// in a message (Xpc::maximumMessageSize) with room to spare, and the helper's charge for
// it (1 KiB a row up front, the frame and its decoding) stays a small part of one
// account's budget even with all of its connections busy. In a binary property list a
// text that is not ASCII takes two bytes a character, so a text counts twice its bytes.
constexpr std::size_t itemsPerCall = 4096;
constexpr std::uint64_t messageRoom = Platform::Xpc::maximumMessageSize / 4 * 3;
// A row's objects, offsets and references besides its texts.
constexpr std::uint64_t rowOverhead = 32;
// The longest sentence the helper answers with, with room to spare.
constexpr std::uint64_t longestSentence = 512;
// The longest name an item can have in the Trash: a file name, and " <n>" for a taken one.
constexpr std::uint64_t longestTrashName = NAME_MAX + 8;

// The bytes of an answer row at most, for a caller whose Trash is `trash`: the item's path
// in the Trash, or a sentence.
std::uint64_t answerRowBytes(const std::string& trash) {
  return 2 * std::max<std::uint64_t>(trash.size() + 1 + longestTrashName, longestSentence) + rowOverhead;
}

// The selection cut into calls, [first, end) each, in order.
std::vector<std::pair<std::size_t, std::size_t>> callsFor(const std::vector<DeletionCandidate>& candidates) {
  // The Trash of the account this process runs as, which is the caller the helper serves.
  const auto home = PrivilegedTrash::home(::geteuid());
  const std::string trash = home ? *home + "/.Trash" : std::string(PATH_MAX, '/');
  const std::size_t rows =
      std::clamp<std::size_t>(messageRoom / answerRowBytes(trash), 1, itemsPerCall);
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  for (std::size_t first = 0, end = 0; first < candidates.size(); first = end) {
    std::uint64_t bytes = 0;
    for (end = first; end < candidates.size() && end - first < rows; ++end) {
      bytes += 2 * candidates[end].path.size() + rowOverhead;
      if (bytes > messageRoom && end > first) break;  // one item alone goes as it is
    }
    calls.emplace_back(first, end);
  }
  return calls;
}

// Sends one message to the helper on a connection of its own; absent when the helper
// cannot be reached, fails the identity check, closes the connection or does not answer
// within `patience` seconds.
std::optional<Plist::Array> ask(const Xpc::Message& message, double patience) {
  static const Xpc::Interface protocol = PrivilegedTrash::interface();
  static const auto helperIdentity = Platform::CodeSigning::Requirement::parse(PrivilegedTrash::helperRequirement);
  auto opened = Xpc::ClientConnection::open(PrivilegedTrash::machService, helperIdentity);
  if (!opened) return std::nullopt;
  auto reply = opened->call(protocol, message, patience);
  opened->invalidate();
  return reply;
}

// A reply of one text (the interface has checked its kind): absent when it is empty.
std::optional<std::string> sentenceOf(const Plist::Array& reply) {
  const std::string& text = *reply.at(0).as<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// The helper's two lists, row by row, up to the shorter one; rows it left unanswered
// and rows it lacks become the move preset, rows beyond the candidates are dropped.
std::vector<PrivilegedMover::Result> mapMoveReply(const Plist::Array& reply, size_t candidates) {
  const Plist::Array& newPaths = *reply.at(0).as<Plist::Array>();
  const Plist::Array& failures = *reply.at(1).as<Plist::Array>();
  const size_t rows = std::min({newPaths.size(), failures.size(), candidates});
  std::vector<PrivilegedMover::Result> results;
  results.reserve(candidates);
  for (size_t i = 0; i < rows; ++i) {
    const std::string& failure = *failures[i].as<std::string>();
    const std::string& newPath = *newPaths[i].as<std::string>();
    if (!failure.empty())
      results.emplace_back(PrivilegedTrash::Failure{failure});
    else if (!newPath.empty())
      results.emplace_back(newPath);
    else
      results.emplace_back(PrivilegedTrash::Failure{PrivilegedTrashClient::movePreset});
  }
  results.resize(candidates, PrivilegedTrash::Failure{PrivilegedTrashClient::movePreset});
  return results;
}

}  // namespace

const double PrivilegedTrashClient::longestBatch =
    PrivilegedTrash::batchBudget + PrivilegedTrash::walkDeadline + lastItemAllowance;

double PrivilegedTrashClient::movePatience() const { return std::max(patience, longestBatch); }

bool PrivilegedTrashClient::isAvailable() const { return PrivilegedTrash::isEnabled(); }

bool PrivilegedTrashClient::takes(const DeletionCandidate& candidate, const std::string& home,
                                  const std::optional<std::string>& appBundle) const {
  return PrivilegedTrash::takes(candidate, home, appBundle, 0, PrivilegedTrash::roots);
}

std::vector<PrivilegedMover::Result> PrivilegedTrashClient::moveToTrash(
    const std::vector<DeletionCandidate>& candidates) {
  std::vector<Result> results;
  results.reserve(candidates.size());
  for (const auto& [first, end] : callsFor(candidates)) {
    Plist::Array paths, directories;
    paths.reserve(end - first);
    directories.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) {
      paths.emplace_back(candidates[i].path);
      directories.emplace_back(candidates[i].isDirectory);
    }
    const auto reply = ask({std::string(PrivilegedTrash::Selector::moveToTrash),
                            {Plist::Value(std::move(paths)), Plist::Value(std::move(directories))}},
                           movePatience());
    auto answered =
        reply ? mapMoveReply(*reply, end - first) : std::vector<Result>(end - first, PrivilegedTrash::Failure{movePreset});
    std::move(answered.begin(), answered.end(), std::back_inserter(results));
  }
  return results;
}

std::optional<std::string> PrivilegedTrashClient::putBack(const std::string& trashed, const std::string& original) {
  const auto reply =
      ask({std::string(PrivilegedTrash::Selector::putBack), {Plist::Value(trashed), Plist::Value(original)}}, patience);
  return reply ? sentenceOf(*reply) : putBackPreset;
}

bool PrivilegedTrashClient::switchesDaemons() const { return PrivilegedTrash::isEnabled(); }

std::optional<std::string> PrivilegedTrashClient::switchDaemon(const std::string& plist, bool on) {
  if (!PrivilegedTrash::isEnabled()) return daemonOffSentence;
  const auto reply =
      ask({std::string(PrivilegedTrash::Selector::switchDaemon), {Plist::Value(plist), Plist::Value(on)}}, patience);
  return reply ? sentenceOf(*reply) : generalPreset;
}

std::optional<std::string> PrivilegedTrashClient::switchAgent(const std::string& label, bool on) {
  if (!LaunchSwitch::isLabel(label) || LaunchSwitch::isProtected(label)) return agentRefusal;
  return LaunchSwitch::launchctl(LaunchSwitch::agentArguments(label, on, ::getuid()));
}

bool PrivilegedTrashClient::seesEveryone() const { return PrivilegedTrash::isEnabled(); }

std::optional<std::vector<DiskScanKit::HeldFile>> PrivilegedTrashClient::heldFiles(std::int64_t minimumBytes) {
  if (!PrivilegedTrash::isEnabled()) return std::nullopt;
  const auto reply = ask({std::string(PrivilegedTrash::Selector::heldFiles), {Plist::Value(minimumBytes)}}, patience);
  if (!reply) return std::nullopt;
  return DiskScanKit::HeldFile::decodeList(reply->at(0).as<Plist::Data>()->bytes);
}

std::optional<std::string> PrivilegedTrashClient::restartHolder(std::int32_t pid) {
  if (!PrivilegedTrash::isEnabled()) return restartOffSentence;
  const auto reply = ask({std::string(PrivilegedTrash::Selector::restartHolder), {Plist::Value(pid)}}, patience);
  return reply ? sentenceOf(*reply) : generalPreset;
}

}  // namespace TrashKit
