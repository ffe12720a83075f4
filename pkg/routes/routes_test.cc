// The log routes over a real directory: listing, files, nested paths, and
// what is refused: callers outside "system:masters", ".." elements, and
// symbolic links that lead out of the directory; and the "/ui" redirect.
#include "pkg/routes/routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/request/context.h"

namespace unicorv::pkg::routes {
namespace {

namespace request = ::unicorv::server::endpoints::request;
namespace bh = boost::beast::http;

// Every request carries the one context the test gives it.
class FixedMapper final : public request::RequestContextMapper {
 public:
  // The groups decide the outcome of each request here: they go into one user info that the
  // context carries from construction on.
  explicit FixedMapper(std::vector<std::string> groups) {
    auto u = std::make_shared<server::authentication::user::DefaultInfo>();
    u->Name = "someone";
    u->Groups = std::move(groups);
    ctx_ = request::WithUser(request::Context(), u);
  }
  std::optional<request::Context> Get(const base::http::ServerRequest&) const override { return ctx_; }
  base::Status Update(const base::http::ServerRequest&, request::Context) override { return base::OkStatus(); }

 private:
  // Set once in the constructor; Update reports success but drops its argument, so each Get hands
  // out the same user.
  request::Context ctx_;
};

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = root_ + "/log";
    // Creates "log" and "log/sub" in one call, and has to come before the writes into them.
    std::filesystem::create_directories(logs_ + "/sub");
    ASSERT_TRUE(base::WriteFileAtomic(logs_ + "/a.log", "alpha\n", 0644).ok());
    ASSERT_TRUE(base::WriteFileAtomic(logs_ + "/sub/b.log", "beta\n", 0644).ok());
    // Lies next to "log" rather than in it, so reaching it through the handler means having left
    // the served directory.
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/secret", "outside\n", 0600).ok());
    // Both links sit in the served directory and differ only in where they lead, which separates a
    // check of the target from a ban on links.
    std::filesystem::create_symlink(root_ + "/secret", logs_ + "/escape");
    std::filesystem::create_symlink(logs_ + "/a.log", logs_ + "/inside");
  }

  // Builds a new handler and mapper for each call, so a test can change the caller's groups from
  // one request to the next. The 11 is Beast's form of HTTP/1.1.
  base::http::ResponseRecorder Get(const std::string& target, std::vector<std::string> groups = {"system:masters"}) {
    auto h = LogsHandler(logs_, std::make_shared<FixedMapper>(std::move(groups)));
    base::http::Request msg{bh::verb::get, target, 11};
    auto req = base::http::MakeServerRequest(std::move(msg));
    base::http::ResponseRecorder w;
    EXPECT_TRUE(req.ok());
    // EXPECT_TRUE doesn't stop the function, so this guard keeps a failed result from being
    // dereferenced.
    if (req.ok()) h(*req, w);
    return w;
  }

  ::unicorv::base::testing::TempDir tmp_;
  // Members are initialized in declaration order, so tmp_ has to stay above root_. logs_ is empty
  // until SetUp.
  std::string root_ = tmp_.path(), logs_;
};

TEST_F(LogsTest, ServesWhatIsInsideTheDirectory) {
  struct Case {
    std::string target;
    int status;
    std::string body_part;
  } cases[] = {
      {"/logs/", 200, "a.log"},
      {"/logs/", 200, "sub/"},
      {"/logs/a.log", 200, "alpha"},
      {"/logs/sub/b.log", 200, "beta"},
      {"/logs//sub/./b.log", 200, "beta"},
      {"/logs/inside", 200, "alpha"},
      {"/logs/missing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Get(c.target);
    EXPECT_EQ(w.status, c.status);
    // An empty body_part is found at position 0, so the "missing" row checks the status alone.
    EXPECT_NE(w.body.find(c.body_part), std::string::npos) << w.body;
  }
}

TEST_F(LogsTest, RefusesOutsidersDotDotAndEscapingLinks) {
  auto w = Get("/logs/a.log", {"system:authenticated"});
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body.find("alpha"), std::string::npos);

  // Joined to the log directory, this path would name the existing "secret" file, so the 400 can't
  // come from a file that is absent.
  w = Get("/logs/sub/../../secret");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "invalid URL path");

  // The link and its target both exist, yet the answer has the status of a missing file.
  w = Get("/logs/escape");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body.find("outside"), std::string::npos);
}

// Whatever the method or the path below "/ui", a browser is sent on to the
// dashboard through the service proxy, with a redirect that keeps the method.
TEST(UIRedirect, EveryMethodAndPathGoesToTheDashboardProxy) {
  struct Case {
    bh::verb method;
    std::string target;
  } cases[] = {
      {bh::verb::get, "/ui"},
      {bh::verb::post, "/ui"},
      {bh::verb::get, "/ui/"},
      {bh::verb::get, "/ui/some/page?x=1"},
      {bh::verb::delete_, "/ui/deep/er"},
  };
  auto h = UIRedirectHandler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto req = base::http::MakeServerRequest(base::http::Request{c.method, c.target, 11});
    ASSERT_TRUE(req.ok());
    base::http::ResponseRecorder w;
    h(*req, w);
    EXPECT_EQ(w.status, 307);
    // The rest of the path and the query are dropped: "/ui/some/page?x=1" gets the same location
    // as "/ui".
    EXPECT_EQ(w.header[bh::field::location], "/api/v1/namespaces/corv-system/services/corvane-dashboard/proxy");
  }
}

}  // namespace
}  // namespace unicorv::pkg::routes
