/*
 * Runs the discovery client against a local HTTP server with canned JSON answers, and checks the
 * filter helpers and the object typer on values built in memory. A test that needs the server
 * fills a table from path to reply, mostly with bodies made by Group, Groups and Resources, and
 * takes its clients from Server. The handler logs the path and user agent of each request under
 * mu. Many tests compare that log as well as the returned values, because much of what they pin is
 * which requests are sent, in what order and how often.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "client/discovery/discovery_client.h"
#include "client/discovery/helper.h"
#include "client/discovery/unstructured.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"

namespace unicorv::client::discovery {
namespace {

namespace apierrors = machinery::api::errors;
namespace bh = base::http::bh;
using base::http::testing::TestServer;

// An aggregate, so a table entry can be written in place as {200, body}.
struct Reply {
  int status = 200;
  std::string body;
};

// Reason and code are the only parts that vary. The raw strings are cut just before each inserted
// value, so the quotes around reason belong to the literals while code stays a bare number.
std::string StatusBody(int code, const std::string& reason) {
  return R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"the server could not find the requested resource","reason":")" +
         reason + R"(","code":)" + std::to_string(code) + "}";
}
// Uses one code for both the HTTP status and the body, so the two agree. Codes other than 404 and
// 403 get the reason InternalError: Fail(503) is sent as status 503 with that reason.
Reply Fail(int code) {
  return {code, StatusBody(code, code == 404 ? "NotFound" : code == 403 ? "Forbidden" : "InternalError")};
}

// A discovery server answering each path from a table; unknown paths 404.
struct Server {
  // The handler captures this, so a Server has to stay at one address while it is in use. The
  // tests build it as a local and don't move it.
  explicit Server(std::map<std::string, Reply> t)
      : table(std::move(t)), server([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          std::string path(r.msg.target());
          // A path found in the table replaces this default. A test that leaves out a path
          // therefore gets a 404 with a NotFound body, not a connection error.
          Reply rep = Fail(404);
          {
            // Covers the log and the lookup. The reply is copied out here, so building and sending
            // the response needs no lock. The table is read anew on each request, so replacing an
            // entry between two calls changes the next answer.
            base::MutexLock l(mu);
            asked.push_back(path);
            agents.emplace_back(r.msg[bh::field::user_agent]);
            if (auto it = table.find(path); it != table.end()) rep = it->second;
          }
          base::http::Response res{static_cast<bh::status>(rep.status), 11};
          res.set(bh::field::content_type, "application/json");
          res.body() = rep.body;
          (void)w.Send(std::move(res));
        }) {}
  // Builds a new client on each call. Tests that make several calls through one client keep the
  // returned pointer.
  std::shared_ptr<DiscoveryClient> Client() {
    rest::Config c;
    c.Host = server.Url("");
    return *NewDiscoveryClientForConfig(c);
  }
  // Returns a copy made under the lock, so the caller can go through it without holding mu.
  std::vector<std::string> Asked() {
    base::MutexLock l(mu);
    return asked;
  }
  base::Mutex mu;
  std::map<std::string, Reply> table;
  std::vector<std::string> asked;
  std::vector<std::string> agents;
  // Declared last so that it is constructed after the mutex, table and logs its handler uses, and
  // destroyed before them.
  TestServer server;
};

// The answer for "/api" lists bare versions without a group name. ServerGroups turns it into the
// group named "".
constexpr char kLegacy[] = R"({"kind":"APIVersions","versions":["v1"],"serverAddressByClientCIDRs":[{"clientCIDR":"0.0.0.0/0","serverAddress":"10.0.0.1:6443"}]})";

// Group("a", {"v1"}, "v1") gives one versions entry with groupVersion "a/v1" and version "v1", and
// a preferredVersion with the same two values. The preferred version is not checked against the
// list.
std::string Group(const std::string& name, const std::vector<std::string>& versions, const std::string& preferred) {
  std::string vs;
  for (const auto& v : versions) {
    // The std::string wrapper is needed: the conditional yields a char pointer, and adding a raw
    // literal to that would not compile.
    vs += std::string(vs.empty() ? "" : ",") + R"({"groupVersion":")" + name + "/" + v + R"(","version":")" + v + R"("})";
  }
  return R"({"name":")" + name + R"(","versions":[)" + vs + R"(],"preferredVersion":{"groupVersion":")" + name + "/" +
         preferred + R"(","version":")" + preferred + R"("}})";
}
// Takes bodies already encoded by Group. An empty list gives "groups":[], a valid answer that
// names no groups.
std::string Groups(const std::vector<std::string>& gs) {
  std::string s;
  for (const auto& g : gs) s += (s.empty() ? "" : ",") + g;
  return R"({"kind":"APIGroupList","apiVersion":"v1","groups":[)" + s + "]}";
}
// Each pair is a resource name and whether it is namespaced. The kind is the name with a K in
// front, so "pods" becomes "Kpods", and every resource offers the verbs get and list.
std::string Resources(const std::string& gv, const std::vector<std::pair<std::string, bool>>& rs) {
  std::string s;
  for (const auto& [name, ns] : rs) {
    s += std::string(s.empty() ? "" : ",") + R"({"name":")" + name + R"(","singularName":"","namespaced":)" +
         (ns ? "true" : "false") + R"(,"kind":"K)" + name + R"(","verbs":["get","list"]})";
  }
  return R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":")" + gv + R"(","resources":[)" + s + "]}";
}

std::vector<std::string> GroupNames(const metav1::APIGroupList& l) {
  std::vector<std::string> out;
  for (const auto& g : l.Groups) out.push_back(g.Name);
  return out;
}

// Each ServerGroups call asks for "/api" and then "/apis", so two clients leave four agent
// entries: 0 and 1 from the default client, 2 and 3 from the one with its own agent.
TEST(DiscoveryClient, SendsTheDefaultUserAgentUnlessOneIsSet) {
  Server s({{"/api", {200, kLegacy}}, {"/apis", {200, Groups({})}}});
  (void)s.Client()->ServerGroups();
  rest::Config c;
  c.Host = s.server.Url("");
  c.UserAgent = "mine/1.0";
  (void)(*NewDiscoveryClientForConfig(c))->ServerGroups();
  // The test reads agents directly and not through an accessor, so it takes the lock itself.
  base::MutexLock l(s.mu);
  ASSERT_EQ(s.agents.size(), 4u);
  EXPECT_EQ(s.agents[0], rest::DefaultCorvaneUserAgent());
  EXPECT_EQ(s.agents[3], "mine/1.0");
}

// Named groups keep the server's order and the legacy group comes after them, which is why core is
// read from the back. Its groupVersion is plain "v1", with no slash, because its name is empty.
TEST(ServerGroups, NamedGroupsThenTheLegacyGroup) {
  Server s({{"/api", {200, kLegacy}},
            {"/apis", {200, Groups({Group("a", {"v1"}, "v1"), Group("b", {"v2", "v1"}, "v2")})}}});
  auto [groups, err] = s.Client()->ServerGroups();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(GroupNames(groups), (std::vector<std::string>{"a", "b", ""}));
  const auto& core = groups.Groups.back();
  EXPECT_EQ(core.Versions, (std::vector<metav1::GroupVersionForDiscovery>{{"v1", "v1"}}));
  EXPECT_EQ(core.PreferredVersion, (metav1::GroupVersionForDiscovery{"v1", "v1"}));
  EXPECT_EQ(groups.Groups[1].PreferredVersion.Version, "v2");
}

// A 404 or 403 on either path counts as "no groups there", and both together still succeed with an
// empty list. Other failures are returned.
TEST(ServerGroups, NotServedIsNothingOtherFailuresStop) {
  {
    Server s({{"/api", Fail(404)}, {"/apis", Fail(403)}});
    auto [groups, err] = s.Client()->ServerGroups();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(groups.Groups.empty());
  }
  {
    Server s({{"/api", Fail(500)}, {"/apis", {200, Groups({})}}});
    auto [groups, err] = s.Client()->ServerGroups();
    EXPECT_TRUE(apierrors::IsInternalError(err)) << err.Text();
    // The failure on "/api" ends the call before "/apis" is asked.
    EXPECT_EQ(s.Asked(), (std::vector<std::string>{"/api"}));
  }
  {
    // A good answer from "/api" doesn't hide a failure of "/apis".
    Server s({{"/api", {200, kLegacy}}, {"/apis", Fail(500)}});
    auto [groups, err] = s.Client()->ServerGroups();
    EXPECT_TRUE(apierrors::IsInternalError(err)) << err.Text();
  }
}

// A 404 for the legacy "v1" gives an empty list that still carries its group version, while the
// same 404 for a named group is returned as NotFound.
TEST(ServerResourcesForGroupVersion, LegacyToleranceAndPaths) {
  Server s({{"/apis/apps/v1beta1", Fail(404)}, {"/api/v1", Fail(404)}});
  auto c = s.Client();
  auto [core, err] = c->ServerResourcesForGroupVersion("v1");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(core.GroupVersion, "v1");
  EXPECT_TRUE(core.APIResources.empty());
  auto [apps, apps_err] = c->ServerResourcesForGroupVersion("apps/v1beta1");
  EXPECT_TRUE(apierrors::IsNotFound(apps_err));
  // Refused before any request: the log checked at the end of this test has no entry for it.
  auto [none, empty_err] = c->ServerResourcesForGroupVersion("");
  EXPECT_EQ(empty_err.Text(), "groupVersion shouldn't be empty");

  // With an empty legacy prefix "v1" gets no special path and is asked for under "/apis", hence
  // "/apis/v1" in the log.
  DiscoveryClient no_prefix(c->RESTClient(), "");
  (void)no_prefix.ServerResourcesForGroupVersion("v1");
  // The request escapes the path once: a group version escaped here as well
  // would be asked for as "a%2520b".
  (void)c->ServerResourcesForGroupVersion("a b/v1");
  (void)c->ServerResourcesForGroupVersion("50%/v1");
  EXPECT_EQ(s.Asked(), (std::vector<std::string>{"/api/v1", "/apis/apps/v1beta1", "/apis/v1", "/apis/a%20b/v1",
                                                 "/apis/50%25/v1"}));
}

// Maps each group version to its sorted resource names, so comparisons don't depend on the order
// of lists or resources.
std::map<std::string, std::vector<std::string>> Flatten(const ResourceLists& lists) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& l : lists) {
    // Creates the entry even when the list has no resources, which lets a test tell an empty list
    // from an absent one.
    auto& names = out[l.GroupVersion];
    for (const auto& r : l.APIResources) names.push_back(r.Name);
    std::sort(names.begin(), names.end());
  }
  return out;
}

// Both extensions versions serve deployments, so it is reported under the preferred v1beta1
// although v1beta2 is listed first. Only v1beta2 serves jobs, so jobs stays there.
TEST(ServerPreferredResources, PreferredVersionWinsElseTheFirstThatServes) {
  Server s({{"/api", {200, kLegacy}},
            {"/api/v1", {200, Resources("v1", {{"pods", true}, {"pods/status", true}, {"nodes", false}})}},
            {"/apis", {200, Groups({Group("extensions", {"v1beta2", "v1beta1"}, "v1beta1"),
                                    Group("batch", {"v1beta1", "v1beta2"}, "v1beta1")})}},
            {"/apis/extensions/v1beta2",
             {200, Resources("extensions/v1beta2", {{"deployments", true}, {"jobs", true}})}},
            {"/apis/extensions/v1beta1",
             {200, Resources("extensions/v1beta1", {{"deployments", true}, {"deployments/status", true}})}},
            {"/apis/batch/v1beta1", {200, Resources("batch/v1beta1", {{"crons", true}})}},
            {"/apis/batch/v1beta2", {200, Resources("batch/v1beta2", {{"crons", true}})}}});
  auto c = s.Client();
  auto [lists, err] = c->ServerPreferredResources();
  ASSERT_FALSE(err) << err.Text();
  using M = std::map<std::string, std::vector<std::string>>;
  // Subresources such as "pods/status" are left out. batch/v1beta2 keeps an empty list, because
  // its only resource is taken from the preferred v1beta1.
  EXPECT_EQ(Flatten(lists), (M{{"extensions/v1beta2", {"jobs"}},
                               {"extensions/v1beta1", {"deployments"}},
                               {"batch/v1beta1", {"crons"}},
                               {"batch/v1beta2", {}},
                               {"v1", {"nodes", "pods"}}}));
  // Drops the cluster-scoped nodes, and also the list for batch/v1beta2, which has nothing left to
  // report.
  auto [namespaced, ns_err] = c->ServerPreferredNamespacedResources();
  ASSERT_FALSE(ns_err);
  EXPECT_EQ(Flatten(namespaced), (M{{"extensions/v1beta2", {"jobs"}},
                                    {"extensions/v1beta1", {"deployments"}},
                                    {"batch/v1beta1", {"crons"}},
                                    {"v1", {"pods"}}}));

  // Unlike the preferred calls, this one keeps subresources and reports each version in full.
  auto [all, all_err] = c->ServerResources();
  ASSERT_FALSE(all_err);
  EXPECT_EQ(Flatten(all)["extensions/v1beta1"], (std::vector<std::string>{"deployments", "deployments/status"}));
  auto gvrs = GroupVersionResources(all);
  ASSERT_TRUE(gvrs.ok());
  EXPECT_TRUE(gvrs->contains({"extensions", "v1beta2", "jobs"}));
  // The group version "v1" parses to an empty group and version "v1".
  EXPECT_TRUE(gvrs->contains({"", "v1", "nodes"}));
}

// Two group versions fail and one succeeds. The call returns the good list together with an error
// that holds one entry per failed group version.
TEST(ServerResources, FailedGroupVersionsAreRetriedOnceThenReportedBesideTheRest) {
  Server s({{"/api", {200, kLegacy}},
            {"/api/v1", Fail(500)},
            {"/apis", {200, Groups({Group("apps", {"v1beta1"}, "v1beta1"), Group("ok", {"v1"}, "v1")})}},
            {"/apis/apps/v1beta1", Fail(503)},
            {"/apis/ok/v1", {200, Resources("ok/v1", {{"things", true}})}}});
  auto c = s.Client();
  for (bool preferred : {false, true}) {
    auto [lists, err] = preferred ? c->ServerPreferredResources() : c->ServerResources();
    const auto* failed = AsGroupDiscoveryFailed(err);
    ASSERT_NE(failed, nullptr) << err.Text();
    EXPECT_EQ(failed->Groups.size(), 2u);
    EXPECT_TRUE(apierrors::IsInternalError(failed->Groups.at(GroupVersion("", "v1"))));
    EXPECT_EQ(Flatten(lists), (std::map<std::string, std::vector<std::string>>{{"ok/v1", {"things"}}}));
    // rfind with position 0 tests for a prefix, so the wording of the nested errors is not pinned.
    // The next check finds the second failure after a comma, so apps/v1beta1 comes before v1.
    EXPECT_EQ(err.Text().rfind("unable to retrieve the complete list of server APIs: apps/v1beta1: ", 0), 0u)
        << err.Text();
    EXPECT_NE(err.Text().find(", v1: "), std::string::npos) << err.Text();
  }
  // Two attempts each: the group list is asked anew for each.
  auto asked = s.Asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/apis"), 4);
  // Two calls with two attempts each make four. A retry asks again for the group versions that had
  // succeeded, not only for the failed ones.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/apis/ok/v1"), 4);

  // Filtering by namespace keeps the partial result and passes the failure on; the one list is
  // ok/v1.
  auto [ns, ns_err] = c->ServerPreferredNamespacedResources();
  EXPECT_NE(AsGroupDiscoveryFailed(ns_err), nullptr);
  EXPECT_EQ(ns.size(), 1u);
}

// Without a group list there is nothing to report in part, so the plain error comes back after a
// single request, with neither a second attempt nor a request for "/apis".
TEST(ServerResources, AFailingGroupListIsNotRetried) {
  Server s({{"/api", Fail(500)}});
  auto [lists, err] = s.Client()->ServerResources();
  EXPECT_TRUE(lists.empty());
  EXPECT_EQ(AsGroupDiscoveryFailed(err), nullptr);
  EXPECT_TRUE(apierrors::IsInternalError(err));
  EXPECT_EQ(s.Asked().size(), 1u);
}

// A body that can't be decoded is quoted at the start of the error text, ahead of the decoder's
// own message.
TEST(ServerVersion, DecodesTheBuildRecordOrQuotesTheBody) {
  Server s({{"/version", {200, R"({"major":"1","minor":"7","gitVersion":"v1.7.0","platform":"linux/amd64"})"}}});
  auto [info, err] = s.Client()->ServerVersion();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(info.GitVersion, "v1.7.0");
  EXPECT_EQ(info.Platform, "linux/amd64");
  s.table["/version"] = {200, "not json"};
  auto [_, bad] = s.Client()->ServerVersion();
  EXPECT_EQ(bad.Text().rfind("got 'not json': ", 0), 0u) << bad.Text();
}

// The schema path is "/swaggerapi" followed by the usual API path: "/api/v1" for the legacy group
// and "/apis/apps/v1beta1" for a named one.
TEST(SwaggerSchema, PathsAndUnsupportedVersions) {
  Server s({{"/api", {200, kLegacy}},
            {"/apis", {200, Groups({Group("apps", {"v1beta1"}, "v1beta1")})}},
            {"/swaggerapi/api/v1", {200, R"({"swaggerVersion":"1.2","apiVersion":"v1","apis":[]})"}},
            {"/swaggerapi/apis/apps/v1beta1", {200, R"({"swaggerVersion":"1.2","apiVersion":"apps/v1beta1"})"}},
            {"/swagger.json", {200, R"({"swagger":"2.0","info":{"title":"api","version":"v1"},"paths":{}})"}}});
  auto c = s.Client();
  auto [core, err] = c->SwaggerSchema(GroupVersion("", "v1"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(core.Find("apiVersion")->as_string(), "v1");
  auto [apps, apps_err] = c->SwaggerSchema(GroupVersion("apps", "v1beta1"));
  ASSERT_FALSE(apps_err) << apps_err.Text();
  EXPECT_EQ(apps.Find("apiVersion")->as_string(), "apps/v1beta1");
  // Marks the end of the log so far, so that the comparison below sees only the requests of the
  // next call.
  size_t before = s.Asked().size();
  auto [_, unsupported] = c->SwaggerSchema(GroupVersion("batch", "v1"));
  EXPECT_EQ(unsupported.Text(), "API version: batch/v1 is not supported by the server. Use one of: [apps/v1beta1 v1]");
  auto asked = s.Asked();
  // The group list alone decides that batch/v1 is unsupported; no schema path is asked for.
  EXPECT_EQ(std::vector<std::string>(asked.begin() + before, asked.end()), (std::vector<std::string>{"/api", "/apis"}));
  EXPECT_EQ(c->SwaggerSchema(GroupVersion()).second.Text(), "groupVersion cannot be empty");

  auto [openapi, openapi_err] = c->OpenAPISchema();
  ASSERT_FALSE(openapi_err) << openapi_err.Text();
  EXPECT_TRUE(openapi.Find("paths")->is_map());
  // This is valid JSON but has no "swagger" field, and the call must return an error for it.
  s.table["/swagger.json"] = {200, R"({"openapi":"3.0.0"})"};
  EXPECT_TRUE(c->OpenAPISchema().second);
}

TEST(FilteredBy, KeepsMatchesDropsEmptyListsLeavesInputAlone) {
  // An empty input gives an empty output.
  EXPECT_TRUE(FilteredBy(SupportsAllVerbs({}), {}).empty());
  metav1::APIResourceList l;
  l.GroupVersion = "apps/v1";
  l.APIResources.push_back({.Name = "a", .Verbs = metav1::Verbs{{"get"}}});
  l.APIResources.push_back({.Name = "b", .Verbs = metav1::Verbs{{"get", "list", "watch"}}});
  // Verbs is left unset here, which counts as offering no verbs.
  l.APIResources.push_back({.Name = "c"});
  metav1::APIResourceList none;
  none.GroupVersion = "v1";
  none.APIResources.push_back({.Name = "d", .Verbs = metav1::Verbs{{"get"}}});
  std::vector<metav1::APIResourceList> in{l, none};
  // Only b offers both verbs. The second list holds just d, which lacks list, so that list
  // disappears and one remains.
  auto out = FilteredBy(SupportsAllVerbs({"get", "list"}), in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].GroupVersion, "apps/v1");
  ASSERT_EQ(out[0].APIResources.size(), 1u);
  EXPECT_EQ(out[0].APIResources[0].Name, "b");
  EXPECT_EQ(in[0].APIResources.size(), 3u);
  // With no verbs required even c matches, so both lists are kept.
  EXPECT_EQ(FilteredBy(SupportsAllVerbs({}), in).size(), 2u);
}

// A group version has at most one slash, so "a/b/c" can't be parsed.
TEST(GroupVersionResources, AMalformedGroupVersionFails) {
  metav1::APIResourceList bad;
  bad.GroupVersion = "a/b/c";
  EXPECT_FALSE(GroupVersionResources({bad}).ok());
}

TEST(UnstructuredObjectTyper, RecognisesServedKindsOfUntypedObjectsOnly) {
  APIGroupResources apps;
  apps.Group.Name = "apps";
  // v2 is listed as a version but has no entry in VersionedResources, so no kinds are registered
  // for it and the v2 lookup below fails.
  apps.Group.Versions = {{"apps/v1", "v1"}, {"apps/v2", "v2"}};
  apps.VersionedResources["v1"] = {{.Name = "deployments", .Kind = "Deployment"}};
  UnstructuredObjectTyper typer({apps});
  EXPECT_TRUE(typer.Recognizes({"apps", "v1", "Deployment"}));
  EXPECT_FALSE(typer.Recognizes({"apps", "v2", "Deployment"}));

  namespace us = machinery::apis::meta::v1::unstructured;
  us::Unstructured u;
  u.SetAPIVersion("apps/v1");
  u.SetKind("Deployment");
  auto kinds = typer.ObjectKinds(machinery::runtime::Object::From(u));
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(kinds->kinds, (std::vector<machinery::runtime::GroupVersionKind>{{"apps", "v1", "Deployment"}}));
  EXPECT_TRUE(typer.IsUnversioned(machinery::runtime::Object::From(u)).recognized);
  us::UnstructuredList list;
  list.SetAPIVersion("apps/v1");
  list.SetKind("DeploymentList");
  // DeploymentList was not registered. ObjectKind still succeeds, because it reads the kind from
  // the object and doesn't consult the registered set.
  EXPECT_TRUE(typer.ObjectKind(machinery::runtime::Object::From(list)).ok());

  // Status is a typed object. It is refused whatever was registered, and IsUnversioned reports the
  // same case as not recognised instead of failing.
  auto typed = typer.ObjectKind(machinery::runtime::Object::From(metav1::Status{}));
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.status().message().find("is invalid for dynamic object typer"), std::string::npos);
  EXPECT_FALSE(typer.IsUnversioned(machinery::runtime::Object::From(metav1::Status{})).recognized);
}

}  // namespace
}  // namespace unicorv::client::discovery
