// The POSIX file seam: locks, mappings and positional writes.
#include "hoard/pkg/fileutil/fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace unicorv::hoard::pkg::fileutil {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& n) const { return dir_ + "/" + n; }
  std::unique_ptr<File> MustOpen(const std::string& n, int flags) {
    auto f = fs_.Open(Path(n), flags, 0600);
    EXPECT_TRUE(f.ok()) << f.status().ToString();
    return f.ok() ? std::move(f).value() : nullptr;
  }

  FileSystem& fs_ = DefaultFileSystem();
  std::string dir_;
};

// A mapping holds the open file description past close(2), and with it the
// lock; Close must still let the next open take the lock.
TEST_F(FsTest, CloseReleasesTheLockWhileAMappingLives) {
  auto a = MustOpen("db", kReadWrite | kCreate);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->WriteAt("0123456789", 10, 0).ok());
  ASSERT_TRUE(a->Lock(false).ok());
  auto region = a->Map(10);
  ASSERT_TRUE(region.ok()) << region.status().ToString();
  ASSERT_TRUE(a->Close().ok());

  auto b = MustOpen("db", kReadWrite);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->Lock(false).ok());
  EXPECT_EQ(std::string((*region)->data(), 10), "0123456789");  // the mapping outlives the handle

  // The destructor closes the same way.
  auto region2 = b->Map(10);
  ASSERT_TRUE(region2.ok());
  b.reset();
  auto c = MustOpen("db", kReadWrite);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Lock(false).ok());
}

}  // namespace
}  // namespace unicorv::hoard::pkg::fileutil
