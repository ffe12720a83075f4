// The bitmap's set operations, random pick and snapshot byte form.
#include "pkg/registry/core/service/allocator/bitmap.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace unicorv::pkg::registry::core::service::allocator {
namespace {

// Relies on ForEach giving offsets in ascending order, so the result compares with a sorted list
// whatever the order of allocation.
std::vector<int64_t> Taken(AllocationBitmap& m) {
  std::vector<int64_t> out;
  m.ForEach([&](int64_t o) { out.push_back(o); });
  return out;
}

TEST(AllocationBitmap, AllocateReleaseAndPick) {
  // With max 0 there is nothing to pick and nothing free; networks of one or two addresses produce
  // this case.
  AllocationBitmap empty(0, "x");
  EXPECT_FALSE(std::get<1>(empty.AllocateNext()));
  EXPECT_EQ(empty.Free(), 0);

  AllocationBitmap m(100, "r");
  EXPECT_TRUE(m.Allocate(9).first);
  EXPECT_FALSE(m.Allocate(9).first);
  EXPECT_EQ(m.Free(), 99);
  // Releasing a free offset is no error and must not raise the free count, which stays at 100 - 1
  // = 99.
  EXPECT_FALSE(m.Release(10));
  EXPECT_EQ(m.Free(), 99);
  for (int64_t i = 0; i < 100; i++) {
    if (i != 42) m.Allocate(i);
  }
  // The one free offset is found whatever the start.
  auto [off, found, err] = m.AllocateNext();
  EXPECT_TRUE(found);
  EXPECT_EQ(off, 42);
  EXPECT_FALSE(std::get<1>(m.AllocateNext()));
  EXPECT_FALSE(m.Release(42));
  EXPECT_FALSE(m.Has(42));
  EXPECT_EQ(m.Free(), 1);
}

TEST(AllocationBitmap, ForEachSnapshotAndRestore) {
  AllocationBitmap m(128, "10.0.0.0/24");
  EXPECT_EQ(m.Snapshot().second, "");
  for (int64_t o : {9, 0, 64}) m.Allocate(o);
  EXPECT_EQ(Taken(m), (std::vector<int64_t>{0, 9, 64}));
  m.Release(64);
  auto [spec, data] = m.Snapshot();
  EXPECT_EQ(spec, "10.0.0.0/24");
  // Offsets 9 and 0 make the number 2^9 + 2^0 = 513, or 0x0201, written high byte first. The
  // released 64 leaves no zero bytes in front.
  EXPECT_EQ(data, std::string("\x02\x01", 2));

  AllocationBitmap r(128, "10.0.0.0/24");
  // The length is passed because a zero byte would end a C string. The leading zero byte adds no
  // offset.
  ASSERT_FALSE(r.Restore("10.0.0.0/24", std::string("\x00\x02\x01", 3)));
  EXPECT_EQ(Taken(r), (std::vector<int64_t>{0, 9}));
  EXPECT_EQ(r.Free(), 126);
  Error err = r.Restore("10.0.0.0/25", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the provided range does not match the current range");
  // A refused restore leaves the set as it was.
  EXPECT_EQ(Taken(r), (std::vector<int64_t>{0, 9}));
  // Empty data under the right range text is a valid empty set, so all 128 offsets become free.
  ASSERT_FALSE(r.Restore("10.0.0.0/24", ""));
  EXPECT_EQ(r.Free(), 128);
}

// A negative offset names no bit: it is never taken, held or released.
TEST(AllocationBitmap, NegativeOffsetIsNeverTaken) {
  AllocationBitmap m(16, "30000-30015");
  for (int64_t o : {int64_t{-1}, int64_t{-64}, INT64_MIN}) {
    SCOPED_TRACE(o);
    EXPECT_FALSE(m.Allocate(o).first);
    EXPECT_FALSE(m.Has(o));
    EXPECT_FALSE(m.Release(o));
    EXPECT_EQ(m.Free(), 16);
  }
  EXPECT_EQ(m.Snapshot().second, "");
}

// Restore counts every 1 bit of the stored form, those past max included.
TEST(AllocationBitmap, RestoreCountsEveryStoredBit) {
  struct Case {
    std::string data;
    int64_t bits;
  } cases[] = {{"", 0}, {std::string("\x00", 1), 0}, {"\xff", 8}, {std::string("\x00\x02\x01", 3), 2},
               {"\x80\x01\x7f", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    EXPECT_EQ(CountBits(c.data), c.bits);
  }
  AllocationBitmap m(8, "30000-30007");
  ASSERT_FALSE(m.Restore("30000-30007", std::string("\x01\x01", 2)));  // offsets 0 and 8
  // Free is max less the stored bits, 8 - 2 = 6, though only one of the offsets 0 to 7 is taken.
  EXPECT_EQ(m.Free(), 6);
  EXPECT_TRUE(m.Has(8));
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::service::allocator
