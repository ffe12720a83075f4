/*
 * Registers handlers that answer with a fixed text and reads from the recorded body which one a
 * path reached. The cases cover lookup order, listing, duplicates, removal and the fatal check on
 * prefixes. Get calls ServeHTTP directly, with no socket involved.
 */
#include "server/server/mux/pathrecorder.h"

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/log.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::server::server::mux {
namespace {

namespace http = base::http;

http::Handler Says(std::string text) {
  return [text](http::ServerRequest&, http::ResponseWriter& w) {
    http::Response res{http::bh::status::ok, 11};
    // Copies the text rather than moving it, so one handler can answer several requests.
    res.body() = text;
    (void)w.Send(std::move(res));
  };
}

http::ResponseRecorder Get(const PathRecorderMux& m, const std::string& target) {
  auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, target, 11});
  http::ResponseRecorder rec;
  m.ServeHTTP(*r, rec);
  return rec;
}

TEST(PathRecorderMux, ExactBeatsPrefixAndTheDeepestPrefixWins) {
  PathRecorderMux m("test");
  m.HandlePrefix("/a/", Says("a"));
  m.HandlePrefix("/a/b/", Says("ab"));
  m.Handle("/a/b/", Says("exact"));
  struct Case {
    std::string path, want;
  } cases[] = {{"/a/b/c", "ab"}, {"/a/x", "a"}, {"/a/b", "a"}, {"/a/b/", "exact"}, {"/a/b/c?x=1", "ab"}};
  // "/a/b" lacks the final slash of "/a/b/" and so goes to "/a/", while "/a/b/" itself reaches the
  // exact handler. The query in the last case plays no part in the match.
  for (const auto& c : cases) EXPECT_EQ(Get(m, c.path).body, c.want) << c.path;
}

TEST(PathRecorderMux, PrefixOrderIsTotal) {
  PathRecorderMux m("test");
  for (auto p : {"/x/b/", "/x/aa/", "/x/c/", "/y/", "/x/c/d/"}) m.UnlistedHandlePrefix(p, Says(p));
  // Four slashes come first, then the longer "/x/aa/", then "c" before "b", and the two slashes of
  // "/y/" last.
  EXPECT_EQ(m.PrefixOrderForTest(), (std::vector<std::string>{"/x/c/d/", "/x/aa/", "/x/c/", "/x/b/", "/y/"}));
}

TEST(PathRecorderMux, NotFoundDefaultsAndCanBeReplaced) {
  PathRecorderMux m("test");
  EXPECT_TRUE(m.ListedPaths().empty());
  auto rec = Get(m, "/nothing");
  EXPECT_EQ(rec.status, 404);
  EXPECT_EQ(rec.body, "404 page not found\n");
  m.NotFoundHandler(Says("delegate"));
  EXPECT_EQ(Get(m, "/nothing").body, "delegate");
  m.HandlePrefix("/swagger-ui/", Says("ui"));
  // A prefix does not cover its own path without the slash, so the not-found handler answers.
  EXPECT_EQ(Get(m, "/swagger-ui").body, "delegate");
}

TEST(PathRecorderMux, DuplicateReplacesAndIsListedTwiceUnregisterRemovesOne) {
  auto& handlers = machinery::util::runtime::ErrorHandlers();
  // The error handlers are shared by the whole process, and the one set below refers to a local
  // vector. It has to be taken out again before this test returns.
  const auto saved = handlers;
  std::vector<std::string> reported;
  handlers = {[&](const base::Status& s, const machinery::util::runtime::SourceLocation&) {
    reported.push_back(s.message());
  }};
  PathRecorderMux m("test");
  m.Handle("/foo", Says("one"));
  EXPECT_TRUE(reported.empty());
  m.Handle("/foo", Says("two"));
  // Restored ahead of the ASSERT checks, since a failing one returns from the test at once.
  handlers = saved;
  // The report names the path and where it was registered first.
  ASSERT_EQ(reported.size(), 1u);
  const std::string prefix = "registered \"/foo\" from ";
  ASSERT_TRUE(reported[0].starts_with(prefix)) << reported[0];
  // Searches after the fixed prefix, so the match has to come from the stack text.
  EXPECT_NE(reported[0].find("_test", prefix.size()), std::string::npos) << reported[0];
  m.UnlistedHandle("/hidden", Says("h"));
  EXPECT_EQ(Get(m, "/foo").body, "two");
  EXPECT_EQ(m.ListedPaths(), (std::vector<std::string>{"/foo", "/foo"}));
  m.Unregister("/foo");
  EXPECT_EQ(Get(m, "/foo").status, 404);
  // One call removes the handler but just one of the two listings.
  EXPECT_EQ(m.ListedPaths(), (std::vector<std::string>{"/foo"}));
  // Removing an unknown path must leave the other routes working.
  m.Unregister("/never");
  EXPECT_EQ(Get(m, "/hidden").body, "h");
}

TEST(PathRecorderMuxDeathTest, PrefixWithoutTrailingSlashIsFatal) {
  base::InitLogging();  // the fatal line on standard error, where the check reads it
  PathRecorderMux m("test");
  EXPECT_EXIT(m.HandlePrefix("/swagger-ui", Says("x")), ::testing::ExitedWithCode(255),
              "\"/swagger-ui\" must end in a trailing slash");
  EXPECT_EXIT(m.UnlistedHandlePrefix("/debug", Says("x")), ::testing::ExitedWithCode(255),
              "\"/debug\" must end in a trailing slash");
}

}  // namespace
}  // namespace unicorv::server::server::mux
