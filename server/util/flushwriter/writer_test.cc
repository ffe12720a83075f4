/*
 * Checks, with a sink that can be made to fail, that a flush follows each good write and no failed
 * one, and that a writer without a flush function still passes its data on.
 */
#include "server/util/flushwriter/writer.h"

#include <gtest/gtest.h>

namespace unicorv::server::util::flushwriter {
namespace {

struct Sink final : framer::Writer {
  std::string data;
  bool fail = false;
  framer::IoResult Write(std::string_view d) override {
    if (fail) return {0, base::Unavailable("gone")};
    data.append(d);
    return {d.size(), base::OkStatus()};
  }
};

TEST(FlushWriterTest, FlushesAfterEachGoodWriteOnly) {
  Sink s;
  int flushes = 0;
  Writer w(&s, [&] { ++flushes; });
  EXPECT_EQ(w.Write("ab").n, 2u);
  EXPECT_EQ(flushes, 1);
  s.fail = true;
  EXPECT_FALSE(w.Write("c").status.ok());
  EXPECT_EQ(flushes, 1);
  Writer plain(&s, nullptr);
  s.fail = false;
  EXPECT_TRUE(plain.Write("d").status.ok());
  // "c" is absent because Sink returns before appending.
  EXPECT_EQ(s.data, "abd");
}

}  // namespace
}  // namespace unicorv::server::util::flushwriter
