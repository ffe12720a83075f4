/*
 * Runs the file helpers on a real file system, in temporary directories, and judges them by what
 * is left on disk (contents, names, mode bits) as well as by the status returned. The process's
 * creation mask is part of what is tested: written files are to ignore it and new directories to
 * obey it.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"

namespace unicorv::base {
namespace {

TEST(ReadFile, ContentsMissingAndDirectory) {
  ::unicorv::base::testing::TempDir tmp_dir;
  std::string dir = tmp_dir.path();
  // The length is given because the literal holds a NUL, at which the string would otherwise end
  // after one byte.
  std::string bytes("a\0b\n", 4);
  ASSERT_TRUE(WriteFileAtomic(dir + "/f", bytes, 0600).ok());
  EXPECT_EQ(ReadFile(dir + "/f").value_or(""), bytes);
  EXPECT_EQ(ReadFile(dir + "/absent").status().code(), Code::kNotFound);
  // A directory is not an empty file.
  EXPECT_FALSE(ReadFile(dir).ok());
}

TEST(WriteFileAtomic, ConcurrentWritersNeverMixAndLeaveNoTemporaryFiles) {
  ::unicorv::base::testing::TempDir tmp_dir;
  std::string dir = tmp_dir.path();
  const std::string path = dir + "/config";
  // Each text is one repeated letter, so a file put together from two writers would equal neither.
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  std::vector<std::thread> writers;
  for (const std::string* content : {&a, &b, &a, &b}) {
    writers.emplace_back([&, content] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(WriteFileAtomic(path, *content, 0600).ok());
    });
  }
  for (auto& t : writers) t.join();
  std::string got = ReadFile(path).value_or("");
  EXPECT_TRUE(got == a || got == b) << got.size();
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "config");
  }
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, FollowsNoPlantedLinkAndSetsTheModeExactly) {
  ::unicorv::base::testing::TempDir tmp_dir;
  std::string dir = tmp_dir.path();
  // A link where the old fixed temporary name was must not be written through.
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (dir + "/key.tmp").c_str()), 0);
  // This mask would cut 0640 to 0600 on a file created with that mode; the 0640 expected below
  // needs the fchmod, which the mask does not touch.
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(dir + "/key", "secret", 0640).ok());
  ::umask(old);
  EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Every directory made gets the mode asked for (less the creation mask),
// parents included; those already there are left as they are.
TEST(MakeDirs, ParentsGetTheModeAndExistingOnesKeepTheirs) {
  // The mask can be read only by setting it, so it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> before;
    std::string dir;
    int mode;
    std::vector<std::pair<std::string, mode_t>> want;
  };
  // A trailing slash ends the path in an empty part, which MakeDirs skips; a doubled slash adds no
  // part.
  for (const auto& c : std::vector<Case>{
           {"all missing 0750", {}, "a/b/c", 0750, {{"a", 0750}, {"a/b", 0750}, {"a/b/c", 0750}}},
           {"all missing 0700", {}, "a/b", 0700, {{"a", 0700}, {"a/b", 0700}}},
           {"trailing slash", {}, "a/b/", 0755, {{"a", 0755}, {"a/b", 0755}}},
           {"doubled slash", {}, "a//b", 0710, {{"a", 0710}, {"a/b", 0710}}},
           {"parent kept", {{"a", 0711}}, "a/b", 0700, {{"a", 0711}, {"a/b", 0700}}},
           {"all there", {{"a", 0701}}, "a", 0750, {{"a", 0701}}},
       }) {
    SCOPED_TRACE(c.name);
    ::unicorv::base::testing::TempDir tmp_dir;
    const std::string root = tmp_dir.path();
    for (const auto& [d, mode] : c.before) {
      ASSERT_EQ(::mkdir((root + "/" + d).c_str(), 0700), 0);
      // The mask cuts mkdir's mode but not chmod's, so the starting mode is exact.
      ASSERT_EQ(::chmod((root + "/" + d).c_str(), mode), 0);
    }
    auto st = MakeDirs(root + "/" + c.dir, c.mode);
    ASSERT_TRUE(st.ok()) << st.message();
    for (const auto& [d, mode] : c.want) {
      struct stat info {};
      ASSERT_EQ(::stat((root + "/" + d).c_str(), &info), 0) << d;
      // Looking at before[0] is enough, as no case lists more than one. With a mask of 027, a new
      // directory asked for as 0755 is expected as 0750, while one already there keeps its bits in
      // full.
      const mode_t made = c.before.empty() || d != c.before[0].first ? (mode & ~mask) : mode;
      EXPECT_EQ(info.st_mode & 07777, made) << d;
    }
  }
  ::unicorv::base::testing::TempDir tmp_dir;
  const std::string root = tmp_dir.path();
  ASSERT_TRUE(WriteFileAtomic(root + "/file", "x", 0600).ok());
  // The first path fails in the final stat, since mkdir's EEXIST is passed over; the second fails
  // in mkdir itself, below a file. Both messages name the whole path.
  for (const std::string& d : {root + "/file", root + "/file/below"}) {
    auto st = MakeDirs(d, 0750);
    EXPECT_FALSE(st.ok()) << d;
    EXPECT_NE(std::string(st.message()).find("mkdir " + d), std::string::npos) << st.message();
  }
}

}  // namespace
}  // namespace unicorv::base
