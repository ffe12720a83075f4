/*
 * Builds the check from two lists, verbs and subresources; for a resource request, a match in
 * either is enough.
 */
#include "cmd/corv-apiserver/app/long_running.h"

namespace unicorv::cmd::corv_apiserver::app {

::unicorv::server::server::filters::LongRunningRequestCheck LongRunningRequests() {
  return ::unicorv::server::server::filters::BasicLongRunningRequestCheck(
      {"watch", "proxy"}, {"attach", "exec", "proxy", "log", "portforward"});
}

}  // namespace unicorv::cmd::corv_apiserver::app
