/*
 * Keeps the recorded IDs in an ordered set and, in free_, the number of IDs of [min_, max_]
 * missing from that set; changes to the range or the set correct the number under the lock.
 */
#include "pkg/volume/glusterfs/minmax.h"

namespace unicorv::pkg::volume::glusterfs {

MinMaxAllocator::MinMaxAllocator(int64_t min, int64_t max) : min_(min), max_(max), free_(max - min + 1) {}

base::Status MinMaxAllocator::SetRange(int64_t min, int64_t max) {
  if (max < min) return base::Sentinel<kErrInvalidRange>();
  base::MutexLock l(mu_);
  if (min_ == min && max_ == max) return base::OkStatus();
  min_ = min;
  max_ = max;
  // Counted anew, since IDs outside the range stay in used_: narrowing to 2000-2005 with 2001 and
  // 7000 recorded gives 6 - 1 = 5.
  int64_t inside = 0;
  for (auto it = used_.lower_bound(min); it != used_.end() && *it <= max; ++it) ++inside;
  free_ = max - min + 1 - inside;
  return base::OkStatus();
}

base::Status MinMaxAllocator::Allocate(int64_t id) {
  base::MutexLock l(mu_);
  if (id < min_ || id > max_) return base::Sentinel<kErrOutOfRange>();
  if (!used_.insert(id).second) return base::Sentinel<kErrConflict>();
  --free_;
  return base::OkStatus();
}

base::Result<int64_t> MinMaxAllocator::AllocateNext() {
  base::MutexLock l(mu_);
  if (free_ <= 0) return base::Sentinel<kErrRangeFull>();
  int64_t id = min_;
  // The set is sorted, so the walk ends at the first gap: with 2000 and 2001 recorded it gives
  // 2002.
  for (auto it = used_.lower_bound(min_); it != used_.end() && *it == id; ++it) ++id;
  if (id > max_) return base::Sentinel<kErrInternal>();
  used_.insert(id);
  --free_;
  return id;
}

void MinMaxAllocator::Release(int64_t id) {
  base::MutexLock l(mu_);
  // An ID outside the range takes nothing from free_, so removing it adds nothing.
  if (used_.erase(id) && id >= min_ && id <= max_) ++free_;
}

bool MinMaxAllocator::Has(int64_t id) const {
  base::MutexLock l(mu_);
  return used_.count(id) > 0;
}

int64_t MinMaxAllocator::Free() const {
  base::MutexLock l(mu_);
  return free_;
}

}  // namespace unicorv::pkg::volume::glusterfs
