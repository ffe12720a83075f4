// The merged discovery documents and the service resolvers over fed caches.
#include "aggregator/apiserver/handler_apis.h"

#include <gtest/gtest.h>

#include "aggregator/apiserver/resolvers.h"
#include "aggregator/testing/testing.h"
#include "server/endpoints/request/mapper.h"

namespace unicorv::aggregator::apiserver {
namespace {

using aggregator::testing::MakeAPIService;
using aggregator::testing::WithAvailable;

std::vector<std::string> Versions(const machinery::apis::meta::v1::APIGroup& g) {
  std::vector<std::string> out;
  for (const auto& v : g.Versions) out.push_back(v.GroupVersion);
  return out;
}

TEST(Discovery, VersionsByPriorityOnlyAvailableFirstPreferred) {
  auto high = WithAvailable(MakeAPIService("wardle.example", "v2", 100, 15), "True");
  auto low = WithAvailable(MakeAPIService("wardle.example", "v1", 100, 9), "True");
  auto g = ConvertToDiscoveryAPIGroup({low, high});
  ASSERT_TRUE(g);
  EXPECT_EQ(Versions(*g), (std::vector<std::string>{"wardle.example/v2", "wardle.example/v1"}));
  EXPECT_EQ(g->PreferredVersion.GroupVersion, "wardle.example/v2");

  g = ConvertToDiscoveryAPIGroup({low, WithAvailable(high, "False")});
  ASSERT_TRUE(g);
  EXPECT_EQ(Versions(*g), (std::vector<std::string>{"wardle.example/v1"}));
  EXPECT_EQ(g->PreferredVersion.Version, "v1");

  // No condition at all counts as unavailable too.
  EXPECT_FALSE(ConvertToDiscoveryAPIGroup({WithAvailable(low, "Unknown"), MakeAPIService("wardle.example", "v2", 1, 1)}));
}

TEST(Discovery, MergedListOrder) {
  std::vector<apireg::APIService> all = {
      WithAvailable(MakeAPIService("", "v1", 19000, 1), "True"),
      WithAvailable(MakeAPIService("batch", "v1", 17400, 15), "True"),
      WithAvailable(MakeAPIService("apps", "v1beta1", 17800, 1), "True"),
      WithAvailable(MakeAPIService("wardle.example", "v1alpha1", 18000, 1), "False"),
      // A low object does not pull its group down: the best one ranks it.
      WithAvailable(MakeAPIService("batch", "v2alpha1", 10, 9), "True"),
  };
  std::vector<std::string> names;
  for (const auto& g : MergedGroupList(all).Groups) names.push_back(g.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"apiregistration.cvz.internal", "apps", "batch"}));
  EXPECT_EQ(MergedGroupList({}).Groups.size(), 1u);
  EXPECT_EQ(MergedGroupList({}).Groups[0].PreferredVersion.GroupVersion, "apiregistration.cvz.internal/v1beta1");
}

// A group path: the group's record while one version is available, an
// empty 404 while its objects exist but none is, the delegate once none is
// left.
TEST(Discovery, GroupHandlerAnswersByWhatTheCacheHolds) {
  aggregator::testing::Caches caches;
  auto mapper = ::unicorv::server::endpoints::request::NewRequestContextMapper();
  base::http::Handler delegate = [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    (void)w.Send(base::http::PlainError(404, "from the delegate"));
  };
  auto h = ::unicorv::server::endpoints::request::WithRequestContext(
      NewAPIGroupHandler("wardle.example", caches.APIServices().Lister(), mapper, delegate), mapper);
  auto get = [&] {
    auto r = base::http::MakeServerRequest(base::http::Request{base::http::bh::verb::get, "/apis/wardle.example", 11});
    base::http::ResponseRecorder rec;
    h(*r, rec);
    return rec;
  };

  caches.Put(WithAvailable(MakeAPIService("wardle.example", "v1", 100, 9), "True"));
  caches.Put(WithAvailable(MakeAPIService("other.example", "v1", 100, 9), "True"));
  auto served = get();
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_NE(served.body.find(R"("preferredVersion":{"groupVersion":"wardle.example/v1")"), std::string::npos) << served.body;

  caches.Put(WithAvailable(MakeAPIService("wardle.example", "v1", 100, 9), "False"));
  auto none = get();
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "\n");

  caches.Drop("v1.wardle.example");
  auto gone = get();
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "from the delegate\n");
}

TEST(Resolvers, EndpointAndClusterRouting) {
  aggregator::testing::Caches caches;
  auto services = caches.core->Core().V1().Services().Lister();
  auto endpoints = caches.core->Core().V1().Endpoints().Lister();
  auto by_endpoint = NewEndpointServiceResolver(services, endpoints);
  auto by_cluster = NewClusterIPServiceResolver(services);

  EXPECT_FALSE(by_endpoint->ResolveEndpoint("wardle", "api").ok());
  EXPECT_FALSE(by_cluster->ResolveEndpoint("wardle", "api").ok());

  caches.PutService("wardle", "api", "ClusterIP");
  caches.PutEndpoints("wardle", "api", {}, {"10.1.0.5"});
  auto none = by_endpoint->ResolveEndpoint("wardle", "api");
  EXPECT_EQ(none.status().message(), "no endpoints available for service \"api\"");
  EXPECT_EQ(*by_cluster->ResolveEndpoint("wardle", "api"), "https://10.0.0.8:443");

  caches.PutEndpoints("wardle", "api", {"10.1.0.4"}, {"10.1.0.5"});
  EXPECT_EQ(*by_endpoint->ResolveEndpoint("wardle", "api"), "https://10.1.0.4:8443");

  caches.PutService("wardle", "api", "Headless");
  EXPECT_EQ(by_endpoint->ResolveEndpoint("wardle", "api").status().message(), "unsupported service type \"Headless\"");
}

}  // namespace
}  // namespace unicorv::aggregator::apiserver
