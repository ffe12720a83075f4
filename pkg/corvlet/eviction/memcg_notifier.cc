/*
 * Registers an event descriptor with the kernel for a memory cgroup threshold, then waits on it in
 * a background thread that calls the handler. New opens and registers everything before Start
 * launches the thread. A second descriptor interrupts the otherwise endless poll when either stop
 * token fires.
 */
#include "pkg/corvlet/eviction/memcg_notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"

namespace unicorv::pkg::corvlet::eviction {
namespace {

// Resets the descriptor to -1, so a second call, or one for a descriptor that was not opened, does
// nothing.
void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Result<std::unique_ptr<MemCGThresholdNotifier>> MemCGThresholdNotifier::New(const std::string& dir,
                                                                                  const std::string& attribute,
                                                                                  const std::string& level,
                                                                                  std::string description,
                                                                                  ThresholdHandler handler) {
  std::unique_ptr<MemCGThresholdNotifier> n(new MemCGThresholdNotifier());
  std::string watch = dir + "/" + attribute, control = dir + "/cgroup.event_control";
  // From here an early return destroys n, whose destructor closes whatever was opened so far.
  n->watch_fd_ = ::open(watch.c_str(), O_RDONLY | O_CLOEXEC);
  if (n->watch_fd_ < 0) return base::ErrnoStatus(errno, "open " + watch);
  n->control_fd_ = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
  if (n->control_fd_ < 0) return base::ErrnoStatus(errno, "open " + control);
  n->event_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (n->event_fd_ < 0) return base::ErrnoStatus(errno, "eventfd call failed");
  n->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (n->wake_fd_ < 0) return base::ErrnoStatus(errno, "eventfd call failed");
  UNICORV_V(2)("eviction: setting notification threshold to {}", level);
  // With event descriptor 7, watched descriptor 5 and level 1048576 the kernel receives "7 5
  // 1048576".
  std::string line = fmt::format("{} {} {}", n->event_fd_, n->watch_fd_, level);
  if (::write(n->control_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return base::ErrnoStatus(errno, "write " + control);
  }
  n->description_ = std::move(description);
  n->handler_ = std::move(handler);
  return n;
}

MemCGThresholdNotifier::~MemCGThresholdNotifier() {
  // The thread must end before the descriptors close, since it polls them and its stop callbacks
  // write to wake_fd_.
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  Close(watch_fd_);
  Close(control_fd_);
  Close(event_fd_);
  Close(wake_fd_);
}

void MemCGThresholdNotifier::Start(std::stop_token outer) {
  loop_ = std::jthread([this, outer](std::stop_token own) {
    auto wake = [this] {
      uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    };
    // A token already stopped runs its callback right here, so the first poll returns at once.
    std::stop_callback a(outer, wake), b(own, wake);
    for (;;) {
      pollfd fds[2] = {{event_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents || outer.stop_requested() || own.stop_requested()) {
        UNICORV_V(2)("eviction: stopping threshold notifier");
        return;
      }
      uint64_t count = 0;
      // The read resets the counter, so three signals pending together lead to one handler call.
      if (::read(event_fd_, &count, sizeof count) != sizeof count) return;
      UNICORV_V(2)("eviction: threshold crossed");
      handler_(description_);
    }
  });
}

}  // namespace unicorv::pkg::corvlet::eviction
