#include "pkg/util/flock/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/mutex.h"

namespace unicorv::pkg::util::flock {
namespace {

// The files this process holds locked, by device and inode. A lock is held
// per open file, so a second lock of a held file from this process would
// wait on itself for ever.
struct Held {
  base::Mutex mu;
  std::set<std::pair<dev_t, ino_t>> files GUARDED_BY(mu);
};

Held& TheHeld() {
  static Held* held = new Held;
  return *held;
}

}  // namespace

base::Status Acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoStatus(err, "stat " + path);
  }
  Held& held = TheHeld();
  // Held while waiting, so that two callers of this process never both wait.
  base::MutexLock lock(held.mu);
  if (held.files.contains({st.st_dev, st.st_ino})) {
    ::close(fd);
    return base::OkStatus();
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoStatus(err, "flock " + path);
  }
  held.files.insert({st.st_dev, st.st_ino});
  // The descriptor stays open on purpose: closing it would drop the lock.
  return base::OkStatus();
}

}  // namespace unicorv::pkg::util::flock
