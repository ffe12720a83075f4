#include "pkg/util/limitwriter/limitwriter.h"

#include <gtest/gtest.h>

#include <string>

namespace unicorv::pkg::util::limitwriter {
namespace {

TEST(LimitWriterTest, StopsAtTheBudget) {
  std::string sink;
  auto w = [&](std::string_view d) -> base::Result<size_t> {
    sink.append(d);
    return d.size();
  };
  LimitWriter lw(w, 5);
  auto a = lw.Write("abc");
  EXPECT_EQ(a.n, 3u);
  EXPECT_TRUE(a.err.ok());
  auto b = lw.Write("defg");
  EXPECT_EQ(b.n, 2u);
  EXPECT_EQ(b.err, ErrWriteLimit());
  auto c = lw.Write("h");
  EXPECT_EQ(c.n, 0u);
  EXPECT_EQ(c.err, ErrWriteLimit());
  EXPECT_EQ(sink, "abcde");

  LimitWriter zero(w, 0);
  EXPECT_EQ(zero.Write("x").err, ErrWriteLimit());
  EXPECT_EQ(sink, "abcde");
}

// A failing writer's error comes back as it is while budget is left, and
// the budget is not spent on what it never wrote.
TEST(LimitWriterTest, UnderlyingFailure) {
  bool fail = true;
  std::string sink;
  auto w = [&](std::string_view d) -> base::Result<size_t> {
    if (fail) return base::Unavailable("disk gone");
    sink.append(d);
    return d.size();
  };
  LimitWriter lw(w, 3);
  auto a = lw.Write("ab");
  EXPECT_EQ(a.n, 0u);
  EXPECT_EQ(a.err.message(), "disk gone");
  fail = false;
  auto b = lw.Write("abc");
  EXPECT_EQ(b.n, 3u);
  EXPECT_EQ(b.err, ErrWriteLimit());
  EXPECT_EQ(sink, "abc");
}

}  // namespace
}  // namespace unicorv::pkg::util::limitwriter
