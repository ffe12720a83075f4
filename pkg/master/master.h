// The core API server: the core group under "/api" and the built-in groups
// under "/apis", with the hooks that bring the cluster's bootstrap objects
// into being. It sits in front of the custom resource server and behind the
// aggregator.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "machinery/util/net/http.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/net/port_range.h"
#include "pkg/master/client_ca_hook.h"
#include "pkg/master/controller.h"
#include "pkg/master/tunneler/ssh.h"
#include "pkg/registry/core/node/connection.h"
#include "pkg/registry/extensions/rest/thirdparty_controller.h"
#include "pkg/registry/groupkind/provider.h"
#include "server/authentication/authenticator/authenticator.h"
#include "server/server/config.h"
#include "server/server/genericapiserver.h"
#include "server/server/storage/resource_config.h"
#include "server/server/storage/storage_factory.h"

namespace unicorv::pkg::master {

namespace gs = ::unicorv::server::server;
namespace gstorage = ::unicorv::server::server::storage;

struct Config {
  std::shared_ptr<gs::Config> GenericConfig;
  ClientCARegistrationHook ClientCARegistration;
  std::shared_ptr<const gstorage::APIResourceConfigSource> APIResourceConfigSource;
  std::shared_ptr<const gstorage::StorageFactory> StorageFactory;
  bool EnableCoreControllers = true;
  std::shared_ptr<EndpointReconciler> Reconciler;  // null: the master-count one
  base::clock::Duration EndpointInterval{};         // 0: 10 s
  base::clock::Duration EventTTL = std::chrono::hours(1);
  pkg::registry::core::node::CorvletClientConfig CorvletClientConfig;
  bool EnableUISupport = true;
  bool EnableLogsSupport = true;
  std::string LogDirectory = "/var/log";
  std::shared_ptr<net::RoundTripper> ProxyTransport;
  std::optional<net::IPNet> ServiceIPRange;
  std::string APIServerServiceIP;
  int APIServerServicePort = 443;
  net::PortRange ServiceNodePortRange;
  std::vector<api::ServicePort> ExtraServicePorts;
  std::vector<api::EndpointPort> ExtraEndpointPorts;
  int CorvaneServiceNodePort = 0;
  int MasterCount = 1;
  // Serves the third-party kinds behind the extensions group; empty: they
  // are not served and the hook "extensions/third-party-resources" is not
  // registered.
  std::function<base::Result<std::shared_ptr<pkg::registry::extensions::rest::ResourceInterface>>(
      std::shared_ptr<gs::GenericAPIServer>)>
      ThirdPartyServer;
  // The SSH tunnels to the nodes; null: the agents are reached directly.
  // When set, New starts it and adds its "SSH Tunnel Check" health check.
  std::shared_ptr<tunneler::Tunneler> Tunneler;
  // What token reviews check tokens with; null: they answer unavailable.
  std::shared_ptr<const server::authentication::authenticator::Token> TokenAuthenticator;
};

// The range to use (10.0.0.0/24 when none is given) and the API server's
// address in it (the range's first address after the network's own).
base::Result<std::pair<net::IPNet, std::string>> DefaultServiceIPRange(std::optional<net::IPNet> range);

// The group versions and extensions resources served when nothing else is
// configured.
std::shared_ptr<gstorage::ResourceConfig> DefaultAPIResourceConfigSource();

class Master {
 public:
  std::shared_ptr<gs::GenericAPIServer> GenericAPIServer;
  std::shared_ptr<Controller> BootstrapController;
  std::shared_ptr<tunneler::Tunneler> Tunneler;  // running from New on
};

// The tunneler's address function: every node's "ExternalIP" address, in
// list order. A failed list, or a node without such an address, fails the
// whole call.
tunneler::AddressFunc NodeExternalAddresses(std::shared_ptr<const CoreClient> client);

// Adds one of the assembly's post-start hooks; a failure names the hook.
base::Status AddPostStartHook(gs::GenericAPIServer& server, const std::string& name, gs::PostStartHookFunc hook);
// Adds the hook of a storage provider that offers one (a
// gs::PostStartHookProvider); other providers add nothing.
base::Status AddProviderPostStartHook(gs::GenericAPIServer& server,
                                      const pkg::registry::groupkind::RESTStorageProvider& provider);

// Fills the defaults of `c` in place: the service range and address, the
// node port range, the endpoint interval; the Swagger UI only with UI
// support, metrics always. New completes the generic configuration after it.
base::Status Complete(Config& c);

// The server in front of `delegate`. Nothing it builds outlives a failure.
base::Result<std::shared_ptr<Master>> New(Config c, std::shared_ptr<const gs::DelegationTarget> delegate);

}  // namespace unicorv::pkg::master
