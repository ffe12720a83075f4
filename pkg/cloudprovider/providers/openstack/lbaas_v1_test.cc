/*
 * Runs the v1 load balancer against a fake cloud and checks what each call leaves there. A test
 * sets cfg_, builds a provider with New() and calls its load balancer; the results are read from
 * the fake's stored records, its request counts or the captured log. The configuration has to be
 * set before New(), since a provider already built keeps the one it was given. Answers the fake
 * would not give by itself, such as a server error or an oddly typed field, are injected by method
 * and path.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/fake/testbed.h"

namespace unicorv::pkg::cloudprovider::openstack {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A service that passes the ensure's checks as it stands; SessionAffinity has to be set, since a
// blank one is refused. The metadata is fixed, so services made with different ports still lead to
// the same load balancer. In the port's initialiser the second, third and last values are the
// protocol, the service port and the node port.
api::Service TcpService(int32_t port, int32_t node_port) {
  api::Service s;
  s.ObjectMeta.Name = "db";
  s.ObjectMeta.Namespace = "default";
  s.ObjectMeta.UID = "aaaabbbb-cccc-dddd-eeee-ffff00001111";
  s.Spec.Type = "LoadBalancer";
  s.Spec.SessionAffinity = "None";
  s.Spec.Ports.push_back({"", "TCP", port, {}, node_port});
  return s;
}

// A blank `ip` gives a node with no address at all, the kind WantedAddresses leaves out with a
// warning.
api::Node NodeAt(const std::string& name, const std::string& ip) {
  api::Node n;
  n.ObjectMeta.Name = name;
  if (!ip.empty()) n.Status.Addresses = {{"InternalIP", ip}};
  return n;
}

// Fixture with v1 selected and a subnet set. Floating IPs and monitors are not set up here; tests
// that need them turn them on before calling New().
class LbaasV1Fake : public fake::OpenStackBed {
 protected:
  void SetUp() override {
    OpenStackBed::SetUp();
    WriteFile(settings_.instance_id_file, "iid");
    cfg_.LoadBalancer.LBVersion = "v1";
    cfg_.LoadBalancer.SubnetId = "subnet-1";
  }
  // Parses the stored records afresh on each call, so a result kept from earlier is a snapshot to
  // compare later state with.
  std::vector<rapidjson::Document> Docs(const std::string& coll) {
    std::vector<rapidjson::Document> out;
    for (const auto& t : fake_->Records("lb/" + coll)) out.push_back(ParseJson(t));
    return out;
  }
  // Members as "address:port". Being a set, it ignores order, but it also shows two members with
  // the same address and port as one.
  std::set<std::string> Members() {
    std::set<std::string> out;
    for (auto& d : Docs("members")) out.insert(JsonStr(d, "address") + ":" + std::to_string(d["protocol_port"].GetInt()));
    return out;
  }
};

// The request path tells the generations apart: one lookup under /lb/vips and none under /lbaas/.
// The call succeeds although the fake holds no VIP, because a missing load balancer is not an
// error there.
TEST_F(LbaasV1Fake, SelectedByTheConfigurationOrTheExtensions) {
  auto os = New();
  ASSERT_TRUE(os);
  ASSERT_NE(os->GetLoadBalancer(), nullptr);
  EXPECT_TRUE(os->GetLoadBalancer()->GetLoadBalancer("c", TcpService(80, 30080)).ok());
  EXPECT_EQ(fake_->server().Count("GET", "/lb/vips"), 1u);
  EXPECT_EQ(fake_->server().Count("GET", "/lbaas/"), 0u);
}

TEST_F(LbaasV1Fake, RefusalsBeforeAnyRequest) {
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  ASSERT_NE(lb, nullptr);
  struct Case {
    std::string name, error;
    std::function<void(api::Service&)> edit;
  };
  // Each case spoils one property of an otherwise acceptable service, so the message can only come
  // from the check it is meant for.
  for (const auto& c : std::vector<Case>{
           {"two ports", "multiple ports are not supported in openstack v1 load balancers",
            [](api::Service& s) { s.Spec.Ports.push_back({"", "TCP", 443, {}, 30443}); }},
           {"no port", "no ports provided to openstack load balancer", [](api::Service& s) { s.Spec.Ports.clear(); }},
           {"udp", "Only TCP LoadBalancer is supported for openstack load balancers",
            [](api::Service& s) { s.Spec.Ports[0].Protocol = "UDP"; }},
           {"affinity", "unsupported load balancer affinity: Sticky",
            [](api::Service& s) { s.Spec.SessionAffinity = "Sticky"; }},
           {"source range", "Source range restrictions are not supported for openstack load balancers",
            [](api::Service& s) { s.Spec.LoadBalancerSourceRanges = {"10.0.0.0/8"}; }},
       }) {
    SCOPED_TRACE(c.name);
    auto svc = TcpService(80, 30080);
    c.edit(svc);
    EXPECT_EQ(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).status().message(), c.error);
  }
  auto open = TcpService(80, 30080);
  open.Spec.LoadBalancerSourceRanges = {"10.0.0.0/8", "0.0.0.0/0"};
  EXPECT_TRUE(lb->EnsureLoadBalancer("c", open, {}).ok());
  // The count covers the whole test. With no nodes, monitor or floating IP the accepted service
  // makes two POSTs, pool and VIP, so a total of 2 also shows that the refused services created
  // nothing.
  EXPECT_EQ(fake_->server().Count("POST", "/lb/"), 2u) << "only the allowed service made a pool and a VIP";
}

// Follows one service through its whole life on a single provider, so each step starts from what
// the one before left in the fake.
TEST_F(LbaasV1Fake, ServiceThroughCreateReconcileUpdateAndDelete) {
  cfg_.LoadBalancer.FloatingNetworkId = "ext-net";
  cfg_.LoadBalancer.CreateMonitor = true;
  // Not a whole number of seconds on purpose: the monitor is expected to carry 1, which rounding
  // would have made 2.
  cfg_.LoadBalancer.MonitorDelay = 1900ms;
  cfg_.LoadBalancer.MonitorTimeout = 1s;
  cfg_.LoadBalancer.MonitorMaxRetries = 3;
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  ASSERT_NE(lb, nullptr);
  auto svc = TcpService(5432, 30432);
  svc.Spec.SessionAffinity = "ClientIP";
  EXPECT_FALSE(lb->GetLoadBalancer("c", svc)->exists);

  // The third node has no address and must neither fail the call nor appear among the members.
  auto st = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5"), NodeAt("n2", "10.0.0.6"), NodeAt("bare", "")});
  ASSERT_TRUE(st.ok()) << st.status().message();
  // The VIP's address and the floating one.
  ASSERT_EQ(st->Ingress.size(), 2u);
  EXPECT_EQ(Members(), (std::set<std::string>{"10.0.0.5:30432", "10.0.0.6:30432"}));
  auto pools = Docs("pools");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(JsonStr(pools[0], "lb_method"), "ROUND_ROBIN");
  EXPECT_EQ(JsonStr(pools[0], "subnet_id"), "subnet-1");
  EXPECT_EQ(pools[0]["health_monitors"].Size(), 1u);
  auto mons = Docs("health_monitors");
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0]["delay"].GetInt(), 1);  // whole seconds
  // Kept for the next step, which compares the VIP's id with this one to show it was not replaced.
  auto vips = Docs("vips");
  ASSERT_EQ(vips.size(), 1u);
  EXPECT_EQ(JsonStr(vips[0], "description"), "Corvane external service " + GetLoadBalancerName(svc));
  EXPECT_EQ(JsonStr(vips[0]["session_persistence"], "type"), "SOURCE_IP");
  EXPECT_EQ(vips[0]["protocol_port"].GetInt(), 5432);
  auto got = lb->GetLoadBalancer("c", svc);
  ASSERT_TRUE(got.ok() && got->exists);
  EXPECT_EQ(got->status.Ingress.size(), 1u) << "only the VIP is reported here";
  EXPECT_EQ(got->status.Ingress[0].IP, st->Ingress[0].IP);

  // Again with other nodes, a new node port and no affinity: reconciled in
  // place, the VIP and floating IP kept.
  svc.Spec.SessionAffinity = "None";
  // With the node port changed, the member kept for n1 is wrong as well: it stood at 30432 and has
  // to come back at 30433, while n2 goes and n3 is new.
  svc.Spec.Ports[0].NodePort = 30433;
  auto again = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5"), NodeAt("n3", "10.0.0.7")});
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->Ingress, st->Ingress);
  EXPECT_EQ(JsonStr(Docs("vips")[0], "id"), JsonStr(vips[0], "id"));
  // The stored VIP shows that switching ClientIP off sent a null; a VIP left alone would still
  // hold SOURCE_IP.
  EXPECT_TRUE(Docs("vips")[0]["session_persistence"].IsNull());
  EXPECT_EQ(Docs("pools").size(), 1u);
  EXPECT_EQ(Docs("health_monitors").size(), 1u);
  EXPECT_EQ(fake_->Records("floatingips").size(), 1u);
  EXPECT_EQ(Members(), (std::set<std::string>{"10.0.0.5:30433", "10.0.0.7:30433"}));

  // The node port is unchanged this time, so n3's member matches and stays, n4's is added and n1's
  // is removed.
  ASSERT_TRUE(lb->UpdateLoadBalancer("c", svc, {NodeAt("n3", "10.0.0.7"), NodeAt("n4", "10.0.0.8")}).ok());
  EXPECT_EQ(Members(), (std::set<std::string>{"10.0.0.7:30433", "10.0.0.8:30433"}));

  // A new service port cannot be set on a VIP: the VIP is made again.
  svc.Spec.Ports[0].Port = 5433;
  auto moved = lb->EnsureLoadBalancer("c", svc, {NodeAt("n3", "10.0.0.7")});
  ASSERT_TRUE(moved.ok()) << moved.status().message();
  ASSERT_EQ(Docs("vips").size(), 1u);
  EXPECT_EQ(Docs("vips")[0]["protocol_port"].GetInt(), 5433);
  // The replacement deletes the old VIP's address and takes one for the new VIP, so the count is
  // still one and nothing is left behind.
  EXPECT_EQ(fake_->Records("floatingips").size(), 1u);

  ASSERT_TRUE(lb->EnsureLoadBalancerDeleted("c", svc).ok());
  for (const char* c : {"lb/pools", "lb/members", "lb/health_monitors", "lb/vips", "floatingips"}) {
    EXPECT_TRUE(fake_->Records(c).empty()) << c;
  }
  EXPECT_TRUE(lb->EnsureLoadBalancerDeleted("c", svc).ok()) << "deleting what is gone succeeds";
  // An update has no pool to work on once the VIP is gone, and so fails where a repeated deletion
  // succeeds.
  EXPECT_EQ(lb->UpdateLoadBalancer("c", svc, {}).message(), "Failed to find object");
}

// An existing load balancer's monitor follows the configuration: new timing
// is written to it, monitors switched off go from the pool and the cloud,
// and switched on again one is made.
TEST_F(LbaasV1Fake, TheMonitorFollowsTheConfiguration) {
  auto svc = TcpService(80, 30080);
  const std::vector<api::Node> nodes = {NodeAt("n1", "10.0.0.5")};
  // Builds a new provider each time, because a changed cfg_ reaches only providers made
  // afterwards; the fake's records carry over between them. An ASSERT that fails in here leaves
  // the lambda, not the test.
  auto ensure = [&](bool on, std::chrono::nanoseconds delay, std::chrono::nanoseconds timeout, uint64_t retries) {
    cfg_.LoadBalancer.CreateMonitor = on;
    cfg_.LoadBalancer.MonitorDelay = delay;
    cfg_.LoadBalancer.MonitorTimeout = timeout;
    cfg_.LoadBalancer.MonitorMaxRetries = retries;
    auto os = New();
    ASSERT_TRUE(os);
    auto st = os->GetLoadBalancer()->EnsureLoadBalancer("c", svc, nodes);
    ASSERT_TRUE(st.ok()) << st.status().message();
  };
  auto timing = [&](const rapidjson::Value& m) {
    return fmt::format("{} {} {}", m["delay"].GetInt(), m["timeout"].GetInt(), m["max_retries"].GetInt());
  };
  ensure(true, 5s, 3s, 3);
  auto mons = Docs("health_monitors");
  ASSERT_EQ(mons.size(), 1u);
  const std::string first = JsonStr(mons[0], "id");
  EXPECT_EQ(timing(mons[0]), "5 3 3");

  // All three figures differ from the stored ones, so the monitor is written to; the same id
  // afterwards rules out a deletion and a new monitor.
  ensure(true, 10s, 4s, 2);
  mons = Docs("health_monitors");
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(JsonStr(mons[0], "id"), first) << "the monitor is kept and updated";
  EXPECT_EQ(timing(mons[0]), "10 4 2");

  // The zeros are never sent, since with monitors off none is created or updated. The pool itself
  // must stay, with an empty monitor list.
  ensure(false, 0s, 0s, 0);
  EXPECT_TRUE(Docs("health_monitors").empty());
  ASSERT_EQ(Docs("pools").size(), 1u);
  EXPECT_EQ(Docs("pools")[0]["health_monitors"].Size(), 0u);

  // The pool now lists no monitor, so this goes through creation and association again and not
  // through the update.
  ensure(true, 5s, 3s, 3);
  mons = Docs("health_monitors");
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(Docs("pools")[0]["health_monitors"].Size(), 1u);
  EXPECT_EQ(timing(mons[0]), "5 3 3");
}

// Each call's line names what it was given: ports, nodes, annotations.
TEST_F(LbaasV1Fake, CallsAreLoggedWithWhatTheyWereGiven) {
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  ASSERT_NE(lb, nullptr);
  // The call lines are logged at level 4, so both this and the capture have to be in place before
  // the calls and remain until the log is read.
  base::testing::ScopedVerbosity verbose(4);
  base::testing::LogCapture log;
  auto svc = TcpService(80, 30080);
  svc.ObjectMeta.Annotations = {{"team", "db"}};
  ASSERT_TRUE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5"), NodeAt("n2", "10.0.0.6")}).ok());
  ASSERT_TRUE(lb->UpdateLoadBalancer("c", svc, {NodeAt("n2", "10.0.0.6")}).ok());
  // The blank between two commas is the empty LoadBalancerIP. A port reads protocol/port:node
  // port.
  EXPECT_TRUE(log.Has(R"(EnsureLoadBalancer(c, default, db, , [TCP/80:30080], [n1 n2], {"team": "db"}))"));
  EXPECT_TRUE(log.Has("UpdateLoadBalancer(c, " + GetLoadBalancerName(svc) + ", [n2])"));
}

TEST_F(LbaasV1Fake, AFailedStepLeavesWhatExistsForTheNextCall) {
  cfg_.LoadBalancer.CreateMonitor = true;  // delay, timeout and retries 0: refused
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  auto svc = TcpService(80, 30080);
  svc.Spec.LoadBalancerIP = "192.0.2.10";
  // The monitor is refused after the pool and its member were made and before the VIP, which is
  // why the next lines expect a pool and no VIP.
  EXPECT_THAT(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).status().message(),
              HasSubstr("must be positive"));
  EXPECT_EQ(Docs("pools").size(), 1u);
  EXPECT_TRUE(Docs("vips").empty());

  // The pool of the name is taken up again, not made a second time.
  cfg_.LoadBalancer.CreateMonitor = false;
  // `os` still creates monitors, so a second provider is needed for the changed setting. Finding
  // the first one's pool shows that the name alone links the calls.
  auto os2 = New();
  auto st = os2->GetLoadBalancer()->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(st->Ingress[0].IP, "192.0.2.10");
  EXPECT_EQ(Docs("pools").size(), 1u);
  EXPECT_EQ(Members(), (std::set<std::string>{"10.0.0.5:30080"}));

  // A failure after the VIP exists does not take it down.
  fake_->server().Inject({"POST", "/lb/members", 500, R"({"NeutronError":{"message":"boom"}})"});
  // Adding n2's member fails, and the call returns before it removes n1's or reaches the VIP.
  EXPECT_FALSE(os2->GetLoadBalancer()->EnsureLoadBalancer("c", svc, {NodeAt("n2", "10.0.0.6")}).ok());
  EXPECT_EQ(Docs("vips").size(), 1u);

  ASSERT_TRUE(os2->GetLoadBalancer()->EnsureLoadBalancerDeleted("c", svc).ok());
  EXPECT_TRUE(Docs("pools").empty());
  EXPECT_TRUE(Docs("members").empty());

  // A pool left without a VIP is found by its name on deletion.
  EXPECT_FALSE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok());
  ASSERT_EQ(Docs("pools").size(), 1u);
  ASSERT_TRUE(lb->EnsureLoadBalancerDeleted("c", svc).ok());
  EXPECT_TRUE(Docs("pools").empty());
  EXPECT_TRUE(Docs("members").empty());
}

}  // namespace
// A member of the pool whose id, address or port has another type fails
// the member listing, and nothing is deleted for it.
TEST_F(LbaasV1Fake, AnOddMemberFailsTheListingAndIsNotDeleted) {
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  auto svc = TcpService(80, 30080);
  ASSERT_TRUE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok());
  auto pools = Docs("pools");
  ASSERT_EQ(pools.size(), 1u);
  const std::string pool = JsonStr(pools[0], "id");
  struct Case {
    std::string fields;
    const char* error;
  };
  // One field of the wrong type per case: an address in an array, a numeric id, and a port written
  // as text.
  for (const Case& c : std::initializer_list<Case>{
           {R"("id":"m-x","address":["10.0.0.9"],"protocol_port":30080)", "member: address is not text"},
           {R"("id":7,"address":"10.0.0.9","protocol_port":30080)", "member: id is not text"},
           {R"("id":"m-x","address":"10.0.0.9","protocol_port":"30080")", "member: protocol_port is not a whole number"},
       }) {
    size_t deletes = fake_->server().Count("DELETE", "");
    fake_->server().Inject(
        {"GET", "/lb/members", 200, R"({"members":[{"pool_id":")" + pool + "\"," + c.fields + "}]}", 1});
    // With no nodes no address is wanted, so a member that got past the type check would count as
    // stale and be deleted. The unchanged DELETE count shows that the listing failed first.
    auto st = lb->EnsureLoadBalancer("c", svc, {});
    EXPECT_THAT(st.status().message(), HasSubstr(c.error));
    EXPECT_EQ(fake_->server().Count("DELETE", ""), deletes) << c.fields;
  }
  // A member of another pool is not this pool's to judge.
  fake_->server().Inject({"GET", "/lb/members", 200, R"({"members":[{"pool_id":"other","id":7}]})", 1});
  // The id 7 would fail the type check, so success shows that the pool is compared before the
  // types are.
  EXPECT_TRUE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok());
  EXPECT_EQ(Members(), (std::set<std::string>{"10.0.0.5:30080"}));
}

// A VIP that names no port (or names it oddly) has no floating IP: an
// unassociated address of the network is never taken for its own.
TEST_F(LbaasV1Fake, AVipWithoutAPortLeavesUnassociatedFloatingIPs) {
  cfg_.LoadBalancer.FloatingNetworkId = "ext-net";
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  auto svc = TcpService(80, 30080);
  const std::string name = GetLoadBalancerName(svc);
  // Three ways of naming no usable port. Absent and null read as blank, and the lookup ends before
  // the listing; the number 5 reads as the text "5", which the injected address with its null port
  // does not match.
  for (const char* port : {"", R"(,"port_id":5)", R"(,"port_id":null)"}) {
    // Neither vip-x nor p-gone is stored in the fake. The deletion passes because a 404 for the
    // VIP or its pool counts as already gone.
    fake_->server().Inject({"GET", "/lb/vips", 200,
                            R"({"vips":[{"id":"vip-x","pool_id":"p-gone","name":")" + name + "\"" + port + "}]}", 1});
    fake_->server().Inject(
        {"GET", "/floatingips", 200, R"({"floatingips":[{"id":"fip-other","port_id":null}]})", 1});
    auto st = lb->EnsureLoadBalancerDeleted("c", svc);
    EXPECT_TRUE(st.ok()) << port << ": " << st.message();
    EXPECT_EQ(fake_->server().Count("DELETE", "/floatingips/fip-other"), 0u) << port;
  }

  // Nor does an ensure bind one to it: an address made without a port
  // would be made again by every call. The VIP address alone is reported.
  auto made = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
  ASSERT_TRUE(made.ok()) << made.status().message();
  // A rapidjson document cannot be copied, so it is moved out of the temporary list.
  auto vip = std::move(Docs("vips").at(0));
  // The ensure above may have bound an address of its own, so later counts are compared with this
  // figure and not with zero.
  const size_t posts = fake_->server().Count("POST", "/floatingips");
  for (const char* port : {"", R"(,"port_id":null)"}) {
    // The question mark limits this to the listing; reading the VIP by id still reaches the stored
    // record. The id, pool, address and port 80 agree with what exists, so the VIP is neither
    // replaced nor made again, and the missing port_id is what differs.
    fake_->server().Inject({"GET", "/lb/vips?", 200,
                            fmt::format(R"({{"vips":[{{"id":"{}","pool_id":"{}","name":"{}","address":"{}",)"
                                        R"("protocol_port":80{}}}]}})",
                                        JsonStr(vip, "id"), JsonStr(vip, "pool_id"), name, JsonStr(vip, "address"), port),
                            1});
    auto st = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
    ASSERT_TRUE(st.ok()) << port << ": " << st.status().message();
    EXPECT_EQ(st->Ingress, (std::vector<api::LoadBalancerIngress>{{JsonStr(vip, "address"), ""}})) << port;
    EXPECT_EQ(fake_->server().Count("POST", "/floatingips"), posts) << port;
  }
}

}  // namespace unicorv::pkg::cloudprovider::openstack
