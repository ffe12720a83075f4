#include "pkg/corvlet/util/execbound/execbound.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/cores.h"
#include "base/mutex.h"
#include "base/strings/text.h"
#include "pkg/probe/probe.h"

namespace unicorv::pkg::corvlet::util::execbound {
namespace {

struct Call {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;  // the caller returned at its time-out
  container::CommandOutput result GUARDED_BY(mu);
};

}  // namespace

// Commands wait on the runtime, not on a core: room for a few users' slow
// commands beside everyone else's.
size_t CommandPoolBudget() { return std::max<size_t>(16, 2 * base::UsableCores()); }

base::WorkerPool& CommandPool() {
  static base::ProcessPool pool(
      {.name = "commands", .max_threads = CommandPoolBudget(), .max_queue = kMaxQueuedCommands});
  return pool.Get();
}

container::CommandOutput RunInContainerWithin(std::shared_ptr<container::ContainerCommandRunner> runner,
                                               const container::ContainerID& id, const std::vector<std::string>& cmd,
                                               container::Duration timeout) {
  if (timeout <= container::Duration(0)) return runner->RunInContainer(id, cmd, timeout);
  auto call = std::make_shared<Call>();
  bool queued = CommandPool().TrySubmit([call, runner, id, cmd, timeout] {
    {
      base::MutexLock l(call->mu);
      if (call->abandoned) return;  // queued past its time-out: nobody waits for it
      call->started = true;
    }
    auto r = runner->RunInContainer(id, cmd, timeout);
    base::MutexLock l(call->mu);
    call->result = std::move(r);
    call->done = true;
    call->cv.NotifyAll();
  });
  if (!queued) {
    return {"", pkg::util::exec::RunError::Of(base::Status(
                    kErrTooManyCommands, fmt::format("command {:?} not run: {} commands wait already",
                                                     base::strings::Join(cmd, " "), kMaxQueuedCommands)))};
  }
  base::MutexLock l(call->mu);
  if (!call->cv.WaitFor(l, timeout, [&]() REQUIRES(call->mu) { return call->done; })) {
    call->abandoned = true;
    // A command that never got a thread says nothing of its container: an
    // error (no verdict), not the time-out that fails a probe.
    base::Status s = call->started
                         ? base::Status(kErrCommandTimedOut, fmt::format("command {:?} timed out after {}",
                                                                         base::strings::Join(cmd, " "),
                                                                         probe::DurationText(timeout)))
                         : base::Status(kErrCommandNotStarted,
                                        fmt::format("command {:?} not started within {}: every command thread was busy",
                                                    base::strings::Join(cmd, " "), probe::DurationText(timeout)));
    return {"", pkg::util::exec::RunError::Of(std::move(s))};
  }
  return std::move(call->result);
}

}  // namespace unicorv::pkg::corvlet::util::execbound
