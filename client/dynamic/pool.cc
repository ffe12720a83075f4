#include "base/mutex.h"
#include "client/dynamic/pool.h"

namespace unicorv::client::dynamic {

std::string LegacyAPIPathResolverFunc(const GroupVersionKind& kind) { return kind.Group.empty() ? "/api" : "/apis"; }

base::Result<std::shared_ptr<Client>> ClientPoolImpl::ClientForGroupVersionKind(const GroupVersionKind& kind) {
  // Held across construction: two callers of one group version share a client.
  base::MutexLock l(lock_);
  machinery::runtime::schema::GroupVersion key(kind.Group, kind.Version);
  if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  rest::Config c = config_;
  c.APIPath = apiPathResolverFunc_(kind);
  c.GroupVersion = key;
  UNICORV_ASSIGN_OR_RETURN(auto client, NewClient(c));
  clients_[key] = client;
  return client;
}

base::Result<std::shared_ptr<Client>> ClientPoolImpl::ClientForGroupVersionResource(const GroupVersionResource& resource) {
  auto kinds = mapper_->KindsFor(resource);
  if (!kinds.ok() && !machinery::api::meta::IsNoMatchError(kinds.error)) return kinds.error.ToStatus();
  // No kind known (an empty answer included): the group version alone names the client.
  if (!kinds.ok() || kinds.value.empty()) {
    return ClientForGroupVersionKind(GroupVersionKind{resource.Group, resource.Version, ""});
  }
  return ClientForGroupVersionKind(kinds.value.front());
}

}  // namespace unicorv::client::dynamic
