#include "pkg/volume/util/atomic_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::volume::util {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class AtomicWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir_.path(); }

  AtomicWriter Writer() { return *AtomicWriter::New(dir_, "pod ns/p volume v"); }
  std::string Read(const std::string& rel) {
    std::ifstream in(dir_ + "/" + rel);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Hidden() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      auto n = e.path().filename().string();
      if (n.starts_with("..") && n != "..data") out.push_back(n);
    }
    return out;
  }
  base::testing::TempDir temp_dir_{"atomic_writer_test"};
  std::string dir_;
};

// `n` bytes of segments of at most 200 bytes.
std::string LongPath(size_t n) {
  std::string p;
  while (p.size() < n) p += (p.size() % 201 == 200) ? '/' : 'a';
  return p;
}

TEST(PayloadPath, Rules) {
  struct Case {
    std::string path;
    std::string error;  // empty: valid
  } cases[] = {
      {"", "must not be empty"},
      {"/abs", "must be relative path"},
      {LongPath(4096), ""},
      {std::string(4097, 'a'), "must be less than 4096 characters"},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "filenames must be less than 255 characters"},
      {"..a", "must not start with '..'"},
      {"...", "must not start with '..'"},
      {"../x", "must not contain '..'"},
      {"a/../b", "must not contain '..'"},
      {"a/..b", ""},
      {".a", ""},
      // Cleaning drops "." and empty elements: what is left must not
      // start with ".." either.
      {"./..data", "must not start with '..'"},
      {".//..data_tmp/x", "must not start with '..'"},
      {"./.a", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidatePayloadPath(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.path.substr(0, 20) << ": " << st.message();
    } else {
      EXPECT_THAT(st.message(), HasSubstr(c.error)) << c.path.substr(0, 20);
    }
  }
}

TEST_F(AtomicWriterTest, MissingDirectory) { EXPECT_FALSE(AtomicWriter::New(dir_ + "/missing", "").ok()); }

TEST_F(AtomicWriterTest, EmptyPayloadOnFreshDirectoryWritesNothing) {
  ASSERT_TRUE(Writer().Write({}).ok());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(AtomicWriterTest, LayoutModesAndSwap) {
  auto w = Writer();
  ASSERT_TRUE(w.Write({{"foo", {"one", 0600}}, {"d/bar", {"two", 0644}}, {"a//b/./c", {"three", 0444}}}).ok());
  EXPECT_EQ(Read("foo"), "one");
  EXPECT_EQ(fs::read_symlink(dir_ + "/foo"), "..data/foo");
  EXPECT_EQ(fs::read_symlink(dir_ + "/d/bar"), "../..data/d/bar");
  EXPECT_EQ(fs::read_symlink(dir_ + "/a/b/c"), "../../..data/a/b/c");
  auto first = fs::read_symlink(dir_ + "/..data").string();
  EXPECT_TRUE(first.starts_with(".."));
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/" + first + "/foo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/" + first).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Same content, other mode: nothing is touched.
  ASSERT_TRUE(w.Write({{"foo", {"one", 0644}}, {"d/bar", {"two", 0644}}, {"a/b/c", {"three", 0444}}}).ok());
  EXPECT_EQ(fs::read_symlink(dir_ + "/..data").string(), first);

  // One byte changes: a new directory, the old one removed, a dropped key
  // and its emptied directory removed.
  ASSERT_TRUE(w.Write({{"foo", {"ONE", 0644}}, {"d/bar", {"two", 0644}}}).ok());
  EXPECT_NE(fs::read_symlink(dir_ + "/..data").string(), first);
  EXPECT_EQ(Read("foo"), "ONE");
  EXPECT_FALSE(fs::exists(dir_ + "/" + first));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/a/b/c")));
  EXPECT_FALSE(fs::exists(dir_ + "/a"));
  EXPECT_EQ(Hidden().size(), 1u);

  // Empty payload on a written directory: every visible path goes.
  ASSERT_TRUE(w.Write({}).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/foo")));
  EXPECT_FALSE(fs::exists(dir_ + "/d"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/..data"));
}

TEST_F(AtomicWriterTest, RemovingOneOfTwoKeysInADirectoryKeepsTheDirectory) {
  auto w = Writer();
  ASSERT_TRUE(w.Write({{"d/f", {"1", 0644}}, {"d/g", {"2", 0644}}}).ok());
  base::testing::LogCapture log;
  base::testing::ScopedVerbosity verbose(5);
  ASSERT_TRUE(w.Write({{"d/g", {"2", 0644}}}).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/d/f")));
  EXPECT_EQ(Read("d/g"), "2");
  // The paths compared, each set as a sorted list.
  for (const std::string line :
       {": current paths:   [d d/f d/g]", ": new paths:       [d d/g]", ": paths to remove: [d/f]"}) {
    EXPECT_TRUE(log.Has(dir_ + line)) << line << " in " << ::testing::PrintToString(log.Lines());
  }
}

// A key whose visible path is a directory (the key was one before) cannot be
// read: the write fails and says so instead of writing a set whose file
// never shows, again on every sync.
TEST_F(AtomicWriterTest, AVisiblePathThatCannotBeReadFailsTheWrite) {
  auto w = Writer();
  ASSERT_TRUE(w.Write({{"a/b", {"1", 0644}}}).ok());
  base::testing::LogCapture log;
  auto st = w.Write({{"a", {"2", 0644}}});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(std::string(st.message()), HasSubstr("read " + dir_ + "/a"));
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(
                               "pod ns/p volume v: error determining whether payload should be written to disk: ")));
  EXPECT_EQ(Read("a/b"), "1");
  EXPECT_EQ(Hidden().size(), 1u) << "no new data directory";
}

TEST_F(AtomicWriterTest, LeftoversOfACrashAreRemovedBeforeTheNextWrite) {
  auto w = Writer();
  ASSERT_TRUE(w.Write({{"k", {"v1", 0644}}}).ok());
  // A crash between creating "..data_tmp" and the rename, and one during a
  // payload write: a stray link, a stray hidden directory, a dangling link.
  fs::create_directory(dir_ + "/..3983_05_03_09_07_03.123456789");
  fs::create_symlink("..3983_05_03_09_07_03.123456789", dir_ + "/..data_tmp");
  fs::create_symlink("..data/new", dir_ + "/new");
  ASSERT_TRUE(w.Write({{"k", {"v2", 0644}}, {"new", {"n", 0644}}}).ok());
  EXPECT_EQ(Read("k"), "v2");
  EXPECT_EQ(Read("new"), "n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/..data_tmp")));
  EXPECT_EQ(Hidden().size(), 1u);
}

TEST_F(AtomicWriterTest, ReaderNeverSeesAHalfWrittenSet) {
  auto w = Writer();
  const size_t size = 256 * 1024;
  ASSERT_TRUE(w.Write({{"a", {std::string(size, '0'), 0644}}, {"b", {std::string(size, '0'), 0644}}}).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      // One resolution of "..data" gives one set: both files alike.
      std::error_code ec;
      auto data = fs::read_symlink(dir_ + "/..data", ec);
      if (ec) continue;
      std::ifstream a(dir_ + "/" + data.string() + "/a"), b(dir_ + "/" + data.string() + "/b");
      std::ostringstream sa, sb;
      sa << a.rdbuf();
      sb << b.rdbuf();
      if (!a || !b) continue;  // that set was replaced and removed meanwhile
      const std::string x = sa.str(), y = sb.str();
      if (x.size() != size || x != y || x.find_first_not_of(x[0]) != std::string::npos) ++bad;
      // Through the visible link: one whole file.
      std::ifstream v(dir_ + "/a");
      std::ostringstream sv;
      sv << v.rdbuf();
      const std::string z = sv.str();
      if (!z.empty() && (z.size() != size || z.find_first_not_of(z[0]) != std::string::npos)) ++bad;
      ++reads;
    }
  });
  for (int i = 1; i <= 60; ++i) {
    const char c = static_cast<char>('0' + i % 10);
    ASSERT_TRUE(w.Write({{"a", {std::string(size, c), 0644}}, {"b", {std::string(size, c), 0644}}}).ok());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace unicorv::pkg::volume::util
