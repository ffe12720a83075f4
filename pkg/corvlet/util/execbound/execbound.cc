#include "pkg/corvlet/util/execbound/execbound.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/cores.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/corvlet/container/pools.h"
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

// Commands wait on the runtime, not on a core: room for a few namespaces'
// slow commands beside everyone else's.
size_t CommandPoolBudget() { return std::max<size_t>(64, 2 * base::UsableCores()); }

base::ShareBounds CommandShareBounds() {
  // The cluster's own pods hold the reserve as one namespace.
  return base::ShareBounds::FairPool(CommandPoolBudget());
}

namespace {
// The places of the pool's threads: a call runs only with one of them, so
// the pool never queues past a brief hand-over.
const std::shared_ptr<base::Shares>& CommandShares() {
  static const auto* shares = new std::shared_ptr<base::Shares>(base::Shares::New(CommandShareBounds()));
  return *shares;
}

base::Status NotStarted(const std::vector<std::string>& cmd, container::Duration timeout) {
  return base::Status(kErrCommandNotStarted,
                      fmt::format("command {} not started within {}: every command thread it may use was busy",
                                  base::strings::Quote(base::strings::Join(cmd, " ")), probe::DurationText(timeout)));
}
}  // namespace

base::ShareOwner CommandOwner(const v1::Pod& pod) { return container::PodShareOwner(pod); }

base::WorkerPool& CommandPool() {
  static base::ProcessPool pool(
      {.name = "commands", .max_threads = CommandPoolBudget(), .max_queue = kMaxQueuedCommands});
  return pool.Get();
}

container::CommandOutput RunInContainerWithin(std::shared_ptr<container::ContainerCommandRunner> runner,
                                               const container::ContainerID& id, const std::vector<std::string>& cmd,
                                               container::Duration timeout, const base::ShareOwner& owner) {
  if (timeout <= container::Duration(0)) return runner->RunInContainer(id, cmd, timeout);
  const auto deadline = base::clock::RealClock::Get().SteadyNow() + timeout;
  // The owner's place, held until the runner's call returns (past the
  // caller's time-out too: the thread is busy until then).
  auto place = std::make_shared<base::Shares::Charge>(CommandShares(), owner);
  if (!place->Take(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout))) {
    return {"", pkg::util::exec::RunError::Of(NotStarted(cmd, timeout))};
  }
  auto call = std::make_shared<Call>();
  bool queued = CommandPool().TrySubmit([call, runner, id, cmd, timeout, place]() mutable {
    {
      base::MutexLock l(call->mu);
      if (call->abandoned) return;  // queued past its time-out: nobody waits for it
      call->started = true;
    }
    auto r = runner->RunInContainer(id, cmd, timeout);
    place.reset();
    base::MutexLock l(call->mu);
    call->result = std::move(r);
    call->done = true;
    call->cv.NotifyAll();
  });
  place.reset();
  if (!queued) {
    return {"", pkg::util::exec::RunError::Of(base::Status(
                    kErrTooManyCommands, fmt::format("command {} not run: {} commands wait already",
                                                     base::strings::Quote(base::strings::Join(cmd, " ")), kMaxQueuedCommands)))};
  }
  base::MutexLock l(call->mu);
  if (!call->cv.WaitUntil(l, deadline, [&]() REQUIRES(call->mu) { return call->done; })) {
    call->abandoned = true;
    // A command that never got a thread says nothing of its container: an
    // error (no verdict), not the time-out that fails a probe.
    base::Status s = call->started
                         ? base::Status(kErrCommandTimedOut, fmt::format("command {} timed out after {}",
                                                                         base::strings::Quote(base::strings::Join(cmd, " ")),
                                                                         probe::DurationText(timeout)))
                         : NotStarted(cmd, timeout);
    return {"", pkg::util::exec::RunError::Of(std::move(s))};
  }
  return std::move(call->result);
}

}  // namespace unicorv::pkg::corvlet::util::execbound
