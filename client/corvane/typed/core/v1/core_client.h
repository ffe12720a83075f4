// The core group's v1 client: the typed clients of its 16 resources and
// their hand-written operations (events in their own namespace, namespace
// finalize, node status patch, pod binding, eviction and logs, service
// proxy).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "machinery/fields/fields.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/policy/types.h"

namespace unicorv::client::corvane::typed::core::v1 {

namespace api = ::unicorv::pkg::api::v1;
namespace policy = ::unicorv::pkg::apis::policy;

using ComponentStatusInterface = ResourceClient<api::ComponentStatus, api::ComponentStatusList>;
using ConfigMapInterface = ResourceClient<api::ConfigMap, api::ConfigMapList>;
using EndpointsInterface = ResourceClient<api::Endpoints, api::EndpointsList>;
using LimitRangeInterface = ResourceClient<api::LimitRange, api::LimitRangeList>;
using PersistentVolumeInterface = ResourceClient<api::PersistentVolume, api::PersistentVolumeList, true>;
using PersistentVolumeClaimInterface =
    ResourceClient<api::PersistentVolumeClaim, api::PersistentVolumeClaimList, true>;
using PodTemplateInterface = ResourceClient<api::PodTemplate, api::PodTemplateList>;
using ReplicationControllerInterface =
    ResourceClient<api::ReplicationController, api::ReplicationControllerList, true>;
using ResourceQuotaInterface = ResourceClient<api::ResourceQuota, api::ResourceQuotaList, true>;
using SecretInterface = ResourceClient<api::Secret, api::SecretList>;
using ServiceAccountInterface = ResourceClient<api::ServiceAccount, api::ServiceAccountList>;

class EventInterface : public ResourceClient<api::Event, api::EventList> {
 public:
  using ResourceClient::ResourceClient;
  // In the event's own namespace; a client made for another namespace refuses.
  std::pair<api::Event, Error> CreateWithEventNamespace(const api::Event& event) const;
  std::pair<api::Event, Error> UpdateWithEventNamespace(const api::Event& event) const;
  std::pair<api::Event, Error> PatchWithEventNamespace(const api::Event& event, std::string data) const;
  // The events about `obj` (an object of the client scheme, or a reference).
  std::pair<api::EventList, Error> Search(const machinery::runtime::Scheme& scheme,
                                          const machinery::runtime::Object& obj) const;
  machinery::fields::Selector GetFieldSelector(const std::optional<std::string>& name,
                                                  const std::optional<std::string>& ns,
                                                  const std::optional<std::string>& kind,
                                                  const std::optional<std::string>& uid) const;
};

class NamespaceInterface : public ResourceClient<api::Namespace, api::NamespaceList, true> {
 public:
  using ResourceClient::ResourceClient;
  std::pair<api::Namespace, Error> Finalize(const api::Namespace& ns) const;
};

class NodeInterface : public ResourceClient<api::Node, api::NodeList, true> {
 public:
  using ResourceClient::ResourceClient;
  std::pair<api::Node, Error> PatchStatus(std::string_view node_name, std::string data) const;
};

class PodInterface : public ResourceClient<api::Pod, api::PodList, true> {
 public:
  using ResourceClient::ResourceClient;
  Error Bind(const api::Binding& binding) const;
  Error Evict(const policy::Eviction& eviction) const;
  // The unsent request: run it with Do, DoRaw or Stream.
  rest::Request GetLogs(std::string_view name, const api::PodLogOptions& options) const;
};

class ServiceInterface : public ResourceClient<api::Service, api::ServiceList, true> {
 public:
  using ResourceClient::ResourceClient;
  // GET .../services/<scheme:name:port>/proxy/<path>?<params>, unsent.
  rest::Request ProxyGet(std::string_view scheme, std::string_view name, std::string_view port,
                         std::string_view path, const std::map<std::string, std::string>& params) const;
};

class CoreV1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<CoreV1Client>> NewForConfig(const rest::Config& config);

  ComponentStatusInterface ComponentStatuses() const { return Cluster<ComponentStatusInterface>("componentstatuses"); }
  ConfigMapInterface ConfigMaps(std::string ns) const { return Namespaced<ConfigMapInterface>("configmaps", ns); }
  EndpointsInterface Endpoints(std::string ns) const { return Namespaced<EndpointsInterface>("endpoints", ns); }
  EventInterface Events(std::string ns) const { return Namespaced<EventInterface>("events", ns); }
  LimitRangeInterface LimitRanges(std::string ns) const { return Namespaced<LimitRangeInterface>("limitranges", ns); }
  NamespaceInterface Namespaces() const { return Cluster<NamespaceInterface>("namespaces"); }
  NodeInterface Nodes() const { return Cluster<NodeInterface>("nodes"); }
  PersistentVolumeClaimInterface PersistentVolumeClaims(std::string ns) const {
    return Namespaced<PersistentVolumeClaimInterface>("persistentvolumeclaims", ns);
  }
  PersistentVolumeInterface PersistentVolumes() const { return Cluster<PersistentVolumeInterface>("persistentvolumes"); }
  PodTemplateInterface PodTemplates(std::string ns) const { return Namespaced<PodTemplateInterface>("podtemplates", ns); }
  PodInterface Pods(std::string ns) const { return Namespaced<PodInterface>("pods", ns); }
  ReplicationControllerInterface ReplicationControllers(std::string ns) const {
    return Namespaced<ReplicationControllerInterface>("replicationcontrollers", ns);
  }
  ResourceQuotaInterface ResourceQuotas(std::string ns) const {
    return Namespaced<ResourceQuotaInterface>("resourcequotas", ns);
  }
  SecretInterface Secrets(std::string ns) const { return Namespaced<SecretInterface>("secrets", ns); }
  ServiceAccountInterface ServiceAccounts(std::string ns) const {
    return Namespaced<ServiceAccountInterface>("serviceaccounts", ns);
  }
  ServiceInterface Services(std::string ns) const { return Namespaced<ServiceInterface>("services", ns); }
};

}  // namespace unicorv::client::corvane::typed::core::v1
