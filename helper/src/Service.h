#pragma once
// The object exported to one accepted caller: the methods of KelvraHelperProtocol, bound
// to that caller's user id and home folder. Its methods run on the connection's thread.
//
// Each method lives in a file of its own (Service<Method>.cpp) beside its `answer...`
// side, which reads the message's arguments and encodes the reply; the table in
// ServiceRoutes.cpp names which selector goes to which. Adding a method takes four
// steps: its selector and kinds in PrivilegedTrash's `methods()` (TrashKit, which the
// client speaks too), the method and its `answer...` declared here, both written in
// their file, and its row in the table. A helper test fails while the table and
// `methods()` differ.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "HelperContext.h"
#include "platform/XpcMessage.h"

namespace KelvraHelper {

class Service {
 public:
  /// `context` must outlive the service.
  Service(const HelperContext& context, std::uint32_t user, std::string home);
  Service() = delete;

  /// Replies with the CFBundleShortVersionString of the embedded Info.plist, or with the
  /// empty text when it is missing or not a text. Checks and logs nothing.
  void helperVersion(const std::function<void(std::string)>& reply) const;

  /// Moves the items at `paths` (folders where `directories` says so; a missing flag
  /// reads as a file) into the caller's Trash as one batch of 40 seconds, logs each item
  /// and replies with the new paths and the failure sentences, one row per path, "" where
  /// there is none.
  void moveToTrash(const std::vector<std::string>& paths, const std::vector<bool>& directories,
                   const std::function<void(std::vector<std::string>, std::vector<std::string>)>& reply) const;

  /// Puts the item at `trashed` back to `original` when the ledger shows the helper moved
  /// exactly that item for this caller from there; replies "" when done, else the sentence.
  void putBack(const std::string& trashed, const std::string& original,
               const std::function<void(std::string)>& reply) const;

  /// Switches the daemon whose property list is at `path` on or off with launchctl after
  /// the daemon checks, for an administrator only; logs the outcome and replies "" when
  /// done, else the sentence.
  void switchDaemon(const std::string& path, bool on, const std::function<void(std::string)>& reply) const;

  /// Replies with the held-files document (JSON) of the largest deleted files that
  /// processes hold open, searched at `minimumBytes` or more, other accounts' paths
  /// withheld; with empty data for a caller that is no longer an administrator.
  void heldFiles(std::int64_t minimumBytes, const std::function<void(std::string)>& reply) const;

  /// Restarts process `pid` when it is a restartable service run by root that still
  /// holds a large deleted file, for an administrator only; logs the outcome and replies
  /// "" when the signal was sent, else the sentence.
  void restartHolder(std::int32_t pid, const std::function<void(std::string)>& reply) const;

  /// Calls the method that `message` names (already admitted by the interface) and
  /// answers its reply; absent for a method this build does not serve, which closes the
  /// connection without a reply. Each item of the call's longest list first takes
  /// `answerBytesPerRow` from `more`, when given, for its row of the answer: a call
  /// whose answer the budget cannot hold is absent too, before anything is done.
  std::optional<Platform::PropertyList::Array> dispatch(const Platform::Xpc::Message& message,
                                                        const Platform::PropertyList::Allowance& more = {}) const;

  /// What answering one item of a call holds at its peak: the item's result, its row in
  /// the reply and the reply's encoding (about 890 bytes measured for a refusal).
  static constexpr std::uint64_t answerBytesPerRow = 1024;

  /// One method's side of `dispatch`: reads the arguments, whose kinds the interface has
  /// admitted, calls the method and answers its reply.
  using Answer = std::optional<Platform::PropertyList::Array> (Service::*)(
      const Platform::PropertyList::Array& arguments) const;
  struct Route {
    std::string_view selector;
    Answer answer;
  };
  /// The methods this build serves, one row each.
  static std::span<const Route> routes();

  const HelperContext& context;
  const std::uint32_t user;  // the caller's effective user id
  const std::string home;    // the caller's home folder, as the account database gives it

 private:
  static const Route table_[];

  std::optional<Platform::PropertyList::Array> answerHelperVersion(const Platform::PropertyList::Array&) const;
  std::optional<Platform::PropertyList::Array> answerMoveToTrash(const Platform::PropertyList::Array&) const;
  std::optional<Platform::PropertyList::Array> answerPutBack(const Platform::PropertyList::Array&) const;
  std::optional<Platform::PropertyList::Array> answerSwitchDaemon(const Platform::PropertyList::Array&) const;
  std::optional<Platform::PropertyList::Array> answerHeldFiles(const Platform::PropertyList::Array&) const;
  std::optional<Platform::PropertyList::Array> answerRestartHolder(const Platform::PropertyList::Array&) const;
};

}  // namespace KelvraHelper
