// A pool of untyped clients, one per group version, made on first use and
// kept for the pool's life.
//
// Thread safety: every method may be called from any thread; a group
// version's client is built at most once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "client/dynamic/client.h"
#include "machinery/api/meta/restmapper.h"
#include "machinery/runtime/schema/group_version.h"

namespace unicorv::client::dynamic {

using machinery::runtime::schema::GroupVersionKind;
using machinery::runtime::schema::GroupVersionResource;

// The API path prefix of a kind's group version.
using APIPathResolverFunc = std::function<std::string(const GroupVersionKind&)>;

// "/api" for the core group, "/apis" for every other.
std::string LegacyAPIPathResolverFunc(const GroupVersionKind& kind);

class ClientPool {
 public:
  virtual ~ClientPool() = default;
  // Keyed by group and version; the kind name plays no part.
  virtual base::Result<std::shared_ptr<Client>> ClientForGroupVersionKind(const GroupVersionKind& kind) = 0;
  virtual base::Result<std::shared_ptr<Client>> ClientForGroupVersionResource(const GroupVersionResource& resource) = 0;
};

class ClientPoolImpl final : public ClientPool {
 public:
  // The configuration is copied.
  ClientPoolImpl(const rest::Config& config, std::shared_ptr<const machinery::api::meta::RESTMapper> mapper,
                 APIPathResolverFunc resolver)
      : config_(config), apiPathResolverFunc_(std::move(resolver)), mapper_(std::move(mapper)) {}

  // A failed construction caches nothing, so a later call tries again.
  base::Result<std::shared_ptr<Client>> ClientForGroupVersionKind(const GroupVersionKind& kind) override;
  // A resource the mapper does not know still gets its group version's
  // client; other mapper errors are returned.
  base::Result<std::shared_ptr<Client>> ClientForGroupVersionResource(const GroupVersionResource& resource) override;

 private:
  struct Less {
    bool operator()(const machinery::runtime::schema::GroupVersion& a,
                    const machinery::runtime::schema::GroupVersion& b) const {
      return std::tie(a.Group, a.Version) < std::tie(b.Group, b.Version);
    }
  };

  base::Mutex lock_;
  std::map<machinery::runtime::schema::GroupVersion, std::shared_ptr<Client>, Less> clients_ GUARDED_BY(lock_);
  const rest::Config config_;
  const APIPathResolverFunc apiPathResolverFunc_;
  const std::shared_ptr<const machinery::api::meta::RESTMapper> mapper_;
};

}  // namespace unicorv::client::dynamic
