/*
 * Checks routing, target parsing and answer recording without a socket. Get builds a request
 * through MakeServerRequest, so routing sees the same decoded path a parsed request would have.
 * Named handlers answer with their own name, which lets a test read from the recorder's body which
 * pattern won. The recorder is then tested by itself for whole and streamed answers and for calls
 * made in the wrong order.
 */
#include <gtest/gtest.h>

#include "base/http/http.h"

namespace unicorv::base::http {
namespace {

ServerRequest Get(std::string target) {
  Request msg{bh::verb::get, target, 11};
  auto r = MakeServerRequest(std::move(msg));
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return std::move(r).value();
}

Handler Named(std::string name) {
  return [name](ServerRequest&, ResponseWriter& w) {
    Response res{bh::status::ok, 11};
    res.body() = name;
    (void)w.Send(std::move(res));
  };
}

// Registration order plays no part: "/" is added first, yet longer patterns win over it.
// "/v2/keys" falls to "root" because its own prefixes are "/v2/" and "/", and "/v2/keys/" is
// longer than the path.
TEST(MuxTest, LongestPrefixAndExactPatterns) {
  Mux mux;
  mux.Handle("/", Named("root"));
  mux.Handle("/v2/keys/", Named("keys"));
  mux.Handle("/v2/keys/a/", Named("keys-a"));
  mux.Handle("/version", Named("version"));
  mux.Handle("/v2/machines", Named("machines"));
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/", "root"},
      {"/version", "version"},
      {"/version/", "root"},  // exact pattern covers no subtree
      {"/versionx", "root"},
      {"/v2/keys/", "keys"},
      {"/v2/keys/foo/bar?wait=true", "keys"},
      {"/v2/keys/a/b", "keys-a"},
      {"/v2/keys/a", "keys"},  // "/v2/keys/a/" covers only below itself
      {"/v2/keys", "root"},
      {"/v2/machines", "machines"},
      {"/v2/machines/x", "root"},
      {"/v2/keys/%61/b", "keys-a"},  // matched on the decoded path
  };
  for (const auto& c : cases) {
    ServerRequest r = Get(c.target);
    // A new recorder for every case, since one that has taken an answer refuses the next.
    ResponseRecorder w;
    mux.Serve(r, w);
    EXPECT_EQ(w.body, c.want) << c.target;
  }
}

TEST(MuxTest, NoMatchIsPlain404) {
  Mux mux;
  mux.Handle("/a/", Named("a"));
  ServerRequest r = Get("/b");
  ResponseRecorder w;
  mux.AsHandler()(r, w);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.header[bh::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(w.header["X-Content-Type-Options"], "nosniff");
}

TEST(MuxTest, DuplicatePatternIsFatal) {
  // The block runs in a child process, so the fatal exit, with code 255, does not end the test
  // program.
  EXPECT_EXIT(
      {
        Mux mux;
        mux.Handle("/a", Named("a"));
        mux.Handle("/a", Named("b"));
      },
      testing::ExitedWithCode(255), "");
}

// In "/a%20b/c?x=%20&y" the path's escape is decoded and the query's is kept. "/%2F" becomes "//",
// as an escaped slash is decoded like any other byte.
TEST(MakeServerRequestTest, SplitsAndDecodes) {
  struct Case {
    std::string target, path, query;
  } cases[] = {
      {"/a%20b/c?x=%20&y", "/a b/c", "x=%20&y"},
      {"/", "/", ""},
      {"/?q", "/", "q"},
      {"*", "*", ""},
      {"http://host:80/p/q?r=1", "/p/q", "r=1"},
      {"HTTPS://host", "/", ""},
      {"/%2F", "//", ""},
  };
  for (const auto& c : cases) {
    auto r = MakeServerRequest(Request{bh::verb::get, c.target, 11});
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.status().ToString();
    EXPECT_EQ(r->path, c.path) << c.target;
    EXPECT_EQ(r->raw_query, c.query) << c.target;
  }
  // Two escapes cut short, one with digits that are not hex, and a target that starts with neither
  // '/' nor '?'.
  for (std::string bad : {"/a%2", "/a%zz", "relative", "/%"}) {
    EXPECT_FALSE(MakeServerRequest(Request{bh::verb::get, bad, 11}).ok()) << bad;
  }
}

TEST(ResponseRecorderTest, RecordsWholeAndStreamedAnswers) {
  ResponseRecorder whole;
  EXPECT_FALSE(whole.Started());
  ASSERT_TRUE(whole.Send(PlainError(503, "busy")).ok());
  EXPECT_TRUE(whole.Started());
  EXPECT_EQ(whole.status, 503);
  EXPECT_EQ(whole.body, "busy\n");
  EXPECT_FALSE(whole.Send(PlainError(200, "again")).ok());
  // A whole answer was sent, so no stream is open to write to.
  EXPECT_FALSE(whole.WriteChunk("x").ok());

  ResponseRecorder stream;
  // The refused write must leave the recorder unstarted, or the StartStream below would fail.
  EXPECT_FALSE(stream.WriteChunk("early").ok());
  bh::fields h;
  h.set(bh::field::content_type, "application/json");
  ASSERT_TRUE(stream.StartStream(200, h).ok());
  ASSERT_TRUE(stream.WriteChunk("a").ok());
  ASSERT_TRUE(stream.WriteChunk("").ok());
  ASSERT_TRUE(stream.WriteChunk("bc").ok());
  EXPECT_TRUE(stream.streamed);
  // The chunks keep the borders of the writes, without the empty one, while `body` joins them.
  EXPECT_EQ(stream.chunks, (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(stream.body, "abc");
  EXPECT_FALSE(stream.StartStream(200, {}).ok());
  Response res = stream.ToResponse();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bh::field::content_type], "application/json");
  EXPECT_EQ(res.body(), "abc");
}

}  // namespace
}  // namespace unicorv::base::http
