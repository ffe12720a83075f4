/*
 * Checks both ways of reading a file's end on small files in a temporary directory, comparing
 * exact bytes and offsets. The fixture gives each content its own file, and its Index helper
 * opens, searches and closes in one step.
 */
#include "pkg/util/tail/tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::tail {
namespace {

class TailTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& content) { return dir_.Write(std::to_string(files_++), content); }
  int64_t Index(const std::string& content, int64_t n) {
    int fd = ::open(Write(content).c_str(), O_RDONLY);
    auto r = FindTailLineStartIndex(fd, n);
    ::close(fd);
    EXPECT_TRUE(r.ok());
    // A failed search yields -1, which no case expects.
    return r.value_or(-1);
  }
  base::testing::TempDir dir_{"tail-test"};
  int files_ = 0;
};

TEST_F(TailTest, ReadAtMost) {
  std::string p = Write("0123456789");
  auto a = ReadAtMost(p, 4);
  EXPECT_EQ(a->data, "6789");
  EXPECT_TRUE(a->longer);
  for (int64_t max : {10, 20}) {
    auto b = ReadAtMost(p, max);
    EXPECT_EQ(b->data, "0123456789");
    EXPECT_FALSE(b->longer);
  }
  auto e = ReadAtMost(Write(""), 4);
  EXPECT_EQ(e->data, "");
  EXPECT_FALSE(e->longer);
  EXPECT_FALSE(ReadAtMost("/nonexistent/x", 4).ok());
}

TEST_F(TailTest, TailLineStart) {
  EXPECT_EQ(Index("a\nb\nc\n", 1), 4);
  EXPECT_EQ(Index("a\nb\nc\n", 5), 0);
  EXPECT_EQ(Index("a\nb\nc\n", -1), 0);
  EXPECT_EQ(Index("a\nb\nc\n", 0), 6);
  EXPECT_EQ(Index("a\nb\nc", 0), 4) << "an unterminated last line follows the offset";
  // Longer than one 1024-byte block, with its sole line end in the earliest: the search reads from
  // 1976, 952 and 0 before it meets the line end at 10, so the text after it starts at 11.
  std::string big(3000, 'x');
  big[10] = '\n';
  EXPECT_EQ(Index(big, 0), 11);
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(Index(lines, 2), static_cast<int64_t>(lines.rfind("line 498")));
}

}  // namespace
}  // namespace unicorv::pkg::util::tail
