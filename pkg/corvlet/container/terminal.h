// Terminals of interactive streams: the resize loop and a command started
// on a new pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::container {

// With a queue, a thread that takes sizes until the queue ends and calls
// `resize` with each whose width and height are both at least 1; the
// returned thread (joinable) ends with the queue. Without a queue, nothing.
std::thread HandleResizing(TerminalSizeQueue* queue, std::function<void(TerminalSize)> resize);

struct PtyProcess {
  base::UniqueFd master;  // the controlling side of the terminal
  pid_t pid = -1;
};
// Starts argv[0] (searched in PATH) with `env` ("NAME=value"; empty: the
// agent's own) on a new pseudo-terminal as its standard input, output and
// error and its controlling terminal. A command that cannot be started
// (not found, not executable) is the error, the child already reaped.
base::Result<PtyProcess> StartPty(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace unicorv::pkg::corvlet::container
