// The shared informer factory: at most one shared informer per record type
// for one clientset, started on request, with a wait for their first lists.
//
//   auto f = informers::NewSharedInformerFactory(clientset, std::chrono::minutes(10));
//   auto pods = f->Core().V1().Pods();
//   pods.Informer()->AddEventHandler(handler);
//   f->Start(stop);
//   f->WaitForCacheSync(stop);
//   auto [pod, err] = pods.Lister().Pods("default").Get("web");
//
// Thread safety: every call from any thread. Informers keep running until
// the stop given to Start, or until the factory goes.
#pragma once

#include "client/informers/factory_core.h"
#include "client/informers/core/v1/interface.h"
#include "client/informers/admissionregistration/v1alpha1/interface.h"
#include "client/informers/apps/v1beta1/interface.h"
#include "client/informers/autoscaling/v1/interface.h"
#include "client/informers/autoscaling/v2alpha1/interface.h"
#include "client/informers/batch/v1/interface.h"
#include "client/informers/batch/v2alpha1/interface.h"
#include "client/informers/certificates/v1beta1/interface.h"
#include "client/informers/extensions/v1beta1/interface.h"
#include "client/informers/networking/v1/interface.h"
#include "client/informers/policy/v1beta1/interface.h"
#include "client/informers/rbac/v1alpha1/interface.h"
#include "client/informers/rbac/v1beta1/interface.h"
#include "client/informers/settings/v1alpha1/interface.h"
#include "client/informers/storage/v1/interface.h"
#include "client/informers/storage/v1beta1/interface.h"

namespace unicorv::client::informers {

// The group accessors: Core().V1() and so on. A group also registers and
// starts informers, passing both straight to the factory.
#define UNICORV_GROUP_BEGIN(Name)                                                                          \
  struct Name##Group {                                                                                     \
    internalinterfaces::SharedInformerFactory* f;                                                          \
    std::shared_ptr<tools::cache::SharedIndexInformer> InformerFor(                                        \
        const machinery::reflect::TypeInfo* type, const internalinterfaces::NewInformerFunc& make) const { \
      return f->InformerFor(type, make);                                                                   \
    }                                                                                                      \
    void Start(std::stop_token stop) const { f->Start(stop); }
#define UNICORV_GROUP_VERSION(Version, ns) \
  ns::Interface Version() const { return ns::Interface(f); }
#define UNICORV_GROUP_END };

class SharedInformerFactory final : public InformerFactoryCore<corvane::Clientset> {
 public:
  using InformerFactoryCore::InformerFactoryCore;

  UNICORV_GROUP_BEGIN(Admissionregistration) UNICORV_GROUP_VERSION(V1alpha1, admissionregistration::v1alpha1) UNICORV_GROUP_END
  UNICORV_GROUP_BEGIN(Apps) UNICORV_GROUP_VERSION(V1beta1, apps::v1beta1) UNICORV_GROUP_END
  UNICORV_GROUP_BEGIN(Autoscaling) UNICORV_GROUP_VERSION(V1, autoscaling::v1) UNICORV_GROUP_VERSION(V2alpha1, autoscaling::v2alpha1) UNICORV_GROUP_END
  UNICORV_GROUP_BEGIN(Batch) UNICORV_GROUP_VERSION(V1, batch::v1) UNICORV_GROUP_VERSION(V2alpha1, batch::v2alpha1) UNICORV_GROUP_END
  UNICORV_GROUP_BEGIN(Certificates) UNICORV_GROUP_VERSION(V1beta1, certificates::v1beta1) UNICORV_GROUP_END
  UNICORV_GROUP_BEGIN(Core) UNICORV_GROUP_VERSION(V1, core::v1) UNICORV_GROUP_END
  UNICORV_GROUP_BEGIN(Extensions) UNICORV_GROUP_VERSION(V1beta1, extensions::v1beta1) UNICORV_GROUP_END
  UNICORV_GROUP_BEGIN(Networking) UNICORV_GROUP_VERSION(V1, networking::v1) UNICORV_GROUP_END
  UNICORV_GROUP_BEGIN(Policy) UNICORV_GROUP_VERSION(V1beta1, policy::v1beta1) UNICORV_GROUP_END
  UNICORV_GROUP_BEGIN(Rbac) UNICORV_GROUP_VERSION(V1alpha1, rbac::v1alpha1) UNICORV_GROUP_VERSION(V1beta1, rbac::v1beta1) UNICORV_GROUP_END
  UNICORV_GROUP_BEGIN(Settings) UNICORV_GROUP_VERSION(V1alpha1, settings::v1alpha1) UNICORV_GROUP_END
  UNICORV_GROUP_BEGIN(Storage) UNICORV_GROUP_VERSION(V1, storage::v1) UNICORV_GROUP_VERSION(V1beta1, storage::v1beta1) UNICORV_GROUP_END

  AdmissionregistrationGroup Admissionregistration() { return {this}; }
  AppsGroup Apps() { return {this}; }
  AutoscalingGroup Autoscaling() { return {this}; }
  BatchGroup Batch() { return {this}; }
  CertificatesGroup Certificates() { return {this}; }
  CoreGroup Core() { return {this}; }
  ExtensionsGroup Extensions() { return {this}; }
  NetworkingGroup Networking() { return {this}; }
  PolicyGroup Policy() { return {this}; }
  RbacGroup Rbac() { return {this}; }
  SettingsGroup Settings() { return {this}; }
  StorageGroup Storage() { return {this}; }

};

// A factory over `client` that hands `default_resync` (0: no periodic
// resync) to every informer it makes. It makes no informer and starts
// nothing.
inline std::shared_ptr<SharedInformerFactory> NewSharedInformerFactory(std::shared_ptr<corvane::Clientset> client,
                                                                       base::clock::Duration default_resync) {
  return std::make_shared<SharedInformerFactory>(std::move(client), default_resync);
}

#undef UNICORV_GROUP_BEGIN
#undef UNICORV_GROUP_VERSION
#undef UNICORV_GROUP_END

}  // namespace unicorv::client::informers
