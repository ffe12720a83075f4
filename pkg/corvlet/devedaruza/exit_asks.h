// How the exit code of an exec whose streams ended is asked for: the engine
// may still see the command running for a moment after its streams end, so
// it is asked a few times, a little apart.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/worker_pool.h"
#include "pkg/corvlet/devedaruza/streaming_service.h"

namespace unicorv::pkg::corvlet::devedaruza {

inline constexpr int kExitAsks = 5;
inline constexpr auto kExitAskGap = std::chrono::seconds(2);

// Where the exit code is asked for: never an engine connection's loop.
base::WorkerPool& ExecEndPool();

// What an exec seen ended answers: OK for 0, kErrExecExited otherwise;
// `exit_code` (when given) receives the code.
base::Status ExitStatus(const libdocker::EngineExecDetails& d, int* exit_code);

// One loop session's exit code while it is asked for. A pool task makes
// one ask; the next is due on `timer`, which holds no thread.
struct StreamingService::ExitAsk {
  Ctx ctx;
  std::string container_id, exec_id;
  std::function<void(base::Status, int)> done;
  int asked = 0;  // touched by one task at a time
  base::Mutex mu;
  std::unique_ptr<base::clock::Timer> timer GUARDED_BY(mu);
};

}  // namespace unicorv::pkg::corvlet::devedaruza
