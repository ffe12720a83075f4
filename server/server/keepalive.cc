/*
 * Hands the listening socket and period to the base HTTP library and returns its status unchanged.
 */
#include "server/server/keepalive.h"

#include "base/http/keepalive.h"

namespace unicorv::server::server {

base::Status KeepAliveAccepted(int fd, std::chrono::seconds period) { return base::http::SetKeepAlive(fd, period); }

}  // namespace unicorv::server::server
