#include "pkg/corvlet/util/execbound/execbound.h"

#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/strings/text.h"
#include "pkg/probe/probe.h"

namespace unicorv::pkg::corvlet::util::execbound {
namespace {

struct Call {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  container::CommandOutput result GUARDED_BY(mu);
};

}  // namespace

container::CommandOutput RunInContainerWithin(std::shared_ptr<container::ContainerCommandRunner> runner,
                                               const container::ContainerID& id, const std::vector<std::string>& cmd,
                                               container::Duration timeout) {
  if (timeout <= container::Duration(0)) return runner->RunInContainer(id, cmd, timeout);
  auto call = std::make_shared<Call>();
  std::thread([call, runner, id, cmd, timeout] {
    auto r = runner->RunInContainer(id, cmd, timeout);
    base::MutexLock l(call->mu);
    call->result = std::move(r);
    call->done = true;
    call->cv.NotifyAll();
  }).detach();
  base::MutexLock l(call->mu);
  if (!call->cv.WaitFor(l, timeout, [&]() REQUIRES(call->mu) { return call->done; })) {
    base::Status s(kErrCommandTimedOut, fmt::format("command {:?} timed out after {}", base::strings::Join(cmd, " "),
                                                    probe::DurationText(timeout)));
    return {"", pkg::util::exec::RunError::Of(std::move(s))};
  }
  return std::move(call->result);
}

}  // namespace unicorv::pkg::corvlet::util::execbound
