/*
 * Watches many sockets from one epoll thread, which the first Watch starts. Each watched
 * descriptor gets a nonzero id that travels in its epoll event and finds the callback in `ready_`;
 * id 0 is kept for the eventfd with which Stop ends the loop. Run looks the callbacks up under
 * `mu_` and calls them after letting it go, so a callback may itself call Unwatch.
 */
#include "pkg/proxy/userspace/flow_poller.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"

namespace unicorv::pkg::proxy::userspace {

FlowPoller::~FlowPoller() {
  // The thread must be gone before the descriptors it waits on are closed.
  Stop();
  base::MutexLock l(mu_);
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

void FlowPoller::Stop() {
  {
    base::MutexLock l(mu_);
    if (!stopped_) {
      stopped_ = true;
      if (wake_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
      }
    }
  }
  // Joined without `mu_`, because Run takes that lock before it can see the wake event and return.
  if (thread_.joinable()) thread_.join();
}

bool FlowPoller::StartLocked() {
  if (stopped_) return false;
  if (epoll_ >= 0) return true;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) {
    base::LogError("UDP flows cannot be watched: {}", std::strerror(errno));
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    // Back to -1, so that a later Watch tries again from the start.
    epoll_ = wake_ = -1;
    return false;
  }
  epoll_event ev{.events = EPOLLIN, .data = {.u64 = 0}};
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { Run(); });
  return true;
}

uint64_t FlowPoller::Watch(int fd, std::function<void()> ready) {
  base::MutexLock l(mu_);
  if (!StartLocked()) return 0;
  const uint64_t id = next_++;
  epoll_event ev{.events = EPOLLIN, .data = {.u64 = id}};
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    base::LogError("A UDP flow cannot be watched: {}", std::strerror(errno));
    return 0;
  }
  ready_[id] = std::move(ready);
  return id;
}

void FlowPoller::Unwatch(uint64_t id, int fd) {
  base::MutexLock l(mu_);
  // An id is erased once, so a second Unwatch makes no epoll call and cannot hit a descriptor
  // number that has been reused.
  if (ready_.erase(id) && epoll_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void FlowPoller::Run() {
  ::pthread_setname_np(::pthread_self(), "udp-flows");
  int epoll;
  {
    base::MutexLock l(mu_);
    epoll = epoll_;
  }
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(epoll, evs, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::LogError("UDP flows: {}", std::strerror(errno));
      return;
    }
    std::vector<std::function<void()>> run;
    {
      base::MutexLock l(mu_);
      for (int i = 0; i < n; ++i) {
        const uint64_t id = evs[i].data.u64;  // a copy: the event is packed
        if (id == 0) return;                  // the poller's end
        if (auto it = ready_.find(id); it != ready_.end()) run.push_back(it->second);
      }
    }
    for (auto& f : run) f();
  }
}

}  // namespace unicorv::pkg::proxy::userspace
