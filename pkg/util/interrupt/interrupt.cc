#include "pkg/util/interrupt/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/mutex.h"

namespace unicorv::pkg::util::interrupt {
namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// The write ends (plus one; 0 is a free slot) of the pipes of every Run in
// progress; the signal handler (async-signal-safe: only write) hands the
// signal number to each.
constexpr size_t kSlots = 32;
std::atomic<int> subscribers[kSlots];

base::Mutex install_mu;
int installed GUARDED_BY(install_mu) = 0;
struct sigaction previous[4];

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  for (auto& s : subscribers) {
    int fd = s.load() - 1;
    // Non-blocking, so the handler never stalls; the watcher acts on the
    // first byte only, and a later one changes nothing.
    if (fd >= 0) (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

int Subscribe(int write_fd) {
  base::MutexLock lock(install_mu);
  for (size_t i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (subscribers[i].compare_exchange_strong(expected, write_fd + 1)) {
      if (installed++ == 0) {
        struct sigaction sa{};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int j = 0; j < 4; ++j) sigaction(kSignals[j], &sa, &previous[j]);
      }
      return static_cast<int>(i);
    }
  }
  return -1;
}

void Unsubscribe(int slot) {
  base::MutexLock lock(install_mu);
  subscribers[static_cast<size_t>(slot)].store(0);
  if (--installed == 0) {
    for (int j = 0; j < 4; ++j) sigaction(kSignals[j], &previous[j], nullptr);
  }
}

}  // namespace

void Handler::Close() {
  std::call_once(once_, [&] {
    for (const auto& f : notify_) f();
  });
}

void Handler::Signal(int sig) {
  std::call_once(once_, [&] {
    for (const auto& f : notify_) f();
    if (!final_) std::exit(1);
    final_(sig);
  });
}

base::Status Handler::Run(const std::function<base::Status()>& fn) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return base::ErrnoStatus(errno, "pipe");
  // The pipe is the queue; the watcher takes one signal from it and ends.
  int slot = Subscribe(p[1]);
  if (slot < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return base::ResourceExhausted("too many signal handlers running at once");
  }
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    Unsubscribe(slot);
    ::close(p[0]);
    ::close(p[1]);
    return base::ErrnoStatus(errno, "pipe");
  }
  std::thread watcher([this, rd = p[0], stop = stop_pipe[0]] {
    pollfd fds[2] = {{rd, POLLIN, 0}, {stop, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;  // the queue was closed
      unsigned char b;
      if (::read(rd, &b, 1) == 1) {
        Signal(b);
        return;
      }
    }
  });
  base::Status result = fn();
  Close();
  Unsubscribe(slot);
  ::close(stop_pipe[1]);
  watcher.join();
  ::close(stop_pipe[0]);
  ::close(p[0]);
  ::close(p[1]);
  return result;
}

}  // namespace unicorv::pkg::util::interrupt
