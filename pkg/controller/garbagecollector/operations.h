// The garbage collector's reach into the API server: reads, deletes, updates
// and patches of any object by its graph identity through the untyped
// clients, the two patch bodies it sends, and the cache of owner UIDs known
// to be gone.
//
// Thread safety: every operation may be called from every worker at once.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "client/dynamic/pool.h"
#include "machinery/api/meta/restmapper.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "machinery/util/errors/errors.h"
#include "pkg/controller/garbagecollector/graph.h"
#include "pkg/controller/garbagecollector/metrics.h"

namespace unicorv::pkg::controller::garbagecollector {

using Error = machinery::util::errors::Error;
using machinery::apis::meta::v1::unstructured::Unstructured;

// No REST mapping for a kind: the item is dropped, not retried.
class RestMappingError final : public machinery::util::errors::ErrorValue {
 public:
  RestMappingError(std::string kind, std::string version) : kind_(std::move(kind)), version_(std::move(version)) {}
  std::string Text() const override;
  // The long form, with the advice on non-core and invalid resources.
  std::string Message() const;

 private:
  std::string kind_, version_;
};

class ObjectOps {
 public:
  virtual ~ObjectOps() = default;
  virtual std::pair<Unstructured, Error> Get(const ObjectReference& id) = 0;
  // With the identity's UID as precondition and the given propagation policy.
  virtual Error Delete(const ObjectReference& id, const std::string& policy) = 0;
  virtual Error Update(const ObjectReference& id, const Unstructured& obj) = 0;
  // A strategic merge patch.
  virtual Error Patch(const ObjectReference& id, const std::string& patch) = 0;
};

// Over the untyped pool; kinds mapped to resources by `mapper`; each group
// version's client limiter is tracked in `limiters` (may be null) under
// "garbage_collector_operation".
std::shared_ptr<ObjectOps> NewObjectOps(std::shared_ptr<client::dynamic::ClientPool> pool,
                                        std::shared_ptr<const machinery::api::meta::RESTMapper> mapper,
                                        std::shared_ptr<RegisteredRateLimiter> limiters = nullptr);

// {"metadata":{"ownerReferences":[{"$patch":"delete","uid":"o1"},...],"uid":"d"}}
std::string DeleteOwnerRefPatch(const std::string& dependent_uid, const std::vector<std::string>& owner_uids);
// The node's blocking references made non-blocking, as a merge patch.
std::string PatchToUnblockOwnerReferences(const Node& n);

// The least recently used UIDs known not to exist, at most `capacity`.
class UIDCache {
 public:
  explicit UIDCache(size_t capacity) : capacity_(capacity) {}
  void Add(const std::string& uid);
  // A hit makes the UID the most recently used.
  bool Has(const std::string& uid);

 private:
  base::Mutex mu_;
  const size_t capacity_;
  std::list<std::string> order_ GUARDED_BY(mu_);  // most recent first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::controller::garbagecollector
