// Runs a function while the termination signals (SIGHUP, SIGINT, SIGTERM,
// SIGQUIT) are caught, and runs clean-up functions exactly once: when the
// function returns or when a signal arrives, whichever comes first.
//
// Thread safety: Close and Signal may race; the clean-ups still run once.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::util::interrupt {

class Handler {
 public:
  // `final` (may be empty) is called with the signal after the clean-ups;
  // without it a signal ends the process with status 1.
  Handler(std::function<void(int sig)> final, std::vector<std::function<void()>> notify)
      : notify_(std::move(notify)), final_(std::move(final)) {}

  // Runs the clean-ups unless they ran already.
  void Close();
  // Runs the clean-ups, then the final function or exit(1). Does nothing at
  // all once Close or Signal ran: a late signal neither ends the process nor
  // reaches the final function.
  void Signal(int sig);
  // Calls fn with the signals caught, then Close; returns fn's status.
  base::Status Run(const std::function<base::Status()>& fn);

 private:
  std::vector<std::function<void()>> notify_;
  std::function<void(int)> final_;
  std::once_flag once_;
};

}  // namespace unicorv::pkg::util::interrupt
