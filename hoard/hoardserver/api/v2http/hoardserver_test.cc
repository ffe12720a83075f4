// The handlers over a real, running store server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "hoard/hoardserver/api/v2http/fake_server_for_test.h"
#include "hoard/hoardserver/lone_member_test.h"
#include "hoard/hoardserver/server.h"

namespace unicorv::hoard::hoardserver::api::v2http {
namespace {

// Runs a real lone member on a temporary directory and calls its client and peer handlers
// directly, with no HTTP connection in between.
class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig c = LoneMemberConfig(dir_);
    auto s = HoardServer::New(c);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start().ok());
    // Requests are served only after the member reports ready; a start that takes over 60 seconds
    // fails the test here.
    ASSERT_TRUE(server_->ReadyNotify().WaitFor(std::chrono::seconds(60)));
    client_ = NewClientHandler(*server_, std::chrono::seconds(7));
    peer_ = NewPeerHandler(*server_, nullptr);
  }
  void TearDown() override {
    // `server_` is null when SetUp failed before creating it, because gtest runs TearDown even
    // then.
    if (server_) (void)server_->Stop();
    server_.reset();
  }
  static base::http::ResponseRecorder Serve(const base::http::Handler& h, const Call& c) {
    auto r = MakeRequest(c);
    base::http::ResponseRecorder rec;
    h(r, rec);
    return rec;
  }

  // Must stay first: `dir_` is initialized from it, and as the first member it is destroyed last,
  // after the server that uses the directory.
  base::testing::TempDir tmp_{"v2http"};
  std::string dir_ = tmp_.path();
  std::unique_ptr<HoardServer> server_;
  base::http::Handler client_, peer_;
};

// The steps share one server and depend on their order: the read needs the earlier write, and the
// successful member add has to come last.
TEST_F(RealServerTest, KeysMembersHealthAndPeers) {
  // 201 rather than 200, because the key did not exist before.
  auto put = Serve(client_, {"PUT", "/v2/keys/a?value=1"});
  EXPECT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(Header(put, "X-Hoard-Cluster-ID"), membership::IDString(server_->ClusterID()));
  EXPECT_EQ(Header(put, "X-Raft-Term"), std::to_string(server_->Term()));
  auto get = Serve(client_, {"GET", "/v2/keys/a?quorum=true"});
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(get.body.find(R"("value":"1")"), std::string::npos) << get.body;
  // The server's own records under "/0" are out of reach.
  EXPECT_EQ(Serve(client_, {"GET", "/v2/keys/../0/version"}).status, 301);

  auto health = Serve(client_, {"GET", "/health"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"health": "true"})");
  auto members = Serve(client_, {"GET", "/v2/members"});
  EXPECT_EQ(members.status, 200);
  EXPECT_NE(members.body.find(R"("name":"default")"), std::string::npos) << members.body;
  EXPECT_NE(members.body.find(R"("clientURLs":["http://localhost:2379"])"), std::string::npos);
  // The two versions differ: the server reports its own 3.1.5, the cluster 3.1.0.
  EXPECT_EQ(Serve(client_, {"GET", "/version"}).body, R"({"hoardserver":"3.1.5","hoardcluster":"3.1.0"})");
  EXPECT_EQ(Serve(client_, {"GET", "/v2/stats/self"}).status, 200);
  EXPECT_EQ(Serve(client_, {"GET", "/v2/stats/leader"}).status, 200);  // the lone member leads
  // Changes the membership itself rejects keep their own answers.
  auto taken = Serve(client_, {"POST", "/v2/members", R"({"peerURLs":["http://localhost:2380"]})", "application/json"});
  // The lone member already uses this peer URL, so the add conflicts.
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, R"({"message":"membership: peerURL exists"})");
  EXPECT_EQ(Serve(client_, {"DELETE", "/v2/members/1234"}).body, R"({"message":"No such member: 1234"})");
  auto update = Serve(client_, {"PUT", "/v2/members/1234", R"({"peerURLs":["http://127.0.0.1:2390"]})", "application/json"});
  EXPECT_EQ(update.status, 404);
  // This ID does exist, but it is the only member. The removal is refused, and the server goes on
  // to serve the checks below.
  EXPECT_EQ(Serve(client_, {"DELETE", "/v2/members/" + membership::IDString(server_->ID())}).status, 500);

  auto peers = Serve(peer_, {"GET", "/members"});
  EXPECT_EQ(peers.status, 200);
  // The peer list writes the ID as a bare JSON number, unlike the client API, where it is a
  // string.
  EXPECT_NE(peers.body.find("\"id\":" + std::to_string(server_->ID())), std::string::npos) << peers.body;
  EXPECT_EQ(Serve(peer_, {"GET", "/raft"}).status, 404);  // no transport given
  // Lease forwarding reaches the lessor: an unknown lease is the lessor's answer.
  auto lease = Serve(peer_, {"POST", "/leases", "\x08\x01", "application/protobuf"});
  EXPECT_EQ(lease.status, 404);
  // A missing route would also give 404, so the body has to show that the lessor answered.
  EXPECT_NE(lease.body, "404 page not found\n");
  EXPECT_NE(lease.body.find("lease not found"), std::string::npos) << lease.body;

  // Last: a lone started member may grow, and then needs the new member
  // for a quorum.
  auto add = Serve(client_, {"POST", "/v2/members", R"({"peerURLs":["http://127.0.0.1:2390"]})", "application/json"});
  EXPECT_EQ(add.status, 201) << add.body;
  // Name and client URLs are empty because the added member has not started and published them.
  EXPECT_NE(add.body.find(R"("name":"","peerURLs":["http://127.0.0.1:2390"],"clientURLs":[]})"), std::string::npos)
      << add.body;
  EXPECT_EQ(server_->Members().size(), 2u);
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v2http
