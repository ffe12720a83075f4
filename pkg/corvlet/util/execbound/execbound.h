// Commands run in containers under a time limit that the caller enforces
// itself: probes and lifecycle hooks hand their time-out to the runner (which
// ends the exec when it passes) and never wait longer than that, whatever
// the runner does.
//
// The two errors a command runner's RunInContainer gives that callers tell
// apart: the command ran and exited non-zero (its message holds the exit
// code and output), and the time-out passed.
//
// Thread safety: RunInContainerWithin may be called from any thread; each
// call with a time-out runs the command on a thread of its own, which ends
// when the runner returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::util::execbound {

namespace container = ::unicorv::pkg::corvlet::container;

inline constexpr base::ErrorKind kErrCommandExited{base::Code::kUnknown, "command exited with a non-zero code"};
inline constexpr base::ErrorKind kErrCommandTimedOut{base::Code::kDeadlineExceeded, "command timed out"};

// runner->RunInContainer(id, cmd, timeout), waited for at most `timeout`
// (0: without a limit). Past it: kErrCommandTimedOut, "command %q timed out
// after %v"; the runner's call goes on in the background until it returns.
base::Result<std::string> RunInContainerWithin(std::shared_ptr<container::ContainerCommandRunner> runner,
                                               const container::ContainerID& id, const std::vector<std::string>& cmd,
                                               container::Duration timeout);

}  // namespace unicorv::pkg::corvlet::util::execbound
