// The endpoints controller: for every service with a selector, an Endpoints
// object of the same namespace and name listing the addresses and ports of
// the pods the selector picks, ready ones under addresses and the others
// under notReadyAddresses.
//
//   auto c = NewEndpointController(factory, client);
//   c->Run(5, stop);  // blocks until stop
//
// Endpoints are read and written through the API (never a cache); pods and
// services come from the shared informers. The service informer resyncs
// every 30 s, so a dropped pod event is repaired by the next pass.
//
// Thread safety: informer threads call the handlers, workers run syncs; one
// key is synced by one worker at a time.
#pragma once

#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "client/informers/factory.h"
#include "client/listers/core/v1/listers.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::endpoint {

namespace cache = ::unicorv::client::tools::cache;

inline constexpr char kTolerateUnreadyEndpointsAnnotation[] =
    "service.alpha.corvane.internal/tolerate-unready-endpoints";
inline constexpr char kLeaderAnnotation[] = "control-plane.alpha.corvane.internal/leader";

// The Endpoints calls of the controller.
class EndpointsClient {
 public:
  virtual ~EndpointsClient() = default;
  virtual std::pair<v1::Endpoints, Error> Get(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<v1::Endpoints, Error> Create(const v1::Endpoints& e) = 0;
  virtual std::pair<v1::Endpoints, Error> Update(const v1::Endpoints& e) = 0;
  virtual Error Delete(const std::string& ns, const std::string& name) = 0;
  // Every Endpoints object of every namespace.
  virtual std::pair<std::vector<v1::Endpoints>, Error> ListAll() = 0;
};
std::shared_ptr<EndpointsClient> NewEndpointsClient(std::shared_ptr<client::corvane::Clientset> cs);

class EndpointController : public std::enable_shared_from_this<EndpointController> {
 public:
  static std::shared_ptr<EndpointController> New(std::shared_ptr<cache::SharedIndexInformer> pod_informer,
                                                 client::listers::core::v1::PodLister pods,
                                                 std::shared_ptr<cache::SharedIndexInformer> service_informer,
                                                 client::listers::core::v1::ServiceLister services,
                                                 std::shared_ptr<client::corvane::Clientset> client,
                                                 std::shared_ptr<EndpointsClient> endpoints = nullptr);
  ~EndpointController();

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);

  // The sync of one "namespace/name" service key.
  Error SyncService(const std::string& key);
  // Queues every Endpoints object but leader-election records, so the sync
  // deletes those whose service is gone.
  void CheckLeftoverEndpoints();

  // Informer handlers (public for tests that feed the caches by hand).
  void EnqueueService(const cache::Item& obj);
  void AddPod(const cache::Item& obj);
  void UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeletePod(const cache::Item& obj);

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }

  EndpointController(client::listers::core::v1::PodLister pods, client::listers::core::v1::ServiceLister services,
                     std::shared_ptr<EndpointsClient> endpoints);

 private:
  bool ProcessNextWorkItem();
  std::pair<std::set<std::string>, Error> PodServiceMemberships(const v1::Pod& pod);

  std::shared_ptr<EndpointsClient> endpoints_;
  client::listers::core::v1::ServiceLister services_;
  std::function<bool()> services_synced_;
  client::listers::core::v1::PodLister pods_;
  std::function<bool()> pods_synced_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
};

std::shared_ptr<EndpointController> NewEndpointController(client::informers::SharedInformerFactory& factory,
                                                          std::shared_ptr<client::corvane::Clientset> client);

}  // namespace unicorv::pkg::controller::endpoint
