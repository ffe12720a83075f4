// The endpoint sockets of the userspace proxier's UDP flows, watched for
// replies by one thread of their own for all of them ("udp-flows"), so a
// flow holds no thread however long it lasts. A flow closes its socket
// itself, at once, when it ends (the event loops would keep a duplicate of
// it open a little longer, and an endpoint's late datagram would then not
// be refused).
//
// Thread-safe. The thread starts with the first Watch and ends with Stop
// (or the poller), which must not be called from a `ready`: a `ready`
// keeps nothing alive past its run that could own the poller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace unicorv::pkg::proxy::userspace {

class FlowPoller {
 public:
  static std::shared_ptr<FlowPoller> New() { return std::shared_ptr<FlowPoller>(new FlowPoller()); }
  FlowPoller(const FlowPoller&) = delete;
  FlowPoller& operator=(const FlowPoller&) = delete;
  ~FlowPoller();

  // Ends the thread (no Watch starts it again) and waits for it.
  void Stop() EXCLUDES(mu_);

  // Runs `ready` on the poller's thread whenever `fd` has something to
  // read (or failed), until Unwatch; `ready` must not block, and must look
  // whether its socket is still open (under the lock Unwatch is called
  // with) before it reads. 0 when the socket cannot be watched.
  uint64_t Watch(int fd, std::function<void()> ready) EXCLUDES(mu_);
  // Stops watching `fd`; a `ready` already taken may still run.
  void Unwatch(uint64_t id, int fd) EXCLUDES(mu_);

 private:
  FlowPoller() = default;
  bool StartLocked() REQUIRES(mu_);
  void Run();

  base::Mutex mu_;
  int epoll_ GUARDED_BY(mu_) = -1;
  int wake_ GUARDED_BY(mu_) = -1;
  bool stopped_ GUARDED_BY(mu_) = false;
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> ready_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace unicorv::pkg::proxy::userspace
