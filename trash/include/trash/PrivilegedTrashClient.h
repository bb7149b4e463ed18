#pragma once
// The application's side of the helper's interface. Every call is synchronous: it opens
// a connection of its own to the helper's service, requiring the helper's code identity,
// sends one message (a large selection of moves, several, one after another), waits at
// most its patience for each reply, closes the connection and answers a value the caller
// can show as it is. A helper that is switched off, absent,
// refused, slow or that closes the connection gets a fixed answer; nothing throws.
//
// Threads: any thread may call, several calls at once; the calling thread blocks for at
// most the patience (plus the time to connect).
#include <optional>
#include <string>
#include <vector>

#include "trash/HeldFileHelper.h"
#include "trash/PrivilegedMover.h"
#include "trash/StartupSwitcher.h"

namespace TrashKit {

class PrivilegedTrashClient final : public PrivilegedMover, public HeldFileHelper, public StartupSwitcher {
 public:
  /// `patience`: the seconds each call waits for the helper's reply. A batch of moves
  /// waits at least `longestBatch` however short the patience is.
  explicit PrivilegedTrashClient(double patience) : patience(patience) {}

  const double patience;

  /// The longest the helper may take over one batch of moves: its budget for starting
  /// items, the last item's folder walk, and room for that item's move and the reply. A
  /// client that gave up earlier would report items as left where they were that the
  /// helper then moves.
  static const double longestBatch;

  /// The seconds a batch of moves waits: the patience, but never less than `longestBatch`.
  double movePatience() const;

  /// The answers given when the helper does not answer in time or cannot be reached.
  static constexpr const char* movePreset =
      "Kelvra's helper did not answer, so it stayed where it was. Show it in Finder to move it there, or turn the "
      "administrator helper off and on in Settings, under Permissions.";
  static constexpr const char* putBackPreset =
      "Kelvra's helper did not answer, so it is still in the Trash: drag it back in Finder, or turn the administrator "
      "helper off and on in Settings, under Permissions.";
  static constexpr const char* generalPreset =
      "Kelvra's helper did not answer, so it is as it was. Turn the administrator helper off and on in Settings, "
      "under Permissions, and try again.";
  /// The answers given at once, without asking, while the user has the helper switched off.
  static constexpr const char* daemonOffSentence =
      "Daemons switch through Kelvra's administrator helper, which is off. Turn it on in Settings, under Permissions.";
  static constexpr const char* restartOffSentence =
      "Restarting a macOS service takes Kelvra's administrator helper, which is off. Turn it on in Settings, under "
      "Permissions.";
  /// The answer for an agent that is not to be switched, or whose label is no label.
  static constexpr const char* agentRefusal = "It is part of macOS, or of Kelvra, which Kelvra never switches off.";

  // PrivilegedMover. None of these reads the switch: the caller asks isAvailable first.
  bool isAvailable() const override;
  /// Whether the helper would try the item: the helper's path rules for its fixed places
  /// let it through and it belongs to root. Opens no connection.
  bool takes(const DeletionCandidate& candidate, const std::string& home,
             const std::optional<std::string>& appBundle) const override;
  /// One result per candidate, in candidate order; a row the helper left unanswered (or
  /// all of them, when it did not answer) is the move preset. No candidates, no call. A
  /// large selection goes in several calls, one after another, each of at most 4,096
  /// items and small enough that the call and its answer fit in a message, so that a
  /// selection of any size gets the helper's answer for each item.
  std::vector<Result> moveToTrash(const std::vector<DeletionCandidate>& candidates) override;
  std::optional<std::string> putBack(const std::string& trashed, const std::string& original) override;

  // HeldFileHelper. Without a call while the helper is switched off: no report, and the
  // restart-off sentence.
  bool seesEveryone() const override;
  std::optional<std::vector<DiskScanKit::HeldFile>> heldFiles(std::int64_t minimumBytes) override;
  std::optional<std::string> restartHolder(std::int32_t pid) override;

  // StartupSwitcher.
  bool switchesDaemons() const override;
  /// Runs launchctl itself, for this process's user, unless the label is refused: no
  /// label, or one of the system's or Kelvra's own.
  std::optional<std::string> switchAgent(const std::string& label, bool on) override;
  /// The daemon-off sentence, without a call, while the helper is switched off.
  std::optional<std::string> switchDaemon(const std::string& plist, bool on) override;
};

}  // namespace TrashKit
