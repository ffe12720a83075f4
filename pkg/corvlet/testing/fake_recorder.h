// An event recorder for tests that keeps "<type> <reason> <message>" lines.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
#include "client/tools/record/event.h"

namespace unicorv::pkg::corvlet::testing {

class FakeRecorder final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string& type, const std::string& reason,
             const std::string& message) override {
    base::MutexLock l(mu_);
    events.push_back(type + " " + reason + " " + message);
  }
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    Event(o, type, reason, message);
  }
  // Read when no one records any more.
  std::vector<std::string> events;

 private:
  base::Mutex mu_;
};

}  // namespace unicorv::pkg::corvlet::testing
