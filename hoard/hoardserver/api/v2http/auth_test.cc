/*
 * Drives the "/v2/auth" and key routes through the whole handler and compares status and body.
 * AuthTest starts with authentication off and runs tables of requests against one server, where a
 * row may rely on what earlier rows stored. AuthOnTest first sets up root, alice, a role and a key
 * and then enables authentication, so its tests look at who is let in. Two tests build requests by
 * hand to reach what a plain call cannot express: an uncleaned path and a client certificate.
 */
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "hoard/hoardserver/api/v2http/fake_server_for_test.h"
#include "hoard/hoardserver/api/v2http/handlers.h"

namespace unicorv::hoard::hoardserver::api::v2http {
namespace {

const std::pair<std::string, std::string> kRootCreds{"Authorization", "Basic cm9vdDpyb290cHc="};  // root:rootpw
const std::pair<std::string, std::string> kAliceCreds{"Authorization", "Basic YWxpY2U6cHcy"};      // alice:pw2
const std::pair<std::string, std::string> kAliceWrong{"Authorization", "Basic YWxpY2U6bm8="};      // alice:no
// Written exactly as the server encodes the role, since it is spliced into expected bodies that
// are compared byte for byte.
const std::string kRootRole = R"({"role":"root","permissions":{"kv":{"read":["/*"],"write":["/*"]}}})";
// Serves both as a request body and as the expected answer. It reads below /foo/ and writes
// nothing, which the access tests depend on.
const std::string kR1 = R"({"role":"r1","permissions":{"kv":{"read":["/foo/*"],"write":[]}}})";

// One request and the answer expected for it. The body is compared in full, including the trailing
// newline that successful answers carry and error answers do not.
struct AuthCase {
  std::string name;
  Call call;
  int status;
  std::string body;  // "*": not compared
};

class AuthTest : public HandlerTest {
 protected:
  // Sends the cases in order to the same server, so reordering rows can change their results. A
  // mismatch is recorded and the run goes on with the next row.
  void Run(const std::vector<AuthCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto rec = Serve(c.call);
      EXPECT_EQ(rec.status, c.status);
      if (c.body != "*") {
        EXPECT_EQ(rec.body, c.body);
      }
      // Holds for every row, including those whose body is not compared: no answer may carry a
      // password field.
      EXPECT_EQ(rec.body.find("\"password\""), std::string::npos);
      // A refusal below "/v2/auth" has a fixed body and no cluster ID. Refusals of keys are left
      // out because they have a body of another form.
      if (c.status == 401 && c.call.target.rfind("/v2/auth", 0) == 0) {
        EXPECT_EQ(rec.body, R"({"message":"Insufficient credentials"})");
        EXPECT_EQ(Header(rec, "X-Hoard-Cluster-ID"), "<none>");
      }
    }
  }
};

// The rows tell one story. Alice is created, changes her password and is granted r1 once that role
// exists. Enabling fails with 409 while there is no root user and succeeds in the last row, after
// root has been created.
TEST_F(AuthTest, AdministrationWhileAuthIsOff) {
  Run({
      {"state", {"GET", "/v2/auth/enable"}, 200, "{\"enabled\":false}\n"},
      {"roles list root", {"GET", "/v2/auth/roles"}, 200, "{\"roles\":[" + kRootRole + "]}\n"},
      {"trailing slash", {"GET", "/v2/auth/roles/"}, 200, "{\"roles\":[" + kRootRole + "]}\n"},
      {"no users", {"GET", "/v2/auth/users"}, 200, "{\"users\":null}\n"},
      {"enable without root", {"PUT", "/v2/auth/enable"}, 409,
       R"({"message":"auth: No root user available, please create one"})"},
      {"disable while off", {"DELETE", "/v2/auth/enable"}, 409, R"({"message":"auth: already disabled"})"},
      {"name mismatch", {"PUT", "/v2/auth/users/alice", R"({"user":"bob","password":"x"})"}, 400,
       R"({"message":"User JSON name does not match the name in the URL"})"},
      {"bad JSON", {"PUT", "/v2/auth/users/alice", "[1]"}, 400, R"({"message":"Invalid JSON in request body."})"},
      {"empty password", {"PUT", "/v2/auth/users/alice", R"({"user":"alice"})"}, 400,
       R"({"message":"auth: Cannot create user alice with an empty password"})"},
      {"create without roles", {"PUT", "/v2/auth/users/alice", R"({"user":"alice","password":"pw"})"}, 201, "*"},
      {"change password", {"PUT", "/v2/auth/users/alice", R"({"user":"alice","password":"pw2"})"}, 200, "*"},
      {"nothing to change", {"PUT", "/v2/auth/users/alice", R"({"user":"alice"})"}, 400,
       R"({"message":"auth: User not updated. Use grant/revoke/password to update the user."})"},
      {"create role", {"PUT", "/v2/auth/roles/r1", kR1}, 201, kR1 + "\n"},
      {"role exists", {"PUT", "/v2/auth/roles/r1", kR1}, 409, R"({"message":"auth: Role r1 already exists."})"},
      {"permissions and grant",
       {"PUT", "/v2/auth/roles/r1",
        R"({"role":"r1","permissions":{"kv":{"read":["/a"]}},"grant":{"kv":{"read":["/b"]}}})"},
       400, R"({"message":"Role JSON contains both permissions and grant/revoke"})"},
      {"root role is fixed", {"PUT", "/v2/auth/roles/root", R"({"role":"root"})"}, 403,
       R"({"message":"auth: Cannot modify role root: is root role."})"},
      {"role name mismatch", {"PUT", "/v2/auth/roles/r1", R"({"role":"r2"})"}, 400,
       R"({"message":"Role JSON name does not match the name in the URL"})"},
      {"grant a role", {"PUT", "/v2/auth/users/alice", R"({"user":"alice","grant":["r1"]})"}, 200,
       "{\"user\":\"alice\",\"roles\":[\"r1\"]}\n"},
      {"roles and grant", {"PUT", "/v2/auth/users/alice", R"({"user":"alice","roles":["x"],"grant":["r1"]})"}, 400,
       R"({"message":"User JSON contains both roles and grant/revoke"})"},
      {"one user with its roles", {"GET", "/v2/auth/users/alice"}, 200, "{\"user\":\"alice\",\"roles\":[" + kR1 + "]}\n"},
      {"users with roles", {"GET", "/v2/auth/users"}, 200, "{\"users\":[{\"user\":\"alice\",\"roles\":[" + kR1 + "]}]}\n"},
      {"unknown user", {"GET", "/v2/auth/users/nobody"}, 404, R"({"message":"auth: User nobody does not exist."})"},
      {"two name parts", {"GET", "/v2/auth/users/a/b"}, 400, R"({"message":"Invalid path"})"},
      {"POST on the list", {"POST", "/v2/auth/users"}, 405, "Method Not Allowed\n"},
      {"HEAD on a user", {"HEAD", "/v2/auth/users/alice"}, 405, "Method Not Allowed\n"},
      {"create root", {"PUT", "/v2/auth/users/root", R"({"user":"root","password":"rootpw"})"}, 201,
       "{\"user\":\"root\",\"roles\":[\"root\"]}\n"},
      {"enable", {"PUT", "/v2/auth/enable"}, 200, ""},
  });
  // Checked outside the table, which compares no Allow header. The header lists the methods the
  // route passed to Begin, so one user and the list of users differ.
  auto rec = Serve({"HEAD", "/v2/auth/users/alice"});
  EXPECT_EQ(Header(rec, "Allow"), "GET,PUT,DELETE");
  EXPECT_EQ(Header(Serve({"POST", "/v2/auth/users"}), "Allow"), "GET");
  // The same request was answered with 200 near the top of the table. It carries no credentials
  // and is now refused.
  rec = Serve({"GET", "/v2/auth/roles"});
  EXPECT_EQ(rec.status, 401);  // on now
}

class AuthOnTest : public AuthTest {
 protected:
  // Everything is stored before the last step, because these requests carry no credentials and
  // would be refused afterwards. Enabling needs the root user, and the grant needs both alice and
  // r1. A failed step aborts the setup.
  void SetUp() override {
    ASSERT_EQ(Serve({"PUT", "/v2/auth/users/root", R"({"user":"root","password":"rootpw"})"}).status, 201);
    ASSERT_EQ(Serve({"PUT", "/v2/auth/users/alice", R"({"user":"alice","password":"pw2"})"}).status, 201);
    ASSERT_EQ(Serve({"PUT", "/v2/auth/roles/r1", kR1}).status, 201);
    ASSERT_EQ(Serve({"PUT", "/v2/auth/users/alice", R"({"user":"alice","grant":["r1"]})"}).status, 200);
    // The key lies below /foo, where r1 lets alice read. Status 201 shows that it is new, so later
    // writes to it give 200.
    ASSERT_EQ(Serve({"PUT", "/v2/keys/foo/bar?value=1"}).status, 201);
    ASSERT_EQ(Serve({"PUT", "/v2/auth/enable"}).status, 200);
  }
};

// Reading the switch stays open to all, while the lists need a user with the root role. The text
// "!!" fails in the decoder because its length is no multiple of four. Enabling again without
// credentials is stopped by the access test with 401, while root gets past it and meets the
// store's 409.
TEST_F(AuthOnTest, AdministrationNeedsRoot) {
  Run({
      {"state for anyone", {"GET", "/v2/auth/enable"}, 200, "{\"enabled\":true}\n"},
      {"no credentials", {"GET", "/v2/auth/users"}, 401, "*"},
      {"wrong password", {"GET", "/v2/auth/users", "", "", {kAliceWrong}}, 401, "*"},
      {"not root", {"GET", "/v2/auth/users", "", "", {kAliceCreds}}, 401, "*"},
      {"garbage credentials", {"GET", "/v2/auth/roles", "", "", {{"Authorization", "Basic !!"}}}, 401, "*"},
      {"root", {"GET", "/v2/auth/users", "", "", {kRootCreds}}, 200,
       "{\"users\":[{\"user\":\"alice\",\"roles\":[" + kR1 + "]},{\"user\":\"root\",\"roles\":[" + kRootRole +
           "]}]}\n"},
      {"scheme in lower case", {"GET", "/v2/auth/roles", "", "", {{"Authorization", "basic cm9vdDpyb290cHc="}}}, 200,
       "*"},
      {"enable again needs root", {"PUT", "/v2/auth/enable"}, 401, "*"},
      {"enable again", {"PUT", "/v2/auth/enable", "", "", {kRootCreds}}, 409, R"({"message":"auth: already enabled"})"},
      {"root stays", {"DELETE", "/v2/auth/users/root", "", "", {kRootCreds}}, 403,
       R"({"message":"auth: Cannot delete root user while auth is enabled."})"},
  });
}

// Goes through the key rules from guest to alice to root, then widens the guest role in two steps
// and asks again. The order matters, as each grant adds to the role for the rest of the test.
TEST_F(AuthOnTest, KeyAccess) {
  auto code = [](const base::http::ResponseRecorder& r) { return r.status; };
  // The guest role enabling made grants nothing.
  EXPECT_EQ(code(Serve({"GET", "/v2/keys/foo/bar"})), 401);
  // Asked again for the body: keys are refused with the numbered error form of the key API, not
  // the plain message used for administration.
  auto rec = Serve({"GET", "/v2/keys/foo/bar"});
  EXPECT_EQ(rec.body, R"({"errorCode":110,"message":"The request requires user authentication","cause":"Insufficient credentials","index":0})" "\n");
  // alice reads below /foo, but neither /foo itself recursively nor writes.
  EXPECT_EQ(code(Serve({"GET", "/v2/keys/foo/bar", "", "", {kAliceCreds}})), 200);
  EXPECT_EQ(code(Serve({"GET", "/v2/keys/foo?recursive=true", "", "", {kAliceCreds}})), 401);
  // Being allowed to read a key does not allow writing it, as the write list of r1 is empty.
  EXPECT_EQ(code(Serve({"PUT", "/v2/keys/foo/bar?value=2", "", "", {kAliceCreds}})), 401);
  EXPECT_EQ(code(Serve({"PUT", "/v2/keys/foo/bar?value=2", "", "", {kRootCreds}})), 200);
  // A guest granted one key reads that key, but not all below it.
  ASSERT_EQ(Serve({"PUT", "/v2/auth/roles/guest", R"({"role":"guest","grant":{"kv":{"read":["/foo"]}}})", "",
                   {kRootCreds}})
                .status,
            200);
  // No header is sent, so the guest role decides. A plain pattern for /foo is enough for the key
  // itself, and the next line shows that it is not enough for the tree.
  EXPECT_EQ(code(Serve({"GET", "/v2/keys/foo"})), 200);
  EXPECT_EQ(code(Serve({"GET", "/v2/keys/foo?recursive=true"})), 401);
  // The guest role now reads everything; a bad header still gets nothing.
  ASSERT_EQ(Serve({"PUT", "/v2/auth/roles/guest", R"({"role":"guest","grant":{"kv":{"read":["/*"]}}})", "",
                   {kRootCreds}})
                .status,
            200);
  EXPECT_EQ(code(Serve({"GET", "/v2/keys/foo/bar?recursive=true"})), 200);
  // The guest could read this very key, yet a wrong password is refused. Failed credentials never
  // fall back to the guest role.
  EXPECT_EQ(code(Serve({"GET", "/v2/keys/foo/bar", "", "", {kAliceWrong}})), 401);
  // Members: reads for anyone, changes for root.
  EXPECT_EQ(code(Serve({"DELETE", "/v2/members/1234", "", "", {kAliceCreds}})), 401);
}

// Each denial names its cause in a warning; a user the store does not have
// is refused without one.
TEST_F(AuthOnTest, DenialsAreLogged) {
  struct Case {
    const char* what;
    Call req;
    std::string line;  // empty: no warning of the password kind
  };
  // Well-formed credentials for a user who was never created, so the decoding succeeds and the
  // lookup in the store fails.
  const std::pair<std::string, std::string> kNobody{"Authorization", "Basic Ym9iOng="};  // bob:x
  for (const Case& c : std::vector<Case>{
           {"no credentials", {"GET", "/v2/auth/users"}, "auth: malformed basic auth encoding"},
           {"wrong password", {"GET", "/v2/auth/users", "", "", {kAliceWrong}}, "auth: incorrect password for user: alice"},
           {"unknown user", {"GET", "/v2/auth/users", "", "", {kNobody}}, ""},
           {"not root", {"GET", "/v2/auth/users", "", "", {kAliceCreds}},
            "auth: user alice does not have the root role for resource /v2/auth/users."},
           {"key not granted", {"PUT", "/v2/keys/foo/bar?value=2", "", "", {kAliceCreds}},
            "auth: invalid access for user alice on key /foo/bar."},
           {"guest not granted", {"GET", "/v2/keys/foo/bar"},
            "auth: invalid access for unauthenticated user on resource /foo/bar."},
       }) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, before the request, so a line logged for an earlier row cannot
    // satisfy this one.
    base::testing::LogCapture logs;
    EXPECT_EQ(Serve(c.req).status, 401);
    if (c.line.empty()) {
      // The unknown user must not be reported as a wrong password, so the log lines are searched
      // for the absence of that text.
      for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("incorrect password"), std::string::npos) << l;
    } else {
      EXPECT_TRUE(logs.Has(c.line)) << ::testing::PrintToString(logs.Lines());
    }
  }
}

// Access must be judged on the path the store will use. Taken as written, /foo/../secret begins
// with /foo/ and would match alice's pattern; cleaned, it is /secret, which she may not read.
TEST_F(AuthOnTest, PermissionsAreCheckedOnTheCleanedKey) {
  // ServeKeys is called directly with an Env made here.
  Env env;
  env.server = server_;
  // The handler's own store sees the same tree.
  class Doer : public auth::Doer {
   public:
    explicit Doer(FakeServer* s) : s_(s) {}
    // Turns the server's answer into the outcome the auth store expects: the store error if there
    // is one, otherwise the event.
    auth::Outcome<store::EventPtr> Do(const raft::Context& ctx, ::hoardserverpb::Request r) override {
      V2Response out = s_->Do(ctx, std::move(r));
      if (out.StoreErr) return *out.StoreErr;
      return out.Event;
    }
    FakeServer* s_;
  } doer(server_.get());
  // This second store reads the users and roles that SetUp wrote, through the same server. It
  // holds a pointer to doer, so doer must stay in place while requests are served.
  env.sec = auth::NewStore(&doer, std::chrono::seconds(5), &passwords_);
  env.timeout = std::chrono::seconds(5);
  // Served without the router, which would have redirected the path.
  auto r = MakeRequest({"GET", "/v2/keys/foo/../secret", "", "", {kAliceCreds}});
  base::http::ResponseRecorder rec;
  ServeKeys(env, r, rec);
  EXPECT_EQ(rec.status, 401);
  // The counterpart: /foo/./bar cleans to /foo/bar, which alice may read. It shows that the 401
  // above came from the permissions and not from the dots in the path.
  r = MakeRequest({"GET", "/v2/keys/foo/./bar", "", "", {kAliceCreds}});
  base::http::ResponseRecorder ok;
  ServeKeys(env, r, ok);
  EXPECT_EQ(ok.status, 200);
}

TEST_F(AuthOnTest, ClientCertificateNamesTheUser) {
  // Without this switch the names in the certificate are ignored.
  server_->client_cert_auth = true;
  auto r = MakeRequest({"GET", "/v2/auth/users"});
  // The connection is marked as TLS as well, because names on a plain connection are not looked
  // at. No Authorization header is set, since one would take precedence.
  r.conn.tls = true;
  r.conn.peer_cert_common_names = {"root"};
  base::http::ResponseRecorder rec;
  handler_(r, rec);
  // The common name alone makes the caller root, with no password involved.
  EXPECT_EQ(rec.status, 200);
  // A certificate naming no stored user: the guest role for keys, nothing
  // for administration.
  r = MakeRequest({"GET", "/v2/auth/users"});
  r.conn.tls = true;
  r.conn.peer_cert_common_names = {"stranger"};
  base::http::ResponseRecorder refused;
  handler_(r, refused);
  // Administration has no guest fallback, so a certificate name without a stored user is refused
  // outright.
  EXPECT_EQ(refused.status, 401);
}

// Uses the fixture with authentication off, so the failure can only come from the capability gate
// and not from an access test.
TEST_F(AuthTest, RoutesWaitForTheCapability) {
  // Removes every capability, among them the one for auth that the gate asks for.
  server_->capabilities.clear();
  auto rec = Serve({"GET", "/v2/auth/users"});
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, R"({"message":"Not capable of accessing auth feature during rolling upgrades."})");
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v2http
