// The availability controller decides for every APIService whether its API
// can be reached and records it as the "Available" condition: local ones
// always, remote ones when their service exists and, for a "ClusterIP"
// service, has a ready endpoint address.
//
// Thread safety: one worker; event handlers only read the lister and
// enqueue. Cached objects are never changed: the sync writes a copy.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "aggregator/apis/apiregistration/types.h"
#include "aggregator/client/clientset/clientset.h"
#include "aggregator/client/informers/factory.h"
#include "base/status.h"
#include "client/informers/core/v1/interface.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "client/util/workqueue/started_workers.h"

namespace unicorv::aggregator::controllers::status {

namespace apireg = ::unicorv::aggregator::apis::apiregistration;
namespace v1 = ::unicorv::pkg::api::v1;
namespace v1listers = ::unicorv::client::listers::core::v1;
using ServiceInformer = ::unicorv::client::informers::TypedInformer<v1::Service, v1listers::ServiceLister>;
using EndpointsInformer = ::unicorv::client::informers::TypedInformer<v1::Endpoints, v1listers::EndpointsLister>;

// The status writes the controller makes; the clientset's in the server.
using StatusWriter = std::function<base::Status(const apireg::APIService&)>;
StatusWriter StatusWriterFor(std::shared_ptr<client::clientset::ApiregistrationClient> client);

// The condition for one APIService as the listers see it now (the time
// left unset).
apireg::APIServiceCondition AvailableCondition(const apireg::APIService& service, const v1listers::ServiceLister& services,
                                               const v1listers::EndpointsLister& endpoints);

// The APIService objects whose spec.service names the namespace and name of
// `obj` (a Service, or the Endpoints of one: both reach the same objects),
// in the lister's order. An object without metadata is reported and gives
// none.
std::vector<::unicorv::client::listers::Ref<apireg::APIService>> GetAPIServicesFor(
    const client::listers::APIServiceLister& lister, const machinery::runtime::Object& obj);

class AvailableConditionController {
 public:
  AvailableConditionController(const client::informers::APIServiceInformer& apiservices, const ServiceInformer& services,
                               const EndpointsInformer& endpoints, StatusWriter writer);

  void Run(std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> Start(std::stop_token stop);
  base::Status Sync(const std::string& name);

 private:
  void EnqueueFor(const machinery::runtime::Object* obj);

  StatusWriter writer_;
  client::listers::APIServiceLister lister_;
  v1listers::ServiceLister services_;
  v1listers::EndpointsLister endpoints_;
  std::vector<std::function<bool()>> synced_;
  std::shared_ptr<::unicorv::client::util::workqueue::RateLimitingInterface> queue_;
};

std::shared_ptr<AvailableConditionController> NewAvailableConditionController(
    const client::informers::APIServiceInformer& apiservices, const ServiceInformer& services,
    const EndpointsInformer& endpoints, std::shared_ptr<client::clientset::ApiregistrationClient> client);

}  // namespace unicorv::aggregator::controllers::status
