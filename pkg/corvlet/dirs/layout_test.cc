#include "pkg/corvlet/dirs/layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::dirs {
namespace {

namespace fs = std::filesystem;

class LayoutTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"corvlet-dirs"};
  std::string root_ = tmp_.path();
};

TEST_F(LayoutTest, OldLayoutWhileOnlyItExists) {
  Layout l(root_);
  EXPECT_EQ(l.PodDir("u1"), root_ + "/pods/u1");
  std::ofstream(root_ + "/u1") << "a file is not the old layout";
  EXPECT_EQ(l.PodDir("u1"), root_ + "/pods/u1");
  fs::remove(root_ + "/u1");
  fs::create_directories(root_ + "/u1/web");
  EXPECT_EQ(l.PodDir("u1"), root_ + "/u1");
  EXPECT_EQ(l.PodContainerDir("u1", "web"), root_ + "/u1/web");
  fs::create_directories(root_ + "/pods/u1");
  EXPECT_EQ(l.PodDir("u1"), root_ + "/pods/u1");
  EXPECT_EQ(l.PodContainerDir("u1", "web"), root_ + "/pods/u1/containers/web");
  EXPECT_EQ(l.PodVolumeDir("u1", EscapeQualifiedNameForDisk("corvane.internal/secret"), "tok"),
            root_ + "/pods/u1/volumes/corvane.internal~secret/tok");
  EXPECT_EQ(l.PodPluginDir("u1", "p"), root_ + "/pods/u1/plugins/p");
  EXPECT_EQ(l.PluginDir("a/b"), root_ + "/plugins/a/b");
}

TEST_F(LayoutTest, VolumePathsFromDisk) {
  Layout l(root_);
  auto none = l.PodVolumePathListFromDisk("u2");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  fs::create_directories(root_ + "/pods/u2/volumes/corvane.internal~empty-dir/cache");
  fs::create_directories(root_ + "/pods/u2/volumes/corvane.internal~secret");
  auto got = l.PodVolumePathListFromDisk("u2");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<std::string>{root_ + "/pods/u2/volumes/corvane.internal~empty-dir/cache"});
  std::ofstream(root_ + "/pods/u2/volumes/stray") << "x";
  EXPECT_FALSE(l.PodVolumePathListFromDisk("u2").ok()) << "an unreadable plug-in directory is an error";
  // A pod "directory" that is a file: the volumes directory cannot be
  // looked up, and the error names it with escapes.
  const std::string uid = "a\"b";
  fs::create_directories(root_ + "/pods");
  std::ofstream(root_ + "/pods/" + uid) << "not a directory";
  auto unreadable = l.PodVolumePathListFromDisk(uid);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.status().message(),
            "Error checking if path \"" + root_ + "/pods/a\\\"b/volumes\" exists: Not a directory");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::dirs
