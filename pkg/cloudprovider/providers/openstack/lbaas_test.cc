/*
 * Drives the OpenStack load balancer calls (ensure, update, get, delete) against a fake cloud and
 * checks both the status returned and the records or requests left in the fake. A test sets cfg_
 * first, then makes a provider with New(), takes its load balancer and passes in services and
 * nodes built by WebService and NodeAt. Failures are staged by injecting a fault just before the
 * call that should meet it; a fault answers a set number of matching requests, after which the
 * fake answers for itself again. The fake keeps its records between calls, so many tests repeat a
 * failed call and check that it finishes the work already begun. Waits run on the fixture's fake
 * clock, which the last test moves on by hand.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/testing/log_capture.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/fakecloud/server.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/client.h"
#include "pkg/cloudprovider/providers/openstack/fake/testbed.h"
#include "pkg/cloudprovider/providers/openstack/lbaas_util.h"
#include "pkg/cloudprovider/testing/controllers.h"

namespace unicorv::pkg::cloudprovider::openstack {
namespace {

using namespace std::chrono_literals;

// Each pair is a service port and its node port. The ports are unnamed TCP ones, so a test that
// needs UDP edits the result. The UID is fixed because the load balancer's name is derived from
// it, and several tests compare that name or an error text holding it.
api::Service WebService(std::vector<std::pair<int32_t, int32_t>> ports) {
  api::Service s;
  s.ObjectMeta.Name = "web";
  s.ObjectMeta.Namespace = "default";
  s.ObjectMeta.UID = "11112222-3333-4444-5555-666677778888";
  s.Spec.Type = "LoadBalancer";
  for (const auto& [port, node_port] : ports) s.Spec.Ports.push_back({"", "TCP", port, {}, node_port});
  return s;
}

// The external address is listed first on purpose for the checks: members are expected at `ip`, so
// taking simply the first address would show up as 203.0.113.9. An empty `ip` gives a node with no
// address at all.
api::Node NodeAt(const std::string& name, const std::string& ip) {
  api::Node n;
  n.ObjectMeta.Name = name;
  if (!ip.empty()) n.Status.Addresses = {{"ExternalIP", "203.0.113.9"}, {"InternalIP", ip}};
  return n;
}

// "address:port" of every member.
std::set<std::string> Members(fake::FakeOpenStack& f) {
  // A set makes the comparison independent of the order of the records, but it also folds equal
  // members into one. A test that cares about duplicates has to count the records as well.
  std::set<std::string> out;
  for (const auto& text : f.Records("members")) {
    auto d = ParseJson(text);
    out.insert(JsonStr(d, "address") + ":" + std::to_string(d["protocol_port"].GetInt()));
  }
  return out;
}

// Fixture for the tests that need a cloud. Changes to cfg_ reach a provider made afterwards with
// New(), so a test that alters a setting midway makes a second provider, which sees the same
// records in the fake.
class LbaasFake : public fake::OpenStackBed {
 protected:
  void SetUp() override {
    OpenStackBed::SetUp();
    WriteFile(settings_.instance_id_file, "iid");
    // The provider's waits sleep on this clock and not in real time. A call that has to pause
    // therefore stands still until somebody steps the clock.
    settings_.clock = &clock_;
    cfg_.LoadBalancer.SubnetId = "subnet-1";
  }
  // Call this before New(). The cloud takes whole seconds, so these values arrive there as a delay
  // of 60, a timeout of 10 and 3 retries.
  void WithMonitors() {
    cfg_.LoadBalancer.CreateMonitor = true;
    cfg_.LoadBalancer.MonitorDelay = 1min;
    cfg_.LoadBalancer.MonitorTimeout = 10s;
    cfg_.LoadBalancer.MonitorMaxRetries = 3;
  }
  // A provider that manages security groups, and its load balancer (null
  // when either could not be made).
  std::pair<std::unique_ptr<OpenStack>, LoadBalancer*> ManagingGroups() {
    // Both settings have to be in place before New(). With groups managed, source ranges on a
    // service are accepted; without them they are refused.
    cfg_.LoadBalancer.ManageSecurityGroups = true;
    cfg_.LoadBalancer.NodeSecurityGroupID = "node-sg";
    auto os = New();
    LoadBalancer* lb = os ? os->GetLoadBalancer() : nullptr;
    // Moving the unique_ptr hands over the same provider object, so `lb`, fetched before the move,
    // stays valid for as long as the caller keeps the first half of the pair.
    return {std::move(os), lb};
  }
  // The service controller test hands this same clock to its controller bed, so provider and
  // controller agree on the time.
  base::clock::FakeClock clock_;
};

TEST(LbaasHelpers, RuleProtocolAndListenerForPort) {
  // The result is lower case whatever the case of the input, and a name that is lower case already
  // passes through unchanged.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"TCP", "tcp"}, {"UDP", "udp"}, {"SCTP", "sctp"}, {"tcp", "tcp"}}) {
    EXPECT_EQ(ToRuleProtocol(in), want) << in;
  }
  // Listener "a" has the right port under another protocol and "b" the right protocol on another
  // port. Only "c" fits TCP 80 on both counts, so a search that stopped at the first matching port
  // would return "a".
  std::vector<LbObj> listeners = {{{"id", "a"}, {"protocol", "HTTP"}, {"protocol_port", "80"}},
                                  {{"id", "b"}, {"protocol", "TCP"}, {"protocol_port", "443"}},
                                  {{"id", "c"}, {"protocol", "TCP"}, {"protocol_port", "80"}}};
  api::ServicePort port{"", "TCP", 80, {}, 30080};
  auto it = ListenerForPort(listeners, port);
  ASSERT_NE(it, listeners.end());
  EXPECT_EQ((*it)["id"], "c");
  port.Protocol = "tcp";  // compared exactly
  EXPECT_EQ(ListenerForPort(listeners, port), listeners.end());

  // m1 shares its port with m2 and its address with m3, so matching on one field alone would take
  // out the wrong entry.
  std::vector<LbObj> members = {{{"id", "m1"}, {"address", "10.0.0.5"}, {"protocol_port", "30080"}},
                                {{"id", "m2"}, {"address", "10.0.0.6"}, {"protocol_port", "30080"}},
                                {{"id", "m3"}, {"address", "10.0.0.5"}, {"protocol_port", "30443"}}};
  EXPECT_FALSE(PopMember(members, "10.0.0.7", 30080));
  EXPECT_FALSE(PopMember(members, "10.0.0.6", 30443)) << "the address and the port both count";
  ASSERT_TRUE(PopMember(members, "10.0.0.5", 30080));
  // The two refused calls removed nothing and the successful one took exactly one entry: three
  // less m1 is two. The rest keep their order.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["id"], "m2");
  EXPECT_EQ(members[1]["id"], "m3");
}

// One service through its whole life: created with two ports, cut down to one, given other nodes,
// then deleted twice. Each stage works on the records the stage before has left.
TEST_F(LbaasFake, ServiceThroughCreateUpdateAndDelete) {
  cfg_.LoadBalancer.FloatingNetworkId = "ext-net";
  WithMonitors();
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  ASSERT_NE(lb, nullptr) << "lbaasv2 is among the fake's extensions";
  auto svc = WebService({{80, 30080}, {443, 30443}});
  EXPECT_FALSE(lb->GetLoadBalancer("c", svc)->exists);

  // Two nodes with an address times two ports gives the four members checked below. The node
  // "bare" has no address and is passed over without failing the call.
  auto st = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5"), NodeAt("n2", "10.0.0.6"), NodeAt("bare", "")});
  ASSERT_TRUE(st.ok()) << st.status().message();
  // A floating network is configured, so there are two entries, the VIP first and the floating IP
  // second. Without one the status holds the VIP alone.
  ASSERT_EQ(st->Ingress.size(), 2u);
  std::string vip = st->Ingress[0].IP, fip = st->Ingress[1].IP;
  EXPECT_FALSE(vip.empty());
  EXPECT_FALSE(fip.empty());
  EXPECT_EQ(Members(*fake_), (std::set<std::string>{"10.0.0.5:30080", "10.0.0.6:30080", "10.0.0.5:30443",
                                                      "10.0.0.6:30443"}));
  // Each of the two ports has a pool of its own, and each pool its own monitor.
  ASSERT_EQ(fake_->Records("healthmonitors").size(), 2u);
  auto mon = ParseJson(fake_->Records("healthmonitors")[0]);
  EXPECT_EQ(mon["delay"].GetInt(), 60);
  EXPECT_EQ(JsonStr(mon, "type"), "TCP");
  auto pool = ParseJson(fake_->Records("pools")[0]);
  EXPECT_EQ(JsonStr(pool, "lb_algorithm"), "ROUND_ROBIN");

  // Again, with n2 replaced and 443 gone: same load balancer, VIP and
  // floating IP; the 443 listener goes with its pool, monitor and members.
  svc.Spec.Ports.pop_back();
  fake_->server().Inject({"DELETE", "/lbaas/listeners/", 500, R"({"NeutronError":{"message":"boom"}})", 1});
  // The refusal strikes while the listener for 443 is being removed. An ensure reports that
  // failure to its caller and does not pass over it, since the service would otherwise look up to
  // date with a listener too many.
  auto refused = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5"), NodeAt("n3", "10.0.0.7")});
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 tests for a prefix: it returns 0 only if the message begins with this
  // text. What follows is left open. The wording is compared letter for letter, so a change to the
  // provider's message has to be made here too.
  EXPECT_EQ(refused.status().message().rfind("Error deleteting obsolete listener: ", 0), 0u) << refused.status().message();
  // The same call again, with the fault used up. It has to carry on from whatever the refused call
  // left and still arrive at a single listener, pool and monitor.
  auto again = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5"), NodeAt("n3", "10.0.0.7")});
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->Ingress, st->Ingress);
  EXPECT_EQ(fake_->Records("loadbalancers").size(), 1u);
  EXPECT_EQ(fake_->Records("floatingips").size(), 1u);
  EXPECT_EQ(fake_->Records("listeners").size(), 1u);
  EXPECT_EQ(fake_->Records("pools").size(), 1u);
  EXPECT_EQ(fake_->Records("healthmonitors").size(), 1u);
  EXPECT_EQ(Members(*fake_), (std::set<std::string>{"10.0.0.5:30080", "10.0.0.7:30080"}));

  // An update makes the members match the node list given, so leaving n1 out removes its member
  // just as naming n3 keeps the other.
  ASSERT_TRUE(lb->UpdateLoadBalancer("c", svc, {NodeAt("n3", "10.0.0.7")}).ok());
  EXPECT_EQ(Members(*fake_), (std::set<std::string>{"10.0.0.7:30080"}));
  auto got = lb->GetLoadBalancer("c", svc);
  ASSERT_TRUE(got.ok() && got->exists);
  EXPECT_EQ(got->status.Ingress.size(), 1u) << "only the VIP is reported here";

  ASSERT_TRUE(lb->EnsureLoadBalancerDeleted("c", svc).ok());
  // Each kind is checked by itself, because a pool or monitor left behind would not show in the
  // list of load balancers.
  for (const char* c : {"loadbalancers", "listeners", "pools", "members", "healthmonitors", "floatingips"}) {
    EXPECT_TRUE(fake_->Records(c).empty()) << c;
  }
  EXPECT_TRUE(lb->EnsureLoadBalancerDeleted("c", svc).ok()) << "deleting what is gone succeeds";
}

// A monitor setting left at zero (in whole seconds) is a missing value: no
// monitor is asked for, and the call fails once the members are in place.
TEST_F(LbaasFake, AMonitorWithAZeroSettingIsRefusedAfterTheMembers) {
  // `missing` is the list of setting names as it stands in the error text, joined by a comma and a
  // space. The times are held in nanoseconds so that a value below one second can be given.
  struct Case {
    const char* name;
    std::chrono::nanoseconds delay, timeout;
    uint64_t retries;
    std::string missing;
  };
  // Settings are judged after being cut to whole seconds: 500ms becomes 0 and counts as missing
  // just like 0s, while 10s stays 10. When several are missing the error names them all, in the
  // order delay, timeout, max_retries.
  const Case cases[] = {
      {"no delay", 0s, 10s, 3, "delay"},
      {"timeout under a second", 1min, 500ms, 3, "timeout"},
      {"no retries", 1min, 10s, 0, "max_retries"},
      {"nothing set", 0s, 0s, 0, "delay, timeout, max_retries"},
  };
  const auto svc = WebService({{80, 30080}});
  // The fake is shared by all the cases. The first one makes the load balancer, listener, pool and
  // member, and the later ones find them again, so the single member expected below also shows
  // that repeated failures make no copies.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.LoadBalancer.CreateMonitor = true;
    cfg_.LoadBalancer.MonitorDelay = c.delay;
    cfg_.LoadBalancer.MonitorTimeout = c.timeout;
    cfg_.LoadBalancer.MonitorMaxRetries = c.retries;
    // The settings have just changed, so each case needs a provider of its own.
    auto os = New();
    ASSERT_TRUE(os);
    auto st = os->GetLoadBalancer()->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.status().message(), "Error creating LB pool healthmonitor: missing required value for " + c.missing +
                                         " (zero counts as missing)");
    // Zero over the whole test so far: the missing value is noticed before a request is sent, and
    // the cloud never gets to refuse it.
    EXPECT_EQ(fake_->server().Count("POST", "/healthmonitors"), 0u);
    EXPECT_EQ(Members(*fake_), (std::set<std::string>{"10.0.0.5:30080"}));
  }
  // With the settings complete, the next ensure adds the monitor to the pool that the failed calls
  // left without one. A pool that already exists is thus no reason to skip its monitor.
  WithMonitors();
  auto os = New();
  ASSERT_TRUE(os);
  auto healed = os->GetLoadBalancer()->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
  ASSERT_TRUE(healed.ok()) << healed.status().message();
  ASSERT_EQ(fake_->Records("healthmonitors").size(), 1u);
  auto mon = ParseJson(fake_->Records("healthmonitors")[0]);
  EXPECT_EQ(mon["delay"].GetInt(), 60);
  EXPECT_EQ(mon["timeout"].GetInt(), 10);
  EXPECT_EQ(mon["max_retries"].GetInt(), 3);
}

// Here the calls come from the service controller and not from the test, so this covers what the
// controller makes of the provider's answers: the status it writes back and the deletion it asks
// for.
TEST_F(LbaasFake, ServiceControllerWritesTheStatusAndRemovesTheLoadBalancer) {
  auto os = New();
  ASSERT_TRUE(os);
  cloudprovider::testing::ControllerBed bed(os.get(), &clock_);
  auto node = cloudprovider::testing::ReadyNode("n1", "");
  // The node is made without an address, so it gets an internal one here; a node with none would
  // yield no member.
  node.Status.Addresses = {{"InternalIP", "10.0.0.5"}};
  bed.PutNode(node);
  auto svc = cloudprovider::testing::LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
  bed.PutService(svc);
  // Sync hands back an error text, and an empty one means success.
  ASSERT_EQ(bed.Sync("default/web"), "");
  auto written = bed.Written("web");
  ASSERT_TRUE(written);
  ASSERT_EQ(written->Status.LoadBalancer.Ingress.size(), 1u);
  std::string vip = written->Status.LoadBalancer.Ingress[0].IP;
  EXPECT_EQ(vip, JsonStr(ParseJson(fake_->Records("loadbalancers")[0]), "vip_address"));
  // Worked out: the UID without its hyphens has 32 characters, the leading "a" makes 33, and the
  // cut to 32 drops the final 8. Hence the name ends in 7777888 and not in 77778888.
  EXPECT_EQ(JsonStr(ParseJson(fake_->Records("loadbalancers")[0]), "name"), "a1111222233334444555566667777888") << "a and the UID, 32 characters";
  EXPECT_EQ(Members(*fake_).size(), 1u);

  // A port added to a live service has to lead to a second listener on the same load balancer.
  // Were a new one made, its address could change under the clients.
  svc.Spec.Ports.push_back({"x", "TCP", 8080, {}, 31080});
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_EQ(fake_->Records("listeners").size(), 2u);
  EXPECT_EQ(os->GetLoadBalancer()->GetLoadBalancer("corvane", svc)->status.Ingress[0].IP, vip) << "the VIP stays";

  // The service has to be gone from the bed before the sync, as its absence is what makes the
  // controller delete the load balancer.
  bed.RemoveService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_TRUE(fake_->Records("loadbalancers").empty());
  EXPECT_TRUE(fake_->Records("members").empty());
}

TEST_F(LbaasFake, RefusalsBeforeAnyRequest) {
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  ASSERT_NE(lb, nullptr);
  // The count is taken after New(), so requests sent while making the provider do not enter into
  // it.
  size_t before = fake_->server().Requests().size();
  // Both the ports and the nodes are empty; the error is about the ports.
  EXPECT_EQ(lb->EnsureLoadBalancer("c", WebService({}), {}).status().message(),
            "no ports provided to openstack load balancer");
  auto udp = WebService({{80, 30080}});
  // The unsupported port comes second, behind a valid TCP one, so a check of the first port alone
  // would let this service through.
  udp.Spec.Ports.push_back({"", "UDP", 53, {}, 30053});
  EXPECT_EQ(lb->EnsureLoadBalancer("c", udp, {}).status().message(),
            "Only TCP LoadBalancer is supported for openstack load balancers");
  auto ranged = WebService({{80, 30080}});
  // This provider does not manage security groups and could not enforce the range. Dropping it
  // silently would open the service to everyone, so the call is refused; with managed groups the
  // same field is accepted.
  ranged.Spec.LoadBalancerSourceRanges = {"10.0.0.0/8"};
  EXPECT_NE(lb->EnsureLoadBalancer("c", ranged, {}).status().message().find("Source range restrictions"),
            std::string::npos);
  EXPECT_EQ(fake_->server().Requests().size(), before);

  // A failure after the load balancer exists leaves it for the next call.
  fake_->server().Inject({"POST", "/lbaas/pools", 500, R"({"NeutronError":{"message":"boom"}})", 1});
  // The pool is made after its listener, so this failure leaves a load balancer and a listener
  // without a pool.
  auto failed = lb->EnsureLoadBalancer("c", WebService({{80, 30080}}), {NodeAt("n1", "10.0.0.5")});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.status().message().find("Error creating pool for listener"), std::string::npos);
  EXPECT_EQ(fake_->Records("loadbalancers").size(), 1u);
  auto healed = lb->EnsureLoadBalancer("c", WebService({{80, 30080}}), {NodeAt("n1", "10.0.0.5")});
  ASSERT_TRUE(healed.ok()) << healed.status().message();
  EXPECT_EQ(fake_->Records("listeners").size(), 1u) << "the listener of the failed call is reused";
  EXPECT_EQ(Members(*fake_), (std::set<std::string>{"10.0.0.5:30080"}));
}

// A failed member or floating-IP creation names what it was creating.
TEST_F(LbaasFake, CreationErrorsNameTheirObject) {
  // Without a floating network no floating IP would be asked for, and the second case would never
  // meet its fault.
  cfg_.LoadBalancer.FloatingNetworkId = "ext-net";
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  ASSERT_NE(lb, nullptr);
  struct Case {
    const char* name;
    std::string path;
    std::string error_start;
  };
  // The order matters. The first case fails at the member; the second call then makes that member
  // and gets as far as the floating IP. The other way round the member would exist by the time its
  // case ran, no POST to /members would be sent, and the call would succeed. The floating IP text
  // stops at "PortID:" because the fake chooses the value after it.
  const Case cases[] = {
      {"member", "/members", "Error creating LB pool member for node: n1, "},
      {"floating IP", "/floatingips", "Error creating LB floatingip {FloatingNetworkID:ext-net PortID:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->server().Inject({"POST", c.path, 500, R"({"NeutronError":{"message":"boom"}})", 1});
    auto st = lb->EnsureLoadBalancer("c", WebService({{80, 30080}}), {NodeAt("n1", "10.0.0.5")});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.status().message().substr(0, c.error_start.size()), c.error_start) << st.status().message();
    EXPECT_NE(st.status().message().find("boom"), std::string::npos) << st.status().message();
  }
}

// An update serves only the listeners the load balancer has; a provider
// without a floating network leaves a floating IP on the port alone.
TEST_F(LbaasFake, UpdateNeedsItsListenersAndDeletionKeepsAnUnmanagedFloatingIP) {
  cfg_.LoadBalancer.FloatingNetworkId = "ext-net";
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  // Port 53 is served over TCP here, which sets up the mismatch with the UDP copy of the service
  // below.
  auto svc = WebService({{53, 30053}});
  ASSERT_TRUE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok());
  ASSERT_EQ(fake_->Records("floatingips").size(), 1u);

  // As with an ensure, a service without ports is turned away before anything is sent.
  size_t before = fake_->server().Requests().size();
  EXPECT_EQ(lb->UpdateLoadBalancer("c", WebService({}), {}).message(), "no ports provided to openstack load balancer");
  EXPECT_EQ(fake_->server().Requests().size(), before);
  auto udp = svc;
  // Only the protocol differs. The update looks for a UDP listener on 53, finds just the TCP one,
  // and fails with that; it makes no listener, which is the work of an ensure.
  udp.Spec.Ports[0].Protocol = "UDP";
  EXPECT_EQ(lb->UpdateLoadBalancer("c", udp, {NodeAt("n1", "10.0.0.5")}).message(),
            "Loadbalancer a1111222233334444555566667777888 does not contain required listener for port 53 and protocol UDP");
  fake_->server().Inject({"GET", "/lbaas/listeners", 500, R"({"NeutronError":{"message":"boom"}})", 1});
  EXPECT_EQ(lb->UpdateLoadBalancer("c", svc, {}).message().rfind("Error getting listeners for LB a111", 0), 0u);

  // The second provider works on the same cloud with no floating network set. It finds the load
  // balancer by its name and deletes it, but has to leave the address alone.
  cfg_.LoadBalancer.FloatingNetworkId = "";
  auto plain = New();
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->GetLoadBalancer()->EnsureLoadBalancerDeleted("c", svc).ok());
  EXPECT_TRUE(fake_->Records("loadbalancers").empty());
  EXPECT_EQ(fake_->Records("floatingips").size(), 1u) << "not this provider's to remove";

  // A lookup whose listing is answered 404 found nothing: no load balancer.
  fake_->server().Inject({"GET", "/lbaas/loadbalancers", 404, R"({"NeutronError":{"message":"gone"}})", 2});
  // The 404 must not come back as an error: a deletion that met one would then fail although
  // nothing is left to remove.
  auto none = plain->GetLoadBalancer()->GetLoadBalancer("c", svc);
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_FALSE(none->exists);
  EXPECT_TRUE(plain->GetLoadBalancer()->EnsureLoadBalancerDeleted("c", svc).ok());
}

// A load balancer that names no VIP port (or names it oddly) has no
// floating IP: an unassociated address is never deleted as its own.
TEST_F(LbaasFake, ALoadBalancerWithoutAVipPortLeavesUnassociatedFloatingIPs) {
  cfg_.LoadBalancer.FloatingNetworkId = "ext-net";
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  auto svc = WebService({{80, 30080}});
  // The staged listings have to carry the name the provider looks for, or it would take them as
  // holding no load balancer for this service.
  const std::string name = GetLoadBalancerName(svc);
  // The endings are spliced in after the name: no port field, a number, and null. The second gives
  // {"id":"lb-x","name":"a1111...","vip_port_id":5}. All three must be read as "no port known".
  for (const char* port : {"", R"(,"vip_port_id":5)", R"(,"vip_port_id":null)"}) {
    fake_->server().Inject(
        {"GET", "/lbaas/loadbalancers", 200, R"({"loadbalancers":[{"id":"lb-x","name":")" + name + "\"" + port + "}]}", 1});
    // This address belongs to nobody, as its port is null. If a missing VIP port were turned into
    // an empty value and compared with it, the two would seem to match and a stranger's address
    // would be deleted.
    fake_->server().Inject(
        {"GET", "/floatingips", 200, R"({"floatingips":[{"id":"fip-other","port_id":null}]})", 1});
    // "lb-x" exists only in the staged listing and the fake has no record of it, yet the deletion
    // still has to end well.
    auto st = lb->EnsureLoadBalancerDeleted("c", svc);
    EXPECT_TRUE(st.ok()) << port << ": " << st.message();
    EXPECT_EQ(fake_->server().Count("DELETE", "/floatingips/fip-other"), 0u) << port;
  }

  // Nor does an ensure bind one to it: an address made without a port
  // would be made again by every call. The VIP address alone is reported.
  auto made = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
  ASSERT_TRUE(made.ok()) << made.status().message();
  auto lb_rec = ParseJson(fake_->Records("loadbalancers").at(0));
  // The ensure above had a real VIP port and may have made a floating IP itself, so only requests
  // beyond this count matter.
  const size_t posts = fake_->server().Count("POST", "/floatingips");
  for (const char* port : {"", R"(,"vip_port_id":null)"}) {
    fake_->server().Inject({"GET", "/lbaas/loadbalancers?", 200,
                            R"({"loadbalancers":[{"id":")" + JsonStr(lb_rec, "id") + R"(","name":")" + name +
                                R"(","vip_address":"10.0.0.100")" + port + "}]}",
                            1});
    auto st = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
    ASSERT_TRUE(st.ok()) << port << ": " << st.status().message();
    EXPECT_EQ(st->Ingress, (std::vector<api::LoadBalancerIngress>{{"10.0.0.100", ""}})) << port;
    EXPECT_EQ(fake_->server().Count("POST", "/floatingips"), posts) << port;
  }
}

// An update reads every listener's pool before it changes anything, makes
// one member per address and hands the cloud's failures back as they are.
TEST_F(LbaasFake, UpdateReadsEveryPoolFirstAndServesEachAddressOnce) {
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  // Port 80 is set up completely first, so that there is a working pool an update could wrongly
  // change later on.
  ASSERT_TRUE(lb->EnsureLoadBalancer("c", WebService({{80, 30080}}), {NodeAt("n1", "10.0.0.5")}).ok());
  auto svc = WebService({{80, 30080}, {443, 30443}});
  const std::string boom = R"({"NeutronError":{"message":"boom"}})";
  fake_->server().Inject({"POST", "/lbaas/pools", 500, boom, 1});
  ASSERT_FALSE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok()) << "443's listener is left without pool";

  // Port 80's pool is ready to take n2, but 443 has no pool. Were the pools read one by one while
  // changing members, n2 would already have been added under 80 when the error came.
  auto pending = lb->UpdateLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5"), NodeAt("n2", "10.0.0.6")});
  EXPECT_EQ(pending.message().rfind("Error getting pool for listener ", 0), 0u) << pending.message();
  EXPECT_NE(pending.message().find("Failed to find object"), std::string::npos) << pending.message();
  EXPECT_EQ(Members(*fake_), (std::set<std::string>{"10.0.0.5:30080"})) << "nothing changed";

  // An ensure makes the missing pool, after which the same service can be updated.
  ASSERT_TRUE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok());
  // "n2" and "n2-twin" share an address. Two addresses times two ports gives four members; one per
  // node would give six.
  ASSERT_TRUE(lb->UpdateLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5"), NodeAt("n2", "10.0.0.6"),
                                                NodeAt("n2-twin", "10.0.0.6")})
                  .ok());
  EXPECT_EQ(Members(*fake_), (std::set<std::string>{"10.0.0.5:30080", "10.0.0.6:30080", "10.0.0.5:30443",
                                                      "10.0.0.6:30443"}));
  EXPECT_EQ(fake_->Records("members").size(), 4u) << "two nodes at one address make one member";

  fake_->server().Inject({"POST", "/members", 500, boom, 1});
  // Unlike an ensure, which puts the node's name in front of a failed member creation, an update
  // passes the error on bare, so callers can still test for its HTTP code.
  auto create = lb->UpdateLoadBalancer("c", svc, {NodeAt("n3", "10.0.0.7")});
  EXPECT_TRUE(IsHttpCode(create, 500)) << create.message();
  EXPECT_EQ(create.message().find("Error creating"), std::string::npos) << "the cloud's error unchanged";
  fake_->server().Inject({"GET", "/members", 404, R"({"NeutronError":{"message":"gone"}})", 1});
  // A 404 for a pool's members is an error, whereas a 404 for the list of load balancers means
  // there are none. Read as an empty pool, it would make the update add members that are already
  // there.
  auto listing = lb->UpdateLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
  EXPECT_EQ(listing.message().rfind("Error getting pool members ", 0), 0u) << listing.message();
}

// A member whose id, address or port has another type fails the pool's
// listing, and nothing is deleted for it.
TEST_F(LbaasFake, AnOddMemberFailsTheListingAndIsNotDeleted) {
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  auto svc = WebService({{80, 30080}});
  ASSERT_TRUE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok());
  struct Case {
    const char* member;
    const char* error;
  };
  // Each row spoils one field and keeps the other two valid: an address in a list, a numeric ID,
  // and a port given as text. The error has to name the field at fault.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"id":"m-x","address":["10.0.0.9"],"protocol_port":30080})", "member: address is not text"},
           {R"({"id":7,"address":"10.0.0.9","protocol_port":30080})", "member: id is not text"},
           {R"({"id":"m-x","address":"10.0.0.9","protocol_port":"30080"})", "member: protocol_port is not a whole number"},
       }) {
    size_t deletes = fake_->server().Count("DELETE", "");
    fake_->server().Inject({"GET", "/members", 200, std::string(R"({"members":[)") + c.member + "]}", 1});
    // The node list is empty, so every member that was listed would count as obsolete. That makes
    // this the call most ready to delete, and a listing half understood would do real harm here.
    auto st = lb->EnsureLoadBalancer("c", svc, {});
    EXPECT_NE(st.status().message().find(c.error), std::string::npos) << st.status().message();
    EXPECT_EQ(fake_->server().Count("DELETE", ""), deletes) << c.member;
  }
  // The real member survives as well, although no node was given: the failed listing stopped the
  // call before it removed anything.
  EXPECT_EQ(Members(*fake_), (std::set<std::string>{"10.0.0.5:30080"}));
}

// A listener whose id, protocol or port has another type fails the listing:
// taken as serving no port it would be deleted with its pool and members.
TEST_F(LbaasFake, AnOddListenerFailsTheListingAndIsNotDeleted) {
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  auto svc = WebService({{80, 30080}});
  ASSERT_TRUE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok());
  // Completes each listener text below, which lacks its closing brace: the load balancer's ID is
  // added, then the object, the list and the listener are closed, and the later "]}" closes the
  // whole answer. Naming the real load balancer makes the odd listener one of its own.
  const std::string owner =
      R"(,"loadbalancers":[{"id":")" + JsonStr(ParseJson(fake_->Records("loadbalancers")[0]), "id") + "\"}]}";
  struct Case {
    const char* listener;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"id":"l-x","protocol":"TCP","protocol_port":"80")", "listener: protocol_port is not a whole number"},
           {R"({"id":"l-x","protocol":6,"protocol_port":80)", "listener: protocol is not text"},
           {R"({"id":["l-x"],"protocol":"TCP","protocol_port":80)", "listener: id is not text"},
       }) {
    size_t deletes = fake_->server().Count("DELETE", "");
    // New listeners are counted too. Passing over the odd entry could also lead to a second
    // listener for port 80, not just to the deletion of the first.
    size_t posts = fake_->server().Count("POST", "/listeners");
    fake_->server().Inject({"GET", "/listeners", 200, std::string(R"({"listeners":[)") + c.listener + owner + "]}", 1});
    auto st = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
    EXPECT_NE(st.status().message().find(c.error), std::string::npos) << st.status().message();
    EXPECT_EQ(fake_->server().Count("DELETE", ""), deletes) << c.listener;
    EXPECT_EQ(fake_->server().Count("POST", "/listeners"), posts) << c.listener;
  }
  EXPECT_EQ(fake_->Records("listeners").size(), 1u);
  EXPECT_EQ(Members(*fake_), (std::set<std::string>{"10.0.0.5:30080"}));
}

// Deletion takes the monitors first, then each pool with its members, then
// the listeners; a failure is the cloud's own and leaves the rest.
TEST_F(LbaasFake, DeletionRemovesMonitorsThenPoolsThenListeners) {
  WithMonitors();
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  auto svc = WebService({{80, 30080}, {443, 30443}});
  ASSERT_TRUE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok());

  // The fault hits the first member deletion. Listeners come after the pools and members, so both
  // of them and the load balancer are still there when the call returns.
  fake_->server().Inject({"DELETE", "/members/", 409, R"({"NeutronError":{"message":"busy"}})", 1});
  auto busy = lb->EnsureLoadBalancerDeleted("c", svc);
  EXPECT_TRUE(IsHttpCode(busy, 409)) << busy.message();
  EXPECT_EQ(busy.message().find("Error deleting"), std::string::npos) << "the cloud's error unchanged";
  EXPECT_EQ(fake_->Records("listeners").size(), 2u);
  EXPECT_EQ(fake_->Records("loadbalancers").size(), 1u);

  // Only requests from here on are looked at, so the refused deletion of the call before does not
  // disturb the order.
  const size_t from = fake_->server().Requests().size();
  ASSERT_TRUE(lb->EnsureLoadBalancerDeleted("c", svc).ok());
  auto reqs = fake_->server().Requests();
  // Looks for the first deletion whose path holds `piece` and gives its index. A request's text
  // starts with its method, so the prefix test keeps reads of the same path out. reqs.size() means
  // no such deletion was found.
  auto first = [&](const std::string& piece) {
    for (size_t i = from; i < reqs.size(); ++i) {
      if (reqs[i].rfind("DELETE", 0) == 0 && reqs[i].find(piece) != std::string::npos) return i;
    }
    return reqs.size();
  };
  auto last = [&](const std::string& piece) {
    size_t at = 0;
    for (size_t i = from; i < reqs.size(); ++i) {
      if (reqs[i].rfind("DELETE", 0) == 0 && reqs[i].find(piece) != std::string::npos) at = i;
    }
    return at;
  };
  EXPECT_LT(last("/healthmonitors/"), first("/members/"));
  // Last against first compares whole kinds. With two ports, the members of both have to be gone
  // before either listener is touched; working through the ports one at a time would break this.
  EXPECT_LT(last("/members/"), first("/listeners/"));
  EXPECT_LT(last("/listeners/"), first("/loadbalancers/"));
  for (const char* c : {"loadbalancers", "listeners", "pools", "members", "healthmonitors"}) {
    EXPECT_TRUE(fake_->Records(c).empty()) << c;
  }
}

// The texts of failed creations name what was asked for.
TEST_F(LbaasFake, FailedCreationsNameTheirRequest) {
  cfg_.LoadBalancer.FloatingNetworkId = "ext-net";
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  auto svc = WebService({{80, 30080}});
  const std::string name = "a1111222233334444555566667777888";
  const std::string boom = R"({"NeutronError":{"message":"boom"}})";
  // The faults follow the order of creation: load balancer, member, floating IP. Each is used up
  // by one call, so the next call gets past that step and fails at the one after.
  fake_->server().Inject({"POST", "/lbaas/loadbalancers", 500, boom, 1});
  // The text is nested: an outer part with the name, then the client's own error with the request
  // in braces, made up of name, description and subnet. No nodes are needed, as the call fails
  // before any member.
  EXPECT_EQ(lb->EnsureLoadBalancer("c", svc, {}).status().message().rfind(
                "Error creating loadbalancer " + name + ": Error creating loadbalancer {" + name +
                    " Corvane external service " + name + " subnet-1 }: ",
                0),
            0u);
  fake_->server().Inject({"POST", "/members", 500, boom, 1});
  EXPECT_EQ(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).status().message().rfind(
                "Error creating LB pool member for node: n1, ", 0),
            0u);
  fake_->server().Inject({"POST", "/floatingips", 500, boom, 1});
  auto fip = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
  EXPECT_EQ(fip.status().message().rfind("Error creating LB floatingip {FloatingNetworkID:ext-net PortID:", 0), 0u)
      << fip.status().message();
}

TEST_F(LbaasFake, SecurityGroupIsReusedKeptOnFailureAndRemovedFirst) {
  auto [os, lb] = ManagingGroups();
  // This covers the provider too, because ManagingGroups gives a null load balancer when the
  // provider could not be made.
  ASSERT_NE(lb, nullptr);
  auto svc = WebService({{80, 30080}});
  svc.Spec.LoadBalancerSourceRanges = {"192.0.2.0/24"};

  // A rule cannot be written: the error comes back, the load balancer stays.
  fake_->server().Inject({"POST", "/security-group-rules", 500, R"({"NeutronError":{"message":"boom"}})", 1});
  ASSERT_FALSE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok());
  EXPECT_EQ(fake_->Records("loadbalancers").size(), 1u);

  // The first pass finishes what the failed call began and the second has nothing left to do.
  // Anything not recognised as already there would show up as a copy in the counts below.
  for (int call = 0; call < 2; ++call) {
    auto st = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
    ASSERT_TRUE(st.ok()) << st.status().message();
  }
  ASSERT_EQ(fake_->Records("security-groups").size(), 1u) << "the group is found and reused";
  std::string group = JsonStr(ParseJson(fake_->Records("security-groups")[0]), "id");
  // The name is put together from the cluster "c" and the service "web". It is how the group is
  // found again, so changing the pattern would orphan the groups that exist.
  EXPECT_EQ(JsonStr(ParseJson(fake_->Records("security-groups")[0]), "name"), "lb-sg-c-web");
  EXPECT_EQ(JsonStr(ParseJson(fake_->Records("security-groups")[0]), "description"),
            "Securty Group for web Service LoadBalancer");
  // One range rule, two node rules (IPv4, IPv6), two ICMP rules: no copies.
  EXPECT_EQ(fake_->Records("security-group-rules").size(), 5u);
  std::string vip_port = JsonStr(ParseJson(fake_->Records("loadbalancers")[0]), "vip_port_id");
  // The VIP port carries exactly this group, with no other beside it and no second entry from the
  // repeated calls.
  EXPECT_EQ(fake_->PortGroups(vip_port), std::vector<std::string>{group});

  // The group's clean-up fails (a node rule, then the group): nothing else
  // is removed, and the next call, which still finds the load balancer,
  // finishes it.
  fake_->server().Inject({"DELETE", "/security-group-rules/", 500, R"({"NeutronError":{"message":"boom"}})", 1});
  // The group has to be dealt with before the load balancer. If the load balancer went first and
  // the group then failed, the next call would find no load balancer, and the leftovers would
  // stay.
  EXPECT_FALSE(lb->EnsureLoadBalancerDeleted("c", svc).ok());
  EXPECT_EQ(fake_->Records("security-groups").size(), 1u);
  EXPECT_EQ(fake_->Records("loadbalancers").size(), 1u);
  fake_->server().Inject({"DELETE", "/security-groups/", 500, R"({"NeutronError":{"message":"boom"}})", 1});
  EXPECT_FALSE(lb->EnsureLoadBalancerDeleted("c", svc).ok());
  EXPECT_EQ(fake_->Records("loadbalancers").size(), 1u);
  ASSERT_TRUE(lb->EnsureLoadBalancerDeleted("c", svc).ok());
  EXPECT_TRUE(fake_->Records("security-groups").empty());
  // The node group is configured, not made by the provider, so it is not deleted. The rules
  // written into it have to be taken out one at a time, and none may remain.
  for (const auto& text : fake_->Records("security-group-rules")) {
    EXPECT_NE(JsonStr(ParseJson(text), "security_group_id"), "node-sg") << text;
  }
  EXPECT_TRUE(fake_->Records("loadbalancers").empty());
}

// The node group's ID is one query value: a configured ID holding "&" adds
// no filter of its own, so its rules are found again and not made twice,
// and are removed with the load balancer.
TEST_F(LbaasFake, ANodeGroupIDIsOneFilterValue) {
  cfg_.LoadBalancer.ManageSecurityGroups = true;
  // Put into a query as it stands, this would read as two filters, security_group_id=node-sg and
  // remote_group_id=other. The lookup would then miss the rules made under the full ID.
  cfg_.LoadBalancer.NodeSecurityGroupID = "node-sg&remote_group_id=other";
  auto os = New();
  ASSERT_NE(os, nullptr);
  LoadBalancer* lb = os->GetLoadBalancer();
  ASSERT_NE(lb, nullptr);
  auto svc = WebService({{80, 30080}});
  // The second pass is the one that shows the fault if there is one: with its two node rules not
  // found, it would make them again and the total would be seven, not five.
  for (int call = 0; call < 2; ++call) {
    auto st = lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")});
    ASSERT_TRUE(st.ok()) << st.status().message();
  }
  // One range rule, two node rules, two ICMP rules.
  EXPECT_EQ(fake_->Records("security-group-rules").size(), 5u);
  ASSERT_TRUE(lb->EnsureLoadBalancerDeleted("c", svc).ok());
  // Removal relies on the same lookup, so rules it could not find would be left in the node group.
  for (const auto& text : fake_->Records("security-group-rules")) {
    EXPECT_NE(JsonStr(ParseJson(text), "security_group_id"), cfg_.LoadBalancer.NodeSecurityGroupID) << text;
  }
}

// A refused step of the security-group stage comes back as the networking
// service's own error; a node rule refused is logged against the load
// balancer.
TEST_F(LbaasFake, SecurityGroupStageReturnsTheServicesErrors) {
  auto [os, lb] = ManagingGroups();
  ASSERT_NE(lb, nullptr);
  const std::string boom = R"({"NeutronError":{"message":"boom"}})";
  // What the client reports for a refused creation in `collection`.
  OpenStack* client = os.get();
  // Sends a creation straight through the client and returns the error text, to be compared with
  // what the load balancer call reports. The fault is spent on this request, so the caller has to
  // inject another one for the call under test.
  auto refused = [&](const std::string& collection) {
    fake_->server().Inject({"POST", "/" + collection, 500, boom, 1});
    return client->client().Do("POST", fake_->Url() + "/network/v2.0/" + collection, "{}").status().message();
  };

  const std::string group_refused = refused("security-groups");
  fake_->server().Inject({"POST", "/security-groups", 500, boom, 1});
  auto st = lb->EnsureLoadBalancer("c", WebService({{80, 30080}}), {NodeAt("n1", "10.0.0.5")});
  ASSERT_FALSE(st.ok());
  // Compared as a whole, so a single word put in front of the service's error would fail this.
  EXPECT_EQ(st.status().message(), group_refused);

  // Port 80's range rule is in place by now: the first rule a new node
  // port needs is a node rule.
  ASSERT_TRUE(lb->EnsureLoadBalancer("c", WebService({{80, 30080}}), {NodeAt("n1", "10.0.0.5")}).ok());
  const std::string lb_id = JsonStr(ParseJson(fake_->Records("loadbalancers")[0]), "id");
  const std::string rule_refused = refused("security-group-rules");
  // Capturing starts after the calls that succeeded.
  base::testing::LogCapture log;
  fake_->server().Inject({"POST", "/security-group-rules", 500, boom, 1});
  st = lb->EnsureLoadBalancer("c", WebService({{80, 30081}}), {NodeAt("n1", "10.0.0.5")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.status().message(), rule_refused);
  // The returned error does not say which load balancer was concerned, so the log line has to
  // carry its ID.
  EXPECT_TRUE(log.Has("Error occured creating security group for loadbalancer " + lb_id + ":"))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

// Two groups carry the service's group name (an older one kept, or one of
// the user's): both are cleaned up with the load balancer, which goes, and
// another call finds nothing left to do.
TEST_F(LbaasFake, EveryGroupOfTheServicesNameIsRemovedWithTheLoadBalancer) {
  auto [os, lb] = ManagingGroups();
  ASSERT_NE(lb, nullptr);
  auto svc = WebService({{80, 30080}});
  ASSERT_TRUE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok());
  // Made directly through the client, since an ensure would find the first group of this name and
  // reuse it.
  auto second = os->client().Do("POST", fake_->Url() + "/network/v2.0/security-groups",
                                R"({"security_group":{"name":"lb-sg-c-web","description":"another"}})");
  ASSERT_TRUE(second.ok()) << second.status().message();
  const std::string other = JsonStr((*second)["security_group"], "id");
  // A rule in the node group that lets in traffic from the second group, like those an ensure
  // writes for its own. Clean-up has to look for such rules under every group of the name, not
  // just the first it finds.
  auto rule = os->client().Do(
      "POST", fake_->Url() + "/network/v2.0/security-group-rules",
      R"({"security_group_rule":{"direction":"ingress","ethertype":"IPv4","protocol":"tcp","port_range_min":30080,)"
      R"("port_range_max":30080,"remote_group_id":")" + other + R"(","security_group_id":"node-sg"}})");
  ASSERT_TRUE(rule.ok()) << rule.status().message();
  ASSERT_EQ(fake_->Records("security-groups").size(), 2u);

  ASSERT_TRUE(lb->EnsureLoadBalancerDeleted("c", svc).ok());
  EXPECT_TRUE(fake_->Records("loadbalancers").empty());
  EXPECT_TRUE(fake_->Records("security-groups").empty());
  for (const auto& text : fake_->Records("security-group-rules")) {
    EXPECT_NE(JsonStr(ParseJson(text), "security_group_id"), "node-sg") << text;
  }
  // The load balancer is gone by now, and a repeated deletion still succeeds.
  EXPECT_TRUE(lb->EnsureLoadBalancerDeleted("c", svc).ok());
}

// A wait reads the load balancer at once, then after pauses of 1 s, each
// 1.2 times the one before (cut to whole nanoseconds): at most 19 reads for
// it to become ACTIVE, 13 for it to be gone. The active wait's outcome is
// only logged; a deletion that outlasts its wait fails.
TEST_F(LbaasFake, WaitsReadAtOnceThenPauseLongerEachTime) {
  auto os = New();
  ASSERT_TRUE(os);
  LoadBalancer* lb = os->GetLoadBalancer();
  ASSERT_NE(lb, nullptr);
  auto svc = WebService({{80, 30080}});
  ASSERT_TRUE(lb->EnsureLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}).ok());
  const std::string served = JsonStr(ParseJson(fake_->Records("loadbalancers")[0]), "id");
  // A load balancer with nothing under it: its deletion waits only for itself.
  api::Service bare_svc = WebService({{80, 30080}});
  // Another UID gives another name, a9999888877776666555544443333222, so deleting this service
  // leaves the first load balancer alone.
  bare_svc.ObjectMeta.UID = "99998888-7777-6666-5555-444433332222";
  // Made directly through the client, as an ensure would put listeners and pools under it. Doubled
  // braces stand for single ones in fmt.
  auto made = os->client().Do("POST", fake_->Url() + "/network/v2.0/lbaas/loadbalancers",
                              fmt::format(R"({{"loadbalancer":{{"name":"{}","vip_subnet_id":"subnet-1"}}}})",
                                          GetLoadBalancerName(bare_svc)));
  ASSERT_TRUE(made.ok()) << made.status().message();
  const std::string bare = JsonStr((*made)["loadbalancer"], "id");
  // The answer to a read of one load balancer: a single object, not a list. Only the status varies
  // between the cases.
  auto state = [](const std::string& id, const char* status) {
    return fmt::format(R"({{"loadbalancer":{{"id":"{}","provisioning_status":"{}"}}}})", id, status);
  };
  const std::string gone = R"({"NeutronError":{"message":"gone"}})";

  struct Case {
    const char* what;
    std::string lb;                        // the load balancer the wait reads
    // These are queued together, so a load balancer can pass through several states during one
    // call, such as PENDING_UPDATE twice and then ERROR.
    std::vector<fakecloud::Fault> answers;  // in the order they are given
    std::function<base::Status()> call;
    // A wait starts with a read and ends with one, so there is one pause fewer than reads: 3 and
    // 2, 19 and 18, 13 and 12.
    size_t reads, pauses;
    // `line` has to appear in the log, and an empty one is not looked for. `error` is the message
    // the call returns, empty when it succeeds.
    std::string line, error;
  } cases[] = {
      {"ERROR on the third read", served,
       {{"GET", "/lbaas/loadbalancers/" + served, 200, state(served, "PENDING_UPDATE"), 2},
        {"GET", "/lbaas/loadbalancers/" + served, 200, state(served, "ERROR"), 1}},
       [&] { return lb->UpdateLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5"), NodeAt("n2", "10.0.0.6")}); },
       3, 2, "Loadbalancer has gone into ERROR state", ""},
      {"never ACTIVE", served,
       {{"GET", "/lbaas/loadbalancers/" + served, 200, state(served, "PENDING_UPDATE"), 19}},
       [&] { return lb->UpdateLoadBalancer("c", svc, {NodeAt("n1", "10.0.0.5")}); },
       19, 18, "Loadbalancer failed to go into ACTIVE provisioning status within alloted time", ""},
      {"gone on the third read", bare,
       {{"DELETE", "/lbaas/loadbalancers/" + bare, 204, "", 1},
        {"GET", "/lbaas/loadbalancers/" + bare, 200, state(bare, "PENDING_DELETE"), 2},
        {"GET", "/lbaas/loadbalancers/" + bare, 404, gone, 1}},
       [&] { return lb->EnsureLoadBalancerDeleted("c", bare_svc); }, 3, 2, "", ""},
      {"never gone", bare,
       {{"DELETE", "/lbaas/loadbalancers/" + bare, 204, "", 1}},
       [&] { return lb->EnsureLoadBalancerDeleted("c", bare_svc); },
       13, 12, "", "Loadbalancer failed to delete within the alloted time"},
  };
  // The cases build on each other. The first update adds n2's member and the second takes it away
  // again, so each has one member to change.
  for (auto& c : cases) {
    // In the deletion cases the DELETE is answered 204 by a fault, so the fake never drops its
    // record. That is why the last case still finds the load balancer, and why its reads, with no
    // fault set for them, go on showing it until the wait gives up.
    for (auto& f : c.answers) fake_->server().Inject(f);
    const size_t before = fake_->server().Count("GET", "/lbaas/loadbalancers/" + c.lb);
    base::testing::LogCapture log;
    // The call runs on a thread of its own; the clock is moved on by the
    // pause expected next each time the call sleeps, so a longer pause
    // shows as more steps than the schedule has.
    std::atomic<bool> done{false};
    base::Status st;
    std::thread call([&] {
      // The status is stored before `done` is set, and the test reads it only after join(), so the
      // two threads never touch it at the same time.
      st = c.call();
      done = true;
    });
    size_t pauses = 0;
    std::chrono::nanoseconds pause = 1s;
    while (!done) {
      // Nobody is asleep: the call is between two pauses or about to end. A step now would be
      // counted as a pause the call never made, so the loop yields and looks at `done` again.
      if (clock_.Waiters() == 0) {
        std::this_thread::yield();
        continue;
      }
      clock_.Step(pause);
      ++pauses;
      // The schedule runs 1 s, 1.2 s, 1.44 s, 1.728 s and so on, and the cast drops any fraction
      // of a nanosecond as the wait does. The 18 pauses come to about 128 s and the 12 to about 40
      // s, none of it spent in real time.
      pause = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(pause.count()) * 1.2));
    }
    call.join();
    EXPECT_EQ(fake_->server().Count("GET", "/lbaas/loadbalancers/" + c.lb) - before, c.reads) << c.what;
    EXPECT_EQ(pauses, c.pauses) << c.what;
    // For the two updates this is empty: a load balancer that ends in ERROR or never turns ACTIVE
    // does not fail the call. Only the deletion that runs out of reads returns an error.
    EXPECT_EQ(st.message(), c.error) << c.what;
    if (!c.line.empty()) EXPECT_TRUE(log.Has(c.line)) << c.what << "\n" << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  }
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::openstack
