/*
 * Compares the byte-wise reads with memcpy of known values, so the expectations hold on hosts of
 * either byte order.
 */
#include "hoard/pkg/cpuutil/endian.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::pkg::cpuutil {
namespace {

TEST(EndianTest, NativeReadsMatchMemoryLayout) {
  const uint32_t v32 = 0x01020304;
  const uint16_t v16 = 0xa1b2;
  uint8_t b32[4], b16[2];
  std::memcpy(b32, &v32, 4);
  std::memcpy(b16, &v16, 2);
  EXPECT_EQ(Native32(b32), v32);
  EXPECT_EQ(Native16(b16), v16);
  // 0x04 is the low byte of v32.
  EXPECT_EQ(NativeByteOrder() == ByteOrder::kLittleEndian, b32[0] == 0x04);
}

}  // namespace
}  // namespace unicorv::hoard::pkg::cpuutil
