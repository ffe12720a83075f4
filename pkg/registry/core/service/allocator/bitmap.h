// The in-memory allocation bitmap: a set of offsets in [0, max), a random
// free pick, and the snapshot byte form the stored range record carries.
#pragma once

#include <random>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "pkg/registry/core/service/allocator/interfaces.h"

namespace unicorv::pkg::registry::core::service::allocator {

inline constexpr base::ErrorKind kErrRangeMismatch{base::Code::kInvalidArgument,
                                                   "the provided range does not match the current range"};

class AllocationBitmap final : public Snapshottable {
 public:
  // Offsets are not checked against max: the ranges check before calling.
  // A negative offset is never taken: Allocate answers false, Has false and
  // Release does nothing.
  AllocationBitmap(int64_t max, std::string range_spec);

  std::pair<bool, Error> Allocate(int64_t offset) override;
  // The first free offset at or after a random start, wrapping around.
  std::tuple<int64_t, bool, Error> AllocateNext() override;
  Error Release(int64_t offset) override;
  void ForEach(const std::function<void(int64_t)>& fn) override;
  bool Has(int64_t offset) override;
  int64_t Free() override;
  std::pair<std::string, std::string> Snapshot() override;
  Error Restore(const std::string& range_spec, const std::string& data) override;

 private:
  // The random scan: the first free offset at or after a random start,
  // wrapping from max - 1 to 0; no draw at all when the range is full.
  std::pair<int64_t, bool> AllocateBit() REQUIRES(mu_);
  bool Test(int64_t offset) const REQUIRES(mu_);
  void Set(int64_t offset, bool on) REQUIRES(mu_);

  const int64_t max_;
  const std::string range_spec_;
  base::Mutex mu_;
  std::mt19937_64 rand_ GUARDED_BY(mu_);
  int64_t count_ GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> words_ GUARDED_BY(mu_);  // bit i of word w: offset 64w + i
};

// The offsets a snapshot byte form holds: its 1 bits, leading zero bytes
// and all.
int64_t CountBits(std::string_view data);

std::shared_ptr<AllocationBitmap> NewAllocationMap(int64_t max, const std::string& range_spec);
// A factory of plain bitmaps.
base::Result<std::shared_ptr<Interface>> BitmapFactory(int64_t max, const std::string& range_spec);

}  // namespace unicorv::pkg::registry::core::service::allocator
