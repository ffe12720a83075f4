// What every sender and reader of one peer shares: whether the member is
// reachable and since when (`PeerStatus`, which writes the log line of every
// change), and the member URL in use (`URLPicker`, which moves on when that
// URL fails).
//
// Thread safety: both carry their own lock; any thread may call them.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "hoard/pkg/types/types.h"

namespace unicorv::hoard::rafthttp {

struct FailureType {
  std::string source;  // "pipeline", "sendMsgSnap", a stream's display form
  std::string action;  // "write", "post", "dial", "read", "heartbeat"
};

class PeerStatus {
 public:
  explicit PeerStatus(types::ID id) : id_(id) {}

  void Activate();
  void Deactivate(const FailureType& failure, const std::string& reason);
  bool IsActive() const;
  // The zero time while inactive.
  std::chrono::system_clock::time_point ActiveSince() const;

 private:
  const types::ID id_;
  mutable base::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = false;
  std::chrono::system_clock::time_point since_ GUARDED_BY(mu_){};
};

class URLPicker {
 public:
  // REQUIRES: urls is not empty.
  explicit URLPicker(types::URLs urls) : urls_(std::move(urls)) {}

  types::URL Pick() const;
  // New URLs, starting again at the first.
  void Update(types::URLs urls);
  // `u` failed: when it is still the one in use, the next one is.
  void Unreachable(const types::URL& u);

 private:
  mutable base::Mutex mu_;
  types::URLs urls_ GUARDED_BY(mu_);
  size_t picked_ GUARDED_BY(mu_) = 0;
};

}  // namespace unicorv::hoard::rafthttp
