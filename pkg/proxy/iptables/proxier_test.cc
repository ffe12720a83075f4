/*
 * Checks the iptables proxier from the bottom up: first the text helpers that build chain names,
 * probabilities and marks, then the change maps, then a whole Proxier run against in-memory fakes.
 * The change maps take a before and an after object through Update, keep the net difference, and
 * fold it into a service or endpoints map on Apply, which also reports the stale connections. The
 * Proxier tests feed objects through the On... handlers, mark both lists as synced, and then
 * compare the recorded restore text, rules, commands, closed ports and health-check calls. No
 * Proxier rules are written until both lists are synced, so a test adds its first objects before
 * calling Ready. The fakes belong to the fixture and are shared by all proxiers a test makes.
 */
#include "pkg/proxy/iptables/proxier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/metrics/metrics.h"
#include "base/strings/text.h"
#include "base/testing/log_capture.h"
#include "pkg/proxy/iptables/metrics.h"
#include "pkg/proxy/testing/fakes.h"
#include "pkg/util/exec/fake_exec.h"

namespace unicorv::pkg::proxy::iptables {
namespace {

using proxy::testing::FakeIPTables;
using proxy::testing::FakeSysctl;
using proxy::testing::MakeEndpoints;
using proxy::testing::MakeService;
using ::testing::HasSubstr;
using ::testing::Not;

// The literal names pin the hash, so a change in its input or encoding shows here. Protocol is
// part of the input: the same port gives different names for tcp and udp.
TEST(NamesTest, HashedChainNames) {
  EXPECT_EQ(ServicePortChainName("default/web:main", "tcp"), "CORV-SVC-N5KQKZJWLRHPCFYT");
  EXPECT_EQ(ServicePortChainName("default/web:main", "udp"), "CORV-SVC-A2ZJK3P5UZKCX2SJ");
  EXPECT_EQ(ServicePortEndpointChainName("default/web:main", "tcp", "10.1.0.5:8080"), "CORV-SEP-SAGCPN3FGSBNES6I");
  // A service chain is 25 characters long, 9 of prefix and 16 of hash; the firewall chain is one
  // shorter. Both stay within the 28 characters iptables allows for a chain name.
  EXPECT_EQ(ServiceFirewallChainName("default/web:main", "tcp").size(), 24u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ServiceLBChainName("default/web:main", "tcp").rfind("CORV-XLB-", 0), 0u);
}

TEST(NamesTest, ProbabilitiesLinesAndPorts) {
  Probabilities p;
  // Asking an empty table for entry 4 fills entries 0 to 4, hence the size of 5. The later
  // requests for 1 and 3 are answered from the table and do not grow it.
  EXPECT_EQ(p.Get(4), "0.25000");
  EXPECT_EQ(p.size(), 5u);
  EXPECT_EQ(p.Get(1), "1.00000");
  EXPECT_EQ(p.Get(3), "0.33333");
  EXPECT_EQ(p.size(), 5u);
  // Precomputing fills from the current end; a shorter ask adds nothing.
  p.Precompute(7);
  EXPECT_EQ(p.size(), 8u);
  p.Precompute(2);
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(p.Get(7), "0.14286");
  Probabilities fresh;
  // Entry 0 exists although one divided by zero has no value: it holds a marker text, so that the
  // index equals the number of endpoints.
  fresh.Precompute(1);
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh.Get(0), "<bad value>");
  EXPECT_EQ(ComputeProbability(7), "0.14286");
  std::string buf;
  WriteLine(&buf, {"-X", "CORV-SVC-N5KQKZJWLRHPCFYT"});
  // An empty word list adds nothing, not even a newline; the expected text ends after the first
  // line.
  WriteLine(&buf, {});
  EXPECT_EQ(buf, "-X CORV-SVC-N5KQKZJWLRHPCFYT\n");
  // A quote inside the description is escaped in the output, and an empty IP leaves nothing before
  // the colon.
  EXPECT_EQ((LocalPort{"nodePort for a\"b", "", 30080, "tcp"}).String(), "\"nodePort for a\\\"b\" (:30080/tcp)");
  EXPECT_EQ(OpenLocalPort({"x", "", 0, "sctp"}).status().message(), "unknown protocol \"sctp\"");
  // The mark is one shifted left by the bit number, printed as value/mask with the same number
  // twice: bit 14 gives 0x4000. Bit 31 gives 0x80000000, which needs an unsigned shift.
  EXPECT_EQ(MasqueradeMark(14), "0x00004000/0x00004000");
  EXPECT_EQ(MasqueradeMark(31), "0x80000000/0x80000000");
  EXPECT_EQ(MasqueradeMark(0), "0x00000001/0x00000001");
}

TEST(MapsTest, ChangeMapKeepsOnlyTheNetChange) {
  // Update's result tells whether a net change is still waiting after the call, not whether this
  // call differed from the one before it. The assertions below depend on the calls being made in
  // this order.
  ServiceChangeMap changes(Family::kIPv4);
  auto a = MakeService("ns", "a", "10.0.0.1", {{"p", "TCP", 80, 0}});
  auto b = MakeService("ns", "b", "10.0.0.2", {{"p", "UDP", 53, 0}});
  EXPECT_TRUE(changes.Update({"ns", "a"}, nullptr, &a));
  EXPECT_FALSE(changes.Update({"ns", "a"}, &a, nullptr));  // add then delete: nothing
  // The copy differs from the original in a label only. Both convert to the same service entry, so
  // the update further down leaves nothing pending.
  auto relabelled = a;
  relabelled.ObjectMeta.Labels["x"] = "y";
  EXPECT_TRUE(changes.Update({"ns", "a"}, nullptr, &a));
  ServiceMap m;
  // Apply folds the waiting changes into the map and empties the change map, so the next Update
  // starts from a new before state.
  changes.Apply(&m);
  EXPECT_FALSE(changes.Update({"ns", "a"}, &a, &relabelled));  // labels are not carried
  EXPECT_TRUE(changes.Update({"ns", "b"}, nullptr, &b));
  changes.Apply(&m);
  ASSERT_EQ(m.size(), 2u);
  // A UDP service that loses its cluster IP reports it stale; a renamed
  // port is removed and added.
  auto headless = b;
  headless.Spec.ClusterIP = "None";
  changes.Update({"ns", "b"}, &b, &headless);
  auto r = changes.Apply(&m);
  EXPECT_EQ(r.stale_services, (std::set<std::string>{"10.0.0.2"}));
  EXPECT_EQ(m.size(), 1u);
  // A service without ports: an empty map differs from none.
  auto noports = MakeService("ns", "c", "10.0.0.3", {});
  EXPECT_TRUE(changes.Update({"ns", "c"}, nullptr, &noports));
}

TEST(MapsTest, EndpointsStalenessAndFamilies) {
  EndpointsChangeMap changes("node1", Family::kIPv4);
  // The endpoints object exists but has no addresses. Applying it first makes the next update a
  // step from zero endpoints to some.
  auto none = MakeEndpoints("ns", "a", "p", 80, {});
  auto two = MakeEndpoints("ns", "a", "p", 80, {"10.1.0.1", "10.1.0.2", "fd00::1"});
  EndpointsMap m;
  changes.Update({"ns", "a"}, nullptr, &none);
  changes.Apply(&m);
  changes.Update({"ns", "a"}, &none, &two);
  auto r = changes.Apply(&m);
  ServicePortName key{"ns", "a", "p"};
  // The port name is reported when it gains its first endpoints, because connections tracked while
  // it had none would otherwise go on being handled as before.
  EXPECT_EQ(r.stale_service_names, (std::set<ServicePortName>{key}));  // none to some
  // The size is asserted before indexing: operator[] creates an empty list for an unknown key, and
  // reading element 1 of that would be undefined.
  ASSERT_EQ(m[key].size(), 2u);  // the IPv6 endpoint is left out
  EXPECT_EQ(m[key][1]->endpoint, "10.1.0.2:80");
  auto one = MakeEndpoints("ns", "a", "p", 80, {"10.1.0.1"});
  changes.Update({"ns", "a"}, &two, &one);
  r = changes.Apply(&m);
  EXPECT_EQ(r.stale_endpoints, (std::set<EndpointServicePair>{{"10.1.0.2:80", key}}));
  EXPECT_TRUE(r.stale_service_names.empty());

  EndpointsChangeMap v6("node1", Family::kIPv6);
  // The same object passed through an IPv6 map keeps just fd00::1, the address the IPv4 map
  // dropped. The endpoint text puts it in brackets, and IPPart takes them off again.
  v6.Update({"ns", "a"}, nullptr, &two);
  EndpointsMap m6;
  v6.Apply(&m6);
  ASSERT_EQ(m6[key].size(), 1u);
  EXPECT_EQ(m6[key][0]->endpoint, "[fd00::1]:80");
  EXPECT_EQ(m6[key][0]->IPPart(), "fd00::1");
}

TEST(MapsTest, StaleConnectionsOfOneChange) {
  const ServicePortName p{"ns", "a", "p"}, q{"ns", "a", "q"};
  // Builds one endpoint. A chain argument also sets the protocol, giving the state an entry has
  // once its chain name has been computed and cached.
  auto ep = [](const char* endpoint, bool local, const char* chain = "") {
    auto e = std::make_shared<EndpointsInfo>();
    e->endpoint = endpoint;
    e->is_local = local;
    if (*chain) {
      e->protocol = "tcp";
      e->chain_name = chain;
    }
    return e;
  };
  // One before and after pair of maps, with the endpoints and the port names expected to be
  // reported as stale.
  struct Case {
    const char* what;
    EndpointsMap old_map, new_map;
    std::set<EndpointServicePair> endpoints;
    std::set<ServicePortName> names;
  };
  const std::vector<Case> cases{
      {"unchanged", {{p, {ep("10.1.0.1:80", true)}}}, {{p, {ep("10.1.0.1:80", true)}}}, {}, {}},
      {"a chain cached on one side only", {{p, {ep("10.1.0.1:80", true, "CORV-SEP-X")}}},
       {{p, {ep("10.1.0.1:80", true)}}}, {}, {}},
      {"gone", {{p, {ep("10.1.0.1:80", true), ep("10.1.0.2:80", false)}}}, {{p, {ep("10.1.0.1:80", true)}}},
       {{"10.1.0.2:80", p}}, {}},
      {"locality changed", {{p, {ep("10.1.0.1:80", true)}}}, {{p, {ep("10.1.0.1:80", false)}}},
       {{"10.1.0.1:80", p}}, {}},
      {"moved to another port name", {{p, {ep("10.1.0.1:80", true)}}}, {{q, {ep("10.1.0.1:80", true)}}},
       {{"10.1.0.1:80", p}}, {q}},
      {"none to some", {{p, {}}}, {{p, {ep("10.1.0.1:80", true)}}}, {}, {p}},
      {"some to none", {{p, {ep("10.1.0.1:80", true)}}}, {{p, {}}}, {{"10.1.0.1:80", p}}, {}},
      {"added beside others", {{p, {ep("10.1.0.1:80", true)}}},
       {{p, {ep("10.1.0.1:80", true), ep("10.1.0.2:80", true)}}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh sets for each case, because DetectStaleConnections reports through these two output
    // parameters and a leftover entry would spoil the next comparison.
    std::set<EndpointServicePair> endpoints;
    std::set<ServicePortName> names;
    DetectStaleConnections(c.old_map, c.new_map, &endpoints, &names);
    EXPECT_EQ(endpoints, c.endpoints);
    EXPECT_EQ(names, c.names);
  }
}

// The text form names every field, the chain cache included.
TEST(MapsTest, EndpointsInfoText) {
  EndpointsInfo fresh{.endpoint = "10.1.0.5:8080"};
  // The two spaces before the closing brace are the separators around the protocol and the chain,
  // both still empty.
  EXPECT_EQ(fresh.String(), "{10.1.0.5:8080 false  }");
  EndpointsInfo local{.endpoint = "[fd00::1]:80", .is_local = true};
  // EndpointChain returns the name and also stores it with the protocol in the entry, which is why
  // the text below shows both.
  const std::string chain = local.EndpointChain("ns/web:", "tcp");
  EXPECT_EQ(local.String(), "{[fd00::1]:80 true tcp " + chain + "}");
}

// Folding keeps a port that keeps its name (updated in place) and removes
// only vanished names; only a vanished UDP port makes its cluster IP stale.
TEST(MapsTest, ServiceFoldingPerChange) {
  struct Case {
    const char* name;
    std::string protocol;
    std::function<void(api::Service&)> change;
    std::vector<std::string> keys;  // port names left in the map
    std::set<std::string> stale;
  };
  // The map key holds the port name but neither the number nor the protocol. Renumbering 53 to 54,
  // or turning UDP into TCP, therefore updates \"p\" where it stands and makes nothing stale,
  // while renaming it to \"q\" removes one key and adds another.
  const Case cases[] = {
      {"UDP port renamed", "UDP", [](auto& s) { s.Spec.Ports[0].Name = "q"; }, {"q"}, {"10.0.0.2"}},
      {"UDP port renumbered", "UDP", [](auto& s) { s.Spec.Ports[0].Port = 54; }, {"p"}, {}},
      {"UDP protocol changed", "UDP", [](auto& s) { s.Spec.Ports[0].Protocol = "TCP"; }, {"p"}, {}},
      {"UDP made external-name", "UDP", [](auto& s) { s.Spec.Type = "ExternalName"; }, {}, {"10.0.0.2"}},
      {"TCP made headless", "TCP", [](auto& s) { s.Spec.ClusterIP = "None"; }, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceChangeMap changes(Family::kIPv4);
    ServiceMap m;
    auto before = MakeService("ns", "b", "10.0.0.2", {{"p", c.protocol, 53, 0}});
    changes.Update({"ns", "b"}, nullptr, &before);
    // The first state has to be in the map before the change is made; otherwise add and change
    // would merge into one addition and nothing could become stale.
    changes.Apply(&m);
    auto after = before;
    c.change(after);
    changes.Update({"ns", "b"}, &before, &after);
    auto r = changes.Apply(&m);
    std::vector<std::string> keys;
    for (const auto& [key, info] : m) keys.push_back(key.Port);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(r.stale_services, c.stale);
    // Where \"p\" survives, the stored entry must hold the new values: the key alone would look
    // right even if the old entry had been left in place.
    if (c.keys == std::vector<std::string>{"p"}) {
      EXPECT_EQ(m.begin()->second->port, after.Spec.Ports[0].Port);
      EXPECT_EQ(m.begin()->second->protocol, after.Spec.Ports[0].Protocol);
    }
  }
}

// One health-check port per Service whatever its number of ports, and one
// local count per distinct pod IP on this node.
TEST(MapsTest, HealthCheckPortsAndLocalCounts) {
  // Three ports, but a single health-check node port on the service: the result must have one
  // entry for ns/lb and not three.
  auto lb = MakeService("ns", "lb", "10.0.0.5", {{"a", "TCP", 80, 30080}, {"b", "TCP", 81, 30081}, {"c", "UDP", 82, 30082}});
  lb.Spec.Type = "LoadBalancer";
  // The local traffic policy is what makes the proxier treat the endpoints of this service as
  // node-local; the plain service below lacks it and gets no health-check entry.
  lb.Spec.ExternalTrafficPolicy = api::kExternalTrafficPolicyLocal;
  lb.Spec.HealthCheckNodePort = 30500;
  auto cluster = MakeService("ns", "plain", "10.0.0.6", {{"", "TCP", 80, 0}});
  ServiceChangeMap services(Family::kIPv4);
  services.Update({"ns", "lb"}, nullptr, &lb);
  services.Update({"ns", "plain"}, nullptr, &cluster);
  ServiceMap sm;
  auto sr = services.Apply(&sm);
  EXPECT_EQ(sr.hc_services, (std::map<NamespacedName, uint16_t>{{{"ns", "lb"}, 30500}}));
  // The extra parentheses keep the preprocessor from splitting the braced key into several macro
  // arguments at its commas.
  EXPECT_TRUE((sm[{"ns", "lb", "a"}]->only_node_local_endpoints));
  EXPECT_FALSE((sm[{"ns", "plain", ""}]->only_node_local_endpoints));

  api::Endpoints e;
  e.ObjectMeta.Namespace = "ns";
  e.ObjectMeta.Name = "lb";
  const std::string node1 = "node1", node2 = "node2";
  api::EndpointSubset sub;
  sub.Addresses = {{.IP = "10.1.0.1", .NodeName = node1}, {.IP = "10.1.0.2", .NodeName = node2}};
  sub.Ports = {{.Name = "a", .Port = 8080, .Protocol = "TCP"}, {.Name = "b", .Port = 8081, .Protocol = "TCP"}};
  e.Subsets.push_back(sub);
  EndpointsChangeMap endpoints("node1", Family::kIPv4);
  endpoints.Update({"ns", "lb"}, nullptr, &e);
  EndpointsMap em;
  auto er = endpoints.Apply(&em);
  ASSERT_TRUE(er.hc_endpoints.has_value());
  EXPECT_EQ(*er.hc_endpoints, (std::map<NamespacedName, int>{{{"ns", "lb"}, 1}}));
}

// Endpoint lists keep the object's order across subsets and only ready
// addresses; an endpoint that moves to another node is stale although its
// address did not change.
TEST(MapsTest, EndpointListsAndLocality) {
  api::Endpoints e;
  e.ObjectMeta.Namespace = "ns";
  e.ObjectMeta.Name = "a";
  const std::string here = "node1";
  api::EndpointSubset first, second, unready;
  // The higher address comes first on purpose, so that sorting the endpoints would break the order
  // checked below.
  first.Addresses = {{.IP = "10.1.0.2", .NodeName = here}};
  first.Ports = {{.Name = "p", .Port = 80, .Protocol = "UDP"}};
  // An address without a node name is not local, whatever node the map is built for.
  second.Addresses = {{.IP = "10.1.0.1"}};
  // Both subsets carry the same port name, so their addresses end up in one list under \"p\".
  second.Ports = first.Ports;
  unready.NotReadyAddresses = {{.IP = "10.1.0.9"}};
  unready.Ports = {{.Name = "q", .Port = 81, .Protocol = "UDP"}};
  e.Subsets = {first, second, unready};
  // The verbosity outlives the test, so the old level is saved here and put back after the
  // capture.
  const int verbosity = base::Verbosity();
  base::SetVerbosity(3);
  std::optional<EndpointsMap> m;
  {
    base::testing::LogCapture log;
    m = EndpointsToEndpointsMap(&e, "node1", Family::kIPv4);
    // Each port's list so far, the earlier subsets' addresses included; a
    // port without a ready address is said to have none.
    EXPECT_TRUE(log.Has("Setting endpoints for \"ns/a:p\" to [10.1.0.2:80]"));
    EXPECT_TRUE(log.Has("Setting endpoints for \"ns/a:p\" to [10.1.0.2:80 10.1.0.1:80]"));
    EXPECT_TRUE(log.Has("Setting endpoints for \"ns/a:q\" to []"));
  }
  base::SetVerbosity(verbosity);
  ASSERT_TRUE(m.has_value());
  const ServicePortName key{"ns", "a", "p"};
  ASSERT_EQ(m->size(), 1u);  // "q" has no ready address
  ASSERT_EQ((*m)[key].size(), 2u);
  EXPECT_EQ((*m)[key][0]->endpoint, "10.1.0.2:80");
  EXPECT_TRUE((*m)[key][0]->is_local);
  EXPECT_EQ((*m)[key][1]->endpoint, "10.1.0.1:80");
  EXPECT_FALSE((*m)[key][1]->is_local);
  api::Endpoints only_unready = e;
  only_unready.Subsets = {unready};
  auto empty = EndpointsToEndpointsMap(&only_unready, "node1", Family::kIPv4);
  // An object with no ready address still gives a map, an empty one, which is different from no
  // map at all.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  EndpointsChangeMap changes("node1", Family::kIPv4);
  EndpointsMap current;
  changes.Update({"ns", "a"}, nullptr, &e);
  changes.Apply(&current);
  auto moved = e;
  // The edit is made on the copy; e must keep naming node1, because it is passed as the old state
  // of the update.
  moved.Subsets[0].Addresses[0].NodeName = std::string("node2");
  changes.Update({"ns", "a"}, &e, &moved);
  auto r = changes.Apply(&current);
  // The address is the same before and after, but is_local went from true to false, so the
  // endpoint counts as gone. The port had endpoints before the change and is not reported by name.
  EXPECT_EQ(r.stale_endpoints, (std::set<EndpointServicePair>{{"10.1.0.2:80", key}}));
  EXPECT_TRUE(r.stale_service_names.empty());
}

// What a Service holds that the rules of this proxier cannot carry is
// left out, the rest kept, and each omission said once; the same for the
// per-object bounds.
TEST(MapsTest, WhatTheRulesCannotCarryIsLeftOutAndSaid) {
  // One port of three survives: SCTP is not handled, and 70000 is above 65535, the highest port
  // number.
  auto s = MakeService("ns", "a", "10.0.0.1", {{"web", "TCP", 80, 0}, {"sctp", "SCTP", 81, 0}, {"big", "TCP", 70000, 0}});
  s.Spec.ExternalIPs = {"10.1.1.1", "2001:db8::1", "nonsense"};
  s.Spec.LoadBalancerSourceRanges = {"10.0.0.0/8", "fd00::/8"};
  // The IPv6 ingress is dropped. The one with only a host name has no IP to object to, so it is
  // kept without a message, which leaves two entries.
  s.Status.LoadBalancer.Ingress = {{.IP = "fd00::9"}, {.IP = "10.3.3.3"}, {.Hostname = "lb.example"}};
  auto m = ServiceToServiceMap(&s, Family::kIPv4);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u);
  const ServiceInfo& info = *m->begin()->second;
  EXPECT_EQ(info.external_ips, std::vector<std::string>{"10.1.1.1"});
  EXPECT_EQ(info.load_balancer_source_ranges, std::vector<std::string>{"10.0.0.0/8"});
  ASSERT_EQ(info.load_balancer_status.Ingress.size(), 2u);
  EXPECT_EQ(info.load_balancer_status.Ingress[0].IP, "10.3.3.3");
  // The messages come in a fixed order: ports, external IPs, load-balancer IPs, source ranges, and
  // within each kind in the order of the object.
  EXPECT_EQ(ServiceProblems(s, Family::kIPv4),
            (std::vector<std::string>{
                "port \"sctp\" is not proxied: protocol \"SCTP\" is neither TCP nor UDP",
                "port \"big\" is not proxied: port 70000 or node port 0 is out of range",
                "external IP \"2001:db8::1\" is not proxied: not an IPv4 address",
                "external IP \"nonsense\" is not proxied: not an IPv4 address",
                "load-balancer IP \"fd00::9\" is not proxied: not an IPv4 address",
                "source range \"fd00::/8\" is left out: not an IPv4 range",
            }));
  EXPECT_TRUE(ServiceProblems(MakeService("ns", "b", "10.0.0.2", {{"", "TCP", 80, 0}}), Family::kIPv4).empty());

  std::vector<proxy::testing::PortSpec> ports;
  // The ports get distinct names p0 to p299; with a repeated name the entries would share a map
  // key and the count would not show the bound.
  for (int i = 0; i < 300; ++i) ports.push_back({"p" + std::to_string(i), "TCP", 1000 + i, 0});
  auto many = MakeService("ns", "many", "10.0.0.3", ports);
  EXPECT_EQ(ServiceToServiceMap(&many, Family::kIPv4)->size(), kMaxServicePorts);
  EXPECT_EQ(ServiceProblems(many, Family::kIPv4),
            std::vector<std::string>{"only the first 256 of its 300 ports are proxied"});

  std::vector<std::string> ips;
  for (int i = 0; i < 1500; ++i) ips.push_back("10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  auto eps = MakeEndpoints("ns", "many", "a", 80, ips);
  // A second port on the same subset doubles the entries: 1500 addresses by 2 ports make the 3000
  // named in the message.
  eps.Subsets[0].Ports.push_back({.Name = "b", .Port = 81, .Protocol = "TCP"});
  // The IPv6 address is left out of the 3000, and is reported as one address although the subset
  // has two ports.
  eps.Subsets[0].Addresses.push_back({.IP = "fd00::1"});
  auto em = EndpointsToEndpointsMap(&eps, "node1", Family::kIPv4);
  size_t entries = 0;
  // The bound holds for the whole object and not for each port name, so the lists are added up.
  for (const auto& [key, list] : *em) entries += list.size();
  EXPECT_EQ(entries, kMaxEndpointEntries);
  EXPECT_EQ(EndpointsProblems(eps, Family::kIPv4),
            (std::vector<std::string>{"only the first 1000 of its 3000 endpoints (address and port) are proxied",
                                      "1 addresses are not proxied: not IPv4 addresses"}));
}

// Holds the fakes that the proxiers under test talk to. A proxier keeps plain pointers to several
// of them, so it must be destroyed before the fixture; the tests keep it in a local variable.
class ProxierTest : public ::testing::Test {
 protected:
  // Fills in the fakes and the host name over whatever the caller set, but keeps a node IP that is
  // given. A failed construction is recorded as a test failure and returns null.
  std::unique_ptr<Proxier> Make(ProxierConfig c = {}) {
    c.iptables = &ipt_;
    c.sysctl = &sysctl_;
    c.exec = &exec_;
    c.hostname = "node1";
    c.node_ip = c.node_ip.empty() ? "10.9.0.1" : c.node_ip;
    // The opener gets pointers to the two containers, so a test can change the refused ports after
    // the proxier is built and can read the closed ones at any time.
    c.port_opener = std::make_unique<proxy::testing::FakePortOpener>(&refused_ports_, &closed_ports_);
    auto health = std::make_unique<proxy::testing::FakeHealthServer>();
    // The raw pointer has to be taken before the move, since the proxier owns the health server
    // from then on.
    health_ = health.get();
    c.health_checker = std::move(health);
    auto p = Proxier::New(std::move(c));
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? std::move(*p) : nullptr;
  }
  // The first sync runs when the second of the two lists is reported, so calling this on a new
  // proxier gives one restore.
  static void Ready(Proxier& p) {
    p.OnServiceSynced();
    p.OnEndpointsSynced();
  }

  FakeIPTables ipt_;
  FakeSysctl sysctl_;
  // A hundred scripts with empty output, so that a test need not script the commands its syncs
  // run.
  util::exec::FakeExec exec_{std::vector<util::exec::FakeExec::Script>(100, util::exec::FakeOutput(""))};
  // Port numbers the opener refuses to hold, whatever the address or protocol.
  std::set<int> refused_ports_;
  // Closed port numbers in the order they were closed.
  std::vector<int> closed_ports_;
  proxy::testing::FakeHealthServer* health_ = nullptr;  // the proxier's, while it lives
};

TEST_F(ProxierTest, NoServicesGivesTheFixedRuleSet) {
  auto p = Make();
  p->OnServiceSynced();
  EXPECT_EQ(ipt_.restores.size(), 0u);  // waits for both first lists
  p->OnEndpointsSynced();
  ASSERT_EQ(ipt_.restores.size(), 1u);
  // Compared as a whole, so the order of tables, chains and rules is fixed too. The node port jump
  // has to stay the last rule of CORV-SERVICES: it matches any local destination, and service
  // rules placed after it would be tried too late.
  EXPECT_EQ(ipt_.restores[0],
            "*filter\n"
            ":CORV-SERVICES - [0:0]\n"
            ":CORV-FORWARD - [0:0]\n"
            "-A CORV-FORWARD -m comment --comment \"corvane forwarding rules\" -m mark --mark 0x00004000/0x00004000 "
            "-j ACCEPT\n"
            "-A CORV-FORWARD -m comment --comment \"corvane forwarding conntrack rule for translated connections\" -m "
            "conntrack --ctstate RELATED,ESTABLISHED -m conntrack --ctstate DNAT -j ACCEPT\n"
            "COMMIT\n"
            "*nat\n"
            ":CORV-SERVICES - [0:0]\n"
            ":CORV-NODEPORTS - [0:0]\n"
            ":CORV-POSTROUTING - [0:0]\n"
            ":CORV-MARK-MASQ - [0:0]\n"
            "-A CORV-POSTROUTING -m comment --comment \"corvane service traffic requiring SNAT\" -m mark --mark "
            "0x00004000/0x00004000 -j MASQUERADE\n"
            "-A CORV-MARK-MASQ -j MARK --set-xmark 0x00004000/0x00004000\n"
            "-A CORV-SERVICES -m comment --comment \"corvane service nodeports; NOTE: this must be the last rule in "
            "this chain\" -m addrtype --dst-type LOCAL -j CORV-NODEPORTS\n"
            "COMMIT\n");
  EXPECT_EQ(sysctl_.values["net/ipv4/conf/all/route_localnet"], 1);
  // The entry jumps, and the localnet guard in a chain of its own entered
  // only from INPUT (never from OUTPUT, which locally sent packets pass
  // without an input interface); the agent's CORV-FIREWALL is not touched.
  EXPECT_THAT(ipt_.rules, ::testing::Contains(
                              "filter CORV-LOCALNET-GUARD -m comment --comment block incoming localnet connections -d "
                              "127.0.0.0/8 ! -i lo -m conntrack ! --ctstate RELATED,ESTABLISHED,DNAT -j DROP"));
  EXPECT_THAT(ipt_.rules, ::testing::Contains("filter INPUT -m comment --comment corvane localnet guard -j CORV-LOCALNET-GUARD"));
  for (const auto& r : ipt_.rules) {
    EXPECT_THAT(r, ::testing::Not(HasSubstr("CORV-FIREWALL")));
    // The two words are refused only in combination; a jump from OUTPUT to another chain is
    // allowed.
    EXPECT_THAT(r, ::testing::Not(::testing::AllOf(HasSubstr("filter OUTPUT"), HasSubstr("GUARD"))));
  }
  EXPECT_THAT(ipt_.rules, ::testing::Contains(HasSubstr("nat PREROUTING -m comment --comment corvane service portals -j CORV-SERVICES")));
  EXPECT_THAT(ipt_.rules, ::testing::Contains("filter FORWARD -m comment --comment corvane forwarding rules -j CORV-FORWARD"));
}

// On a host whose FORWARD policy drops, the forward chain lets through the
// first packet of a translated connection (by its mark) and the rest of it
// (by its tracking): with a cluster range, to and from the pods there.
TEST_F(ProxierTest, TheForwardChainAcceptsTranslatedConnections) {
  // The cluster range for the proxier and the CORV-FORWARD rules it must give, in order.
  struct Case {
    std::string cluster_cidr;
    std::vector<std::string> want;
  };
  const std::string mark =
      "-A CORV-FORWARD -m comment --comment \"corvane forwarding rules\" -m mark --mark 0x00004000/0x00004000 -j ACCEPT";
  // Without a range a single rule accepts tracked connections, limited to translated ones by the
  // DNAT state. With a range it is replaced by two rules, one for pods as source and one for pods
  // as destination. The mark rule comes first in both cases.
  const Case cases[] = {
      {"", {mark, "-A CORV-FORWARD -m comment --comment \"corvane forwarding conntrack rule for translated "
                  "connections\" -m conntrack --ctstate RELATED,ESTABLISHED -m conntrack --ctstate DNAT -j ACCEPT"}},
      {"10.180.0.0/16",
       {mark,
        "-A CORV-FORWARD -s 10.180.0.0/16 -m comment --comment \"corvane forwarding conntrack pod source rule\" -m "
        "conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
        "-A CORV-FORWARD -d 10.180.0.0/16 -m comment --comment \"corvane forwarding conntrack pod destination rule\" "
        "-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"}},
  };
  for (const auto& c : cases) {
    // The fake is shared by both cases, so the restores of the previous one are dropped to make
    // the counts and indexes below start at zero.
    ipt_.restores.clear();
    ProxierConfig pc;
    pc.cluster_cidr = c.cluster_cidr;
    auto p = Make(std::move(pc));
    ASSERT_TRUE(p);
    Ready(*p);
    ASSERT_EQ(ipt_.restores.size(), 1u);
    std::vector<std::string> got;
    for (auto line : base::strings::Split(ipt_.restores[0], '\n')) {
      if (line.starts_with("-A CORV-FORWARD")) got.emplace_back(line);
    }
    EXPECT_EQ(got, c.want) << c.cluster_cidr;
    // Each sync writes the chain whole again.
    p->SyncProxyRules();
    ASSERT_EQ(ipt_.restores.size(), 2u);
    // The declaration line matters as much as the rules: iptables-restore empties a chain that is
    // declared, so writing the rules again replaces the old ones instead of adding to them.
    EXPECT_NE(ipt_.restores[1].find(":CORV-FORWARD "), std::string::npos);
    // Clean-up takes the jump out and the chain away.
    EXPECT_FALSE(CleanupLeftovers(ipt_));
    // CleanupLeftovers returned false although there were rules to remove, and it does the same on
    // a host with none, so its result does not tell whether anything was found.
    for (const auto& r : ipt_.rules) EXPECT_THAT(r, ::testing::Not(HasSubstr("CORV-FORWARD")));
    EXPECT_THAT(ipt_.restores.back(), HasSubstr("-X CORV-FORWARD\n"));
  }
}

// A value of the other family never reaches the restore text; the
// Service gets one warning per change, not one per sync.
TEST_F(ProxierTest, ABadValueIsLeftOutAndReportedOncePerChange) {
  // Declared before the proxier because the recorder captures it by reference.
  std::vector<std::string> events;
  ProxierConfig c;
  c.object_recorder = [&](const ObjectRef& o, const std::string& reason, const std::string& msg) {
    events.push_back(o.kind + " " + o.namespace_ + "/" + o.name + " " + o.uid + " " + reason + ": " + msg);
  };
  auto p = Make(std::move(c));
  auto svc = MakeService("default", "web", "10.0.0.10", {{"main", "TCP", 80, 0}});
  // The UID has to reach the event's object reference; the expected text below contains it.
  svc.ObjectMeta.UID = "uid-1";
  svc.Spec.ExternalIPs = {"2001:db8::7", "10.20.0.1"};
  p->OnServiceAdd(svc);
  Ready(*p);
  EXPECT_THAT(ipt_.restores.back(), Not(HasSubstr("2001:db8::7")));
  EXPECT_THAT(ipt_.restores.back(), HasSubstr("-d 10.20.0.1/32"));
  // The old and new objects are the same, so nothing changes and no second warning may follow. The
  // forced sync after it must not repeat the warning either.
  p->OnServiceUpdate(svc, svc);  // a resync
  p->SyncProxyRules();
  EXPECT_EQ(events, std::vector<std::string>{"Service default/web uid-1 NotProxied: external IP \"2001:db8::7\" is "
                                             "not proxied: not an IPv4 address"});
}

TEST_F(ProxierTest, ClusterIPNodePortAndBalancingRules) {
  // Follows one service port through the chains: the cluster IP and the node port lead to the
  // service chain, that one picks an endpoint chain, and the endpoint chain translates the
  // destination.
  auto p = Make();
  auto svc = MakeService("default", "web", "10.0.0.10", {{"main", "TCP", 80, 30080}});
  p->OnServiceAdd(svc);
  p->OnEndpointsAdd(MakeEndpoints("default", "web", "main", 8080, {"10.1.0.5", "10.1.0.6", "10.1.0.7"}));
  Ready(*p);
  const std::string text = ipt_.restores.back();
  const std::string svc_chain = "CORV-SVC-N5KQKZJWLRHPCFYT";
  const std::string sep = "CORV-SEP-SAGCPN3FGSBNES6I";
  EXPECT_THAT(text, HasSubstr(":" + svc_chain + " - [0:0]\n"));
  EXPECT_THAT(text, HasSubstr("-A CORV-SERVICES -m comment --comment \"default/web:main cluster IP\" -m tcp -p tcp -d "
                              "10.0.0.10/32 --dport 80 -j " + svc_chain + "\n"));
  // Two rules in this order: marking a packet does not end its way through the chain, so it goes
  // on to the second rule and reaches the service chain with the masquerade mark set.
  EXPECT_THAT(text, HasSubstr("-A CORV-NODEPORTS -m comment --comment default/web:main -m tcp -p tcp --dport 30080 -j "
                              "CORV-MARK-MASQ\n-A CORV-NODEPORTS -m comment --comment default/web:main -m tcp -p tcp "
                              "--dport 30080 -j " + svc_chain + "\n"));
  // Rule i of n matches with probability 1/(n-i), so that each endpoint gets an equal share. With
  // three endpoints that is 0.33333, then 0.50000 of what is left, and the last one takes the
  // rest.
  EXPECT_THAT(text, HasSubstr("-A " + svc_chain + " -m comment --comment default/web:main -m statistic --mode random "
                              "--probability 0.33333 -j " + sep + "\n"));
  EXPECT_THAT(text, HasSubstr("--probability 0.50000 -j CORV-SEP-"));
  // An endpoint that reaches itself through the service must be masqueraded; otherwise the reply
  // would go straight back inside the pod and not match the connection it opened. The mark has to
  // come before the DNAT rule, which ends the chain.
  EXPECT_THAT(text, HasSubstr("-A " + sep + " -m comment --comment default/web:main -s 10.1.0.5/32 -j CORV-MARK-MASQ\n"
                              "-A " + sep + " -m comment --comment default/web:main -m tcp -p tcp -j DNAT "
                              "--to-destination 10.1.0.5:8080\n"));
  EXPECT_THAT(text, Not(HasSubstr("REJECT")));
  EXPECT_THAT(text, Not(HasSubstr("recent")));
  EXPECT_EQ(refused_ports_.size(), 0u);

  // One endpoint left: one balancing rule without statistic words, and the
  // gone endpoint's chains deleted.
  ipt_.nat_chains = {"CORV-SEP-SAGCPN3FGSBNES6I", svc_chain, "CORV-SEP-GONE000000000000", "OTHER"};
  // The fake now reports four chains as present in the nat table: two still in use, one that no
  // endpoint needs any more, and one that is not the proxier's.
  p->OnEndpointsUpdate(MakeEndpoints("default", "web", "main", 8080, {"10.1.0.5", "10.1.0.6", "10.1.0.7"}),
                       MakeEndpoints("default", "web", "main", 8080, {"10.1.0.5"}));
  p->SyncProxyRules();
  const std::string after = ipt_.restores.back();
  EXPECT_THAT(after, HasSubstr("-A " + svc_chain + " -m comment --comment default/web:main -j " + sep + "\n"));
  // A chain can be deleted only when it is empty, so the gone one is also declared, which empties
  // it; it therefore shows up in the chain list checked below.
  EXPECT_THAT(after, HasSubstr("-X CORV-SEP-GONE000000000000\n"));
  EXPECT_THAT(after, Not(HasSubstr("-X OTHER")));
  EXPECT_THAT(after, Not(HasSubstr("-X " + sep)));

  // The nat chains: the fixed ones first, then the service ports' and the
  // stale ones in byte order, whatever order they were written in.
  std::vector<std::string> chains;
  // Reading starts at the nat table, because the filter table before it declares chains too.
  std::istringstream lines(after.substr(after.find("*nat\n")));
  for (std::string line; std::getline(lines, line);) {
    // Cuts out the name between the colon and the first space: in \":CORV-SERVICES - [0:0]\" the
    // space is at index 14, so 13 characters are taken from index 1.
    if (line.starts_with(":")) chains.push_back(line.substr(1, line.find(' ') - 1));
  }
  EXPECT_EQ(chains, (std::vector<std::string>{"CORV-SERVICES", "CORV-NODEPORTS", "CORV-POSTROUTING", "CORV-MARK-MASQ",
                                              "CORV-SEP-GONE000000000000", sep, svc_chain}));
}

TEST_F(ProxierTest, AffinityNoEndpointsSourceRangesAndMasqueradeAll) {
  ProxierConfig c;
  // Makes cluster IP traffic be marked for masquerading whatever its source, which gives the
  // CORV-MARK-MASQ rule checked below.
  c.masquerade_all = true;
  auto p = Make(std::move(c));
  auto sticky = MakeService("ns", "sticky", "10.0.0.20", {{"", "TCP", 81, 0}});
  sticky.Spec.SessionAffinity = "ClientIP";
  // This service never gets endpoints, so each way into it must end in a REJECT rule.
  auto empty = MakeService("ns", "empty", "10.0.0.21", {{"", "UDP", 53, 30053}});
  empty.Spec.ExternalIPs = {"192.0.2.7"};
  auto lb = MakeService("ns", "lb", "10.0.0.22", {{"", "TCP", 443, 0}});
  lb.Spec.LoadBalancerSourceRanges = {"203.0.113.0/24", "10.9.0.0/16"};
  lb.Status.LoadBalancer.Ingress = {{"198.51.100.9", ""}};
  for (auto* s : {&sticky, &empty, &lb}) p->OnServiceAdd(*s);
  p->OnEndpointsAdd(MakeEndpoints("ns", "sticky", "", 9000, {"10.1.0.8", "10.1.0.9"}));
  p->OnEndpointsAdd(MakeEndpoints("ns", "lb", "", 9443, {"10.1.0.10"}));
  Ready(*p);
  const std::string text = ipt_.restores.back();
  const std::string sticky_svc = ServicePortChainName("ns/sticky:", "tcp");
  // Affinity takes two halves. The service chain first looks the client up in an endpoint's list
  // and, if it was seen within 10800 seconds (three hours), sends it there again; the endpoint
  // chain enters the client in that list with --set.
  EXPECT_THAT(text, HasSubstr("-A " + sticky_svc + " -m comment --comment ns/sticky: -m recent --name CORV-SEP-"));
  EXPECT_THAT(text, HasSubstr("--rcheck --seconds 10800 --reap -j CORV-SEP-"));
  EXPECT_THAT(text, HasSubstr("-m recent --name CORV-SEP-"));
  EXPECT_THAT(text, HasSubstr(" --set -m tcp -p tcp -j DNAT --to-destination 10.1.0.8:9000\n"));
  // masqueradeAll: C1 before C3.
  EXPECT_THAT(text, HasSubstr("-d 10.0.0.20/32 --dport 81 -j CORV-MARK-MASQ\n"));
  // No endpoints: REJECT for the cluster IP, the external IP and the node port.
  EXPECT_THAT(text, HasSubstr("-A CORV-SERVICES -m comment --comment \"ns/empty: has no endpoints\" -m udp -p udp -d "
                              "10.0.0.21/32 --dport 53 -j REJECT\n"));
  EXPECT_THAT(text, HasSubstr("-A CORV-SERVICES -m comment --comment \"ns/empty: has no endpoints\" -m udp -p udp -d "
                              "192.0.2.7/32 --dport 53 -j REJECT\n"));
  EXPECT_THAT(text, HasSubstr("-A CORV-SERVICES -m comment --comment \"ns/empty: has no endpoints\" -m addrtype "
                              "--dst-type LOCAL -m udp -p udp --dport 30053 -j REJECT\n"));
  // Source ranges: L2, one L4 per range, L5 because 10.9.0.0/16 holds the node IP, L6.
  const std::string fw = ServiceFirewallChainName("ns/lb:", "tcp");
  // An unnamed port leaves the colon at the end of the name, and that colon is part of the hashed
  // text.
  const std::string lbsvc = ServicePortChainName("ns/lb:", "tcp");
  const std::string w = "-A " + fw + " -m comment --comment \"ns/lb: loadbalancer IP\" ";
  EXPECT_THAT(text, HasSubstr("-d 198.51.100.9/32 --dport 443 -j " + fw + "\n"));
  // The order carries the meaning: mark first, then one jump for each allowed source, then the
  // drop. A source outside the ranges matches none of the jumps and falls through to
  // CORV-MARK-DROP.
  EXPECT_THAT(text, HasSubstr(w + "-j CORV-MARK-MASQ\n" + w + "-s 203.0.113.0/24 -j " + lbsvc + "\n" + w +
                              "-s 10.9.0.0/16 -j " + lbsvc + "\n" + w + "-s 198.51.100.9/32 -j " + lbsvc + "\n" + w +
                              "-j CORV-MARK-DROP\n"));
  // The UDP node port was opened for the first time: its conntrack entries go.
  bool cleared = false;
  // Other commands may have run as well, so the calls are searched for this exact argument list
  // instead of being counted.
  for (const auto& call : exec_.calls()) {
    cleared = cleared || call.args == std::vector<std::string>{"-D", "-p", "udp", "--dport", "30053"};
  }
  EXPECT_TRUE(cleared);
}

// A node port or a local external IP whose port cannot be held loses only
// its own rules; the external IP's failure is a warning on the node whose
// reason is the failure.
TEST_F(ProxierTest, AnUnheldPortSkipsOnlyItsOwnRules) {
  std::vector<std::string> events;
  ProxierConfig c;
  c.recorder = [&](const std::string& reason, const std::string& msg) { events.push_back(reason + " | " + msg); };
  auto p = Make(std::move(c));
  // Works after construction because the opener reads the set through a pointer. 30099 hits the
  // node port, and 80 hits the external IP.
  refused_ports_ = {30099, 80};
  auto svc = MakeService("ns", "np", "10.0.0.30", {{"", "TCP", 80, 30099}});
  svc.Spec.ExternalIPs = {"127.0.0.1"};  // an address of every host
  p->OnServiceAdd(svc);
  p->OnEndpointsAdd(MakeEndpoints("ns", "np", "", 8080, {"10.1.0.11"}));
  Ready(*p);
  const std::string text = ipt_.restores.back();
  EXPECT_THAT(text, Not(HasSubstr("--dport 30099")));
  EXPECT_THAT(text, Not(HasSubstr("-d 127.0.0.1/32")));
  // There is exactly one event: the refused node port adds none to this recorder.
  EXPECT_EQ(events, std::vector<std::string>{"bind: address already in use | can't open \"externalIP for ns/np:\" "
                                             "(127.0.0.1:80/tcp), skipping this externalIP: bind: address already "
                                             "in use"});
  // The cluster IP uses port 80 as well but keeps its rule, since no local port is held for a
  // cluster IP.
  EXPECT_THAT(text, HasSubstr("-d 10.0.0.30/32 --dport 80 -j CORV-SVC-"));
  EXPECT_THAT(text, HasSubstr("--to-destination 10.1.0.11:8080"));
}

// A load balancer whose external traffic stays on this node: its node
// port and ingress go to the local-traffic chain, which balances over the
// local endpoints only (or drops without one), sends pods to the service
// chain, and the health checks hear of its port and local endpoints.
TEST_F(ProxierTest, NodeLocalLoadBalancerRules) {
  ProxierConfig c;
  c.cluster_cidr = "10.180.0.0/16";
  auto p = Make(std::move(c));
  auto lb = MakeService("ns", "lb", "10.0.0.40", {{"", "TCP", 80, 30040}});
  lb.Spec.Type = "LoadBalancer";
  lb.Spec.ExternalTrafficPolicy = api::kExternalTrafficPolicyLocal;
  lb.Spec.HealthCheckNodePort = 30540;
  lb.Status.LoadBalancer.Ingress = {{.IP = "198.51.100.40"}};
  p->OnServiceAdd(lb);
  // These endpoints carry no node name, so none of them is local and the local-traffic chain has
  // nothing to balance over.
  auto remote = MakeEndpoints("ns", "lb", "", 8080, {"10.1.0.40", "10.1.0.41"});
  p->OnEndpointsAdd(remote);
  Ready(*p);
  const std::string svc = ServicePortChainName("ns/lb:", "tcp");
  const std::string xlb = ServiceLBChainName("ns/lb:", "tcp");
  const std::string fw = ServiceFirewallChainName("ns/lb:", "tcp");
  std::string text = ipt_.restores.back();
  EXPECT_THAT(text, HasSubstr(":" + xlb + " - [0:0]\n"));
  // C2: traffic from outside the cluster range is masqueraded.
  EXPECT_THAT(text, HasSubstr("-A CORV-SERVICES -m comment --comment \"ns/lb: cluster IP\" -m tcp -p tcp -d "
                              "10.0.0.40/32 --dport 80 ! -s 10.180.0.0/16 -j CORV-MARK-MASQ\n"));
  // The node port jumps straight to the local-traffic chain with no masquerade rule before it, so
  // the endpoint sees the client's own address.
  EXPECT_THAT(text, HasSubstr("-A CORV-NODEPORTS -m comment --comment ns/lb: -m tcp -p tcp --dport 30040 -j " + xlb + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("--dport 30040 -j CORV-MARK-MASQ")));
  EXPECT_THAT(text, HasSubstr("-A " + fw + " -m comment --comment \"ns/lb: loadbalancer IP\" -j " + xlb + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("-A " + fw + " -m comment --comment \"ns/lb: loadbalancer IP\" -j CORV-MARK-MASQ")));
  // The pod rule has to come before the drop: pods inside the cluster range can still reach remote
  // endpoints through the service chain, while outside traffic is dropped on a node without a
  // local endpoint.
  EXPECT_THAT(text, HasSubstr("-A " + xlb + " -m comment --comment \"Redirect pods trying to reach external "
                              "loadbalancer VIP to clusterIP\" -s 10.180.0.0/16 -j " + svc + "\n-A " + xlb +
                              " -m comment --comment \"ns/lb: has no local endpoints\" -j CORV-MARK-DROP\n"));
  EXPECT_EQ(health_->services, (std::map<healthcheck::ServiceName, uint16_t>{{{"ns", "lb"}, 30540}}));
  // The health-check port is registered even now, while the service has no entry in the local
  // counts.
  EXPECT_TRUE(health_->endpoints.empty());

  // Two of three endpoints on this node: balanced between those two.
  auto local = remote;
  // The first and third addresses are on node1. The second names no node and gets no rule in the
  // local-traffic chain.
  local.Subsets[0].Addresses = {{.IP = "10.1.0.40", .NodeName = std::string("node1")},
                                {.IP = "10.1.0.41"},
                                {.IP = "10.1.0.42", .NodeName = std::string("node1")}};
  p->OnEndpointsUpdate(remote, local);
  p->SyncProxyRules();
  text = ipt_.restores.back();
  // The endpoint chain names depend on the service port, protocol and endpoint alone, so they can
  // be computed here without asking the proxier.
  const std::string sep40 = ServicePortEndpointChainName("ns/lb:", "tcp", "10.1.0.40:8080");
  const std::string sep42 = ServicePortEndpointChainName("ns/lb:", "tcp", "10.1.0.42:8080");
  // Two local endpoints give 1/2 for the first rule and no condition on the last. Counting all
  // three endpoints would give 0.33333 here.
  EXPECT_THAT(text, HasSubstr("-A " + xlb + " -m comment --comment \"Balancing rule 0 for ns/lb:\" -m statistic "
                              "--mode random --probability 0.50000 -j " + sep40 + "\n-A " + xlb +
                              " -m comment --comment \"Balancing rule 1 for ns/lb:\" -j " + sep42 + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("has no local endpoints")));
  EXPECT_EQ(health_->endpoints, (std::map<healthcheck::ServiceName, int>{{{"ns", "lb"}, 2}}));
}

// A gone endpoint of a UDP service has its translated flows removed; one
// of a TCP service runs no tool.
TEST_F(ProxierTest, GoneEndpointsClearTheirUDPFlowsOnly) {
  auto p = Make();
  auto dns = MakeService("ns", "dns", "10.0.0.53", {{"", "UDP", 53, 0}});
  auto web = MakeService("ns", "web", "10.0.0.80", {{"", "TCP", 80, 0}});
  auto dns_two = MakeEndpoints("ns", "dns", "", 5353, {"10.1.0.1", "10.1.0.2"});
  auto web_two = MakeEndpoints("ns", "web", "", 8080, {"10.1.0.3", "10.1.0.4"});
  for (auto* s : {&dns, &web}) p->OnServiceAdd(*s);
  for (auto* e : {&dns_two, &web_two}) p->OnEndpointsAdd(*e);
  Ready(*p);
  // The first sync may run commands of its own, so only the calls from this index on are compared.
  const size_t before = exec_.calls().size();
  p->OnEndpointsUpdate(dns_two, MakeEndpoints("ns", "dns", "", 5353, {"10.1.0.1"}));
  p->OnEndpointsUpdate(web_two, MakeEndpoints("ns", "web", "", 8080, {"10.1.0.3"}));
  p->SyncProxyRules();
  std::vector<std::vector<std::string>> runs;
  for (size_t i = before; i < exec_.calls().size(); ++i) runs.push_back(exec_.calls()[i].args);
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                      {"-D", "--orig-dst", "10.0.0.53", "--dst-nat", "10.1.0.2", "-p", "udp"}}));
}

// A failed restore closes the ports its run opened and keeps the ones held
// before; they are closed only once a load no longer needs them.
TEST_F(ProxierTest, AFailedRestoreClosesOnlyThePortsItOpened) {
  auto p = Make();
  auto a = MakeService("ns", "a", "10.0.0.61", {{"", "TCP", 80, 30061}});
  auto b = MakeService("ns", "b", "10.0.0.62", {{"", "TCP", 80, 30062}});
  p->OnServiceAdd(a);
  // This sync succeeds and leaves 30061 held for service a, which is the port the failing run must
  // not touch.
  Ready(*p);
  ipt_.fail_restore = true;
  p->OnServiceAdd(b);
  p->SyncProxyRules();
  // The failed run had opened 30062 for b and closes it again. 30061 is still needed by the rules
  // loaded earlier, so it stays open.
  EXPECT_EQ(closed_ports_, std::vector<int>{30062});
  ipt_.fail_restore = false;
  p->OnServiceDelete(a);
  p->SyncProxyRules();
  // The list grows over the whole test: 30062 is from the failed run, 30061 from this successful
  // one, in which a no longer exists. The 30062 rule in the last restore shows that b's port was
  // taken again.
  EXPECT_EQ(closed_ports_, (std::vector<int>{30062, 30061}));
  EXPECT_THAT(ipt_.restores.back(), HasSubstr("--dport 30062"));
}

TEST_F(ProxierTest, StaleUDPServicesOfAFailedRunAreClearedLater) {
  auto p = Make();
  auto dns = MakeService("ns", "dns", "10.0.0.53", {{"", "UDP", 53, 0}});
  p->OnServiceAdd(dns);
  Ready(*p);
  p->OnServiceDelete(dns);
  ipt_.fail_restore = true;
  // The run fails after the deletion has been taken out of the change map. The stale IP must be
  // remembered beyond this run, since no later change would report it again.
  p->SyncProxyRules();
  // Counts the runs of this exact delete command; each comparison adds 0 or 1.
  auto deleted = [&] {
    int n = 0;
    for (const auto& c : exec_.calls()) n += c.args == std::vector<std::string>{"-D", "--orig-dst", "10.0.0.53", "-p", "udp"};
    return n;
  };
  // Nothing is cleared while the old rules are still loaded, because new packets could create the
  // same entries again.
  EXPECT_EQ(deleted(), 0);
  ipt_.fail_restore = false;
  p->SyncProxyRules();
  EXPECT_EQ(deleted(), 1);
}

TEST_F(ProxierTest, ConstructionChecks) {
  ProxierConfig c;
  // One second more than the sync period, which is left at its default of 30 seconds. New is
  // called directly because Make would record the expected error as a failure.
  c.min_sync_period = std::chrono::seconds(31);
  c.iptables = &ipt_;
  c.sysctl = &sysctl_;
  c.exec = &exec_;
  EXPECT_EQ(Proxier::New(std::move(c)).status().message(), "minSyncPeriod (31s) must be <= syncPeriod (30s)");
  // The arguments are checked before the host is changed, so a refused configuration leaves the
  // sysctl unset.
  EXPECT_EQ(sysctl_.values.count("net/ipv4/conf/all/route_localnet"), 0u);
  ProxierConfig d;
  // The mark has 32 bits, numbered from 0 to 31, so 32 is the first value out of range.
  d.masquerade_bit = 32;
  d.iptables = &ipt_;
  d.sysctl = &sysctl_;
  d.exec = &exec_;
  EXPECT_EQ(Proxier::New(std::move(d)).status().message(), "invalid iptables-masquerade-bit 32 not in [0, 31]");
}

TEST_F(ProxierTest, CleanupLeftoversOnACleanHost) {
  EXPECT_FALSE(CleanupLeftovers(ipt_));
  ASSERT_EQ(ipt_.restores.size(), 2u);
  // In the nat table only chains that are found there are removed, and the fake lists none, so the
  // transaction is empty.
  EXPECT_EQ(ipt_.restores[0], "*nat\nCOMMIT\n");
  // The filter chains are declared without looking for them first. Declaring creates an absent
  // chain and empties an existing one, so the -X lines after it work in both cases.
  EXPECT_EQ(ipt_.restores[1],
            "*filter\n:CORV-SERVICES - [0:0]\n:CORV-LOCALNET-GUARD - [0:0]\n:CORV-FORWARD - [0:0]\n-X CORV-SERVICES\n"
            "-X CORV-LOCALNET-GUARD\n-X CORV-FORWARD\nCOMMIT\n");
}

// The rule sync's latency: whole microseconds, one histogram of fifteen
// doubling buckets from 1000 however often it is registered.
TEST(MetricsTest, SyncLatencyHistogram) {
  // The fraction is cut off and not rounded: 1999 ns gives 1 and 999 ns gives 0.
  EXPECT_EQ(SinceInMicroseconds(std::chrono::nanoseconds(1999)), 1.0);
  EXPECT_EQ(SinceInMicroseconds(std::chrono::nanoseconds(999)), 0.0);
  // Registering twice must not add a second histogram; the single HELP line counted below shows
  // it.
  RegisterMetrics();
  RegisterMetrics();
  ObserveSyncLatency(1500);
  const std::string text = base::metrics::DefaultRegistry().TextExposition();
  const std::string name = "corvproxy_sync_proxy_rules_latency_microseconds";
  size_t helps = 0, buckets = 0;
  // The loop moves one character past each match before searching again; without that step it
  // would find the same match forever.
  for (size_t at = 0; (at = text.find("# HELP " + name + " SyncProxyRules latency\n", at)) != std::string::npos; ++at) {
    ++helps;
  }
  for (size_t at = 0; (at = text.find(name + "_bucket{", at)) != std::string::npos; ++at) ++buckets;
  EXPECT_EQ(helps, 1u);
  EXPECT_EQ(buckets, 16u);  // fifteen bounds and +Inf
}

TEST(CanUseTest, VersionAndKernel) {
  // ok says whether the check gives an answer at all, and want is that answer. want has no meaning
  // when ok is false.
  struct Case {
    std::string version;
    bool route_localnet;
    bool ok, want;
  };
  // A version that is too old is a plain no, whereas an unreadable version or an absent sysctl is
  // an error. A leading \"v\" in the version is accepted.
  const Case cases[] = {
      {"1.4.10", true, true, false}, {"1.6.1", true, true, true}, {"v1.6.1", true, true, true},
      {"bogus", true, false, false}, {"1.6.1", false, false, false},
  };
  for (const auto& c : cases) {
    FakeIPTables ipt;
    ipt.version = c.version;
    FakeSysctl sys;
    // The value is 0, so it is enough that the setting exists; it need not be switched on yet.
    if (c.route_localnet) sys.values["net/ipv4/conf/all/route_localnet"] = 0;
    auto r = CanUseIPTablesProxier(ipt, sys);
    EXPECT_EQ(r.ok(), c.ok) << c.version;
    // The result may be dereferenced only when it holds a value, so the answer is compared just
    // for the cases without an error.
    if (r.ok()) EXPECT_EQ(*r, c.want) << c.version;
  }
}

}  // namespace
}  // namespace unicorv::pkg::proxy::iptables
