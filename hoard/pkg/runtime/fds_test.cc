#include "hoard/pkg/runtime/fds.h"

#include <fcntl.h>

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

// A listing whose read fails is an error, not a count of what came before:
// an fd kept only as a path opens as a directory but cannot be read.
TEST(FdsTest, ReadFailureIsAnError) {
  int fd = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto n = CountDirEntries(fd);
  EXPECT_FALSE(n.ok()) << *n;
}

}  // namespace
}  // namespace unicorv::hoard::pkg::runtime
