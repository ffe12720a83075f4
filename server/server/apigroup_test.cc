/*
 * Tests installation from the outside: each test fills in a group record, installs it on a real
 * server, then mostly reads the result back through the server's HTTP handler. Refusals are
 * checked by their message and by which paths answer 404 afterwards, since an install that stops
 * halfway may leave some routes behind.
 */
#include "server/server/apigroup.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "machinery/apis/meta/v1/option_docs.h"
#include "pkg/api/register.h"
#include "server/authentication/request/anonymous/anonymous.h"
#include "server/authorization/authorizerfactory/builtin.h"
#include "server/endpoints/testing/pods.h"
#include "server/server/genericapiserver.h"

namespace unicorv::server::server {
namespace {

namespace http = base::http;
namespace runtime = machinery::runtime;

// GoogleTest makes a new fixture for each test, so every test starts with a server on which no
// other test has installed a group.
class APIGroupTest : public ::testing::Test {
 protected:
  APIGroupTest() {
    (void)endpoints::testing::PodScope();  // installs the core group
    // The aliasing constructor with an empty owner gives a pointer that owns nothing: the codecs
    // belong to pkg::api and must not be deleted when the last copy goes.
    codecs_ = std::shared_ptr<const runtime::serializer::NegotiatedSerializer>(std::shared_ptr<void>(),
                                                                                &pkg::api::Codecs());
    Config c = NewConfig(codecs_);
    c.LoopbackClientConfig = std::make_shared<client::rest::Config>();
    // With anonymous users let in and everything authorized, Get needs no credentials, and a 404
    // speaks of routing rather than of access.
    c.Authenticator = authentication::request::anonymous::NewAuthenticator();
    c.Authorizer = authorization::authorizerfactory::NewAlwaysAllowAuthorizer();
    server_ = *New(std::move(c).Complete(), "test", EmptyDelegate());
  }

  // The core group's record with no storage. Tests add the storage they need, or overwrite
  // GroupMeta to pose as another group.
  APIGroupInfo Core() {
    auto info = NewDefaultAPIGroupInfo("", pkg::api::Registry(), &pkg::api::Scheme(), &pkg::api::ParameterCodec(),
                                       codecs_);
    return info;
  }

  // Runs one GET through the server's whole handler without a network connection.
  http::ResponseRecorder Get(const std::string& target) {
    auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, target, 11});
    // The tests search the bodies for JSON fragments, so the encoding is pinned here.
    r->msg.set(http::bh::field::accept, "application/json");
    http::ResponseRecorder rec;
    server_->Handler().ServeHTTP(*r, rec);
    return rec;
  }

  std::shared_ptr<const runtime::serializer::NegotiatedSerializer> codecs_;
  std::shared_ptr<GenericAPIServer> server_;
};

// The same record is refused under one prefix and then accepted under another, so only the prefix
// can make the difference.
TEST_F(APIGroupTest, LegacyGroupOnlyUnderAnAllowedPrefix) {
  auto info = Core();
  info.VersionedResourcesStorageMap["v1"]["Pods"] = endpoints::testing::PodStorage();
  EXPECT_EQ(server_->InstallLegacyAPIGroup("/legacy", info).message(),
            "\"/legacy\" is not in the allowed legacy API prefixes: [/api]");
  // The prefix is checked before anything is installed, so the refusal must leave no route behind.
  EXPECT_EQ(Get("/legacy").status, 404);
  ASSERT_TRUE(server_->InstallLegacyAPIGroup("/api", info).ok());
  auto versions = Get("/api");
  EXPECT_EQ(versions.status, 200) << versions.body;
  EXPECT_NE(versions.body.find("\"versions\":[\"v1\"]"), std::string::npos) << versions.body;
  // The mixed-case path is installed lower-cased.
  auto resources = Get("/api/v1");
  EXPECT_EQ(resources.status, 200) << resources.body;
  EXPECT_NE(resources.body.find("\"name\":\"pods\""), std::string::npos) << resources.body;
  EXPECT_EQ(Get("/api/v1/namespaces/default/pods").status, 200);
}

TEST_F(APIGroupTest, NamedGroupNeedsGroupAndVersionAndIsListedEvenWithoutStorage) {
  APIGroupInfo info = Core();
  // The core record's preferred version has an empty group, which is the first thing
  // InstallAPIGroup refuses.
  auto st = server_->InstallAPIGroup(info);
  EXPECT_TRUE(st.message().starts_with("cannot register handler with an empty group for &APIGroupInfo{"))
      << st.message();
  // Two versions with no storage for either, and the second one preferred, so that the preferred
  // version is seen to come from GroupVersion and not from the first of the list.
  info.GroupMeta.GroupVersion = {"example.com", "v2"};
  info.GroupMeta.GroupVersions = {{"example.com", "v1"}, {"example.com", "v2"}};
  // Must exist before the install, which is when the warnings are logged.
  base::testing::LogCapture log;
  ASSERT_TRUE(server_->InstallAPIGroup(info).ok());
  EXPECT_TRUE(log.Has("Skipping API example.com/v1 because it has no resources."));
  EXPECT_TRUE(log.Has("Skipping API example.com/v2 because it has no resources."));
  auto apis = Get("/apis");
  EXPECT_EQ(apis.status, 200);
  // Skipped versions are left out of the list, yet the group keeps its entry and, below, its
  // preferred version.
  EXPECT_NE(apis.body.find("\"name\":\"example.com\",\"versions\":[]"), std::string::npos) << apis.body;
  EXPECT_NE(apis.body.find("\"preferredVersion\":{\"groupVersion\":\"example.com/v2\",\"version\":\"v2\"}"),
            std::string::npos)
      << apis.body;
  auto group = Get("/apis/example.com");
  EXPECT_EQ(group.status, 200);
  EXPECT_NE(group.body.find("\"name\":\"example.com\""), std::string::npos) << group.body;
  // "/apis/" is the list too; "/apisx" is no web service's.
  EXPECT_EQ(Get("/apis/").status, 200);
  EXPECT_EQ(Get("/apisx").status, 404);
}

// The group document of "extensions" names its kind only; any other
// group's is written as the server writes every object.
TEST_F(APIGroupTest, TheExtensionsGroupDocumentCarriesNoVersion) {
  // Both groups go onto the same server. Their names differ, so each gets a document path of its
  // own.
  for (std::string group : {"extensions", "example.com"}) {
    SCOPED_TRACE(group);
    APIGroupInfo info = Core();
    info.GroupMeta.GroupVersion = {group, "v1beta1"};
    info.GroupMeta.GroupVersions = {{group, "v1beta1"}};
    ASSERT_TRUE(server_->InstallAPIGroup(info).ok());
    auto doc = Get("/apis/" + group);
    ASSERT_EQ(doc.status, 200) << doc.body;
    EXPECT_NE(doc.body.find("\"kind\":\"APIGroup\""), std::string::npos) << doc.body;
    // One comparison covers both cases: "apiVersion" must be missing for "extensions" and must be
    // present for "example.com".
    EXPECT_EQ(doc.body.find("\"apiVersion\"") == std::string::npos, group == "extensions") << doc.body;
  }
}

// A version the installer refuses stops the group there: the versions before
// it keep their routes, and no versions document is published for the group.
TEST_F(APIGroupTest, AVersionTheInstallerRefusesStopsTheGroupWithoutDiscovery) {
  auto info = Core();
  // The order matters: versions are installed as listed, so v1 already has its routes when v0 is
  // refused.
  info.GroupMeta.GroupVersions = {{"", "v1"}, {"", "v0"}};
  info.VersionedResourcesStorageMap["v1"]["pods"] = endpoints::testing::PodStorage();
  info.VersionedResourcesStorageMap["v0"]["pods"] = endpoints::testing::PodStorage();
  auto st = server_->InstallLegacyAPIGroup("/api", info);
  EXPECT_TRUE(st.message().starts_with("Unable to setup API &APIGroupInfo{")) << st.message();
  EXPECT_NE(st.message().find("pods"), std::string::npos) << st.message();
  EXPECT_EQ(Get("/api/v1/namespaces/default/pods").status, 200);
  // The versions document is added only after all versions are in, so the early return leaves
  // "/api" itself without a route.
  EXPECT_EQ(Get("/api").status, 404);
}

// The query parameters' texts: the metadata group's option records are
// documented for every group, a group's own option records by its hook.
TEST_F(APIGroupTest, QueryParametersTakeTheMetadataTextsAndTheGroupsOwn) {
  // "labelSelector" clashes on purpose with a text of the metadata group, to show which of the two
  // is used.
  const std::map<std::string, std::string> own = {{"labelSelector", "not the metadata group's text"},
                                                  {"follow", "Keep reading."}};
  auto info = Core();
  info.VersionedResourcesStorageMap["v1"]["pods"] = endpoints::testing::PodStorage();
  // Answers with the same table for whatever type it is asked about, the metadata group's
  // ListOptions included. It hands out the address of `own`, which therefore has to live as long
  // as the hook may be called.
  info.OptionDocs = [&own](const machinery::reflect::TypeInfo*) { return &own; };
  ASSERT_TRUE(server_->InstallLegacyAPIGroup("/api", info).ok());
  // The texts are read from the registered routes themselves, not from a response. Both strings
  // stay empty if the route or the parameter is not found, and the checks at the end then fail.
  std::string label_selector, watch;
  for (const auto& ws : server_->Handler().RESTContainer().RegisteredWebServices()) {
    for (const auto& r : ws->Routes()) {
      if (r.method != "GET" || r.path != "/api/v1/namespaces/{namespace}/pods") continue;
      for (const auto& p : r.params) {
        if (p.name == "labelSelector") label_selector = p.description;
        if (p.name == "watch") watch = p.description;
      }
    }
  }
  // The expected text is looked up, not spelled out, so rewording the metadata docs does not break
  // the test.
  EXPECT_EQ(label_selector,
            machinery::apis::meta::v1::OptionDocsOf(machinery::reflect::TypeOf<machinery::apis::meta::v1::ListOptions>())
                ->at("labelSelector"));
  // The group's own table has no "watch", so a text here shows that the hook did not displace the
  // metadata group's table.
  EXPECT_FALSE(watch.empty());
}

}  // namespace
}  // namespace unicorv::server::server
