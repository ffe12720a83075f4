#include "pkg/util/selinux/selinux.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::selinux {
namespace {

TEST(SELinuxTest, OffMeansEmptyContext) {
  if (SELinuxEnabled()) GTEST_SKIP() << "host runs SELinux";
  auto r = NewSELinuxRunner()->Getfilecon("/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
}

// A label is read through a symbolic link from its target, as the host's
// SELinux library does; a user attribute stands in for the SELinux one,
// which only a host that runs SELinux lets us set.
TEST(SELinuxTest, FileLabelFollowsLinks) {
  base::testing::TempDir temp_dir("selinux_test");
  const std::filesystem::path dir = temp_dir.path();
  const std::filesystem::path file = dir / "file";
  std::ofstream(file) << "x";
  const std::filesystem::path link = dir / "link";
  std::filesystem::create_symlink(file, link);
  const std::string label = "system_u:object_r:container_file_t:s0";
  // The kernel's own form carries a closing NUL byte; it is not part of the label.
  if (::setxattr(file.c_str(), "user.label", label.c_str(), label.size() + 1, 0) != 0) {
    GTEST_SKIP() << "the temporary directory's file system keeps no user attributes";
  }
  for (const auto& p : {file, link}) {
    auto got = FileLabel(p, "user.label");
    ASSERT_TRUE(got.ok()) << p << ": " << got.status().message();
    EXPECT_EQ(*got, label) << p;
  }
  EXPECT_FALSE(FileLabel(dir / "missing", "user.label").ok());
}

}  // namespace
}  // namespace unicorv::pkg::util::selinux
