// Keeps one local APIService wanted for every group version of every
// ThirdPartyResource and CustomResourceDefinition: both are served behind
// the aggregator, which passes on only group versions that have one. Keys
// of the "tpr-autoregister" queue are group versions ("<group>/<version>").
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "aggregator/controllers/autoregister/autoregister.h"
#include "base/status.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "extensions-server/client/informers/internalversion/apiextensions/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/extensions/internalversion/interface.h"
#include "client/util/workqueue/started_workers.h"

namespace unicorv::pkg::master::thirdparty::tprregistration {

namespace autoregister = ::unicorv::aggregator::controllers::autoregister;
using TPRInformer = decltype(std::declval<::unicorv::pkg::client::informers::informers_generated::internalversion::
                                              extensions::internalversion::Interface>()
                                 .ThirdPartyResources());
using CRDInformer = ::unicorv::extensions_server::client::informers::internalversion::apiextensions::internalversion::
    CustomResourceDefinitionInformer;

// The declaration a delete event carries, bare or in a tombstone; null
// (told at verbosity 2) for anything else.
const machinery::runtime::Object* DeletedTPR(const ::unicorv::client::tools::cache::Item& item);
const machinery::runtime::Object* DeletedCRD(const ::unicorv::client::tools::cache::Item& item);

class Controller {
 public:
  Controller(const TPRInformer& tprs, const CRDInformer& crds, std::shared_ptr<autoregister::AutoAPIServiceRegistration> reg);

  // Waits for the ThirdPartyResource cache only, then runs the workers
  // until the stop.
  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> Start(int workers, std::stop_token stop);
  // One group version: wanted when a declaration of either kind names it.
  base::Status HandleVersionUpdate(const std::string& group, const std::string& version);

 private:
  decltype(std::declval<TPRInformer>().Lister()) tpr_lister_;
  decltype(std::declval<CRDInformer>().Lister()) crd_lister_;
  std::function<bool()> tpr_synced_;
  std::shared_ptr<autoregister::AutoAPIServiceRegistration> reg_;
  std::shared_ptr<::unicorv::client::util::workqueue::RateLimitingInterface> queue_;
};

}  // namespace unicorv::pkg::master::thirdparty::tprregistration
