// A container's log served without a thread of its own: the copy runs in
// turns on the shared delivery pool while the answer's stream has room and
// waits for room (the stream's bounded buffer) when the client reads
// slowly or not at all; a follow looks for new lines on a clock timer and
// asks whether the container still runs on a small pool of its own. The answer
// ends at the file's end (no follow), the byte limit, the container's stop
// or an error, and the copy stops as soon as the client is gone.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock/clock.h"
#include "base/http/detach.h"
#include "pkg/corvlet/corvruntime/logs.h"

namespace unicorv::pkg::corvlet::corvruntime {

struct LogStreamOptions {
  std::chrono::milliseconds poll{250};           // a follow's look for new lines
  std::chrono::milliseconds running_check{5000};  // and whether the container runs
  size_t turn_bytes = 256 << 10;                 // read in one turn at most
  base::clock::Clock* clock = nullptr;           // null: the real one
};

// Starts the copy; `hold` is kept until the answer ends.
void StreamLogs(std::unique_ptr<LogCursor> cursor, std::shared_ptr<base::http::DetachedStream> out,
                ContainerRunning running, std::shared_ptr<void> hold, LogStreamOptions o = {});

}  // namespace unicorv::pkg::corvlet::corvruntime
