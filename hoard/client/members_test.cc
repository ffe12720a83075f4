/*
 * Runs the members API against a ScriptedClient: each test queues an answer, makes a call, then
 * checks both the decoded result and the request that was sent. Together the tests cover which
 * status codes each call accepts, and how URLs are checked and ordered before sending. Arguments
 * that are refused must leave the list of sent requests unchanged.
 */
#include "hoard/client/members.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hoard/client/test_util.h"

namespace unicorv::hoard::client {
namespace {

using testing::ScriptedClient;

// The client is declared before the API object, which keeps a pointer to it: members are built in
// this order and destroyed in reverse.
class MembersTest : public ::testing::Test {
 protected:
  // Valid only once a request has been sent, as back() needs a non-empty list.
  const ActionRequest& Last() { return c_.sent.back().req; }
  std::string Method() { return std::string(Last().Msg.method_string()); }

  ScriptedClient c_;
  std::unique_ptr<MembersAPI> m_ = NewMembersAPI(&c_);
  Context ctx_;
};

TEST_F(MembersTest, List) {
  c_.Answer(200, R"({"members":[{"id":"a1","name":"n","peerURLs":["http://p:2380"],"clientURLs":["http://c:2379"]}]})");
  auto l = m_->List(ctx_);
  ASSERT_TRUE(l.ok()) << FailureText(l.failure());
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0], (Member{"a1", "n", {"http://p:2380"}, {"http://c:2379"}}));
  EXPECT_EQ(Method(), "GET");
  EXPECT_EQ(Last().URL.String(), "http://127.0.0.1:2379/v2/members");

  // A null list, a missing one and an empty one under an upper-case name must all read as success
  // with no members.
  for (const char* body : {R"({"members":null})", "{}", R"({"MEMBERS":[]})"}) {
    c_.Answer(200, body);
    auto e = m_->List(ctx_);
    ASSERT_TRUE(e.ok()) << body;
    EXPECT_TRUE(e->empty());
  }
  c_.Answer(200, "not json");
  EXPECT_FALSE(m_->List(ctx_).ok());
  // The body is empty too, yet the error names the status: it is checked before any decoding.
  c_.Answer(500, "");
  EXPECT_EQ(FailureText(m_->List(ctx_).failure()), "unexpected status code 500");
}

TEST_F(MembersTest, LeaderKeepsTheEndpointPath) {
  // An endpoint with a path of its own, which must stay in front of the API's path.
  c_.endpoint = *types::ParseURL("http://h:1/prefix");
  c_.Answer(200, R"({"id":"1","name":"leader","clientURLs":["http://l:2379"]})");
  auto l = m_->Leader(ctx_);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->Name, "leader");
  EXPECT_EQ(Last().URL.String(), "http://h:1/prefix/v2/members/leader");
}

TEST_F(MembersTest, Add) {
  c_.Answer(201, R"({"id":"b2","peerURLs":["http://10.0.0.2:2380"]})");
  // The blanks around the URL must be gone from the body that is sent.
  auto a = m_->Add(ctx_, "  http://10.0.0.2:2380 ");
  ASSERT_TRUE(a.ok()) << FailureText(a.failure());
  EXPECT_EQ(a->ID, "b2");
  EXPECT_EQ(Method(), "POST");
  EXPECT_EQ(Last().Msg.body(), R"({"peerURLs":["http://10.0.0.2:2380"]})");
  EXPECT_EQ(std::string(Last().Msg[base::http::bh::field::content_type]), "application/json");

  c_.Answer(409, R"({"message":"membership: peerURL exists"})");
  a = m_->Add(ctx_, "http://10.0.0.2:2380");
  // A conflict has to arrive as the typed error, not as a plain status.
  ASSERT_NE(a.failure_as<MembersError>(), nullptr);
  EXPECT_EQ(FailureText(a.failure()), "membership: peerURL exists");

  c_.Answer(500, "");
  EXPECT_EQ(FailureText(m_->Add(ctx_, "http://10.0.0.2:2380").failure()), "unexpected status code 500");

  // Remembers the count so that the end of the test can show that none of the bad URLs led to a
  // request.
  const size_t sent = c_.sent.size();
  const std::pair<const char*, const char*> bad[] = {
      {"http://10.0.0.2:2380/path", "URL must not contain a path: http://10.0.0.2:2380/path"},
      {"http://10.0.0.2", "URL address does not have the form \"host:port\": http://10.0.0.2"},
      {"ftp://10.0.0.2:21", "URL scheme must be http, https, unix, or unixs: ftp://10.0.0.2:21"},
  };
  for (const auto& [url, want] : bad) EXPECT_EQ(FailureText(m_->Add(ctx_, url).failure()), want);
  EXPECT_EQ(c_.sent.size(), sent);  // nothing sent
}

TEST_F(MembersTest, UpdateSortsTheURLs) {
  c_.Answer(204, "");
  // Given as b, a and expected in the body as a, b.
  ASSERT_TRUE(m_->Update(ctx_, "ab", {"http://b:2380", "http://a:2380"}).ok());
  EXPECT_EQ(Method(), "PUT");
  EXPECT_EQ(Last().URL.String(), "http://127.0.0.1:2379/v2/members/ab");
  EXPECT_EQ(Last().Msg.body(), R"({"peerURLs":["http://a:2380","http://b:2380"]})");

  // Both codes carry the server's message, which must come through unchanged.
  for (unsigned status : {404u, 409u}) {
    c_.Answer(status, R"({"message":"membership: member not found"})");
    auto u = m_->Update(ctx_, "ab", {"http://a:2380"});
    EXPECT_EQ(FailureText(u.failure()), "membership: member not found");
  }
  const size_t sent = c_.sent.size();
  // An empty list is refused before sending, so no answer is queued for it.
  EXPECT_EQ(FailureText(m_->Update(ctx_, "ab", {}).failure()), "no valid URLs given");
  EXPECT_EQ(c_.sent.size(), sent);
}

TEST_F(MembersTest, Remove) {
  c_.Answer(204, "");
  EXPECT_TRUE(m_->Remove(ctx_, "ab").ok());
  EXPECT_EQ(Method(), "DELETE");
  EXPECT_EQ(Last().URL.String(), "http://127.0.0.1:2379/v2/members/ab");
  // An already removed member is a success, so a repeated Remove does no harm.
  c_.Answer(410, "");
  EXPECT_TRUE(m_->Remove(ctx_, "ab").ok());
  // An unknown member, by contrast, is a failure.
  c_.Answer(404, "");
  EXPECT_EQ(FailureText(m_->Remove(ctx_, "ab").failure()), "unexpected status code 404");
}

}  // namespace
}  // namespace unicorv::hoard::client
