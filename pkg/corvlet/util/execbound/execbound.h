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
// of threads is fixed and shared out by the pod's namespace (CommandOwner):
// a namespace holds at most an eighth of it, a quarter is kept for the
// cluster's own pods, and the last part of what the others share is for a
// namespace holding little (base::ShareBounds::Fair), so that the hanging
// probes of a few namespaces leave everyone else's probes and hooks their
// threads. A call past its owner's room waits for it on the caller's
// thread; one still waiting (or queued) at its time-out is never started
// (kErrCommandNotStarted: the command's own verdict is unknown), and with
// kMaxQueuedCommands queued a call is refused at once (kErrTooManyCommands).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/shares.h"
#include "base/status.h"
#include "base/worker_pool.h"
#include "pkg/util/exec/exec.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::util::execbound {

namespace container = ::unicorv::pkg::corvlet::container;
namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr base::ErrorKind kErrCommandTimedOut{base::Code::kDeadlineExceeded, "command timed out"};
inline constexpr base::ErrorKind kErrTooManyCommands{base::Code::kUnavailable, "too many commands queued"};
inline constexpr base::ErrorKind kErrCommandNotStarted{base::Code::kUnavailable, "command not started"};
inline constexpr size_t kMaxQueuedCommands = 1024;

// runner->RunInContainer(id, cmd, timeout) for `owner`, waited for at most
// `timeout` (0: without a limit, on the caller's thread). Past it:
// kErrCommandTimedOut, "command %q timed out after %v" (no output); the
// runner's call goes on in the background until it returns, holding its
// owner's thread.
container::CommandOutput RunInContainerWithin(std::shared_ptr<container::ContainerCommandRunner> runner,
                                               const container::ContainerID& id, const std::vector<std::string>& cmd,
                                               container::Duration timeout, const base::ShareOwner& owner);

// Whose share a command in `pod`'s containers takes: its namespace's; the
// cluster's system namespace and the node's static pods use the reserve.
base::ShareOwner CommandOwner(const v1::Pod& pod);

// The threads of the runner's calls: none kept, up to CommandPoolBudget.
base::WorkerPool& CommandPool();
// Two per usable core, sixty-four at least: ten namespaces whose commands
// hang still leave one more its share of the small room.
size_t CommandPoolBudget();
// How the budget is shared out.
base::ShareBounds CommandShareBounds();

}  // namespace unicorv::pkg::corvlet::util::execbound
