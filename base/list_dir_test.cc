/*
 * Builds a small tree in a temporary directory, lists it, and compares the names, or the failure
 * for a path that cannot be listed.
 */
#include "base/list_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/file.h"
#include "base/testing/temp_dir.h"

namespace unicorv::base {
namespace {

TEST(ListDirTest, NamesSortedOrWhyNot) {
  testing::TempDir tmp("list-dir-test");
  const std::string dir = tmp.path();
  ASSERT_TRUE(MakeDirs(dir + "/b/inner", 0755).ok());
  // Each temporary stream leaves an empty file and closes at once; "c" is made before "a", so
  // creation order cannot pass for sorted.
  std::ofstream(dir + "/c");
  // An ordinary name despite its two leading dots: a filter on the prefix, not the whole name,
  // would lose it.
  std::ofstream(dir + "/..hidden");
  std::ofstream(dir + "/a");
  auto names = ListDir(dir);
  ASSERT_TRUE(names.ok()) << names.status().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"..hidden", "a", "b", "c"}));  // one level, no "." or ".."

  auto empty = ListDir(dir + "/b/inner");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto missing = ListDir(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), Code::kNotFound);
  EXPECT_EQ(missing.status().message(), "open " + dir + "/none: No such file or directory");

  auto file = ListDir(dir + "/a");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.status().message(), "open " + dir + "/a: Not a directory");
}

TEST(ListDirTest, SubdirsOnly) {
  testing::TempDir tmp("list-subdirs-test");
  const std::string dir = tmp.path();
  ASSERT_TRUE(MakeDirs(dir + "/b/inner", 0755).ok());
  ASSERT_TRUE(MakeDirs(dir + "/a", 0755).ok());
  std::ofstream(dir + "/c");
  auto subdirs = ListSubdirs(dir);
  ASSERT_TRUE(subdirs.ok()) << subdirs.status().message();
  // Holds only where the temporary directory's file system reports entry types; elsewhere the list
  // would be empty.
  EXPECT_EQ(*subdirs, (std::vector<std::string>{"a", "b"}));  // one level, no files

  auto missing = ListSubdirs(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), Code::kNotFound);
}

}  // namespace
}  // namespace unicorv::base
