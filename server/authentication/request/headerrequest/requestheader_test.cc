/*
 * Tests the header reader alone and then behind the certificate check. The plain tests build it
 * with New and look at what it reads, removes and refuses; the SecureTest fixture goes through
 * NewSecure with certificates issued on the spot, to show that the same headers count or vanish
 * depending on who presents them.
 */
#include "server/authentication/request/headerrequest/requestheader.h"

#include <gtest/gtest.h>

#include "server/authentication/testing/certs.h"
#include "server/authentication/testing/tempdir.h"

namespace unicorv::server::authentication::request::headerrequest {
namespace {

namespace t = authentication::testing;
using authenticator::Response;

HeaderNames Names() {
  return {{"X-Remote-User"}, {"X-Remote-Group"}, {"X-Remote-Extra-"}};
}

TEST(RequestHeaderTest, ReadsUserGroupsAndExtraAndRemovesThem) {
  // The padded lower-case name only works if New trims it and the lookup ignores letter case. The
  // second name is the fallback for when the first has no value.
  auto auth = *New({{" x-remote-user ", "X-Other-User"}, {"x-remote-group"}, {"X-Remote-Extra-"}});
  base::http::ServerRequest req;
  // insert, unlike set, keeps fields of the same name side by side, which the repeated groups and
  // scopes below rely on.
  req.msg.insert("X-REMOTE-USER", "");  // empty values are passed over
  req.msg.insert("X-Other-User", "alice");
  req.msg.insert("X-Remote-Group", "one");
  req.msg.insert("x-remote-group", "two");
  req.msg.insert("X-Remote-Group", "");
  req.msg.insert("X-Remote-Extra-Scopes", "a");
  req.msg.insert("x-remote-extra-scopes", "b");
  req.msg.insert("X-Remote-Extra-Reason", "why");
  req.msg.insert("Keep-Me", "1");
  Response r = auth->AuthenticateRequest(endpoints::request::Context(), req);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetName(), "alice");
  EXPECT_EQ(r.user->GetGroups(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.user->GetExtra(),
            (user::ExtraMap{{"scopes", {"a", "b"}}, {"reason", {"why"}}}));
  // X-Remote-User is expected to go as well, although its empty value was not the one used: the
  // strip covers every configured name.
  for (const char* gone : {"X-Remote-User", "X-Other-User", "X-Remote-Group",
                           "X-Remote-Extra-Scopes", "X-Remote-Extra-Reason"}) {
    EXPECT_EQ(req.msg.count(gone), 0u) << gone;
  }
  EXPECT_EQ(req.msg.count("Keep-Me"), 1u);
}

// This is the reader without the certificate check; a miss is no error here and leaves the request
// as it was.
TEST(RequestHeaderTest, NoUserMeansNotRecognisedAndNothingRemoved) {
  auto auth = *New(Names());
  base::http::ServerRequest req;
  req.msg.insert("X-Remote-Group", "g");
  Response r = auth->AuthenticateRequest(endpoints::request::Context(), req);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(req.msg.count("X-Remote-Group"), 1u);
}

TEST(RequestHeaderTest, ConstructionErrors) {
  EXPECT_EQ(New({{"  "}, {}, {}}).status().message(), "empty header \"  \"");
  EXPECT_EQ(NewSecure("", {}, Names()).status().message(), "missing clientCA file");
  auto r = NewSecure("/nonexistent/ca.pem", {}, Names());
  ASSERT_FALSE(r.ok());
  // Only the start is compared, since the rest is the text of the failed file read.
  EXPECT_TRUE(r.status().message().starts_with("error reading /nonexistent/ca.pem: "));
}

class SecureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CA file must exist before NewSecure runs, as it is read during construction. Only the
    // proxy CA goes into it, so nothing issued by client_ca can verify.
    path = dir.Write("proxy-ca.pem", proxy_ca.pem);
    auth = *NewSecure(path, {"front-proxy"}, Names());
  }
  t::TempDir dir;
  t::Issued proxy_ca = t::NewCA("proxy-ca");
  t::Issued client_ca = t::NewCA("client-ca");
  std::string path;
  authenticator::RequestPtr auth;
};

TEST_F(SecureTest, HeadersCountOnlyBehindTheProxysCertificateAndAreStrippedOtherwise) {
  t::Issued proxy = t::Issue(proxy_ca, "front-proxy");
  t::Issued other_name = t::Issue(proxy_ca, "someone-else");
  t::Issued client = t::Issue(client_ca, "front-proxy");  // right name, wrong CA

  // Each row after the first breaks one condition: no certificate at all, a common name outside
  // the allowed set, or the allowed name signed by a CA that is not in the file.
  struct Case {
    const char* label;
    std::vector<const t::Issued*> chain;
    bool ok;
  } cases[] = {
      {"proxy", {&proxy}, true},
      {"no certificate", {}, false},
      {"name not allowed", {&other_name}, false},
      {"another CA", {&client}, false},
  };
  for (const Case& c : cases) {
    base::http::ServerRequest req = t::RequestWithChain(c.chain);
    // The row without a certificate also stands for a connection that is not TLS.
    if (c.chain.empty()) req.conn.tls = false;
    req.msg.insert("X-Remote-User", "admin");
    req.msg.insert("X-Remote-Group", "system:masters");
    req.msg.insert("X-Remote-Extra-Scopes", "all");
    Response r = auth->AuthenticateRequest(endpoints::request::Context(), req);
    EXPECT_EQ(r.Succeeded(), c.ok) << c.label;
    if (c.ok) EXPECT_EQ(r.user->GetName(), "admin");
    // Checked for every row, accepted or not: on success the reader removes the headers, otherwise
    // the callback given to the verifier has to.
    for (const char* h : {"X-Remote-User", "X-Remote-Group", "X-Remote-Extra-Scopes"}) {
      EXPECT_EQ(req.msg.count(h), 0u) << c.label << ": " << h;
    }
  }
}

}  // namespace
}  // namespace unicorv::server::authentication::request::headerrequest
