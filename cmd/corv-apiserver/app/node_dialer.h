// The API server's way to the node agents: with an SSH user in the options,
// an SSH tunneler (started by the core server); without one, none and the
// agents are reached directly.
#pragma once

#include <memory>

#include "base/status.h"
#include "cmd/corv-apiserver/app/options/options.h"
#include "pkg/master/tunneler/ssh.h"

namespace unicorv::cmd::corv_apiserver::app {

// Null without an SSH user. Errors: a cloud provider that cannot be made
// ("cloud provider could not be initialized: ..."), an agent port or read-only
// port of 0. The tunneler installs its key through the cloud provider when
// one is configured and has instances; it is only made here, not run.
base::Result<std::shared_ptr<pkg::master::tunneler::Tunneler>> CreateNodeDialer(
    const options::ServerRunOptions& o);

}  // namespace unicorv::cmd::corv_apiserver::app
