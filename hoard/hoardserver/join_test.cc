// A member joining a running cluster, played by one fake peer: the members
// the cluster reported are reached before the log names them, a stop ends
// the publication that never found a leader, and a member its peers count
// removed stops for good.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/held_port.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "hoard/hoardserver/fake_peer_test.h"
#include "hoard/hoardserver/server.h"
#include "hoard/rafthttp/errors.h"
#include "hoard/rafthttp/protocol.h"

namespace unicorv::hoard::hoardserver {
namespace {

constexpr uint64_t kPeerID = 1, kOwnID = 2;
constexpr auto kLimit = std::chrono::seconds(60);

class JoinTest : public ::testing::Test {
 protected:
  JoinTest() {
    // This member was added already: the cluster lists it, unnamed.
    peer_.members.body = fmt::format(R"([{{"id":{},"peerURLs":["{}"],"name":"one"}},{{"id":{},"peerURLs":["{}"]}}])",
                                     kPeerID, peer_.url, kOwnID, self_.url());
    peer_.version.body = R"({"hoardserver":"3.1.5","hoardcluster":"3.1.0"})";
  }

  std::unique_ptr<HoardServer> Join() {
    ServerConfig c;
    c.name = "two";
    c.data_dir = dir_.path();
    c.new_cluster = false;
    c.peer_urls = {self_.url()};
    c.initial_peer_urls_map = {{"one", {peer_.url}}, {"two", {self_.url()}}};
    c.initial_cluster_token = "hoard-cluster";
    c.tick_ms = 10;
    auto s = HoardServer::New(std::move(c));
    EXPECT_TRUE(s.ok()) << s.status().ToString();
    if (!s.ok()) return nullptr;
    EXPECT_TRUE((*s)->Start().ok());
    return std::move(*s);
  }

  // Whether `second` was written after `first` (other threads' lines may
  // come between).
  bool InOrder(const std::string& first, const std::string& second) {
    auto lines = log_.Lines();
    auto it = std::find(lines.begin(), lines.end(), first);
    return it != lines.end() && std::find(it, lines.end(), second) != lines.end();
  }

  base::testing::LogCapture log_;  // first: outlives every thread that logs
  FakePeer peer_;
  base::testing::HeldPort self_;  // nobody serves this member's own URL
  base::testing::TempDir dir_{"hoardserver-join"};
};

TEST_F(JoinTest, TheClustersMembersAreRemotesAndAStopEndsThePublication) {
  auto s = Join();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID(), kOwnID);
  EXPECT_EQ(s->ClusterID(), 0xabcu);
  // Added before the peer of the same member, which keeps it.
  EXPECT_EQ(s->RemotesForTest(), std::vector<uint64_t>{kPeerID});

  // No leader ever answers: the publication waits until the stop.
  EXPECT_FALSE(s->ReadyNotify().WaitFor(std::chrono::milliseconds(0)));
  EXPECT_TRUE(s->Stop().ok());
  EXPECT_TRUE(log_.Has("aborting publish because server is stopped"));
  EXPECT_FALSE(log_.Has("the data-dir used by this member must be removed."));
}

TEST_F(JoinTest, AMemberThePeersCountRemovedStopsForGood) {
  // The peer's streams answer as to a removed member.
  peer_.raft = {410, "", "abc", {{std::string(rafthttp::kHeaderServerVersion), "3.1.5"}}};
  auto s = Join();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(log_.WaitFor("the data-dir used by this member must be removed.", kLimit));
  EXPECT_TRUE(InOrder("the member has been permanently removed from the cluster",
                      "the data-dir used by this member must be removed."));
  base::Status st = s->Wait(kLimit);
  EXPECT_TRUE(base::Is(st, rafthttp::kErrRemovedMember)) << st.ToString();
  EXPECT_TRUE(base::Is(s->RemovedError(), rafthttp::kErrRemovedMember));
  EXPECT_TRUE(log_.Has("aborting publish because server is stopped"));
}

TEST(JoinFailureTest, AClusterNoMemberAnswersForIsNotJoined) {
  base::testing::HeldPort one, two;  // neither serves
  base::testing::TempDir dir{"hoardserver-join-none"};
  ServerConfig c;
  c.name = "two";
  c.data_dir = dir.path();
  c.new_cluster = false;
  c.peer_urls = {two.url()};
  c.initial_peer_urls_map = {{"one", {one.url()}}, {"two", {two.url()}}};
  c.tick_ms = 10;
  auto s = HoardServer::New(std::move(c));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(),
            "cannot fetch cluster info from peer urls: could not retrieve cluster information from the given urls");
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
