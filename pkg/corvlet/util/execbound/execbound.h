// Commands run in containers under a time limit that the caller enforces
// itself: probes and lifecycle hooks hand their time-out to the runner (which
// ends the exec when it passes) and never wait longer than that, whatever
// the runner does.
//
// A command still running at its time-out gives kErrCommandTimedOut, with
// no exit error: it did not end by itself.
//
// Thread safety: RunInContainerWithin may be called from any thread. A call
// with a time-out runs the runner's call on the command pool, whose budget
// of threads is fixed: calls past it queue, a call still queued at its
// time-out is never started (kErrCommandNotStarted: the command's own
// verdict is unknown), and with kMaxQueuedCommands queued a call is refused
// at once (kErrTooManyCommands).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/worker_pool.h"
#include "pkg/util/exec/exec.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::util::execbound {

namespace container = ::unicorv::pkg::corvlet::container;

inline constexpr base::ErrorKind kErrCommandTimedOut{base::Code::kDeadlineExceeded, "command timed out"};
inline constexpr base::ErrorKind kErrTooManyCommands{base::Code::kUnavailable, "too many commands queued"};
inline constexpr base::ErrorKind kErrCommandNotStarted{base::Code::kUnavailable, "command not started"};
inline constexpr size_t kMaxQueuedCommands = 1024;

// runner->RunInContainer(id, cmd, timeout), waited for at most `timeout`
// (0: without a limit). Past it: kErrCommandTimedOut, "command %q timed out
// after %v" (no output); the runner's call goes on in the background until
// it returns.
container::CommandOutput RunInContainerWithin(std::shared_ptr<container::ContainerCommandRunner> runner,
                                               const container::ContainerID& id, const std::vector<std::string>& cmd,
                                               container::Duration timeout);

// The threads of the runner's calls: none kept, up to CommandPoolBudget.
base::WorkerPool& CommandPool();
// Two per usable core, sixteen at least.
size_t CommandPoolBudget();

}  // namespace unicorv::pkg::corvlet::util::execbound
