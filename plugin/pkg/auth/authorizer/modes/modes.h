// The Node and RBAC authorization modes. Both read the cluster's objects
// through the shared informer factory the configuration carries
// (AuthorizationConfig::InformerFactory must hold a
// client::informers::SharedInformerFactory); the factory is started by the
// server after the authorizers are built.
#pragma once

#include "pkg/corvapiserver/authorizer/config.h"

namespace unicorv::plugin::pkg::auth::authorizer::modes {

// Registers the "RBAC" and "Node" factories. Building "Node" also takes the
// group system:nodes off the built-in binding of the node role.
void Register(::unicorv::pkg::corvapiserver::authorizer::ModeRegistry& registry);

}  // namespace unicorv::plugin::pkg::auth::authorizer::modes
