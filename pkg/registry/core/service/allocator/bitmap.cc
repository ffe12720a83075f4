/*
 * Tracks which integer offsets are taken, one bit per offset in 64-bit words, with a running count
 * of set bits. Public operations take mu_ and then use Test, Set and AllocateBit, which do not
 * lock and so need the caller to hold it. Each change to a bit goes with a change to count_, since
 * Free and the full check in AllocateBit read the count and not the bits. Snapshot and Restore
 * turn the words into a byte string and back.
 */
#include "pkg/registry/core/service/allocator/bitmap.h"

#include <bit>

#include "base/clock/clock.h"

namespace unicorv::pkg::registry::core::service::allocator {

AllocationBitmap::AllocationBitmap(int64_t max, std::string range_spec)
    : max_(max),
      range_spec_(std::move(range_spec)),
      rand_(static_cast<uint64_t>(base::clock::RealClock::Get().Now().time_since_epoch().count())) {}

bool AllocationBitmap::Test(int64_t offset) const {
  const size_t w = static_cast<size_t>(offset) / 64;
  // Offset 70 is bit 6 of word 1. Words beyond the vector's end read as clear, because it grows
  // only when a bit there is set.
  return w < words_.size() && (words_[w] >> (offset % 64)) & 1;
}

void AllocationBitmap::Set(int64_t offset, bool on) {
  const size_t w = static_cast<size_t>(offset) / 64;
  if (w >= words_.size()) {
    if (!on) return;
    words_.resize(w + 1, 0);
  }
  const uint64_t bit = uint64_t{1} << (offset % 64);
  if (on) {
    words_[w] |= bit;
  } else {
    words_[w] &= ~bit;
  }
}

std::pair<bool, Error> AllocationBitmap::Allocate(int64_t offset) {
  base::MutexLock l(mu_);
  // A negative or already taken offset gives false with no error; count_ stays as it was.
  if (offset < 0 || Test(offset)) return {false, {}};
  Set(offset, true);
  count_++;
  return {true, {}};
}

std::tuple<int64_t, bool, Error> AllocationBitmap::AllocateNext() {
  base::MutexLock l(mu_);
  const auto [at, found] = AllocateBit();
  if (!found) return {0, false, {}};
  Set(at, true);
  count_++;
  return {at, true, {}};
}

std::pair<int64_t, bool> AllocationBitmap::AllocateBit() {
  // Returning here when full also covers a max_ of 0, for which the distribution below would get
  // an invalid range.
  if (count_ >= max_) return {0, false};
  const int64_t start = std::uniform_int_distribution<int64_t>(0, max_ - 1)(rand_);
  for (int64_t i = 0; i < max_; i++) {
    // Wraps round so that each offset is tried once: with max_ 4 and start 3 the order is 3, 0, 1,
    // 2.
    const int64_t at = (start + i) % max_;
    if (!Test(at)) return {at, true};
  }
  return {0, false};
}

Error AllocationBitmap::Release(int64_t offset) {
  base::MutexLock l(mu_);
  // Releasing a free offset succeeds without effect, so repeated releases cannot lower count_
  // twice.
  if (offset < 0 || !Test(offset)) return {};
  Set(offset, false);
  count_--;
  return {};
}

void AllocationBitmap::ForEach(const std::function<void(int64_t)>& fn) {
  base::MutexLock l(mu_);
  for (size_t w = 0; w < words_.size(); w++) {
    // `bits & (bits - 1)` clears the lowest set bit, so offsets arrive in ascending order. `fn`
    // runs with mu_ held.
    for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
      fn(static_cast<int64_t>(w * 64 + std::countr_zero(bits)));
    }
  }
}

bool AllocationBitmap::Has(int64_t offset) {
  base::MutexLock l(mu_);
  return offset >= 0 && Test(offset);
}

int64_t AllocationBitmap::Free() {
  base::MutexLock l(mu_);
  return max_ - count_;
}

std::pair<std::string, std::string> AllocationBitmap::Snapshot() {
  base::MutexLock l(mu_);
  std::string out;
  for (size_t w = words_.size(); w-- > 0;) {
    for (int b = 7; b >= 0; b--) {
      const char byte = static_cast<char>((words_[w] >> (8 * b)) & 0xff);
      // Drops leading zero bytes, as the highest byte comes first. Offsets 0 and 9 make the word
      // 0x201 and the bytes 02 01; an empty bitmap gives an empty string.
      if (out.empty() && byte == 0) continue;
      out.push_back(byte);
    }
  }
  return {range_spec_, out};
}

Error AllocationBitmap::Restore(const std::string& range_spec, const std::string& data) {
  base::MutexLock l(mu_);
  // A mismatch returns before anything is replaced, leaving the current allocations intact.
  if (range_spec != range_spec_) return base::Status(kErrRangeMismatch);
  std::vector<uint64_t> words((data.size() + 7) / 8, 0);
  for (size_t k = 0; k < data.size(); k++) {
    // Reads from the last byte, which holds offsets 0 to 7, so bytes 02 01 become 0x201 again.
    const auto byte = static_cast<uint8_t>(data[data.size() - 1 - k]);
    words[k / 8] |= uint64_t{byte} << (8 * (k % 8));
  }
  words_ = std::move(words);
  count_ = CountBits(data);
  return {};
}

int64_t CountBits(std::string_view data) {
  int64_t n = 0;
  // The cast to uint8_t is needed because std::popcount accepts only unsigned types.
  for (char c : data) n += std::popcount(static_cast<uint8_t>(c));
  return n;
}

std::shared_ptr<AllocationBitmap> NewAllocationMap(int64_t max, const std::string& range_spec) {
  return std::make_shared<AllocationBitmap>(max, range_spec);
}

base::Result<std::shared_ptr<Interface>> BitmapFactory(int64_t max, const std::string& range_spec) {
  return std::shared_ptr<Interface>(NewAllocationMap(max, range_spec));
}

}  // namespace unicorv::pkg::registry::core::service::allocator
