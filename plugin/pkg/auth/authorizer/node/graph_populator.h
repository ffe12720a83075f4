// Keeps a graph current from the pod and persistent-volume informers.
#pragma once

#include <memory>

#include "client/tools/cache/shared_informer.h"
#include "plugin/pkg/auth/authorizer/node/graph.h"

namespace unicorv::plugin::pkg::auth::authorizer::node {

void AddGraphEventHandlers(std::shared_ptr<Graph> graph, client::tools::cache::SharedIndexInformer& pods,
                           client::tools::cache::SharedIndexInformer& pvs);

}  // namespace unicorv::plugin::pkg::auth::authorizer::node
