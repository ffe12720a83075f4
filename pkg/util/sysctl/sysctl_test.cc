/*
 * Runs the tunable reader and writer against a temporary directory in place of /proc/sys. Tests
 * put raw text into a file and read it through the interface, or set a value and look at the raw
 * bytes.
 */
#include "pkg/util/sysctl/sysctl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::sysctl {
namespace {

// GoogleTest builds a new fixture for each test, so each has an empty tree with only "kernel" in
// it.
class SysctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    std::filesystem::create_directories(root_ + "/kernel");
  }
  // Opening the stream truncates the file, so the loops below can reuse one name without leftovers
  // from the text before.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ + "/" + rel) << text; }
  std::string Read(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  base::testing::TempDir tmp_{"sysctl"};
  std::string root_;
};

TEST_F(SysctlTest, GetTrimsAndParses) {
  auto s = New(root_);
  Write("kernel/panic", "1\n");
  EXPECT_EQ(*s->GetSysctl("kernel/panic"), 1);
  EXPECT_EQ(*s->GetSysctl("/kernel/panic"), 1);  // a leading slash reaches the same file
  // Blanks and line feeds around a signed decimal; nothing else is trimmed.
  for (const auto& [text, want] : std::vector<std::pair<std::string, int64_t>>{
           {" 7 \n", 7}, {"+7\n", 7}, {"-1\n", -1}, {"\n\n3", 3}}) {
    Write("kernel/panic", text);
    auto v = s->GetSysctl("kernel/panic");
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(*v, want) << text;
  }
  // Each text breaks the parse in its own way: no digits, an untrimmed tab, trailing characters,
  // two signs, or nothing at all.
  for (const char* text : {"word\n", "\t7\n", "7x", "+-7", "", "++7"}) {
    Write("kernel/panic", text);
    EXPECT_FALSE(s->GetSysctl("kernel/panic").ok()) << text;
  }
  EXPECT_FALSE(s->GetSysctl("kernel/missing").ok());
  // A tunable that opens but cannot be read: the read's error, not a parse one.
  std::filesystem::create_directories(root_ + "/kernel/adir");
  auto dir = s->GetSysctl("kernel/adir");
  ASSERT_FALSE(dir.ok());
  // rfind with position 0 is a prefix test: the message must start with the failed read and its
  // path.
  EXPECT_EQ(dir.status().message().rfind("read " + root_ + "/kernel/adir", 0), 0u) << dir.status().message();
}

TEST_F(SysctlTest, SetWritesDecimalWithoutLineFeed) {
  auto s = New(root_);
  // The old text is longer than the new, so a write that did not truncate would leave digits
  // behind.
  Write("kernel/panic", "12345\n");
  ASSERT_TRUE(s->SetSysctl("kernel/panic", 10).ok());
  EXPECT_EQ(Read("kernel/panic"), "10");
  // A missing file is created, which lets tests set tunables they did not prepare.
  ASSERT_TRUE(s->SetSysctl("kernel/new", 7).ok());
  EXPECT_EQ(Read("kernel/new"), "7");
  EXPECT_EQ(Path("/proc/sys/", "//net//ipv4/x"), "/proc/sys/net/ipv4/x");
}

}  // namespace
}  // namespace unicorv::pkg::util::sysctl
