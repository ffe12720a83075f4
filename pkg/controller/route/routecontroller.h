// The route controller: keeps the cloud's routes equal to the nodes' pod
// ranges. Every node with a pod range gets a route to it; every route
// inside the cluster range that matches no node's range (or that the cloud
// reports as a blackhole) is deleted; each node's "NetworkUnavailable"
// condition tells whether its route exists. Periodic full passes, no event
// handlers; the calls of one pass run on a bounded pool of workers.
//
// Runs only with a cloud provider that offers routes and with pod range
// allocation and cloud routes switched on.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "client/informers/factory.h"
#include "client/listers/core/v1/listers.h"
#include "machinery/util/net/ip.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/util/node/node.h"

namespace unicorv::pkg::controller::route {

namespace cache = ::unicorv::client::tools::cache;

// At most this many route creations are in flight.
inline constexpr int kMaxConcurrentRouteCreations = 200;

class RouteController {
 public:
  RouteController(cloudprovider::Routes* routes, std::shared_ptr<util::node::NodesClient> nodes,
                  std::shared_ptr<cache::SharedIndexInformer> node_informer,
                  client::listers::core::v1::NodeLister lister, std::string cluster_name,
                  std::optional<machinery::util::net::IPNet> cluster_cidr, base::clock::Clock* clock = nullptr);

  void Run(std::stop_token stop, base::clock::Duration period);
  base::Status ReconcileNodeRoutes();
  void Reconcile(const std::vector<std::shared_ptr<const v1::Node>>& nodes,
                 const std::vector<cloudprovider::Route>& routes);
  bool IsResponsibleForRoute(const cloudprovider::Route& route) const;

 private:
  base::Status UpdateNetworkingCondition(const std::string& node, bool route_created);

  cloudprovider::Routes* const routes_;
  std::shared_ptr<util::node::NodesClient> nodes_;
  const std::string cluster_name_;
  const std::optional<machinery::util::net::IPNet> cluster_cidr_;
  client::listers::core::v1::NodeLister lister_;
  std::function<bool()> synced_;
  base::clock::Clock* const clock_;
};

// Node status patches over the clientset.
std::shared_ptr<util::node::NodesClient> NewNodesClient(std::shared_ptr<client::corvane::Clientset> cs);

}  // namespace unicorv::pkg::controller::route
