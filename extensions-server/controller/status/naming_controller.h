// The naming controller: decides under which names each definition is
// served. Within one group every resource name (plural, singular, short
// names) and every kind name (kind, list kind) belongs to one definition;
// a conflict is reported in "NamesAccepted" and the free names are still
// taken. The first time all names are free the definition becomes
// "Established", which switches serving on and is never switched off here.
// Status is written through the API; the mutation cache lets the next
// decisions see this controller's own writes before the informer does.
#pragma once

#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>

#include "client/tools/cache/aux_caches.h"
#include "client/tools/cache/shared_informer.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "extensions-server/apis/apiextensions/types.h"
#include "extensions-server/client/clientset/internalclientset/typed/apiextensions/internalversion/apiextensions_client.h"
#include "extensions-server/client/listers/apiextensions/internalversion/listers.h"
#include "machinery/util/errors/errors.h"
#include "client/util/workqueue/started_workers.h"

namespace unicorv::extensions_server::controller::status {

namespace api = ::unicorv::extensions_server::apis::apiextensions;
using CRDClient = ::unicorv::extensions_server::client::clientset::internalclientset::typed::apiextensions::
    internalversion::CustomResourceDefinitionInterface;
using CRDLister = ::unicorv::extensions_server::client::listers::apiextensions::internalversion::CustomResourceDefinitionLister;
using Error = ::unicorv::machinery::util::errors::Error;

class NamingConditionController {
 public:
  NamingConditionController(std::shared_ptr<::unicorv::client::tools::cache::SharedIndexInformer> informer,
                            CRDLister lister, CRDClient client);

  // One worker until stop.
  void Run(std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> Start(std::stop_token stop);

  // The accepted names and the "NamesAccepted" and "Established"
  // conditions the definition should have now.
  std::tuple<api::CustomResourceDefinitionNames, api::CustomResourceDefinitionCondition,
             api::CustomResourceDefinitionCondition>
  CalculateNamesAndConditions(const api::CustomResourceDefinition& crd);

  Error Sync(const std::string& key);

 private:
  std::pair<std::set<std::string>, std::set<std::string>> GetAcceptedNamesForGroup(const std::string& group);
  Error RequeueAllOtherGroupCRDs(const std::string& name);
  void Enqueue(const ::unicorv::client::tools::cache::Item& obj);

  std::shared_ptr<::unicorv::client::tools::cache::SharedIndexInformer> informer_;
  CRDLister lister_;
  CRDClient client_;
  std::unique_ptr<::unicorv::client::tools::cache::MutationCache> mutation_cache_;
  std::shared_ptr<::unicorv::client::util::workqueue::RateLimitingInterface> queue_;
};

}  // namespace unicorv::extensions_server::controller::status
