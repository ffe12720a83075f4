/*
 * Runs hand-made requests through the authentication, impersonation and authorization filters,
 * singly or stacked, and checks the answer sent, the questions put to the authorizer and what the
 * innermost handler received. The filters share a request context mapper: authentication stores
 * the user there, and impersonation and authorization read it back. Small fake authenticators and
 * authorizers stand in for the real ones and record how they were asked. The later tests also
 * cover answers made after the handler has returned, where a fake starts a thread, the filter
 * gives up its own, and the pass is asked again with the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/http/answer_later_testing.h"
#include "base/metrics/metrics.h"
#include "base/testing/log_capture.h"
#include "server/authorization/authorizerfactory/builtin.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/filters/authentication.h"
#include "server/endpoints/filters/authorization.h"
#include "server/endpoints/filters/impersonation.h"
#include "server/endpoints/filters/requestinfo.h"
#include "server/server/httplog/httplog.h"

namespace unicorv::server::endpoints::filters {
namespace {

namespace authn = authentication::authenticator;
namespace authz = authorization::authorizer;
namespace user = authentication::user;
using base::http::ResponseRecorder;
using base::http::ServerRequest;

// Builds a request without a connection behind it. The parsed result is dereferenced unchecked, so
// a test must pass a target that MakeServerRequest accepts. The body stays empty whatever
// Content-Length says, which is how a test makes a body that is still to come.
ServerRequest Req(std::string method, std::string target,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  base::http::Request msg;
  msg.method_string(method);
  msg.target(target);
  // Inserted and not set, so a name given twice stays as two fields; the impersonation tests rely
  // on this for repeated users, groups and extras.
  for (auto& [k, v] : headers) msg.insert(k, v);
  return *base::http::MakeServerRequest(std::move(msg));
}

// What the innermost handler saw.
struct Seen {
  bool called = false;
  // Null when the handler ran without a context or with a context that holds no user.
  user::InfoPtr user;
  std::shared_ptr<const request::RequestInfo> info;
  // A copy of the message as it reached the handler, so that a test can see which headers the
  // filters took out.
  base::http::Request msg;
};

// Holds the mapper that the filters and the final handler must share: with a different mapper in
// one of them, the user stored by authentication would not be found further in.
class ChainTest : public ::testing::Test {
 protected:
  std::shared_ptr<request::RequestContextMapper> mapper = request::NewRequestContextMapper();
  // Written by Final() and never cleared there. A test that serves several requests resets it in
  // between, or it would read the previous request's result.
  Seen seen;

  // The handler captures the fixture, so a chain built on it may not outlive the test.
  base::http::Handler Final() {
    return [this](ServerRequest& r, base::http::ResponseWriter& w) {
      seen.called = true;
      auto ctx = mapper->Get(r);
      if (ctx) {
        seen.user = ctx->User();
        seen.info = ctx->Info();
      }
      seen.msg = r.msg;
      (void)w.Send(base::http::PlainError(200, "ok"));
    };
  }

  // context -> request info -> authentication -> impersonation -> authorization -> final
  base::http::Handler Chain(authn::RequestPtr a, authz::AuthorizerPtr z,
                            base::http::Handler failed = Unauthorized) {
    // Built from the inside out: the filter wrapped last runs first. The same authorizer goes to
    // both impersonation and authorization, so it sees the "impersonate" questions before the
    // question about the request itself.
    base::http::Handler h = WithAuthorization(Final(), mapper, z);
    h = WithImpersonation(std::move(h), mapper, z);
    h = WithAuthentication(std::move(h), mapper, std::move(a), std::move(failed));
    h = WithRequestInfo(std::move(h), std::make_shared<request::RequestInfoFactory>(), mapper);
    // WithAuthentication brings a context of its own, but WithRequestInfo runs before it and
    // answers 500 without one, so the context has to be made out here.
    return request::WithRequestContext(std::move(h), mapper);
  }

  // Takes the request by value, so headers the filters erase are gone from this copy alone. The
  // recorder is read once the handler returns, so this suits chains that answer before returning;
  // the tests of later answers use their own recorder.
  ResponseRecorder Serve(const base::http::Handler& h, ServerRequest req) {
    ResponseRecorder w;
    h(req, w);
    return w;
  }
};

// Covers the three outcomes of an authenticator: no header is not recognised and carries no error,
// "Bearer alice" is a user, and anything else fails with an error. It leaves the header in place,
// so its removal is the filter's work.
authn::RequestPtr TokenUser() {
  return authn::MakeRequestFunc([](const request::Context&, ServerRequest& r) {
    auto it = r.msg.find(base::http::bh::field::authorization);
    if (it == r.msg.end()) return authn::Response::NotRecognised();
    if (it->value() == "Bearer alice") {
      return authn::Response::Authenticated(
          user::MakeInfo("alice", "", std::vector<std::string>{"system:authenticated"}));
    }
    return authn::Response::Failed(base::Unauthenticated("invalid bearer token"));
  });
}

TEST_F(ChainTest, AuthenticatedRequestReachesTheHandlerWithUserInfoAndNoCredentials) {
  auto h = Chain(TokenUser(), authorization::authorizerfactory::NewAlwaysAllowAuthorizer());
  auto w = Serve(h, Req("GET", "/api/v1/namespaces/ns1/pods/p", {{"Authorization", "Bearer alice"}}));
  EXPECT_EQ(w.status, 200);
  ASSERT_TRUE(seen.user);
  EXPECT_EQ(seen.user->GetName(), "alice");
  ASSERT_TRUE(seen.info);
  EXPECT_EQ(seen.info->Resource, "pods");
  // TokenUser does not touch the header, so its absence here proves that the filter erases it
  // before calling the next handler.
  EXPECT_EQ(seen.msg.count(base::http::bh::field::authorization), 0u);
}

// Four rounds: both refusal handlers, each with no credentials and with a rejected token. Both
// kinds of request get the same 401, and the log is what tells them apart.
TEST_F(ChainTest, RejectedOrMissingCredentialsGet401WithOrWithoutBasicChallenge) {
  auto allow = authorization::authorizerfactory::NewAlwaysAllowAuthorizer();
  for (bool basic : {false, true}) {
    auto h = Chain(TokenUser(), allow, basic ? UnauthorizedBasicAuth : Unauthorized);
    for (auto headers : {std::vector<std::pair<std::string, std::string>>{},
                         {{"Authorization", "Bearer mallory"}}}) {
      seen = {};
      // Made anew in each round and before the request is served, so a line logged for the
      // rejected token cannot count for a round without credentials.
      base::testing::LogCapture log;
      auto w = Serve(h, Req("GET", "/api/v1/pods", headers));
      // A rejected credential is logged with its error; none at all is not.
      EXPECT_EQ(log.Has("Unable to authenticate the request due to an error: invalid bearer token"),
                !headers.empty())
          << ::testing::PrintToString(log.Lines());
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.body, "Unauthorized\n");
      EXPECT_EQ(w.header[base::http::bh::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(w.header["X-Content-Type-Options"], "nosniff");
      EXPECT_EQ(w.header.count(base::http::bh::field::www_authenticate), basic ? 1u : 0u);
      if (basic) EXPECT_EQ(w.header[base::http::bh::field::www_authenticate], "Basic realm=\"corvane-master\"");
      EXPECT_FALSE(seen.called);
    }
  }
}

TEST_F(ChainTest, MissingAuthenticatorOrAuthorizerRefusesEverything) {
  // With a null authenticator WithAuthentication returns the refusal handler itself, so the
  // filters further in are not reached even though the authorizer allows everything.
  auto w = Serve(Chain(nullptr, authorization::authorizerfactory::NewAlwaysAllowAuthorizer()),
                 Req("GET", "/healthz"));
  EXPECT_EQ(w.status, 401);
  EXPECT_FALSE(seen.called);
  // The refusal says who was refused what, as the authorizer's own would.
  const struct {
    // The sentence depends on the kind of request: a path for "/healthz", a namespace when the
    // target has one, and the cluster scope for a collection without one. The verb is the request
    // info's, so GET on a collection reads "list" and POST reads "create".
    std::string method, target, body;
  } refused[] = {
      {"GET", "/healthz", "User \"alice\" cannot get path \"/healthz\".: \"no authorizer is configured\""},
      {"POST", "/api/v1/namespaces/ns1/pods",
       "User \"alice\" cannot create pods in the namespace \"ns1\".: \"no authorizer is configured\""},
      {"GET", "/apis/apps/v1beta1/deployments",
       "User \"alice\" cannot list deployments.apps at the cluster scope.: \"no authorizer is configured\""},
  };
  for (const auto& c : refused) {
    // The null authorizer also goes to the impersonation filter, which has nothing to ask here
    // because no Impersonate header is sent.
    w = Serve(Chain(TokenUser(), nullptr), Req(c.method, c.target, {{"Authorization", "Bearer alice"}}));
    EXPECT_EQ(w.status, 403) << c.target;
    EXPECT_EQ(w.body, c.body);
    EXPECT_FALSE(seen.called);
  }
}

// One chain serves the whole test. The authorizer captures both locals by reference, so assigning
// `answer` changes what the next request is told, and `asked` holds the latest question.
TEST_F(ChainTest, AuthorizationAttributesAndAnswers) {
  authz::AttributesRecord asked;
  authz::Decision answer;
  auto recorder = authz::MakeAuthorizerFunc([&](const request::Context&, const authz::Attributes& a) {
    // The cast is to a reference and throws if the filter ever hands over another attributes type.
    // The copy is made before answering, so the attributes can be checked for refused requests
    // too.
    asked = dynamic_cast<const authz::AttributesRecord&>(a);
    return answer;
  });
  auto h = Chain(TokenUser(), recorder);
  auto bearer = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer alice"}};

  answer = authz::Decision::Allow();
  EXPECT_EQ(Serve(h, Req("GET", "/healthz", bearer)).status, 200);
  EXPECT_FALSE(asked.ResourceRequest);
  EXPECT_EQ(asked.Verb, "get");
  EXPECT_EQ(asked.Path, "/healthz");
  EXPECT_EQ(asked.Resource, "");
  ASSERT_TRUE(asked.User);
  EXPECT_EQ(asked.User->GetName(), "alice");

  // An allowed decision wins over an error that comes with it, because the filter looks at
  // `allowed` first.
  answer = {true, "", base::Unavailable("ignored")};
  EXPECT_EQ(Serve(h, Req("GET", "/healthz", bearer)).status, 200);

  // Not allowed and with an error: the authorizer could not decide, so the answer is 500 and not
  // 403.
  answer = authz::Decision::Fail(base::Unavailable("webhook down"));
  auto w = Serve(h, Req("GET", "/healthz", bearer));
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(w.body.find("webhook down"), std::string::npos);

  answer = authz::Decision::Deny("no grant");
  w = Serve(h, Req("GET", "/apis/apps/v1/namespaces/ns1/deployments", bearer));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "User \"alice\" cannot list deployments.apps in the namespace \"ns1\".: \"no grant\"");
  // The answer is still the refusal set above; this request is about the question alone. The watch
  // parameter turns the verb from "list" to "watch", and the selector arrives decoded, "%3D" as
  // "=".
  Serve(h, Req("GET", "/api/v1/pods?watch=1&fieldSelector=spec.nodeName%3Dn1", bearer));
  EXPECT_EQ(asked.Verb, "watch");
  EXPECT_EQ(asked.FieldSelector, "spec.nodeName=n1");

  // Without a reason the sentence ends at its full stop, with no quoted part after it. The
  // subresource is joined to the resource with a slash.
  answer = authz::Decision::Deny();
  w = Serve(h, Req("GET", "/api/v1/nodes/n1/status", bearer));
  EXPECT_EQ(w.body, "User \"alice\" cannot get nodes/status at the cluster scope.");

  // Sessions in a pod need "create" whether they come as POST or as a GET
  // upgrade; other subresources and groups keep the method's verb.
  answer = authz::Decision::Allow();
  // The last row has the same resource and subresource names as a pod's exec but belongs to the
  // group "x.io". OpensPodSession requires the empty group, so the verb stays "get".
  struct {
    const char* method;
    const char* path;
    const char* verb;
  } verbs[] = {
      {"GET", "/api/v1/namespaces/ns1/pods/p/exec?command=id", "create"},
      {"POST", "/api/v1/namespaces/ns1/pods/p/exec?command=id", "create"},
      {"GET", "/api/v1/namespaces/ns1/pods/p/attach", "create"},
      {"GET", "/api/v1/namespaces/ns1/pods/p/portforward", "create"},
      {"GET", "/api/v1/namespaces/ns1/pods/p/log", "get"},
      {"GET", "/api/v1/namespaces/ns1/pods/p/proxy", "get"},
      {"GET", "/apis/x.io/v1/namespaces/ns1/pods/p/exec", "get"},
  };
  for (const auto& c : verbs) {
    Serve(h, Req(c.method, c.path, bearer));
    EXPECT_EQ(asked.Verb, c.verb) << c.method << " " << c.path;
  }
}

// Neither filter is wrapped in WithRequestContext, so the mapper knows nothing of the request. The
// authorizer would allow anything, which shows that the second 500 comes from the missing context,
// before the authorizer is asked.
TEST_F(ChainTest, FiltersWithoutContextAnswer500) {
  ServerRequest r = Req("GET", "/x");
  ResponseRecorder w;
  WithRequestInfo(Final(), std::make_shared<request::RequestInfoFactory>(), mapper)(r, w);
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(w.body.find("no context found for request"), std::string::npos);
  ResponseRecorder w2;
  WithAuthorization(Final(), mapper, authorization::authorizerfactory::NewAlwaysAllowAuthorizer())(r, w2);
  EXPECT_EQ(w2.status, 500);
  EXPECT_NE(w2.body.find("no context found for request"), std::string::npos);
}

// Names are compared exactly, so "Admin" is not the known "admin" and, having no "@", falls to
// "other". Unknown names thus add at most two values to the label, however many users there are.
TEST(CompressUsernameTest, BoundedLabels) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"admin", "admin"},
               {"corvlet", "corvlet"},
               {"system:serviceaccount:corv-system:default", "system:serviceaccount:corv-system:default"},
               {"Admin", "other"},
               {"alice@example.com", "email_id"},
               {"bob", "other"}};
  for (const Case& c : cases) EXPECT_EQ(CompressUsername(c.in), c.want) << c.in;
}

// Impersonation: the requester is alice; the authorizer records every
// question and refuses the names in `refuse`.
class ImpersonationTest : public ChainTest {
 protected:
  // The impersonation questions in the order they were asked; the question about the request
  // itself is left out, so the size is the number of checks made.
  std::vector<authz::AttributesRecord> asked;
  // Matched against the name being impersonated, not against the requester. It stays in force
  // across requests until the test changes it.
  std::set<std::string> refuse;
  // The mapper that Chain() uses belongs to the base class and so exists by the time this
  // initializer runs. The authorizer reaches `asked` and `refuse` through the fixture at each
  // call, so later changes to them take effect.
  base::http::Handler h = Chain(
      TokenUser(), authz::MakeAuthorizerFunc([this](const request::Context&, const authz::Attributes& a) {
        if (a.GetVerb() != "impersonate") return authz::Decision::Allow();
        asked.push_back(dynamic_cast<const authz::AttributesRecord&>(a));
        return refuse.contains(a.GetName()) ? authz::Decision::Deny("not you")
                                            : authz::Decision::Allow();
      }));

  // Sends one request as alice with the given headers. What the last request left in `seen` and
  // `asked` is cleared first, so checks after the call concern this request alone.
  ResponseRecorder As(std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Authorization", "Bearer alice");
    seen = {};
    asked.clear();
    return Serve(h, Req("GET", "/api/v1/pods", headers));
  }
};

TEST_F(ImpersonationTest, NoHeadersPassUntouched) {
  EXPECT_EQ(As({}).status, 200);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(seen.user->GetName(), "alice");
}

TEST_F(ImpersonationTest, ServiceAccountGetsItsGroups) {
  auto w = As({{"Impersonate-User", "system:serviceaccount:ns1:builder"}});
  ASSERT_EQ(w.status, 200) << w.body;
  // A single check, although the user ends up with three groups: the groups follow from the
  // account's name and were not requested, so they are not asked about.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Resource, "serviceaccounts");
  EXPECT_EQ(asked[0].Namespace, "ns1");
  EXPECT_EQ(asked[0].Name, "builder");
  // The check is made in the name of the real requester; the context changes to the impersonated
  // user only once it is allowed.
  EXPECT_EQ(asked[0].User->GetName(), "alice");
  EXPECT_EQ(seen.user->GetName(), "system:serviceaccount:ns1:builder");
  EXPECT_EQ(seen.user->GetGroups(), (std::vector<std::string>{"system:serviceaccounts",
                                                               "system:serviceaccounts:ns1",
                                                               "system:authenticated"}));
  EXPECT_EQ(seen.msg.count("Impersonate-User"), 0u);
}

TEST_F(ImpersonationTest, UsersGroupsAndExtras) {
  // Shows how the groups are chosen. Groups given by header replace the derived ones, so a service
  // account sent with g1 and g2 has just those two. Without any, a plain user gets
  // "system:authenticated", while the anonymous user gets none.
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* name;
    std::vector<std::string> groups;
    user::ExtraMap extra;
    // One for the user plus one for each group and each extra value. Bob with the scopes "a" and
    // "b" makes 1 + 2 = 3, although both values end up under one key.
    size_t checks;
  } cases[] = {
      {"plain user", {{"Impersonate-User", "bob"}}, "bob", {"system:authenticated"}, {}, 1},
      {"malformed sa is a plain user", {{"Impersonate-User", "system:serviceaccount:nocolon"}},
       "system:serviceaccount:nocolon", {"system:authenticated"}, {}, 1},
      {"anonymous", {{"Impersonate-User", "system:anonymous"}}, "system:anonymous", {}, {}, 1},
      {"groups as given",
       {{"Impersonate-User", "system:serviceaccount:ns1:b"}, {"Impersonate-Group", "g1"}, {"Impersonate-Group", "g2"}},
       "system:serviceaccount:ns1:b", {"g1", "g2"}, {}, 3},
      {"first user only", {{"Impersonate-User", "bob"}, {"Impersonate-User", "carol"}}, "bob",
       {"system:authenticated"}, {}, 1},
      {"extras in any case",
       {{"Impersonate-User", "bob"}, {"impersonate-extra-Scopes", "a"}, {"IMPERSONATE-EXTRA-SCOPES", "b"}},
       "bob", {"system:authenticated"}, {{"scopes", {"a", "b"}}}, 3},
      {"user and group names in any case",
       {{"impersonate-user", "bob"}, {"IMPERSONATE-GROUP", "g1"}, {"Impersonate-group", "g2"}}, "bob", {"g1", "g2"},
       {}, 3},
  };
  for (const Case& c : cases) {
    auto w = As(c.headers);
    ASSERT_EQ(w.status, 200) << c.label << ": " << w.body;
    EXPECT_EQ(seen.user->GetName(), c.name) << c.label;
    EXPECT_EQ(seen.user->GetGroups(), c.groups) << c.label;
    EXPECT_EQ(seen.user->GetExtra(), c.extra) << c.label;
    EXPECT_EQ(seen.user->GetUID(), "") << c.label;
    EXPECT_EQ(asked.size(), c.checks) << c.label;
    // The prefix comparison is case-sensitive, so the three spellings used in the table are each
    // looked for. A header left behind would carry the impersonation request on to later stages.
    for (const auto& f : seen.msg) {
      EXPECT_FALSE(std::string(f.name_string()).starts_with("Impersonate")) << c.label;
      EXPECT_FALSE(std::string(f.name_string()).starts_with("impersonate")) << c.label;
      EXPECT_FALSE(std::string(f.name_string()).starts_with("IMPERSONATE")) << c.label;
    }
  }
  As({{"Impersonate-User", "bob"}, {"Impersonate-Extra-scopes", "x"}});
  // The user is asked about first and the extra second. The extra's key travels as the
  // subresource, so a right can be granted for a single key.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].Resource, "userextras");
  EXPECT_EQ(asked[1].Subresource, "scopes");
  EXPECT_EQ(asked[1].APIGroup, "authentication.cvz.internal");
}

TEST_F(ImpersonationTest, RefusalStopsAtTheFirstRefusedElementAndKeepsTheRequester) {
  refuse = {"g1"};
  auto w = As({{"Impersonate-User", "bob"}, {"Impersonate-Group", "g1"}, {"Impersonate-Group", "g2"}});
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "User \"alice\" cannot impersonate groups at the cluster scope.: \"not you\"");
  // Bob was allowed and g1 refused; g2 comes after the refusal and is not asked about.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(seen.called);
}

// The switch of identity is noted on the request's log line, both users
// whole; a refused request notes nothing.
TEST_F(ImpersonationTest, RequestLogNotesWhoActsAsWhom) {
  // Does what As() does, but the chain needs a logger as its writer, since the note is read back
  // from that logger once the request is served.
  auto serve = [&](std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Authorization", "Bearer alice");
    ServerRequest req = Req("GET", "/api/v1/pods", headers);
    ResponseRecorder rec;
    server::httplog::RespLogger rl(req, rec);
    h(req, rl);
    return rl.added_info();
  };
  // Alice is printed as she was before the switch and bob with the groups he was given. The
  // extra's key is in lower case although the header said "Scopes".
  EXPECT_EQ(serve({{"Impersonate-User", "bob"}, {"Impersonate-Extra-Scopes", "a"}}),
            "\n{alice  [system:authenticated] map[]} is acting as {bob  [system:authenticated] map[scopes:[a]]}");
  // The note depends on the checks: with bob refused the identity is not switched, so nothing is
  // added to the log line.
  refuse = {"bob"};
  EXPECT_EQ(serve({{"Impersonate-User", "bob"}}), "");
}

// The filter needs the requester from the request's context: without a
// context or without a user in it, impersonation is a server fault, asked of
// nobody; a request without the headers never looks.
TEST_F(ImpersonationTest, WithoutContextOrRequesterItIsAServerFault) {
  struct Case {
    const char* label;
    bool with_context;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* text;  // in the body; null: none looked for
  } cases[] = {
      {"no headers, no context", false, {}, 200, nullptr},
      {"no context", false, {{"Impersonate-User", "bob"}}, 500, "no context found for request"},
      {"no requester", true, {{"Impersonate-User", "bob"}}, 500, "no user found for request"},
  };
  for (const Case& c : cases) {
    // Allows everything and records every question, whatever its verb, so an empty `asked` proves
    // that the filter stopped before it reached the authorizer.
    auto z = authz::MakeAuthorizerFunc([this](const request::Context&, const authz::Attributes& a) {
      asked.push_back(dynamic_cast<const authz::AttributesRecord&>(a));
      return authz::Decision::Allow();
    });
    base::http::Handler bare = WithImpersonation(Final(), mapper, z);
    // This context holds no user, because no authentication filter runs in front of it; that makes
    // the "no requester" case.
    if (c.with_context) bare = request::WithRequestContext(std::move(bare), mapper);
    seen = {};
    asked.clear();
    auto w = Serve(bare, Req("GET", "/api/v1/pods", c.headers));
    EXPECT_EQ(w.status, c.status) << c.label << ": " << w.body;
    EXPECT_EQ(seen.called, c.status == 200) << c.label;
    EXPECT_TRUE(asked.empty()) << c.label;
    if (c.text) EXPECT_NE(w.body.find(c.text), std::string::npos) << c.label << ": " << w.body;
  }
}

// An authorizer that cannot answer refuses like one that says no: 403, the
// later elements not asked, the requester kept.
TEST_F(ImpersonationTest, AnAuthorizerFailureIsARefusal) {
  // Counts the impersonation questions only. One is expected: the failure on the user ends the
  // checks before the group's turn.
  int impersonations = 0;
  auto failing = authz::MakeAuthorizerFunc([&](const request::Context&, const authz::Attributes& a) {
    if (a.GetVerb() != "impersonate") return authz::Decision::Allow();
    ++impersonations;
    // The reply quotes the reason "cannot tell" and not the error. The authorization filter treats
    // the same kind of decision differently and answers 500 with the error.
    return authz::Decision::Fail(base::Unavailable("review service down"), "cannot tell");
  });
  auto chain = Chain(TokenUser(), failing);
  seen = {};
  auto w = Serve(chain, Req("GET", "/api/v1/pods",
                            {{"Authorization", "Bearer alice"}, {"Impersonate-User", "bob"}, {"Impersonate-Group", "g1"}}));
  EXPECT_EQ(w.status, 403) << w.body;
  EXPECT_EQ(w.body, "User \"alice\" cannot impersonate users at the cluster scope.: \"cannot tell\"");
  EXPECT_EQ(impersonations, 1);
  EXPECT_FALSE(seen.called);
}

TEST_F(ImpersonationTest, GroupsWithoutUserAreAClientError) {
  auto w = As({{"Impersonate-Group", "g1"}});
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "requested [{Group  g1    }] without impersonating a user\n");
  // A malformed request is turned down before the authorizer is involved, so no right is needed or
  // checked to get this 400.
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(seen.called);
}

TEST(AuthenticationVouchingTest, OnlyATokenThatNamedSomeoneIsKnown) {
  // A bearer token for "alice", the anonymous user for "anon", a failure
  // for any other; "alice" also by a basic header, which is no token. As a
  // token authenticator does, it drops the header it took.
  auto a = authn::MakeRequestFunc([](const request::Context&, ServerRequest& r) {
    // The certificate is looked at first and the header is then ignored, so a request with "Bearer
    // mallory" succeeds here without its token having been checked.
    if (r.conn.peer_cert_verified) {
      return authn::Response::Authenticated(user::MakeInfo("cert-user", "", std::vector<std::string>{}));
    }
    auto it = r.msg.find(base::http::bh::field::authorization);
    if (it == r.msg.end()) return authn::Response::NotRecognised();
    if (it->value() == "Bearer alice" || it->value() == "Basic alice") {
      // Dropping the header here checks an order in the filter: it must copy the token before it
      // calls the authenticator, or "alice" could not be vouched for afterwards.
      r.msg.erase(base::http::bh::field::authorization);
      return authn::Response::Authenticated(user::MakeInfo("alice", "", std::vector<std::string>{}));
    }
    if (it->value() == "Bearer anon") {
      return authn::Response::Authenticated(
          user::MakeInfo(std::string(user::kAnonymous), "", std::vector<std::string>{"system:unauthenticated"}));
    }
    return authn::Response::Failed(base::Unauthenticated("invalid bearer token"));
  });
  struct Case {
    const char* name;
    const char* authorization;
    const char* token;  // looked up afterwards
    int status;
    bool known;
    // With a certificate the answer is 200, yet the token must stay unknown: it was the
    // certificate that named the user.
    bool cert = false;  // a verified client certificate
  };
  const Case cases[] = {
      {"a token that authenticated", "Bearer alice", "alice", 200, true},
      {"a token that failed", "Bearer mallory", "mallory", 401, false},
      {"a token of the anonymous user", "Bearer anon", "anon", 200, false},
      {"basic credentials are no token", "Basic alice", "alice", 200, false},
      {"a certificate's request vouches for its unchecked token", "Bearer mallory", "mallory", 200, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case. The first case makes "alice" known, and with a shared set the basic
    // credentials case, which looks up the same string, would find it.
    auto known = std::make_shared<base::http::KnownTokens>();
    auto h = WithAuthentication([](ServerRequest&, base::http::ResponseWriter& w) {
      (void)w.Send(base::http::PlainError(200, "ok"));
    }, request::NewRequestContextMapper(), a, Unauthorized, Telling::kTell, known);
    ResponseRecorder w;
    ServerRequest r = Req("GET", "/", {{"Authorization", c.authorization}});
    if (c.cert) {
      // The filter judges by the connection whether a request is keyed by its certificate, so
      // these fields are set there and not in the message.
      r.conn.tls = true;
      r.conn.peer_cert_verified = true;
      r.conn.peer_cert_common_names = {"cert-user"};
    }
    h(r, w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(known->Known(c.token), c.known);
  }
}

// An authenticator that knows a certificate at once ("Cert: yes"), else
// asks for a wait where it may (its answer from the Authorization header:
// "Bearer alice" is alice, another token a failure), else answers on the
// thread as "waited-here".
authn::RequestPtr WaitingAuthenticator(std::atomic<int>* waits) {
  // Its address, not its value, marks a result as this authenticator's own. Being static, it has
  // the same address in the first pass and in the pass asked again.
  static const char kTag = 0;
  return authn::MakeRequestFunc([waits](const request::Context&, ServerRequest& r) {
    if (r.msg["Cert"] == "yes") {
      return authn::Response::Authenticated(user::MakeInfo("cert-user", "", std::vector<std::string>{}));
    }
    // Null when the filter asks for an answer on this thread, either because the request may not
    // wait or because the answer could not be made later.
    authn::Later* later = authn::CurrentLater();
    if (later == nullptr) {
      return authn::Response::Authenticated(user::MakeInfo("waited-here", "", std::vector<std::string>{}));
    }
    // The pass asked again: the wait is over and its result is in `found`. The pointer has no
    // type, so the cast below is valid only for a result carrying this tag.
    if (later->found_by == &kTag) {
      const auto* name = static_cast<const std::string*>(later->found.get());
      if (name->empty()) return authn::Response::Failed(base::Unauthenticated("invalid bearer token"));
      return authn::Response::Authenticated(user::MakeInfo(*name, "", std::vector<std::string>{}));
    }
    // Copied into a string that the wait owns, since the wait starts after this call has returned
    // and cannot lean on a view into the request's header.
    std::string auth(r.msg[base::http::bh::field::authorization]);
    later->wait_by = &kTag;
    later->wait = [waits, auth](authn::Later::Resumed resumed) -> std::shared_ptr<void> {
      waits->fetch_add(1);
      auto name = std::make_shared<const std::string>(auth == "Bearer alice" ? "alice" : "");
      // The returned handle owns the thread, and letting go of it joins the thread. The result
      // comes back through `resumed` on that thread, so the rest of the chain may run there too.
      return std::make_shared<std::jthread>([resumed, name] { resumed(name); });
    };
    // Only ends this pass. Once `wait` is set, the filter does not use the answer: it either parks
    // the request or asks again on its own thread.
    return authn::Response::NotRecognised();
  });
}

TEST(AuthenticationLaterTest, AWaitingAuthenticatorHoldsNoThreadAndTheChainIsAskedAgain) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool can_answer_later;
    int status;
    const char* user;  // the one the handler saw
    // Counts waits that were started, not those asked for. With an answer that cannot be made
    // later, the authenticator does ask for one, but the filter drops it and asks again without a
    // Later, so the count is 0.
    int waits;
  } cases[] = {
      {"reviewed later, authenticated", {{"Authorization", "Bearer alice"}}, "", true, 200, "alice", 1},
      {"reviewed later, refused", {{"Authorization", "Bearer mallory"}}, "", true, 401, nullptr, 1},
      {"a certificate first asks for no wait", {{"Cert", "yes"}, {"Authorization", "Bearer alice"}}, "", true, 200,
       "cert-user", 0},
      {"an answer that cannot be made later", {{"Authorization", "Bearer alice"}}, "", false, 200, "waited-here", 0},
      {"a body still to come", {{"Authorization", "Bearer alice"}, {"Content-Length", "10"}}, "", true, 200,
       "waited-here", 0},
      {"a whole body goes with the copy", {{"Authorization", "Bearer alice"}, {"Content-Length", "4"}}, "abcd", true,
       200, "alice", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> waits{0};
    auto mapper = request::NewRequestContextMapper();
    std::string user_seen, body_seen, auth_seen;
    // The strings are written before Send, possibly on the wait's thread. The test reads them
    // after WaitSent has returned, which keeps the two apart.
    auto h = WithAuthentication(
        [&](ServerRequest& r, base::http::ResponseWriter& w) {
          auto ctx = mapper->Get(r);
          user_seen = ctx && ctx->User() ? ctx->User()->GetName() : "";
          body_seen = r.msg.body();
          auth_seen = std::string(r.msg[base::http::bh::field::authorization]);
          (void)w.Send(base::http::PlainError(200, "ok"));
        },
        mapper, WaitingAuthenticator(&waits), Unauthorized);
    ServerRequest r = Req("POST", "/", c.headers);
    // Set after the request is built, as Req() fills in headers only. With Content-Length 4,
    // "abcd" is a whole body and may be parked; with Content-Length 10 and nothing here, the body
    // is still coming and the request is answered on the thread.
    r.msg.body() = c.body;
    int status = 0;
    if (c.can_answer_later) {
      base::http::testing::LaterRecorder w;
      h(r, w);
      if (c.waits > 0) {
        // The handler has returned and nothing was written to this writer: the answer goes out
        // through `later` once the wait is over.
        EXPECT_FALSE(w.Started()) << "answered later";
        auto sent = w.later->WaitSent();
        ASSERT_TRUE(sent);
        status = static_cast<int>(sent->result_int());
      } else {
        status = w.status;
      }
    } else {
      ResponseRecorder w;
      h(r, w);
      status = w.status;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(waits.load(), c.waits);
    // Null marks a refused request, for which the handler did not run and there is nothing to
    // compare.
    if (c.user) {
      EXPECT_EQ(user_seen, c.user);
      EXPECT_EQ(body_seen, c.body);
      EXPECT_EQ(auth_seen, "") << "the credentials go before the handler";
    }
  }
}

// An authorizer that allows "/open" paths at once, then one that asks for a
// wait where it may (allowing, once waited, the names ending "yes"), else
// allows on the thread: `asked` counts the first one's passes, `waits` the
// waits, `here` the answers made on the thread.
struct WaitingChain {
  // Atomic because the passes asked again, and the waits they start in turn, may run on a wait's
  // thread while the test's thread looks on.
  std::atomic<int> asked{0}, waits{0}, here{0};
  // The authorizer and its waits point back to this object, so it has to outlive the chain; the
  // test declares it before the chain for that reason.
  authz::AuthorizerPtr Make() {
    static const char kTag = 0;
    return authz::MakeAuthorizerFunc([this](const request::Context&, const authz::Attributes& a) {
      asked.fetch_add(1);
      // The name is the pod's in the request's own question and the impersonated user's or group's
      // in an impersonation check, so "open", "yes" and "no" steer both.
      if (a.GetName() == "open") return authz::Decision::Allow();
      authz::Later* later = authz::CurrentLater();
      if (later == nullptr) {
        here.fetch_add(1);
        return authz::Decision::Allow();
      }
      if (later->found_by == &kTag) {
        const auto* yes = static_cast<const bool*>(later->found.get());
        return *yes ? authz::Decision::Allow() : authz::Decision::Deny("the hook says no");
      }
      later->wait_by = &kTag;
      // The answer is worked out now and captured as a bool, because the attributes are only lent
      // for the duration of this call.
      later->wait = [this, yes = a.GetName() == "yes"](authz::Later::Resumed resumed) -> std::shared_ptr<void> {
        waits.fetch_add(1);
        return std::make_shared<std::jthread>([resumed, yes] { resumed(std::make_shared<const bool>(yes)); });
      };
      return authz::Decision::Deny();
    });
  }
};

TEST_F(ChainTest, AWaitingAuthorizerHoldsNoThreadAndTheChainIsAskedAgainInOrder) {
  struct Case {
    const char* name;
    const char* method;
    const char* pod;
    std::vector<std::pair<std::string, std::string>> headers;
    bool can_answer_later;
    int status;
    // Impersonating user and group costs 7: the user's check asks to wait (1); asked again, the
    // user is answered and the group waits (3); again, both are answered and the request's own
    // check waits (6); that one alone is then repeated (7). With the group refused it ends after 1
    // + 2 + 2 = 5.
    int asked, waits, here;
    const char* user = "alice";  // whom the handler serves
    // The start of the expected refusal. The hook's reason is looked for separately, so the
    // default fits a plain GET that was refused.
    const char* refusal = "User \"alice\" cannot get";
  } cases[] = {
      {"reviewed later, allowed", "GET", "yes", {}, true, 200, 2, 1, 0},
      {"reviewed later, refused", "GET", "no", {}, true, 403, 2, 1, 0},
      {"allowed before the wait", "GET", "open", {}, true, 200, 1, 0, 0},
      {"an answer that cannot be made later", "GET", "yes", {}, false, 200, 2, 0, 1},
      {"a body still to come", "POST", "yes", {{"Content-Length", "10"}}, true, 200, 1, 0, 1},
      // Each impersonation check waits for its own review, the earlier ones
      // answered again from theirs; then the request's own as the other user.
      {"impersonating, each check reviewed later",
       "GET", "yes", {{"Impersonate-User", "yes"}, {"Impersonate-Group", "yes"}}, true, 200, 7, 3, 0, "yes"},
      {"impersonating, the group's check refused",
       "GET", "yes", {{"Impersonate-User", "yes"}, {"Impersonate-Group", "no"}}, true, 403, 5, 2, 0, nullptr,
       "User \"alice\" cannot impersonate groups at the cluster scope.: \"the hook says no\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    WaitingChain z;
    auto h = Chain(TokenUser(), z.Make());
    auto headers = c.headers;
    headers.emplace_back("Authorization", "Bearer alice");
    ServerRequest r = Req(c.method, std::string("/api/v1/namespaces/ns1/pods/") + c.pod, headers);
    int status = 0;
    std::string body;
    if (c.can_answer_later) {
      base::http::testing::LaterRecorder w;
      h(r, w);
      if (c.waits > 0) {
        // Holds even when several waits follow one another: each is started from a parked pass, so
        // the test's thread is free after the first.
        EXPECT_FALSE(w.Started()) << "answered later";
        auto sent = w.later->WaitSent();
        ASSERT_TRUE(sent);
        status = static_cast<int>(sent->result_int());
        body = sent->body();
      } else {
        status = w.status;
      }
    } else {
      ResponseRecorder w;
      h(r, w);
      status = w.status;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(z.asked.load(), c.asked);
    EXPECT_EQ(z.waits.load(), c.waits);
    EXPECT_EQ(z.here.load(), c.here);
    // Any other status must be a refusal made by the waited-for decision, hence the hook's reason
    // in the body and a handler that was never called.
    if (status == 200) {
      ASSERT_TRUE(seen.user);
      EXPECT_EQ(seen.user->GetName(), c.user);
    } else {
      EXPECT_FALSE(seen.called);
      EXPECT_NE(body.find(c.refusal), std::string::npos) << body;
      EXPECT_NE(body.find("the hook says no"), std::string::npos) << body;
    }
  }
}

TEST(AuthenticationMetricTest, CountsCompressedNames) {
  auto mapper = request::NewRequestContextMapper();
  auto a = authn::MakeRequestFunc([](const request::Context&, ServerRequest&) {
    return authn::Response::Authenticated(user::MakeInfo("zed@example.com", "", std::vector<std::string>{}));
  });
  auto h = WithAuthentication([](ServerRequest&, base::http::ResponseWriter& w) {
    (void)w.Send(base::http::PlainError(200, "ok"));
  }, mapper, a, Unauthorized);
  ResponseRecorder w;
  ServerRequest r = Req("GET", "/");
  h(r, w);
  // The default registry is shared by the whole process, and other tests count users in it as
  // well. The series is therefore looked for by its label, without its value.
  std::string text = base::metrics::DefaultRegistry().TextExposition();
  EXPECT_NE(text.find("# HELP authenticated_user_requests Counter of authenticated requests broken out by username."),
            std::string::npos);
  EXPECT_NE(text.find("authenticated_user_requests{username=\"email_id\"}"), std::string::npos);
}

}  // namespace
}  // namespace unicorv::server::endpoints::filters
