// Services over the real store: the main path never writes the status and
// "status" never the spec, and an export shows a service as one to be made
// anew, its address and node ports left for the new cluster to choose.
#include "pkg/registry/core/service/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/service/strategy.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::service::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace runtime = ::unicorv::machinery::runtime;
namespace rest = ::unicorv::server::registry::rest;
namespace api = ::unicorv::pkg::api;

// Builds a one-port service in "ns", the namespace of the fixture's context. A node_port of 0
// means that none is set.
api::Service Svc(const std::string& name, const std::string& type, const std::string& ip, int32_t node_port = 0) {
  api::Service s;
  s.ObjectMeta.Name = name;
  s.ObjectMeta.Namespace = "ns";
  s.Spec.Type = type;
  s.Spec.ClusterIP = ip;
  s.Spec.SessionAffinity = "None";
  s.Spec.Ports = {{"http", "TCP", 80, api::IntOrString::FromInt(8080), node_port}};
  return s;
}

// One ingress entry with just an address, so that two statuses can be told apart by their address
// alone.
api::LoadBalancerStatus Ingress(const std::string& ip) {
  api::LoadBalancerStatus lb;
  lb.Ingress = {{ip, ""}};
  return lb;
}

// Each test gets its own store, since the framework makes a new fixture object per test. Create
// and Put return plain services, so that the tests can compare fields directly.
class ServiceStorageTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may dereference the stores
  // in s_ without checking them.
  void SetUp() override {
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto s = NewREST(hoard_.options());
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    s_ = *s;
  }
  // Uses EXPECT because the fatal ASSERT macros need a function returning void. With no object in
  // the answer an empty service is returned, and the caller's own comparisons then fail.
  api::Service Create(const api::Service& svc) {
    auto [out, err] = s_.Service->Create(ctx_, runtime::MakeObject(svc), false);
    EXPECT_FALSE(err) << err.Text();
    return out ? *out->As<api::Service>() : api::Service{};
  }
  // A template because the main and the status store are different types; the path passed in
  // decides which update strategy runs.
  template <class U>
  api::Service Put(const U& path, const api::Service& svc) {
    rest::UpdateResult res = registrytest::Put(path, ctx_, svc);
    EXPECT_FALSE(res.err) << res.err.Text();
    return res.object ? *res.object->As<api::Service>() : api::Service{};
  }

  registrytest::Hoard hoard_;
  ServiceStorage s_;
  const registrytest::Context ctx_ = registrytest::NamespaceContext("ns");
};

// Both updates change the spec and the status at once. Each path must take its own half and
// restore the other from the stored object.
TEST_F(ServiceStorageTest, SpecAndStatusAreWrittenByTheirOwnPaths) {
  api::Service in = Svc("web", "ClusterIP", "10.0.0.5");
  // A status sent with a create has to be dropped, so it is set here to something other than the
  // default.
  in.Status.LoadBalancer = Ingress("1.2.3.4");
  api::Service made = Create(in);
  EXPECT_EQ(made.Status, api::ServiceStatus{}) << "a new service has no status";

  // Starts from the returned object rather than from the input, so that it carries the metadata
  // the store filled in.
  api::Service spec = made;
  spec.Spec.Ports[0].TargetPort = api::IntOrString::FromInt(9090);
  spec.Status.LoadBalancer = Ingress("5.6.7.8");
  api::Service after = Put(*s_.Service, spec);
  EXPECT_EQ(after.Spec.Ports[0].TargetPort, api::IntOrString::FromInt(9090));
  EXPECT_EQ(after.Status, api::ServiceStatus{}) << "the main path keeps the stored status";

  api::Service status = after;
  status.Status.LoadBalancer = Ingress("5.6.7.8");
  status.Spec.Ports[0].TargetPort = api::IntOrString::FromInt(1);
  after = Put(*s_.Status, status);
  EXPECT_EQ(after.Status.LoadBalancer, Ingress("5.6.7.8"));
  EXPECT_EQ(after.Spec.Ports[0].TargetPort, api::IntOrString::FromInt(9090)) << "\"status\" keeps the stored spec";
}

// Each row stores a service, gives it a status and exports it. The rows cover the address, the
// node ports and the exact flag, and every export must come back without a status.
TEST_F(ServiceStorageTest, ExportLeavesAddressAndNodePortsToTheNewCluster) {
  struct Case {
    const char* name;
    api::Service svc;
    bool exact;
    std::string want_ip;
    int32_t want_node_port;
  };
  // Only the type separates the third and fourth rows: 30001 on a NodePort service becomes 0,
  // while 30002 on a load balancer is kept. The names differ because all rows share one store and
  // namespace.
  const Case cases[] = {
      {"a cluster address is hidden", Svc("a", "ClusterIP", "10.0.0.5"), false, "<unknown>", 0},
      {"a headless service stays headless", Svc("b", "ClusterIP", "None"), false, "None", 0},
      {"node ports of a node port service are cleared", Svc("c", "NodePort", "10.0.0.6", 30001), false, "<unknown>",
       0},
      {"node ports of a load balancer are kept", Svc("d", "LoadBalancer", "10.0.0.7", 30002), false, "<unknown>",
       30002},
      {"an exact export keeps address and node ports", Svc("e", "NodePort", "10.0.0.8", 30003), true, "10.0.0.8",
       30003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::Service made = Create(c.svc);
    // Create drops the status, so it has to be written through the status path. Without this step
    // the final check for an empty status would hold even if the export cleared nothing.
    made.Status.LoadBalancer = Ingress("1.2.3.4");
    ASSERT_EQ(Put(*s_.Status, made).Status.LoadBalancer, Ingress("1.2.3.4"));
    auto [out, err] = s_.Service->Export(ctx_, c.svc.ObjectMeta.Name, {.Export = true, .Exact = c.exact});
    ASSERT_FALSE(err) << err.Text();
    const api::Service& exported = *out->As<api::Service>();
    EXPECT_EQ(exported.Spec.ClusterIP, c.want_ip);
    EXPECT_EQ(exported.Spec.Ports[0].NodePort, c.want_node_port);
    EXPECT_EQ(exported.Status, api::ServiceStatus{});
  }
}

// Services select on their labels, name and namespace, and on no field of
// their spec.
TEST(ServiceSelection, LabelsNameAndNamespaceOnly) {
  // These checks run on an object in memory and need no store, which is why the fixture is not
  // used.
  api::Service web = Svc("web", "ClusterIP", "10.0.0.1");
  web.ObjectMeta.Labels = {{"tier", "front"}};
  runtime::Object obj = runtime::Object::From(web);
  struct Case {
    std::string labels, fields;
    bool want;
  };
  // The last row is the telling one: the service does have type ClusterIP, yet the selector does
  // not match, because spec.type is not among the selectable fields.
  for (const Case& c : {
           Case{"tier=front", "", true},
           Case{"tier=back", "", false},
           Case{"", "metadata.name=web", true},
           Case{"", "metadata.namespace=other", false},
           Case{"", "spec.type=ClusterIP", false},
       }) {
    auto pred = service::MatchServices(*machinery::labels::Parse(c.labels),
                                       machinery::fields::ParseSelectorOrDie(c.fields));
    // The result keeps an error apart from a plain mismatch, so a row that wants false must still
    // come back ok.
    auto got = pred.Matches(obj);
    ASSERT_TRUE(got.ok()) << c.labels << c.fields;
    EXPECT_EQ(*got, c.want) << c.labels << c.fields;
  }
  // An object of another type is an error rather than a mismatch, and carries the message given to
  // GetAttrs.
  runtime::Object pod = runtime::Object::From(api::Pod{});
  EXPECT_EQ(service::GetAttrs()(pod).status().message(), "given object is not a service");
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::service::storage
