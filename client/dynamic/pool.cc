#include "client/dynamic/pool.h"

namespace unicorv::client::dynamic {

std::string LegacyAPIPathResolverFunc(const GroupVersionKind& kind) { return kind.Group.empty() ? "/api" : "/apis"; }

base::Result<std::shared_ptr<Client>> ClientPoolImpl::ClientForGroupVersionKind(const GroupVersionKind& kind) {
  // Held across construction: two callers of one group version share a client.
  std::lock_guard l(lock_);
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
  if (!kinds.ok()) {
    if (machinery::api::meta::IsNoMatchError(kinds.error)) {
      return ClientForGroupVersionKind(GroupVersionKind{resource.Group, resource.Version, ""});
    }
    return kinds.error.ToStatus();
  }
  return ClientForGroupVersionKind(kinds.value.at(0));
}

}  // namespace unicorv::client::dynamic
