// The finalizer controller: a definition being deleted (deletion time and
// the cleanup finalizer) has every custom resource deleted through the
// storage that serves them, namespace by namespace; once none remain
// (checked every 5 s for up to a minute) the finalizer is removed through
// the status subresource and the definition deleted again, which removes
// it. Each step is recorded in the "Terminating" condition; a failed pass
// keeps the finalizer and is retried with back-off.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "client/tools/cache/shared_informer.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "extensions-server/apis/apiextensions/types.h"
#include "extensions-server/client/clientset/internalclientset/typed/apiextensions/internalversion/apiextensions_client.h"
#include "extensions-server/client/listers/apiextensions/internalversion/listers.h"
#include "machinery/util/errors/errors.h"
#include "server/registry/rest/rest.h"
#include "client/util/workqueue/started_workers.h"

namespace unicorv::extensions_server::controller::finalizer {

namespace api = ::unicorv::extensions_server::apis::apiextensions;
namespace rest = ::unicorv::server::registry::rest;
using CRDClient = ::unicorv::extensions_server::client::clientset::internalclientset::typed::apiextensions::
    internalversion::CustomResourceDefinitionInterface;
using CRDLister = ::unicorv::extensions_server::client::listers::apiextensions::internalversion::CustomResourceDefinitionLister;
using Error = ::unicorv::machinery::util::errors::Error;

// Lists and collection-deletes the custom resources of one definition.
struct ListerCollectionDeleter {
  std::shared_ptr<const rest::Lister> Lister;
  std::shared_ptr<const rest::CollectionDeleter> Deleter;
};
// The storage of a definition's custom resources; none (null members) when
// there is none.
using CRClientGetter = std::function<ListerCollectionDeleter(const api::CustomResourceDefinition&)>;

class CRDFinalizer {
 public:
  CRDFinalizer(std::shared_ptr<::unicorv::client::tools::cache::SharedIndexInformer> informer, CRDLister lister,
               CRDClient client, CRClientGetter getter);

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> Start(int workers, std::stop_token stop);
  Error Sync(const std::string& key);
  // Deletes every instance and waits until none is left; the "Terminating"
  // condition to record and the failure, if any.
  std::pair<api::CustomResourceDefinitionCondition, Error> DeleteInstances(const api::CustomResourceDefinition& crd);

  // How long and how often DeleteInstances waits (tests shorten them).
  std::chrono::milliseconds poll_interval{5000};
  std::chrono::milliseconds poll_timeout{60000};

 private:
  // Event handlers: only definitions being finalized are queued.
  void AddCustomResourceDefinition(const ::unicorv::client::tools::cache::Item& obj);
  void UpdateCustomResourceDefinition(const ::unicorv::client::tools::cache::Item& old_obj,
                                      const ::unicorv::client::tools::cache::Item& new_obj);
  void Enqueue(const ::unicorv::client::tools::cache::Item& obj);

  std::shared_ptr<::unicorv::client::tools::cache::SharedIndexInformer> informer_;
  CRDLister lister_;
  CRDClient client_;
  CRClientGetter getter_;
  std::shared_ptr<::unicorv::client::util::workqueue::RateLimitingInterface> queue_;
  std::stop_token stop_;  // of Run; ends the wait for instances to go
};

}  // namespace unicorv::extensions_server::controller::finalizer
