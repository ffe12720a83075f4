/*
 * Checks the record test on a small local record, and the path functions on a temporary directory
 * holding one file and one dangling link. The link separates the two existence checks, since
 * following it leads nowhere.
 */
#include "pkg/util/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util {

// Two optional members and one plain one, so that a filled plain member can be shown not to count.
struct Source {
  std::optional<std::string> EmptyDir;
  std::optional<std::string> HostPath;
  std::string Name;
  bool operator==(const Source&) const = default;
};
UNICORV_DECLARE_RECORD(Source);
UNICORV_RECORD(Source, UNICORV_FIELD(EmptyDir, "emptyDir,omitempty"), UNICORV_FIELD(HostPath, "hostPath,omitempty"),
               UNICORV_FIELD(Name, "name"));

namespace {

namespace fs = std::filesystem;

TEST(UtilTest, AllPtrFieldsNil) {
  Source s;
  s.Name = "not a reference";
  EXPECT_TRUE(AllPtrFieldsNil(&s));
  // An empty string is still a present value; presence is what counts, not content.
  s.EmptyDir = "";
  EXPECT_FALSE(AllPtrFieldsNil(&s));
  EXPECT_TRUE(AllPtrFieldsNil<Source>(nullptr));
}

TEST(UtilTest, FilesAndDirectories) {
  base::testing::TempDir temp_dir("util_test");
  const fs::path root = temp_dir.path();
  fs::create_directories(root);
  std::ofstream(root / "file");
  fs::create_symlink(root / "missing", root / "dangling");
  EXPECT_TRUE(*FileExists(root / "file"));
  EXPECT_FALSE(*FileExists(root / "dangling"));
  EXPECT_TRUE(*FileOrSymlinkExists(root / "dangling"));
  EXPECT_FALSE(*FileExists(root / "nothing"));
  EXPECT_FALSE(FileExists(root / "file" / "under-a-file").ok()) << "not a directory is an error";

  DirNames d = ReadDirNoStat(root);
  ASSERT_TRUE(d.err.ok());
  // The listing comes in file-system order, so it is sorted before comparing.
  std::sort(d.names.begin(), d.names.end());
  EXPECT_EQ(d.names, (std::vector<std::string>{"dangling", "file"}));
  EXPECT_FALSE(ReadDirNoStat(root / "nothing").err.ok());
}

}  // namespace
}  // namespace unicorv::pkg::util
