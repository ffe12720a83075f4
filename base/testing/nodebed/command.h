// Host programs for the node test bed: run one to its end with a deadline,
// or start one with pipes held by the caller. Test-only.
//
// Thread safety: free functions; a Spawned is used by one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::base::testing::nodebed {

struct CommandResult {
  int exit_code = -1;  // -1: ended by a signal
  std::string output;  // standard output and error, in the order written
};

// Runs argv (argv[0] looked up in PATH) with `input` on standard input and
// waits for its end. An error only when it cannot start or outlives
// `timeout` (then it is killed); a non-zero exit is a result.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::string_view input = "",
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// "a b 'c d'": argv as a message shows it.
std::string ShowCommand(const std::vector<std::string>& argv);

// A started program whose standard input and output are pipes held here
// (close-on-exec, so other children never keep them open); its standard
// error is the caller's.
struct Spawned {
  pid_t pid = -1;
  int in = -1;   // write end of its standard input
  int out = -1;  // read end of its standard output
};
base::Result<Spawned> Spawn(const std::vector<std::string>& argv);

// Reads `fd` up to the first newline (excluded), or to its end.
base::Result<std::string> ReadLine(int fd, std::chrono::milliseconds timeout);
// Reads `fd` to its end, discarding what comes.
base::Status ReadToEnd(int fd, std::chrono::milliseconds timeout);

}  // namespace unicorv::base::testing::nodebed
