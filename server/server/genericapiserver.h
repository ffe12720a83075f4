// One API server built from a completed configuration, in front of a
// delegation target: requests that its multiplexer does not know go, without
// running any filter again, to the target's director.
//
//   auto s = server::New(std::move(cfg).Complete(), "apiextensions", server::EmptyDelegate());
//   s->AddPostStartHook("bootstrap", hook);
//   auto prepared = s->PrepareRun();
//   prepared.Run(stop);
//
// Thread safety: built and assembled by one thread; hooks and health checks
// are guarded by their locks; the handler serves any number of threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/mutex.h"
#include "base/status.h"
#include "server/endpoints/discovery/discovery.h"
#include "server/endpoints/installer.h"
#include "server/server/apigroup.h"
#include "server/server/config.h"
#include "server/server/handler.h"
#include "server/server/healthz/healthz.h"
#include "server/server/openapi/service.h"

namespace unicorv::server::server {

struct PostStartHookContext {
  std::shared_ptr<client::rest::Config> LoopbackClientConfig;
  std::stop_token StopCh;  // fires when the server stops
};
using PostStartHookFunc = std::function<base::Status(const PostStartHookContext&)>;

// What a storage provider of a server assembly implements to contribute a
// hook: the assembly asks every provider it builds whether it is one.
class PostStartHookProvider {
 public:
  virtual ~PostStartHookProvider() = default;
  // The hook's name and function (a null function registers nothing), or
  // why the hook could not be made.
  virtual base::Result<std::pair<std::string, PostStartHookFunc>> PostStartHook() const = 0;
};

// A hook and the signal that it finished; shared by a server and the servers
// built in front of it.
struct PostStartHookEntry {
  PostStartHookFunc hook;
  std::shared_ptr<std::atomic<bool>> done;
};

// The next server of a chain.
class DelegationTarget {
 public:
  virtual ~DelegationTarget() = default;
  virtual std::vector<healthz::CheckerPtr> HealthzChecks() const = 0;
  virtual std::vector<std::string> ListedPaths() const = 0;
  // The OpenAPI document built from the target's own routes; empty while it
  // has none (not prepared, no document builder, the end of a chain).
  virtual std::string OpenAPISpec() const = 0;
  virtual std::map<std::string, PostStartHookEntry> PostStartHooks() const = 0;
  virtual std::shared_ptr<endpoints::request::RequestContextMapper> RequestContextMapper() const = 0;
  // The director without the filter chain; empty at the end of a chain.
  virtual base::http::Handler UnprotectedHandler() const = 0;
};

// The end of every chain: no handler, hooks, checks, paths or document.
std::shared_ptr<const DelegationTarget> EmptyDelegate();

class PreparedGenericAPIServer;

class GenericAPIServer final : public DelegationTarget, public std::enable_shared_from_this<GenericAPIServer> {
 public:
  std::vector<healthz::CheckerPtr> HealthzChecks() const override;
  std::vector<std::string> ListedPaths() const override;
  std::map<std::string, PostStartHookEntry> PostStartHooks() const override;
  std::shared_ptr<endpoints::request::RequestContextMapper> RequestContextMapper() const override { return mapper_; }
  base::http::Handler UnprotectedHandler() const override { return handler_->Director(); }

  APIServerHandler& Handler() { return *handler_; }
  const std::shared_ptr<SecureServingInfo>& SecureServing() const { return secure_serving_; }
  const std::shared_ptr<client::rest::Config>& LoopbackClientConfig() const { return loopback_; }
  std::chrono::seconds MinRequestTimeout() const { return min_request_timeout_; }
  const std::set<std::string>& LegacyAPIGroupPrefixes() const { return legacy_prefixes_; }
  const std::shared_ptr<admission::Interface>& AdmissionControl() const { return admission_; }
  const std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer>& Serializer() const {
    return serializer_;
  }
  // The OpenAPI document built from this server's own routes; empty until
  // the server is prepared or without a document builder.
  std::string OpenAPISpec() const override;
  // The service that serves that document; null until prepared or without
  // a document builder. A server in front replaces its content.
  const std::shared_ptr<openapi::OpenAPIService>& OpenAPIDocumentService() const { return openapi_service_; }
  // The bound port; 0 before serving.
  int EffectiveSecurePort() const { return effective_secure_port_.load(); }

  // Registers a hook and its health check "poststarthook/<name>", which
  // fails until the hook has returned. An empty hook, or a name in the
  // disabled set, is accepted and ignored.
  base::Status AddPostStartHook(const std::string& name, PostStartHookFunc hook);
  // Starts every hook on a thread of its own; does not wait for them.
  void RunPostStartHooks(std::stop_token stop);
  bool IsHookRegistered(const std::string& name) const;
  // Fails once /healthz is installed.
  base::Status AddHealthzChecks(std::vector<healthz::CheckerPtr> checks);

  // Installs the group-less group under a legacy prefix ("/api") with its
  // version list there.
  base::Status InstallLegacyAPIGroup(const std::string& prefix, const APIGroupInfo& info);
  // Installs a named group under "/apis", lists it in "/apis" and serves its
  // document at "/apis/<group>".
  base::Status InstallAPIGroup(const APIGroupInfo& info);
  // The "/apis" group list.
  endpoints::discovery::RootAPIsHandler& DiscoveryGroupManager() { return *discovery_groups_; }

  // Builds the OpenAPI document from the routes installed so far and serves
  // it at "/swagger.json", once: later calls (PrepareRun's among them) keep
  // the first service. Does nothing without a document builder. A document
  // that cannot be built or served ends the process.
  void PrepareOpenAPIService();
  // Installs Swagger, the OpenAPI service and /healthz (closing the check
  // list); call after every group and hook is in place.
  PreparedGenericAPIServer PrepareRun();

  ~GenericAPIServer() override;

 private:
  friend base::Result<std::shared_ptr<GenericAPIServer>> New(Config::Completed c, const std::string& name,
                                                             std::shared_ptr<const DelegationTarget> delegate);
  friend class PreparedGenericAPIServer;
  GenericAPIServer() = default;
  // The standard routes of `c`: index, Swagger UI, profiling, metrics, then
  // the version and the group list in the REST container.
  void InstallAPI(const Config& c);
  void InstallHealthz();
  base::Status InstallAPIResources(const std::string& prefix, const APIGroupInfo& info);
  endpoints::APIGroupVersion GetAPIGroupVersion(const APIGroupInfo& info, const machinery::runtime::GroupVersion& gv,
                                                const std::string& prefix) const;
  base::Status NonBlockingRun(std::stop_token stop);

  std::string name_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<client::rest::Config> loopback_;
  std::chrono::seconds min_request_timeout_{0};
  std::set<std::string> legacy_prefixes_;
  std::shared_ptr<admission::Interface> admission_;
  std::shared_ptr<endpoints::request::RequestContextMapper> mapper_;
  std::shared_ptr<SecureServingInfo> secure_serving_;
  std::atomic<int> effective_secure_port_{0};
  int local_port_ = 0;  // the secure port, as served to the process's own clients
  std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> serializer_;
  std::shared_ptr<APIServerHandler> handler_;
  std::shared_ptr<const routes::ListedPathProvider> listed_path_provider_;
  std::shared_ptr<audit::Backend> audit_backend_;
  std::shared_ptr<const DelegationTarget> delegate_;
  std::shared_ptr<const endpoints::discovery::Addresses> discovery_addresses_;
  std::shared_ptr<openapi::OpenAPIService> openapi_service_;
  bool swagger_installed_ = false;
  std::shared_ptr<endpoints::discovery::RootAPIsHandler> discovery_groups_;

  mutable base::Mutex hook_mu_;
  std::map<std::string, PostStartHookEntry> hooks_ GUARDED_BY(hook_mu_);
  bool hooks_called_ GUARDED_BY(hook_mu_) = false;
  std::set<std::string> disabled_hooks_;
  std::vector<std::jthread> hook_threads_ GUARDED_BY(hook_mu_);

  mutable base::Mutex healthz_mu_;
  std::vector<healthz::CheckerPtr> healthz_checks_ GUARDED_BY(healthz_mu_);
  bool healthz_created_ GUARDED_BY(healthz_mu_) = false;

  // Serving, once NonBlockingRun started it.
  std::unique_ptr<base::http::Server> http_server_;
  struct StopRelay {
    base::http::Server* srv;
    void operator()() const { srv->RequestStop(); }
  };
  std::optional<std::stop_callback<StopRelay>> stop_relay_;
};

base::Result<std::shared_ptr<GenericAPIServer>> New(Config::Completed c, const std::string& name,
                                                    std::shared_ptr<const DelegationTarget> delegate);

// A server after PrepareRun; only it runs.
class PreparedGenericAPIServer {
 public:
  explicit PreparedGenericAPIServer(std::shared_ptr<GenericAPIServer> s) : s_(std::move(s)) {}
  // Binds the listener, starts the audit backend and the hooks, tells the
  // service manager the server is ready, and returns.
  base::Status NonBlockingRun(std::stop_token stop) { return s_->NonBlockingRun(std::move(stop)); }
  // NonBlockingRun, then waits for the stop.
  base::Status Run(std::stop_token stop);
  GenericAPIServer& Server() { return *s_; }

 private:
  std::shared_ptr<GenericAPIServer> s_;
};

// The "READY=1\n" datagram to $NOTIFY_SOCKET, which is then removed from the
// environment; nothing without it.
base::Status NotifyServiceManager();

}  // namespace unicorv::server::server
