// The core/v1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/core/v1/listers.h"

namespace unicorv::client::informers::core::v1 {

namespace api = ::unicorv::pkg::api::v1;
namespace listers = ::unicorv::client::listers::core::v1;

class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  TypedInformer<api::ComponentStatus, listers::ComponentStatusLister> ComponentStatuses() const {
    return {f_, NewInformer<api::ComponentStatus>([](const corvane::Clientset& cs) { return cs.CoreV1()->ComponentStatuses(); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "componentstatus"}};
  }
  TypedInformer<api::ConfigMap, listers::ConfigMapLister> ConfigMaps() const {
    return {f_, NewInformer<api::ConfigMap>([](const corvane::Clientset& cs) { return cs.CoreV1()->ConfigMaps(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "configmap"}};
  }
  TypedInformer<api::Endpoints, listers::EndpointsLister> Endpoints() const {
    return {f_, NewInformer<api::Endpoints>([](const corvane::Clientset& cs) { return cs.CoreV1()->Endpoints(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "endpoints"}};
  }
  TypedInformer<api::Event, listers::EventLister> Events() const {
    return {f_, NewInformer<api::Event>([](const corvane::Clientset& cs) { return cs.CoreV1()->Events(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "event"}};
  }
  TypedInformer<api::LimitRange, listers::LimitRangeLister> LimitRanges() const {
    return {f_, NewInformer<api::LimitRange>([](const corvane::Clientset& cs) { return cs.CoreV1()->LimitRanges(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "limitrange"}};
  }
  TypedInformer<api::Namespace, listers::NamespaceLister> Namespaces() const {
    return {f_, NewInformer<api::Namespace>([](const corvane::Clientset& cs) { return cs.CoreV1()->Namespaces(); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "namespace"}};
  }
  TypedInformer<api::Node, listers::NodeLister> Nodes() const {
    return {f_, NewInformer<api::Node>([](const corvane::Clientset& cs) { return cs.CoreV1()->Nodes(); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "node"}};
  }
  TypedInformer<api::PersistentVolumeClaim, listers::PersistentVolumeClaimLister> PersistentVolumeClaims() const {
    return {f_, NewInformer<api::PersistentVolumeClaim>([](const corvane::Clientset& cs) { return cs.CoreV1()->PersistentVolumeClaims(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "persistentvolumeclaim"}};
  }
  TypedInformer<api::PersistentVolume, listers::PersistentVolumeLister> PersistentVolumes() const {
    return {f_, NewInformer<api::PersistentVolume>([](const corvane::Clientset& cs) { return cs.CoreV1()->PersistentVolumes(); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "persistentvolume"}};
  }
  TypedInformer<api::PodTemplate, listers::PodTemplateLister> PodTemplates() const {
    return {f_, NewInformer<api::PodTemplate>([](const corvane::Clientset& cs) { return cs.CoreV1()->PodTemplates(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "podtemplate"}};
  }
  TypedInformer<api::Pod, listers::PodLister> Pods() const {
    return {f_, NewInformer<api::Pod>([](const corvane::Clientset& cs) { return cs.CoreV1()->Pods(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "pod"}};
  }
  TypedInformer<api::ReplicationController, listers::ReplicationControllerLister> ReplicationControllers() const {
    return {f_, NewInformer<api::ReplicationController>([](const corvane::Clientset& cs) { return cs.CoreV1()->ReplicationControllers(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "replicationcontroller"}};
  }
  TypedInformer<api::ResourceQuota, listers::ResourceQuotaLister> ResourceQuotas() const {
    return {f_, NewInformer<api::ResourceQuota>([](const corvane::Clientset& cs) { return cs.CoreV1()->ResourceQuotas(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "resourcequota"}};
  }
  TypedInformer<api::Secret, listers::SecretLister> Secrets() const {
    return {f_, NewInformer<api::Secret>([](const corvane::Clientset& cs) { return cs.CoreV1()->Secrets(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "secret"}};
  }
  TypedInformer<api::ServiceAccount, listers::ServiceAccountLister> ServiceAccounts() const {
    return {f_, NewInformer<api::ServiceAccount>([](const corvane::Clientset& cs) { return cs.CoreV1()->ServiceAccounts(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "serviceaccount"}};
  }
  TypedInformer<api::Service, listers::ServiceLister> Services() const {
    return {f_, NewInformer<api::Service>([](const corvane::Clientset& cs) { return cs.CoreV1()->Services(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "service"}};
  }
};

}  // namespace unicorv::client::informers::core::v1
