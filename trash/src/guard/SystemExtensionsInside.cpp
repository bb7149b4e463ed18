/*
 * Finds which system extensions would be affected if an app, or a folder holding apps, were
 * removed. The extensions an app carries come from its bundle, and those that are active come from
 * a property list database; installed brings the two together. A missing database means nothing is
 * active, while an unreadable one makes every carried extension count. The last database reading
 * is cached under a lock and used again while the file's stamp is unchanged.
 */
#include "trash/SystemExtensionsInside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "platform/DecisionFile.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIO.h"
#include "platform/Mutex.h"
#include "platform/PathText.h"
#include "platform/PropertyList.h"
#include "platform/UnicodeText.h"
#include "trash/DeletionGuardChecks.h"

namespace TrashKit::SystemExtensionsInside {
namespace {

namespace PL = Platform::PropertyList;

constexpr std::string_view extensionSuffix = ".systemextension";
constexpr std::string_view extensionsFolder = "/Contents/Library/SystemExtensions";
// An extension's Info.plist is read as root from inside a bundle anyone may have made,
// so it gets the guard's cap.
using DeletionGuard::infoPlistLimit;

// The identifier starts as the folder name without its suffix and gives way to the one in
// Info.plist when that can be read.
struct Carried {
  std::string identifier;
  std::string path;
};

// Kept apart because installed treats them in opposite ways: Missing yields no extensions,
// Unreadable yields all that are carried.
struct Missing {};
struct Unreadable {};
// Shared, so that a cached reading is handed out without copying the database.
using Entries = std::shared_ptr<const std::vector<PL::Dictionary>>;
using Reading = std::variant<Missing, Unreadable, Entries>;

using Stamp = std::array<std::int64_t, 4>;

struct LastReading {
  std::string path;
  Stamp stamp;
  Reading reading;
};

// Holds a single reading, so asking about another database path replaces it.
struct ReadingCache {
  Platform::Mutex readingLock;
  std::optional<LastReading> lastReading KELVRA_GUARDED_BY(readingLock);
};

ReadingCache& readingCache() {
  static ReadingCache cache;
  return cache;
}

bool isApplication(std::string_view standardized) { return Platform::lowercased(standardized).ends_with(".app"); }

std::string joined(std::string_view folder, std::string_view name) {
  std::string out(folder);
  out.push_back('/');
  out.append(name);
  return out;
}

// Null when the key is absent or its value is not a string. The pointer is into the dictionary and
// must not outlive it.
const std::string* text(const PL::Dictionary& dictionary, const std::string& key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : found->second.as<std::string>();
}

std::vector<Carried> carried(std::string_view by) {
  const std::string app = Platform::PathText::standardizingPath(by);
  if (!isApplication(app)) return {};
  const std::string folder = app + std::string(extensionsFolder);
  auto names = Platform::folderNames(folder);
  if (!names) return {};
  // Sorted so that the result does not depend on the order in which the folder is listed.
  std::sort(names->begin(), names->end(),
            [](const std::string& a, const std::string& b) { return Platform::canonicalCompare(a, b) < 0; });

  std::vector<Carried> found;
  for (const std::string& name : *names) {
    if (!std::string_view(name).ends_with(extensionSuffix)) continue;
    Carried extension{name.substr(0, name.size() - extensionSuffix.size()), joined(folder, name)};
    // Any failure here, from an unreadable file to a missing key, leaves the folder name as
    // identifier: "com.example.net.systemextension" is still reported as "com.example.net" rather
    // than dropped.
    if (auto info = Platform::readDecisionFile(extension.path + "/Contents/Info.plist", infoPlistLimit)) {
      if (std::optional<PL::Value> plist = PL::decode(info->bytes)) {
        if (const auto* dictionary = plist->as<PL::Dictionary>()) {
          if (const std::string* identifier = text(*dictionary, "CFBundleIdentifier"))
            extension.identifier = *identifier;
        }
      }
    }
    found.push_back(std::move(extension));
  }
  return found;
}

// The whole contents of a file, links followed; absent when it cannot be read.
std::optional<std::string> contents(const std::string& path) {
  const Platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A signal can interrupt the read before any data arrives; that is no error, so the read is
    // tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

Reading parse(const std::string& path) {
  const std::optional<std::string> bytes = contents(path);
  if (!bytes) return Unreadable{};
  std::optional<PL::Value> plist = PL::decode(*bytes);
  if (!plist) return Unreadable{};
  auto* top = plist->as<PL::Dictionary>();
  if (top == nullptr) return Unreadable{};
  auto activated = std::make_shared<std::vector<PL::Dictionary>>();
  const auto extensions = top->find("extensions");
  // A dictionary without an extensions array gives an empty list, not Unreadable: the database was
  // understood and names nothing active.
  auto* array = extensions == top->end() ? nullptr : extensions->second.as<PL::Array>();
  if (array != nullptr) {
    for (PL::Value& element : *array) {
      auto* entry = element.as<PL::Dictionary>();
      if (entry == nullptr) continue;
      const std::string* state = text(*entry, "state");
      // A prefix test, so "activated_enabled" counts as well as plain "activated". The entry is
      // moved out of the decoded list, and state must not be used after that.
      if (state != nullptr && state->starts_with("activated")) activated->push_back(std::move(*entry));
    }
  }
  return Entries(std::move(activated));
}

Reading reading(std::string_view of) {
  const std::string path(of);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // Just these two errors show that there is no such file. Others, such as a denied permission,
    // say nothing about its contents and must not pass for an empty database.
    if (errno == ENOENT || errno == ENOTDIR) return Missing{};
    return Unreadable{};
  }
  // The inode reveals a file replaced by another, the size and the modification time one rewritten
  // in place. The stamp is taken before the contents are read, so a change in between is stored
  // under the old stamp and causes a new parse next time.
  const Stamp stamp{static_cast<std::int64_t>(info.st_ino), static_cast<std::int64_t>(info.st_size),
                    static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::int64_t>(info.st_mtim.tv_nsec)};

  ReadingCache& cache = readingCache();
  // Held through the parse, so callers arriving together wait and then share one reading instead
  // of each decoding the file.
  Platform::MutexLock hold(cache.readingLock);
  if (cache.lastReading && cache.lastReading->path == path && cache.lastReading->stamp == stamp)
    return cache.lastReading->reading;
  Reading fresh = parse(path);
  cache.lastReading = LastReading{path, stamp, fresh};
  return fresh;
}

std::vector<std::string> apps(const std::string& in) {
  std::vector<std::string> found;
  const auto names = Platform::folderNames(in);
  if (!names) return found;
  for (const std::string& name : *names) {
    const std::string child = joined(in, name);
    if (isApplication(name)) {
      found.push_back(child);
      continue;
    }
    if (const auto inner = Platform::folderNames(child)) {
      for (const std::string& innerName : *inner)
        if (isApplication(innerName)) found.push_back(joined(child, innerName));
    }
  }
  return found;
}

std::vector<std::string> identifiers(const std::vector<Carried>& extensions) {
  std::vector<std::string> out;
  for (const Carried& extension : extensions) out.push_back(extension.identifier);
  return out;
}

}  // namespace

std::vector<std::string> installed(std::string_view in, std::string_view database) {
  const std::string standardized = Platform::PathText::standardizingPath(in);
  const bool isApp = isApplication(standardized);
  const std::vector<Carried> carriedHere = carried(in);
  // An app that carries nothing is answered without touching the database.
  if (isApp && carriedHere.empty()) return {};

  const Reading databaseReading = reading(database);
  if (std::holds_alternative<Missing>(databaseReading)) return {};

  // With no way to tell what is active, every carried extension is reported, so that a running one
  // is not overlooked.
  if (std::holds_alternative<Unreadable>(databaseReading)) {
    if (isApp) return identifiers(carriedHere);
    std::vector<std::string> all;
    for (const std::string& app : apps(standardized)) {
      for (std::string& identifier : identifiers(carried(app))) all.push_back(std::move(identifier));
    }
    return all;
  }

  // The reference stays valid because databaseReading shares ownership of the list, even if
  // another thread replaces the cached reading meanwhile.
  const std::vector<PL::Dictionary>& entries = *std::get<Entries>(databaseReading);
  std::vector<std::string> active;
  if (isApp) {
    for (const Carried& extension : carriedHere) {
      // Either match is enough: the identifier still fits when the app has been moved since
      // activation, and the origin path still fits when the identifiers differ.
      const bool listed = std::any_of(entries.begin(), entries.end(), [&](const PL::Dictionary& entry) {
        const std::string* identifier = text(entry, "identifier");
        if (identifier != nullptr && *identifier == extension.identifier) return true;
        const std::string* origin = text(entry, "originPath");
        return origin != nullptr && Platform::PathText::standardizingPath(*origin) == extension.path;
      });
      if (listed) active.push_back(extension.identifier);
    }
    return active;
  }

  // For a folder the database is asked which entries came from inside it, so the bundles on disk
  // need not be opened.
  const std::string key = Platform::lowercased(standardized);
  for (const PL::Dictionary& entry : entries) {
    std::vector<const std::string*> candidates;
    if (const std::string* origin = text(entry, "originPath")) candidates.push_back(origin);
    const auto container = entry.find("container");
    if (container != entry.end()) {
      if (const auto* dictionary = container->second.as<PL::Dictionary>()) {
        if (const std::string* bundle = text(*dictionary, "bundlePath")) candidates.push_back(bundle);
      }
    }
    const bool belongs = std::any_of(candidates.begin(), candidates.end(), [&](const std::string* candidate) {
      const std::string lowered = Platform::lowercased(Platform::PathText::standardizingPath(*candidate));
      // The slash keeps neighbours apart: with the key "/applications/foo", of 17 characters,
      // "/applications/foobar/x.app" has a "b" at index 17 and does not belong.
      return lowered == key || (lowered.starts_with(key) && lowered.size() > key.size() && lowered[key.size()] == '/');
    });
    if (!belongs) continue;
    if (const std::string* identifier = text(entry, "identifier")) {
      active.push_back(*identifier);
    } else {
      // An entry without an identifier is reported by its path, so the folder still counts as
      // holding an active extension. There is a first candidate, since belongs was true.
      active.push_back(*candidates.front());
    }
  }
  return active;
}

}  // namespace TrashKit::SystemExtensionsInside
