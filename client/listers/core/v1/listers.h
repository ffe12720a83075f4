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
using ConfigMapNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::ConfigMap>;
class ConfigMapLister : public NamespacedLister<api::ConfigMap> {
 public:
  using NamespacedLister::NamespacedLister;
  ConfigMapNamespaceLister ConfigMaps(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using EndpointsNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::Endpoints>;
class EndpointsLister : public NamespacedLister<api::Endpoints> {
 public:
  using NamespacedLister::NamespacedLister;
  EndpointsNamespaceLister Endpoints(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using EventNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::Event>;
class EventLister : public NamespacedLister<api::Event> {
 public:
  using NamespacedLister::NamespacedLister;
  EventNamespaceLister Events(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using LimitRangeNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::LimitRange>;
class LimitRangeLister : public NamespacedLister<api::LimitRange> {
 public:
  using NamespacedLister::NamespacedLister;
  LimitRangeNamespaceLister LimitRanges(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using NamespaceLister = Lister<api::Namespace>;
using PersistentVolumeClaimNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::PersistentVolumeClaim>;
class PersistentVolumeClaimLister : public NamespacedLister<api::PersistentVolumeClaim> {
 public:
  using NamespacedLister::NamespacedLister;
  PersistentVolumeClaimNamespaceLister PersistentVolumeClaims(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using PersistentVolumeLister = Lister<api::PersistentVolume>;
using PodTemplateNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::PodTemplate>;
class PodTemplateLister : public NamespacedLister<api::PodTemplate> {
 public:
  using NamespacedLister::NamespacedLister;
  PodTemplateNamespaceLister PodTemplates(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using PodNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::Pod>;
class PodLister : public NamespacedLister<api::Pod> {
 public:
  using NamespacedLister::NamespacedLister;
  PodNamespaceLister Pods(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using ResourceQuotaNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::ResourceQuota>;
class ResourceQuotaLister : public NamespacedLister<api::ResourceQuota> {
 public:
  using NamespacedLister::NamespacedLister;
  ResourceQuotaNamespaceLister ResourceQuotas(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using SecretNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::Secret>;
class SecretLister : public NamespacedLister<api::Secret> {
 public:
  using NamespacedLister::NamespacedLister;
  SecretNamespaceLister Secrets(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using ServiceAccountNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::ServiceAccount>;
class ServiceAccountLister : public NamespacedLister<api::ServiceAccount> {
 public:
  using NamespacedLister::NamespacedLister;
  ServiceAccountNamespaceLister ServiceAccounts(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::client::listers::core::v1
