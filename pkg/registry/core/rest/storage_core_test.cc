// The core storage over the real store: services get their addresses and
// node ports and give them back, and a second construction over the same
// store (a restart) sees what the first took and is put right by the
// repair passes.
#include "pkg/registry/core/rest/storage_core.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/file.h"
#include "base/waiting_executor.h"
#include "base/http/test_util.h"
#include "machinery/api/meta/accessor.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/apis/autoscaling/types.h"
#include "pkg/api/validation/mount_options.h"
#include "pkg/features/feature_gate.h"
#include "pkg/features/features.h"
#include "pkg/registry/core/service/ipallocator/allocator.h"
#include "pkg/registry/core/service/portallocator/allocator.h"
#include "pkg/registry/core/service/portallocator/controller/repair.h"
#include "pkg/registry/core/corestore/target.h"
#include "pkg/registry/core/service/rest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::rest {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace api = ::unicorv::pkg::api;
namespace runtime = ::unicorv::machinery::runtime;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace storagebackend = ::unicorv::server::storage::storagebackend;
using registrytest::Code;

// Gives every resource the same store configuration and reports no backends, so a component list
// built from it would hold just the controller manager and the scheduler.
class FakeStorageFactory final : public server::server::storage::StorageFactory {
 public:
  explicit FakeStorageFactory(std::shared_ptr<const storagebackend::Config> c) : config_(std::move(c)) {}
  std::vector<server::server::storage::Backend> Backends() const override { return {}; }
  // The resource asked for is ignored. Copying the shared configuration on each call lets several
  // providers in one test work over the same store.
  base::Result<storagebackend::Config> NewConfig(const machinery::runtime::schema::GroupResource&) const override {
    return *config_;
  }
  std::string ResourcePrefix(const machinery::runtime::schema::GroupResource& gr) const override {
    return gr.Resource;
  }

 private:
  std::shared_ptr<const storagebackend::Config> config_;
};

// An empty ports list stands for the default port, so this helper cannot make a service without
// ports. A node port of 0 leaves the choice to the allocator for the types that are given one.
api::Service NewService(const std::string& name, const std::string& type, std::vector<api::ServicePort> ports = {}) {
  api::Service s;
  s.ObjectMeta.Name = name;
  s.Spec.Type = type;
  s.Spec.SessionAffinity = "None";
  if (ports.empty()) ports = {{"", "TCP", 80, api::IntOrString::FromInt(8080), 0}};
  s.Spec.Ports = std::move(ports);
  // The type points at an outside name instead of a cluster address, so the helper fills in one to
  // make the service valid.
  if (type == "ExternalName") s.Spec.ExternalName = "db.example.com";
  return s;
}

// One "process": the core storage and both repair loops.
struct Process {
  // Holds the resource map that the helpers below look into. Both repair loops are built from this
  // member's lister and range records, so they act on the same state the services use.
  LegacyRESTStorage storage;
  std::unique_ptr<service::ipallocator::controller::Repair> ip_repair;
  std::unique_ptr<service::portallocator::controller::Repair> port_repair;

  // A dynamic_cast to a reference throws std::bad_cast when the storage lacks the interface, so a
  // path that loses a capability fails the test loudly instead of handing out a null pointer.
  const registryrest::Creater& creater() const {
    return dynamic_cast<const registryrest::Creater&>(*storage.Resources.at("services"));
  }
  const service::REST& services() const { return dynamic_cast<const service::REST&>(*storage.Resources.at("services")); }
  registryrest::ObjectResult Create(const api::Service& s) const {
    return creater().Create(registrytest::NamespaceContext("ns"), runtime::MakeObject(s), false);
  }
  // A failed read is recorded without stopping the test and yields an empty service, so the checks
  // that follow it may fail as well; the first message is the one to look at.
  api::Service Get(const std::string& name) const {
    auto [obj, err] = services().Get(registrytest::NamespaceContext("ns"), name, {});
    EXPECT_FALSE(err) << err.Text();
    return obj ? *obj->As<api::Service>() : api::Service{};
  }
  // The object goes in whole, with the resource version it was read with. A copy taken before
  // another write is therefore refused with 409, which some tests provoke on purpose.
  registryrest::UpdateResult Update(const api::Service& s) const {
    return services().Update(registrytest::NamespaceContext("ns"), s.ObjectMeta.Name,
                             *registryrest::DefaultUpdatedObjectInfo(runtime::MakeObject(s), &api::Scheme()));
  }
  // Addresses and node ports as the store records them.
  int64_t UsedIPs() const {
    // A fresh range is rebuilt from the stored record on each call, so the count also shows what a
    // repair pass did or what a test wrote into the record directly, not just what this process
    // allocated.
    auto [rec, err] = storage.ServiceClusterIPAllocator->Get();
    return (*service::ipallocator::Range::NewFromSnapshot(rec))->Used();
  }
  int64_t UsedPorts() const {
    auto [rec, err] = storage.ServiceNodePortAllocator->Get();
    return (*service::portallocator::PortAllocator::NewFromSnapshot(rec))->Used();
  }
  bool PortTaken(int64_t port) const {
    // Answers for a single port, which tells apart two changes that leave the total alike, such as
    // one port being swapped for another.
    auto [rec, err] = storage.ServiceNodePortAllocator->Get();
    return (*service::portallocator::PortAllocator::NewFromSnapshot(rec))->Has(port);
  }
};

class CoreStorageTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a store
  // that did not start.
  void SetUp() override { ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString(); }

  // Builds a new provider over the fixture's store each time. A second call within a test
  // therefore acts as a restart: nothing but the stored data carries over. It returns null when
  // the build fails, so callers assert on the pointer before using it.
  std::unique_ptr<Process> Start(pod::rest::ProxyHandlerFactory proxy = {}) {
    LegacyRESTStorageProvider p;
    p.ProxyHandlers = std::move(proxy);
    p.StorageFactory = std::make_shared<FakeStorageFactory>(hoard_.config());
    p.ServiceIPRange = machinery::util::net::ParseCIDR("10.0.0.0/29")->net;  // 6 addresses
    // Both ends are included, which makes five node ports. The exhaustion step and the
    // refused-create test count on exactly that number, so widening the range would change what
    // they prove.
    p.ServiceNodePortRange = machinery::util::net::ParsePortRangeOrDie("30000-30004");
    auto built = p.NewLegacyRESTStorage(hoard_.options(true));
    EXPECT_TRUE(built.ok()) << built.status().ToString();
    if (!built.ok()) return nullptr;
    auto proc = std::make_unique<Process>();
    proc->storage = std::move(*built);
    // The three-minute interval plays no part here, because the tests call RunOnce themselves. The
    // lister and the record come from the storage built above, and the range must be the one given
    // to the provider.
    proc->ip_repair = std::make_unique<service::ipallocator::controller::Repair>(
        std::chrono::minutes(3), proc->storage.Services, *p.ServiceIPRange, proc->storage.ServiceClusterIPAllocator);
    proc->port_repair = std::make_unique<service::portallocator::controller::Repair>(
        std::chrono::minutes(3), proc->storage.Services, p.ServiceNodePortRange,
        proc->storage.ServiceNodePortAllocator);
    // What the server does before it serves.
    EXPECT_FALSE(proc->ip_repair->RunOnce());
    EXPECT_FALSE(proc->port_repair->RunOnce());
    return proc;
  }

  registrytest::Hoard hoard_;
};

// One long chain in which each count builds on the steps before it. The used addresses go 1, 2, 3,
// 4, 3, 4 and the used node ports 1, 3, 0, so adding or moving a step means working out the later
// numbers again.
TEST_F(CoreStorageTest, ServicesTakeAndGiveBackAddressesAndPorts) {
  auto p = Start();
  ASSERT_TRUE(p);
  auto [web, err] = p->Create(NewService("web", "ClusterIP"));
  ASSERT_FALSE(err) << err.Text();
  auto ip = machinery::util::net::ParseIP(web->As<api::Service>()->Spec.ClusterIP);
  ASSERT_TRUE(ip);
  // The address was left to the server, so the test can check only that it lies in the range, not
  // which one it is.
  EXPECT_TRUE(machinery::util::net::ParseCIDR("10.0.0.0/29")->net.Contains(*ip));

  api::Service headless = NewService("headless", "ClusterIP");
  headless.Spec.ClusterIP = "None";
  ASSERT_FALSE(p->Create(headless).second);
  ASSERT_FALSE(p->Create(NewService("ext", "ExternalName")).second);
  // Just "web" holds an address. The cluster IP "None" asks for no address at all, and an
  // ExternalName service is not given one.
  EXPECT_EQ(p->UsedIPs(), 1);

  // One node port for a port number served over two protocols.
  auto [dns, derr] = p->Create(NewService("dns", "NodePort", {{"tcp", "TCP", 53, api::IntOrString::FromInt(53), 0},
                                                              {"udp", "UDP", 53, api::IntOrString::FromInt(53), 0}}));
  ASSERT_FALSE(derr) << derr.Text();
  const auto& ports = dns->As<api::Service>()->Spec.Ports;
  EXPECT_NE(ports[0].NodePort, 0);
  EXPECT_EQ(ports[0].NodePort, ports[1].NodePort);
  // Both entries use port number 53 with node port 0, and the second takes over the number chosen
  // for the first. One port is counted, not two.
  EXPECT_EQ(p->UsedPorts(), 1);

  // A requested node port outside the range: 422, and the address taken
  // earlier in the request is free again.
  api::Service bad = NewService("bad", "NodePort", {{"", "TCP", 80, api::IntOrString::FromInt(80), 31000}});
  // 31000 lies outside 30000-30004. The request wants a cluster address as well, so it also shows
  // whether an address survives a failure over ports.
  auto [b, berr] = p->Create(bad);
  EXPECT_EQ(Code(berr), 422) << berr.Text();
  // The port is shown as the number it is.
  EXPECT_NE(berr.Text().find("spec.ports[0].nodePort: Invalid value: 31000: "), std::string::npos) << berr.Text();
  // The two addresses are those of "web" and "dns"; a leak from the refused service would make it
  // 3.
  EXPECT_EQ(p->UsedIPs(), 2);

  // A load balancer with node-local traffic gets its health-check port from
  // the same range, inside the request's port operation.
  api::Service lb = NewService("lb", "LoadBalancer");
  lb.Spec.ExternalTrafficPolicy = "Local";
  auto [lbo, lberr] = p->Create(lb);
  ASSERT_FALSE(lberr) << lberr.Text();
  EXPECT_NE(lbo->As<api::Service>()->Spec.HealthCheckNodePort, 0);
  // One port from "dns" plus two from "lb", its node port and its health-check port.
  EXPECT_EQ(p->UsedPorts(), 3);

  // Exhaustion: two ports left, three asked for; nothing stays taken.
  auto [full, ferr] = p->Create(NewService("full", "NodePort", {{"a", "TCP", 1, api::IntOrString::FromInt(1), 0},
                                                                {"b", "TCP", 2, api::IntOrString::FromInt(2), 0},
                                                                {"c", "TCP", 3, api::IntOrString::FromInt(3), 0}}));
  // The first two entries can take the last two of the five ports and the third finds none. A full
  // range is reported as a server error, 500, where a bad requested port gave 422.
  EXPECT_EQ(Code(ferr), 500);
  EXPECT_NE(ferr.Text().find("failed to allocate a nodePort: range is full"), std::string::npos) << ferr.Text();
  EXPECT_EQ(p->UsedPorts(), 3);
  // "web", "dns" and "lb" hold the three addresses; the failed service had to give its own back.
  EXPECT_EQ(p->UsedIPs(), 3);

  // NodePort to ClusterIP: the node port goes once the write succeeded.
  api::Service to_cluster = p->Get("dns");
  // Remembered before the ports are zeroed, since afterwards neither the request nor the stored
  // service shows which number to look for.
  const int64_t dns_port = to_cluster.Spec.Ports[0].NodePort;
  to_cluster.Spec.Type = "ClusterIP";
  for (auto& port : to_cluster.Spec.Ports) port.NodePort = 0;
  auto up = p->Update(to_cluster);
  ASSERT_FALSE(up.err) << up.err.Text();
  EXPECT_FALSE(p->PortTaken(dns_port));

  // LoadBalancer to ClusterIP: the health-check port is given back too.
  api::Service lb_now = p->Get("lb");
  const int64_t hc = lb_now.Spec.HealthCheckNodePort;
  lb_now.Spec.Type = "ClusterIP";
  lb_now.Spec.ExternalTrafficPolicy.clear();
  // Only the ordinary node ports are cleared. The health-check port is left in the request, so
  // finding 0 in the stored service below shows that the server removed it.
  for (auto& port : lb_now.Spec.Ports) port.NodePort = 0;
  auto up2 = p->Update(lb_now);
  ASSERT_FALSE(up2.err) << up2.err.Text();
  EXPECT_FALSE(p->PortTaken(hc));
  EXPECT_EQ(p->Get("lb").Spec.HealthCheckNodePort, 0);
  // "dns" gave up its one port earlier and "lb" has now given up both of its own, so the range is
  // empty.
  EXPECT_EQ(p->UsedPorts(), 0);

  // ExternalName to ClusterIP gains an address.
  api::Service ext = p->Get("ext");
  ext.Spec.Type = "ClusterIP";
  ext.Spec.ExternalName.clear();
  auto up3 = p->Update(ext);
  ASSERT_FALSE(up3.err) << up3.err.Text();
  EXPECT_FALSE(up3.object->As<api::Service>()->Spec.ClusterIP.empty());
  // Addresses are held by "web", "dns", "lb" and now "ext". Turning a service into ClusterIP kept
  // the addresses of "dns" and "lb".
  EXPECT_EQ(p->UsedIPs(), 4);

  auto del = p->services().Delete(registrytest::NamespaceContext("ns"), "web", nullptr);
  ASSERT_FALSE(del.err) << del.err.Text();
  EXPECT_EQ(p->UsedIPs(), 3);

  // A service held by a finalizer keeps its address until it is removed.
  api::Service held = NewService("held", "ClusterIP");
  held.ObjectMeta.Finalizers = {"example.com/hold"};
  ASSERT_FALSE(p->Create(held).second);
  EXPECT_EQ(p->UsedIPs(), 4);
  auto marked = p->services().Delete(registrytest::NamespaceContext("ns"), "held", nullptr);
  ASSERT_FALSE(marked.err) << marked.err.Text();
  // The finalizer turns the delete into a mark on the object. The service still exists, so its
  // address must not go to another one: "dns", "lb", "ext" and "held" make up the 4.
  EXPECT_FALSE(marked.deleted_immediately);
  EXPECT_EQ(p->UsedIPs(), 4);
}

// A service that keeps needing its health-check port keeps that port: a
// change is refused and takes nothing; an update into another namespace is
// a conflict.
TEST_F(CoreStorageTest, HealthCheckPortAndNamespaceOfAnUpdate) {
  auto p = Start();
  ASSERT_TRUE(p);
  api::Service lb = NewService("lb", "LoadBalancer");
  lb.Spec.ExternalTrafficPolicy = "Local";
  auto [made, err] = p->Create(lb);
  ASSERT_FALSE(err) << err.Text();
  api::Service now = *made->As<api::Service>();
  // Two at this point, the node port and the health-check port. It is taken as the baseline so
  // that the check after the refusal does not depend on the numbers chosen.
  const int64_t used = p->UsedPorts();

  api::Service moved = now;
  // Either branch gives a number inside the range that differs from the current one, so the
  // refusal can be about the change itself and not about the range.
  moved.Spec.HealthCheckNodePort = now.Spec.HealthCheckNodePort == 30000 ? 30001 : 30000;
  // Asking again for the first port and adding a second one gives the update node ports to
  // allocate. Without that, an unchanged count after the refusal would say nothing about ports
  // being given back.
  moved.Spec.Ports[0].NodePort = 0;
  moved.Spec.Ports[0].Name = "http";
  moved.Spec.Ports.push_back({"extra", "TCP", 81, api::IntOrString::FromInt(81), 0});
  auto refused = p->Update(moved);
  EXPECT_EQ(Code(refused.err), 422);
  EXPECT_NE(refused.err.Text().find("spec.healthCheckNodePort: Invalid value: " +
                                    std::to_string(moved.Spec.HealthCheckNodePort) + ": cannot change healthCheckNodePort"),
            std::string::npos)
      << refused.err.Text();
  EXPECT_EQ(p->UsedPorts(), used);
  // The count alone would miss a swap of one port for another, so the stored value is compared
  // too.
  EXPECT_EQ(p->Get("lb").Spec.HealthCheckNodePort, now.Spec.HealthCheckNodePort);

  api::Service elsewhere = now;
  // The request context still names "ns", so object and request disagree about the namespace.
  elsewhere.ObjectMeta.Namespace = "other";
  EXPECT_EQ(Code(p->Update(elsewhere).err), 409);
}

// The older annotation form of node-local traffic keeps its health-check
// port in an annotation too; an update that keeps the node ports moves
// none, one whose write fails gives up none, and a delete gives back the
// node port and the health-check port.
TEST_F(CoreStorageTest, NodePortsFollowUpdatesTheStoreTakesAndDeletes) {
  auto p = Start();
  ASSERT_TRUE(p);
  api::Service lb = NewService("lb", "LoadBalancer");
  lb.ObjectMeta.Annotations[api::kBetaAnnotationExternalTraffic] = "OnlyLocal";
  auto [made, err] = p->Create(lb);
  ASSERT_FALSE(err) << err.Text();
  // Kept exactly as the create returned it. Once the relabelling below has written a newer
  // version, this copy is out of date, which is what the refused update further down needs.
  const api::Service created = *made->As<api::Service>();
  // In the annotation form the spec field stays 0 and the number is held as text in an annotation,
  // hence the conversion below.
  EXPECT_EQ(created.Spec.HealthCheckNodePort, 0);
  auto hc = created.ObjectMeta.Annotations.find(api::kBetaAnnotationHealthCheckNodePort);
  ASSERT_NE(hc, created.ObjectMeta.Annotations.end());
  const int64_t hc_port = std::stoll(hc->second);
  const int64_t node_port = created.Spec.Ports[0].NodePort;
  EXPECT_TRUE(p->PortTaken(hc_port));
  EXPECT_TRUE(p->PortTaken(node_port));
  EXPECT_EQ(p->UsedPorts(), 2);

  // Same node ports, new labels: nothing taken, nothing given back.
  api::Service relabelled = p->Get("lb");
  relabelled.ObjectMeta.Labels["tier"] = "web";
  auto kept = p->Update(relabelled);
  ASSERT_FALSE(kept.err) << kept.err.Text();
  // Comparing the number matters as much as the count: a port given back and another one taken
  // would leave the count at 2.
  EXPECT_EQ(kept.object->As<api::Service>()->Spec.Ports[0].NodePort, node_port);
  EXPECT_EQ(p->UsedPorts(), 2);

  // To ClusterIP from a stale copy: the store refuses it, so the node port
  // it would have given up stays taken.
  api::Service stale = created;
  stale.Spec.Type = "ClusterIP";
  // Both annotations go along with the type, so nothing but the old version of the copy should
  // stand in the way of this update.
  stale.ObjectMeta.Annotations.erase(api::kBetaAnnotationExternalTraffic);
  stale.ObjectMeta.Annotations.erase(api::kBetaAnnotationHealthCheckNodePort);
  for (auto& port : stale.Spec.Ports) port.NodePort = 0;
  auto refused = p->Update(stale);
  EXPECT_EQ(Code(refused.err), 409) << refused.err.Text();
  // Giving the port back before the store had accepted the write would leave a live service with a
  // port that others could be assigned.
  EXPECT_TRUE(p->PortTaken(node_port));
  EXPECT_EQ(p->UsedPorts(), 2);

  // Deleted without an endpoints object: a plain success, and both ports
  // and the address are free again.
  const int64_t ips = p->UsedIPs();
  auto del = p->services().Delete(registrytest::NamespaceContext("ns"), "lb", nullptr);
  ASSERT_FALSE(del.err) << del.err.Text();
  ASSERT_TRUE(del.object);
  const auto* status = del.object->As<metav1::Status>();
  // This delete answers with a Status object rather than the service, so a cast to the service
  // type would find nothing here.
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Status_, metav1::kStatusSuccess);
  EXPECT_EQ(p->UsedPorts(), 0);
  // Compared with the count taken just before the delete, so the check holds however many other
  // addresses are in use.
  EXPECT_EQ(p->UsedIPs(), ips - 1);
}

// A type that is given no node ports may still hold the ones its client
// asked for: an update keeps them taken, so no other service gets them.
TEST_F(CoreStorageTest, NodePortsAskedForByAnExternalNameServiceOutliveItsUpdates) {
  auto p = Start();
  ASSERT_TRUE(p);
  // The port is asked for by number. With 0, a service of this type would be given none, and there
  // would be nothing for the updates to keep.
  auto [made, err] = p->Create(NewService("ext", "ExternalName", {{"", "TCP", 80, api::IntOrString::FromInt(80), 30002}}));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(p->PortTaken(30002));

  api::Service relabelled = p->Get("ext");
  relabelled.ObjectMeta.Labels["tier"] = "db";
  auto same = p->Update(relabelled);
  ASSERT_FALSE(same.err) << same.err.Text();
  EXPECT_TRUE(p->PortTaken(30002));
  // 30002 is inside the range, so the 422 can come only from the port still being held by "ext".
  auto [other, oerr] = p->Create(NewService("np", "NodePort", {{"", "TCP", 80, api::IntOrString::FromInt(80), 30002}}));
  EXPECT_EQ(Code(oerr), 422) << (oerr ? oerr.Text() : "created");

  // Moved to another requested port: the new one is taken, the old one
  // given back once the write succeeded.
  api::Service moved = p->Get("ext");
  moved.Spec.Ports[0].NodePort = 30003;
  auto out = p->Update(moved);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_TRUE(p->PortTaken(30003));
  EXPECT_FALSE(p->PortTaken(30002));
  // Just 30003 is left: the refused "np" holds nothing and the old port has been returned.
  EXPECT_EQ(p->UsedPorts(), 1);
}

// Node-local traffic handling is a feature: off, a load balancer asking for
// node-local traffic gets no health-check port and the traffic fields are
// not checked against the type.
TEST_F(CoreStorageTest, NodeLocalTrafficHandlingFollowsItsFeatureGate) {
  auto& gate = pkg::features::ProcessFeatureGate();
  // Read before the loop changes anything, so the value put back is the one this test found and
  // not an assumed default.
  const bool was = gate.Enabled(pkg::features::kExternalTrafficLocalOnly);
  // The gate is shared by the whole process. A destructor puts it back even when an ASSERT leaves
  // the test early, so later tests do not inherit the last value set in the loop.
  struct Restore {
    bool was;
    ~Restore() { (void)pkg::features::ProcessFeatureGate().Set(fmt::format("AllowExtTrafficLocalEndpoints={}", was)); }
  } restore{was};
  // Started once, before the gate is switched. The different results in the loop show that the
  // setting is read when a service is created, not when the storage is built.
  auto p = Start();
  ASSERT_TRUE(p);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    ASSERT_TRUE(gate.Set(fmt::format("AllowExtTrafficLocalEndpoints={}", on)).ok());
    // Both rounds run against one store, so without separate names the second round's creates
    // would end in a 409.
    const std::string suffix = on ? "-on" : "-off";
    const int64_t ports = p->UsedPorts();
    api::Service lb = NewService("lb" + suffix, "LoadBalancer");
    lb.Spec.ExternalTrafficPolicy = "Local";
    auto [made, err] = p->Create(lb);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(made->As<api::Service>()->Spec.HealthCheckNodePort != 0, on);
    // With the feature on, the load balancer takes a node port and a health-check port; off, the
    // node port alone. Over both rounds that is 3 of the 5 ports, so the range does not run out.
    EXPECT_EQ(p->UsedPorts(), ports + (on ? 2 : 1));

    api::Service local = NewService("local" + suffix, "ClusterIP");
    local.Spec.ExternalTrafficPolicy = "Local";
    auto [out, lerr] = p->Create(local);
    // An empty error has code 0. A ClusterIP service has no outside traffic to keep local, and
    // only the enabled feature objects to the setting.
    EXPECT_EQ(Code(lerr), on ? 422 : 0) << lerr.Text();
  }
}

// A create the store refuses (the name is taken) gives back the address,
// the node ports and the health-check port it took before the write.
TEST_F(CoreStorageTest, ACreateTheStoreRefusesGivesBackWhatItTook) {
  auto p = Start();
  ASSERT_TRUE(p);
  auto local_lb = [](const std::string& name) {
    api::Service lb = NewService(name, "LoadBalancer");
    lb.Spec.ExternalTrafficPolicy = "Local";
    return lb;
  };
  // The cases add up in one store. The last service brings the used ports to 3, and its second
  // create needs two more, exactly the rest of the five. A port leaked by an earlier case would
  // therefore show up as 500 instead of 409.
  struct Case {
    std::string label;
    api::Service svc;
  } cases[] = {
      {"cluster address", NewService("web", "ClusterIP")},
      {"address and node port", NewService("np", "NodePort")},
      {"address, node port and health-check port", local_lb("lb")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(p->Create(c.svc).second);
    // Taken after the first create, which keeps what it took; just the second, refused create has
    // to leave the counts alone.
    const int64_t ips = p->UsedIPs(), ports = p->UsedPorts();
    // The case still holds the service as it was written, with node ports of 0 and no cluster
    // address. The repeat therefore allocates anew instead of asking for the numbers the first one
    // got.
    auto [again, err] = p->Create(c.svc);
    EXPECT_EQ(Code(err), 409) << err.Text();
    EXPECT_EQ(p->UsedIPs(), ips);
    EXPECT_EQ(p->UsedPorts(), ports);
  }
}

TEST_F(CoreStorageTest, RestartSeesTheRecordAndRepairPutsItRight) {
  std::string taken;
  {
    // The inner scope destroys the first process before the second starts. What is left of it is
    // the data in the store and the address kept in "taken".
    auto first = Start();
    ASSERT_TRUE(first);
    auto [svc, err] = first->Create(NewService("web", "NodePort"));
    ASSERT_FALSE(err) << err.Text();
    taken = svc->As<api::Service>()->Spec.ClusterIP;
  }
  // Start runs both repair passes as well, so the record must also survive a pass that finds
  // nothing to correct.
  auto second = Start();
  ASSERT_TRUE(second);
  api::Service clash = NewService("clash", "ClusterIP");
  clash.Spec.ClusterIP = taken;
  // The second process never handed out this address itself. It can refuse the request only by
  // reading the stored record.
  auto [c, cerr] = second->Create(clash);
  EXPECT_EQ(Code(cerr), 422);
  EXPECT_NE(cerr.Text().find("provided IP is already allocated"), std::string::npos) << cerr.Text();
  EXPECT_EQ(second->UsedIPs(), 1);
  EXPECT_EQ(second->UsedPorts(), 1);

  // The record loses the service's address (a crash between steps); the
  // repair pass puts it back.
  auto [rec, gerr] = second->storage.ServiceClusterIPAllocator->Get();
  ASSERT_FALSE(gerr);
  // Empties the bitmap but keeps the rest of the record, so the range it describes is unchanged
  // and only the allocations are lost.
  rec.Data = {};
  ASSERT_FALSE(second->storage.ServiceClusterIPAllocator->CreateOrUpdate(rec));
  // Zero although "web" still exists and uses its address: records and services disagree until the
  // repair pass compares them.
  EXPECT_EQ(second->UsedIPs(), 0);
  ASSERT_FALSE(second->ip_repair->RunOnce());
  EXPECT_EQ(second->UsedIPs(), 1);

  // An address no service uses is kept for two passes and freed by the third.
  auto [rec2, gerr2] = second->storage.ServiceClusterIPAllocator->Get();
  ASSERT_FALSE(gerr2);
  // A private range rebuilt from the record takes one more address and writes itself back into
  // rec2. Storing that record leaves an address marked as used that no service names.
  auto leaked = *service::ipallocator::Range::NewFromSnapshot(rec2);
  ASSERT_FALSE(leaked->AllocateNext().second);
  ASSERT_FALSE(leaked->Snapshot(&rec2));
  ASSERT_FALSE(second->storage.ServiceClusterIPAllocator->CreateOrUpdate(rec2));
  EXPECT_EQ(second->UsedIPs(), 2);
  // The count covers the address of "web" and the leaked one. After the third pass the first must
  // still be there, so the repair may not simply clear the record.
  for (int64_t want : {2, 2, 1}) {
    ASSERT_FALSE(second->ip_repair->RunOnce());
    EXPECT_EQ(second->UsedIPs(), want);
  }
  // The restarted process still allocates around what the record holds.
  auto [fresh, ferr] = second->Create(NewService("fresh", "ClusterIP"));
  ASSERT_FALSE(ferr) << ferr.Text();
  // Five of the six addresses are free, so a process that ignored the record could well have
  // chosen the one already in use.
  EXPECT_NE(fresh->As<api::Service>()->Spec.ClusterIP, taken);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::rest

namespace unicorv::pkg::registry::core::rest {
namespace {

TEST_F(CoreStorageTest, EachKindSelectsOnItsOwnFields) {
  auto p = Start();
  ASSERT_TRUE(p);
  const auto& m = p->storage.Resources;
  // Lists the paths that exist under any settings; the complete map with its optional entries is
  // compared in another test of this file.
  for (std::string path : {"pods", "pods/status", "pods/binding", "bindings", "podTemplates", "replicationControllers",
                           "replicationControllers/status", "services", "services/status", "endpoints", "nodes",
                           "nodes/status", "events", "limitRanges", "resourceQuotas", "resourceQuotas/status",
                           "namespaces", "namespaces/status", "namespaces/finalize", "secrets", "serviceAccounts",
                           "persistentVolumes", "persistentVolumes/status", "persistentVolumeClaims",
                           "persistentVolumeClaims/status", "configMaps"}) {
    EXPECT_TRUE(m.count(path)) << path;
  }
  // A storage that is a NamedCreater gets the name from the request path. This path has none, so
  // offering the interface here would be misleading to whoever installs it.
  EXPECT_EQ(std::dynamic_pointer_cast<const ::unicorv::server::registry::rest::NamedCreater>(m.at("bindings")), nullptr)
      << "the pod's name comes from the body";
  EXPECT_TRUE(m.count("componentStatuses"));

  api::Node node;
  node.ObjectMeta.Name = "n1";
  node.Spec.ExternalID = "n1";
  api::Namespace ns;
  ns.ObjectMeta.Name = "ns";
  api::Secret secret;
  secret.ObjectMeta.Name = "s";
  secret.Type = "Opaque";
  api::Event ev;
  ev.ObjectMeta.Name = "e";
  ev.InvolvedObject = {.Kind = "Pod", .Namespace = "ns", .Name = "p"};
  ev.Source.Component = "corvlet";
  struct Case {
    std::string path;
    runtime::ObjectPtr obj;
    std::string matching, other;
  };
  // The matching selectors also name values the test never set, such as the namespace phase
  // "Active", the pod phase "Pending" and an empty node name. They match only if creation fills
  // those in and the selector sees them.
  for (const Case& c : {
           Case{"nodes", runtime::MakeObject(node), "spec.unschedulable=false", "spec.unschedulable=true"},
           Case{"namespaces", runtime::MakeObject(ns), "status.phase=Active,name=ns", "status.phase=Terminating"},
           Case{"pods", runtime::MakeObject(registrytest::ValidPod("ns", "p")),
                "status.phase=Pending,spec.nodeName=,spec.restartPolicy=Always", "status.phase=Running"},
           Case{"secrets", runtime::MakeObject(secret), "type=Opaque,metadata.namespace=ns", "type=other"},
           Case{"events", runtime::MakeObject(ev), "source=corvlet,involvedObject.name=p", "involvedObject.kind=Node"},
       }) {
    // Nodes and namespaces belong to no namespace, so they are created and listed with an empty
    // one. The other kinds live in "ns".
    const bool namespaced = c.path != "nodes" && c.path != "namespaces";
    auto ctx = registrytest::NamespaceContext(namespaced ? "ns" : "");
    auto [out, err] = dynamic_cast<const registryrest::Creater&>(*m.at(c.path)).Create(ctx, c.obj, false);
    ASSERT_FALSE(err) << c.path << ": " << err.Text();
    const auto& lister = dynamic_cast<const registryrest::Lister&>(*m.at(c.path));
    // The second selector names a value the object does not have. Without it, a storage that
    // ignored field selectors and listed everything would pass.
    for (auto [sel, want] : {std::pair{c.matching, 1}, std::pair{c.other, 0}}) {
      machinery::apis::meta::internalversion::ListOptions opts;
      opts.FieldSelector = machinery::fields::ParseSelectorOrDie(sel);
      auto [list, lerr] = lister.List(ctx, &opts);
      ASSERT_FALSE(lerr) << c.path << " " << sel << ": " << lerr.Text();
      EXPECT_EQ(static_cast<int>(machinery::api::meta::ExtractList(*list)->size()), want) << c.path << " " << sel;
    }
  }

  // Only endpoints, events and limit ranges are created by an update.
  api::ConfigMap cm;
  cm.ObjectMeta.Name = "missing";
  auto ctx = registrytest::NamespaceContext("ns");
  auto miss = dynamic_cast<const registryrest::Updater&>(*m.at("configMaps"))
                  .Update(ctx, "missing", *registryrest::DefaultUpdatedObjectInfo(runtime::MakeObject(cm), &api::Scheme()));
  // Config maps have to exist before an update, unlike the limit range below, which the same kind
  // of call creates.
  EXPECT_EQ(Code(miss.err), 404);
  api::LimitRange lr;
  lr.ObjectMeta.Name = "lr";
  auto made = dynamic_cast<const registryrest::Updater&>(*m.at("limitRanges"))
                  .Update(ctx, "lr", *registryrest::DefaultUpdatedObjectInfo(runtime::MakeObject(lr), &api::Scheme()));
  ASSERT_FALSE(made.err) << made.err.Text();
  // The flag is what tells the caller that the update made a new object instead of changing a
  // stored one.
  EXPECT_TRUE(made.created);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::rest

namespace unicorv::pkg::registry::core::rest {
namespace {

TEST_F(CoreStorageTest, ALimitRangeWithoutANameIsNamedByAUUID) {
  auto p = Start();
  ASSERT_TRUE(p);
  const auto& limits = dynamic_cast<const registryrest::Creater&>(*p->storage.Resources.at("limitRanges"));
  auto ctx = registrytest::NamespaceContext("ns");
  // Returns the name the server settled on, or an empty text after a failure, which then matches
  // neither the pattern nor the expected name.
  auto create = [&](std::string name, std::string generate) {
    api::LimitRange lr;
    lr.ObjectMeta.Name = std::move(name);
    lr.ObjectMeta.GenerateName = std::move(generate);
    auto [out, err] = limits.Create(ctx, runtime::MakeObject(lr), false);
    EXPECT_FALSE(err) << err.Text();
    return out ? out->As<api::LimitRange>()->ObjectMeta.Name : std::string();
  };
  // The fixed 1 at the start of the third group asks for a version 1 UUID, the time-based form. A
  // random one, with a 4 there, would not match.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::string a = create("", ""), b = create("", "lr-");
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_TRUE(std::regex_match(b, uuid)) << b;  // the prefix has no effect
  EXPECT_NE(a, b);
  // A name given by the client wins over both the generated one and the prefix.
  EXPECT_EQ(create("named", "lr-"), "named");
}

// Every path the core group serves, "replicationControllers/scale" only
// while autoscaling is, "pods/eviction" only while policy is (its budgets
// through a loopback client), and "bindings" acting through the pod binding.
TEST_F(CoreStorageTest, ResourceMapAndItsConditionalEntries) {
  const std::set<std::string> always = {
      "pods", "pods/attach", "pods/status", "pods/log", "pods/exec", "pods/portforward", "pods/proxy",
      "pods/binding", "bindings", "podTemplates", "replicationControllers", "replicationControllers/status",
      "services", "services/proxy", "services/status", "endpoints", "nodes", "nodes/status", "nodes/proxy",
      "events", "limitRanges", "resourceQuotas", "resourceQuotas/status", "namespaces", "namespaces/status",
      "namespaces/finalize", "secrets", "serviceAccounts", "persistentVolumes", "persistentVolumes/status",
      "persistentVolumeClaims", "persistentVolumeClaims/status", "configMaps", "componentStatuses"};
  // A set silently merges equal entries, so the size check catches a path written twice in the
  // list above.
  ASSERT_EQ(always.size(), 34u);
  auto loopback = std::make_shared<::unicorv::client::rest::Config>();
  // It is enough that a client can be built for this address. The test sends no request through
  // it, so nothing has to listen there.
  loopback->Host = "http://127.0.0.1:1";
  struct Case {
    bool autoscaling, policy;
  };
  // The four combinations show that the two switches do not affect each other. The loopback
  // configuration is set in all of them, though it is used only while policy is on.
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(fmt::format("autoscaling {} policy {}", c.autoscaling, c.policy));
    LegacyRESTStorageProvider p;
    p.StorageFactory = std::make_shared<FakeStorageFactory>(hoard_.config());
    p.ServiceIPRange = machinery::util::net::ParseCIDR("10.0.0.0/29")->net;
    p.AutoscalingEnabled = c.autoscaling;
    p.PolicyEnabled = c.policy;
    p.LoopbackClientConfig = loopback;
    auto built = p.NewLegacyRESTStorage(hoard_.options(true));
    ASSERT_TRUE(built.ok()) << built.status().ToString();
    std::set<std::string> keys;
    for (const auto& [key, storage] : built->Resources) {
      // A null entry would still count as a present key, so the set comparison below would not
      // notice it.
      EXPECT_NE(storage, nullptr) << key;
      keys.insert(key);
    }
    std::set<std::string> want = always;
    if (c.autoscaling) want.insert("replicationControllers/scale");
    if (c.policy) want.insert("pods/eviction");
    EXPECT_EQ(keys, want);
    std::map<std::string, machinery::runtime::schema::GroupVersionKind> kinds;
    // The key is in lower case here, while the resource map has "replicationControllers/scale" for
    // the same path.
    if (c.autoscaling) kinds["replicationcontrollers/scale"] = {"autoscaling", "v1", "Scale"};
    if (c.policy) kinds["pods/eviction"] = {"policy", "v1beta1", "Eviction"};
    // Equal sizes rule out extra entries, and the loop below finds missing or different ones;
    // together they compare the whole map.
    EXPECT_EQ(built->SubresourceKinds.size(), kinds.size());
    for (const auto& [path, kind] : kinds) {
      ASSERT_TRUE(built->SubresourceKinds.contains(path)) << path;
      const auto& got = built->SubresourceKinds.at(path);
      EXPECT_EQ(got.Group, kind.Group) << path;
      EXPECT_EQ(got.Version, kind.Version) << path;
      EXPECT_EQ(got.Kind, kind.Kind) << path;
    }
    EXPECT_NE(built->ServiceClusterIPAllocator, nullptr);
    EXPECT_NE(built->ServiceNodePortAllocator, nullptr);
  }

  // Served evictions need the server's own client for their budgets.
  LegacyRESTStorageProvider no_loopback;
  no_loopback.StorageFactory = std::make_shared<FakeStorageFactory>(hoard_.config());
  no_loopback.ServiceIPRange = machinery::util::net::ParseCIDR("10.0.0.0/29")->net;
  no_loopback.PolicyEnabled = true;
  // Refused at the very start of the build, before the service range is looked at, although that
  // range is set here so that it cannot be the cause.
  EXPECT_FALSE(no_loopback.NewLegacyRESTStorage(hoard_.options(true)).ok());

  LegacyRESTStorageProvider no_range;
  no_range.StorageFactory = std::make_shared<FakeStorageFactory>(hoard_.config());
  auto missing = no_range.NewLegacyRESTStorage(hoard_.options(true));
  ASSERT_FALSE(missing.ok());
  // Policy is off by default, so no loopback client is needed and the build gets as far as the
  // missing range. The exact text tells this failure from others.
  EXPECT_EQ(missing.status().message(), "service clusterIPRange is missing");
}

// Writes to a path of the core map, typed.
template <class T>
struct PathClient {
  // Held by reference, so the storage must outlive the client. Call sites either build it for one
  // expression or keep the storage in a local that lives longer.
  const LegacyRESTStorage& s;
  registryrest::Context ctx;
  std::pair<T, registryrest::Error> Create(const std::string& path, const T& obj) const {
    auto [out, err] = dynamic_cast<const registryrest::Creater&>(*s.Resources.at(path)).Create(ctx, runtime::MakeObject(obj), false);
    // A failed call returns a default object next to the error, so callers check the error before
    // they look at the fields.
    return {out ? *out->template As<T>() : T{}, err};
  }
  std::pair<T, registryrest::Error> Update(const std::string& path, const T& obj) const {
    auto res = dynamic_cast<const registryrest::Updater&>(*s.Resources.at(path))
                   .Update(ctx, obj.ObjectMeta.Name, *registryrest::DefaultUpdatedObjectInfo(runtime::MakeObject(obj), &api::Scheme()));
    return {res.object ? *res.object->template As<T>() : T{}, res.err};
  }
  T Export(const std::string& path, const std::string& name) const {
    auto [out, err] = dynamic_cast<const registryrest::Exporter&>(*s.Resources.at(path)).Export(ctx, name, {});
    EXPECT_FALSE(err) << err.Text();
    // Export has no error in its result. A failure is recorded as a test failure, and an empty
    // object comes back.
    return out ? *out->template As<T>() : T{};
  }
};

// The events' time to live reaches their store as whole seconds, the
// fraction dropped.
TEST_F(CoreStorageTest, EventTimeToLiveIsWholeSeconds) {
  struct Case {
    base::clock::Duration ttl;
    int64_t most, least;  // the lease's remaining seconds
  };
  // 1.9 hours are 6840 seconds, and the lower bound leaves a minute for a slow run. Cutting the
  // value to whole hours would give 3600 and fail. The 900 milliseconds become 0 seconds.
  const Case cases[] = {
      {std::chrono::duration_cast<base::clock::Duration>(std::chrono::duration<double, std::ratio<3600>>(1.9)), 6840,
       6780},
      {std::chrono::milliseconds(900), 0, 0},  // no lease at all
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    LegacyRESTStorageProvider p;
    p.StorageFactory = std::make_shared<FakeStorageFactory>(hoard_.config());
    p.ServiceIPRange = machinery::util::net::ParseCIDR("10.0.0.0/29")->net;
    p.EventTTL = c.ttl;
    auto built = p.NewLegacyRESTStorage(hoard_.options(true));
    ASSERT_TRUE(built.ok()) << built.status().ToString();
    api::Event ev;
    // Both rounds write to the same store, so the index keeps the second event from clashing with
    // the first.
    ev.ObjectMeta.Name = fmt::format("e{}", i);
    ev.ObjectMeta.Namespace = "ns";
    ev.InvolvedObject = {.Kind = "Pod", .Namespace = "ns", .Name = "p"};
    auto [out, err] = PathClient<api::Event>{*built, registrytest::NamespaceContext("ns")}.Create("events", ev);
    ASSERT_FALSE(err) << err.Text();
    // Asks the store for the lease of the event's key, which is made of the resource, the
    // namespace and the name, for instance "/events/ns/e0".
    const int64_t left = hoard_.TTL("/events/ns/" + ev.ObjectMeta.Name);
    EXPECT_LE(left, c.most) << i;
    EXPECT_GE(left, c.least) << i;
  }
}

// Volumes and claims: created without a status, the main path never writes
// it and "status" never writes the spec; mount options only on the volume
// kinds that take them.
TEST_F(CoreStorageTest, VolumesAndClaimsKeepTheirHalves) {
  auto p = Start();
  ASSERT_TRUE(p);
  using machinery::api::resource::MustParse;
  // Volumes are not namespaced, so their context is empty, while the claims further down use "ns".
  PathClient<api::PersistentVolume> volumes{p->storage, registrytest::NamespaceContext("")};
  auto volume = [](std::string name, bool nfs) {
    api::PersistentVolume pv;
    pv.ObjectMeta.Name = std::move(name);
    pv.Spec.Capacity = {{"storage", MustParse("1Gi")}};
    pv.Spec.AccessModes = {"ReadWriteOnce"};
    if (nfs) {
      pv.Spec.PersistentVolumeSource.NFS = api::NFSVolumeSource{.Server = "nfs.example.com", .Path = "/x"};
    } else {
      pv.Spec.PersistentVolumeSource.HostPath = api::HostPathVolumeSource{.Path = "/tmp/x"};
    }
    // A phase a client has no say in, sent on purpose. The created volume must not show it.
    pv.Status.Phase = "Bound";
    return pv;
  };
  const std::string mount_options(api::validation::kMountOptionsAnnotation);
  api::PersistentVolume host = volume("host", false);
  // The same annotation goes on a host path volume and on an NFS volume. One is refused and the
  // other accepted, so the rule must look at the kind of volume and not just at the annotation.
  host.ObjectMeta.Annotations[mount_options] = "hard";
  auto [h, herr] = volumes.Create("persistentVolumes", host);
  EXPECT_EQ(Code(herr), 422);
  EXPECT_NE(herr.Text().find("may not specify mount options for this volume type"), std::string::npos) << herr.Text();
  api::PersistentVolume nfs = volume("nfs", true);
  nfs.ObjectMeta.Annotations[mount_options] = "hard";
  ASSERT_FALSE(volumes.Create("persistentVolumes", nfs).second);

  auto [pv, err] = volumes.Create("persistentVolumes", volume("pv", false));
  ASSERT_FALSE(err) << err.Text();
  // The stored form defaults an empty phase to "Pending".
  const api::PersistentVolumeStatus fresh{.Phase = "Pending"};
  EXPECT_EQ(pv.Status, fresh);
  api::PersistentVolume st = pv;
  st.Status.Phase = "Available";
  // A status write that also tries to grow the volume from 1Gi to 5Gi. The phase must arrive and
  // the capacity must not.
  st.Spec.Capacity = {{"storage", MustParse("5Gi")}};
  auto [available, serr] = volumes.Update("persistentVolumes/status", st);
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_EQ(available.Status.Phase, "Available");
  EXPECT_EQ(available.Spec, pv.Spec);
  // Built from the result of the status update and not from pv, whose version is out of date by
  // now and would be refused.
  api::PersistentVolume main = available;
  main.Status.Phase = "Released";
  main.ObjectMeta.Labels = {{"tier", "fast"}};
  auto [labelled, merr] = volumes.Update("persistentVolumes", main);
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(labelled.ObjectMeta.Labels, main.ObjectMeta.Labels);
  // The label was stored and the phase "Released" was not, so the main path takes its half of the
  // object and drops the other.
  EXPECT_EQ(labelled.Status.Phase, "Available");
  // The exported status is completely empty, without even the phase "Pending" that a stored volume
  // has.
  EXPECT_EQ(volumes.Export("persistentVolumes", "pv").Status, api::PersistentVolumeStatus{});

  PathClient<api::PersistentVolumeClaim> claims{p->storage, registrytest::NamespaceContext("ns")};
  api::PersistentVolumeClaim c;
  c.ObjectMeta.Name = "c";
  c.Spec.AccessModes = {"ReadWriteOnce"};
  c.Spec.Resources.Requests = {{"storage", MustParse("1Gi")}};
  c.Status.Phase = "Bound";
  auto [claim, cerr] = claims.Create("persistentVolumeClaims", c);
  ASSERT_FALSE(cerr) << cerr.Text();
  // The claim was sent as "Bound" and is stored as "Pending", the same reset as for volumes.
  EXPECT_EQ(claim.Status, api::PersistentVolumeClaimStatus{.Phase = "Pending"});
  api::PersistentVolumeClaim bound = claim;
  bound.Status.Phase = "Bound";
  bound.Status.Capacity = {{"storage", MustParse("1Gi")}};
  // The volume name belongs to the spec, so sending it on the status path must have no effect; the
  // last check compares the whole spec.
  bound.Spec.VolumeName = "pv";
  auto [b, berr] = claims.Update("persistentVolumeClaims/status", bound);
  ASSERT_FALSE(berr) << berr.Text();
  EXPECT_EQ(b.Status, bound.Status);
  EXPECT_EQ(b.Spec, claim.Spec);
}

TEST(ProxyTarget, RefusesLoopbackAndLinkLocal) {
  for (std::string host : {"127.0.0.1", "127.9.9.9", "169.254.169.254", "0.0.0.0", "::1", "fe80::1", "::",
                           "::ffff:127.0.0.1", "localhost"}) {
    EXPECT_EQ(Code(corestore::CheckProxyTarget(host)), 400) << host;
  }
  for (std::string host : {"10.1.0.5", "192.168.1.1", "fd00::5", "node-1.example.com"}) {
    EXPECT_FALSE(corestore::CheckProxyTarget(host)) << host;
  }
}

TEST_F(CoreStorageTest, ServiceProxyTargetsOnlySafeReadyEndpoints) {
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Create(NewService("web", "ClusterIP", {{"http", "TCP", 80, api::IntOrString::FromInt(8080), 0}})).second);
  auto ctx = registrytest::NamespaceContext("ns");
  const auto& endpoints = dynamic_cast<const registryrest::Updater&>(*p->storage.Resources.at("endpoints"));
  // The first call creates the endpoints object, which this storage allows through an update. An
  // ASSERT in a lambda leaves just the lambda, so the test itself would go on after a failure.
  auto put = [&](std::vector<std::string> ips) {
    api::Endpoints ep;
    ep.ObjectMeta.Name = "web";
    api::EndpointSubset ss;
    for (auto& ip : ips) ss.Addresses.push_back({.IP = ip});
    ss.Ports = {{.Name = "http", .Port = 8080, .Protocol = "TCP"}};
    ep.Subsets = {ss};
    auto res = endpoints.Update(ctx, "web", *registryrest::DefaultUpdatedObjectInfo(runtime::MakeObject(ep), &api::Scheme()));
    ASSERT_FALSE(res.err) << res.err.Text();
  };
  // The service exists and its port 80 is known, so the 404 is about the endpoints object that has
  // not been written yet.
  EXPECT_EQ(Code(p->services().ResourceLocation(ctx, "web:80").second), 404);  // no endpoints yet
  put({"10.1.0.5"});
  // Port 80 of the service carries the name "http", and that name leads to port 8080 in the
  // endpoints. Number and name therefore end at the same backend, with or without a scheme in
  // front.
  for (std::string id : {"web:80", "web:http", "https:web:http"}) {
    auto [loc, err] = p->services().ResourceLocation(ctx, id);
    ASSERT_FALSE(err) << id << ": " << err.Text();
    EXPECT_EQ(loc.url.host, "10.1.0.5:8080") << id;
  }
  // An unknown service port gives 503, a scheme other than those accepted 400.
  EXPECT_EQ(Code(p->services().ResourceLocation(ctx, "web:81").second), 503);
  EXPECT_EQ(Code(p->services().ResourceLocation(ctx, "ftp:web:80").second), 400);
}

// Every form of a service id, the backend it reaches, and what each
// refusal says: a not-ready address, or a ready one without the port, is
// never a backend.
TEST_F(CoreStorageTest, ServiceLocationOfEachIdForm) {
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Create(NewService("web", "ClusterIP", {{"http", "TCP", 80, api::IntOrString::FromInt(8080), 0}})).second);
  ASSERT_FALSE(p->Create(NewService("one", "ClusterIP", {{"", "TCP", 53, api::IntOrString::FromInt(5353), 0}})).second);
  auto ctx = registrytest::NamespaceContext("ns");
  const auto& endpoints = dynamic_cast<const registryrest::Updater&>(*p->storage.Resources.at("endpoints"));
  auto put = [&](const std::string& name, std::vector<api::EndpointSubset> subsets) {
    api::Endpoints ep;
    ep.ObjectMeta.Name = name;
    ep.Subsets = std::move(subsets);
    auto res = endpoints.Update(ctx, name, *registryrest::DefaultUpdatedObjectInfo(runtime::MakeObject(ep), &api::Scheme()));
    ASSERT_FALSE(res.err) << res.err.Text();
  };
  put("web", {{.Addresses = {{.IP = "10.1.0.7"}}, .Ports = {{.Name = "other", .Port = 9090, .Protocol = "TCP"}}},
              {.Addresses = {{.IP = "fd00::5"}},
               .NotReadyAddresses = {{.IP = "10.1.0.9"}},
               .Ports = {{.Name = "http", .Port = 8080, .Protocol = "TCP"}}}});
  put("one", {{.Addresses = {{.IP = "10.1.0.3"}}, .Ports = {{.Name = "", .Port = 5353, .Protocol = "TCP"}}}});
  // "idle" and "empty" have endpoints but no service. A port given by name needs just the
  // endpoints, whereas a number has to be looked up in the service first.
  put("idle", {{.NotReadyAddresses = {{.IP = "10.1.0.4"}}, .Ports = {{.Name = "http", .Port = 80, .Protocol = "TCP"}}}});
  put("empty", {});

  struct Case {
    std::string id;
    std::string scheme, host;  // when found
    // 0 stands for an id that is found; the scheme and host are compared in that case and the
    // message otherwise.
    int code = 0;
    std::string message;
  };
  // "one" works without a port because its only port has no name, while "web" alone fails as its
  // port is called "http". "web:8080" fails too: 8080 is the port behind the service, not one the
  // service offers. "web:+80" is read as the number 80.
  const std::vector<Case> cases = {
      {"web:80", "", "[fd00::5]:8080"},
      {"web:+80", "", "[fd00::5]:8080"},
      {"web:http", "", "[fd00::5]:8080"},
      {"https:web:http", "https", "[fd00::5]:8080"},
      {"one", "", "10.1.0.3:5353"},
      {"one:53", "", "10.1.0.3:5353"},
      {"web", "", "", 503, "no endpoints available for service \"web\""},
      {"web:8080", "", "", 503, "no service port 8080 found for service \"web\""},
      {"idle:http", "", "", 503, "no endpoints available for service \"idle:http\""},
      {"empty:http", "", "", 503, "no endpoints available for service \"empty\""},
      {"missing:http", "", "", 404, ""},
      {"missing:80", "", "", 404, ""},
      {"ftp:web:21", "", "", 400, "invalid service request \"ftp:web:21\""},
      {"a:b:c:d", "", "", 400, "invalid service request \"a:b:c:d\""},
      {":80", "", "", 400, "invalid service request \":80\""},
  };
  for (const Case& c : cases) {
    auto [loc, err] = p->services().ResourceLocation(ctx, c.id);
    if (c.code == 0) {
      ASSERT_FALSE(err) << c.id << ": " << err.Text();
      EXPECT_EQ(loc.url.scheme, c.scheme) << c.id;
      EXPECT_EQ(loc.url.host, c.host) << c.id;
      EXPECT_EQ(loc.url.path, "") << c.id;
      continue;
    }
    EXPECT_EQ(Code(err), c.code) << c.id << ": " << err.Text();
    // An empty message means that the text is not compared. Both such cases are the 404s.
    if (!c.message.empty()) {
      EXPECT_EQ(err.Text(), c.message) << c.id;
    }
  }
}

// The proxy subresource hands the chosen backend, with the requested path
// cleaned, to the proxy handler; a bad id or options object is refused
// before any handler is made.
TEST_F(CoreStorageTest, ServiceProxyConnectCleansPathAndPassesRefusals) {
  // Declared before p because the factory given to Start keeps a reference to it; in this order it
  // outlives the storage that holds the factory.
  std::vector<std::pair<registryrest::Location, pod::rest::ProxyFlags>> made;
  auto p = Start([&made](const registryrest::Location& loc, pod::rest::ProxyFlags flags,
                         std::shared_ptr<registryrest::Responder>) -> base::http::Handler {
    made.emplace_back(loc, flags);
    // The handler does nothing. The test is about the location and flags the factory was called
    // with, so no request is ever sent.
    return [](base::http::ServerRequest&, base::http::ResponseWriter&) {};
  });
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Create(NewService("web", "ClusterIP", {{"http", "TCP", 80, api::IntOrString::FromInt(8080), 0}})).second);
  auto ctx = registrytest::NamespaceContext("ns");
  const auto& endpoints = dynamic_cast<const registryrest::Updater&>(*p->storage.Resources.at("endpoints"));
  api::Endpoints ep;
  ep.ObjectMeta.Name = "web";
  ep.Subsets = {{.Addresses = {{.IP = "10.1.0.5"}}, .Ports = {{.Name = "http", .Port = 8080, .Protocol = "TCP"}}}};
  ASSERT_FALSE(endpoints.Update(ctx, "web", *registryrest::DefaultUpdatedObjectInfo(runtime::MakeObject(ep), &api::Scheme())).err);
  const auto& proxy = dynamic_cast<const registryrest::Connecter&>(*p->storage.Resources.at("services/proxy"));

  struct Case {
    std::string id, path;
    std::string want_path;  // when a handler is made
    int code = 0;
  };
  // Cleaning "a//b/./c/../d" adds the leading slash, merges the double one, drops "." and lets
  // ".." cancel "c", which gives "/a/b/d". A trailing slash is lost, "/../x" stops at the root,
  // and an empty path stays empty.
  const std::vector<Case> cases = {
      {"web:80", "/a/b/", "/a/b"},
      {"web:http", "", ""},
      {"https:web:80", "a//b/./c/../d", "/a/b/d"},
      {"web:80", "/../x", "/x"},
      {"web:81", "/a", "", 503},
      {"ftp:web:80", "/a", "", 400},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so one entry means one handler made for this request and none means
    // the refusal came first.
    made.clear();
    api::ServiceProxyOptions opts;
    opts.Path = c.path;
    auto [handler, err] = proxy.Connect(ctx, c.id, runtime::MakeObject(opts), nullptr);
    if (c.code != 0) {
      EXPECT_EQ(Code(err), c.code) << c.id;
      EXPECT_TRUE(made.empty()) << c.id;
      continue;
    }
    ASSERT_FALSE(err) << c.id << ": " << err.Text();
    EXPECT_TRUE(handler) << c.id;
    ASSERT_EQ(made.size(), 1u) << c.id;
    EXPECT_EQ(made[0].first.url.host, "10.1.0.5:8080") << c.id;
    EXPECT_EQ(made[0].first.url.path, c.want_path) << c.id;
    // Answers are rewritten for the proxy path; plain requests pass too.
    EXPECT_TRUE(made[0].second.wrap_transport) << c.id;
    EXPECT_FALSE(made[0].second.upgrade_required) << c.id;
    EXPECT_FALSE(made[0].second.intercept_redirects) << c.id;
  }

  made.clear();
  // The options of the pod proxy are a different type from those of the service proxy, even though
  // both are proxy options, and must not be accepted in their place.
  auto [handler, err] = proxy.Connect(ctx, "web:80", runtime::MakeObject(api::PodProxyOptions{}), nullptr);
  EXPECT_FALSE(handler);
  EXPECT_TRUE(err.Text().starts_with("Invalid options object: ")) << err.Text();
  EXPECT_TRUE(made.empty());
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::rest

namespace unicorv::pkg::registry::core::rest {
namespace {

// Each backend stands for one form of URL: no port, a numeric port, text that is no URL, a port
// that is a word, and an IPv6 host followed by a colon with no number. NewConfig fails, because
// building probes from backends does not need it.
class BackendsOnly final : public server::server::storage::StorageFactory {
 public:
  std::vector<server::server::storage::Backend> Backends() const override {
    return {{"https://store-a", nullptr},
            {"http://10.0.0.2:4001", nullptr},
            {"::bad url", nullptr},
            {"http://store-c:client/x", nullptr},
            {"https://[fd00::1]:", nullptr}};
  }
  base::Result<storagebackend::Config> NewConfig(const machinery::runtime::schema::GroupResource&) const override {
    return base::NotFound("none");
  }
  std::string ResourcePrefix(const machinery::runtime::schema::GroupResource& gr) const override {
    return gr.Resource;
  }
};

TEST(ComponentServers, ControlPlaneAndEveryStoreMember) {
  auto servers = ServersToValidate(BackendsOnly());
  // Presence is checked with count before any indexing, since operator[] on the map would add an
  // empty entry and make a missing name look present.
  ASSERT_EQ(servers.count("controller-manager"), 1u);
  EXPECT_EQ(servers["controller-manager"].Port, 10252);
  EXPECT_EQ(servers["scheduler"].Port, 10251);
  EXPECT_EQ(servers["hoard-0"].Addr, "store-a");
  EXPECT_EQ(servers["hoard-0"].Port, 2379);
  EXPECT_TRUE(servers["hoard-0"].EnableHTTPS);
  EXPECT_EQ(servers["hoard-1"].Port, 4001);
  // Only the scheme decides about TLS; the port number has no influence on it.
  EXPECT_FALSE(servers["hoard-1"].EnableHTTPS);
  EXPECT_EQ(servers["hoard-1"].Path, "/health");
  EXPECT_EQ(servers.count("hoard-2"), 0u);  // the unparsable URL is left out
  // A port that is no number is probed as port 0: the member is listed,
  // and down, rather than missing.
  EXPECT_EQ(servers["hoard-3"].Addr, "store-c");
  EXPECT_EQ(servers["hoard-3"].Port, 0);
  EXPECT_EQ(servers["hoard-3"].Path, "/health");
  // The brackets belong to the URL and not to the address, so they are gone here. The colon after
  // them with nothing behind it counts as a bad port, which is 0, and not as a missing one.
  EXPECT_EQ(servers["hoard-4"].Addr, "fd00::1");
  EXPECT_EQ(servers["hoard-4"].Port, 0);
  EXPECT_TRUE(servers["hoard-4"].EnableHTTPS);
}

// A store member behind TLS that asks for client certificates, as the
// store client is configured for it.
class TLSBackend final : public server::server::storage::StorageFactory {
 public:
  TLSBackend(std::string url, std::shared_ptr<const hoard::clientv3::TLSConfig> tls)
      : url_(std::move(url)), tls_(std::move(tls)) {}
  // A single member, so it appears as "hoard-0" in both halves of the test that uses this class.
  std::vector<server::server::storage::Backend> Backends() const override { return {{url_, tls_}}; }
  base::Result<storagebackend::Config> NewConfig(const machinery::runtime::schema::GroupResource&) const override {
    return base::NotFound("none");
  }
  std::string ResourcePrefix(const machinery::runtime::schema::GroupResource& gr) const override {
    return gr.Resource;
  }

 private:
  std::string url_;
  std::shared_ptr<const hoard::clientv3::TLSConfig> tls_;
};

TEST(ComponentServers, HTTPSStoreMemberIsProbedWithTheStoreClientsTrust) {
  base::http::testing::TestPki pki;
  base::http::ServerOptions o;
  // With client_auth the server asks for a certificate from the client, so the probe has to show
  // one and not just trust the server's authority.
  o.tls = pki.ServerFiles(/*client_auth=*/true);
  base::http::testing::TestServer ts(
      [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
        // Beast writes HTTP versions as a number, so 11 means HTTP/1.1.
        base::http::Response res{boost::beast::http::status::ok, 11};
        // The probe of a store member reads the body as well, so a bare 200 would not describe a
        // healthy member.
        res.body() = R"({"health": "true"})";
        (void)w.Send(std::move(res));
      },
      o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  auto tls = std::make_shared<hoard::clientv3::TLSConfig>();
  // The configuration holds the PEM text itself, so the files are read here instead of passing
  // their paths on.
  tls->ca_pem = *base::ReadFile(pki.ca.cert_file);
  tls->cert_pem = *base::ReadFile(pki.client.cert_file);
  tls->key_pem = *base::ReadFile(pki.client.key_file);

  auto servers = ServersToValidate(TLSBackend(ts.Url("", true), tls));
  auto r = servers.at("hoard-0").DoServerCheck();
  EXPECT_EQ(r.result, componentstatus::kSuccess) << r.message;

  // Without the client certificate the member refuses the probe.
  auto no_client = std::make_shared<hoard::clientv3::TLSConfig>(*tls);
  // The authority stays in the copy, so the server is still trusted. The failure can then come
  // only from the missing client certificate and key.
  no_client->cert_pem.clear();
  no_client->key_pem.clear();
  servers = ServersToValidate(TLSBackend(ts.Url("", true), no_client));
  EXPECT_EQ(servers.at("hoard-0").DoServerCheck().result, componentstatus::kFailure);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::rest

namespace unicorv::pkg::registry::core::rest {
namespace {

namespace autoscaling = ::unicorv::pkg::apis::autoscaling;

// What `start` answers on the executor it is given; a storage that answered
// on this thread (before any step ran there) waited for the store on it.
template <typename R>
R AnsweredLater(const std::function<void(std::shared_ptr<base::Executor>, std::function<void(R)>)>& start,
                const std::string& what) {
  // Shared with the callback, which holds its own reference, so the executor stays valid for as
  // long as the callback exists.
  auto here = std::make_shared<base::WaitingExecutor>();
  std::optional<R> got;
  // The answer is stored first and Finish is called after it. RunUntilFinished returns because of
  // that call, and the result has to be in place by then.
  start(here, [&got, here](R r) {
    got = std::move(r);
    here->Finish();
  });
  // Checked before the executor has run anything. A result at this point was produced inside start
  // itself, which means the calling thread was made to wait for the store.
  EXPECT_FALSE(got) << what << ": answered on the calling thread";
  here->RunUntilFinished();
  // An empty result is returned if no answer came, so that the caller's own checks report the
  // failure.
  return got.value_or(R{});
}

// The writes of the core registries in front of the store go on where the
// store's answers are posted: a service's create, update (one that takes a
// node port too) and delete, a namespace's update, status, finalize and
// delete, a pod's status and binding, a controller's scale, a collection
// delete.
TEST_F(CoreStorageTest, WritesInFrontOfTheStoreAnswerOnTheirExecutor) {
  auto p = Start();
  ASSERT_TRUE(p);
  const auto& m = p->storage.Resources;
  auto updater = [&](const std::string& path) -> const registryrest::Updater& {
    return dynamic_cast<const registryrest::Updater&>(*m.at(path));
  };
  // Synchronous, because it just prepares objects for the steps under test; those go through
  // AnsweredLater.
  auto create = [&](const std::string& path, const registryrest::Context& ctx, runtime::ObjectPtr obj) {
    auto [out, err] = dynamic_cast<const registryrest::Creater&>(*m.at(path)).Create(ctx, std::move(obj), false);
    EXPECT_FALSE(err) << path << ": " << err.Text();
    return out;
  };
  using Update = registryrest::UpdateResult;
  auto update = [&](const std::string& path, const registryrest::Context& ctx, const runtime::ObjectPtr& next) {
    // The name is read through the generic accessor, so one helper serves services, namespaces,
    // pods and scales alike.
    const std::string name = machinery::api::meta::Accessor(*next).value()->Name;
    Update r = AnsweredLater<Update>(
        [&](auto then, auto done) {
          updater(path).UpdateAsync(ctx, name, registryrest::DefaultUpdatedObjectInfo(next, &api::Scheme()), then,
                                    done);
        },
        path);
    EXPECT_FALSE(r.err) << path << ": " << r.err.Text();
    return r.object;
  };
  const auto cluster = registrytest::NamespaceContext("");
  const auto ns = registrytest::NamespaceContext("ns");

  auto made_web = AnsweredLater<registryrest::ObjectResult>(
      [&](auto then, auto done) {
        p->creater().CreateAsync(ns, runtime::MakeObject(NewService("web", "ClusterIP")), false, then, done);
      },
      "services create");
  ASSERT_FALSE(made_web.second) << made_web.second.Text();
  EXPECT_FALSE(made_web.first->As<api::Service>()->Spec.ClusterIP.empty());
  // An answer given later must still have gone through the allocator, so the counts are followed
  // here too.
  EXPECT_EQ(p->UsedIPs(), 1);
  api::Service web = p->Get("web");
  web.Spec.Ports[0].Port = 81;
  EXPECT_EQ(update("services", ns, runtime::MakeObject(web))->As<api::Service>()->Spec.Ports[0].Port, 81);
  // Read again because the update above stored a newer version; sending the old copy would end in
  // a conflict and not reach the port allocation.
  web = p->Get("web");
  web.Spec.Type = "NodePort";
  EXPECT_NE(update("services", ns, runtime::MakeObject(web))->As<api::Service>()->Spec.Ports[0].NodePort, 0);
  EXPECT_EQ(p->UsedPorts(), 1);
  // No delete options are passed, so the service goes at once and takes its address and node port
  // with it.
  auto removed = AnsweredLater<registryrest::DeleteResult>(
      [&](auto then, auto done) { p->services().DeleteAsync(ns, "web", std::nullopt, then, done); }, "services delete");
  ASSERT_FALSE(removed.err) << removed.err.Text();
  EXPECT_TRUE(removed.deleted_immediately);
  EXPECT_EQ(p->UsedIPs(), 0);
  EXPECT_EQ(p->UsedPorts(), 0);

  api::Namespace made;
  made.ObjectMeta.Name = "gone";
  auto stored = create("namespaces", cluster, runtime::MakeObject(made));
  for (std::string path : {"namespaces", "namespaces/status", "namespaces/finalize"}) {
    stored->As<api::Namespace>()->ObjectMeta.Annotations["v"] = path;
    // Each result becomes the input of the next update, which keeps the version current across the
    // three paths.
    stored = update(path, cluster, stored);
    ASSERT_TRUE(stored) << path;
  }
  auto marked = AnsweredLater<registryrest::DeleteResult>(
      [&](auto then, auto done) {
        dynamic_cast<const registryrest::GracefulDeleter&>(*m.at("namespaces"))
            .DeleteAsync(cluster, "gone", std::nullopt, then, done);
      },
      "namespaces delete");
  ASSERT_FALSE(marked.err) << marked.err.Text();
  // A namespace is not removed by the delete call itself. It is marked and stays readable in the
  // phase "Terminating".
  EXPECT_EQ(marked.object->As<api::Namespace>()->Status.Phase, "Terminating");

  auto pod = create("pods", ns, runtime::MakeObject(registrytest::ValidPod("ns", "p")));
  pod->As<api::Pod>()->Status.Message = "seen";
  update("pods/status", ns, pod);
  api::Binding binding;
  // The binding carries the pod's name, the same as in the request path, and the target names the
  // node. No node called "n1" has been created in this test.
  binding.ObjectMeta.Name = "p";
  binding.Target.Name = "n1";
  auto bound = AnsweredLater<registryrest::ObjectResult>(
      [&](auto then, auto done) {
        dynamic_cast<const registryrest::NamedCreater&>(*m.at("pods/binding"))
            .CreateAsync(ns, "p", runtime::MakeObject(binding), false, then, done);
      },
      "pods/binding");
  ASSERT_FALSE(bound.second) << bound.second.Text();

  api::ReplicationController rc;
  rc.ObjectMeta.Name = "rc";
  rc.Spec.Replicas = 1;
  rc.Spec.Selector = {{"app", "web"}};
  // The template is optional and empty by default, so it has to be made before its labels can be
  // set. Those labels repeat the selector, as a controller must select the pods it makes.
  rc.Spec.Template.emplace();
  rc.Spec.Template->ObjectMeta.Labels = {{"app", "web"}};
  rc.Spec.Template->Spec = registrytest::ValidPod("ns", "t").Spec;
  create("replicationControllers", ns, runtime::MakeObject(rc));
  // The path answers with a Scale object and not with the controller, so the update below sends
  // and receives that type as well.
  auto [scale, serr] = dynamic_cast<const registryrest::Getter&>(*m.at("replicationControllers/scale")).Get(ns, "rc", {});
  ASSERT_FALSE(serr) << serr.Text();
  scale->As<autoscaling::Scale>()->Spec.Replicas = 3;
  EXPECT_EQ(update("replicationControllers/scale", ns, scale)->As<autoscaling::Scale>()->Spec.Replicas, 3);

  for (std::string name : {"a", "b", "c"}) {
    api::ConfigMap cm;
    cm.ObjectMeta.Name = name;
    create("configMaps", ns, runtime::MakeObject(cm));
  }
  auto gone = AnsweredLater<registryrest::ObjectResult>(
      [&](auto then, auto done) {
        dynamic_cast<const registryrest::CollectionDeleter&>(*m.at("configMaps"))
            .DeleteCollectionAsync(ns, std::nullopt, std::nullopt, then, done);
      },
      "configMaps delete collection");
  ASSERT_FALSE(gone.second) << gone.second.Text();
  // The answer lists what was deleted: the three config maps created above and nothing else, as no
  // other test shares this store.
  EXPECT_EQ(gone.first->As<api::ConfigMapList>()->Items.size(), 3u);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::rest
