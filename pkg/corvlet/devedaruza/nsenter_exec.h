// Commands run in a container through the host's nsenter: in the
// container's mount, IPC, UTS, network and PID namespaces, with exactly the
// container's host name and configured environment, as the node agent's own
// user and with its privileges (no cgroup, capability or seccomp limit of
// the container applies). The engine's exec is the default handler.
//
// Thread safety: each call is independent.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"

namespace unicorv::pkg::corvlet::devedaruza {

// nsenter's arguments (after the program) for `cmd` in the container.
std::vector<std::string> NsenterExecArgs(const libdocker::EngineContainerDetails& c,
                                         const std::vector<std::string>& cmd);

// Runs `cmd` in the running container `c` (`nsenter`: the program, looked
// up on PATH). A program that ends badly gives kErrExecExited with its exit
// status in `exit_code` (-1 for a signal). The call's deadline or
// cancellation kills the program.
base::Status NsenterExec(const libdocker::CallContext& ctx, const std::string& nsenter,
                         const libdocker::EngineContainerDetails& c, const std::vector<std::string>& cmd,
                         libdocker::ByteSource* in, libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty,
                         server::remotecommand::SizeQueue* resize, int* exit_code);

}  // namespace unicorv::pkg::corvlet::devedaruza
