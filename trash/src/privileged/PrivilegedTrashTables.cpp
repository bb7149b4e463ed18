/*
 * Holds the fixed lists behind the privileged Trash rules: the places items may be taken from, and
 * the names and folders kept back as the system's own. The spelling of the entries matters, as the
 * rules compare them as text.
 */
#include "trash/PrivilegedTrashRules.h"

namespace TrashKit::PrivilegedTrash {

// isApples compares some of these with literals such as "/Library/Logs", so respelling an entry
// here silently turns off its special rule. No entry lies inside another, so the order does not
// affect which root is found.
const std::vector<std::string> roots = {
    "/Applications",
    "/Library/Application Support",
    "/Library/Caches",
    "/Library/Logs",
    "/Library/LaunchAgents",
    "/Library/LaunchDaemons",
    "/Library/PrivilegedHelperTools",
    "/Library/Preferences",
    "/Library/Audio",
    "/Library/Internet Plug-Ins",
    "/Library/PreferencePanes",
    "/Library/QuickLook",
    "/Library/Spotlight",
    "/Library/Screen Savers",
    "/Library/Services",
    "/Library/Frameworks",
    "/Library/Printers",
    "/Library/Image Capture",
    "/Library/CoreMediaIO",
    "/Library/Input Methods",
    "/Library/Contextual Menu Items",
    "/Library/Widgets",
    "/Library/StartupItems",
    "/Library/ColorPickers",
    "/Library/Components",
    "/Library/Address Book Plug-Ins",
    "/Users/Shared",
    "/usr/local",
    "/opt",
};

const std::vector<std::string> appleFolders = {
    "/Library/Preferences/SystemConfiguration",
    "/Library/Application Support/Apple",
    "/Library/Apple",
};

// Matched against the start of each lower-cased component, so entries must be lower case.
// "org.cups." needs something after the dot, while "edu.mit.kerberos" also matches on its own.
const std::vector<std::string> appleIdentifierPrefixes = {"org.cups.", "edu.mit.kerberos"};

// Compared whole with the lower-cased first component under a root: "Logic" matches, "Logic Tools"
// does not. An entry with a capital letter would never match.
const std::set<std::string, std::less<>> appleNames = {
    "addressbook",
    "app store",
    "btserver",
    "compressor",
    "crashreporter",
    "final cut pro",
    "final cut pro system support",
    "garageband",
    "icloud",
    "ilifemediabrowser",
    "impulse responses",
    "livefsd",
    "logic",
    "mainstage",
    "mobilesync",
    "motion",
    "proapps",
    "sc info",
    "script editor",
    "syncservices",
    "ubiquity",
};

const std::set<std::string, std::less<>> bundleExtensions = {
    "aaxplugin", "app",     "appex",           "bundle", "colorpicker", "component", "dext",     "driver",
    "framework", "kext",    "mdimporter",      "mpkg",   "pkg",         "plugin",    "prefpane", "qlgenerator",
    "saver",     "service", "systemextension", "vst",    "vst3",        "wdgt",      "xpc",
};

}  // namespace TrashKit::PrivilegedTrash
