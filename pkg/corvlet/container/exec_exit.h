// For a runtime that streams by itself: an exec that also tells the exit
// code of a command that ran and exited non-zero, so that the remote
// command protocol can report it to the client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::container {

class ExecExitReporter {
 public:
  virtual ~ExecExitReporter() = default;
  // As DirectStreamingRuntime::ExecInContainer; a command that exited with
  // a code other than 0 also sets `*exit_code` (left unset when a signal
  // ended it or it never ran).
  virtual base::Status ExecInContainerWithExit(const ContainerID& id, const std::vector<std::string>& cmd,
                                               machinery::util::framer::Reader* in, WriteCloser* out,
                                               WriteCloser* err, bool tty, TerminalSizeQueue* resize,
                                               Duration timeout, std::optional<int>* exit_code) = 0;
};

}  // namespace unicorv::pkg::corvlet::container
