// The POSIX file seam: locks, mappings and positional writes.
#include "base/testing/temp_dir.h"
#include "hoard/pkg/fileutil/fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace unicorv::hoard::pkg::fileutil {
namespace {

class FsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& n) const { return dir_ + "/" + n; }
  std::unique_ptr<File> MustOpen(const std::string& n, int flags) {
    auto f = fs_.Open(Path(n), flags, 0600);
    EXPECT_TRUE(f.ok()) << f.status().ToString();
    return f.ok() ? std::move(f).value() : nullptr;
  }

  FileSystem& fs_ = DefaultFileSystem();
  ::unicorv::base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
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

TEST_F(FsTest, SharedAndExclusiveLocks) {
  { auto f = MustOpen("db", kWriteOnly | kCreate); }
  struct Case {
    const char* name;
    bool first_shared, second_shared, conflict;
  } cases[] = {
      {"shared, shared", true, true, false},
      {"shared, exclusive", true, false, true},
      {"exclusive, shared", false, true, true},
      {"exclusive, exclusive", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared locks are taken on read-only opens, as read-only databases do.
    auto a = MustOpen("db", c.first_shared ? kReadOnly : kReadWrite);
    auto b = MustOpen("db", c.second_shared ? kReadOnly : kReadWrite);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE((c.first_shared ? a->LockShared(false) : a->Lock(false)).ok());
    base::Status s = c.second_shared ? b->LockShared(false) : b->Lock(false);
    if (c.conflict) {
      EXPECT_TRUE(IsLocked(s)) << s.ToString();
    } else {
      EXPECT_TRUE(s.ok()) << s.ToString();
    }
    // Once the first goes, the second gets its lock.
    ASSERT_TRUE(a->Close().ok());
    EXPECT_TRUE((c.second_shared ? b->LockShared(false) : b->Lock(false)).ok());
  }
}

TEST_F(FsTest, WriteAtvWritesTheBuffersBackToBack) {
  auto f = MustOpen("f", kReadWrite | kCreate);
  ASSERT_NE(f, nullptr);
  // More slices than one system call takes, empty ones among them.
  std::vector<std::string> parts;
  std::string want(5, '.');
  for (int i = 0; i < 2500; ++i) {
    parts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
    want += parts.back();
  }
  std::vector<::iovec> v;
  for (std::string& p : parts) v.push_back({p.data(), p.size()});
  ASSERT_TRUE(f->WriteAt(".....", 5, 0).ok());
  ASSERT_TRUE(f->WriteAtv(v, 5).ok());
  std::string got(want.size(), '\0');
  auto n = f->ReadAt(got.data(), got.size(), 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(*f->Size(), static_cast<int64_t>(want.size()));
  ASSERT_TRUE(f->Close().ok());
  EXPECT_FALSE(f->WriteAtv(v, 0).ok());
}

TEST_F(FsTest, PopulatedMappingSeesTheFile) {
  auto f = MustOpen("f", kReadWrite | kCreate);
  ASSERT_NE(f, nullptr);
  std::string data(3 * 4096 + 10, 'q');
  ASSERT_TRUE(f->WriteAt(data.data(), data.size(), 0).ok());
  // Longer than the file: the tail past its end stays unpopulated, not an error.
  auto r = f->MapWith(8 * 4096, {.populate = true});
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(std::string((*r)->data(), data.size()), data);
}

}  // namespace
}  // namespace unicorv::hoard::pkg::fileutil
