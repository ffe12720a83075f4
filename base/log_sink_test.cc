#include "base/log_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/testing/temp_dir.h"

namespace unicorv::base::log_internal {
namespace {

// A file that takes at most `take` bytes per call and fails (-1) from the
// call numbered `fail_from` on (0: never).
struct FakeFile {
  size_t take = SIZE_MAX;
  int fail_from = 0;
  int calls = 0;
  std::string content;
  LineWriter Writer() {
    return LineWriter([this](const char* d, size_t n) -> ssize_t {
      ++calls;
      if (fail_from != 0 && calls >= fail_from) return -1;
      size_t k = std::min(n, take);
      content.append(d, k);
      return static_cast<ssize_t>(k);
    });
  }
};

TEST(LogLineWriter, EachLineEndsAndAFailedWriteNeverJoinsTwo) {
  const std::string long_line(1 << 20, 'x');
  struct Case {
    const char* name;
    size_t take;
    int fail_from;
    std::vector<std::string> lines;
    std::string want;
    int want_calls;
  };
  const Case cases[] = {
      {"no line end of its own", SIZE_MAX, 0, {"a", "b"}, "a\nb\n", 2},
      {"its own line end kept", SIZE_MAX, 0, {"a\n", "b"}, "a\nb\n", 2},
      {"a long line in one call", SIZE_MAX, 0, {long_line}, long_line + "\n", 1},
      {"short writes continued", 3, 0, {"abcdefg"}, "abcdefg\n", 3},
      // The disk filled after three bytes of the first line: the next
      // starts a line of its own.
      {"cut off, then ended first", 3, 2, {"abcdefg"}, "abc", 2},
      {"nothing written: no empty line", SIZE_MAX, 1, {"abc"}, "", 1},
  };
  for (const Case& c : cases) {
    FakeFile f{.take = c.take, .fail_from = c.fail_from};
    LineWriter w = f.Writer();
    for (const auto& l : c.lines) w.Write(l);
    EXPECT_EQ(f.content, c.want) << c.name;
    EXPECT_EQ(f.calls, c.want_calls) << c.name;
    // Once the file takes writes again, the next line stands alone.
    f.fail_from = 0;
    f.take = SIZE_MAX;
    w.Write("next");
    EXPECT_EQ(f.content, c.want + (c.want.empty() || c.want.ends_with('\n') ? "" : "\n") + "next\n") << c.name;
  }
}

TEST(LogLineWriter, OnlyTheCutOffLineEndWentThenNoEmptyLine) {
  FakeFile f{.take = 2, .fail_from = 2};
  LineWriter w = f.Writer();
  w.Write("abcd");  // "ab" went
  f.take = 1;
  f.fail_from = f.calls + 2;
  w.Write("efgh");  // only the end of "ab"'s line went
  f.fail_from = 0;
  f.take = SIZE_MAX;
  w.Write("ijk");
  EXPECT_EQ(f.content, "ab\nijk\n");
}

TEST(LogFdSink, LinesInTheLogPatternOnePerLine) {
  base::testing::TempDir dir;
  std::string path = dir.File("log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    spdlog::logger logger("unicorv", NewFdSink(fd));
    logger.warn("0 bytes free under {}", "DIR");
    logger.warn("cannot reserve");
  }
  ::close(fd);
  std::string got = base::testing::TempDir::Read(path);
  ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
  EXPECT_NE(got.find("] [unicorv] [warning] 0 bytes free under DIR\n["), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("] [unicorv] [warning] cannot reserve\n")) << got;
}

}  // namespace
}  // namespace unicorv::base::log_internal
