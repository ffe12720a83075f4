#include "hoard/pkg/transport/limit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/mutex.h"

namespace unicorv::hoard::pkg::transport {

struct LimitListener::Sem {
  base::Mutex mu;
  base::CondVar cv;
  size_t free GUARDED_BY(mu);
  std::vector<std::shared_ptr<Conn::State>> watched GUARDED_BY(mu);
  // Watched entries are looked at when the listener is full, and also once
  // their number doubles, so a listener that is never full keeps only about
  // twice as many as are open.
  size_t sweep_at GUARDED_BY(mu) = 64;

  explicit Sem(size_t n) : free(n) {}
  void Give() {
    base::MutexLock l(mu);
    ++free;
    cv.NotifyAll();
  }
  void SweepLocked() REQUIRES(mu);
};

struct LimitListener::Conn::State {
  int fd = -1;
  // The socket the descriptor named when it was accepted: a descriptor
  // number is reused, an open socket's inode is not.
  dev_t dev = 0;
  ino_t ino = 0;
  std::atomic<bool> released{false};
  std::once_flag close_once;
  base::Status close_result;
  std::shared_ptr<Sem> sem;

  // True for the one caller that gives the slot back.
  bool TakeRelease() { return !released.exchange(true); }
};

void LimitListener::Sem::SweepLocked() {
  std::erase_if(watched, [this](const std::shared_ptr<Conn::State>& s) REQUIRES(mu) {
    if (s->released.load()) return true;  // released by other means
    struct stat st;
    if (::fstat(s->fd, &st) == 0 && st.st_dev == s->dev && st.st_ino == s->ino) return false;
    if (s->TakeRelease()) ++free;
    return true;
  });
}

LimitListener::LimitListener(size_t capacity, AcceptFunc accept)
    : capacity_(capacity), sem_(std::make_shared<Sem>(capacity)), accept_(std::move(accept)) {}

// A watched state holds the semaphore that holds it; with no listener left
// to sweep them, the watched are let go, or the two would keep each other.
LimitListener::~LimitListener() {
  base::MutexLock l(sem_->mu);
  sem_->watched.clear();
}

base::Result<LimitListener::Conn> LimitListener::Accept(std::stop_token stop) {
  {
    base::MutexLock l(sem_->mu);
    if (sem_->watched.size() >= sem_->sweep_at) {
      sem_->SweepLocked();
      sem_->sweep_at = std::max<size_t>(64, 2 * sem_->watched.size());
    }
    for (;;) {
      if (sem_->free == 0) sem_->SweepLocked();
      if (sem_->free > 0) break;
      // Handed-over descriptors close without a word, so a full listener
      // that holds some looks again now and then; otherwise a close (or a
      // hand-over) wakes it.
      if (sem_->watched.empty()) {
        sem_->cv.Wait(l, stop, [this]() REQUIRES(sem_->mu) { return sem_->free > 0 || !sem_->watched.empty(); });
      } else {
        sem_->cv.WaitFor(l, stop, kSweep, [this]() REQUIRES(sem_->mu) { return sem_->free > 0; });
      }
      if (stop.stop_requested()) return base::Cancelled("accept: listener stopped");
    }
    --sem_->free;
  }
  auto fd = accept_(stop);
  if (!fd.ok()) {
    sem_->Give();
    return fd.status();
  }
  auto s = std::make_shared<Conn::State>();
  s->fd = *fd;
  s->sem = sem_;
  struct stat st;
  if (::fstat(*fd, &st) == 0) {
    s->dev = st.st_dev;
    s->ino = st.st_ino;
  }
  return Conn(std::move(s));
}

size_t LimitListener::InUse() const {
  base::MutexLock l(sem_->mu);
  return capacity_ - sem_->free;
}

int LimitListener::Conn::fd() const { return s_->fd; }

base::Status LimitListener::Conn::Close() {
  std::call_once(s_->close_once, [this] {
    if (::close(s_->fd) != 0) s_->close_result = base::ErrnoStatus(errno, "close");
  });
  Release();
  return s_->close_result;
}

void LimitListener::Conn::Release() {
  if (s_->TakeRelease()) s_->sem->Give();
}

void LimitListener::Conn::ReleaseWhenClosed() {
  base::MutexLock l(s_->sem->mu);
  if (s_->released.load()) return;
  s_->sem->watched.push_back(s_);
  // A full listener may be waiting without looking: it must start to.
  s_->sem->cv.NotifyAll();
}

}  // namespace unicorv::hoard::pkg::transport
