// Empties a terminating namespace: marks it "Terminating", deletes every
// object of every deletable namespaced resource discovery offers in it
// (untyped, so resources it has never heard of are included), answers with
// an estimate while pods finish their grace period or objects wait for
// their own finalizers, then removes its finalizer token and deletes the
// namespace once no finalizer is left.
//
//   auto d = NewNamespacedResourcesDeleter(client, discover, "corvane", true);
//   Error err = d->Delete("team-a");  // ResourcesRemainingError: come back later
//
// Thread safety: Delete may run on many threads at once; they share only the
// cache of unsupported operations, which has its own lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/corvane/clientset.h"
#include "client/discovery/discovery_client.h"
#include "client/dynamic/pool.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/util/errors/errors.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::controller::namespace_::deletion {

namespace metav1 = machinery::apis::meta::v1;
namespace v1 = ::unicorv::pkg::api::v1;
using Error = machinery::util::errors::Error;
using machinery::apis::meta::v1::unstructured::UnstructuredList;
using machinery::runtime::schema::GroupVersionResource;
using ResourceLists = client::discovery::ResourceLists;
using DiscoverResourcesFunc = std::function<std::pair<ResourceLists, Error>()>;

// Content is still on its way out; come back in about Estimate seconds.
class ResourcesRemainingError final : public machinery::util::errors::ErrorValue {
 public:
  explicit ResourcesRemainingError(int64_t estimate) : Estimate(estimate) {}
  std::string Text() const override;
  int64_t Estimate;
};

// The API calls of a deletion, narrow so tests can fake them.
class DeletionClient {
 public:
  virtual ~DeletionClient() = default;
  virtual std::pair<v1::Namespace, Error> GetNamespace(const std::string& name) = 0;
  virtual std::pair<v1::Namespace, Error> UpdateNamespaceStatus(const v1::Namespace& ns) = 0;
  virtual std::pair<v1::Namespace, Error> FinalizeNamespace(const v1::Namespace& ns) = 0;
  virtual Error DeleteNamespace(const std::string& name, const metav1::DeleteOptions* opts) = 0;
  // Untyped calls on one resource inside a namespace. ClientFor says
  // whether the pool can give a client for the resource at all.
  virtual Error ClientFor(const GroupVersionResource& gvr) = 0;
  virtual Error DeleteCollection(const GroupVersionResource& gvr, const std::string& ns,
                                 const metav1::DeleteOptions& opts) = 0;
  virtual std::pair<UnstructuredList, Error> List(const GroupVersionResource& gvr, const std::string& ns) = 0;
  virtual Error DeleteItem(const GroupVersionResource& gvr, const std::string& ns, const std::string& name,
                           const metav1::DeleteOptions& opts) = 0;
  virtual std::pair<v1::PodList, Error> ListPods(const std::string& ns) = 0;
};

// Namespaces through the clientset, content through the untyped pool.
std::shared_ptr<DeletionClient> NewDeletionClient(std::shared_ptr<client::corvane::Clientset> cs,
                                                  std::shared_ptr<client::dynamic::ClientPool> pool);

class NamespacedResourcesDeleterInterface {
 public:
  virtual ~NamespacedResourcesDeleterInterface() = default;
  // Null when the namespace is gone or fully handled; ResourcesRemainingError
  // while content is still being removed; anything else is to be retried.
  virtual Error Delete(const std::string& name) = 0;
};

enum class Operation { kList, kDeleteCollection };

// Operations learned to be unsupported per resource; entries are never
// removed.
class OperationNotSupportedCache {
 public:
  bool IsSupported(Operation op, const GroupVersionResource& gvr) const;
  void SetNotSupported(Operation op, const GroupVersionResource& gvr);

 private:
  using Key = std::tuple<int, std::string, std::string, std::string>;
  mutable base::SharedMutex mu_;
  std::map<Key, bool> m_ GUARDED_BY(mu_);
};

class NamespacedResourcesDeleter final : public NamespacedResourcesDeleterInterface {
 public:
  // Asks discovery at once. A discovery that yields nothing leaves the cache
  // unfilled; Delete then asks again and fails until it answers.
  NamespacedResourcesDeleter(std::shared_ptr<DeletionClient> client, DiscoverResourcesFunc discover,
                             std::string finalizer_token, bool delete_namespace_when_done,
                             base::clock::Clock* clock = nullptr);
  Error Delete(const std::string& name) override;

  const OperationNotSupportedCache& op_cache() const { return op_cache_; }

 private:
  Error InitOpCache();
  using UpdateFunc = std::function<std::pair<v1::Namespace, Error>(const v1::Namespace&)>;
  std::pair<v1::Namespace, Error> RetryOnConflict(const v1::Namespace& ns, const UpdateFunc& fn);
  std::pair<v1::Namespace, Error> UpdateStatus(const v1::Namespace& ns);
  std::pair<v1::Namespace, Error> Finalize(const v1::Namespace& ns);
  Error DeleteNamespaceObject(const v1::Namespace& ns);
  std::pair<int64_t, Error> DeleteAllContent(const std::string& ns, const metav1::Time& deleted_at);
  std::pair<int64_t, Error> DeleteAllContentFor(const GroupVersionResource& gvr, const std::string& ns,
                                                const metav1::Time& deleted_at);
  std::pair<bool, Error> DeleteCollection(const GroupVersionResource& gvr, const std::string& ns);
  struct Listed {
    UnstructuredList list;
    bool supported = false;
    Error err;
  };
  Listed ListCollection(const GroupVersionResource& gvr, const std::string& ns);
  Error DeleteEachItem(const GroupVersionResource& gvr, const std::string& ns);
  std::pair<int64_t, Error> EstimateGracefulTermination(const GroupVersionResource& gvr, const std::string& ns,
                                                        const metav1::Time& deleted_at);
  std::pair<int64_t, Error> EstimateForPods(const std::string& ns);

  const std::shared_ptr<DeletionClient> client_;
  const DiscoverResourcesFunc discover_;
  const std::string finalizer_token_;
  const bool delete_namespace_when_done_;
  base::clock::Clock* const clock_;
  OperationNotSupportedCache op_cache_;
  base::Mutex init_mu_;
  bool initialized_ GUARDED_BY(init_mu_) = false;
};

std::shared_ptr<NamespacedResourcesDeleterInterface> NewNamespacedResourcesDeleter(
    std::shared_ptr<DeletionClient> client, DiscoverResourcesFunc discover, std::string finalizer_token,
    bool delete_namespace_when_done, base::clock::Clock* clock = nullptr);

}  // namespace unicorv::pkg::controller::namespace_::deletion
