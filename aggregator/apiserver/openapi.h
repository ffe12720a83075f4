// The aggregated OpenAPI document: the aggregator's own group paths, the
// delegate's whole document, and for each remote APIService the paths of
// its group from the document its service serves at "/swagger.json".
// Remote documents are fetched lazily, on requests for the document, as the
// user who asked; each fetch runs outside the lock, with a time-out and a
// size cap. A document that fails ten times is not asked for again until
// its APIService is added anew.
//
// Thread safety: the tables are guarded by one lock; fetches run without it
// (a pending name is fetched by one request at a time).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aggregator/apiserver/handler_apis.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/status.h"
#include "server/server/openapi/service.h"

namespace unicorv::aggregator::apiserver {

class ProxyHandler;

class OpenAPIAggregator : public std::enable_shared_from_this<OpenAPIAggregator> {
 public:
  static constexpr int kMaxTries = 10;
  static constexpr size_t kMaxDocumentBytes = 16 << 20;
  static constexpr std::chrono::seconds kFetchTimeout{10};

  explicit OpenAPIAggregator(ContextMapperPtr mapper) : mapper_(std::move(mapper)) {}

  // Takes over `service` (the aggregator's own, its document the root one)
  // with the delegate's document beside it: builds once and tries the
  // pending loads before every answer. Fails when the first build does.
  base::Status Attach(std::shared_ptr<::unicorv::server::server::openapi::OpenAPIService> service,
                      std::string delegate_document);

  // A new proxy handler: its document is pending with no tries.
  void AddPending(const std::string& name, std::shared_ptr<const ProxyHandler> handler);
  // Drops the name's document and rebuilds.
  void Remove(const std::string& name);
  // Tries the pending documents as the request's user; true when one loaded.
  bool TryLoading(const base::http::ServerRequest& r);
  // Rebuilds from what is loaded; the served document stays on error.
  base::Status Rebuild();

 private:
  struct Pending {
    std::shared_ptr<const ProxyHandler> handler;
    int tries = 0;
    bool loading = false;
  };
  // The remote document, none for a local handler, or the failure.
  base::Result<std::optional<std::string>> Load(const ProxyHandler& h, const base::http::ServerRequest& r) const;
  base::Status RebuildLocked() REQUIRES(mu_);

  ContextMapperPtr mapper_;
  mutable base::Mutex mu_;
  std::shared_ptr<::unicorv::server::server::openapi::OpenAPIService> service_ GUARDED_BY(mu_);
  std::string root_ GUARDED_BY(mu_), delegate_ GUARDED_BY(mu_);
  std::map<std::string, Pending> pending_ GUARDED_BY(mu_);
  std::map<std::string, std::string> loaded_ GUARDED_BY(mu_);
};

}  // namespace unicorv::aggregator::apiserver
