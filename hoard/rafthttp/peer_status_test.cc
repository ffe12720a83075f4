#include "hoard/rafthttp/peer_status.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace unicorv::hoard::rafthttp {
namespace {

TEST(URLPickerTest, CyclesOnlyOnTheCurrentURL) {
  auto urls = types::NewURLs({"http://a:1", "http://b:1", "http://c:1"});
  ASSERT_TRUE(urls.ok());
  URLPicker p(*urls);
  types::URL a = p.Pick();
  EXPECT_EQ(a.Host, "a:1");
  p.Unreachable(a);
  types::URL b = p.Pick();
  EXPECT_EQ(b.Host, "b:1");
  p.Unreachable(a);  // late report of an old URL changes nothing
  EXPECT_EQ(p.Pick(), b);
  p.Unreachable(b);
  p.Unreachable(p.Pick());
  EXPECT_EQ(p.Pick(), a);  // wrapped around
  p.Unreachable(a);
  p.Update(*urls);  // the same list still restarts at the first
  EXPECT_EQ(p.Pick(), a);
}

TEST(PeerStatusTest, SinceIsKeptWhileActiveAndClearedOnFailure) {
  PeerStatus s(types::ID(5));
  EXPECT_EQ(s.ActiveSince(), std::chrono::system_clock::time_point{});
  s.Activate();
  auto since = s.ActiveSince();
  EXPECT_NE(since, std::chrono::system_clock::time_point{});
  s.Activate();
  EXPECT_EQ(s.ActiveSince(), since);
  s.Deactivate({"pipeline", "write"}, "boom");
  EXPECT_FALSE(s.IsActive());
  EXPECT_EQ(s.ActiveSince(), std::chrono::system_clock::time_point{});
}

// An operator reads a peer's ups and downs from these lines: one line each
// way per change, and a failure of a peer already down only at debug level.
TEST(PeerStatusTest, EachChangeWritesItsLinesOnce) {
  const std::vector<std::string> changes = {
      "peer 5a became active",
      "failed to write 5a on pipeline (boom)",
      "peer 5a became inactive",
  };
  const std::vector<std::string> with_debug = {
      "failed to post 5a on sendMsgSnap (early)", "peer 5a became active",
      "failed to write 5a on pipeline (boom)",     "peer 5a became inactive",
      "failed to read 5a on stream Message (again)",
  };
  for (int verbosity : {0, 4}) {
    base::testing::ScopedVerbosity v(verbosity);
    base::testing::LogCapture log;
    PeerStatus s(types::ID(0x5a));
    s.Deactivate({"sendMsgSnap", "post"}, "early");  // down already
    s.Activate();
    s.Activate();
    s.Deactivate({"pipeline", "write"}, "boom");
    s.Deactivate({"stream Message", "read"}, "again");
    EXPECT_EQ(log.Lines(), verbosity == 0 ? changes : with_debug) << "verbosity " << verbosity;
  }
}

}  // namespace
}  // namespace unicorv::hoard::rafthttp
