/*
 * Maps container IDs to shared references under one reader-writer lock; a reference handed out
 * stays valid after its entry is replaced or cleared.
 */
#include "pkg/corvlet/container/ref_manager.h"

namespace unicorv::pkg::corvlet::container {

void RefManager::SetRef(const ContainerID& id, RefPtr ref) {
  base::WriterLock l(mu_);
  refs_[id] = std::move(ref);
}

void RefManager::ClearRef(const ContainerID& id) {
  base::WriterLock l(mu_);
  refs_.erase(id);
}

RefManager::RefPtr RefManager::GetRef(const ContainerID& id) const {
  base::ReaderLock l(mu_);
  auto it = refs_.find(id);
  return it == refs_.end() ? nullptr : it->second;
}

}  // namespace unicorv::pkg::corvlet::container
