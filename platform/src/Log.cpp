/*
 * Renders log messages and sends each to one destination: the active capture if there is one, else
 * the configured file or standard error, else syslog. Arguments are hidden unless the format marks
 * them public, and this holds for captured messages too. The active capture is shared by all
 * threads under captureMutex, which is taken before a capture's own mutex.
 */
#include "platform/Log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Settings.h"

namespace Platform {
namespace {

Mutex captureMutex;
Log::Capture* activeCapture KELVRA_GUARDED_BY(captureMutex) = nullptr;

// The descriptor that KELVRA_LOG_FILE names, or -1 for syslog; read once.
int logFileDescriptor() {
  static const int fd = [] {
    const auto target = Settings::logFile();
    if (!target) return -1;
    if (*target == "-") return STDERR_FILENO;
    // A failed open yields -1, so logging falls back to syslog for the rest of the process.
    return ::open(target->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }();
  return fd;
}

bool isLengthOrFlag(char c) { return std::strchr("-+ #0123456789.hlLqjzt", c) != nullptr; }

}  // namespace

Log::Arg::Arg(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  text_ = buf;
}

Log::Log(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

// Expands each conversion with the next argument, whose text is already made, so the conversion
// letter does not affect formatting. "%{public}s of %d" with "a" and 3 gives "a of <private>".
// Surplus arguments are ignored.
std::string Log::render(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  const Arg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool isPublic = false;
    if (j < format.size() && format[j] == '{') {
      const size_t close = format.find('}', j);
      if (close == std::string_view::npos) {
        // Without a closing brace the rest of the format is copied unchanged.
        out.append(format.substr(i));
        break;
      }
      const std::string_view annotation = format.substr(j + 1, close - j - 1);
      // Only the exact word "public" reveals a value; any other annotation leaves it hidden.
      isPublic = annotation == "public";
      j = close + 1;
    }
    while (j < format.size() && isLengthOrFlag(format[j])) ++j;
    if (j == format.size()) {  // a dangling conversion is written as it stands
      out.append(format.substr(i));
      break;
    }
    if (next == args.end()) {
      out.append("(missing)");
    } else {
      out.append(isPublic ? next->text() : std::string("<private>"));
      ++next;
    }
    // Resumes after the conversion letter, which the loop's increment steps over.
    i = j;
  }
  return out;
}

void Log::info(std::string_view format, std::initializer_list<Arg> args) const { write(Level::info, format, args); }

void Log::error(std::string_view format, std::initializer_list<Arg> args) const { write(Level::error, format, args); }

void Log::write(Level level, std::string_view format, std::initializer_list<Arg> args) const {
  std::string message = render(format, args);
  {
    // Held until the entry is stored, so the capture's destructor cannot finish while a thread is
    // still writing to it.
    MutexLock lock(captureMutex);
    if (activeCapture != nullptr) {
      // entries() takes only this mutex, so captureMutex alone would not protect the list.
      MutexLock entriesLock(activeCapture->mutex_);
      activeCapture->entries_.push_back(Entry{level, subsystem_, category_, std::move(message)});
      return;
    }
  }
  if (const int fd = logFileDescriptor(); fd >= 0) {
    std::string line = std::string(level == Level::error ? "error" : "info") + " [" + subsystem_ + ":" + category_ +
                       "] " + message + "\n";
    // One write per line, so lines of several threads never interleave.
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    return;
  }
  ::syslog((level == Level::error ? LOG_ERR : LOG_INFO) | LOG_USER, "[%s:%s] %s", subsystem_.c_str(),
           category_.c_str(), message.c_str());
}

void Log::flush() {
  // syslog(3) sends each line before it returns; nothing is buffered in this process.
}

// The newest capture replaces an earlier one, which is not restored when the newer one ends.
Log::Capture::Capture() {
  MutexLock lock(captureMutex);
  activeCapture = this;
}

Log::Capture::~Capture() {
  MutexLock lock(captureMutex);
  // An older capture that ends must not switch off a newer one.
  if (activeCapture == this) activeCapture = nullptr;
}

// Returns a copy, so callers can inspect it while other threads keep logging.
std::vector<Log::Entry> Log::Capture::entries() const {
  MutexLock lock(mutex_);
  return entries_;
}

}  // namespace Platform
