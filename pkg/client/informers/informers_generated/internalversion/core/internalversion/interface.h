// The internal core informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/core/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::core::internalversion {

namespace api = ::unicorv::pkg::api;
namespace listers = ::unicorv::pkg::client::listers::core::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using ComponentStatusInformer = inf::TypedInformer<api::ComponentStatus, listers::ComponentStatusLister, CS>;
using ConfigMapInformer = inf::TypedInformer<api::ConfigMap, listers::ConfigMapLister, CS>;
using EndpointsInformer = inf::TypedInformer<api::Endpoints, listers::EndpointsLister, CS>;
using EventInformer = inf::TypedInformer<api::Event, listers::EventLister, CS>;
using LimitRangeInformer = inf::TypedInformer<api::LimitRange, listers::LimitRangeLister, CS>;
using NamespaceInformer = inf::TypedInformer<api::Namespace, listers::NamespaceLister, CS>;
using NodeInformer = inf::TypedInformer<api::Node, listers::NodeLister, CS>;
using PersistentVolumeClaimInformer = inf::TypedInformer<api::PersistentVolumeClaim, listers::PersistentVolumeClaimLister, CS>;
using PersistentVolumeInformer = inf::TypedInformer<api::PersistentVolume, listers::PersistentVolumeLister, CS>;
using PodTemplateInformer = inf::TypedInformer<api::PodTemplate, listers::PodTemplateLister, CS>;
using PodInformer = inf::TypedInformer<api::Pod, listers::PodLister, CS>;
using ReplicationControllerInformer = inf::TypedInformer<api::ReplicationController, listers::ReplicationControllerLister, CS>;
using ResourceQuotaInformer = inf::TypedInformer<api::ResourceQuota, listers::ResourceQuotaLister, CS>;
using SecretInformer = inf::TypedInformer<api::Secret, listers::SecretLister, CS>;
using ServiceAccountInformer = inf::TypedInformer<api::ServiceAccount, listers::ServiceAccountLister, CS>;
using ServiceInformer = inf::TypedInformer<api::Service, listers::ServiceLister, CS>;

class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  ComponentStatusInformer ComponentStatuses() const {
    return {f_, inf::NewInformer<api::ComponentStatus, CS>([](const CS& cs) { return cs.Core()->ComponentStatuses(); }),
            {::unicorv::pkg::api::kGroupName, "componentstatus"}};
  }
  ConfigMapInformer ConfigMaps() const {
    return {f_, inf::NewInformer<api::ConfigMap, CS>([](const CS& cs) { return cs.Core()->ConfigMaps(""); }),
            {::unicorv::pkg::api::kGroupName, "configmap"}};
  }
  EndpointsInformer Endpoints() const {
    return {f_, inf::NewInformer<api::Endpoints, CS>([](const CS& cs) { return cs.Core()->Endpoints(""); }),
            {::unicorv::pkg::api::kGroupName, "endpoints"}};
  }
  EventInformer Events() const {
    return {f_, inf::NewInformer<api::Event, CS>([](const CS& cs) { return cs.Core()->Events(""); }),
            {::unicorv::pkg::api::kGroupName, "event"}};
  }
  LimitRangeInformer LimitRanges() const {
    return {f_, inf::NewInformer<api::LimitRange, CS>([](const CS& cs) { return cs.Core()->LimitRanges(""); }),
            {::unicorv::pkg::api::kGroupName, "limitrange"}};
  }
  NamespaceInformer Namespaces() const {
    return {f_, inf::NewInformer<api::Namespace, CS>([](const CS& cs) { return cs.Core()->Namespaces(); }),
            {::unicorv::pkg::api::kGroupName, "namespace"}};
  }
  NodeInformer Nodes() const {
    return {f_, inf::NewInformer<api::Node, CS>([](const CS& cs) { return cs.Core()->Nodes(); }),
            {::unicorv::pkg::api::kGroupName, "node"}};
  }
  PersistentVolumeClaimInformer PersistentVolumeClaims() const {
    return {f_, inf::NewInformer<api::PersistentVolumeClaim, CS>([](const CS& cs) { return cs.Core()->PersistentVolumeClaims(""); }),
            {::unicorv::pkg::api::kGroupName, "persistentvolumeclaim"}};
  }
  PersistentVolumeInformer PersistentVolumes() const {
    return {f_, inf::NewInformer<api::PersistentVolume, CS>([](const CS& cs) { return cs.Core()->PersistentVolumes(); }),
            {::unicorv::pkg::api::kGroupName, "persistentvolume"}};
  }
  PodTemplateInformer PodTemplates() const {
    return {f_, inf::NewInformer<api::PodTemplate, CS>([](const CS& cs) { return cs.Core()->PodTemplates(""); }),
            {::unicorv::pkg::api::kGroupName, "podtemplate"}};
  }
  PodInformer Pods() const {
    return {f_, inf::NewInformer<api::Pod, CS>([](const CS& cs) { return cs.Core()->Pods(""); }),
            {::unicorv::pkg::api::kGroupName, "pod"}};
  }
  ReplicationControllerInformer ReplicationControllers() const {
    return {f_, inf::NewInformer<api::ReplicationController, CS>([](const CS& cs) { return cs.Core()->ReplicationControllers(""); }),
            {::unicorv::pkg::api::kGroupName, "replicationcontroller"}};
  }
  ResourceQuotaInformer ResourceQuotas() const {
    return {f_, inf::NewInformer<api::ResourceQuota, CS>([](const CS& cs) { return cs.Core()->ResourceQuotas(""); }),
            {::unicorv::pkg::api::kGroupName, "resourcequota"}};
  }
  SecretInformer Secrets() const {
    return {f_, inf::NewInformer<api::Secret, CS>([](const CS& cs) { return cs.Core()->Secrets(""); }),
            {::unicorv::pkg::api::kGroupName, "secret"}};
  }
  ServiceAccountInformer ServiceAccounts() const {
    return {f_, inf::NewInformer<api::ServiceAccount, CS>([](const CS& cs) { return cs.Core()->ServiceAccounts(""); }),
            {::unicorv::pkg::api::kGroupName, "serviceaccount"}};
  }
  ServiceInformer Services() const {
    return {f_, inf::NewInformer<api::Service, CS>([](const CS& cs) { return cs.Core()->Services(""); }),
            {::unicorv::pkg::api::kGroupName, "service"}};
  }

 private:
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::core::internalversion
