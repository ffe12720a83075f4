#include "hoard/cistern/freelist.h"

#include <algorithm>

#include "base/log.h"

namespace unicorv::hoard::cistern {

pgids MergePgids(const pgids& a, const pgids& b) {
  pgids out;
  out.reserve(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

void Freelist::free(txid_t txid, const char* page) {
  pgid_t id = PageId(page);
  if (id <= 1) base::LogFatal("cannot free page 0 or 1: {}", id);
  pgids& list = pending_[txid];
  uint32_t overflow = PageOverflow(page);
  for (pgid_t i = id; i <= id + overflow; ++i) {
    if (cache_.Has(i)) base::LogFatal("page {} already freed", i);
    list.push_back(i);
    cache_.Insert(i);
  }
}

void Freelist::Compact() {
  if (head_ == 0) return;
  ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void Freelist::release(txid_t txid) {
  pgids gathered;
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    gathered.insert(gathered.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
  }
  if (gathered.empty()) return;
  std::sort(gathered.begin(), gathered.end());
  Compact();
  ids_ = MergePgids(ids_, gathered);
}

void Freelist::rollback(txid_t txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end()) return;
  for (pgid_t id : it->second) cache_.Erase(id);
  pending_.erase(it);
}

pgid_t Freelist::allocate(int n) {
  if (ids_.size() == head_ || n <= 0) return 0;
  pgid_t initial = 0, previous = 0;
  for (size_t i = head_; i < ids_.size(); ++i) {
    pgid_t id = ids_[i];
    if (id <= 1) base::LogFatal("invalid page allocation: {}", id);
    if (previous == 0 || id - previous != 1) initial = id;
    if (id - initial + 1 == static_cast<pgid_t>(n)) {
      size_t start = i + 1 - static_cast<size_t>(n);
      if (start == head_) {
        head_ += static_cast<size_t>(n);
      } else {
        ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(start),
                   ids_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      }
      for (pgid_t j = 0; j < static_cast<pgid_t>(n); ++j) cache_.Erase(initial + j);
      return initial;
    }
    previous = id;
  }
  return 0;
}

int Freelist::pending_count() const {
  size_t n = 0;
  for (const auto& [tx, list] : pending_) n += list.size();
  return static_cast<int>(n);
}

pgids Freelist::all() const {
  pgids gathered;
  for (const auto& [tx, list] : pending_) gathered.insert(gathered.end(), list.begin(), list.end());
  std::sort(gathered.begin(), gathered.end());
  pgids free(ids_.begin() + static_cast<std::ptrdiff_t>(head_), ids_.end());
  return MergePgids(free, gathered);
}

void Freelist::write(char* page) const {
  SetPageFlags(page, PageFlags(page) | kFreelistPageFlag);
  pgids list = all();
  size_t n = list.size();
  if (n == 0) {
    SetPageCount(page, 0);
  } else if (n < kMaxElements) {
    SetPageCount(page, static_cast<uint16_t>(n));
    std::memcpy(page + kPageHeaderSize, list.data(), n * 8);
  } else {
    SetPageCount(page, static_cast<uint16_t>(kMaxElements));
    Store<uint64_t>(page + kPageHeaderSize, n);
    std::memcpy(page + kPageHeaderSize + 8, list.data(), n * 8);
  }
}

bool FreelistIdSpan(const char* page, size_t avail, uint64_t* n, size_t* offset) {
  *n = PageCount(page);
  *offset = kPageHeaderSize;
  if (*n == kMaxElements) {
    if (avail < kPageHeaderSize + 8) return false;
    *n = Load<uint64_t>(page + kPageHeaderSize);
    *offset = kPageHeaderSize + 8;
  }
  return *n <= (avail - *offset) / 8;
}

void Freelist::read(const char* page) {
  uint64_t n = PageCount(page);
  size_t offset = kPageHeaderSize;
  if (n == kMaxElements) {
    n = Load<uint64_t>(page + kPageHeaderSize);
    offset += 8;
  }
  head_ = 0;
  ids_.assign(n, 0);
  if (n > 0) {
    std::memcpy(ids_.data(), page + offset, n * 8);
    std::sort(ids_.begin(), ids_.end());
  }
  reindex();
}

void Freelist::reload(const char* page) {
  read(page);
  pgids pend;
  for (const auto& [tx, list] : pending_) pend.insert(pend.end(), list.begin(), list.end());
  std::sort(pend.begin(), pend.end());
  pgids kept;
  kept.reserve(ids_.size());
  for (pgid_t id : ids()) {
    if (!std::binary_search(pend.begin(), pend.end(), id)) kept.push_back(id);
  }
  ids_ = std::move(kept);
  head_ = 0;
  reindex();
}

void Freelist::reindex() {
  cache_.Clear();
  for (size_t i = head_; i < ids_.size(); ++i) cache_.Insert(ids_[i]);
  for (const auto& [tx, list] : pending_) {
    for (pgid_t id : list) cache_.Insert(id);
  }
}

}  // namespace unicorv::hoard::cistern
