// The service accounts controller: every active namespace holds the
// accounts of its template list (here only "default"), created when the
// namespace appears and again when somebody deletes one. It only creates;
// the token secrets are the token controller's.
//
//   auto c = NewServiceAccountsController(factory, client, DefaultServiceAccountsControllerOptions());
//   c->Run(1, stop);
//
// Thread safety: informer threads only queue namespace names; one name is
// synced by one worker at a time.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "client/informers/factory.h"
#include "client/listers/core/v1/listers.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::serviceaccount {

namespace cache = ::unicorv::client::tools::cache;

struct ServiceAccountsControllerOptions {
  // Only a template's name is looked up; the whole template is created.
  std::vector<v1::ServiceAccount> ServiceAccounts;
  // Not read: both handlers take the informers' own resync period.
  base::clock::Duration ServiceAccountResync{0};
  base::clock::Duration NamespaceResync{0};
};
ServiceAccountsControllerOptions DefaultServiceAccountsControllerOptions();

// The one API call of the controller.
class ServiceAccountCreator {
 public:
  virtual ~ServiceAccountCreator() = default;
  virtual std::pair<v1::ServiceAccount, Error> Create(const v1::ServiceAccount& sa) = 0;
};

class ServiceAccountsController {
 public:
  static std::shared_ptr<ServiceAccountsController> New(std::shared_ptr<cache::SharedIndexInformer> sa_informer,
                                                        client::listers::core::v1::ServiceAccountLister accounts,
                                                        std::shared_ptr<cache::SharedIndexInformer> ns_informer,
                                                        client::listers::core::v1::NamespaceLister namespaces,
                                                        std::shared_ptr<client::corvane::Clientset> client,
                                                        ServiceAccountsControllerOptions options,
                                                        std::shared_ptr<ServiceAccountCreator> creator = nullptr);
  ~ServiceAccountsController();

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);
  Error SyncNamespace(const std::string& name);

  // Informer handlers.
  void ServiceAccountDeleted(const cache::Item& obj);
  void NamespaceAdded(const cache::Item& obj);
  // Every update, each resync included, looks at the namespace again.
  void NamespaceUpdated(const cache::Item& old_obj, const cache::Item& new_obj);

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }

  ServiceAccountsController(client::listers::core::v1::ServiceAccountLister accounts,
                            client::listers::core::v1::NamespaceLister namespaces,
                            ServiceAccountsControllerOptions options, std::shared_ptr<ServiceAccountCreator> creator);

 private:
  bool ProcessNextWorkItem();

  std::shared_ptr<ServiceAccountCreator> creator_;
  const std::vector<v1::ServiceAccount> to_ensure_;
  client::listers::core::v1::ServiceAccountLister accounts_;
  std::function<bool()> accounts_synced_;
  client::listers::core::v1::NamespaceLister namespaces_;
  std::function<bool()> namespaces_synced_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
};

std::shared_ptr<ServiceAccountsController> NewServiceAccountsController(
    client::informers::SharedInformerFactory& factory, std::shared_ptr<client::corvane::Clientset> client,
    ServiceAccountsControllerOptions options);

}  // namespace unicorv::pkg::controller::serviceaccount
