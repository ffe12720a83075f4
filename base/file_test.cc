#include "base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace unicorv::base {
namespace {

TEST(ReadFile, ContentsMissingAndDirectory) {
  char tmpl[] = "/tmp/file_test_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string bytes("a\0b\n", 4);
  ASSERT_TRUE(WriteFileAtomic(dir + "/f", bytes, 0600).ok());
  EXPECT_EQ(ReadFile(dir + "/f").value_or(""), bytes);
  EXPECT_EQ(ReadFile(dir + "/absent").status().code(), Code::kNotFound);
  // A directory is not an empty file.
  EXPECT_FALSE(ReadFile(dir).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace unicorv::base
