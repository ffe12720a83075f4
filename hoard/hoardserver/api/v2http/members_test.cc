/*
 * Drives the member endpoints through complete handlers over a fake server, and checks status,
 * body and headers of each reply. The client side runs tables of calls, with the fake told
 * beforehand what a membership change returns, and then looks at the changes the fake recorded.
 * The peer side puts a counting stub in place of the Raft transport, so a request that passes the
 * sender check shows as a 204 and one more call. The fake keeps its state within a test, so the
 * order of the rows and of the later steps matters.
 */
#include <gtest/gtest.h>

#include "hoard/hoardserver/api/v2http/fake_server_for_test.h"
#include "hoard/hoardserver/errors.h"

namespace unicorv::hoard::hoardserver::api::v2http {
namespace {

constexpr const char* kJSON = "application/json";
// The ID is the hexadecimal text of 0x1234; the peer side shows the same member as the number
// 4660.
const std::string kDefault =
    R"({"id":"1234","name":"default","peerURLs":["http://localhost:2380"],"clientURLs":["http://localhost:2379"]})";

class MembersTest : public HandlerTest {};

TEST_F(MembersTest, Reads) {
  struct Case {
    Call call;
    int status;
    std::string body;
  };
  // The empty sub-path is reached with and without the slash. "leader" must match whole, so
  // "leader/x" is as unknown as "foo".
  const std::vector<Case> cases = {
      {{"GET", "/v2/members"}, 200, R"({"members":[)" + kDefault + "]}\n"},
      {{"GET", "/v2/members/"}, 200, R"({"members":[)" + kDefault + "]}\n"},
      {{"GET", "/v2/members/leader"}, 200, kDefault + "\n"},
      {{"GET", "/v2/members/foo"}, 404, R"({"message":"Not found"})"},
      {{"GET", "/v2/members/leader/x"}, 404, R"({"message":"Not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.target);
    auto rec = Serve(c.call);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.body);
    EXPECT_EQ(Header(rec, "Content-Type"), kJSON);
    EXPECT_EQ(Header(rec, "X-Hoard-Cluster-ID"), "abc");
  }
  // Comes after the table, whose "leader" row needs a leader. Zero stands for none, as during an
  // election.
  server_->leader = 0;
  auto rec = Serve({"GET", "/v2/members/leader"});
  EXPECT_EQ(rec.status, 503);
  EXPECT_EQ(rec.body, R"({"message":"During election"})");
}

TEST_F(MembersTest, Changes) {
  struct Case {
    std::string name;
    Call call;
    // What the fake returns for the membership change. Rows refused earlier, for their type, body
    // or ID, leave it at OK, so their error can only come from the handler.
    base::Status server_says;
    int status;
    std::string body;  // "*": not compared
  };
  // Row order counts: the checks after the loop take the first recorded update and removal to be
  // those of the rows "update" and "remove".
  const std::vector<Case> cases = {
      {"add", {"POST", "/v2/members", R"({"peerURLs":["http://10.0.0.2:2380"]})", kJSON}, {}, 201, "*"},
      {"type with a parameter", {"POST", "/v2/members", R"({"peerURLs":["http://a:1"]})", "Application/JSON; charset=utf-8"},
       {}, 201, "*"},
      {"type in capitals alone",
       {"POST", "/v2/members", R"({"peerURLs":["http://a:1"]})", "Application/JSON"},
       {}, 415, R"({"message":"Bad Content-Type Application/JSON, accept application/json"})"},
      {"no URLs", {"POST", "/v2/members", R"({"peerURLs":[]})", kJSON}, {}, 400, R"({"message":"no valid URLs given"})"},
      {"URL with a path",
       {"POST", "/v2/members", R"({"peerURLs":["http://a:1/p"]})", kJSON},
       {}, 400, R"({"message":"URL must not contain a path: http://a:1/p"})"},
      {"duplicate peer URL",
       {"POST", "/v2/members", R"({"peerURLs":["http://a:1"]})", kJSON},
       membership::ErrPeerURLExists(), 409, R"({"message":"membership: peerURL exists"})"},
      {"not enough started members",
       {"POST", "/v2/members", R"({"peerURLs":["http://a:1"]})", kJSON},
       ErrNotEnoughStartedMembers(), 500, R"({"message":"Internal Server Error"})"},
      {"remove", {"DELETE", "/v2/members/1234"}, {}, 204, ""},
      {"remove a removed member", {"DELETE", "/v2/members/1234"}, membership::ErrIDRemoved(),
       410, R"({"message":"Member permanently removed: 1234"})"},
      {"remove an unknown member", {"DELETE", "/v2/members/99"}, membership::ErrIDNotFound(), 404,
       R"({"message":"No such member: 99"})"},
      {"remove a malformed ID", {"DELETE", "/v2/members/xyz"}, {}, 404, R"({"message":"No such member: xyz"})"},
      {"remove without ID", {"DELETE", "/v2/members"}, {}, 405, "Method Not Allowed\n"},
      {"update without ID", {"PUT", "/v2/members/"}, {}, 405, "Method Not Allowed\n"},
      {"update", {"PUT", "/v2/members/1234", R"({"peerURLs":["http://b:2"]})", kJSON}, {}, 204, ""},
      {"update to a taken URL", {"PUT", "/v2/members/1234", R"({"peerURLs":["http://b:2"]})", kJSON},
       membership::ErrPeerURLExists(), 409, R"({"message":"membership: peerURL exists"})"},
      {"update of a refused body", {"PUT", "/v2/members/1234", "{", kJSON}, {}, 400, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, since all rows share one fake and an error would otherwise leak into
    // the next.
    server_->member_result = c.server_says;
    auto rec = Serve(c.call);
    EXPECT_EQ(rec.status, c.status);
    if (c.body != "*") EXPECT_EQ(rec.body, c.body);
    // Holds for errors as well, the plain-text 405 included, because GetID copies the prepared
    // headers.
    EXPECT_EQ(Header(rec, "X-Hoard-Cluster-ID"), "abc");
    // These are the rows without an ID, whose method is itself allowed. The PATCH below is refused
    // for its method and does list the allowed ones.
    if (c.status == 405) EXPECT_EQ(Header(rec, "Allow"), "<none>");
  }
  // The first add: a new ID from the URLs and the time, no name, no client URLs.
  server_->member_result = base::OkStatus();
  auto first = Serve({"POST", "/v2/members", R"({"peerURLs":["http://10.0.0.2:2380"]})", kJSON});
  // The ID depends on the time of the call, so the expected body is built from the member the fake
  // recorded last.
  const membership::Member m = server_->added.back();
  EXPECT_NE(m.id(), 0u);
  EXPECT_EQ(first.body, R"({"id":")" + membership::IDString(m.id()) +
                            R"(","name":"","peerURLs":["http://10.0.0.2:2380"],"clientURLs":[]})" "\n");
  // The earlier PUT without an ID was refused before UpdateMember, so the first record is from the
  // row "update".
  EXPECT_EQ(server_->updated.front().peerurls(0), "http://b:2");
  EXPECT_EQ(server_->removed.front(), 0x1234u);

  auto patch = Serve({"PATCH", "/v2/members"});
  EXPECT_EQ(patch.status, 405);
  EXPECT_EQ(Header(patch, "Allow"), "GET,POST,DELETE,PUT");
}

TEST_F(MembersTest, ChangesNeedRootWhileAuthIsOn) {
  // The root user is set up first, then auth is switched on. Both are ASSERTs because the checks
  // below mean nothing if either step fails.
  ASSERT_EQ(Serve({"PUT", "/v2/auth/users/root", R"({"user":"root","password":"pw"})"}).status, 201);
  ASSERT_EQ(Serve({"PUT", "/v2/auth/enable"}).status, 200);
  auto rec = Serve({"DELETE", "/v2/members/1234"});
  EXPECT_EQ(rec.status, 401);
  EXPECT_EQ(rec.body, R"({"message":"Insufficient credentials"})");
  // The access check comes before the cluster ID is set on a response.
  EXPECT_EQ(Header(rec, "X-Hoard-Cluster-ID"), "<none>");
  EXPECT_TRUE(server_->removed.empty());
  EXPECT_EQ(Serve({"GET", "/v2/members"}).status, 200);  // reads need nothing
  // "root:pw"
  EXPECT_EQ(Serve({"DELETE", "/v2/members/1234", "", "", {{"Authorization", "Basic cm9vdDpwdw=="}}}).status, 204);
}

class PeerTest : public ::testing::Test {
 protected:
  base::http::ResponseRecorder Serve(const Call& c) {
    auto r = MakeRequest(c);
    base::http::ResponseRecorder rec;
    handler_(r, rec);
    return rec;
  }
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  // Counts the requests let through to the transport stub.
  int raft_calls_ = 0;
  // Must stay below `server_`: members are initialized in the order they are declared, and this
  // initializer reads it. The first nullptr is the lessor, which leaves the lease routes out.
  base::http::Handler handler_ = NewPeerHandler(
      server_,
      [this](base::http::ServerRequest&, base::http::ResponseWriter& w) {
        ++raft_calls_;
        (void)w.Send(base::http::Response{base::http::bh::status::no_content, 11});
      },
      nullptr, nullptr);
};

TEST_F(PeerTest, Routes) {
  auto rec = Serve({"GET", "/members"});
  EXPECT_EQ(rec.status, 200);
  // IDs as numbers here, unlike the client side.
  EXPECT_EQ(rec.body,
            R"([{"id":4660,"peerURLs":["http://localhost:2380"],"name":"default","clientURLs":["http://localhost:2379"]}])"
            "\n");
  EXPECT_EQ(Header(rec, "X-Hoard-Cluster-ID"), "abc");
  // Only the exact path "/members" is registered, so the slash makes it an unknown route.
  EXPECT_EQ(Serve({"GET", "/members/"}).status, 404);
  EXPECT_EQ(Serve({"POST", "/members"}).status, 405);

  // Without a cluster version the handler falls back to the text "not_decided".
  server_->cluster_version.reset();
  rec = Serve({"GET", "/version"});
  EXPECT_EQ(rec.body, R"({"hoardserver":"3.1.5","hoardcluster":"not_decided"})");
  EXPECT_EQ(Header(rec, "Content-Type"), "application/json");
  // No lessor: no lease routes.
  EXPECT_EQ(Serve({"POST", "/leases"}).status, 404);
  EXPECT_EQ(Serve({"POST", "/leases/internal"}).status, 404);
  EXPECT_EQ(Serve({"GET", "/other"}).status, 404);
}

TEST_F(PeerTest, RaftMessagesOnlyFromMembers) {
  EXPECT_EQ(Serve({"POST", "/raft", "", "", {{"X-Server-From", "1234"}}}).status, 204);
  // A request that names no sender is passed on unchecked.
  EXPECT_EQ(Serve({"GET", "/raft/probing"}).status, 204);
  // Refused with a 412, never a 403: its sender would take that for its
  // removal and stop, though it may be a member just added.
  auto rec = Serve({"POST", "/raft/stream/message/1234", "", "",
                    {{"X-Server-From", "beef"}, {"X-PeerURLs", "http://evil:2380"}}});
  EXPECT_EQ(rec.status, 412);
  EXPECT_EQ(rec.body, "unknown member\n");
  // A sender ID that does not parse is refused like an unknown one.
  EXPECT_EQ(Serve({"POST", "/raft", "", "", {{"X-Server-From", "not-hex"}}}).status, 412);
  // Of another cluster: the transport answers the cluster's mismatch, which
  // its sender ignores (a refusal here would tell it it was removed).
  EXPECT_EQ(Serve({"POST", "/raft", "", "", {{"X-Server-From", "beef"}, {"X-Hoard-Cluster-ID", "def"}}}).status, 204);
  // Names this very cluster, so the sender check applies again and the unknown "beef" is refused.
  EXPECT_EQ(Serve({"POST", "/raft", "", "", {{"X-Server-From", "beef"}, {"X-Hoard-Cluster-ID", "abc"}}}).status, 412);
  // A removed member reaches the transport, which tells it it was removed.
  server_->removed_ids.insert(0xbeef);
  EXPECT_EQ(Serve({"POST", "/raft", "", "", {{"X-Server-From", "beef"}}}).status, 204);
  // The four let through are the member, the request without a sender, the one of another cluster
  // and the removed member; the three refusals add nothing.
  EXPECT_EQ(raft_calls_, 4);
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v2http
