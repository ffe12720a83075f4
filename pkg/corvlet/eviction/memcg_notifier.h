// The memory cgroup threshold notifier: the kernel signals an event counter
// when a cgroup's memory usage crosses a level (cgroup v1's
// "cgroup.event_control" registration against "memory.usage_in_bytes"), and
// the handler runs for each signal, so the eviction manager need not wait
// for its next pass.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/status.h"

namespace unicorv::pkg::corvlet::eviction {

using ThresholdHandler = std::function<void(const std::string& description)>;

class MemCGThresholdNotifier {
 public:
  // Registers `level` (bytes, as text) on `dir`/`attribute`; the
  // descriptors are the notifier's and closed when it is destroyed.
  static base::Result<std::unique_ptr<MemCGThresholdNotifier>> New(const std::string& dir,
                                                                   const std::string& attribute,
                                                                   const std::string& level, std::string description,
                                                                   ThresholdHandler handler);
  ~MemCGThresholdNotifier();

  // Runs the handler on a thread of its own for each crossing, until `stop`
  // or destruction.
  void Start(std::stop_token stop);

 private:
  MemCGThresholdNotifier() = default;
  int watch_fd_ = -1, control_fd_ = -1, event_fd_ = -1;
  int wake_fd_ = -1;  // ends the wait on stop
  std::string description_;
  ThresholdHandler handler_;
  std::jthread loop_;
};

}  // namespace unicorv::pkg::corvlet::eviction
