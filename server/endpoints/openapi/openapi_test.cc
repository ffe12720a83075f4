#include "server/endpoints/openapi/openapi.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/types.h"

namespace unicorv::server::endpoints::openapi {
namespace {

TEST(OpenAPITest, OperationIDsAndTags) {
  struct Case {
    std::string op, path, id, tag;
  };
  const std::vector<Case> cases = {
      {"listNamespacedPod", "/api/v1/namespaces/{namespace}/pods", "listCoreV1NamespacedPod", "core_v1"},
      {"deletecollectionNamespacedPod", "/api/v1/namespaces/{namespace}/pods", "deleteCoreV1CollectionNamespacedPod",
       "core_v1"},
      {"createClusterRole", "/apis/rbac.authorization.cvz.internal/v1beta1/clusterroles",
       "createRbacAuthorizationV1beta1ClusterRole", "rbacAuthorization_v1beta1"},
      {"getAPIGroup", "/apis/apps", "getAppsAPIGroup", "apps"},
      {"getAPIVersions", "/api", "getCoreAPIVersions", "core"},
      {"getAPIVersions", "/apis", "getAPIVersions", "apis"},
      {"getCodeVersion", "/version", "getCodeVersion", "version"},
  };
  for (const Case& c : cases) {
    auto r = GetOperationIDAndTags(c.op, c.path);
    ASSERT_TRUE(r.ok()) << c.op;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->tags, std::vector<std::string>{c.tag});
  }
  // The document cannot be built without a verb: the error names the route.
  auto bad = GetOperationIDAndTags("frobnicatePod", "/api/v1/pods");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "operation names should start with a verb. Cannot determine operation verb from frobnicatePod");
  EXPECT_EQ(ToValidOperationID("9a-b_c.d", true), "AB_cD");
}

TEST(OpenAPITest, DefinitionNamesAndKinds) {
  machinery::runtime::Scheme scheme;
  scheme.AddKnownTypeWithName<machinery::apis::meta::v1::Status>({"extensions", "v1beta1", "Status"});
  scheme.AddKnownTypeWithName<machinery::apis::meta::v1::Status>({"apps", "v1beta1", "Status"});
  scheme.AddKnownTypeWithName<machinery::apis::meta::v1::Status>({"apps", "v1", "Status"});
  DefinitionNamer namer(scheme, [](const machinery::reflect::TypeInfo* t) { return "internal.cvz.meta/v1." + t->name; });
  auto d = namer.GetDefinitionName("internal.cvz.meta/v1.Status");
  EXPECT_EQ(d.name, "meta.cvz.internal.v1.Status");
  ASSERT_TRUE(d.extensions);
  auto list = d.extensions->Find("x-corvane-group-version-kind")->as_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Find("group")->as_string(), "apps");
  EXPECT_EQ(list[0].Find("version")->as_string(), "v1");
  EXPECT_EQ(list[2].Find("group")->as_string(), "extensions");
  d = namer.GetDefinitionName("plain/name/here");
  EXPECT_EQ(d.name, "plain.name.here");
  EXPECT_FALSE(d.extensions);
}

}  // namespace
}  // namespace unicorv::server::endpoints::openapi
