/*
 * Builds the stores of the core API group and returns them as one path-to-storage map, along with
 * the persisted records of service addresses and node ports. NewLegacyRESTStorage makes the stores
 * from one options getter and stops at the first error. The order matters where one store feeds
 * another: nodes give pods their connection lookup, and the endpoints store and both allocators go
 * into the service storage. Separately, ServersToValidate turns the storage factory's backends
 * into health probes, and the component status entry reaches it through a function rather than a
 * fixed list.
 */
#include "pkg/registry/core/rest/storage_core.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "pkg/api/types.h"
#include "base/log.h"
#include "machinery/util/net/url.h"
#include "pkg/client/clientset_generated/internalclientset/typed/policy/internalversion/policy_client.h"
#include "pkg/registry/core/componentstatus/rest.h"
#include "pkg/registry/core/configmap/storage/storage.h"
#include "pkg/registry/core/endpoint/storage/storage.h"
#include "pkg/registry/core/event/storage/storage.h"
#include "pkg/registry/core/limitrange/storage/storage.h"
#include "pkg/registry/core/namespace/storage/storage.h"
#include "pkg/registry/core/node/storage/storage.h"
#include "pkg/registry/core/persistentvolume/storage/storage.h"
#include "pkg/registry/core/persistentvolumeclaim/storage/storage.h"
#include "pkg/registry/core/podtemplate/storage/storage.h"
#include "pkg/registry/core/replicationcontroller/storage/storage.h"
#include "pkg/registry/core/resourcequota/storage/storage.h"
#include "pkg/registry/core/pod/storage/storage.h"
#include "pkg/registry/core/secret/storage/storage.h"
#include "pkg/registry/core/service/allocator/bitmap.h"
#include "pkg/registry/core/service/allocator/storage/storage.h"
#include "pkg/registry/core/service/ipallocator/allocator.h"
#include "pkg/registry/core/service/portallocator/allocator.h"
#include "pkg/registry/core/service/proxy.h"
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
  // The copy capture includes the raw pointer made, so the factory must run while the caller's
  // variable is alive. The caller reads the record from that variable afterwards, since the range
  // constructors hand back just the allocator.
  return [=](int64_t max, const std::string& spec) -> base::Result<std::shared_ptr<allocator::Interface>> {
    auto h = allocator::storage::NewHoard(allocator::NewAllocationMap(max, spec), base_key, {"", resource}, config);
    if (!h.ok()) return h.status();
    *made = *h;
    return std::shared_ptr<allocator::Interface>(*h);
  };
}

namespace policyclient = ::unicorv::pkg::client::clientset_generated::internalclientset::typed::policy::internalversion;
using PolicyClient = policyclient::PolicyClient;

// The budgets the eviction path judges by, read and written through the
// server's own API so their validation and admission apply as to any caller.
class PolicyBudgets final : public pod::storage::DisruptionBudgetClient {
 public:
  explicit PolicyBudgets(std::shared_ptr<PolicyClient> client) : client_(std::move(client)) {}
  std::pair<std::vector<pkg::apis::policy::PodDisruptionBudget>, registryrest::Error> List(
      const registryrest::Context&, const std::string& ns) const override {
    // The caller's context is not passed on; the request carries whatever the client was
    // configured with.
    auto [list, err] = client_->PodDisruptionBudgets(ns).List({});
    if (err) return {{}, err};
    return {std::move(list.Items), {}};
  }
  registryrest::Error UpdateStatus(const registryrest::Context&,
                                   const pkg::apis::policy::PodDisruptionBudget& budget) const override {
    // The updated budget is discarded; the caller learns only whether the write went through.
    return client_->PodDisruptionBudgets(budget.ObjectMeta.Namespace).UpdateStatus(budget).second;
  }

 private:
  std::shared_ptr<PolicyClient> client_;
};

// A store member's URL and its port: the text after the host's last ":",
// none without one. That text need not be a number: such a member is still
// listed (probed on port 0, so it shows as down rather than missing).
base::Result<std::pair<net::Url, std::optional<std::string>>> StoreMemberUrl(const std::string& text) {
  auto port_of = [](const std::string& host) -> std::optional<std::string> {
    const size_t colon = host.rfind(':');
    const size_t bracket = host.rfind(']');
    // In "[fd00::1]" the last colon is at 6, before the bracket at 8, and belongs to the address,
    // so there is no port. In "[fd00::1]:" it is at 9, which gives an empty port text rather than
    // none.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return std::nullopt;
    return host.substr(colon + 1);
  };
  auto url = net::ParseUrl(text);
  if (url.ok()) {
    auto port = port_of(url->host);
    return std::pair{*std::move(url), std::move(port)};
  }
  // The parser refuses a port that is not a number: parse the URL without it.
  const size_t scheme = text.find("://");
  // Without "://" there is no authority to cut a port from, so the parser's own error stands.
  if (scheme == std::string::npos) return url.status();
  const size_t begin = scheme + 3;
  // find_first_of gives npos for a URL that ends with its host; min turns that into the end of the
  // text.
  const size_t end = std::min(text.find_first_of("/?#", begin), text.size());
  const std::string_view authority = std::string_view(text).substr(begin, end - begin);
  const size_t colon = authority.rfind(':');
  // A "]" after the last colon means the colon is inside an IPv6 literal, and an "@" after it
  // means it parts a user from a password. Neither is a port to cut out.
  if (colon == std::string_view::npos || authority.find_first_of("@]", colon) != std::string_view::npos) {
    return url.status();
  }
  auto rest = net::ParseUrl(text.substr(0, begin + colon) + text.substr(end));
  if (!rest.ok()) return url.status();
  return std::pair{*std::move(rest), std::optional<std::string>(authority.substr(colon + 1))};
}

// A port's text as a number; 0 for text that is not one.
int PortNumber(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The number must reach the end of the text: "4001" gives 4001, while "client", "80a", an empty
  // text and one too large for an int give 0.
  return ec == std::errc() && end == text.data() + text.size() ? port : 0;
}

}  // namespace

std::map<std::string, componentstatus::Server> ServersToValidate(const server::server::storage::StorageFactory& f) {
  std::map<std::string, componentstatus::Server> out;
  out["controller-manager"] = {.Addr = "127.0.0.1", .Port = 10252, .Path = "/healthz"};
  out["scheduler"] = {.Addr = "127.0.0.1", .Port = 10251, .Path = "/healthz"};
  const auto backends = f.Backends();
  // The index counts backends, not entries, so a skipped one leaves a gap: if the third of four
  // cannot be parsed, the names are hoard-0, hoard-1 and hoard-3.
  for (size_t i = 0; i < backends.size(); i++) {
    auto parsed = StoreMemberUrl(backends[i].Server);
    if (!parsed.ok()) {
      base::LogError("Failed to parse hoard url for validation: {}", parsed.status().message());
      continue;
    }
    const auto& [url, port] = *parsed;
    componentstatus::Server s;
    s.Addr = url.Hostname();
    s.Port = port ? PortNumber(*port) : 2379;
    s.Path = "/health";
    s.EnableHTTPS = url.scheme == "https";
    // The probe trusts what the store client trusts and shows the same
    // client certificate.
    if (s.EnableHTTPS && backends[i].TLSConfig) {
      const auto& t = *backends[i].TLSConfig;
      // The certificate texts themselves are copied, so the probe does not depend on the backend
      // list staying alive.
      base::http::TlsFiles tls;
      tls.trusted_ca_pem = t.ca_pem;
      tls.cert_pem = t.cert_pem;
      tls.key_pem = t.key_pem;
      s.TLS = std::move(tls);
    }
    s.Validate = componentstatus::HoardHealthCheck;
    out["hoard-" + std::to_string(i)] = std::move(s);
  }
  return out;
}

base::Result<LegacyRESTStorage> LegacyRESTStorageProvider::NewLegacyRESTStorage(
    std::shared_ptr<const generic::RESTOptionsGetter> getter) const {
  LegacyRESTStorage out;
  auto& m = out.Resources;

  // Stays null while policy is off. The pod storage is given it either way, and the check of
  // pods->Eviction below decides whether that path is served.
  std::shared_ptr<const pod::storage::DisruptionBudgetClient> budgets;
  if (PolicyEnabled) {
    if (LoopbackClientConfig == nullptr) {
      return base::FailedPrecondition("the eviction path needs a loopback client configuration");
    }
    auto policy = PolicyClient::NewForConfig(*LoopbackClientConfig);
    if (!policy.ok()) return policy.status();
    budgets = std::make_shared<PolicyBudgets>(*std::move(policy));
  }

  auto templates = podtemplate::storage::NewREST(getter);
  if (!templates.ok()) return templates.status();
  // The cast to seconds truncates: 1.9 hours becomes 6840, and 900 milliseconds becomes 0.
  auto events = event::storage::NewREST(
      getter, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(EventTTL).count()));
  if (!events.ok()) return events.status();
  auto limits = limitrange::storage::NewREST(getter);
  if (!limits.ok()) return limits.status();
  auto quotas = resourcequota::storage::NewREST(getter);
  if (!quotas.ok()) return quotas.status();
  auto secrets = secret::storage::NewREST(getter);
  if (!secrets.ok()) return secrets.status();
  auto accounts = serviceaccount::storage::NewREST(getter);
  if (!accounts.ok()) return accounts.status();
  auto volumes = persistentvolume::storage::NewREST(getter);
  if (!volumes.ok()) return volumes.status();
  auto claims = persistentvolumeclaim::storage::NewREST(getter);
  if (!claims.ok()) return claims.status();
  auto configmaps = configmap::storage::NewREST(getter);
  if (!configmaps.ok()) return configmaps.status();
  auto namespaces = namespace_::storage::NewREST(getter);
  if (!namespaces.ok()) return namespaces.status();
  auto endpoints = endpoint::storage::NewREST(getter);
  if (!endpoints.ok()) return endpoints.status();
  // Has to precede the pods, which take CorvletConnectionInfo from this result.
  auto nodes = node::storage::NewStorage(getter, Corvlet, ProxyHandlers, ProxyTransport);
  if (!nodes.ok()) return nodes.status();
  auto pods = pod::storage::NewStorage(getter, {.budgets = budgets,
                                                .proxy_transport = ProxyTransport,
                                                .connections = nodes->CorvletConnectionInfo,
                                                .proxy = ProxyHandlers,
                                                .table = PodTable});
  if (!pods.ok()) return pods.status();


  auto services = service::storage::NewREST(getter);
  if (!services.ok()) return services.status();

  // ServiceIPRange has no default, unlike the node port range, so a provider that leaves it unset
  // fails here.
  if (!ServiceIPRange) return base::InvalidArgument("service clusterIPRange is missing");
  if (StorageFactory == nullptr) return base::InvalidArgument("no storage factory for the service ranges");
  // One configuration serves both ranges; the base keys "/ranges/serviceips" and
  // "/ranges/servicenodeports" keep their records apart.
  auto config = StorageFactory->NewConfig({"", "services"});
  if (!config.ok()) return config.status();

  auto controllers = replicationcontroller::storage::NewStorage(getter);
  if (!controllers.ok()) return controllers.status();

  std::shared_ptr<allocator::storage::Hoard> ip_record, port_record;
  auto ips = service::ipallocator::Range::NewAllocatorCIDRRange(
      *ServiceIPRange, StoreBacked("/ranges/serviceips", "serviceipallocations", *config, &ip_record));
  if (!ips.ok()) return ips.status();
  auto ports = service::portallocator::PortAllocator::NewPortAllocatorCustom(
      ServiceNodePortRange,
      StoreBacked("/ranges/servicenodeports", "servicenodeportallocations", *config, &port_record));
  if (!ports.ok()) return ports.status();
  // Set by the factory during the range construction above. It is the very object the allocator
  // was given, so the repair loops and the allocator work on one record.
  out.ServiceClusterIPAllocator = ip_record;
  out.ServiceNodePortAllocator = port_record;

  auto service_rest = std::make_shared<service::REST>((*services).Service, (*services).Service, *endpoints, *ips,
                                                      *ports, ProxyTransport);
  // Reads the plain service store rather than service_rest. The default context names no
  // namespace, so the list spans all of them, and the captured pointer keeps the store alive for
  // as long as the lister is.
  out.Services = [store = (*services).Service]() -> std::pair<std::vector<pkg::api::Service>, registryrest::Error> {
    auto [list, err] = store->List(registryrest::Context(), nullptr);
    if (err) return {{}, err};
    return {list->As<pkg::api::ServiceList>()->Items, {}};
  };

  m["pods"] = pods->Pod;
  m["pods/status"] = pods->Status;
  m["pods/binding"] = pods->Binding;
  m["pods/proxy"] = pods->Proxy;
  m["pods/log"] = pods->Log;
  m["pods/exec"] = pods->Exec;
  m["pods/attach"] = pods->Attach;
  m["pods/portforward"] = pods->PortForward;
  m["bindings"] = std::make_shared<::unicorv::pkg::registry::core::pod::storage::BindingsREST>(pods->Binding);
  if (pods->Eviction) {
    m["pods/eviction"] = pods->Eviction;
    out.SubresourceKinds["pods/eviction"] = {"policy", "v1beta1", "Eviction"};
  }
  m["services"] = service_rest;
  m["services/status"] = services->Status;
  m["services/proxy"] = std::make_shared<service::ProxyREST>(
      service_rest, ProxyHandlers ? ProxyHandlers : pod::rest::UpgradeAwareProxy());
  m["endpoints"] = *endpoints;
  m["events"] = *events;
  m["secrets"] = *secrets;
  m["serviceAccounts"] = *accounts;
  m["configMaps"] = *configmaps;
  // The lambda holds the factory and reads its backends anew each time it is called, not once at
  // build time.
  m["componentStatuses"] = std::make_shared<componentstatus::REST>(
      [factory = StorageFactory] { return ServersToValidate(*factory); });
  m["podTemplates"] = *templates;
  m["replicationControllers"] = controllers->Controller;
  m["replicationControllers/status"] = controllers->Status;
  if (AutoscalingEnabled) {
    // The two maps spell this path differently, camel case here and lower case in
    // SubresourceKinds, so each lookup must use its own map's form.
    m["replicationControllers/scale"] = controllers->Scale;
    out.SubresourceKinds["replicationcontrollers/scale"] = {"autoscaling", "v1", "Scale"};
  }
  m["nodes"] = nodes->Node;
  m["nodes/status"] = nodes->Status;
  m["nodes/proxy"] = nodes->Proxy;
  m["limitRanges"] = *limits;
  m["resourceQuotas"] = quotas->Main;
  m["resourceQuotas/status"] = quotas->Status;
  m["namespaces"] = namespaces->Namespace;
  m["namespaces/status"] = namespaces->Status;
  m["namespaces/finalize"] = namespaces->Finalize;
  m["persistentVolumes"] = volumes->Main;
  m["persistentVolumes/status"] = volumes->Status;
  m["persistentVolumeClaims"] = claims->Main;
  m["persistentVolumeClaims/status"] = claims->Status;
  return out;
}

}  // namespace unicorv::pkg::registry::core::rest
