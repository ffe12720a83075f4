/*
 * Compares the member types' parsing, JSON output and error reply with exact strings, so a change
 * in key order, spacing or message wording fails here. Parsing runs from a table, while the rule
 * that a failed read changes nothing needs one request read twice. The output tests build their
 * values in place and need no server.
 */
#include "hoard/hoardserver/api/v2http/httptypes/member.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::hoardserver::api::v2http::httptypes {
namespace {

TEST(MemberRequestTest, ReadsAndChecksPeerURLs) {
  struct Case {
    const char* json;
    std::string want;  // the URLs' text, or the error message
  } cases[] = {
      {R"({"peerURLs":["http://10.0.0.1:2380"]})", "http://10.0.0.1:2380"},
      {R"({"name":"x","peerURLs":["https://b:1"," http://a:2 "]})", "http://a:2,https://b:1"},
      {R"({"peerURLs":["http://10.0.0.1:2380/x"]})", "URL must not contain a path: http://10.0.0.1:2380/x"},
      {R"({"peerURLs":[]})", "no valid URLs given"},
      {R"({})", "no valid URLs given"},
      {R"({"peerURLs":[1]})", "\"peerURLs\" is not a list of strings"},
      {"not json", "invalid JSON at offset 1: Invalid value."},
  };
  for (const auto& c : cases) {
    MemberCreateRequest req;
    auto st = req.UnmarshalJSON(c.json);
    // An accepted row yields its joined URLs and a refused one its message, so a wrong outcome
    // shows up as a text mismatch.
    EXPECT_EQ(st.ok() ? req.PeerURLs.String() : st.message(), c.want) << c.json;
  }

  // A failed read keeps what the request held.
  MemberUpdateRequest upd;
  ASSERT_TRUE(upd.UnmarshalJSON(R"({"peerURLs":["http://a:1"]})").ok());
  // This is well-formed JSON holding a list of strings, so the refusal comes from the URL check.
  EXPECT_FALSE(upd.UnmarshalJSON(R"({"peerURLs":["ftp://a:1"]})").ok());
  EXPECT_EQ(upd.PeerURLs.String(), "http://a:1");
}

TEST(MemberJsonTest, CollectionAndMember) {
  EXPECT_EQ(MemberCollection{}.MarshalJSON(), R"({"members":[]})");
  // The second member's empty name and lists must still be written, as "" and [].
  MemberCollection c{{Member{"8e9e05c52164694d", "default", {"http://localhost:2380"},
                             {"http://localhost:2379"}},
                      Member{"a", "", {}, {}}}};
  EXPECT_EQ(c.MarshalJSON(),
            R"({"members":[{"id":"8e9e05c52164694d","name":"default","peerURLs":["http://localhost:2380"],"clientURLs":["http://localhost:2379"]},{"id":"a","name":"","peerURLs":[],"clientURLs":[]}]})");
}

TEST(HTTPErrorTest, WriteTo) {
  HTTPError e{"x", 409};
  EXPECT_EQ(e.Error(), "x");
  // A new response starts at status 200 with no content type, so the values checked below come
  // from WriteTo.
  HttpResponse res;
  e.WriteTo(res);
  EXPECT_EQ(res.result_int(), 409u);
  EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), R"({"message":"x"})");
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v2http::httptypes
