/*
 * Tests who may use the privileged trash, which messages its interface lets through, and the
 * switch that enables it. The first two are tables of inputs with the expected verdict, each row
 * judged by itself. The switch is state shared by the whole process, so its test has to leave it
 * as it found it.
 */
#include <gtest/gtest.h>

#include "trash/PrivilegedTrash.h"

namespace {
namespace PrivilegedTrash = TrashKit::PrivilegedTrash;
namespace Plist = Platform::PropertyList;

TEST(PrivilegedTrash, AcceptRules) {
  struct Row {
    std::uint32_t user;
    std::optional<std::string> home;
    bool isAdministrator;
    bool accepted;
  };
  // The home is judged after its dot components are resolved: /Users/x/../../etc becomes /etc and
  // is refused, while /Users/./someone passes. The guest's name is compared as a whole and in any
  // case, so /Users/GUEST is refused but /Users/guestroom is accepted.
  const Row rows[] = {
      {501, "/Users/alice", true, true},
      {501, "/Users/alice", false, false},      // not an administrator
      {0, "/Users/alice", true, false},         // root
      {201, "/Users/alice", true, false},       // the guest's user id
      {501, std::nullopt, true, false},         // no home folder
      {501, "/Users/Guest", true, false},       // the guest's home
      {501, "/USERS/GUEST", true, false},       // not under "/Users/" (case-sensitive)
      {501, "/Users/GUEST", true, false},       // the guest's home, any case
      {501, "/Users/guestroom", true, true},
      {501, "/var/root", true, false},
      {501, "/users/x", true, false},
      {501, "/Users/./someone", true, true},    // judged as /Users/someone
      {501, "/Users/x/../Guest", true, false},  // judged as /Users/Guest
      {501, "/Users/x/../../etc", true, false},
      {501, "/Users", true, false},
      {501, "/Users/", true, false},            // normalised to /Users
  };
  for (const Row& row : rows)
    EXPECT_EQ(PrivilegedTrash::accepts(row.user, row.home, row.isAdministrator), row.accepted)
        << row.user << " " << row.home.value_or("(none)") << " " << row.isAdministrator;
}

TEST(PrivilegedTrash, InterfaceDeclaresTheSixMethodsWithTheirClasses) {
  const auto protocol = PrivilegedTrash::interface();
  using Platform::Xpc::Message;
  const Plist::Value texts(Plist::Array{Plist::Value("/a"), Plist::Value("/b")});
  // A boolean and the integer 0 side by side: the list is admitted as the second argument, so an
  // integer passes where a flag is expected. As the first argument the same list is refused,
  // because paths must be text.
  const Plist::Value flags(Plist::Array{Plist::Value(true), Plist::Value(0)});
  // The value 1 << 40 does not fit in 32 bits. heldFiles admits it while restartHolder refuses it
  // and takes 42, so the two integer arguments have different ranges. Too few arguments, too many,
  // or a selector that is not declared in full also refuse the call.
  const std::pair<Message, bool> calls[] = {
      {{"moveToTrash:directories:reply:", {texts, flags}}, true},
      {{"moveToTrash:directories:reply:", {flags, texts}}, false},
      {{"moveToTrash:directories:reply:", {texts}}, false},
      {{"putBack:to:reply:", {Plist::Value("/a"), Plist::Value("/b")}}, true},
      {{"putBack:to:reply:", {Plist::Value("/a"), Plist::Value(3)}}, false},
      {{"helperVersionWithReply:", {}}, true},
      {{"helperVersionWithReply:", {Plist::Value("x")}}, false},
      {{"switchDaemon:on:reply:", {Plist::Value("/Library/LaunchDaemons/x.plist"), Plist::Value(true)}}, true},
      {{"switchDaemon:on:reply:", {Plist::Value("/x"), Plist::Value("yes")}}, false},
      {{"heldFiles:reply:", {Plist::Value(std::int64_t{1} << 40)}}, true},
      {{"restartHolder:reply:", {Plist::Value(42)}}, true},
      {{"restartHolder:reply:", {Plist::Value(std::int64_t{1} << 40)}}, false},
      {{"helperVersion", {}}, false},
  };
  for (const auto& [message, admitted] : calls)
    EXPECT_EQ(protocol.admitsCall(message), admitted) << message.selector << " " << message.arguments.size();
  // A reply is looked up by the selector of the call it answers but has classes of its own:
  // moveToTrash answers with two lists of text, although its call takes text and flags.
  EXPECT_TRUE(protocol.admitsReply("moveToTrash:directories:reply:", {texts, texts}));
  EXPECT_FALSE(protocol.admitsReply("moveToTrash:directories:reply:", {texts, flags}));
  EXPECT_TRUE(protocol.admitsReply("heldFiles:reply:", {Plist::Value(Plist::Data{"[]"})}));
}

// The first expectation sees the initial value only if nothing in the process has set the switch
// before, and the last call leaves it off for whatever runs next.
TEST(PrivilegedTrash, EnabledSwitchStartsOff) {
  EXPECT_FALSE(PrivilegedTrash::isEnabled());
  PrivilegedTrash::setEnabled(true);
  EXPECT_TRUE(PrivilegedTrash::isEnabled());
  PrivilegedTrash::setEnabled(false);
  EXPECT_FALSE(PrivilegedTrash::isEnabled());
}

}  // namespace
