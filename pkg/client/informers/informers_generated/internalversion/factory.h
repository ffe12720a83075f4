// The internal shared informer factory: one informer per internal record
// type over the internal clientset; Core().InternalVersion().Pods() and so on.
#pragma once

#include "client/informers/factory_core.h"
#include "pkg/client/informers/informers_generated/internalversion/admissionregistration/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/core/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/apps/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/autoscaling/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/batch/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/certificates/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/extensions/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/networking/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/policy/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/rbac/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/settings/internalversion/interface.h"
#include "pkg/client/informers/informers_generated/internalversion/storage/internalversion/interface.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion {

using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

class SharedInformerFactory final : public ::unicorv::client::informers::InformerFactoryCore<CS> {
 public:
  using InformerFactoryCore::InformerFactoryCore;
  using Base = ::unicorv::client::informers::internalinterfaces::SharedInformerFactoryFor<CS>;

  struct AdmissionregistrationGroup {
    Base* f;
    admissionregistration::internalversion::Interface InternalVersion() const { return admissionregistration::internalversion::Interface(f); }
  };
  AdmissionregistrationGroup Admissionregistration() { return {this}; }
  struct CoreGroup {
    Base* f;
    core::internalversion::Interface InternalVersion() const { return core::internalversion::Interface(f); }
  };
  CoreGroup Core() { return {this}; }
  struct AppsGroup {
    Base* f;
    apps::internalversion::Interface InternalVersion() const { return apps::internalversion::Interface(f); }
  };
  AppsGroup Apps() { return {this}; }
  struct AutoscalingGroup {
    Base* f;
    autoscaling::internalversion::Interface InternalVersion() const { return autoscaling::internalversion::Interface(f); }
  };
  AutoscalingGroup Autoscaling() { return {this}; }
  struct BatchGroup {
    Base* f;
    batch::internalversion::Interface InternalVersion() const { return batch::internalversion::Interface(f); }
  };
  BatchGroup Batch() { return {this}; }
  struct CertificatesGroup {
    Base* f;
    certificates::internalversion::Interface InternalVersion() const { return certificates::internalversion::Interface(f); }
  };
  CertificatesGroup Certificates() { return {this}; }
  struct ExtensionsGroup {
    Base* f;
    extensions::internalversion::Interface InternalVersion() const { return extensions::internalversion::Interface(f); }
  };
  ExtensionsGroup Extensions() { return {this}; }
  struct NetworkingGroup {
    Base* f;
    networking::internalversion::Interface InternalVersion() const { return networking::internalversion::Interface(f); }
  };
  NetworkingGroup Networking() { return {this}; }
  struct PolicyGroup {
    Base* f;
    policy::internalversion::Interface InternalVersion() const { return policy::internalversion::Interface(f); }
  };
  PolicyGroup Policy() { return {this}; }
  struct RbacGroup {
    Base* f;
    rbac::internalversion::Interface InternalVersion() const { return rbac::internalversion::Interface(f); }
  };
  RbacGroup Rbac() { return {this}; }
  struct SettingsGroup {
    Base* f;
    settings::internalversion::Interface InternalVersion() const { return settings::internalversion::Interface(f); }
  };
  SettingsGroup Settings() { return {this}; }
  struct StorageGroup {
    Base* f;
    storage::internalversion::Interface InternalVersion() const { return storage::internalversion::Interface(f); }
  };
  StorageGroup Storage() { return {this}; }
};

// A factory over `client` that hands `default_resync` (0: no periodic
// resync) to every informer it makes. It makes no informer, starts nothing
// and sends no request.
inline std::shared_ptr<SharedInformerFactory> NewSharedInformerFactory(std::shared_ptr<CS> client,
                                                                       base::clock::Duration default_resync) {
  return std::make_shared<SharedInformerFactory>(std::move(client), default_resync);
}

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion
