// A loop session's exit code, asked for one ask a pool task, the next on a
// timer: a command the engine still sees running holds no thread between
// asks, so the sessions of one user whose commands linger do not keep the
// pool from another user's.
#include "pkg/corvlet/devedaruza/exit_asks.h"

#include <utility>
#include <vector>

#include "base/log.h"

namespace unicorv::pkg::corvlet::devedaruza {

base::WorkerPool& ExecEndPool() {
  static auto* pool = new base::WorkerPool({.name = "exec-end", .max_threads = 4, .max_queue = 4096});
  return *pool;
}

base::Status ExitStatus(const libdocker::EngineExecDetails& d, int* exit_code) {
  if (exit_code) *exit_code = static_cast<int>(d.ExitCode);
  if (d.ExitCode != 0) {
    return base::Status(kErrExecExited, "Error executing in Docker Container: " + std::to_string(d.ExitCode));
  }
  return base::OkStatus();
}

void StreamingService::AskExit(std::shared_ptr<ExitAsk> ask) {
  EndingIn();  // until ExitKnown
  if (ExecEndPool().TrySubmitHolding([this, ask] { AskExitNow(ask); })) return;
  base::LogError("Exec session {} in container {} ended with no room to ask for its exit code", ask->exec_id,
                 ask->container_id);
  ExitKnown(ask, base::Unavailable("too many exec sessions ending at once"), 0);
}

void StreamingService::AskExitLater(std::shared_ptr<ExitAsk> ask) {
  // On the clock's thread, under its lock: only a submission, and a refused
  // one waits for the next ask to end.
  if (ExecEndPool().TrySubmitHolding([this, ask] { AskExitNow(ask); })) return;
  base::MutexLock lock(ending_mu_);
  refused_.push_back(std::move(ask));
}

void StreamingService::AskExitNow(const std::shared_ptr<ExitAsk>& ask) {
  {
    // The timer that brought this ask has fired; it holds the ask.
    std::unique_ptr<base::clock::Timer> fired;
    {
      base::MutexLock l(ask->mu);
      fired = std::move(ask->timer);
    }
  }
  // Asks the full queue refused go again now that this one ran.
  std::vector<std::shared_ptr<ExitAsk>> again;
  {
    base::MutexLock lock(ending_mu_);
    again.swap(refused_);
  }
  for (auto& a : again) AskExitLater(std::move(a));

  base::Status st;
  int code = 0;
  if (ask->asked > 0 && ask->ctx.cancel.stop_requested()) {
    st = base::Cancelled("context canceled");
  } else {
    auto d = client_.InspectExec(ask->ctx, ask->exec_id);
    ++ask->asked;
    if (!d.ok()) {
      st = d.status();
    } else if (!d->Running) {
      st = ExitStatus(*d, &code);
    } else if (ask->asked >= kExitAsks) {
      base::LogError("Exec session {} in container {} terminated but process still running!", ask->exec_id,
                     ask->container_id);
    } else {
      // The service stays while the ask is counted in.
      base::MutexLock l(ask->mu);
      ask->timer = clock_.AfterFunc(kExitAskGap, [this, ask] { AskExitLater(ask); });
      return;
    }
  }
  ExitKnown(ask, std::move(st), code);
}

void StreamingService::ExitKnown(const std::shared_ptr<ExitAsk>& ask, base::Status st, int code) {
  ask->done(std::move(st), code);
  EndingOut();  // the service may go from here
}

}  // namespace unicorv::pkg::corvlet::devedaruza
