/*
 * Checks that the free count follows the recorded IDs through range changes, allocations and
 * releases.
 */
#include "pkg/volume/glusterfs/minmax.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::volume::glusterfs {
namespace {

TEST(MinMaxAllocatorTest, RangeRecordsAndFreeCount) {
  MinMaxAllocator a(0, 2147483647);
  ASSERT_TRUE(a.Allocate(2001).ok());
  ASSERT_TRUE(a.Allocate(7000).ok());
  ASSERT_TRUE(a.SetRange(2000, 2005).ok());
  EXPECT_EQ(a.Free(), 5);  // 7000 lies outside
  EXPECT_EQ(*a.AllocateNext(), 2000);
  // 2001 is already recorded, so the search steps over it.
  EXPECT_EQ(*a.AllocateNext(), 2002);
  EXPECT_TRUE(base::Is(a.Allocate(10), kErrOutOfRange));
  EXPECT_TRUE(base::Is(a.Allocate(2001), kErrConflict));
  a.Release(7000);  // outside: removed, free unchanged
  EXPECT_FALSE(a.Has(7000));
  // Five were free, less the 2000 and 2002 just handed out.
  EXPECT_EQ(a.Free(), 3);
  a.Release(4242);  // never recorded
  EXPECT_EQ(a.Free(), 3);
  EXPECT_TRUE(base::Is(a.SetRange(5, 4), kErrInvalidRange));
  // The refused range left the old one in force, so this sets the same range again and the count
  // stays.
  ASSERT_TRUE(a.SetRange(2000, 2005).ok());
  EXPECT_EQ(a.Free(), 3);
}

TEST(MinMaxAllocatorTest, ANarrowedFullRangeRefusesMore) {
  MinMaxAllocator a(2000, 2010);
  ASSERT_TRUE(a.Allocate(2003).ok());
  ASSERT_TRUE(a.Allocate(2004).ok());
  ASSERT_TRUE(a.SetRange(2003, 2004).ok());
  // Both IDs of the narrower range were recorded under the wider one, so nothing is free.
  EXPECT_EQ(a.Free(), 0);
  EXPECT_TRUE(base::Is(a.AllocateNext().status(), kErrRangeFull));
  a.Release(2004);
  EXPECT_EQ(*a.AllocateNext(), 2004);
}

}  // namespace
}  // namespace unicorv::pkg::volume::glusterfs
