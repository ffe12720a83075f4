/*
 * Reduces informer events to namespace names on one rate-limited queue, and turns each name back
 * into a check of the listers' caches followed by creates for the accounts found absent. Because a
 * key carries nothing but the name, a deleted account and a changed namespace lead to the same
 * sync, which reads the current state and not the event. New wires the handlers and the two synced
 * functions after construction, so an object made by the constructor alone gets no events from the
 * informers. Start passes those synced functions and the queue's loop to StartWorkers, and the
 * destructor shuts the queue down.
 */
#include "pkg/controller/serviceaccount/serviceaccounts_controller.h"

#include <fmt/format.h>

#include <thread>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/stop.h"
#include "client/listers/lister.h"
#include "client/util/workqueue/rate_limiter.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/controller/event_items.h"

namespace unicorv::pkg::controller::serviceaccount {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;

// Takes the request's namespace from the object itself, so the caller has to set it first;
// SyncNamespace does so on its copy of the template.
class ClientsetCreator final : public ServiceAccountCreator {
 public:
  explicit ClientsetCreator(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<v1::ServiceAccount, Error> Create(const v1::ServiceAccount& sa) override {
    return cs_->CoreV1()->ServiceAccounts(sa.ObjectMeta.Namespace).Create(sa);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

ServiceAccountsControllerOptions DefaultServiceAccountsControllerOptions() {
  v1::ServiceAccount sa;
  sa.ObjectMeta.Name = "default";
  return {.ServiceAccounts = {sa}, .ServiceAccountResync = {}, .NamespaceResync = {}};
}

ServiceAccountsController::ServiceAccountsController(client::listers::core::v1::ServiceAccountLister accounts,
                                                     client::listers::core::v1::NamespaceLister namespaces,
                                                     ServiceAccountsControllerOptions options,
                                                     std::shared_ptr<ServiceAccountCreator> creator)
    : creator_(std::move(creator)),
      to_ensure_(std::move(options.ServiceAccounts)),
      accounts_(std::move(accounts)),
      namespaces_(std::move(namespaces)),
      queue_(client::util::workqueue::NewNamedRateLimitingQueue(
          client::util::workqueue::DefaultControllerRateLimiter(), "serviceaccount")) {}

std::shared_ptr<ServiceAccountsController> ServiceAccountsController::New(
    std::shared_ptr<cache::SharedIndexInformer> sa_informer, client::listers::core::v1::ServiceAccountLister accounts,
    std::shared_ptr<cache::SharedIndexInformer> ns_informer, client::listers::core::v1::NamespaceLister namespaces,
    std::shared_ptr<client::corvane::Clientset> client, ServiceAccountsControllerOptions options,
    std::shared_ptr<ServiceAccountCreator> creator) {
  // The token controller, started first, keeps the owner name both share.
  if (client) RegisterRateLimiterMetric("serviceaccount_controller", client.get());
  // The client may be null when a creator is passed in; without one it must be set, since
  // ClientsetCreator dereferences it at the first create.
  if (!creator) creator = std::make_shared<ClientsetCreator>(client);
  auto c = std::make_shared<ServiceAccountsController>(std::move(accounts), std::move(namespaces), std::move(options),
                                                       std::move(creator));
  // The controller's synced functions hold the informers, and the informers hold these handlers. A
  // strong pointer here would close that circle and the destructor would not run. An event that
  // arrives after the controller is gone finds lock() empty and is dropped.
  std::weak_ptr<ServiceAccountsController> weak = c;
  auto sh = std::make_shared<cache::ResourceEventHandlerFuncs>();
  // Accounts get a delete handler alone: adding or updating an account cannot make a template's
  // name go missing.
  sh->DeleteFunc = [weak](const cache::Item& o) {
    if (auto self = weak.lock()) self->ServiceAccountDeleted(o);
  };
  sa_informer->AddEventHandler(sh);
  c->accounts_synced_ = [sa_informer] { return sa_informer->HasSynced(); };
  auto nh = std::make_shared<cache::ResourceEventHandlerFuncs>();
  nh->AddFunc = [weak](const cache::Item& o) {
    if (auto self = weak.lock()) self->NamespaceAdded(o);
  };
  nh->UpdateFunc = [weak](const cache::Item& o, const cache::Item& n) {
    if (auto self = weak.lock()) self->NamespaceUpdated(o, n);
  };
  ns_informer->AddEventHandler(nh);
  c->namespaces_synced_ = [ns_informer] { return ns_informer->HasSynced(); };
  return c;
}

ServiceAccountsController::~ServiceAccountsController() { queue_->ShutDown(); }

// The deletion of any account queues its namespace, whether or not a template names it; if nothing
// is missing, the sync makes no create call.
void ServiceAccountsController::ServiceAccountDeleted(const cache::Item& obj) {
  auto sa = ObjectOrTombstone<v1::ServiceAccount>(obj, "Couldn't get object from tombstone {}",
                                                  "Tombstone contained object that is not a ServiceAccount {}");
  if (!sa) return;
  queue_->Add(sa->ObjectMeta.Namespace);
}

void ServiceAccountsController::NamespaceAdded(const cache::Item& obj) {
  const auto* ref = obj.object_ref();
  if (!ref) return;
  if (auto ns = client::listers::As<v1::Namespace>(*ref)) queue_->Add(ns->ObjectMeta.Name);
}

// The old object is ignored and the phase is not looked at here. SyncNamespace reads the phase
// from the lister when the key's turn comes, so a namespace that has changed again by then is
// judged by its newer state.
void ServiceAccountsController::NamespaceUpdated(const cache::Item&, const cache::Item& new_obj) {
  NamespaceAdded(new_obj);
}

// The loop captures a bare this, so the controller has to outlive the run.
std::shared_ptr<StartedWorkers> ServiceAccountsController::Start(int workers, std::stop_token stop) {
  return StartWorkers({.starting = "Starting service account controller",
                       .shutting = "Shutting down service account controller",
                       .cache = "service account",
                       .workers = workers,
                       .synced = {accounts_synced_, namespaces_synced_},
                       .loops = {{queue_, [this] { return ProcessNextWorkItem(); }}}},
                      stop);
}

void ServiceAccountsController::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

// The controller:: qualifier is needed: inside this member the plain name would find the member
// itself and not the shared helper.
bool ServiceAccountsController::ProcessNextWorkItem() {
  return controller::ProcessNextWorkItem(
      *queue_, [this](const std::string& key) { return SyncNamespace(key); },
      [](const std::string& key, const Error& err) {
        return SyncFailure(fmt::format("{} failed with : {}", key, err.Text()));
      });
}

Error ServiceAccountsController::SyncNamespace(const std::string& name) {
  auto& clock = base::clock::RealClock::Get();
  FinishedSyncingLog finished("namespace", name, &clock);
  auto [ns, err] = namespaces_.Get(name);
  // A namespace deleted since its name was queued needs no accounts, so this is success and not an
  // error.
  if (apierrors::IsNotFound(err)) return {};
  if (err) return err;
  // Any phase other than "Active", an empty one included, ends the sync without a create, so a
  // "Terminating" namespace gets no new account while it is being emptied.
  if (ns->Status.Phase != "Active") return {};
  std::vector<Error> errs;
  for (const auto& tmpl : to_ensure_) {
    auto [found, get_err] = accounts_.ByNamespace(name).Get(tmpl.ObjectMeta.Name);
    // Presence by name is enough: the fields of an existing account are not compared with the
    // template, so changes made to it are kept.
    if (!get_err) continue;
    // A lister failure ends the sync, while a failed create below is gathered, so that one refused
    // account does not keep the later templates from being tried.
    if (!apierrors::IsNotFound(get_err)) return get_err;
    // The templates are shared by all workers and const, so the namespace goes into a copy.
    v1::ServiceAccount sa = tmpl;
    sa.ObjectMeta.Namespace = name;
    auto [created, create_err] = creator_->Create(sa);
    // The lister can lag behind the store. If the account was created in the meantime, the wanted
    // state is reached and the refusal is not an error.
    if (create_err && !apierrors::IsAlreadyExists(create_err)) errs.push_back(create_err);
  }
  return machinery::util::errors::Flatten(machinery::util::errors::NewAggregate(errs));
}

// Passes no creator, so the client must not be null.
std::shared_ptr<ServiceAccountsController> NewServiceAccountsController(
    client::informers::SharedInformerFactory& factory, std::shared_ptr<client::corvane::Clientset> client,
    ServiceAccountsControllerOptions options) {
  auto sa = factory.Core().V1().ServiceAccounts();
  auto ns = factory.Core().V1().Namespaces();
  return ServiceAccountsController::New(sa.Informer(), sa.Lister(), ns.Informer(), ns.Lister(), std::move(client),
                                        std::move(options));
}

}  // namespace unicorv::pkg::controller::serviceaccount
