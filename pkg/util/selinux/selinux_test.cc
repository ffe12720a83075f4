#include "pkg/util/selinux/selinux.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::util::selinux {
namespace {

TEST(SELinuxTest, OffMeansEmptyContext) {
  if (SELinuxEnabled()) GTEST_SKIP() << "host runs SELinux";
  auto r = NewSELinuxRunner()->Getfilecon("/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
}

}  // namespace
}  // namespace unicorv::pkg::util::selinux
