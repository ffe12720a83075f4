// For tests of work run under HandleCrash: while a recorder lives, crashing
// is off (a throw is reported and the work goes on) and each report's text
// is kept; the handlers and the setting before it come back at its end.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::machinery::util::runtime::testing {

class PanicRecorder {
 public:
  PanicRecorder() : saved_(PanicHandlers()), crash_(CrashOnPanic()) {
    SetCrashOnPanic(false);
    PanicHandlers() = {[this](const Panic& p) {
      base::MutexLock l(mu_);
      texts_.push_back(p.Text());
    }};
  }
  ~PanicRecorder() {
    PanicHandlers() = saved_;
    SetCrashOnPanic(crash_);
  }
  PanicRecorder(const PanicRecorder&) = delete;
  PanicRecorder& operator=(const PanicRecorder&) = delete;

  // The texts reported so far, oldest first.
  std::vector<std::string> Texts() const {
    base::MutexLock l(mu_);
    return texts_;
  }

 private:
  std::vector<PanicHandler> saved_;
  bool crash_;
  mutable base::Mutex mu_;
  std::vector<std::string> texts_ GUARDED_BY(mu_);
};

}  // namespace unicorv::machinery::util::runtime::testing
