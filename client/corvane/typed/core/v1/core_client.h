// The core group's v1 client: the typed clients of its 16 resources, with
// the hand-written operations of core/expansions.h.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/corvane/typed/core/expansions.h"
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

using EventInterface = core::EventOps<api::Event, api::EventList>;
using NamespaceInterface = core::NamespaceOps<api::Namespace, api::NamespaceList>;
using NodeInterface = core::NodeOps<api::Node, api::NodeList>;
using PodInterface = core::PodOps<api::Pod, api::PodList, api::Binding, api::PodLogOptions>;
using ServiceInterface = core::ServiceOps<api::Service, api::ServiceList>;

// An accessor builds a new typed client by value and sends nothing itself; a request goes out when
// a verb is called on the result. Cluster is for resources whose path has no namespace, Namespaced
// binds the client to ns: Nodes() addresses /api/v1/nodes, Pods("default") addresses
// /api/v1/namespaces/default/pods. The string literals become path segments, so a misspelt one
// still compiles and shows only in the request.
class CoreV1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  // Building the client can fail, so it comes back in a Result that has to be checked before the
  // pointer is taken out.
  static base::Result<std::shared_ptr<CoreV1Client>> NewForConfig(const rest::Config& config);

  ComponentStatusInterface ComponentStatuses() const { return Cluster<ComponentStatusInterface>("componentstatuses"); }
  ConfigMapInterface ConfigMaps(std::string ns) const { return Namespaced<ConfigMapInterface>("configmaps", ns); }
  EndpointsInterface Endpoints(std::string ns) const { return Namespaced<EndpointsInterface>("endpoints", ns); }
  // The client's ns limits which events it accepts: CreateWithEventNamespace through Events("a")
  // refuses an event of namespace b unsent, while Events("") takes it and posts to the event's own
  // namespace.
  EventInterface Events(std::string ns) const { return Namespaced<EventInterface>("events", ns); }
  LimitRangeInterface LimitRanges(std::string ns) const { return Namespaced<LimitRangeInterface>("limitranges", ns); }
  // A namespace is itself a cluster resource, so its name follows "namespaces" directly:
  // finalizing "team" goes to /api/v1/namespaces/team/finalize.
  NamespaceInterface Namespaces() const { return Cluster<NamespaceInterface>("namespaces"); }
  NodeInterface Nodes() const { return Cluster<NodeInterface>("nodes"); }
  PersistentVolumeClaimInterface PersistentVolumeClaims(std::string ns) const {
    return Namespaced<PersistentVolumeClaimInterface>("persistentvolumeclaims", ns);
  }
  PersistentVolumeInterface PersistentVolumes() const { return Cluster<PersistentVolumeInterface>("persistentvolumes"); }
  PodTemplateInterface PodTemplates(std::string ns) const { return Namespaced<PodTemplateInterface>("podtemplates", ns); }
  // With an empty ns, List and DeleteCollection cover every namespace at /api/v1/pods. Create,
  // Get, Update, UpdateStatus and Delete are then refused before sending, but Patch has no such
  // check and goes to /api/v1/pods/web.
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
