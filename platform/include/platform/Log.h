#pragma once
// Stands in for the unified log: messages go to syslog with the subsystem and category
// in front. Format strings follow the unified log's privacy rule: an argument whose
// conversion is written "%{public}d" (or s, u, ld, lu, llu, @, f, ...) is shown as it
// is; one written without "{public}" is shown as "<private>". "%%" is a literal percent.
// Setting: when the environment names a file in KELVRA_LOG_FILE ("-" for standard error)
// at the first line logged, lines go there instead of syslog, one per write(2), as
// "<info|error> [<subsystem>:<category>] <message>" (lets tests read a daemon's log).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/Mutex.h"

namespace Platform {

class Log {
 public:
  enum class Level { info, error };

  /// One formatted line as a sink sees it (private arguments already redacted).
  struct Entry {
    Level level;
    std::string subsystem;
    std::string category;
    std::string message;
  };

  /// One argument of a message; built implicitly from numbers and texts.
  class Arg {
   public:
    Arg(const char* s) : text_(s ? s : "(null)") {}
    Arg(const std::string& s) : text_(s) {}
    Arg(std::string_view s) : text_(s) {}
    Arg(bool v) : text_(v ? "1" : "0") {}
    Arg(double v);
    template <typename T>
      requires std::is_integral_v<T>
    Arg(T v) : text_(std::to_string(v)) {}
    const std::string& text() const { return text_; }

   private:
    std::string text_;
  };

  Log(std::string subsystem, std::string category);

  void info(std::string_view format, std::initializer_list<Arg> args = {}) const;
  void error(std::string_view format, std::initializer_list<Arg> args = {}) const;

  /// Renders a format with the privacy rule applied; what both levels write.
  static std::string render(std::string_view format, std::initializer_list<Arg> args);

  /// Flushes what has been written (syslog writes synchronously; kept for callers that
  /// end the process with _exit).
  static void flush();

  /// Replaces syslog with `sink` for the life of the returned object (tests). Not
  /// nested: a second capture replaces the first until the first one ends.
  class Capture {
   public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    /// What was logged since the capture began, in order.
    std::vector<Entry> entries() const;

   private:
    mutable Mutex mutex_;
    std::vector<Entry> entries_ KELVRA_GUARDED_BY(mutex_);
    friend class Log;
  };

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  void write(Level level, std::string_view format, std::initializer_list<Arg> args) const;

  std::string subsystem_;
  std::string category_;
};

}  // namespace Platform
