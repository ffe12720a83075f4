// The storage of every core resource built at once: the resource map the
// generic server installs under "/api/v1", and the two persisted allocation
// ranges of services that the repair loops keep in line.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "client/rest/config.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/net/port_range.h"
#include "pkg/registry/core/componentstatus/rest.h"
#include "pkg/registry/core/node/connection.h"
#include "pkg/registry/core/pod/rest/subresources.h"
#include "pkg/registry/core/pod/storage/eviction.h"
#include "pkg/registry/core/rangeallocation/registry.h"
#include "pkg/registry/core/service/ipallocator/controller/repair.h"
#include "server/registry/generic/options.h"
#include "server/registry/rest/rest.h"
#include "server/server/storage/storage_factory.h"

namespace unicorv::pkg::registry::core::rest {

namespace generic = ::unicorv::server::registry::generic;
namespace registryrest = ::unicorv::server::registry::rest;
namespace net = ::unicorv::machinery::util::net;

struct LegacyRESTStorage {
  // The persisted records behind the service address and node-port ranges.
  std::shared_ptr<rangeallocation::RangeRegistry> ServiceClusterIPAllocator;
  std::shared_ptr<rangeallocation::RangeRegistry> ServiceNodePortAllocator;
  // Path ("pods", "pods/status", ...) to its storage, for version "v1".
  std::map<std::string, std::shared_ptr<registryrest::Storage>> Resources;
  // Subresource path to the kind of its bodies, where it is not the
  // resource's own.
  std::map<std::string, machinery::runtime::schema::GroupVersionKind> SubresourceKinds;
  // Every service of every namespace, for the repair loops.
  service::ipallocator::controller::ServiceLister Services;
};

// The components "componentstatuses" probes: the controller manager, the
// scheduler and every store member of the factory ("hoard-<i>").
std::map<std::string, componentstatus::Server> ServersToValidate(const server::server::storage::StorageFactory& f);

struct LegacyRESTStorageProvider {
  // The configuration of "services", where both ranges are persisted.
  std::shared_ptr<const server::server::storage::StorageFactory> StorageFactory;
  // The transport of the pod and service proxies and of node ports other
  // than the agent's; null: the default one.
  std::shared_ptr<net::RoundTripper> ProxyTransport;
  // How node agents are reached.
  node::CorvletClientConfig Corvlet;
  base::clock::Duration EventTTL = std::chrono::hours(1);
  std::optional<net::IPNet> ServiceIPRange;
  net::PortRange ServiceNodePortRange{30000, 2768};
  // Whether autoscaling/v1 is served ("replicationControllers/scale").
  bool AutoscalingEnabled = true;
  // Whether policy/v1beta1 is served: "pods/eviction", whose budgets are
  // read and written through a policy client over LoopbackClientConfig.
  bool PolicyEnabled = false;
  std::shared_ptr<const ::unicorv::client::rest::Config> LoopbackClientConfig;
  // Makes the handlers of the pod and node connection paths; empty: the
  // upgrade-aware proxy.
  pod::rest::ProxyHandlerFactory ProxyHandlers;
  // The pod table, when table printing is installed.
  std::shared_ptr<const registryrest::TableConvertor> PodTable;

  base::Result<LegacyRESTStorage> NewLegacyRESTStorage(std::shared_ptr<const generic::RESTOptionsGetter> getter) const;
  std::string GroupName() const { return ""; }
};

}  // namespace unicorv::pkg::registry::core::rest
