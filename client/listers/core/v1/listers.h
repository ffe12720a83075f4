// The core/v1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/api/v1/types.h"
#include "pkg/api/v1/register.h"
#include "client/listers/core/v1/expansion.h"

namespace unicorv::client::listers::core::v1 {

namespace api = ::unicorv::pkg::api::v1;

using ComponentStatusLister = Lister<api::ComponentStatus>;
class ConfigMapLister : public NamespacedLister<api::ConfigMap> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::ConfigMap> ConfigMaps(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class EndpointsLister : public NamespacedLister<api::Endpoints> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::Endpoints> Endpoints(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class EventLister : public NamespacedLister<api::Event> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::Event> Events(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class LimitRangeLister : public NamespacedLister<api::LimitRange> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::LimitRange> LimitRanges(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using NamespaceLister = Lister<api::Namespace>;
class PersistentVolumeClaimLister : public NamespacedLister<api::PersistentVolumeClaim> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::PersistentVolumeClaim> PersistentVolumeClaims(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using PersistentVolumeLister = Lister<api::PersistentVolume>;
class PodTemplateLister : public NamespacedLister<api::PodTemplate> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::PodTemplate> PodTemplates(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class PodLister : public NamespacedLister<api::Pod> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::Pod> Pods(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class ResourceQuotaLister : public NamespacedLister<api::ResourceQuota> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::ResourceQuota> ResourceQuotas(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class SecretLister : public NamespacedLister<api::Secret> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::Secret> Secrets(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class ServiceAccountLister : public NamespacedLister<api::ServiceAccount> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::ServiceAccount> ServiceAccounts(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::client::listers::core::v1
