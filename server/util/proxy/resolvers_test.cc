/*
 * Runs both resolvers over tables of cases, each with its own in-memory indexers in place of a
 * live cache. Svc and Eps build records under one namespace and name, ItemOf wraps them for the
 * store, and Listers ties the stores to the listers that the resolvers read. A case expects either
 * a URL or an error.
 */
#include "server/util/proxy/resolvers.h"

#include <gtest/gtest.h>

#include "client/tools/cache/store.h"

namespace unicorv::server::util::proxy {
namespace {

namespace cache = ::unicorv::client::tools::cache;
namespace v1 = ::unicorv::pkg::api::v1;
namespace v1listers = ::unicorv::client::listers::core::v1;
namespace runtime = ::unicorv::machinery::runtime;

template <class T>
cache::Item ItemOf(T v) {
  return cache::Item(std::shared_ptr<const runtime::Object>(runtime::MakeObject(std::move(v))));
}

// Keys are namespace and name, and the extra index by namespace matches the way the resolvers look
// up: first the namespace, then the name.
std::shared_ptr<cache::Indexer> NewIndexer() {
  return cache::NewIndexer(cache::MetaNamespaceKeyFunc, {{cache::kNamespaceIndex, cache::MetaNamespaceIndexFunc}});
}

// The cluster IP and the external name are both set whatever the type, so the URL in the result
// shows which field the resolver chose.
v1::Service Svc(const std::string& type, std::vector<std::pair<std::string, int32_t>> ports,
                const std::string& cluster_ip = "10.0.0.8") {
  v1::Service s;
  s.ObjectMeta.Namespace = "ns";
  s.ObjectMeta.Name = "api";
  s.Spec.Type = type;
  s.Spec.ClusterIP = cluster_ip;
  s.Spec.ExternalName = "api.example.test";
  for (auto& [name, port] : ports) {
    v1::ServicePort p;
    p.Name = name;
    p.Port = port;
    s.Spec.Ports.push_back(p);
  }
  return s;
}

// Ready and not ready addresses are kept apart so that a case can offer a subset whose ports fit
// but which has no address to use.
struct Subset {
  std::vector<std::string> ready, not_ready;
  std::vector<std::pair<std::string, int32_t>> ports;
};

// Uses the same namespace and name as Svc, because ResolveEndpoint looks both records up under one
// name. An empty list gives a record without subsets, which is a different case from having no
// record at all.
v1::Endpoints Eps(std::vector<Subset> subsets) {
  v1::Endpoints e;
  e.ObjectMeta.Namespace = "ns";
  e.ObjectMeta.Name = "api";
  for (auto& s : subsets) {
    v1::EndpointSubset ss;
    for (auto& ip : s.ready) ss.Addresses.push_back(v1::EndpointAddress{ip});
    for (auto& ip : s.not_ready) ss.NotReadyAddresses.push_back(v1::EndpointAddress{ip});
    for (auto& [name, port] : s.ports) {
      v1::EndpointPort p;
      p.Name = name;
      p.Port = port;
      ss.Ports.push_back(p);
    }
    e.Subsets.push_back(ss);
  }
  return e;
}

// The indexers are declared before the listers because members are initialised in that order and
// the listers are built from them. Records added to svc and eps afterwards are seen through the
// listers.
struct Listers {
  std::shared_ptr<cache::Indexer> svc = NewIndexer(), eps = NewIndexer();
  v1listers::ServiceLister services{svc, {"", "services"}};
  v1listers::EndpointsLister endpoints{eps, {"", "endpoints"}};
};

TEST(ResolveEndpoint, Cases) {
  struct Case {
    std::string what;
    // nullopt means the record is never stored, so the lister's own lookup error is what comes
    // back.
    std::optional<v1::Service> svc;
    std::optional<v1::Endpoints> eps;
    std::string url;    // expected on success
    std::string error;  // expected message otherwise ("" with url empty: any error)
  } cases[] = {
      {"no service", std::nullopt, std::nullopt, "", ""},
      {"no port 443", Svc("ClusterIP", {{"http", 80}}), Eps({}), "",
       "no service port \"443\" found for service \"api\""},
      {"external name", Svc("ExternalName", {{"https", 443}}), Eps({}), "", "unsupported service type \"ExternalName\""},
      {"no endpoints record", Svc("ClusterIP", {{"https", 443}}), std::nullopt, "", ""},
      {"no subsets", Svc("ClusterIP", {{"https", 443}}), Eps({}), "", "no endpoints available for service \"api\""},
      {"only not ready", Svc("NodePort", {{"https", 443}}), Eps({{{}, {"10.1.0.5"}, {{"https", 8443}}}}), "",
       "no endpoints available for service \"api\""},
      {"port name differs", Svc("ClusterIP", {{"https", 443}}), Eps({{{"10.1.0.4"}, {}, {{"web", 8443}}}}), "",
       "no endpoints available for service \"api\""},
      {"first 443 port's name", Svc("ClusterIP", {{"a", 443}, {"b", 443}}),
       Eps({{{"10.1.0.4"}, {}, {{"b", 9000}, {"a", 8443}}}}), "https://10.1.0.4:8443", ""},
      {"ready subset among others", Svc("LoadBalancer", {{"https", 443}}),
       Eps({{{}, {"10.1.0.5"}, {{"https", 1}}}, {{"10.1.0.4"}, {}, {{"https", 8443}}}}), "https://10.1.0.4:8443", ""},
      {"ipv6 address", Svc("ClusterIP", {{"https", 443}}), Eps({{{"fd00::4"}, {}, {{"https", 8443}}}}),
       "https://[fd00::4]:8443", ""},
  };
  // The resolver picks at random, yet each expected URL is fixed, because the successful cases
  // offer just one ready address with a fitting port. In "ready subset among others" either start
  // leads to the second subset, as the first has no ready address.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so no record carries over from the one before.
    Listers l;
    if (c.svc) ASSERT_TRUE(l.svc->Add(ItemOf(*c.svc)).ok());
    if (c.eps) ASSERT_TRUE(l.eps->Add(ItemOf(*c.eps)).ok());
    auto got = ResolveEndpoint(l.services, l.endpoints, "ns", "api");
    if (!c.url.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.url);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      // Where the error comes from a lister, the case leaves its text open and checks only that
      // the call failed.
      if (!c.error.empty()) EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

// No endpoints are stored here, since ResolveCluster reads the service alone. The "external name"
// case lists no ports and still gets 443, while "no port 443" shows that a ClusterIP service must
// list it.
TEST(ResolveCluster, Cases) {
  struct Case {
    std::string what;
    std::optional<v1::Service> svc;
    std::string url, error;
  } cases[] = {
      {"no service", std::nullopt, "", ""},
      {"headless", Svc("ClusterIP", {{"https", 443}}, "None"), "", "cannot route to service with ClusterIP \"None\""},
      {"cluster ip", Svc("ClusterIP", {{"https", 443}}), "https://10.0.0.8:443", ""},
      {"node port", Svc("NodePort", {{"https", 443}}), "https://10.0.0.8:443", ""},
      {"no port 443", Svc("ClusterIP", {{"http", 80}}), "", "no service port \"443\" found for service \"api\""},
      {"external name", Svc("ExternalName", {}), "https://api.example.test:443", ""},
      {"unknown type", Svc("Other", {{"https", 443}}), "", "unsupported service type \"Other\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listers l;
    if (c.svc) ASSERT_TRUE(l.svc->Add(ItemOf(*c.svc)).ok());
    auto got = ResolveCluster(l.services, "ns", "api");
    if (!c.url.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.url);
    } else {
      // Prints the URL that came back where an error was expected.
      ASSERT_FALSE(got.ok()) << *got;
      if (!c.error.empty()) EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace unicorv::server::util::proxy
