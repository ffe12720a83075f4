#include "pkg/util/flock/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace unicorv::pkg::util::flock {

base::Status Acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoStatus(err, "flock " + path);
  }
  // The descriptor stays open on purpose: closing it would drop the lock.
  return base::OkStatus();
}

}  // namespace unicorv::pkg::util::flock
