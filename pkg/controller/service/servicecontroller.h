// The service controller: a cloud load balancer for every service of type
// "LoadBalancer" and none for the others, with the balancer's ingress
// points written into the service's status, and every balancer's node list
// kept equal to the eligible nodes (a pass every 100 s). Failures are
// retried per service after a growing delay (5 s doubling to 300 s).
//
// Construction fails without a cloud provider that offers load balancers,
// which is the case of this program's default configuration.
//
// Thread safety: informer threads only queue keys; one key is synced by one
// worker at a time; the node pass reads the cache under its lock.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/informers/factory.h"
#include "client/listers/core/v1/listers.h"
#include "client/tools/record/event.h"
#include "client/util/workqueue/delaying_queue.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::service {

namespace cache = ::unicorv::client::tools::cache;
using ServiceRef = std::shared_ptr<const v1::Service>;

inline constexpr base::clock::Duration kMinRetryDelay = std::chrono::seconds(5);
inline constexpr base::clock::Duration kMaxRetryDelay = std::chrono::seconds(300);

// The status write of the controller.
class ServiceStatusWriter {
 public:
  virtual ~ServiceStatusWriter() = default;
  virtual Error UpdateStatus(const v1::Service& s) = 0;
};

// Whether a service update is worth a sync; records the change events.
bool NeedsUpdate(const v1::Service& old_svc, const v1::Service& new_svc, client::tools::record::EventRecorder* events);
// Schedulable, no master role label, conditions present and Ready "True".
bool IsEligibleNode(const v1::Node& node);

class ServiceController {
 public:
  struct Deps {
    cloudprovider::Interface* cloud = nullptr;
    std::shared_ptr<ServiceStatusWriter> status;
    std::shared_ptr<client::tools::record::EventRecorder> events;
    base::clock::Clock* clock = nullptr;
  };
  static base::Result<std::shared_ptr<ServiceController>> New(std::shared_ptr<cache::SharedIndexInformer> svc_informer,
                                                              client::listers::core::v1::ServiceLister services,
                                                              std::shared_ptr<cache::SharedIndexInformer> node_informer,
                                                              client::listers::core::v1::NodeLister nodes,
                                                              std::string cluster_name, Deps deps);
  ~ServiceController();

  void Run(std::stop_token stop, int workers);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(std::stop_token stop, int workers);
  Error SyncService(const std::string& key);
  void NodeSyncLoop();
  void EnqueueService(const cache::Item& obj);

  const std::shared_ptr<client::util::workqueue::DelayingInterface>& queue() const { return queue_; }
  // The key's current retry delay (zero after a success); absent: no entry.
  std::optional<base::clock::Duration> RetryDelay(const std::string& key);

  ServiceController(client::listers::core::v1::ServiceLister services, client::listers::core::v1::NodeLister nodes,
                    std::string cluster_name, Deps deps);

 private:
  struct Cached {
    ServiceRef state;
    base::clock::Duration last_retry_delay{0};
    base::clock::Duration NextRetryDelay();
  };
  // The key's entry, made (no state, no delay) when missing.
  std::shared_ptr<Cached> GetOrCreate(const std::string& key);
  // The state of every entry, absent ones included, in key order.
  std::vector<ServiceRef> AllServices();
  // Keeps the provider's balancer; refuses a missing provider or one
  // without load balancers.
  base::Status Init(cloudprovider::Interface* cloud);
  // Returns the error and whether a retry makes sense.
  std::pair<Error, bool> CreateLoadBalancerIfNeeded(const std::string& key, const v1::Service& svc);
  // Ensures the service's balancer over the eligible nodes; the provider's
  // status, or the lister's or provider's error.
  base::Result<v1::LoadBalancerStatus> CreateLoadBalancer(const v1::Service& svc);
  std::pair<Error, base::clock::Duration> ProcessServiceUpdate(const std::shared_ptr<Cached>& entry,
                                                               const ServiceRef& svc, const std::string& key);
  std::pair<Error, base::clock::Duration> ProcessServiceDeletion(const std::string& key);
  Error PersistUpdate(const v1::Service& svc);
  std::vector<ServiceRef> UpdateLoadBalancerHosts(const std::vector<ServiceRef>& services,
                                                 const std::vector<v1::Node>& nodes);
  // Points one service's balancer at the nodes; no error for a service
  // without a balancer, or one the provider reports gone.
  base::Status LockedUpdateLoadBalancerHosts(const v1::Service& svc, const std::vector<v1::Node>& nodes);
  std::pair<std::vector<v1::Node>, Error> EligibleNodes();
  void Event(const v1::Service& s, const std::string& type, const std::string& reason, const std::string& message);

  cloudprovider::LoadBalancer* balancer_ = nullptr;
  std::shared_ptr<ServiceStatusWriter> status_;
  std::shared_ptr<client::tools::record::EventRecorder> events_;
  base::clock::Clock* const clock_;
  const std::string cluster_name_;
  client::listers::core::v1::ServiceLister services_;
  std::function<bool()> services_synced_;
  client::listers::core::v1::NodeLister nodes_;
  std::function<bool()> nodes_synced_;
  std::shared_ptr<client::util::workqueue::DelayingInterface> queue_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Cached>> cache_ GUARDED_BY(mu_);
  // The node pass's own.
  std::vector<std::string> known_hosts_;
  std::vector<ServiceRef> services_to_update_;
};

std::shared_ptr<ServiceStatusWriter> NewServiceStatusWriter(std::shared_ptr<client::corvane::Clientset> cs);

}  // namespace unicorv::pkg::controller::service
