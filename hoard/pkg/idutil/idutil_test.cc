#include "hoard/pkg/idutil/idutil.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::pkg::idutil {
namespace {

TEST(GeneratorTest, LayoutAndCarry) {
  // Member 0x12345678: low 16 bits 0x5678; the time keeps only 40 bits.
  Generator g(0x5678, (uint64_t{1} << 40) | 0x10);
  EXPECT_EQ(g.Next(), 0x5678'0000'0000'1001ull);
  for (int i = 0; i < 254; ++i) g.Next();
  EXPECT_EQ(g.Next(), 0x5678'0000'0000'1100ull);  // counter carried into the time bits
}

}  // namespace
}  // namespace unicorv::hoard::pkg::idutil
