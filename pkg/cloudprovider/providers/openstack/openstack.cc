/*
 * Builds the OpenStack provider and hands out its instances, zones, routes and load balancer
 * facets. Construction authenticates and finds the local instance ID, so a provider that exists
 * has both. Instances, routes and balancers are made on first successful request, kept under one
 * mutex and owned by the provider; callers get plain pointers, or null when the cloud or the
 * configuration does not support the facet. Registration ties this to the provider name, with a
 * factory that reads the configuration from a stream.
 */
#include "pkg/cloudprovider/providers/openstack/openstack.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"
#include "client/util/cert/pem.h"
#include "pkg/cloudprovider/providers/openstack/client.h"
#include "pkg/cloudprovider/providers/openstack/metrics.h"
#include "pkg/cloudprovider/providers/openstack/services.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::openstack {

// Steps scheduled as A, B are undone as B, A, so a later step is reverted while what it was built
// on still exists. After Disarm nothing runs.
Caller::~Caller() {
  if (!armed_) return;
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
}

OpenStack::~OpenStack() = default;

base::Result<std::unique_ptr<OpenStack>> OpenStack::New(const Config& config, Settings settings) {
  std::unique_ptr<OpenStack> os(new OpenStack());
  os->cfg_ = config;
  os->settings_ = std::move(settings);
  // A CA file that cannot be read or holds no certificate fails here,
  // whatever the scheme of the identity endpoint.
  if (!config.Global.CAFile.empty()) UNICORV_RETURN_IF_ERROR(::unicorv::client::util::cert::NewPool(config.Global.CAFile).status());
  os->client_ = std::make_unique<Client>(config.Global, os->settings_.request_timeout);
  UNICORV_RETURN_IF_ERROR(os->client_->Authenticate());
  // This needs cfg_ and settings_ already in place: the lookup reads the file and drive paths from
  // the settings, and the metadata service request takes its CA file from the configuration.
  UNICORV_ASSIGN_OR_RETURN(os->local_instance_id_, os->ReadInstanceID());
  return os;
}

base::Result<std::string> OpenStack::ComputeEndpoint() {
  auto compute = client_->EndpointFor("compute");
  if (!compute.ok()) base::LogWarning("Failed to find compute v2 endpoint: {}", compute.status().message());
  return compute;
}

base::Result<std::string> OpenStack::NetworkEndpoint() {
  auto network = client_->EndpointFor("network");
  if (!network.ok()) base::LogWarning("Failed to find network v2 endpoint: {}", network.status().message());
  return network;
}

// The mutex is held across the endpoint lookup so that only one object is made. A failed lookup
// stores nothing, and the next call tries again; after a success the endpoint is not looked up any
// more.
Instances* OpenStack::GetInstances() {
  UNICORV_V(4)("openstack.Instances() called");
  base::MutexLock l(facets_mu_);
  if (!instances_) {
    auto compute = ComputeEndpoint();
    if (!compute.ok()) return nullptr;
    UNICORV_V(1)("Claiming to support Instances");
    instances_ = NewInstances(this, *compute);
  }
  return instances_.get();
}

base::Result<std::vector<std::string>> OpenStack::List(const std::string& name_filter) {
  UNICORV_ASSIGN_OR_RETURN(auto compute, ComputeEndpoint());
  return ListNodeNames(*client_, compute, name_filter);
}

// The provider implements Zones itself, so the result is not a separate object and must not be
// deleted.
Zones* OpenStack::GetZones() {
  UNICORV_V(1)("Claiming to support Zones");
  return this;
}

// Only a complete success is stored. Each null return leaves routes_ empty, so an extension or
// endpoint that appears later is picked up by a later call.
Routes* OpenStack::GetRoutes() {
  UNICORV_V(4)("openstack.Routes() called");
  base::MutexLock l(facets_mu_);
  if (routes_) return routes_.get();
  auto network = NetworkEndpoint();
  if (!network.ok()) return nullptr;
  auto ext = NetworkExtensions(*client_, *network);
  if (!ext.ok()) {
    base::LogWarning("Failed to list neutron extensions: {}", ext.status().message());
    return nullptr;
  }
  if (!ext->contains("extraroute")) {
    UNICORV_V(3)("Neutron extraroute extension not found, required for Routes support");
    return nullptr;
  }
  auto compute = ComputeEndpoint();
  if (!compute.ok()) return nullptr;
  if (cfg_.Route.RouterId.empty()) {
    base::LogWarning("Error initialising Routes support: {}", ErrRouterIDNotSet().message());
    return nullptr;
  }
  UNICORV_V(1)("Claiming to support Routes");
  routes_ = NewRoutes(*client_, *compute, *network, cfg_.Route);
  return routes_.get();
}

LoadBalancer* OpenStack::GetLoadBalancer() {
  UNICORV_V(4)("openstack.LoadBalancer() called");
  auto network = NetworkEndpoint();
  if (!network.ok()) return nullptr;
  if (!ComputeEndpoint().ok()) return nullptr;
  // Without a configured version the choice follows the extensions the
  // cloud offers now, asked again on every call.
  std::string version = cfg_.LoadBalancer.LBVersion;
  if (version.empty()) {
    auto ext = NetworkExtensions(*client_, *network);
    if (!ext.ok()) {
      base::LogWarning("Failed to list neutron extensions: {}", ext.status().message());
      return nullptr;
    }
    // When both extensions are offered, v2 wins.
    version = ext->contains("lbaasv2") ? "v2" : ext->contains("lbaas") ? "v1" : "";
    if (version.empty()) {
      base::LogWarning("Failed to find neutron LBaaS extension (v1 or v2)");
      return nullptr;
    }
    UNICORV_V(3)("Using LBaaS extension {}", version);
  }
  UNICORV_V(1)("Claiming to support LoadBalancer");
  // Needed for a configured version, which skips the detection above: "v3" stops here. It also
  // lets the creation below treat whatever is not "v1" as "v2".
  if (version != "v1" && version != "v2") {
    base::LogWarning("Config error: unrecognised lb-version \"{}\"", version);
    return nullptr;
  }
  // The implementations keep nothing between calls but their clients, so
  // one of each version and endpoint serves every call, and a balancer a
  // caller holds stays valid for the provider's life.
  base::MutexLock l(facets_mu_);
  // A new key inserts a null slot, which the reference then fills. The lock is taken only here,
  // after the network requests, so they do not hold up other facets.
  std::unique_ptr<LoadBalancer>& lb = balancers_[{version, *network}];
  if (!lb) {
    lb = version == "v1" ? NewLbaasV1(*client_, *network, cfg_.LoadBalancer)
                         : NewLbaasV2(*client_, *network, cfg_.LoadBalancer,
                                      settings_.clock ? settings_.clock : &base::clock::RealClock::Get());
  }
  return lb.get();
}

// The failure domain comes from the instance's metadata and may be "", while the region is taken
// from the configuration. The doubled braces print literally, as in "{az1 region1}".
base::Result<Zone> OpenStack::GetZone() {
  UNICORV_ASSIGN_OR_RETURN(auto md, GetMetadata());
  Zone z{md.AvailabilityZone, cfg_.Global.Region};
  UNICORV_V(1)("Current zone is {{{} {}}}", z.FailureDomain, z.Region);
  return z;
}

// Repeated calls register the provider once. The factory uses default Settings and runs New, so
// creating the provider already contacts the identity service and fails if that does.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)Metrics();  // registered before the provider
    RegisterCloudProvider(kProviderName, [](std::istream* in) -> base::Result<std::unique_ptr<Interface>> {
      if (!in) return base::InvalidArgument("no OpenStack cloud provider config file given");
      UNICORV_ASSIGN_OR_RETURN(auto cfg, ReadConfig(ReadAll(*in)));
      UNICORV_ASSIGN_OR_RETURN(auto os, OpenStack::New(cfg));
      return std::unique_ptr<Interface>(std::move(os));
    });
  });
}

}  // namespace unicorv::pkg::cloudprovider::openstack
