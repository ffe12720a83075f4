// The core/v1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/core/v1/listers.h"

namespace unicorv::client::informers::core::v1 {

namespace api = ::unicorv::pkg::api::v1;
namespace listers = ::unicorv::client::listers::core::v1;

using ComponentStatusInformer = TypedInformer<api::ComponentStatus, listers::ComponentStatusLister>;
using ConfigMapInformer = TypedInformer<api::ConfigMap, listers::ConfigMapLister>;
using EndpointsInformer = TypedInformer<api::Endpoints, listers::EndpointsLister>;
using EventInformer = TypedInformer<api::Event, listers::EventLister>;
using LimitRangeInformer = TypedInformer<api::LimitRange, listers::LimitRangeLister>;
using NamespaceInformer = TypedInformer<api::Namespace, listers::NamespaceLister>;
using NodeInformer = TypedInformer<api::Node, listers::NodeLister>;
using PersistentVolumeClaimInformer = TypedInformer<api::PersistentVolumeClaim, listers::PersistentVolumeClaimLister>;
using PersistentVolumeInformer = TypedInformer<api::PersistentVolume, listers::PersistentVolumeLister>;
using PodTemplateInformer = TypedInformer<api::PodTemplate, listers::PodTemplateLister>;
using PodInformer = TypedInformer<api::Pod, listers::PodLister>;
using ReplicationControllerInformer = TypedInformer<api::ReplicationController, listers::ReplicationControllerLister>;
using ResourceQuotaInformer = TypedInformer<api::ResourceQuota, listers::ResourceQuotaLister>;
using SecretInformer = TypedInformer<api::Secret, listers::SecretLister>;
using ServiceAccountInformer = TypedInformer<api::ServiceAccount, listers::ServiceAccountLister>;
using ServiceInformer = TypedInformer<api::Service, listers::ServiceLister>;

// Each method joins three things for one kind: the factory pointer f_, a maker that NewInformer
// builds around a client call, and the group and singular word that the lister puts into its
// not-found errors. The factory's InformerFor runs the maker only while it holds no informer for
// that record type, so a second call leads to the same informer and cache. Namespaced kinds pass
// "", which takes in all namespaces with one list and watch; cluster-scoped kinds pass nothing.
class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  ComponentStatusInformer ComponentStatuses() const {
    // Cluster-scoped, so a reader calls Lister().Get("x") with no namespace step in between.
    return {f_, NewInformer<api::ComponentStatus>([](const corvane::Clientset& cs) { return cs.CoreV1()->ComponentStatuses(); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "componentstatus"}};
  }
  ConfigMapInformer ConfigMaps() const {
    // One cache holds the config maps of all namespaces; Lister().ConfigMaps("ns") narrows a read
    // to one of them.
    return {f_, NewInformer<api::ConfigMap>([](const corvane::Clientset& cs) { return cs.CoreV1()->ConfigMaps(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "configmap"}};
  }
  // The method shares its name with the record type, so inside this class the type has to be
  // written with its qualifier, as api::Endpoints.
  EndpointsInformer Endpoints() const {
    // The singular word equals the plural here, so a miss reads: endpoints "x" not found.
    return {f_, NewInformer<api::Endpoints>([](const corvane::Clientset& cs) { return cs.CoreV1()->Endpoints(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "endpoints"}};
  }
  EventInformer Events() const {
    // The core group's name is empty, so a miss has no dot and group after the word: event "x" not
    // found, where the apps group gives deployment.apps "x" not found.
    return {f_, NewInformer<api::Event>([](const corvane::Clientset& cs) { return cs.CoreV1()->Events(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "event"}};
  }
  LimitRangeInformer LimitRanges() const {
    return {f_, NewInformer<api::LimitRange>([](const corvane::Clientset& cs) { return cs.CoreV1()->LimitRanges(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "limitrange"}};
  }
  NamespaceInformer Namespaces() const {
    // A namespace does not itself live in one, hence the call without an argument.
    return {f_, NewInformer<api::Namespace>([](const corvane::Clientset& cs) { return cs.CoreV1()->Namespaces(); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "namespace"}};
  }
  NodeInformer Nodes() const {
    // The cache carries the namespace index although nodes have no namespace; looking up "" in it
    // succeeds.
    return {f_, NewInformer<api::Node>([](const corvane::Clientset& cs) { return cs.CoreV1()->Nodes(); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "node"}};
  }
  PersistentVolumeClaimInformer PersistentVolumeClaims() const {
    // Claims are namespaced while volumes are not, so this call takes "" and the one in
    // PersistentVolumes takes nothing. Swapping the two forms would not fit the kinds.
    return {f_, NewInformer<api::PersistentVolumeClaim>([](const corvane::Clientset& cs) { return cs.CoreV1()->PersistentVolumeClaims(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "persistentvolumeclaim"}};
  }
  PersistentVolumeInformer PersistentVolumes() const {
    return {f_, NewInformer<api::PersistentVolume>([](const corvane::Clientset& cs) { return cs.CoreV1()->PersistentVolumes(); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "persistentvolume"}};
  }
  PodTemplateInformer PodTemplates() const {
    return {f_, NewInformer<api::PodTemplate>([](const corvane::Clientset& cs) { return cs.CoreV1()->PodTemplates(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "podtemplate"}};
  }
  PodInformer Pods() const {
    // The list goes to /api/v1/pods and asks for resourceVersion=0; the watch then goes on from
    // the version the list returned, for example 10.
    return {f_, NewInformer<api::Pod>([](const corvane::Clientset& cs) { return cs.CoreV1()->Pods(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "pod"}};
  }
  ReplicationControllerInformer ReplicationControllers() const {
    return {f_, NewInformer<api::ReplicationController>([](const corvane::Clientset& cs) { return cs.CoreV1()->ReplicationControllers(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "replicationcontroller"}};
  }
  ResourceQuotaInformer ResourceQuotas() const {
    return {f_, NewInformer<api::ResourceQuota>([](const corvane::Clientset& cs) { return cs.CoreV1()->ResourceQuotas(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "resourcequota"}};
  }
  SecretInformer Secrets() const {
    // The cache holds the secrets of all namespaces, even for a caller that reads just one of
    // them.
    return {f_, NewInformer<api::Secret>([](const corvane::Clientset& cs) { return cs.CoreV1()->Secrets(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "secret"}};
  }
  ServiceAccountInformer ServiceAccounts() const {
    return {f_, NewInformer<api::ServiceAccount>([](const corvane::Clientset& cs) { return cs.CoreV1()->ServiceAccounts(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "serviceaccount"}};
  }
  ServiceInformer Services() const {
    return {f_, NewInformer<api::Service>([](const corvane::Clientset& cs) { return cs.CoreV1()->Services(""); }),
            {::unicorv::pkg::api::v1::SchemeGroupVersion().Group, "service"}};
  }
};

}  // namespace unicorv::client::informers::core::v1
