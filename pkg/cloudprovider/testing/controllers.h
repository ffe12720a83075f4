// The controller manager's service and route controllers, run against a
// real provider (talking to its fake) with services and nodes put straight
// into their caches, the service status writes and node patches recorded.
// For the providers' tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/informers/factory.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/controller/route/routecontroller.h"
#include "pkg/controller/service/servicecontroller.h"

namespace unicorv::pkg::cloudprovider::testing {

namespace v1 = ::unicorv::pkg::api::v1;

class ControllerBed {
 public:
  explicit ControllerBed(Interface* cloud, base::clock::Clock* clock, std::string cluster = "corvane",
                         std::string cluster_cidr = "10.244.0.0/16");
  ~ControllerBed();

  void PutService(const v1::Service& s);
  void RemoveService(const v1::Service& s);
  void PutNode(const v1::Node& n);
  // One sync of "namespace/name"; the error text, "" on success.
  std::string Sync(const std::string& key);
  // The last status the controller wrote for the service, if any.
  std::optional<v1::Service> Written(const std::string& name);
  std::string ReconcileRoutes();
  std::vector<std::string> NodePatches();

  class Status;
  class Patches;

 private:
  std::shared_ptr<Status> status_;
  std::shared_ptr<Patches> patches_;
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<controller::service::ServiceController> services_;
  std::unique_ptr<controller::route::RouteController> routes_;
};

// A LoadBalancer service with one TCP port per entry of `ports`.
v1::Service LoadBalancerService(const std::string& name, const std::string& uid, std::vector<int32_t> ports);
// A ready node with a pod range.
v1::Node ReadyNode(const std::string& name, const std::string& pod_cidr);

}  // namespace unicorv::pkg::cloudprovider::testing
