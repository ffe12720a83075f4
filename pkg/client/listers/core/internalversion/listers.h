// The internal core listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/client/listers/core/internalversion/expansion.h"

namespace unicorv::pkg::client::listers::core::internalversion {

namespace api = ::unicorv::pkg::api;
namespace listers = ::unicorv::client::listers;

using ComponentStatusLister = listers::Lister<api::ComponentStatus>;
class ConfigMapLister : public listers::NamespacedLister<api::ConfigMap> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::ConfigMap> ConfigMaps(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class EndpointsLister : public listers::NamespacedLister<api::Endpoints> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::Endpoints> Endpoints(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class EventLister : public listers::NamespacedLister<api::Event> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::Event> Events(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class LimitRangeLister : public listers::NamespacedLister<api::LimitRange> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::LimitRange> LimitRanges(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using NamespaceLister = listers::Lister<api::Namespace>;
class PersistentVolumeClaimLister : public listers::NamespacedLister<api::PersistentVolumeClaim> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::PersistentVolumeClaim> PersistentVolumeClaims(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using PersistentVolumeLister = listers::Lister<api::PersistentVolume>;
class PodTemplateLister : public listers::NamespacedLister<api::PodTemplate> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::PodTemplate> PodTemplates(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class PodLister : public listers::NamespacedLister<api::Pod> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::Pod> Pods(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class ResourceQuotaLister : public listers::NamespacedLister<api::ResourceQuota> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::ResourceQuota> ResourceQuotas(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class SecretLister : public listers::NamespacedLister<api::Secret> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::Secret> Secrets(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class ServiceAccountLister : public listers::NamespacedLister<api::ServiceAccount> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::ServiceAccount> ServiceAccounts(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::pkg::client::listers::core::internalversion
