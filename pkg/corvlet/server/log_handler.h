// The container logs route ("/containerLogs/NS/POD/CONTAINER") and the
// node's log files ("/logs/..."), the latter confined to one directory.
#pragma once

#include <memory>
#include <string>

#include "base/http/http.h"
#include "pkg/corvlet/server/host.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"

namespace unicorv::pkg::corvlet::server {

// Checks the path and query, then streams the container's log until the
// log or the request ends: detached and copied in turns where the host
// prepares it so (`hold` is kept until the answer ends), else on this
// thread, flushed after every write. A status ask still waiting for its
// turn at `wait.after` is answered as one the runtime gave up on. `turns`:
// where the ask takes its turn (null: the lookup pool).
void ServeContainerLogs(HostInterface& host, base::http::ServerRequest& r, base::http::ResponseWriter& w,
                        const std::string& ns, const std::string& pod, const std::string& container,
                        std::shared_ptr<void> hold = {}, remotecommand::TurnDeadline wait = {},
                        const remotecommand::LookupTurns& turns = {});

// Serves the files and directory listings below `root` for request paths
// under `prefix` ("/logs/"), never anything outside it (pkg/util/logfiles).
base::http::Handler LogFileServer(std::string root, std::string prefix);

}  // namespace unicorv::pkg::corvlet::server
