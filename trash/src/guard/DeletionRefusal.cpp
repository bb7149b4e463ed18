/*
 * Gives each refusal case a short text identifier and an explanation to show the user, and turns
 * an identifier back into its case. Both directions read one constant table whose positions are
 * the raw values of the enum, so reordering the cases or the entries alone would attach the wrong
 * texts. The views returned point at string literals and stay valid for the whole run.
 */
#include "trash/DeletionRefusal.h"

#include <array>

namespace TrashKit {
namespace {

// An entry left out at the end still compiles: std::array fills the remaining places with empty
// views, and that case would have no text. One entry too many does not compile.
struct Entry {
  std::string_view identifier;
  std::string_view explanation;
};

// In case order: the entry of a case is at the case's raw value.
constexpr std::array<Entry, deletionRefusalCount> entries{{
    {"systemPath", "Part of macOS. Removing it would break the system."},
    {"protectedFolder", "A standard folder. Its contents can be removed, but the folder itself stays."},
    {"keychain", "Your keychain. Deleting it would lock you out of saved passwords."},
    {"iCloud", "Stored in the cloud. Deleting it here would remove it from every device."},
    {"volumeRoot", "The top of a disk."},
    {"ownApplication", "This app."},
    {"missing", "No longer on disk. It may already have been removed."},
    {"typeChanged", "Changed since the scan: a file is now a folder, or the reverse. Scan again."},
    {"notPermitted",
     "Only an administrator can move this: it belongs to another user or to the system. Allow Kelvra's "
     "administrator helper in Settings, under Permissions, or show it in Finder and press Command-Delete there."},
    {"inTrash", "Already in the Trash. Empty the Trash in Finder to remove it for good."},
    {"insidePackage",
     "Inside an app or a library, and part of it: taking it out would break the whole. Move the app itself, or "
     "tidy the library in the app that keeps it."},
    {"carriesSystemExtension",
     "An app with a system extension, which macOS removes only when Finder moves the app to the Trash. Moved "
     "from here, the extension would keep running: show the app in Finder and press Command-Delete there."},
    {"modelInOllama",
     "Part of a model Ollama keeps. Moved on its own, it breaks the model and Ollama's own way of removing it: "
     "remove the model with ollama rm, or in Msty, as the Velloran shows."},
    {"ownRecords",
     "Kelvra's own records: the list Recently Removed puts things back from, and the snapshots of earlier "
     "scans. Kelvra keeps them for as long as it is installed."},
    {"ownSettings",
     "Kelvra's own settings: the preferences file where it keeps your choices. Kelvra keeps it for as long as "
     "it is installed."},
    {"otherAccount",
     "In another account's home folder. Kelvra leaves other people's files alone: to tidy it, log in to that "
     "account."},
    {"credentials",
     "Keys and sign-ins that SSH, GPG and cloud tools read from here. They take almost no space, and without "
     "them SSH, Git signing and cloud logins stop working. A lost private key cannot be recovered."},
}};

}  // namespace

// The value must be a declared case, because it is used as an index without a range check.
std::string_view identifier(DeletionRefusal refusal) { return entries[static_cast<size_t>(refusal)].identifier; }

// Searches for an exact match, capitals included, and casts the position back: "protectedFolder"
// is found at 1 and becomes the case with raw value 1. Unknown text gives no case.
std::optional<DeletionRefusal> deletionRefusal(std::string_view text) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].identifier == text) return static_cast<DeletionRefusal>(i);
  return std::nullopt;
}

std::string_view explanation(DeletionRefusal refusal) { return entries[static_cast<size_t>(refusal)].explanation; }

}  // namespace TrashKit
