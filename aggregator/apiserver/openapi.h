// The aggregated OpenAPI document: the aggregator's own group paths, the
// delegate's whole document, and for each remote APIService the paths of
// its group from the document its service serves at "/swagger.json".
// Remote documents are fetched lazily, outside the lock, with a time-out
// and a size cap; a document that fails ten times is not asked again until
// its APIService is added anew.
//
// Thread safety: the tables are guarded by one lock; fetches run without it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/mutex.h"
#include "base/status.h"
#include "server/server/genericapiserver.h"

namespace unicorv::aggregator::apiserver {

class ProxyHandler;

class OpenAPIAggregator {
 public:
  static constexpr int kMaxTries = 10;
  static constexpr size_t kMaxDocumentBytes = 16 << 20;
  static constexpr auto kFetchTimeout = std::chrono::seconds(5);

  OpenAPIAggregator(std::shared_ptr<::unicorv::server::server::GenericAPIServer> server,
                    std::shared_ptr<const ::unicorv::server::server::DelegationTarget> delegate,
                    base::http::ClientOptions transport);

  // A new proxy handler: its document is pending with no tries.
  void AddPending(const std::string& name, std::shared_ptr<const ProxyHandler> handler);
  // Drops the name's document and rebuilds.
  void Remove(const std::string& name);
  // Tries the pending documents as `user` and rebuilds when one loaded.
  bool TryLoading(const std::string& user, const std::vector<std::string>& groups,
                  const std::map<std::string, std::vector<std::string>>& extra);
  // The merged document (JSON); "" when nothing could be built.
  std::string Document() const;
  // Rebuilds from what is loaded; the previous document stays on error.
  base::Status Rebuild();

 private:
  struct Pending {
    std::shared_ptr<const ProxyHandler> handler;
    int tries = 0;
  };
  std::shared_ptr<::unicorv::server::server::GenericAPIServer> server_;
  std::shared_ptr<const ::unicorv::server::server::DelegationTarget> delegate_;
  base::http::ClientOptions transport_;

  mutable base::Mutex mu_;
  std::map<std::string, Pending> pending_ GUARDED_BY(mu_);
  std::map<std::string, std::string> loaded_ GUARDED_BY(mu_);
  std::string document_ GUARDED_BY(mu_);
};

}  // namespace unicorv::aggregator::apiserver
