// The proxy handler of one registered APIService. A local APIService (no
// service) hands every request to the delegate; a remote one forwards it
// over HTTPS to its service on behalf of the authenticated user:
//
// - the caller's credentials (Authorization, Impersonate-*) never pass;
//   the aggregator presents its own proxy client certificate;
// - the user goes in X-Remote-User, X-Remote-Group and X-Remote-Extra-*,
//   replacing whatever the caller sent under those names;
// - the service's certificate is verified against the APIService's
//   caBundle (the system roots without one) and its name
//   "<service>.<namespace>.svc", unless insecureSkipTLSVerify is set;
// - upgrade requests (streams, WebSocket) are joined byte for byte; a
//   redirect the service answers one with is followed while the
//   StreamingProxyRedirects gate is on.
//
// Thread safety: requests load the handling state once (an atomic shared
// pointer) and use only that; UpdateAPIService replaces it whole.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "aggregator/apis/apiregistration/types.h"
#include "aggregator/apiserver/handler_apis.h"
#include "aggregator/apiserver/resolvers.h"
#include "base/http/http.h"

namespace unicorv::aggregator::apiserver {

struct ProxyHandlingInfo {
  bool local = false;
  std::string transport_building_error;
  // Shared by every APIService with the same TLS settings.
  std::shared_ptr<base::http::Client> client;
  std::string service_name, service_namespace;
  base::http::TlsFiles tls;
};

class ProxyHandler {
 public:
  ProxyHandler(ContextMapperPtr mapper, base::http::Handler local_delegate, std::string proxy_client_cert,
               std::string proxy_client_key, base::http::ClientOptions proxy_transport,
               std::shared_ptr<const ServiceResolver> resolver);

  void UpdateAPIService(const apireg::APIService& service);
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) const;

  // The state requests use now; null before the first update.
  std::shared_ptr<const ProxyHandlingInfo> HandlingInfo() const { return info_.load(); }
  const std::shared_ptr<const ServiceResolver>& Resolver() const { return resolver_; }

 private:
  ContextMapperPtr mapper_;
  base::http::Handler local_delegate_;
  std::string proxy_client_cert_, proxy_client_key_;
  base::http::ClientOptions proxy_transport_;
  std::shared_ptr<const ServiceResolver> resolver_;
  std::atomic<std::shared_ptr<const ProxyHandlingInfo>> info_;
  // Whether info_ serves locally, set after it: the local path (nearly every
  // request) reads no shared pointer, whose atomic load takes a lock.
  std::atomic<bool> local_{true};
};

// Removes the caller's X-Remote-User, X-Remote-Group and X-Remote-Extra-*
// (any letter case) and sets the user's.
void SetAuthProxyHeaders(base::http::bh::fields& h, const std::string& user, const std::vector<std::string>& groups,
                         const std::map<std::string, std::vector<std::string>>& extra);

}  // namespace unicorv::aggregator::apiserver
