#include "platform/TimeZone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/basictz.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "OpenAt2.h"
#include "PosixTimeZone.h"
#include "TZif.h"
#include "ZoneRules.h"
#include "platform/FileDescriptor.h"
#include "platform/Mutex.h"
#include "platform/PathText.h"
#include "platform/System.h"
#include "platform/UnicodeText.h"

namespace Platform {
namespace {

constexpr const char* defaultDatabase = "/usr/share/zoneinfo";
constexpr const char* localTimeFile = "/etc/localtime";
constexpr const char* localZoneNameFile = "/etc/timezone";

using Rules = std::shared_ptr<const icu::TimeZone>;

// The folder of the tz database: $TZDIR when it is an absolute path, as for the C library.
std::string databaseFolder() {
  const char* folder = std::getenv("TZDIR");
  return folder != nullptr && folder[0] == '/' ? folder : defaultDatabase;
}

// A name of the database's form: relative, its components of letters, digits and
// "._+-", none of them empty, "." or "..". Nothing else is ever looked up.
bool isZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view component = name.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    for (const char c : component) {
      const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '+' || c == '-';
      if (!allowed) return false;
    }
    if (end == name.size()) return true;
    start = end + 1;
  }
}

// The name as a message repeats it: TZ may hold anything, of any length.
std::string quoted(const std::string& name) {
  const std::string_view shown = leadingBytes(name, TimeZoneError::nameBytesShown);
  return '"' + std::string(shown) + (shown.size() < name.size() ? "\"..." : "\"");
}

[[noreturn]] void unknown(const std::string& name) { throw TimeZoneError(name, "Unknown time zone " + quoted(name)); }

[[noreturn]] void unreadable(const std::string& name, const std::string& why) {
  throw TimeZoneError(name, "The time zone " + quoted(name) + " could not be read: " + why);
}

// Opens `name` inside `folder`, links followed only while they stay inside it (the
// database links names to one another; nothing may lead out of it).
Result<FileDescriptor> openInside(const std::string& folder, const std::string& name) {
  const FileDescriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Failure(errno);
  return openAt2(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  bool operator==(const Identity&) const = default;
};

// Zones already built, by where their file was found; an entry serves while the file
// there is the same one (a tzdata update replaces the files, and is then read anew).
struct Cache {
  struct Entry {
    Identity identity;
    Rules rules;
  };
  Mutex lock;
  std::map<std::string, Entry> entries KELVRA_GUARDED_BY(lock);
};

Cache& cache() {
  static Cache* instance = new Cache;  // left alive for threads still running at exit
  return *instance;
}

// The rules in the TZif file open at `fd`, which stands for zone `name`; `place` keys the cache.
Rules load(const FileDescriptor& fd, const std::string& name, const std::string& place) {
  struct stat facts{};
  if (::fstat(fd.get(), &facts) != 0) unreadable(name, errorText(errno));
  if (!S_ISREG(facts.st_mode)) unknown(name);
  const Identity identity{facts.st_dev, facts.st_ino, facts.st_size,
                          facts.st_mtim.tv_sec * 1'000'000'000LL + facts.st_mtim.tv_nsec};
  Cache& zones = cache();
  {
    MutexLock held(zones.lock);
    const auto found = zones.entries.find(place);
    if (found != zones.entries.end() && found->second.identity == identity) return found->second.rules;
  }
  if (facts.st_size < 0 || static_cast<std::uint64_t>(facts.st_size) > TZif::maximumFileBytes) {
    unreadable(name, "larger than any zone file");
  }
  std::string bytes(static_cast<std::size_t>(facts.st_size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) unreadable(name, errorText(errno));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  if (!TZif::hasMagic(bytes)) unknown(name);  // zone.tab, tzdata.zi and the like
  std::string why;
  const auto zone = TZif::parse(bytes, why);
  if (!zone) unreadable(name, why);
  Rules rules = ZoneRules::fromTZif(name, *zone, why);
  if (!rules) unreadable(name, why);
  MutexLock held(zones.lock);
  zones.entries[place] = Cache::Entry{identity, rules};
  return rules;
}

// The zone of `name` in the database; absent when there is no such file, so that the
// caller may read the name as a POSIX rule.
std::optional<Rules> fromDatabase(const std::string& name) {
  if (!isZoneName(name)) return std::nullopt;
  const std::string folder = databaseFolder();
  const auto fd = openInside(folder, name);
  if (!fd.ok()) {
    const int error = fd.error();
    if (error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP) return std::nullopt;
    unreadable(name, errorText(error));
  }
  return load(*fd, name, PathText::appendingPathComponent(folder, name));
}

// The zone in the TZif file at `path` (links followed), for zone `name`; absent when
// there is no such file.
std::optional<Rules> fromFile(const std::string& path, const std::string& name) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    unreadable(name, errorText(errno));
  }
  return load(fd, name, path);
}

// The zone name in a path to a file of the database (".../zoneinfo/Europe/Berlin").
std::optional<std::string> nameInPath(std::string_view path) {
  const std::size_t at = path.rfind("zoneinfo/");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view name = path.substr(at + 9);
  return isZoneName(name) ? std::optional<std::string>(name) : std::nullopt;
}

std::string localZoneName() {
  char target[4096];
  const ssize_t length = ::readlink(localTimeFile, target, sizeof target - 1);
  if (length > 0) {
    if (auto name = nameInPath(std::string_view(target, static_cast<std::size_t>(length)))) return *name;
  }
  // Debian keeps the name beside a copied file.
  if (const FileDescriptor fd(::open(localZoneNameFile, O_RDONLY | O_CLOEXEC)); fd.valid()) {
    char line[256];
    const ssize_t got = ::read(fd.get(), line, sizeof line);
    if (got > 0) {
      std::string_view name(line, static_cast<std::size_t>(got));
      name = name.substr(0, name.find('\n'));
      if (isZoneName(name)) return std::string(name);
    }
  }
  return "localtime";
}

}  // namespace

TimeZone::TimeZone() {
  static const Rules utc = [] {
    std::string why;
    return Rules(ZoneRules::fromRule("UTC", PosixTimeZone::Rule{"UTC", 0, std::nullopt}, why));
  }();
  name_ = "UTC";
  rules_ = utc;
}

TimeZone::TimeZone(std::string name, Rules rules) : name_(std::move(name)), rules_(std::move(rules)) {}

TimeZone TimeZone::named(std::string_view name) {
  std::string text(name);
  auto rules = fromDatabase(text);
  if (!rules) unknown(text);
  return TimeZone(std::move(text), std::move(*rules));
}

TimeZone TimeZone::current() {
  const char* variable = std::getenv("TZ");
  // As for the C library: TZ set but empty is UTC; unset, or ":" alone, is the system's zone.
  if (variable != nullptr && variable[0] == '\0') return TimeZone();
  std::string_view setting = variable != nullptr ? variable : "";
  if (setting.starts_with(':')) setting.remove_prefix(1);
  if (setting.empty()) {
    std::string name = localZoneName();
    auto rules = fromFile(localTimeFile, name);
    return rules ? TimeZone(std::move(name), std::move(*rules)) : TimeZone();
  }
  std::string text(setting);
  if (setting.starts_with('/')) {
    std::string name = nameInPath(text).value_or(text);
    auto rules = fromFile(text, name);
    if (!rules) unknown(text);
    return TimeZone(std::move(name), std::move(*rules));
  }
  if (auto rules = fromDatabase(text)) return TimeZone(std::move(text), std::move(*rules));
  if (const auto rule = PosixTimeZone::parse(text)) {
    std::string why;
    Rules rules = ZoneRules::fromRule(text, *rule, why);
    if (!rules) unreadable(text, why);
    return TimeZone(std::move(text), std::move(rules));
  }
  unknown(text);
}

std::int32_t TimeZone::secondsFromUTC(Date date) const {
  std::int32_t raw = 0, saving = 0;
  UErrorCode status = U_ZERO_ERROR;
  rules_->getOffset(date.unixSeconds() * 1000.0, false, raw, saving, status);
  return U_SUCCESS(status) ? (raw + saving) / 1000 : 0;
}

std::unique_ptr<icu::TimeZone> TimeZone::icuZone() const { return std::unique_ptr<icu::TimeZone>(rules_->clone()); }

bool TimeZone::operator==(const TimeZone& other) const {
  return name_ == other.name_ && (rules_ == other.rules_ || *rules_ == *other.rules_);
}

}  // namespace Platform
