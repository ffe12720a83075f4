#include "server/storage/hoard3/decoded_handoff.h"

#include <utility>

namespace unicorv::server::storage::hoard3 {

runtime::ObjectPtr DecodedHandoff::Take(Side taker, std::string_view key, int64_t rev, std::string_view data) {
  runtime::ObjectPtr out;
  {
    base::MutexLock lock(mu_);
    auto it = by_rev_.find(rev);
    if (it == by_rev_.end() || it->second.giver == taker) return nullptr;
    // A different key or bytes at this revision is no copy of this change.
    if (it->second.key == key && it->second.data == data) out = std::move(it->second.copy);
    by_rev_.erase(it);
  }
  return out;
}

void DecodedHandoff::Leave(Side giver, std::string key, int64_t rev, std::string data, runtime::ObjectPtr copy) {
  runtime::ObjectPtr dropped;  // freed outside the lock
  base::MutexLock lock(mu_);
  auto [it, added] = by_rev_.try_emplace(rev, Entry{giver, std::move(key), std::move(data), std::move(copy)});
  if (!added) {
    // Both sides decoded at once: neither needs the other's copy now.
    if (it->second.giver != giver) {
      dropped = std::move(it->second.copy);
      by_rev_.erase(it);
    }
    return;
  }
  if (by_rev_.size() > kMaxEntries) {
    dropped = std::move(by_rev_.begin()->second.copy);
    by_rev_.erase(by_rev_.begin());
  }
}

}  // namespace unicorv::server::storage::hoard3
