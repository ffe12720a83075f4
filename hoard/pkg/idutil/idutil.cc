/*
 * Builds 64-bit request IDs by joining a fixed member prefix to a suffix incremented under a lock.
 */
#include "hoard/pkg/idutil/idutil.h"

#include "base/mutex.h"

namespace unicorv::hoard::pkg::idutil {
namespace {
constexpr uint64_t kSuffixMask = (uint64_t{1} << 48) - 1;
constexpr uint64_t kTimeMask = (uint64_t{1} << 40) - 1;
}  // namespace

Generator::Generator(uint16_t member_id, uint64_t now_ms)
    : prefix_(uint64_t{member_id} << 48), suffix_((now_ms & kTimeMask) << 8) {}

uint64_t Generator::Next() {
  base::MutexLock lock(mu_);
  ++suffix_;
  // The mask keeps a suffix overflow out of the member's bits.
  return prefix_ | (suffix_ & kSuffixMask);
}

}  // namespace unicorv::hoard::pkg::idutil
