// The node agent's start-up: validates the options, builds the API clients,
// the serving TLS settings and the request authentication, hands them to
// the agent's main object and runs its loop and servers until the stop
// signal. Every failure is returned to the caller's restart loop; nothing
// here ends the process, which the agent shares with the store and the API
// server.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "cmd/corvlet/app/options/options.h"
#include "pkg/corvlet/corvlet.h"
#include "pkg/volume/plugins.h"

namespace unicorv::cmd::corvlet::app {

namespace corvlet = ::unicorv::pkg::corvlet;
namespace componentconfig = ::unicorv::pkg::apis::componentconfig;

// What a test (or the launcher) learns once the agent is up.
struct RunHooks {
  std::function<void(corvlet::Corvlet&)> started;
  std::function<void(int)> serving;  // the HTTPS port
  // Adjusts the agent's dependencies just before it is built (a test's
  // stand-ins for host pieces).
  std::function<void(corvlet::CorvletDeps&)> deps;
  // The run-once pass's first pause between a pod's syncs (doubled after
  // each); a test's shorter one sees a pod time out in moments.
  std::chrono::milliseconds run_once_first_delay = std::chrono::seconds(1);
};

// "failed to run Corvlet: %v" around the run's error; OK once stopped.
base::Status Run(options::CorvletServer& s, std::stop_token stop, const RunHooks& hooks = {});

// The checks before anything starts.
base::Status ValidateConfig(const options::CorvletServer& s);
// The node's name: the host name override, else the host's name, lower case.
base::Result<std::string> GetNodeName(const options::CorvletServer& s);

// With no client configuration at `corvconfig` yet: a node certificate
// requested through `bootstrap`, written to cert_dir/corvlet-client.{crt,key},
// and a client configuration using it written to `corvconfig`.
base::Status BootstrapClientCert(const std::string& corvconfig, const std::string& bootstrap,
                                 const std::string& cert_dir, const std::string& node_name, std::stop_token stop);

// The client configuration file at CorvConfig; unless the file is required,
// the first API server stands in for the file's server.
base::Result<client::rest::Config> CorvconfigClientConfig(const options::CorvletServer& s);
// The client configuration file at `path`, with its own current context.
base::Result<client::rest::Config> LoadRESTClientConfig(const std::string& path);
// Where the agent's API clients go and with what credentials: the client
// configuration file alone when it is required, else the first API server,
// with the file's credentials when it loads (a file set explicitly must).
base::Result<client::rest::Config> CreateClientConfig(const options::CorvletServer& s);
// CreateClientConfig with the agent's content type, rate limits and fault
// injection.
base::Result<client::rest::Config> CreateAPIServerClientConfig(const options::CorvletServer& s);
// The agent's clientset over CreateAPIServerClientConfig; either error
// comes back unchanged.
base::Result<std::shared_ptr<client::corvane::Clientset>> GetCorvClient(const options::CorvletServer& s);
// The pods' runtime from the settings ("docker", "remote", "rkt"); none for
// "none"; any other name is refused.
base::Result<std::optional<corvlet::PodRuntimeOptions>> RuntimeOptions(const options::CorvletServer& s,
                                                                      const std::string& node_name,
                                                                      const std::string& node_ip);
// The CNI configuration and binary directories: each its own setting, else
// the network plug-in directory.
std::pair<std::string, std::string> NetworkPluginDirs(const options::ContainerRuntimeOptions& r);
// With a non-zero ChaosChance every transport made from `config` fails that
// share of its requests with "connection reset by peer" (fault injection).
void AddChaosToClientConfig(const options::CorvletServer& s, client::rest::Config& config);

// The serving pair (made self-signed in CertDirectory when none is
// configured) and the client CA.
base::Result<base::http::TlsFiles> InitializeTLS(options::CorvletServer& s);

// The eviction manager's settings: the allocatable thresholds for the
// "pods" key (none when node allocatable ignores the thresholds), then the
// hard and soft ones, as set (an empty hard setting keeps none).
base::Result<pkg::corvlet::eviction::Config> EvictionConfig(const componentconfig::CorvletConfiguration& c);

// The reserved-resource lists ("cpu", "memory", "storage"); an empty map
// gives none.
base::Result<std::optional<pkg::api::ResourceList>> ParseReservation(const std::map<std::string, std::string>& m);
// The container manager of the settings, whatever the pods' runtime
// ("docker", "rkt", "remote"); null when the runtime runs no processes
// ("none", or "docker" on the in-memory engine).
base::Result<std::shared_ptr<pkg::corvlet::cm::ContainerManager>> NewContainerManager(
    const componentconfig::CorvletConfiguration& c, const options::CorvletFlags& f,
    std::shared_ptr<client::tools::record::EventRecorder> recorder);

// The agent's request authenticator: client certificates when a client CA
// is set, the API server's token reviews (`client`) when the webhook is on,
// anonymous requests when allowed; none of them is refused.
using TokenReviewClient = ::unicorv::server::plugin::pkg::authenticator::token::webhook::TokenReviewInterface;
base::Result<corvlet::server::authn::RequestPtr> BuildAuthn(std::shared_ptr<const TokenReviewClient> client,
                                                           const componentconfig::CorvletAuthentication& a);
// The agent's authorizer by mode: "AlwaysAllow", or "Webhook" over the API
// server's access reviews (`client`, answers cached); modes match exactly.
using SubjectAccessReviewClient = ::unicorv::server::plugin::pkg::authorizer::webhook::SubjectAccessReviewInterface;
base::Result<corvlet::server::authz::AuthorizerPtr> BuildAuthz(std::shared_ptr<const SubjectAccessReviewClient> client,
                                                              const componentconfig::CorvletAuthorization& a);
// The authenticator, the node's request attributes and the authorizer; the
// clientset (none: no review clients) gives both review clients.
base::Result<std::shared_ptr<const corvlet::server::CorvletAuth>> BuildAuth(
    const std::string& node_name, std::shared_ptr<client::corvane::Clientset> client,
    const componentconfig::CorvletConfiguration& c);

}  // namespace unicorv::cmd::corvlet::app
