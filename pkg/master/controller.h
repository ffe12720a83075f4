// The bootstrap controller: keeps the objects the cluster needs before any
// user object can exist (the namespaces "default", "corv-system" and
// "corv-public", the master service "corvane" in "default" with its
// endpoints) and the service address and node-port allocations consistent.
// It works through the server's own loopback client and starts from the
// post-start hook "bootstrap-controller".
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "machinery/util/errors/errors.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/net/port_range.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/api/types.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"
#include "pkg/registry/core/rangeallocation/registry.h"
#include "pkg/registry/core/service/ipallocator/controller/repair.h"
#include "server/server/genericapiserver.h"

namespace unicorv::pkg::master {

namespace api = ::unicorv::pkg::api;
namespace net = ::unicorv::machinery::util::net;
using Error = ::unicorv::machinery::util::errors::Error;
using CoreClient = ::unicorv::pkg::client::clientset_generated::internalclientset::typed::core::internalversion::CoreClient;

inline constexpr char kDefaultNamespace[] = "default";
inline constexpr char kSystemNamespace[] = "corv-system";
inline constexpr char kPublicNamespace[] = "corv-public";
inline constexpr char kMasterServiceName[] = "corvane";

class EndpointReconciler {
 public:
  virtual ~EndpointReconciler() = default;
  virtual Error ReconcileEndpoints(const std::string& service, const std::string& ip,
                                   const std::vector<api::EndpointPort>& ports, bool reconcile_ports) = 0;
};

// At most `master_count` addresses in the master endpoints, this server's
// among them. A failed read is an error: the endpoints are never replaced
// with what an unanswered read would suggest.
class MasterCountEndpointReconciler final : public EndpointReconciler {
 public:
  MasterCountEndpointReconciler(int master_count, std::shared_ptr<CoreClient> client)
      : master_count_(master_count), client_(std::move(client)) {}
  Error ReconcileEndpoints(const std::string& service, const std::string& ip,
                           const std::vector<api::EndpointPort>& ports, bool reconcile_ports) override;

 private:
  const int master_count_;
  std::shared_ptr<CoreClient> client_;
};

struct ControllerConfig {
  std::shared_ptr<CoreClient> Client;
  std::shared_ptr<pkg::registry::core::rangeallocation::RangeRegistry> ServiceClusterIPRegistry;
  std::shared_ptr<pkg::registry::core::rangeallocation::RangeRegistry> ServiceNodePortRegistry;
  pkg::registry::core::service::ipallocator::controller::ServiceLister Services;
  base::clock::Duration ServiceClusterIPInterval = std::chrono::minutes(3);
  net::IPNet ServiceClusterIPRange;
  base::clock::Duration ServiceNodePortInterval = std::chrono::minutes(3);
  net::PortRange ServiceNodePortRange;
  std::shared_ptr<EndpointReconciler> Reconciler;
  base::clock::Duration EndpointInterval = std::chrono::seconds(10);
  std::vector<std::string> SystemNamespaces = {kSystemNamespace, kPublicNamespace};
  base::clock::Duration SystemNamespacesInterval = std::chrono::minutes(1);
  std::string PublicIP;
  std::string ServiceIP;
  int ServicePort = 443;
  std::vector<api::ServicePort> ExtraServicePorts;
  std::vector<api::EndpointPort> ExtraEndpointPorts;
  int PublicServicePort = 0;
  int CorvaneServiceNodePort = 0;
};

class Controller {
 public:
  explicit Controller(ControllerConfig c) : c_(std::move(c)) {}
  ~Controller();

  // The first repair passes and master-service write, then the loops; a
  // second call does nothing. A failed first repair pass is an error (the
  // server is then not healthy).
  base::Status Start(std::stop_token stop);
  server::server::PostStartHookFunc PostStartHook();

  // One step of each of the two loops Start runs: every system namespace
  // made when missing, then the master service and its endpoints synced
  // without resetting ports or type. Failures go to the error handlers.
  void RunCorvaneNamespaces();
  void RunCorvaneService();

  Error UpdateCorvaneService(bool reconcile);
  Error CreateNamespaceIfNeeded(const std::string& name);
  Error CreateOrUpdateMasterServiceIfNeeded(const std::string& name, const std::string& ip,
                                            const std::vector<api::ServicePort>& ports, const std::string& type,
                                            bool reconcile);

 private:
  const ControllerConfig c_;
  base::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<machinery::util::wait::Periodic>> loops_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::master
