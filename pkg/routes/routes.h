// Two small route sets of the core API server: "/logs", the host's log
// directory for cluster administrators, and "/ui", a redirect to the
// dashboard service through the service proxy.
#pragma once

#include <string>

#include "base/http/http.h"
#include "server/endpoints/request/mapper.h"
#include "server/server/genericapiserver.h"

namespace unicorv::pkg::routes {

inline constexpr char kDashboardPath[] = "/api/v1/namespaces/corv-system/services/corvane-dashboard/proxy";

// GET "/logs/" lists `directory`; GET "/logs/<path>" serves the file or
// directory below it. Only members of "system:masters" are answered; a path
// with a ".." element is 400, and nothing reached through a symbolic link
// that leaves the directory is served.
base::http::Handler LogsHandler(std::string directory,
                                std::shared_ptr<server::endpoints::request::RequestContextMapper> mapper);
void InstallLogs(server::server::GenericAPIServer& s, const std::string& directory);

// Every method, whatever the path: 307 to the dashboard proxy path.
base::http::Handler UIRedirectHandler();
// The redirect on "/ui" and every path below "/ui/".
void InstallUIRedirect(server::server::GenericAPIServer& s);

}  // namespace unicorv::pkg::routes
