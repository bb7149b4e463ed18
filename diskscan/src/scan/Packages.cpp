/*
 * Tells packages, folders shown as one item, from plain folders by their extension. An identifier
 * such as "com.example.app" can end in a package extension by chance, so a folder so named inside
 * one of the identifier folders is treated as a container unless its children look like a
 * bundle's. Checks that have only a path or a name go by extension alone.
 */
#include "diskscan/Packages.h"

#include "platform/UnicodeText.h"

namespace DiskScanKit::Packages {
namespace {

bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

bool isIdentifierCharacter(char c) {
  return isAsciiLower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Extensions are listed in lower case and without the dot, as isPackage looks them up.
const std::set<std::string, std::less<>>& extensions() {
  static const std::set<std::string, std::less<>> set{
      "app",          "appex",         "framework",   "xcframework",   "bundle",      "plugin",
      "kext",         "xpc",           "systemextension", "dext",      "prefpane",    "qlgenerator",
      "mdimporter",   "saver",         "component",   "vst",           "vst3",        "aaxplugin",
      "clap",         "wdgt",          "dsym",        "photoslibrary", "photolibrary", "migratedphotolibrary",
      "aplibrary",    "musiclibrary",  "tvlibrary",   "imovielibrary", "theater",     "fcpbundle",
      "logicx",       "band",          "lrdata",      "lrlibrary",     "cocatalog",   "dtbase2",
      "sparsebundle", "vmwarevm",      "pvm",         "utm",           "backup",      "backupdb",
      "xcodeproj",    "xcworkspace",   "xcarchive",   "playground",    "xcassets",    "doccarchive",
      "rtfd",         "pages",         "numbers",     "key",           "textbundle"};
  return set;
}

const std::set<std::string, std::less<>>& identifierFolders() {
  static const std::set<std::string, std::less<>> set{"Containers", "Group Containers", "Application Support",
                                                     "Caches",     "Logs",             "HTTPStorages",
                                                     "WebKit"};
  return set;
}

bool isPackage(std::string_view named) {
  const size_t dot = named.rfind('.');
  // A leading dot with no other dot marks a hidden name, not an extension, so ".app" is no
  // package; nor is a name that ends in a dot.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = named.substr(dot + 1);
  if (extension.empty()) return false;
  const std::set<std::string, std::less<>>& set = extensions();
  return set.find(Platform::lowercased(extension)) != set.end();
}

// Accepts three or more dot-separated pieces, none empty. "com.example.app" passes, while
// "example.app" has too few pieces and "com..app" has an empty one.
bool isNamedByIdentifier(std::string_view name) {
  size_t pieces = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view piece = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty()) return false;
    for (char c : piece) {
      // The first piece may hold lower-case ASCII letters only, so "My.Great.app" fails at its
      // first letter; later pieces also take capitals, digits, "-" and "_".
      if (pieces == 0 ? !isAsciiLower(c) : !isIdentifierCharacter(c)) return false;
    }
    ++pieces;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces >= 3;
}

bool isContainerName(std::string_view name, std::optional<std::string_view> in) {
  if (!in) return false;
  const std::set<std::string, std::less<>>& folders = identifierFolders();
  // Unlike the extension lookup, this one is case-sensitive: "Caches" matches and "caches" does
  // not.
  if (folders.find(*in) == folders.end()) return false;
  return isNamedByIdentifier(name);
}

// Needs the node's parent and children in place: a node without a parent is never a container, and
// one whose children are not filled in yet can't be recognised as a bundle.
bool isContainerNamedByIdentifier(const FileNode& node) {
  const FileNode::Ptr parent = node.parent();
  if (!parent) return false;
  const std::set<std::string, std::less<>>& folders = identifierFolders();
  if (folders.find(parent->name()) == folders.end()) return false;
  if (!isNamedByIdentifier(node.name())) return false;
  for (const FileNode::Ptr& child : node.children()) {
    const std::string_view name = child->name();
    // One of these direct children marks a real bundle, even if its name reads as an identifier.
    if (name == "Contents" || name == "Info.plist" || name == "Resources") return false;
  }
  return true;
}

bool isPackage(const FileNode& node) { return isPackage(node.name()) && !isContainerNamedByIdentifier(node); }

// Looks only at the folders above the item: "/a/B.app/Contents" is inside a package, but
// "/a/B.app" and "/a/B.app/" are the package itself and give false.
bool isInsidePackage(std::string_view path) {
  size_t start = 0;
  while (start < path.size()) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return false;  // the last component is the item itself
    const std::string_view component = path.substr(start, slash - start);
    // A component followed only by slashes is the last one too.
    if (path.find_first_not_of('/', slash) == std::string_view::npos) return false;
    if (!component.empty() && isPackage(component)) return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace DiskScanKit::Packages
