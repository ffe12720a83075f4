#include "pkg/registry/core/rest/storage_core.h"

#include "pkg/api/types.h"
#include "pkg/registry/core/configmap/storage/storage.h"
#include "pkg/registry/core/endpoint/storage/storage.h"
#include "pkg/registry/core/event/storage/storage.h"
#include "pkg/registry/core/pod/storage/storage.h"
#include "pkg/registry/core/secret/storage/storage.h"
#include "pkg/registry/core/service/allocator/bitmap.h"
#include "pkg/registry/core/service/allocator/storage/storage.h"
#include "pkg/registry/core/service/ipallocator/allocator.h"
#include "pkg/registry/core/service/portallocator/allocator.h"
#include "pkg/registry/core/service/rest.h"
#include "pkg/registry/core/service/storage/storage.h"
#include "pkg/registry/core/serviceaccount/storage/storage.h"

namespace unicorv::pkg::registry::core::rest {

namespace allocator = ::unicorv::pkg::registry::core::service::allocator;

namespace {

// A factory of store-backed bitmaps that keeps the allocator it made.
allocator::Factory StoreBacked(std::string base_key, std::string resource,
                               const server::storage::storagebackend::Config& config,
                               std::shared_ptr<allocator::storage::Hoard>* made) {
  return [=](int64_t max, const std::string& spec) -> base::Result<std::shared_ptr<allocator::Interface>> {
    auto h = allocator::storage::NewHoard(allocator::NewAllocationMap(max, spec), base_key, {"", resource}, config);
    if (!h.ok()) return h.status();
    *made = *h;
    return std::shared_ptr<allocator::Interface>(*h);
  };
}

}  // namespace

base::Result<LegacyRESTStorage> LegacyRESTStorageProvider::NewLegacyRESTStorage(
    std::shared_ptr<const generic::RESTOptionsGetter> getter) const {
  LegacyRESTStorage out;
  auto& m = out.Resources;

  auto events = event::storage::NewREST(
      getter, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(EventTTL).count()));
  if (!events.ok()) return events.status();
  auto secrets = secret::storage::NewREST(getter);
  if (!secrets.ok()) return secrets.status();
  auto accounts = serviceaccount::storage::NewREST(getter);
  if (!accounts.ok()) return accounts.status();
  auto configmaps = configmap::storage::NewREST(getter);
  if (!configmaps.ok()) return configmaps.status();
  auto endpoints = endpoint::storage::NewREST(getter);
  if (!endpoints.ok()) return endpoints.status();

  auto pods = pod::storage::NewStorage(getter, {.budgets = DisruptionBudgets, .table = PodTable});
  if (!pods.ok()) return pods.status();

  auto services = service::storage::NewREST(getter);
  if (!services.ok()) return services.status();

  if (!ServiceIPRange) return base::InvalidArgument("service clusterIPRange is missing");
  if (StorageFactory == nullptr) return base::InvalidArgument("no storage factory for the service ranges");
  auto config = StorageFactory->NewConfig({"", "services"});
  if (!config.ok()) return config.status();

  std::shared_ptr<allocator::storage::Hoard> ip_record, port_record;
  auto ips = service::ipallocator::Range::NewAllocatorCIDRRange(
      *ServiceIPRange, StoreBacked("/ranges/serviceips", "serviceipallocations", *config, &ip_record));
  if (!ips.ok()) return ips.status();
  auto ports = service::portallocator::PortAllocator::NewPortAllocatorCustom(
      ServiceNodePortRange,
      StoreBacked("/ranges/servicenodeports", "servicenodeportallocations", *config, &port_record));
  if (!ports.ok()) return ports.status();
  out.ServiceClusterIPAllocator = ip_record;
  out.ServiceNodePortAllocator = port_record;

  auto service_rest = std::make_shared<service::REST>((*services).Service, (*services).Service, *endpoints, *ips,
                                                      *ports);
  out.Services = [store = (*services).Service]() -> std::pair<std::vector<pkg::api::Service>, registryrest::Error> {
    auto [list, err] = store->List(registryrest::Context(), nullptr);
    if (err) return {{}, err};
    return {list->As<pkg::api::ServiceList>()->Items, {}};
  };

  m["pods"] = pods->Pod;
  m["pods/status"] = pods->Status;
  m["pods/binding"] = pods->Binding;
  m["bindings"] = pods->Binding;
  if (pods->Eviction) {
    m["pods/eviction"] = pods->Eviction;
    out.SubresourceKinds["pods/eviction"] = {"policy", "v1beta1", "Eviction"};
  }
  m["services"] = service_rest;
  m["services/status"] = services->Status;
  m["endpoints"] = *endpoints;
  m["events"] = *events;
  m["secrets"] = *secrets;
  m["serviceAccounts"] = *accounts;
  m["configMaps"] = *configmaps;
  return out;
}

}  // namespace unicorv::pkg::registry::core::rest
