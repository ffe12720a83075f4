// Discovery of custom resources: the group documents (/apis/<group>) and
// resource lists (/apis/<group>/<version>) follow the established
// definitions; the discovery controller rebuilds a group version's
// documents whenever a definition of it changes. Paths without a document
// go to the delegate.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/http/http.h"
#include "base/mutex.h"
#include "client/tools/cache/shared_informer.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "extensions-server/client/listers/apiextensions/internalversion/listers.h"
#include "machinery/util/errors/errors.h"
#include "server/endpoints/request/mapper.h"
#include "client/util/workqueue/started_workers.h"

namespace unicorv::extensions_server::apiserver {

// "/a/b/" -> {"a", "b"}; "" and "/" -> {}.
std::vector<std::string> SplitPath(std::string_view path);

class VersionDiscoveryHandler {
 public:
  explicit VersionDiscoveryHandler(base::http::Handler delegate) : delegate_(std::move(delegate)) {}
  void ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w) const;
  // The handler stored for (group, version), if any.
  std::optional<base::http::Handler> GetDiscovery(const std::pair<std::string, std::string>& gv) const;
  void SetDiscovery(const std::pair<std::string, std::string>& gv, base::http::Handler h);
  void UnsetDiscovery(const std::pair<std::string, std::string>& gv);

 private:
  base::http::Handler delegate_;
  mutable base::SharedMutex mu_;
  std::map<std::pair<std::string, std::string>, base::http::Handler> discovery_ GUARDED_BY(mu_);
};

class GroupDiscoveryHandler {
 public:
  explicit GroupDiscoveryHandler(base::http::Handler delegate) : delegate_(std::move(delegate)) {}
  void ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w) const;
  // The handler stored for the group, if any.
  std::optional<base::http::Handler> GetDiscovery(const std::string& group) const;
  void SetDiscovery(const std::string& group, base::http::Handler h);
  void UnsetDiscovery(const std::string& group);

 private:
  base::http::Handler delegate_;
  mutable base::SharedMutex mu_;
  std::map<std::string, base::http::Handler> discovery_ GUARDED_BY(mu_);
};

class DiscoveryController {
 public:
  using CRDLister = client::listers::apiextensions::internalversion::CustomResourceDefinitionLister;
  DiscoveryController(std::shared_ptr<::unicorv::client::tools::cache::SharedIndexInformer> informer, CRDLister lister,
                      std::shared_ptr<VersionDiscoveryHandler> versions, std::shared_ptr<GroupDiscoveryHandler> groups,
                      std::shared_ptr<::unicorv::server::endpoints::request::RequestContextMapper> mapper);

  void Run(std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> Start(std::stop_token stop);
  // Rebuilds the documents of one group version.
  ::unicorv::machinery::util::errors::Error Sync(const std::string& group, const std::string& version);

 private:
  // Queues the group version the definition is served in.
  void Enqueue(const ::unicorv::extensions_server::apis::apiextensions::CustomResourceDefinition& crd);

  std::shared_ptr<::unicorv::client::tools::cache::SharedIndexInformer> informer_;
  CRDLister lister_;
  std::shared_ptr<VersionDiscoveryHandler> versions_;
  std::shared_ptr<GroupDiscoveryHandler> groups_;
  std::shared_ptr<::unicorv::server::endpoints::request::RequestContextMapper> mapper_;
  std::shared_ptr<::unicorv::client::util::workqueue::RateLimitingInterface> queue_;
};

}  // namespace unicorv::extensions_server::apiserver
