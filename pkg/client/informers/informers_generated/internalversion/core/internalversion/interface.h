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

class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  inf::TypedInformer<api::ComponentStatus, listers::ComponentStatusLister, CS> ComponentStatuses() const {
    return {f_, inf::NewInformer<api::ComponentStatus, CS>([](const CS& cs) { return cs.Core()->ComponentStatuses(); }),
            {::unicorv::pkg::api::kGroupName, "componentstatus"}};
  }
  inf::TypedInformer<api::ConfigMap, listers::ConfigMapLister, CS> ConfigMaps() const {
    return {f_, inf::NewInformer<api::ConfigMap, CS>([](const CS& cs) { return cs.Core()->ConfigMaps(""); }),
            {::unicorv::pkg::api::kGroupName, "configmap"}};
  }
  inf::TypedInformer<api::Endpoints, listers::EndpointsLister, CS> Endpoints() const {
    return {f_, inf::NewInformer<api::Endpoints, CS>([](const CS& cs) { return cs.Core()->Endpoints(""); }),
            {::unicorv::pkg::api::kGroupName, "endpoints"}};
  }
  inf::TypedInformer<api::Event, listers::EventLister, CS> Events() const {
    return {f_, inf::NewInformer<api::Event, CS>([](const CS& cs) { return cs.Core()->Events(""); }),
            {::unicorv::pkg::api::kGroupName, "event"}};
  }
  inf::TypedInformer<api::LimitRange, listers::LimitRangeLister, CS> LimitRanges() const {
    return {f_, inf::NewInformer<api::LimitRange, CS>([](const CS& cs) { return cs.Core()->LimitRanges(""); }),
            {::unicorv::pkg::api::kGroupName, "limitrange"}};
  }
  inf::TypedInformer<api::Namespace, listers::NamespaceLister, CS> Namespaces() const {
    return {f_, inf::NewInformer<api::Namespace, CS>([](const CS& cs) { return cs.Core()->Namespaces(); }),
            {::unicorv::pkg::api::kGroupName, "namespace"}};
  }
  inf::TypedInformer<api::Node, listers::NodeLister, CS> Nodes() const {
    return {f_, inf::NewInformer<api::Node, CS>([](const CS& cs) { return cs.Core()->Nodes(); }),
            {::unicorv::pkg::api::kGroupName, "node"}};
  }
  inf::TypedInformer<api::PersistentVolumeClaim, listers::PersistentVolumeClaimLister, CS> PersistentVolumeClaims() const {
    return {f_, inf::NewInformer<api::PersistentVolumeClaim, CS>([](const CS& cs) { return cs.Core()->PersistentVolumeClaims(""); }),
            {::unicorv::pkg::api::kGroupName, "persistentvolumeclaim"}};
  }
  inf::TypedInformer<api::PersistentVolume, listers::PersistentVolumeLister, CS> PersistentVolumes() const {
    return {f_, inf::NewInformer<api::PersistentVolume, CS>([](const CS& cs) { return cs.Core()->PersistentVolumes(); }),
            {::unicorv::pkg::api::kGroupName, "persistentvolume"}};
  }
  inf::TypedInformer<api::PodTemplate, listers::PodTemplateLister, CS> PodTemplates() const {
    return {f_, inf::NewInformer<api::PodTemplate, CS>([](const CS& cs) { return cs.Core()->PodTemplates(""); }),
            {::unicorv::pkg::api::kGroupName, "podtemplate"}};
  }
  inf::TypedInformer<api::Pod, listers::PodLister, CS> Pods() const {
    return {f_, inf::NewInformer<api::Pod, CS>([](const CS& cs) { return cs.Core()->Pods(""); }),
            {::unicorv::pkg::api::kGroupName, "pod"}};
  }
  inf::TypedInformer<api::ReplicationController, listers::ReplicationControllerLister, CS> ReplicationControllers() const {
    return {f_, inf::NewInformer<api::ReplicationController, CS>([](const CS& cs) { return cs.Core()->ReplicationControllers(""); }),
            {::unicorv::pkg::api::kGroupName, "replicationcontroller"}};
  }
  inf::TypedInformer<api::ResourceQuota, listers::ResourceQuotaLister, CS> ResourceQuotas() const {
    return {f_, inf::NewInformer<api::ResourceQuota, CS>([](const CS& cs) { return cs.Core()->ResourceQuotas(""); }),
            {::unicorv::pkg::api::kGroupName, "resourcequota"}};
  }
  inf::TypedInformer<api::Secret, listers::SecretLister, CS> Secrets() const {
    return {f_, inf::NewInformer<api::Secret, CS>([](const CS& cs) { return cs.Core()->Secrets(""); }),
            {::unicorv::pkg::api::kGroupName, "secret"}};
  }
  inf::TypedInformer<api::ServiceAccount, listers::ServiceAccountLister, CS> ServiceAccounts() const {
    return {f_, inf::NewInformer<api::ServiceAccount, CS>([](const CS& cs) { return cs.Core()->ServiceAccounts(""); }),
            {::unicorv::pkg::api::kGroupName, "serviceaccount"}};
  }
  inf::TypedInformer<api::Service, listers::ServiceLister, CS> Services() const {
    return {f_, inf::NewInformer<api::Service, CS>([](const CS& cs) { return cs.Core()->Services(""); }),
            {::unicorv::pkg::api::kGroupName, "service"}};
  }

 private:
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::core::internalversion
