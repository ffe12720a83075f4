// Which requests of the cluster API server are long-running: streams that
// take no in-flight slot, are not cut at the request time-out and count
// against their user's long-running limit instead. Watches and proxies, and
// the pod subresources that stream (logs, with or without follow, exec,
// attach, port-forward, proxy).
#pragma once

#include "server/server/filters/longrunning.h"

namespace unicorv::cmd::corv_apiserver::app {

::unicorv::server::server::filters::LongRunningRequestCheck LongRunningRequests();

}  // namespace unicorv::cmd::corv_apiserver::app
