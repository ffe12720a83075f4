/*
 * Exercises Layout and MakeDataDirs against real files and directories below a fresh temporary
 * root. A pod's directory has an old form, `<root>/<uid>`, and a new one, `<root>/pods/<uid>`; the
 * tests change the tree step by step and ask the same Layout again, so its answers have to follow
 * the disk as it is at the call. Paths and error messages are compared as whole strings, which
 * makes their exact spelling part of what is tested.
 */
#include "pkg/corvlet/dirs/layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::dirs {
namespace {

namespace fs = std::filesystem;

class LayoutTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"corvlet-dirs"};
  // Initialised from tmp_, so it has to stay declared after it.
  std::string root_ = tmp_.path();
};

TEST_F(LayoutTest, OldLayoutWhileOnlyItExists) {
  Layout l(root_);
  EXPECT_EQ(l.PodDir("u1"), root_ + "/pods/u1");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next question.
  std::ofstream(root_ + "/u1") << "a file is not the old layout";
  EXPECT_EQ(l.PodDir("u1"), root_ + "/pods/u1");
  // The file has to go first: a directory of the same name cannot be made while it is there.
  fs::remove(root_ + "/u1");
  fs::create_directories(root_ + "/u1/web");
  EXPECT_EQ(l.PodDir("u1"), root_ + "/u1");
  EXPECT_EQ(l.PodContainerDir("u1", "web"), root_ + "/u1/web");
  fs::create_directories(root_ + "/pods/u1");
  EXPECT_EQ(l.PodDir("u1"), root_ + "/pods/u1");
  // The container path follows the pod's directory: "web" still exists only in the old tree, yet
  // the answer lies in the new one.
  EXPECT_EQ(l.PodContainerDir("u1", "web"), root_ + "/pods/u1/containers/web");
  // Escaping turns the '/' of the qualified name into '~', which keeps it a single path component.
  EXPECT_EQ(l.PodVolumeDir("u1", EscapeQualifiedNameForDisk("corvane.internal/secret"), "tok"),
            root_ + "/pods/u1/volumes/corvane.internal~secret/tok");
  EXPECT_EQ(l.PodPluginDir("u1", "p"), root_ + "/pods/u1/plugins/p");
  EXPECT_EQ(l.PluginDir("a/b"), root_ + "/plugins/a/b");
}

TEST_F(LayoutTest, VolumePathsFromDisk) {
  Layout l(root_);
  // A pod without a volumes directory gives an empty list, not an error.
  auto none = l.PodVolumePathListFromDisk("u2");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  fs::create_directories(root_ + "/pods/u2/volumes/corvane.internal~empty-dir/cache");
  // A plug-in directory with no volume in it adds nothing to the list.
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
  // Looking up a path below a plain file fails with "Not a directory" rather than "does not
  // exist", so this is an error where u2 gave an empty list.
  EXPECT_EQ(unreadable.status().message(),
            "Error checking if path \"" + root_ + "/pods/a\\\"b/volumes\" exists: Not a directory");
}

// A pod in both layouts takes the new one, and the warning quotes its names
// with escapes.
TEST_F(LayoutTest, BothLayoutsWarnWithQuotedNames) {
  const std::string uid = "u\"3", ctr = "we\nb";
  fs::create_directories(root_ + "/" + uid + "/" + ctr);
  // The old container form, here inside the new pod directory. With the line below it makes the
  // container exist twice too, so one call gives both warnings.
  fs::create_directories(root_ + "/pods/" + uid + "/" + ctr);
  fs::create_directories(root_ + "/pods/" + uid + "/containers/" + ctr);
  base::testing::LogCapture logs;
  Layout l(root_);
  EXPECT_EQ(l.PodContainerDir(uid, ctr), root_ + "/pods/" + uid + "/containers/" + ctr);
  EXPECT_TRUE(logs.Has(R"(Data dir for pod "u\"3" exists in both old and new form, using new)"));
  EXPECT_TRUE(logs.Has(R"(Data dir for pod "u\"3", container "we\nb" exists in both old and new form, using new)"));
}

// The data directories are made with their parents, and made again over
// themselves; a file where one belongs fails the set-up with its place.
TEST_F(LayoutTest, DataDirsMadeOrRefused) {
  std::string root = root_ + "/var/lib/agent";
  ASSERT_TRUE(MakeDataDirs(root).ok());
  for (const char* d : {"", "/pods", "/plugins"}) {
    EXPECT_TRUE(fs::is_directory(root + d)) << d;
    // No permission bit for others may be set: mode 0750 would pass, 0755 would not.
    EXPECT_EQ(fs::status(root + d).permissions() & fs::perms::others_all, fs::perms::none) << d;
  }
  EXPECT_TRUE(MakeDataDirs(root).ok()) << "directories already there";

  struct Case {
    const char* file;  // made a file, below root_
    std::string root, want;
  } cases[] = {
      {"/a/pods", root_ + "/a", "error creating pods directory: mkdir " + root_ + "/a/pods: Not a directory"},
      {"/b/plugins", root_ + "/b", "error creating plugins directory: mkdir " + root_ + "/b/plugins: Not a directory"},
      {"/c", root_ + "/c/agent", "error creating root directory: mkdir " + root_ + "/c: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Makes the parent only, leaving the last name free for the file. In the "/c" case the error
    // names that file, not the root "/c/agent" that was asked for.
    fs::create_directories(fs::path(root_ + c.file).parent_path());
    std::ofstream(root_ + c.file) << "not a directory";
    base::Status st = MakeDataDirs(c.root);
    EXPECT_EQ(st.message(), c.want);
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::dirs
