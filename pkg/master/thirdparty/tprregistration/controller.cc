/*
 * Turns events on ThirdPartyResources and CustomResourceDefinitions into a set of wanted
 * APIServices. The event handlers reduce an object to "<group>/<version>" keys on one shared
 * queue, and the workers pass each key to HandleVersionUpdate. That method does not know which
 * event caused the key: it looks through both listers and adds or removes the APIService by what
 * they hold at that moment. Since a key does not say which kind it came from, a declaration of one
 * kind can keep a group version that the other kind has given up.
 */
#include "pkg/master/thirdparty/tprregistration/controller.h"

#include "aggregator/controllers/loop.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/registry/extensions/thirdpartyresourcedata/names.h"

namespace unicorv::pkg::master::thirdparty::tprregistration {

namespace cache = ::unicorv::client::tools::cache;
namespace controllers = ::unicorv::aggregator::controllers;
namespace data = ::unicorv::pkg::registry::extensions::thirdpartyresourcedata;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace crd = ::unicorv::extensions_server::apis::apiextensions;

const machinery::runtime::Object* DeletedTPR(const cache::Item& item) {
  return controllers::DeletedObject(item, [](const machinery::runtime::Object& o) {
    return o.As<ext::ThirdPartyResource>() != nullptr;
  });
}

const machinery::runtime::Object* DeletedCRD(const cache::Item& item) {
  return controllers::DeletedObject(item, [](const machinery::runtime::Object& o) {
    return o.As<crd::CustomResourceDefinition>() != nullptr;
  });
}

Controller::Controller(const TPRInformer& tprs, const CRDInformer& crds,
                       std::shared_ptr<autoregister::AutoAPIServiceRegistration> reg)
    : tpr_lister_(tprs.Lister()), crd_lister_(crds.Lister()), reg_(std::move(reg)), queue_(controllers::NewQueue("tpr-autoregister")) {
  auto tinf = tprs.Informer();
  tpr_synced_ = [tinf] { return tinf->HasSynced(); };
  // The handlers capture the shared queue and not `this`, so an event delivered after the
  // controller is gone still finds a live queue.
  auto q = queue_;
  auto enqueue_tpr = [q](const machinery::runtime::Object* o) {
    // Null comes in from the delete handler when the event carried some other kind; it is dropped
    // here without a key.
    const auto* t = o ? o->As<ext::ThirdPartyResource>() : nullptr;
    if (!t) return;
    auto kg = data::ExtractApiGroupAndKind(*t);
    // No key can be made from a name that does not split, so the error is only reported and
    // nothing is queued for this event.
    if (!kg.ok()) return machinery::util::runtime::HandleError(kg.status());
    // Every version, also those the endpoint server does not serve.
    for (const auto& v : t->Versions) q->Add(kg->group + "/" + v.Name);
  };
  auto th = std::make_shared<cache::ResourceEventHandlerFuncs>();
  th->AddFunc = [enqueue_tpr](const cache::Item& i) { enqueue_tpr(i.object()); };
  th->UpdateFunc = [enqueue_tpr](const cache::Item&, const cache::Item& n) { enqueue_tpr(n.object()); };
  th->DeleteFunc = [enqueue_tpr](const cache::Item& i) { enqueue_tpr(DeletedTPR(i)); };
  tinf->AddEventHandler(th);

  auto enqueue_crd = [q](const machinery::runtime::Object* o) {
    const auto* c = o ? o->As<crd::CustomResourceDefinition>() : nullptr;
    if (c) q->Add(c->Spec.Group + "/" + c->Spec.Version);
  };
  auto ch = std::make_shared<cache::ResourceEventHandlerFuncs>();
  ch->AddFunc = [enqueue_crd](const cache::Item& i) { enqueue_crd(i.object()); };
  ch->UpdateFunc = [enqueue_crd](const cache::Item&, const cache::Item& n) { enqueue_crd(n.object()); };
  ch->DeleteFunc = [enqueue_crd](const cache::Item& i) { enqueue_crd(DeletedCRD(i)); };
  crds.Informer()->AddEventHandler(ch);
}

base::Status Controller::HandleVersionUpdate(const std::string& group, const std::string& version) {
  // The version comes first: "example.com" and "v1" give "v1.example.com". Adding and removing use
  // this same name, so a removal meets the entry that was added.
  const std::string name = version + "." + group;
  bool wanted = false;
  auto [tprs, terr] = tpr_lister_.List(machinery::labels::Selector::Everything());
  // A failed listing returns before the registration is touched. Going on with half the picture
  // could remove a group version that is still declared.
  if (terr) return terr.ToStatus();
  for (const auto& t : tprs) {
    auto kg = data::ExtractApiGroupAndKind(*t);
    if (!kg.ok()) return kg.status();
    if (kg->group != group) continue;
    for (const auto& v : t->Versions) wanted = wanted || v.Name == version;
  }
  auto [crds, cerr] = crd_lister_.List(machinery::labels::Selector::Everything());
  if (cerr) return cerr.ToStatus();
  for (const auto& c : crds) wanted = wanted || (c->Spec.Group == group && c->Spec.Version == version);
  if (!wanted) {
    // Reached when neither lister names the group version. The removal is asked for by name,
    // whether or not this controller added it before.
    reg_->RemoveAPIServiceToSync(name);
    return base::OkStatus();
  }
  // Spec.Service is left unset, which marks the APIService as served locally and not by a remote
  // service.
  autoregister::apireg::APIService s;
  s.ObjectMeta.Name = name;
  s.Spec.Group = group;
  s.Spec.Version = version;
  s.Spec.GroupPriorityMinimum = 1000;
  s.Spec.VersionPriority = 100;
  reg_->AddAPIServiceToSync(s);
  return base::OkStatus();
}

std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> Controller::Start(int workers, std::stop_token stop) {
  return controllers::Start(
      "tpr-autoregister controller", "tpr-autoregister", workers, std::move(stop), queue_, {tpr_synced_},
      [this](const std::string& key) {
        // Splits at the last slash: "example.com/v1" gives group "example.com" and version "v1".
        // Both handlers put a slash into the key, so one is always found.
        const size_t slash = key.rfind('/');
        return HandleVersionUpdate(key.substr(0, slash), key.substr(slash + 1));
      },
      " failed with : ");
}

void Controller::Run(int workers, std::stop_token stop) {
  ::unicorv::machinery::util::runtime::HandleCrash([&] { Start(workers, std::move(stop))->Wait(); });
}

}  // namespace unicorv::pkg::master::thirdparty::tprregistration
