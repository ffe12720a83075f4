// The reads and writes the cluster's admission plugins make, as narrow
// interfaces: the assembly implements them over the shared informers'
// caches and the loopback client, tests over fakes.
//
// The assembly hands them over as one `Sources` bundle through the cluster
// initializer's internal informer factory; each plugin takes the members it
// needs and reports the missing ones when validated.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machinery/util/errors/errors.h"
#include "pkg/api/types.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/settings/types.h"
#include "pkg/apis/storage/types.h"
#include "pkg/corvapiserver/admission/initializer.h"
#include "server/admission/configuration/managers.h"
#include "server/endpoints/request/context.h"

namespace unicorv::plugin::pkg::admission::listers {

namespace api = ::unicorv::pkg::api;
namespace request = server::endpoints::request;
using Error = machinery::util::errors::Error;

// A value or the error that kept it (a NotFound status error when absent).
template <typename T>
struct Got {
  T value{};
  Error err;
};

// Cached reads: safe from any thread, never block.
class LimitRangeLister {
 public:
  virtual ~LimitRangeLister() = default;
  virtual Got<std::vector<api::LimitRange>> List(const std::string& ns) const = 0;
};

class ServiceAccountLister {
 public:
  virtual ~ServiceAccountLister() = default;
  virtual Got<api::ServiceAccount> Get(const std::string& ns, const std::string& name) const = 0;
};

class SecretLister {
 public:
  virtual ~SecretLister() = default;
  virtual Got<std::vector<api::Secret>> List(const std::string& ns) const = 0;
};

class StorageClassLister {
 public:
  virtual ~StorageClassLister() = default;
  virtual Got<std::vector<::unicorv::pkg::apis::storage::StorageClass>> List() const = 0;
};

class PodPresetLister {
 public:
  virtual ~PodPresetLister() = default;
  virtual Got<std::vector<::unicorv::pkg::apis::settings::PodPreset>> List(const std::string& ns) const = 0;
};

class PodSecurityPolicyLister {
 public:
  virtual ~PodSecurityPolicyLister() = default;
  virtual Got<std::vector<::unicorv::pkg::apis::extensions::PodSecurityPolicy>> List() const = 0;
};

class QuotaLister {
 public:
  virtual ~QuotaLister() = default;
  virtual Got<std::vector<api::ResourceQuota>> List(const std::string& ns) const = 0;
};

// Live reads and writes through the loopback client.
class QuotaStore {
 public:
  virtual ~QuotaStore() = default;
  // The namespace's quotas as stored now (each with its resourceVersion).
  virtual Got<std::vector<api::ResourceQuota>> List(const request::Context& ctx, const std::string& ns) = 0;
  // Writes the quota's status only if the stored quota still has the given
  // resourceVersion; a Conflict status error otherwise.
  virtual Got<api::ResourceQuota> UpdateStatus(const request::Context& ctx, const api::ResourceQuota& quota) = 0;
};

class PodGetter {
 public:
  virtual ~PodGetter() = default;
  virtual Got<api::Pod> Get(const request::Context& ctx, const std::string& ns, const std::string& name) = 0;
};

class NamespaceClient {
 public:
  virtual ~NamespaceClient() = default;
  virtual Got<api::Namespace> Get(const request::Context& ctx, const std::string& name) = 0;
  // An AlreadyExists status error when it exists.
  virtual Error Create(const request::Context& ctx, const api::Namespace& ns) = 0;
};

// What the assembly offers; absent members stay null.
struct Sources : ::unicorv::pkg::corvapiserver::admission::InternalInformerFactory {
  std::shared_ptr<const LimitRangeLister> limit_ranges;
  std::shared_ptr<const ServiceAccountLister> service_accounts;
  std::shared_ptr<const SecretLister> secrets;
  std::shared_ptr<const StorageClassLister> storage_classes;
  std::shared_ptr<const PodPresetLister> pod_presets;
  // With its own sync flag: only its plugin waits for it.
  std::shared_ptr<const PodSecurityPolicyLister> pod_security_policies;
  std::function<bool()> pod_security_policies_synced;
  std::shared_ptr<QuotaStore> quotas;
  // The cached quotas, with their own sync flag; trusted only once synced.
  std::shared_ptr<const QuotaLister> quota_lister;
  std::function<bool()> quotas_synced;
  std::shared_ptr<PodGetter> pods;
  std::shared_ptr<NamespaceClient> namespaces;
  std::shared_ptr<server::admission::configuration::ExternalAdmissionHookConfigurationLister> admission_hooks;
  std::shared_ptr<server::admission::configuration::InitializerConfigurationLister> initializer_configurations;
  // True once the caches above synced; null: at once.
  std::function<bool()> synced;
};

// The bundle inside the initializer's handle, or null when the handle is
// something else.
inline std::shared_ptr<Sources> SourcesOf(
    const std::shared_ptr<::unicorv::pkg::corvapiserver::admission::InternalInformerFactory>& factory) {
  return std::dynamic_pointer_cast<Sources>(factory);
}

// Base for the plugins that read through Sources: keeps the bundle and
// answers the initializer's contract.
class WantsSources : public ::unicorv::pkg::corvapiserver::admission::WantsInternalCorvInformerFactory {
 public:
  void SetInternalCorvInformerFactory(
      std::shared_ptr<::unicorv::pkg::corvapiserver::admission::InternalInformerFactory> factory) override {
    if (auto s = SourcesOf(factory)) SetSources(std::move(s));
  }
  virtual void SetSources(std::shared_ptr<Sources> sources) = 0;
};

}  // namespace unicorv::plugin::pkg::admission::listers

namespace unicorv::plugin::pkg::admission::listers {

// The pod of a write to pods themselves (no subresource), or null.
inline api::Pod* PodOf(const server::admission::Attributes& a) {
  if (!a.GetSubresource().empty() || !a.GetResource().Group.empty() || a.GetResource().Resource != "pods") {
    return nullptr;
  }
  return a.GetObject() ? a.GetObject()->As<api::Pod>() : nullptr;
}

}  // namespace unicorv::plugin::pkg::admission::listers
