// The aggregator: the front server of the API server chain. It serves the
// APIService kind itself, answers "/apis" and the group paths from the
// APIService objects, and for each available APIService either hands the
// request to the server behind it (a local APIService) or proxies it to the
// remote service. Anything else falls through to the delegate.
//
//   apiserver::Config c{std::move(generic), extra};
//   auto agg = std::move(c).Complete().New(core_server);
//   auto prepared = (*agg)->GenericAPIServer->PrepareRun();
//   prepared.Run(stop);
//
// Thread safety: built on one thread. AddAPIService and RemoveAPIService
// come only from the registration controller's single worker; requests
// read the path table, the proxy handlers' atomically replaced state and
// the informer caches.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "aggregator/apis/apiregistration/types.h"
#include "aggregator/apiserver/resolvers.h"
#include "aggregator/client/clientset/clientset.h"
#include "aggregator/client/informers/factory.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "client/informers/factory.h"
#include "server/server/config.h"
#include "server/server/genericapiserver.h"

namespace unicorv::aggregator::apiserver {

namespace gserver = ::unicorv::server::server;
namespace apireg = ::unicorv::aggregator::apis::apiregistration;

// How the registration controller changes the aggregator's routes.
class APIHandlerManager {
 public:
  virtual ~APIHandlerManager() = default;
  virtual void AddAPIService(const apireg::APIService& service) = 0;
  virtual void RemoveAPIService(const std::string& name) = 0;
};

struct ExtraConfig {
  // The core informer factory of the client library; its v1 services and
  // endpoints feed the controllers and the service resolver. Started by
  // the hook "start-corv-aggregator-informers".
  std::shared_ptr<::unicorv::client::informers::SharedInformerFactory> CoreCorvInformers;
  // PEM of the client certificate and key presented to remote services;
  // empty: none.
  std::string ProxyClientCert;
  std::string ProxyClientKey;
  // Connection settings (dial time-out, proxy, pool size) reused for every
  // remote service; its TLS part is ignored: each service's comes from its
  // APIService.
  base::http::ClientOptions ProxyTransport;
  std::shared_ptr<const apiserver::ServiceResolver> ServiceResolver;
  // Bounds of one fetch of a remote service's OpenAPI document.
  std::chrono::milliseconds OpenAPIFetchTimeout{10000};
  size_t OpenAPIMaxDocumentBytes = 16 << 20;
  // The watch-cache size of a resource ("apiservices") as the API server's
  // settings give it; unset: the default.
  std::function<std::optional<int>(const std::string& resource)> WatchCacheSizeFor;
};

struct CompletedConfig;

struct Config {
  gserver::Config GenericConfig;
  apiserver::ExtraConfig ExtraConfig;

  // Discovery off on the generic configuration (the aggregator answers
  // "/apis" itself), its serializer the aggregator's, the version the
  // client library's; then the generic completion.
  CompletedConfig Complete() &&;
};

class APIAggregator;

struct CompletedConfig {
  gserver::Config::Completed GenericConfig;
  apiserver::ExtraConfig ExtraConfig;

  // The aggregator in front of `delegate`, or the first error met.
  base::Result<std::shared_ptr<APIAggregator>> New(std::shared_ptr<const gserver::DelegationTarget> delegate) &&;
};

class ProxyHandler;
class OpenAPIAggregator;

class APIAggregator final : public APIHandlerManager, public std::enable_shared_from_this<APIAggregator> {
 public:
  ~APIAggregator() override;

  // The generic server named "corv-aggregator"; prepare and run it.
  std::shared_ptr<gserver::GenericAPIServer> GenericAPIServer;
  // Over the aggregator's own clientset; resync 5 minutes.
  std::shared_ptr<client::informers::SharedInformerFactory> APIRegistrationInformers;

  void AddAPIService(const apireg::APIService& service) override;
  void RemoveAPIService(const std::string& name) override;

  // The aggregated OpenAPI document (JSON); empty until the server is
  // prepared with a document builder and its first hook has run.
  std::string OpenAPIDocument() const;

 private:
  friend struct CompletedConfig;
  APIAggregator() = default;

  base::http::Handler delegate_handler_;
  std::shared_ptr<::unicorv::server::endpoints::request::RequestContextMapper> mapper_;
  std::string proxy_client_cert_, proxy_client_key_;
  base::http::ClientOptions proxy_transport_;
  std::shared_ptr<const ServiceResolver> service_resolver_;
  std::shared_ptr<client::clientset::Clientset> clientset_;
  std::shared_ptr<client::listers::APIServiceLister> lister_;
  std::shared_ptr<OpenAPIAggregator> openapi_;
  struct Running;
  std::shared_ptr<Running> running_;

  // Written by the registration worker, read by OpenAPI loads on request
  // threads.
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<ProxyHandler>> proxy_handlers_ GUARDED_BY(mu_);
  std::set<std::string> handled_groups_ GUARDED_BY(mu_);
};

// Waits for every check or the stop; logs and reports as the aggregator's
// controllers expect. False when the stop came first.
bool WaitForCacheSync(const std::string& controller, std::stop_token stop, const std::vector<std::function<bool()>>& checks);

// "/apis/<group>/<version>", or "/api" for the legacy "v1.".
std::string ProxyPath(const std::string& name, const std::string& group, const std::string& version);

}  // namespace unicorv::aggregator::apiserver
