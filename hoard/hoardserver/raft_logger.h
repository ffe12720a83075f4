// The store server's logger for the consensus library: its lines join the
// process log in the process's format instead of the library's stand-alone
// "raft<date> LEVEL:" lines.
#pragma once

#include "hoard/raft/logger.h"

namespace unicorv::hoard::hoardserver {

// The one instance, installed as the library's package logger by
// InstallRaftLogger and given to every node the server starts.
raft::Logger* RaftLogger();

// Replaces the library's package logger; idempotent.
void InstallRaftLogger();

}  // namespace unicorv::hoard::hoardserver
