// The container logs route ("/containerLogs/NS/POD/CONTAINER") and the
// node's log files ("/logs/..."), the latter confined to one directory.
#pragma once

#include <string>

#include "base/http/http.h"
#include "pkg/corvlet/server/host.h"

namespace unicorv::pkg::corvlet::server {

// Checks the path and query, then streams the container's log, flushed
// after every write, until the log or the request ends.
void ServeContainerLogs(HostInterface& host, base::http::ServerRequest& r, base::http::ResponseWriter& w,
                        const std::string& ns, const std::string& pod, const std::string& container);

// Serves the files and directory listings below `root` for request paths
// under `prefix` ("/logs/"), never anything outside it (pkg/util/logfiles).
base::http::Handler LogFileServer(std::string root, std::string prefix);

}  // namespace unicorv::pkg::corvlet::server
