#include "hoard/pkg/runtime/fds.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::pkg::runtime {
namespace {

TEST(FdsTest, ProbesAndThreshold) {
  auto limit = FDLimit();
  ASSERT_TRUE(limit.ok());
  auto usage = FDUsage();
  ASSERT_TRUE(usage.ok());
  EXPECT_GT(*usage, 0u);
  EXPECT_FALSE(FDUsage("/nonexistent-fd-dir").ok());
  EXPECT_TRUE(NearFDLimit(816, 1024));
  EXPECT_FALSE(NearFDLimit(815, 1024));
}

}  // namespace
}  // namespace unicorv::hoard::pkg::runtime
