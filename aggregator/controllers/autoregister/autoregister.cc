/*
 * Reconciles wanted APIService objects with the stored ones, one name at a time. Informer events
 * and changes to the wanted set merely put a name on the queue; workers take names off and run
 * CheckAPIService, which reads both sides afresh and makes at most one write. A queued name
 * therefore carries no state, and it does not matter which event put it there. Callers and workers
 * share the wanted set under mu_, while the stored side comes from the informer's cache.
 */
#include "aggregator/controllers/autoregister/autoregister.h"

#include "aggregator/controllers/loop.h"
#include "machinery/api/equality/semantic.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::aggregator::controllers::autoregister {

namespace cache = ::unicorv::client::tools::cache;
namespace errors = ::unicorv::machinery::api::errors;

namespace {

class ClientWriter final : public APIServiceWriter {
 public:
  explicit ClientWriter(std::shared_ptr<client::clientset::ApiregistrationClient> c) : c_(std::move(c)) {}
  base::Status Create(const apireg::APIService& s) override { return c_->APIServices().Create(s).second.ToStatus(); }
  base::Status Update(const apireg::APIService& s) override { return c_->APIServices().Update(s).second.ToStatus(); }
  base::Status Delete(const std::string& name) override { return c_->APIServices().Delete(name, nullptr).ToStatus(); }

 private:
  std::shared_ptr<client::clientset::ApiregistrationClient> c_;
};

// Gives an empty name for null and for an object of another kind; the enqueue step below takes an
// empty name as nothing to do.
std::string NameOf(const machinery::runtime::Object* o) {
  const auto* s = o ? o->As<apireg::APIService>() : nullptr;
  return s ? s->ObjectMeta.Name : "";
}

}  // namespace

const machinery::runtime::Object* DeletedAPIService(const cache::Item& item) {
  return DeletedObject(item, [](const machinery::runtime::Object& o) { return o.As<apireg::APIService>() != nullptr; });
}

std::shared_ptr<APIServiceWriter> WriterFor(std::shared_ptr<client::clientset::ApiregistrationClient> client) {
  return std::make_shared<ClientWriter>(std::move(client));
}

AutoRegisterController::AutoRegisterController(const client::informers::APIServiceInformer& informer,
                                               std::shared_ptr<APIServiceWriter> writer)
    : lister_(informer.Lister()), writer_(std::move(writer)), queue_(NewQueue("autoregister")) {
  auto inf = informer.Informer();
  synced_ = [inf] { return inf->HasSynced(); };
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  // The handlers capture the shared queue and not the controller, so an event delivered after the
  // controller is destroyed still finds a live queue.
  auto q = queue_;
  auto enqueue = [q](const machinery::runtime::Object* o) {
    if (std::string n = NameOf(o); !n.empty()) q->Add(n);
  };
  h->AddFunc = [enqueue](const cache::Item& i) { enqueue(i.object()); };
  h->UpdateFunc = [enqueue](const cache::Item&, const cache::Item& n) { enqueue(n.object()); };
  h->DeleteFunc = [enqueue](const cache::Item& i) { enqueue(DeletedAPIService(i)); };
  inf->AddEventHandler(h);
}

void AutoRegisterController::AddAPIServiceToSync(const apireg::APIService& service) {
  apireg::APIService copy = service;
  // CheckAPIService leaves stored objects without this label alone, so an object created
  // unlabelled could not be updated or deleted by this controller afterwards.
  copy.ObjectMeta.Labels[kAutoRegisterManagedLabel] = "true";
  {
    base::WriterLock l(mu_);
    to_sync_[copy.ObjectMeta.Name] = copy;
  }
  // Queued after the set has changed, so a worker that picks the name up finds the new entry and
  // not the old state.
  queue_->Add(copy.ObjectMeta.Name);
}

void AutoRegisterController::RemoveAPIServiceToSync(const std::string& name) {
  {
    base::WriterLock l(mu_);
    to_sync_.erase(name);
  }
  // Queued even if the name was not in the set; the check then deletes the stored object if it is
  // managed and otherwise does nothing.
  queue_->Add(name);
}

// Returns a copy made under the lock, so the caller can go on using it while other threads replace
// or erase the entry.
std::optional<apireg::APIService> AutoRegisterController::GetAPIServiceToSync(const std::string& name) const {
  base::ReaderLock l(mu_);
  auto it = to_sync_.find(name);
  if (it == to_sync_.end()) return std::nullopt;
  return it->second;
}

base::Status AutoRegisterController::CheckAPIService(const std::string& name) {
  std::optional<apireg::APIService> want = GetAPIServiceToSync(name);
  auto [cur, err] = lister_.Get(name);
  // An error other than not-found does not tell whether the object exists, so it goes back to the
  // caller and is not taken as a reason to create.
  if (err && !errors::IsNotFound(err)) return err.ToStatus();
  if (err) {
    if (!want) return base::OkStatus();
    return writer_->Create(*want);
  }
  auto label = cur->ObjectMeta.Labels.find(kAutoRegisterManagedLabel);
  // Just the exact value "true" counts as managed: an object labelled "True" or "yes" is left as
  // it is, wanted or not. This test comes before both the delete and the update, so it guards the
  // two of them.
  if (label == cur->ObjectMeta.Labels.end() || label->second != "true") return base::OkStatus();
  if (!want) return writer_->Delete(name);
  if (machinery::api::equality::DeepEqual(cur->Spec, want->Spec)) return base::OkStatus();
  // Start from a copy of the cached object, which other readers share, and replace the spec alone.
  // The stored resource version, annotations and status thus go back with the update.
  apireg::APIService update = *cur;
  update.Spec = want->Spec;
  return writer_->Update(update);
}

std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> AutoRegisterController::Start(int workers,
                                                                                          std::stop_token stop) {
  // The worker function captures this, so the controller must stay alive until the started workers
  // have ended.
  return controllers::Start(
      "autoregister controller", "autoregister", workers, std::move(stop), queue_, {synced_},
      [this](const std::string& name) { return CheckAPIService(name); }, " failed with : ");
}

void AutoRegisterController::Run(int workers, std::stop_token stop) {
  ::unicorv::machinery::util::runtime::HandleCrash([&] { Start(workers, std::move(stop))->Wait(); });
}

std::shared_ptr<AutoRegisterController> NewAutoRegisterController(
    const client::informers::APIServiceInformer& informer, std::shared_ptr<client::clientset::ApiregistrationClient> client) {
  return std::make_shared<AutoRegisterController>(informer, WriterFor(std::move(client)));
}

}  // namespace unicorv::aggregator::controllers::autoregister
