// A container's log served without a thread of its own: the copy runs in
// turns on the shared delivery pool while the answer's stream has room and
// waits for room (the stream's bounded buffer) when the client reads
// slowly or not at all; a follow looks for new lines on a clock timer and
// asks whether the container still runs on a small pool of its own. The answer
// ends at the file's end (no follow), the byte limit, the container's stop
// or an error, and the copy stops as soon as the client is gone.
//
// The asks whether a container runs take turns of that pool shared out by
// whom the follow is for (base::ShareBounds::FairPool): a user's asks run
// one at a time, a quarter of the turns is kept for administrators and the
// cluster's components, so a runtime that keeps one user's asks waiting
// holds back only that user's other follows. An ask waiting for a turn
// holds no thread, and leaves as soon as its follow ends.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock/clock.h"
#include "base/http/detach.h"
#include "base/shares.h"
#include "pkg/corvlet/corvruntime/logs.h"

namespace unicorv::pkg::corvlet::corvruntime {

struct LogStreamOptions {
  std::chrono::milliseconds poll{250};           // a follow's look for new lines
  std::chrono::milliseconds running_check{5000};  // and whether the container runs
  size_t turn_bytes = 256 << 10;                 // read in one turn at most
  base::clock::Clock* clock = nullptr;           // null: the real one
  base::ShareOwner owner;                        // whom the answer is for
};

// The turns of the running checks' pool, which all follows share.
inline constexpr size_t kRunningCheckTurns = 8;

// Starts the copy; `hold` is kept until the answer ends.
void StreamLogs(std::unique_ptr<LogCursor> cursor, std::shared_ptr<base::http::DetachedStream> out,
                ContainerRunning running, std::shared_ptr<void> hold, LogStreamOptions o = {});

}  // namespace unicorv::pkg::corvlet::corvruntime
