// A range allocator of integers, both ends included: the group IDs of one
// storage class. IDs recorded under an earlier, wider range stay recorded
// and are never handed out while outside the range.
//
// Thread safety: every operation holds the allocator's lock.
#pragma once

#include <cstdint>
#include <set>

#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::pkg::volume::glusterfs {

inline constexpr base::ErrorKind kErrConflict{base::Code::kAlreadyExists, "number already allocated"};
inline constexpr base::ErrorKind kErrInvalidRange{base::Code::kInvalidArgument, "invalid range"};
inline constexpr base::ErrorKind kErrOutOfRange{base::Code::kOutOfRange, "out of range"};
inline constexpr base::ErrorKind kErrRangeFull{base::Code::kResourceExhausted, "range full"};
inline constexpr base::ErrorKind kErrInternal{base::Code::kInternal, "internal error"};

class MinMaxAllocator {
 public:
  MinMaxAllocator(int64_t min, int64_t max);
  base::Status SetRange(int64_t min, int64_t max);
  // Records `id`; kErrOutOfRange or kErrConflict otherwise.
  base::Status Allocate(int64_t id);
  // The lowest unrecorded ID of the range, recorded.
  base::Result<int64_t> AllocateNext();
  void Release(int64_t id);
  bool Has(int64_t id) const;
  int64_t Free() const;

 private:
  mutable base::Mutex mu_;
  int64_t min_ GUARDED_BY(mu_), max_ GUARDED_BY(mu_), free_ GUARDED_BY(mu_);
  std::set<int64_t> used_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::volume::glusterfs
