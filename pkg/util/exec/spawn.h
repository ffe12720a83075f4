// Starting a program in a process group of its own, with chosen standard
// streams: for callers that manage the child themselves (exec sessions that
// copy streams and kill the whole group on a deadline).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::util::exec {

// Starts argv (argv[0] looked up through PATH when `search_path`) with `in`,
// `out` and `err` as its standard streams (-1: the null device), in a new
// process group whose id is the child's pid.
base::Result<pid_t> SpawnInGroup(const std::vector<std::string>& argv, int in, int out, int err,
                                 bool search_path);

}  // namespace unicorv::pkg::util::exec
