// Commands run in containers under a time limit that the caller enforces
// itself: probes and lifecycle hooks hand their time-out to the runner (which
// ends the exec when it passes) and never wait longer than that, whatever
// the runner does.
//
// A command still running at its time-out gives kErrCommandTimedOut, with
// no exit error: it did not end by itself.
//
// Thread safety: RunInContainerWithin may be called from any thread; each
// call with a time-out runs the command on a thread of its own, which ends
// when the runner returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/util/exec/exec.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::util::execbound {

namespace container = ::unicorv::pkg::corvlet::container;

inline constexpr base::ErrorKind kErrCommandTimedOut{base::Code::kDeadlineExceeded, "command timed out"};

// runner->RunInContainer(id, cmd, timeout), waited for at most `timeout`
// (0: without a limit). Past it: kErrCommandTimedOut, "command %q timed out
// after %v" (no output); the runner's call goes on in the background until
// it returns.
container::CommandOutput RunInContainerWithin(std::shared_ptr<container::ContainerCommandRunner> runner,
                                               const container::ContainerID& id, const std::vector<std::string>& cmd,
                                               container::Duration timeout);

}  // namespace unicorv::pkg::corvlet::util::execbound
