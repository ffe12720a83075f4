/*
 * Drives the discovery handlers with in-memory requests and inspects the recorded status and body.
 * The fixture supplies what they share: a context mapper, a version-stripping serializer and an
 * address set with one rule. Most requests go through a helper that installs the context the
 * handlers demand; one test leaves that step out on purpose to reach the error path. Route tests
 * look only at the metadata and never run a handler.
 */
#include "server/endpoints/discovery/discovery.h"

#include <gtest/gtest.h>

#include "machinery/reflect/value.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"

namespace unicorv::server::endpoints::discovery {
namespace {

namespace http = base::http;
namespace net = machinery::util::net;

class DiscoveryTest : public ::testing::Test {
 protected:
  // Runs for each test, since gtest builds a new fixture every time, and before the test body uses
  // the codecs.
  DiscoveryTest() { pkg::api::install::InstallDefault(); }

  http::ResponseRecorder Serve(const http::Handler& h, std::string target, std::string forwarded = "") {
    http::Request msg;
    msg.method(http::bh::verb::get);
    msg.target(target);
    if (!forwarded.empty()) msg.set("X-Forwarded-For", forwarded);
    auto req = *http::MakeServerRequest(std::move(msg), {.remote_addr = "192.168.1.1:5555"});
    http::ResponseRecorder w;
    request::WithRequestContext(h, mapper_)(req, w);
    return w;
  }
  static machinery::reflect::Value Json(const std::string& s) {
    machinery::reflect::Value v;
    // A parse failure marks the test as failed but does not stop it, so the body is printed for
    // diagnosis.
    EXPECT_TRUE(machinery::reflect::ParseJsonValue(s, &v).ok()) << s;
    return v;
  }

  MapperPtr mapper_ = request::NewRequestContextMapper();
  // The aliasing constructor with an empty owner makes a pointer that never deletes the codecs,
  // which this fixture does not own.
  SerializerPtr serializer_ =
      StripVersion(SerializerPtr(std::shared_ptr<void>(), &pkg::api::Codecs()));
  std::shared_ptr<DefaultAddresses> addresses_ = [] {
    auto a = std::make_shared<DefaultAddresses>();
    a->DefaultAddress = "1.2.3.4:443";
    // The rule's address differs from the default one, so a test can tell which entry it received.
    a->CIDRRules.push_back({net::ParseCIDR("10.0.0.0/24")->net, "10.0.0.1:443"});
    return a;
  }();
};

// Makes a group with a single version that is also the preferred one: "apps" and "v1" give the
// group version "apps/v1".
metav1::APIGroup Group(std::string name, std::string version) {
  metav1::APIGroup g;
  g.Name = name;
  g.Versions.push_back({name + "/" + version, version});
  g.PreferredVersion = g.Versions[0];
  return g;
}

TEST_F(DiscoveryTest, GroupListKeepsFirstOrderAndAddsClientAddresses) {
  RootAPIsHandler root(addresses_, serializer_, mapper_);
  root.AddGroup(Group("apps", "v1beta1"));
  root.AddGroup(Group("batch", "v1"));
  // Adds apps a second time, with another version, to check that it is replaced yet stays ahead of
  // batch.
  root.AddGroup(Group("apps", "v1"));
  auto h = [&](http::ServerRequest& r, http::ResponseWriter& w) { root.ServeHTTP(r, w); };
  auto w = Serve(h, "/apis", "10.0.0.5");
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w.body);
  EXPECT_EQ(v.Find("kind")->as_string(), "APIGroupList");
  EXPECT_EQ(v.Find("apiVersion"), nullptr) << w.body;
  const auto& groups = v.Find("groups")->as_list();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Find("name")->as_string(), "apps");
  EXPECT_EQ(groups[0].Find("preferredVersion")->Find("version")->as_string(), "v1");
  EXPECT_EQ(groups[1].Find("name")->as_string(), "batch");
  const auto& addrs = groups[0].Find("serverAddressByClientCIDRs")->as_list();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0].Find("clientCIDR")->as_string(), "0.0.0.0/0");
  EXPECT_EQ(addrs[0].Find("serverAddress")->as_string(), "1.2.3.4:443");
  EXPECT_EQ(addrs[1].Find("clientCIDR")->as_string(), "10.0.0.0/24");

  // Outside every range: the default address only.
  w = Serve(h, "/apis");
  EXPECT_EQ(Json(w.body).Find("groups")->as_list()[0].Find("serverAddressByClientCIDRs")->as_list().size(), 1u);

  // Removal has to clear the name from the order as well, or the next request would look up a
  // group that is gone.
  root.RemoveGroup("apps");
  w = Serve(h, "/apis");
  ASSERT_EQ(Json(w.body).Find("groups")->as_list().size(), 1u);
  EXPECT_EQ(Json(w.body).Find("groups")->as_list()[0].Find("name")->as_string(), "batch");
}

TEST(CIDRRuleTest, AnswersOnlyForAClientInsideItsRange) {
  CIDRRule rule{net::ParseCIDR("10.0.0.0/24")->net, "10.0.0.1:443"};
  struct Case {
    std::optional<net::IP> client;
    bool answers;
  };
  for (const Case& c : {Case{net::ParseIP("10.0.0.5"), true}, Case{net::ParseIP("10.0.1.5"), false},
                        Case{std::nullopt, false}}) {
    auto got = rule.ServerAddressByClientCIDRs(c.client);
    ASSERT_EQ(got.size(), c.answers ? 1u : 0u);
    if (c.answers) {
      EXPECT_EQ(got[0].ClientCIDR, "10.0.0.0/24");
      EXPECT_EQ(got[0].ServerAddress, "10.0.0.1:443");
    }
  }
}

TEST_F(DiscoveryTest, LegacyGroupAndVersionDocuments) {
  auto w = Serve(LegacyRootAPIHandler(addresses_, serializer_, mapper_, {"v1"}), "/api");
  ASSERT_EQ(w.status, 200);
  // Compares the whole body, which pins the field order, the closing line feed and the absence of
  // apiVersion.
  EXPECT_EQ(w.body,
            "{\"kind\":\"APIVersions\",\"versions\":[\"v1\"],\"serverAddressByClientCIDRs\":"
            "[{\"clientCIDR\":\"0.0.0.0/0\",\"serverAddress\":\"1.2.3.4:443\"}]}\n");
  w = Serve(APIGroupHandler(serializer_, mapper_, Group("apps", "v1")), "/apis/apps");
  auto v = Json(w.body);
  EXPECT_EQ(v.Find("kind")->as_string(), "APIGroup");
  EXPECT_EQ(v.Find("apiVersion"), nullptr);
  auto lister = std::make_shared<APIResourceListerFunc>();
  // Returns no resources, to check below that the field is still written as an empty list and not
  // left out.
  lister->fn = [] { return std::vector<metav1::APIResource>{}; };
  w = Serve(APIVersionHandler(serializer_, mapper_, machinery::runtime::GroupVersion("apps", "v1"), lister),
            "/apis/apps/v1");
  v = Json(w.body);
  EXPECT_EQ(v.Find("kind")->as_string(), "APIResourceList");
  EXPECT_EQ(v.Find("groupVersion")->as_string(), "apps/v1");
  ASSERT_TRUE(v.Find("resources"));
  EXPECT_TRUE(v.Find("resources")->as_list().empty());
}

TEST_F(DiscoveryTest, RoutesDocumentTheDocumentTheyAnswer) {
  RootAPIsHandler root(addresses_, serializer_, mapper_);
  webservice::WebService version("/apis/apps/v1");
  // The handler is empty because only the route's description is under test.
  AddToWebService(version, *serializer_, [](http::ServerRequest&, http::ResponseWriter&) {});
  auto group = DiscoveryWebService("/apis/apps", "get information of a group", "getAPIGroup", *serializer_,
                                   [](http::ServerRequest&, http::ResponseWriter&) {},
                                   machinery::reflect::TypeOf<metav1::APIGroup>());
  struct Case {
    const webservice::WebService* ws;
    std::string operation;
    webservice::Model writes;
  };
  // Held in a variable because the cases keep raw pointers; a temporary would be destroyed before
  // the loop body runs.
  const auto root_ws = root.WebService();
  for (const Case& c : {Case{root_ws.get(), "getAPIVersions", machinery::reflect::TypeOf<metav1::APIGroupList>()},
                        Case{&version, "getAPIResources", machinery::reflect::TypeOf<metav1::APIResourceList>()},
                        Case{group.get(), "getAPIGroup", machinery::reflect::TypeOf<metav1::APIGroup>()}}) {
    ASSERT_EQ(c.ws->Routes().size(), 1u) << c.operation;
    const webservice::Route& r = c.ws->Routes().front();
    EXPECT_EQ(r.operation, c.operation);
    EXPECT_EQ(r.writes, c.writes) << c.operation;
  }
}

TEST_F(DiscoveryTest, NoContextIs500) {
  auto h = APIGroupHandler(serializer_, mapper_, Group("apps", "v1"));
  http::Request msg;
  msg.method(http::bh::verb::get);
  msg.target("/apis/apps");
  // The request is passed straight to the handler, so the mapper has no entry for it.
  auto req = *http::MakeServerRequest(std::move(msg));
  http::ResponseRecorder w;
  h(req, w);  // not wrapped: no context
  EXPECT_EQ(w.status, 500);
  // The body quotes the request path between the fixed prefix and the error text.
  EXPECT_EQ(w.body, "Internal Server Error: \"/apis/apps\": no context found for request");
}

}  // namespace
}  // namespace unicorv::server::endpoints::discovery
