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
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(dir + "/key", "secret", 0640).ok());
  ::umask(old);
  EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace unicorv::base
