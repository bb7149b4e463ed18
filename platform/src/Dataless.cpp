#include "platform/Dataless.h"

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <utility>

#include "platform/Mutex.h"

namespace Platform::Dataless {

namespace {

thread_local bool declined = false;

// Marks are rare (tests only): a relaxed flag keeps every other read free of the lock
// and of the extra fstat.
std::atomic<bool> anyMarks{false};

struct Marks {
  Mutex lock;
  std::set<std::pair<dev_t, ino_t>> folders KELVRA_GUARDED_BY(lock);
};

Marks& marks() {
  static Marks* shared = new Marks;  // never destroyed: threads may read it during exit
  return *shared;
}

}  // namespace

bool downloadsDeclined() { return declined; }

void setDownloadsDeclined(bool value) { declined = value; }

bool markOnlyInTheCloud(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return false;
  Marks& all = marks();
  MutexLock hold(all.lock);
  all.folders.insert({status.st_dev, status.st_ino});
  anyMarks.store(true, std::memory_order_relaxed);
  return true;
}

void clearMarks() {
  Marks& all = marks();
  MutexLock hold(all.lock);
  all.folders.clear();
  anyMarks.store(false, std::memory_order_relaxed);
}

bool refusesRead(int fd) {
  if (!declined || !anyMarks.load(std::memory_order_relaxed)) return false;
  struct stat status;
  if (::fstat(fd, &status) != 0) return false;
  Marks& all = marks();
  MutexLock hold(all.lock);
  return all.folders.count({status.st_dev, status.st_ino}) != 0;
}

}  // namespace Platform::Dataless
