// The aggregated OpenAPI document: the aggregator's own group paths, the
// delegate's whole document, and for each remote APIService the paths of
// its group version from the document its service serves at "/swagger.json".
// Remote documents are fetched lazily, after requests for the document, as
// the user who asked: a request wakes the loader and is answered with the
// current document, so no request waits for a remote service. Each fetch
// runs outside the lock, with a time-out and a size cap. A document that
// fails ten times is not asked for again until its APIService is added
// anew.
//
// Thread safety: the tables are guarded by one lock; one loader thread
// fetches, without it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <thread>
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

  OpenAPIAggregator(ContextMapperPtr mapper, std::chrono::milliseconds fetch_timeout, size_t max_document_bytes)
      : mapper_(std::move(mapper)), fetch_timeout_(fetch_timeout), max_document_bytes_(max_document_bytes) {}

  // Takes over `service` (the aggregator's own, its document the root one)
  // with the delegate's document beside it: builds once and tries the
  // pending loads before every answer. Fails when the first build does.
  base::Status Attach(std::shared_ptr<::unicorv::server::server::openapi::OpenAPIService> service,
                      std::string delegate_document);

  // A new proxy handler: its document is pending with no tries.
  void AddPending(const std::string& name, std::shared_ptr<const ProxyHandler> handler);
  // Drops the name's document and rebuilds.
  void Remove(const std::string& name);
  struct User {
    std::string name;
    std::vector<std::string> groups;
    std::map<std::string, std::vector<std::string>> extra;
  };
  // Tries the pending documents as `user`; true when one loaded.
  bool TryLoading(const User& user, std::stop_token stop = {});
  // Rebuilds from what is loaded; the served document stays on error.
  base::Status Rebuild();

 private:
  struct Pending {
    std::shared_ptr<const ProxyHandler> handler;
    int tries = 0;
    bool loading = false;
  };
  // The remote document, none for a local handler, or the failure.
  base::Result<std::optional<std::string>> Load(const ProxyHandler& h, const User& user, std::stop_token stop) const;
  base::Status RebuildLocked() REQUIRES(mu_);
  // Wakes the loader for `r`'s user when something is pending.
  void Wake(const base::http::ServerRequest& r);
  void LoaderLoop(std::stop_token stop);

  ContextMapperPtr mapper_;
  const std::chrono::milliseconds fetch_timeout_;
  const size_t max_document_bytes_;
  mutable base::Mutex mu_;
  std::shared_ptr<::unicorv::server::server::openapi::OpenAPIService> service_ GUARDED_BY(mu_);
  std::string root_ GUARDED_BY(mu_), delegate_ GUARDED_BY(mu_);
  std::map<std::string, Pending> pending_ GUARDED_BY(mu_);
  std::map<std::string, std::string> loaded_ GUARDED_BY(mu_);
  base::CondVar wake_;
  std::optional<User> asked_by_ GUARDED_BY(mu_);
  // Started by Attach; last member, so it ends before the rest goes.
  std::jthread loader_;
};

}  // namespace unicorv::aggregator::apiserver
