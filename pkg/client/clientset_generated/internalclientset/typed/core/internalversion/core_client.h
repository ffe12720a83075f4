// The internal core group client: requests in the group's preferred external
// version, answers decoded into internal objects; with the core group's
// hand-written operations (core/expansions.h).
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/core/expansions.h"
#include "client/corvane/typed/resource_client.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::core::internalversion {

namespace api = ::unicorv::pkg::api;
namespace typed = ::unicorv::client::corvane::typed;

using ComponentStatusInterface = typed::ResourceClient<api::ComponentStatus, api::ComponentStatusList>;
using ConfigMapInterface = typed::ResourceClient<api::ConfigMap, api::ConfigMapList>;
using EndpointsInterface = typed::ResourceClient<api::Endpoints, api::EndpointsList>;
using EventInterface = typed::core::EventOps<api::Event, api::EventList>;
using LimitRangeInterface = typed::ResourceClient<api::LimitRange, api::LimitRangeList>;
using NamespaceInterface = typed::core::NamespaceOps<api::Namespace, api::NamespaceList>;
using NodeInterface = typed::core::NodeOps<api::Node, api::NodeList>;
using PersistentVolumeClaimInterface = typed::ResourceClient<api::PersistentVolumeClaim, api::PersistentVolumeClaimList, true>;
using PersistentVolumeInterface = typed::ResourceClient<api::PersistentVolume, api::PersistentVolumeList, true>;
using PodTemplateInterface = typed::ResourceClient<api::PodTemplate, api::PodTemplateList>;
using PodInterface = typed::core::PodOps<api::Pod, api::PodList, api::Binding, api::PodLogOptions>;
using ReplicationControllerInterface = typed::ResourceClient<api::ReplicationController, api::ReplicationControllerList, true>;
using ResourceQuotaInterface = typed::ResourceClient<api::ResourceQuota, api::ResourceQuotaList, true>;
using SecretInterface = typed::ResourceClient<api::Secret, api::SecretList>;
using ServiceAccountInterface = typed::ResourceClient<api::ServiceAccount, api::ServiceAccountList>;
using ServiceInterface = typed::core::ServiceOps<api::Service, api::ServiceList>;

class CoreClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<CoreClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::api::kGroupName));
    return std::make_shared<CoreClient>(std::move(c), &scheme::ParameterCodec());
  }
  ComponentStatusInterface ComponentStatuses() const { return Cluster<ComponentStatusInterface>("componentstatuses"); }
  ConfigMapInterface ConfigMaps(std::string ns) const { return Namespaced<ConfigMapInterface>("configmaps", std::move(ns)); }
  EndpointsInterface Endpoints(std::string ns) const { return Namespaced<EndpointsInterface>("endpoints", std::move(ns)); }
  EventInterface Events(std::string ns) const { return Namespaced<EventInterface>("events", std::move(ns)); }
  LimitRangeInterface LimitRanges(std::string ns) const { return Namespaced<LimitRangeInterface>("limitranges", std::move(ns)); }
  NamespaceInterface Namespaces() const { return Cluster<NamespaceInterface>("namespaces"); }
  NodeInterface Nodes() const { return Cluster<NodeInterface>("nodes"); }
  PersistentVolumeClaimInterface PersistentVolumeClaims(std::string ns) const { return Namespaced<PersistentVolumeClaimInterface>("persistentvolumeclaims", std::move(ns)); }
  PersistentVolumeInterface PersistentVolumes() const { return Cluster<PersistentVolumeInterface>("persistentvolumes"); }
  PodTemplateInterface PodTemplates(std::string ns) const { return Namespaced<PodTemplateInterface>("podtemplates", std::move(ns)); }
  PodInterface Pods(std::string ns) const { return Namespaced<PodInterface>("pods", std::move(ns)); }
  ReplicationControllerInterface ReplicationControllers(std::string ns) const { return Namespaced<ReplicationControllerInterface>("replicationcontrollers", std::move(ns)); }
  ResourceQuotaInterface ResourceQuotas(std::string ns) const { return Namespaced<ResourceQuotaInterface>("resourcequotas", std::move(ns)); }
  SecretInterface Secrets(std::string ns) const { return Namespaced<SecretInterface>("secrets", std::move(ns)); }
  ServiceAccountInterface ServiceAccounts(std::string ns) const { return Namespaced<ServiceAccountInterface>("serviceaccounts", std::move(ns)); }
  ServiceInterface Services(std::string ns) const { return Namespaced<ServiceInterface>("services", std::move(ns)); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::core::internalversion
