#include "aggregator/apiserver/apiservice_controller.h"

#include "aggregator/apis/apiregistration/helpers.h"
#include "aggregator/apiserver/apiserver.h"
#include "aggregator/controllers/loop.h"
#include "aggregator/controllers/status/available_controller.h"
#include "base/log.h"
#include "machinery/util/runtime/runtime.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::aggregator::apiserver {

namespace cache = ::unicorv::client::tools::cache;
namespace errors = ::unicorv::machinery::api::errors;
namespace v1 = ::unicorv::pkg::api::v1;

APIServiceRegistrationController::APIServiceRegistrationController(
    const client::informers::APIServiceInformer& apiservices,
    const ::unicorv::client::informers::TypedInformer<v1::Service, ::unicorv::client::listers::core::v1::ServiceLister>& services,
    APIHandlerManager* manager)
    : manager_(manager), lister_(apiservices.Lister()), queue_(controllers::NewQueue("APIServiceRegistrationController")) {
  auto api_inf = apiservices.Informer();
  auto svc_inf = services.Informer();
  apiservices_synced_ = [api_inf] { return api_inf->HasSynced(); };
  services_synced_ = [svc_inf] { return svc_inf->HasSynced(); };

  auto q = queue_;
  auto enqueue = [q](const machinery::runtime::Object* o, const char* verb, bool quoted) {
    const auto* s = o ? o->As<apireg::APIService>() : nullptr;
    if (s == nullptr) return;
    UNICORV_V(4)("{} {}", verb, quoted ? base::strings::Quote(s->ObjectMeta.Name) : s->ObjectMeta.Name);
    q->Add(s->ObjectMeta.Name);
  };
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  h->AddFunc = [enqueue](const cache::Item& i) { enqueue(i.object(), "Adding", false); };
  h->UpdateFunc = [enqueue](const cache::Item& o, const cache::Item&) { enqueue(o.object(), "Updating", false); };
  h->DeleteFunc = [enqueue](const cache::Item& i) {
    enqueue(controllers::DeletedObjectOf(
                i, [](const machinery::runtime::Object& o) { return o.As<apireg::APIService>() != nullptr; }),
            "Deleting", true);
  };
  api_inf->AddEventHandler(h);

  auto sh = std::make_shared<cache::ResourceEventHandlerFuncs>();
  sh->AddFunc = [this](const cache::Item& i) { EnqueueForService(i.object()); };
  sh->UpdateFunc = [this](const cache::Item& o, const cache::Item&) { EnqueueForService(o.object()); };
  sh->DeleteFunc = [this](const cache::Item& i) {
    EnqueueForService(controllers::DeletedObjectOf(
        i, [](const machinery::runtime::Object& o) { return o.As<v1::Service>() != nullptr; }));
  };
  svc_inf->AddEventHandler(sh);
}

void APIServiceRegistrationController::EnqueueForService(const machinery::runtime::Object* obj) {
  if (obj == nullptr) return;
  for (const auto& s : controllers::status::GetAPIServicesFor(lister_, *obj)) queue_->Add(s->ObjectMeta.Name);
}

base::Status APIServiceRegistrationController::Sync(const std::string& name) {
  auto [s, err] = lister_.Get(name);
  if (err && errors::IsNotFound(err)) {
    manager_->RemoveAPIService(name);
    return base::OkStatus();
  }
  if (err) return err.ToStatus();
  if (apireg::IsAPIServiceConditionTrue(*s, apireg::kAvailable)) {
    manager_->AddAPIService(*s);
  } else {
    manager_->RemoveAPIService(name);
  }
  return base::OkStatus();
}

std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> APIServiceRegistrationController::Start(
    std::stop_token stop) {
  return controllers::Start(
      "APIServiceRegistrationController", "APIServiceRegistrationController", 1, std::move(stop), queue_,
      {apiservices_synced_, services_synced_}, [this](const std::string& k) { return Sync(k); }, " failed with : ");
}

void APIServiceRegistrationController::Run(std::stop_token stop) {
  ::unicorv::machinery::util::runtime::HandleCrash([&] { Start(std::move(stop))->Wait(); });
}

}  // namespace unicorv::aggregator::apiserver
