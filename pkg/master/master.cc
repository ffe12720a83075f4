/*
 * Assembles the core API server from a Config. New first fills the defaults, then builds the
 * generic server and adds to it in turn the core group under "/api", the other groups from a list
 * of storage providers, the tunnels and the CA registration hook. Core storage comes before the
 * bootstrap controller, which works on the allocators that storage hands out. The providers'
 * storage is built completely before the first of their groups is installed. An error ends the
 * assembly, while a disabled group, or one whose provider yields nothing to serve, is merely left
 * out.
 */
#include "pkg/master/master.h"

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/docs.h"
#include "pkg/master/rbac_provider.h"
#include "pkg/printers/storage/storage.h"
#include "pkg/routes/routes.h"
#include "pkg/util/node/node.h"
#include "pkg/registry/admissionregistration/rest/storage_admissionregistration.h"
#include "pkg/registry/apps/rest/storage_apps.h"
#include "pkg/registry/authentication/rest/storage_authentication.h"
#include "pkg/registry/authorization/rest/storage_authorization.h"
#include "pkg/registry/autoscaling/rest/storage_autoscaling.h"
#include "pkg/registry/batch/rest/storage_batch.h"
#include "pkg/registry/certificates/rest/storage_certificates.h"
#include "pkg/registry/core/replicationcontroller/storage/storage.h"
#include "pkg/registry/core/rest/storage_core.h"
#include "pkg/registry/extensions/rest/storage_extensions.h"
#include "pkg/registry/networking/rest/storage_networking.h"
#include "pkg/registry/policy/rest/storage_policy.h"
#include "pkg/registry/settings/rest/storage_settings.h"
#include "pkg/registry/storage/rest/storage_storage.h"

namespace unicorv::pkg::master {
namespace {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace corerest = ::unicorv::pkg::registry::core::rest;
namespace schema = ::unicorv::machinery::runtime::schema;
using base::strings::Quote;

std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> APICodecs() {
  // Aliases an empty owner, so the pointer takes no ownership and never deletes the codecs. The
  // object behind api::Codecs() has to outlive the holders of this pointer.
  return {std::shared_ptr<void>(), &api::Codecs()};
}

gs::APIGroupInfo GroupInfo(const std::string& group) {
  return gs::NewDefaultAPIGroupInfo(group, api::Registry(), &api::Scheme(), &api::ParameterCodec(), APICodecs());
}

// The address `offset` places after the range's own.
base::Result<std::string> AddressAt(const net::IPNet& range, uint64_t offset) {
  net::IP ip;
  if (range.ip.is_v4()) {
    ip = boost::asio::ip::address_v4(range.ip.to_v4().to_uint() + static_cast<uint32_t>(offset));
  } else {
    auto bytes = range.ip.to_v6().to_bytes();
    uint64_t carry = offset;
    // Adds the offset byte by byte from the last byte up, with the overflow of each byte passed on
    // in carry. For fd00::ff plus 1, byte 15 becomes 0x100, stores 0x00 and carries 1 into byte
    // 14, which gives fd00::100. The loop ends as soon as nothing is left to carry.
    for (int i = 15; i >= 0 && carry; --i) {
      uint64_t v = bytes[i] + (carry & 0xff);
      bytes[i] = static_cast<uint8_t>(v);
      carry = (carry >> 8) + (v >> 8);
    }
    ip = boost::asio::ip::address_v6(bytes);
  }
  if (!range.Contains(ip)) {
    return base::InvalidArgument("can't allocate " + ip.to_string() + " outside the service range " +
                                 range.String());
  }
  return ip.to_string();
}

}  // namespace

base::Result<std::pair<net::IPNet, std::string>> DefaultServiceIPRange(std::optional<net::IPNet> range) {
  if (!range) {
    base::LogInfo("Network range for service cluster IPs is unspecified. Defaulting to {}.", "10.0.0.0/24");
    range = net::ParseCIDR("10.0.0.0/24")->net;
  }
  // The number of address bits the prefix leaves free: a /24 in IPv4 leaves 8, so 256 addresses.
  // The upper limit is tested first because an IPv6 range can leave up to 128 bits, too many for
  // the 64-bit shift that follows. At the lower end an IPv4 /29 with 8 addresses passes and a /30
  // with 4 is refused.
  int host_bits = (range->ipv4 ? 32 : 128) - range->prefix;
  // Ranges of 2^31 addresses or more are refused: the allocators count in
  // 32-bit steps.
  if (host_bits >= 31) {
    return base::InvalidArgument("The service cluster IP range is too large: " + range->String());
  }
  if ((int64_t{1} << host_bits) < 8) {
    return base::InvalidArgument("The service cluster IP range must be at least 8 IP addresses");
  }
  UNICORV_ASSIGN_OR_RETURN(std::string ip, AddressAt(*range, 1));
  UNICORV_V(4)("Setting service IP to {} (read-write).", Quote(ip));
  return std::pair{*range, ip};
}

std::shared_ptr<gstorage::ResourceConfig> DefaultAPIResourceConfigSource() {
  auto c = std::make_shared<gstorage::ResourceConfig>();
  // New asks the configured source about each group and skips a provider whose group has nothing
  // enabled, so with this default a group missing here is not served. The autoscaling v1 and
  // policy v1beta1 entries also turn on the matching flags of the core storage.
  c->EnableVersions({{"", "v1"},
                     {"extensions", "v1beta1"},
                     {"batch", "v1"},
                     {"authentication.cvz.internal", "v1"},
                     {"authentication.cvz.internal", "v1beta1"},
                     {"autoscaling", "v1"},
                     {"apps", "v1beta1"},
                     {"policy", "v1beta1"},
                     {"rbac.authorization.cvz.internal", "v1beta1"},
                     {"rbac.authorization.cvz.internal", "v1alpha1"},
                     {"settings.cvz.internal", "v1alpha1"},
                     {"storage.cvz.internal", "v1"},
                     {"storage.cvz.internal", "v1beta1"},
                     {"certificates.cvz.internal", "v1beta1"},
                     {"authorization.cvz.internal", "v1"},
                     {"authorization.cvz.internal", "v1beta1"},
                     {"networking.cvz.internal", "v1"}});
  std::vector<schema::GroupVersionResource> ext;
  for (const char* r : {"daemonsets", "deployments", "ingresses", "networkpolicies", "replicasets",
                        "thirdpartyresources", "podsecuritypolicies"}) {
    ext.push_back({"extensions", "v1beta1", r});
  }
  c->EnableResources(ext);
  return c;
}

base::Status Complete(Config& c) {
  // A range the caller gave is checked here as well, even when the caller also gave the service
  // address. On failure `c` is still unchanged, as the helper works on a copy of the range.
  auto defaulted = DefaultServiceIPRange(c.ServiceIPRange);
  if (!defaulted.ok()) return defaulted.status().WithContext("Error determining service IP ranges");
  if (!c.ServiceIPRange) c.ServiceIPRange = defaulted->first;
  if (c.APIServerServiceIP.empty()) c.APIServerServiceIP = defaulted->second;
  if (c.ServiceNodePortRange.Size == 0) {
    // A start and a size, not a start and an end: 2768 ports from 30000 on make 32767 the last
    // one.
    c.ServiceNodePortRange = {30000, 2768};
    base::LogInfo("Node port range unspecified. Defaulting to {}.", c.ServiceNodePortRange.String());
  }
  // UI support can only take the Swagger UI away. It does not switch it on when the generic
  // configuration has it off.
  c.GenericConfig->EnableSwaggerUI = c.GenericConfig->EnableSwaggerUI && c.EnableUISupport;
  if (c.EndpointInterval == base::clock::Duration{}) c.EndpointInterval = std::chrono::seconds(10);
  c.GenericConfig->EnableMetrics = true;
  return base::OkStatus();
}

tunneler::AddressFunc NodeExternalAddresses(std::shared_ptr<const CoreClient> client) {
  // The nodes are listed anew at each call, so a caller that asks again sees nodes that came or
  // went. The closure shares the client and so keeps it alive. An empty node list gives an empty
  // result, not an error.
  return [client]() -> base::Result<std::vector<std::string>> {
    auto [nodes, err] = client->Nodes().List({});
    if (err) return base::Unavailable(err.Text());
    std::vector<std::string> out;
    for (const auto& n : nodes.Items) {
      UNICORV_ASSIGN_OR_RETURN(std::string addr, pkg::util::node::GetPreferredNodeAddress(n, {"ExternalIP"}));
      out.push_back(std::move(addr));
    }
    return out;
  };
}

namespace {

// The tunnels follow the nodes' external addresses; their sync is checked
// as "SSH Tunnel Check".
base::Status InstallTunneler(gs::GenericAPIServer& server, const std::shared_ptr<tunneler::Tunneler>& t,
                             std::shared_ptr<const CoreClient> client) {
  t->Run(NodeExternalAddresses(std::move(client)));
  return server.AddHealthzChecks({tunneler::TunnelSyncHealthChecker(t)});
}

}  // namespace

base::Status AddPostStartHook(gs::GenericAPIServer& server, const std::string& name, gs::PostStartHookFunc hook) {
  return server.AddPostStartHook(name, std::move(hook)).WithContext("Error registering PostStartHook " + Quote(name));
}

base::Status AddProviderPostStartHook(gs::GenericAPIServer& server, const groupkind::RESTStorageProvider& provider) {
  // Hooks are an optional second interface of a provider, found by the cast; a null result means
  // that the provider offers none and is no error. A hook that is offered but cannot be built is
  // one.
  const auto* offers = dynamic_cast<const gs::PostStartHookProvider*>(&provider);
  if (offers == nullptr) return base::OkStatus();
  auto hook = offers->PostStartHook();
  if (!hook.ok()) return hook.status().WithContext("Error building PostStartHook");
  return AddPostStartHook(server, hook->first, std::move(hook->second));
}

base::Result<std::shared_ptr<Master>> New(Config c, std::shared_ptr<const gs::DelegationTarget> delegate) {
  // Has to come first: the code below dereferences c.ServiceIPRange and uses the service address
  // and node port range without checking them again.
  UNICORV_RETURN_IF_ERROR(Complete(c));
  // Completing consumes the generic configuration the caller passed in, so from here on its
  // settings are reached through `g`, not through c.GenericConfig.
  auto completed = std::move(*c.GenericConfig).Complete();
  auto& g = *completed.config;
  {
    auto d = std::make_shared<::unicorv::server::endpoints::discovery::DefaultAddresses>();
    d->DefaultAddress = g.ExternalAddress;
    d->CIDRRules.push_back({*c.ServiceIPRange,
                            net::JoinHostPort(c.APIServerServiceIP, std::to_string(c.APIServerServicePort))});
    g.DiscoveryAddresses = d;
  }
  auto loopback = g.LoopbackClientConfig;
  // Checked before the server is built, because the core client made from it serves the endpoint
  // reconciler, the bootstrap controller and the tunnels, and the RBAC provider gets the
  // configuration itself.
  if (!loopback) return base::FailedPrecondition("the core API server needs a loopback client configuration");
  UNICORV_ASSIGN_OR_RETURN(auto core_client, CoreClient::NewForConfig(*loopback));
  if (!c.Reconciler) c.Reconciler = std::make_shared<MasterCountEndpointReconciler>(c.MasterCount, core_client);
  // Copied out so that this function keeps its own hold on them after `completed` moves into the
  // server; the storage and the providers below need them.
  auto authorizer = g.Authorizer;
  auto getter = g.RESTOptionsGetter;
  auto public_address = g.PublicAddress;

  UNICORV_ASSIGN_OR_RETURN(auto server, gs::New(std::move(completed), "corv-apiserver", std::move(delegate)));
  auto m = std::make_shared<Master>();
  m->GenericAPIServer = server;
  if (c.EnableUISupport) pkg::routes::InstallUIRedirect(*server);
  if (c.EnableLogsSupport) pkg::routes::InstallLogs(*server, c.LogDirectory);

  const auto& resources = *c.APIResourceConfigSource;
  // The bootstrap controller is set up inside this block, so without the core group the default
  // namespace and the master service are not maintained either, whatever EnableCoreControllers
  // says.
  if (resources.AnyResourcesForVersionEnabled({"", "v1"})) {
    corerest::LegacyRESTStorageProvider p;
    p.StorageFactory = c.StorageFactory;
    p.ProxyTransport = c.ProxyTransport;
    p.Corvlet = c.CorvletClientConfig;
    p.PodTable = pkg::printers::storage::Default();
    p.EventTTL = c.EventTTL;
    p.ServiceIPRange = c.ServiceIPRange;
    p.ServiceNodePortRange = c.ServiceNodePortRange;
    // Tied to these exact versions: enabling another version of either group does not set the
    // flag.
    p.AutoscalingEnabled = resources.AnyResourcesForVersionEnabled({"autoscaling", "v1"});
    p.PolicyEnabled = resources.AnyResourcesForVersionEnabled({"policy", "v1beta1"});
    p.LoopbackClientConfig = loopback;
    auto legacy = p.NewLegacyRESTStorage(getter);
    if (!legacy.ok()) return legacy.status().WithContext("Error building core storage");
    if (c.EnableCoreControllers) {
      ControllerConfig bc;
      bc.Client = core_client;
      // The registries and the service lister come from the core storage just built, so the repair
      // loops work on the same allocation records as that storage.
      bc.ServiceClusterIPRegistry = legacy->ServiceClusterIPAllocator;
      bc.ServiceNodePortRegistry = legacy->ServiceNodePortAllocator;
      bc.Services = legacy->Services;
      bc.ServiceClusterIPRange = *c.ServiceIPRange;
      bc.ServiceNodePortRange = c.ServiceNodePortRange;
      bc.Reconciler = c.Reconciler;
      bc.EndpointInterval = c.EndpointInterval;
      bc.PublicIP = public_address;
      bc.ServiceIP = c.APIServerServiceIP;
      bc.ServicePort = c.APIServerServicePort;
      bc.ExtraServicePorts = c.ExtraServicePorts;
      bc.ExtraEndpointPorts = c.ExtraEndpointPorts;
      bc.PublicServicePort = server->SecureServing() ? g.ReadWritePort : 0;
      bc.CorvaneServiceNodePort = c.CorvaneServiceNodePort;
      m->BootstrapController = std::make_shared<Controller>(std::move(bc));
      // The server keeps the hook, but a weak pointer leaves the controller's lifetime to the
      // Master. If the Master is gone when the hook runs, the hook succeeds without doing
      // anything; otherwise the locked pointer keeps the controller alive until Start returns.
      std::weak_ptr<Controller> weak = m->BootstrapController;
      UNICORV_RETURN_IF_ERROR(AddPostStartHook(
          *server, "bootstrap-controller", [weak](const gs::PostStartHookContext& ctx) -> base::Status {
            auto ctl = weak.lock();
            return ctl ? ctl->Start(ctx.StopCh) : base::OkStatus();
          }));
    }
    auto info = GroupInfo("");
    info.VersionedResourcesStorageMap["v1"] = legacy->Resources;
    info.SubresourceGroupVersionKind = legacy->SubresourceKinds;
    // The core option records (the pod log, exec, attach, port-forward and
    // proxy options) share their names with their v1 forms, whose texts these are.
    info.OptionDocs = [](const machinery::reflect::TypeInfo* t) { return pkg::api::v1::DocsOf(t->name); };
    if (auto st = server->InstallLegacyAPIGroup("/api", info); !st.ok()) {
      return st.WithContext("Error in registering group versions");
    }
  }

  std::shared_ptr<pkg::registry::extensions::rest::ResourceInterface> third_party;
  if (c.ThirdPartyServer) {
    auto t = c.ThirdPartyServer(server);
    if (!t.ok()) return t.status().WithContext("Error building the third-party resource server");
    third_party = *t;
  }
  // A factory, not a store: the replication controller storage is made when the extensions
  // provider calls it, with the options getter it passes. Only the Controller store of the result
  // is handed on.
  auto controllers = [](std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter)
      -> base::Result<std::shared_ptr<const server::registry::generic::registry::Store>> {
    UNICORV_ASSIGN_OR_RETURN(auto s, pkg::registry::core::replicationcontroller::storage::NewStorage(getter));
    return std::shared_ptr<const server::registry::generic::registry::Store>(s.Controller);
  };
  auto extensions = std::make_shared<pkg::registry::extensions::rest::RESTStorageProvider>(
      third_party, pkg::registry::extensions::rest::ClientLister, controllers);
  auto rbac = std::make_shared<RBACProvider>(authorizer, loopback);
  // The order of this list is the order in which the groups are built and later installed.
  std::vector<std::shared_ptr<const groupkind::RESTStorageProvider>> providers = {
      std::make_shared<pkg::registry::authentication::rest::RESTStorageProvider>(c.TokenAuthenticator),
      std::make_shared<pkg::registry::authorization::rest::RESTStorageProvider>(authorizer),
      std::make_shared<pkg::registry::autoscaling::rest::RESTStorageProvider>(),
      std::make_shared<pkg::registry::batch::rest::RESTStorageProvider>(),
      std::make_shared<pkg::registry::certificates::rest::RESTStorageProvider>(),
      extensions,
      std::make_shared<pkg::registry::networking::rest::RESTStorageProvider>(),
      std::make_shared<pkg::registry::policy::rest::RESTStorageProvider>(),
      rbac,
      std::make_shared<pkg::registry::settings::rest::RESTStorageProvider>(),
      std::make_shared<pkg::registry::storage::rest::RESTStorageProvider>(),
      std::make_shared<pkg::registry::apps::rest::RESTStorageProvider>(),
      std::make_shared<pkg::registry::admissionregistration::rest::RESTStorageProvider>(),
  };
  // Collected first and installed afterwards, so a provider that fails to build ends New before
  // any of these groups has been installed.
  std::vector<gs::APIGroupInfo> groups;
  for (const auto& p : providers) {
    const std::string group = p->GroupName();
    // Tested before NewRESTStorage, so a disabled group costs no storage and registers no
    // post-start hook.
    if (!resources.AnyResourcesForGroupEnabled(group)) {
      base::LogDebug("Skipping disabled API group {}.", Quote(group));
      continue;
    }
    auto built = p->NewRESTStorage(resources, getter);
    if (!built.ok()) return built.status().WithContext("Error building API group " + Quote(group));
    // A provider can succeed and still have nothing to serve, either by its false flag or by
    // naming no preferred version. This costs the server that one group and does not stop it from
    // starting.
    if (!built->second || !built->first.PreferredVersion) {
      base::LogWarning("Problem initializing API group {}, skipping.", Quote(group));
      continue;
    }
    base::LogDebug("Enabling API group {}.", Quote(group));
    // Placed after the checks above, so a hook is registered only for a group that is going to be
    // installed.
    UNICORV_RETURN_IF_ERROR(AddProviderPostStartHook(*server, *p));
    auto info = GroupInfo(group);
    // The provider's preferred version replaces the one GroupInfo filled in. It was checked for
    // presence above, which makes the dereference valid.
    info.GroupMeta.GroupVersion = *built->first.PreferredVersion;
    for (auto& [version, storage] : built->first.VersionedResourcesStorageMap) {
      info.VersionedResourcesStorageMap[version] = storage;
    }
    info.SubresourceGroupVersionKind = built->first.SubresourceGroupVersionKind;
    groups.push_back(std::move(info));
  }
  for (const auto& info : groups) {
    if (auto st = server->InstallAPIGroup(info); !st.ok()) {
      return st.WithContext("Error in registering group versions");
    }
  }

  if (c.Tunneler) {
    // The Master shares the tunneler with the configuration, so it stays alive after `c` is gone
    // at the end of New.
    m->Tunneler = c.Tunneler;
    UNICORV_RETURN_IF_ERROR(InstallTunneler(*server, c.Tunneler, core_client));
  }

  // The hook runs after New has returned and `c` no longer exists, so the closure carries its own
  // copy of the registration data.
  ClientCARegistrationHook ca = c.ClientCARegistration;
  UNICORV_RETURN_IF_ERROR(AddPostStartHook(
      *server, "ca-registration", [ca](const gs::PostStartHookContext& ctx) { return ca.PostStartHook(ctx); }));
  return m;
}

}  // namespace unicorv::pkg::master
