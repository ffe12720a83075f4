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
using ConfigMapNamespaceLister = listers::NamespaceLister<api::ConfigMap>;
// The namespaced kinds below repeat this shape: a NamespaceLister alias, then a class that
// inherits the base constructors and adds one accessor. Nodes, services and replication
// controllers are absent because expansion.h defines their listers.
class ConfigMapLister : public listers::NamespacedLister<api::ConfigMap> {
 public:
  using NamespacedLister::NamespacedLister;
  // The string is a by-value parameter, so moving it leaves a caller's named string untouched.
  ConfigMapNamespaceLister ConfigMaps(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using EndpointsNamespaceLister = listers::NamespaceLister<api::Endpoints>;
// The kind's name is already plural, so the accessor below has the same name as the type.
class EndpointsLister : public listers::NamespacedLister<api::Endpoints> {
 public:
  using NamespacedLister::NamespacedLister;
  // Inside this class the bare name Endpoints means this method; the object type has to be written
  // api::Endpoints.
  EndpointsNamespaceLister Endpoints(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using EventNamespaceLister = listers::NamespaceLister<api::Event>;
// Adds no filtering of events; the only narrowing offered here is by namespace.
class EventLister : public listers::NamespacedLister<api::Event> {
 public:
  using NamespacedLister::NamespacedLister;
  EventNamespaceLister Events(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using LimitRangeNamespaceLister = listers::NamespaceLister<api::LimitRange>;
class LimitRangeLister : public listers::NamespacedLister<api::LimitRange> {
 public:
  using NamespacedLister::NamespacedLister;
  LimitRangeNamespaceLister LimitRanges(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using NamespaceLister = listers::Lister<api::Namespace>;
using PersistentVolumeClaimNamespaceLister = listers::NamespaceLister<api::PersistentVolumeClaim>;
// The alias NamespaceLister declared above lists Namespace objects and is unrelated to the
// template listers::NamespaceLister. From that point on, the listers:: prefix is what selects the
// per-namespace template, so it must not be dropped.
class PersistentVolumeClaimLister : public listers::NamespacedLister<api::PersistentVolumeClaim> {
 public:
  using NamespacedLister::NamespacedLister;
  PersistentVolumeClaimNamespaceLister PersistentVolumeClaims(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using PersistentVolumeLister = listers::Lister<api::PersistentVolume>;
using PodTemplateNamespaceLister = listers::NamespaceLister<api::PodTemplate>;
// Templates are a separate kind from pods, with their own lister type, so the two cannot be mixed
// up at compile time.
class PodTemplateLister : public listers::NamespacedLister<api::PodTemplate> {
 public:
  using NamespacedLister::NamespacedLister;
  PodTemplateNamespaceLister PodTemplates(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using PodNamespaceLister = listers::NamespaceLister<api::Pod>;
// Has no lookups by owner or selector of its own; it offers what the generic base provides, plus
// the accessor.
class PodLister : public listers::NamespacedLister<api::Pod> {
 public:
  using NamespacedLister::NamespacedLister;
  PodNamespaceLister Pods(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using ResourceQuotaNamespaceLister = listers::NamespaceLister<api::ResourceQuota>;
// Needs no constructor of its own because it adds no fields that would need initialising.
class ResourceQuotaLister : public listers::NamespacedLister<api::ResourceQuota> {
 public:
  using NamespacedLister::NamespacedLister;
  ResourceQuotaNamespaceLister ResourceQuotas(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using SecretNamespaceLister = listers::NamespaceLister<api::Secret>;
class SecretLister : public listers::NamespacedLister<api::Secret> {
 public:
  using NamespacedLister::NamespacedLister;
  // Narrows by namespace only; it performs no access check.
  SecretNamespaceLister Secrets(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using ServiceAccountNamespaceLister = listers::NamespaceLister<api::ServiceAccount>;
class ServiceAccountLister : public listers::NamespacedLister<api::ServiceAccount> {
 public:
  using NamespacedLister::NamespacedLister;
  // Same forwarding as the other accessors; a new namespaced kind can follow this pattern.
  ServiceAccountNamespaceLister ServiceAccounts(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::pkg::client::listers::core::internalversion
