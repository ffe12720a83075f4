#include "server/storage/hoard3/decoded_handoff.h"

#include <utility>
#include <vector>

namespace unicorv::server::storage::hoard3 {

runtime::ObjectPtr DecodedHandoff::Take(Side taker, std::string_view key, int64_t rev, std::string_view data) {
  runtime::ObjectPtr out;
  {
    base::MutexLock lock(mu_);
    auto it = by_rev_.find(rev);
    if (it == by_rev_.end() || it->second.giver == taker) return nullptr;
    // A different key or bytes at this revision is no copy of this change.
    if (it->second.key == key && it->second.data == data) out = std::move(it->second.copy);
    bytes_ -= it->second.data.size();
    by_rev_.erase(it);
  }
  return out;
}

void DecodedHandoff::Leave(Side giver, std::string key, int64_t rev, std::string data, runtime::ObjectPtr copy) {
  std::vector<runtime::ObjectPtr> dropped;  // freed outside the lock
  base::MutexLock lock(mu_);
  if (auto it = by_rev_.find(rev); it != by_rev_.end()) {
    // Both sides decoded at once: neither needs the other's copy now.
    if (it->second.giver != giver) {
      dropped.push_back(std::move(it->second.copy));
      bytes_ -= it->second.data.size();
      by_rev_.erase(it);
    }
    dropped.push_back(std::move(copy));
    return;
  }
  bytes_ += data.size();
  by_rev_.emplace(rev, Entry{giver, std::move(key), std::move(data), std::move(copy)});
  while (by_rev_.size() > kMaxEntries || (bytes_ > kMaxBytes && by_rev_.size() > 1)) {
    dropped.push_back(std::move(by_rev_.begin()->second.copy));
    bytes_ -= by_rev_.begin()->second.data.size();
    by_rev_.erase(by_rev_.begin());
  }
}

}  // namespace unicorv::server::storage::hoard3
