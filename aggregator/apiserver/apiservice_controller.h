// The registration controller keeps the aggregator's routes equal to the
// available APIService objects: an object whose "Available" condition is
// "True" is installed, any other, or one that is gone, removed. Changes of
// the services the objects point at re-sync those objects.
//
// Thread safety: one worker, so the handler manager is never called
// concurrently; event handlers only enqueue.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "aggregator/client/informers/factory.h"
#include "base/status.h"
#include "client/informers/core/v1/interface.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "client/util/workqueue/started_workers.h"

namespace unicorv::aggregator::apiserver {

class APIHandlerManager;

class APIServiceRegistrationController {
 public:
  // `manager` must outlive the controller.
  APIServiceRegistrationController(const client::informers::APIServiceInformer& apiservices,
                                   const ::unicorv::client::informers::TypedInformer<
                                       ::unicorv::pkg::api::v1::Service, ::unicorv::client::listers::core::v1::ServiceLister>& services,
                                   APIHandlerManager* manager);

  void Run(std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> Start(std::stop_token stop);
  base::Status Sync(const std::string& name);

 private:
  void EnqueueForService(const machinery::runtime::Object* obj);

  APIHandlerManager* manager_;
  client::listers::APIServiceLister lister_;
  std::function<bool()> apiservices_synced_, services_synced_;
  std::shared_ptr<::unicorv::client::util::workqueue::RateLimitingInterface> queue_;
};

}  // namespace unicorv::aggregator::apiserver
