// An event recorder that keeps "<type> <reason> <message>" lines, for tests
// of the events a controller records.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
#include "client/tools/record/event.h"

namespace unicorv::pkg::controller::testing {

// Events may come from worker threads while a test reads them, so the list is touched only under
// the mutex.
class FakeRecorder final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string& type, const std::string& reason,
             const std::string& message) override {
    base::MutexLock l(mu_);
    events_.push_back(type + " " + reason + " " + message);
  }
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    // Event takes the lock itself, so none is held here. The time is dropped, and a past event
    // reads like any other.
    Event(o, type, reason, message);
  }
  std::vector<std::string> events() {
    base::MutexLock l(mu_);
    // Returns a copy, so the caller can inspect it after the lock is released.
    return events_;
  }
  void Clear() {
    base::MutexLock l(mu_);
    events_.clear();
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::controller::testing
