/*
 * Checks the CloudStack provider on three levels: the pure functions (config, signing, host-list
 * difference), the provider as the registry builds it, and whole load balancer operations over TLS
 * against a fake CloudStack server. The fixture starts that server with a few networks and
 * machines, and hands out providers that trust its certificate and run on a fake clock. Tests
 * compare what a call returned with what the fake recorded: its rules, its allocated addresses and
 * the commands it accepted. Several tests build on the state left by their earlier steps, so the
 * order of those steps matters.
 */
#include "pkg/cloudprovider/providers/cloudstack/cloudstack.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testing/log_capture.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/providers/cloudstack/fake/fake.h"
#include "pkg/cloudprovider/testing/controllers.h"

namespace unicorv::pkg::cloudprovider::cloudstack {
namespace {

using namespace std::chrono_literals;
using cloudprovider::testing::ControllerBed;
using cloudprovider::testing::LoadBalancerService;
using cloudprovider::testing::ReadyNode;

// Mixed case in [GLOBAL], API-URL and Secret-Key must not matter, while the values come back
// exactly as written.
TEST(CloudStackConfig, KeysCaseAndRefusals) {
  auto c = ReadConfig(
      "[GLOBAL]\nAPI-URL = https://cs.example/client/api\napi-key = k\nSecret-Key = s\nssl-no-verify\n"
      "project-id = p\nzone = z1\nca-file = /ca.pem\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->APIURL, "https://cs.example/client/api");
  EXPECT_EQ(c->APIKey, "k");
  EXPECT_EQ(c->SecretKey, "s");
  EXPECT_TRUE(c->SSLNoVerify) << "the key alone means true";
  EXPECT_EQ(c->ProjectID, "p");
  EXPECT_EQ(c->Zone, "z1");
  EXPECT_EQ(c->CAFile, "/ca.pem");
  // Empty text is valid and leaves the defaults; a missing endpoint is found out only when a
  // command is sent.
  auto empty = ReadConfig("");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->SSLNoVerify);
  EXPECT_EQ(empty->APIURL, "");
  EXPECT_FALSE(ReadConfig("[global]\nssl-no-verify = false\n")->SSLNoVerify);
  // In turn: a boolean that is neither true nor false, a key with an underscore for the hyphen, an
  // unknown key, an unknown section, an unclosed header, an empty unknown section after a valid
  // one, and a section with a quoted second name.
  for (const char* bad : {"[global]\nssl-no-verify = maybe\n", "[global]\napi_url = x\n", "[global]\nregion = x\n",
                          "[cloudstack]\nzone = x\n", "[global\nzone = x\n",
                          "[global]\nzone = x\n[cloudstack]\n", "[global \"a\"]\nzone = x\n"}) {
    EXPECT_FALSE(ReadConfig(bad).ok()) << bad;
  }
}

// The parameters go in unsorted and come out by name, so apiKey moves from third place to first.
// The base64 signature is escaped as well, which turns its closing "=" into %3D.
TEST(CloudStackSigning, SortsEscapesAndSigns) {
  // Worked out independently: HMAC-SHA1 over the lower-cased sorted query.
  EXPECT_EQ(SignedQuery({{"command", "listZones"}, {"response", "json"}, {"apiKey", "k"}, {"name", "a b/c"}}, "s"),
            "apiKey=k&command=listZones&name=a%20b%2Fc&response=json&signature=IuwztaZySeXcVbrmlTzSiB6Sq0s%3D");
  // A plus must become %2B, since a query reader may take a bare one for a space; "~" is
  // unreserved and stays.
  EXPECT_EQ(QueryEscape("a+b=c&~"), "a%2Bb%3Dc%26~");
}

TEST(CloudStackLoadBalancer, SymmetricDifference) {
  struct Case {
    std::vector<std::string> hosts, instances, assign, remove;
  } cases[] = {
      {{"a", "b"}, {"b", "c"}, {"a"}, {"c"}},
      {{}, {"x", "y"}, {}, {"x", "y"}},
      {{"b", "a"}, {}, {"a", "b"}, {}},
      {{"a"}, {"a"}, {}, {}},
  };
  for (const auto& c : cases) {
    auto [assign, remove] = SymmetricDifference(c.hosts, c.instances);
    // The order of the assign list is not promised, so it is sorted first: hosts {b, a} are
    // compared as {a, b}. The remove list is compared as it comes, because it must keep the
    // instances' order.
    std::sort(assign.begin(), assign.end());
    EXPECT_EQ(assign, c.assign);
    EXPECT_EQ(remove, c.remove);
  }
}

TEST(CloudStackProvider, FactoryZoneAndFacets) {
  // Has to come first, since GetCloudProvider finds the factory by the registered name.
  Register();
  EXPECT_EQ(GetCloudProvider("cloudstack", nullptr).status().message(), "no cloud provider config given");
  std::istringstream bad("[global]\nnope = 1\n");
  EXPECT_FALSE(GetCloudProvider("cloudstack", &bad).ok());
  std::istringstream cfg("[Global]\nzone = z1\n");
  auto p = GetCloudProvider("cloudstack", &cfg);
  ASSERT_TRUE(p.ok()) << p.status().message();
  auto& cs = **p;
  EXPECT_EQ(cs.ProviderName(), "cloudstack");
  EXPECT_EQ(cs.GetInstances(), nullptr);
  EXPECT_EQ(cs.GetClusters(), nullptr);
  EXPECT_EQ(cs.GetRoutes(), nullptr);
  ASSERT_NE(cs.GetLoadBalancer(), nullptr);
  ASSERT_NE(cs.GetZones(), nullptr);
  auto z = cs.GetZones()->GetZone();
  ASSERT_TRUE(z.ok());
  // The configured zone is reported as the region; the failure domain stays empty.
  EXPECT_EQ(z->Region, "z1");
  EXPECT_EQ(z->FailureDomain, "");
  // No endpoint: the first command fails.
  EXPECT_FALSE(cs.GetLoadBalancer()->GetLoadBalancer("c", LoadBalancerService("web", "u", {80})).ok());
  auto dns = cs.ScrubDNS({"10.0.0.2"}, {"corv.local"});
  EXPECT_EQ(dns.first, std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(dns.second, std::vector<std::string>{"corv.local"});
}

// Runs a fresh fake for each test. node-1 to node-3 share net-1, while the machine named "other"
// sits alone on net-2 for the case of nodes on different networks. Nodes are matched to machines
// by name, so node-1 resolves to vm-1.
class CloudStackFake : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = *fakecloud::Pki::New();
    auto f = fake::CloudStack::Start(*pki_);
    ASSERT_TRUE(f.ok()) << f.status().message();
    fake_ = std::move(*f);
    fake_->AddNetwork("net-1");
    fake_->AddNetwork("net-2");
    fake_->AddVM("vm-1", "node-1", "net-1");
    fake_->AddVM("vm-2", "node-2", "net-1");
    fake_->AddVM("vm-3", "node-3", "net-1");
    fake_->AddVM("vm-9", "other", "net-2");
  }
  // Usable only after SetUp, which creates the server and the PKI it reads from. ProjectID and
  // Zone stay empty; a test that needs a project sets it on its copy.
  Config Cfg() {
    Config c;
    c.APIURL = fake_->Url();
    c.APIKey = fake::kApiKey;
    c.SecretKey = fake::kSecretKey;
    c.CAFile = pki_->ca_file;
    return c;
  }
  // Only the clock is replaced: the job limit stays at 300 s and the poll interval at 2 s. Each
  // call builds a separate provider, so what one did is known to the next only through the fake.
  std::unique_ptr<CSCloud> New(Config c) { return std::make_unique<CSCloud>(c, ClientSettings{.clock = &clock_}); }
  std::unique_ptr<CSCloud> New() { return New(Cfg()); }
  // Counts accepted commands only; a request with a bad signature is not in the list.
  size_t Count(std::string_view command) {
    auto c = fake_->Commands();
    return std::count(c.begin(), c.end(), command);
  }

  // Members are destroyed in reverse order, so the server goes before the PKI it was started with,
  // and the pump before its clock.
  std::unique_ptr<fakecloud::Pki> pki_;
  std::unique_ptr<fake::CloudStack> fake_;
  base::clock::FakeClock clock_;
  fakecloud::ClockPump pump_{clock_, 2s};
};

TEST_F(CloudStackFake, TlsAndSignatureAreChecked) {
  auto svc = LoadBalancerService("web", "u-1", {80});
  Config no_ca = Cfg();
  no_ca.CAFile = "";
  EXPECT_FALSE(New(no_ca)->GetLoadBalancer("c", svc).ok()) << "the fake's certificate is not among the system's roots";
  // The certificate is refused before a request is sent, so the fake has recorded nothing.
  EXPECT_TRUE(fake_->Commands().empty());
  Config skip = no_ca;
  skip.SSLNoVerify = true;
  EXPECT_TRUE(New(skip)->GetLoadBalancer("c", svc).ok());
  Config wrong = Cfg();
  wrong.SecretKey = "guess";
  auto r = New(wrong)->GetLoadBalancer("c", svc);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsHttpCode(r.status(), 401)) << r.status().message();
  EXPECT_NE(r.status().message().find("error retrieving load balancer rules"), std::string::npos);
  // One bad signature means one request: the 401 is not tried again.
  EXPECT_EQ(fake_->BadSignatures(), 1);
  EXPECT_TRUE(New()->GetLoadBalancer("c", svc).ok());
  // With no project configured the parameter is left out altogether, not sent empty.
  for (const auto& line : fake_->server().Requests()) EXPECT_EQ(line.find("projectid"), std::string::npos) << line;
}

TEST_F(CloudStackFake, ServiceControllerCreatesUpdatesAndDeletes) {
  auto cs = New();
  // The bed reaches the provider through the service controller; the direct calls on cs further
  // down act on the same rules.
  ControllerBed bed(cs.get(), &clock_, "c1");
  bed.PutNode(ReadyNode("node-1", "10.244.1.0/24"));
  bed.PutNode(ReadyNode("node-2", "10.244.2.0/24"));
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0000", {80, 443});
  // A rule's name is this name, a dash and the service port.
  const std::string n = GetLoadBalancerName(svc);
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  auto written = bed.Written("web");
  ASSERT_TRUE(written);
  ASSERT_EQ(written->Status.LoadBalancer.Ingress.size(), 1u);
  const std::string ip = written->Status.LoadBalancer.Ingress[0].IP;
  EXPECT_EQ(fake_->Allocated(), std::set<std::string>{ip});
  // The helper's node ports are 30000 plus the port. The list is sorted as text, so "-443" comes
  // before "-80". Both rules share the one address.
  EXPECT_EQ(fake_->Rules(), (std::vector<std::string>{n + "-443 " + ip + ":443->30443 roundrobin TCP [vm-1,vm-2]",
                                                      n + "-80 " + ip + ":80->30080 roundrobin TCP [vm-1,vm-2]"}));

  // Again unchanged: no new address, no rule written.
  auto again = cs->EnsureLoadBalancer("c1", svc, {ReadyNode("node-1", ""), ReadyNode("node-2", "")});
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->Ingress[0].IP, ip);
  EXPECT_EQ(Count("associateIpAddress"), 1u);
  EXPECT_EQ(Count("createLoadBalancerRule"), 2u);
  EXPECT_EQ(Count("updateLoadBalancerRule") + Count("deleteLoadBalancerRule"), 0u);

  // Client affinity: the rules are updated in place.
  svc.Spec.SessionAffinity = "ClientIP";
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  // One update for each of the two rules; the create count stays where the first sync left it, so
  // the rules keep their IDs and machines.
  EXPECT_EQ(Count("updateLoadBalancerRule"), 2u);
  EXPECT_EQ(Count("createLoadBalancerRule"), 2u);

  // A node port changes and a port goes; a node joins and another leaves.
  svc.Spec.Ports[0].NodePort = 31080;
  svc.Spec.Ports.pop_back();
  svc.Spec.Ports[0].Protocol = "UDP";  // the protocol takes no part in the comparison
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  // The fake's update changes the algorithm alone, so 31080 and UDP can only come from a rule
  // created afresh. The old one had to be deleted first, because the fake refuses a second rule on
  // a taken public port. The address outlives the change.
  EXPECT_EQ(fake_->Rules(), (std::vector<std::string>{n + "-80 " + ip + ":80->31080 source UDP [vm-1,vm-2]"}));
  // The rule holds vm-1 and vm-2 and should hold vm-2 and vm-3: vm-3 is assigned, vm-1 removed,
  // and vm-2 left alone.
  ASSERT_TRUE(cs->UpdateLoadBalancer("c1", svc, {ReadyNode("node-2", ""), ReadyNode("node-3", "")}).ok());
  EXPECT_EQ(fake_->Rules(), (std::vector<std::string>{n + "-80 " + ip + ":80->31080 source UDP [vm-2,vm-3]"}));
  auto found = cs->GetLoadBalancer("c1", svc);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->exists);
  EXPECT_EQ(found->status.Ingress[0].IP, ip);

  bed.RemoveService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_TRUE(fake_->Rules().empty());
  // The provider associated this address itself, so deleting the service must release it too.
  EXPECT_TRUE(fake_->Allocated().empty());
  EXPECT_FALSE(cs->GetLoadBalancer("c1", svc)->exists);
  EXPECT_TRUE(cs->EnsureLoadBalancerDeleted("c1", svc).ok()) << "nothing left: nothing to do";
}

// The host lines name the machines as a list, "[a b]".
TEST_F(CloudStackFake, HostLinesListTheMachines) {
  auto cs = New();
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0000", {80});
  const std::string rule = GetLoadBalancerName(svc) + "-80";
  // Verbosity and capture must both be in place before the calls whose lines are collected.
  base::testing::ScopedVerbosity v(4);
  base::testing::LogCapture log;
  ASSERT_TRUE(cs->EnsureLoadBalancer("c1", svc, {ReadyNode("node-1", ""), ReadyNode("node-2", "")}).ok());
  ASSERT_TRUE(cs->UpdateLoadBalancer("c1", svc, {ReadyNode("node-2", ""), ReadyNode("node-3", "")}).ok());
  std::vector<std::string> lines;
  for (auto& l : log.Lines()) {
    if (l.find(" hosts (") != std::string::npos) lines.push_back(l);
  }
  // New machines are assigned before old ones are removed, so the rule goes from [vm-1 vm-2] over
  // [vm-1 vm-2 vm-3] to [vm-2 vm-3] and keeps machines throughout.
  EXPECT_EQ(lines, (std::vector<std::string>{"Assigning hosts ([vm-1 vm-2]) to load balancer rule: " + rule,
                                             "Assigning new hosts ([vm-3]) to load balancer rule: " + rule,
                                             "Removing old hosts ([vm-1]) from load balancer rule: " + rule}));
  ASSERT_TRUE(cs->EnsureLoadBalancerDeleted("c1", svc).ok());
}

TEST_F(CloudStackFake, RequestedAddressIsAdoptedAndKept) {
  // Known to the fake but not marked as allocated, so an attempt to release it would be refused as
  // well as counted.
  fake_->AddPublicIP("ip-user", "198.51.100.7");
  auto cs = New();
  auto svc = LoadBalancerService("web", "u-2", {80});
  svc.Spec.LoadBalancerIP = "198.51.100.8";
  auto missing = cs->EnsureLoadBalancer("c1", svc, {ReadyNode("node-1", "")});
  EXPECT_EQ(missing.status().message(), "could not find IP address 198.51.100.8");
  svc.Spec.LoadBalancerIP = "198.51.100.7";
  auto st = cs->EnsureLoadBalancer("c1", svc, {ReadyNode("node-1", "")});
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(st->Ingress[0].IP, "198.51.100.7");
  // Covers both calls: neither the failed lookup nor the adopted address led to a new association.
  EXPECT_EQ(Count("associateIpAddress"), 0u);
  ASSERT_TRUE(cs->EnsureLoadBalancerDeleted("c1", svc).ok());
  EXPECT_EQ(Count("disassociateIpAddress"), 0u) << "an address the user named is never released";
}

TEST_F(CloudStackFake, FailuresAndTheReleaseOfANewAddress) {
  auto cs = New();
  auto svc = LoadBalancerService("web", "u-3", {80});
  auto nodes = std::vector<api::Node>{ReadyNode("node-1", "")};

  auto no_ports = svc;
  no_ports.Spec.Ports.clear();
  EXPECT_EQ(cs->EnsureLoadBalancer("c1", no_ports, nodes).status().message(), "requested load balancer with no ports");
  // The port check comes before the first request, so not even a listing was sent.
  EXPECT_TRUE(fake_->Commands().empty());

  auto affinity = svc;
  affinity.Spec.SessionAffinity = "Sticky";
  EXPECT_EQ(cs->EnsureLoadBalancer("c1", affinity, nodes).status().message(), "unsupported load balancer affinity: Sticky");

  // node-1 is on net-1 and "other" on net-2, but the machines of a load balancer must share one
  // network.
  EXPECT_EQ(cs->EnsureLoadBalancer("c1", svc, {ReadyNode("node-1", ""), ReadyNode("other", "")}).status().message(),
            "found hosts that belong to different networks");
  // No machine bears this name, so the network ID is empty and the message ends at the space where
  // it would stand.
  EXPECT_EQ(cs->EnsureLoadBalancer("c1", svc, {ReadyNode("ghost", "")}).status().message(), "could not find network ");
  EXPECT_EQ(Count("listNetworks"), 0u) << "without a machine there is no network to look up";

  auto sctp = svc;
  sctp.Spec.Ports[0].Protocol = "SCTP";
  EXPECT_EQ(cs->EnsureLoadBalancer("c1", sctp, nodes).status().message(), "unsupported load balancer protocol: SCTP");
  // The protocol is rejected only after an address was associated, hence one association and one
  // release. The count of 1 also shows that the failures above took no address.
  EXPECT_EQ(Count("associateIpAddress"), 1u);
  EXPECT_EQ(Count("disassociateIpAddress"), 1u);
  EXPECT_TRUE(fake_->Allocated().empty()) << "the address associated in the failed call is released";

  // Fails the next job of this command. The request itself is accepted and the error arrives with
  // the job's result, yet the new address must be released here too.
  fake_->FailJob("createLoadBalancerRule");
  auto failed = cs->EnsureLoadBalancer("c1", svc, nodes);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.status().message().find("error creating load balancer rule"), std::string::npos)
      << failed.status().message();
  EXPECT_TRUE(fake_->Allocated().empty());
  EXPECT_TRUE(fake_->Rules().empty());
}

TEST_F(CloudStackFake, ProjectNameIsResolvedAndVpcNetworksAssociateByVpc) {
  fake_->AddProject("0a1b2c3d-0000-1111-2222-333344445555", "team");
  // The second argument puts the network in a VPC, so its address has to be associated by vpcid
  // instead of networkid.
  fake_->AddNetwork("net-vpc", "vpc-1");
  fake_->AddVM("vm-v", "node-v", "net-vpc");
  Config c = Cfg();
  c.ProjectID = "team";
  auto cs = New(c);
  auto svc = LoadBalancerService("web", "u-4", {80});
  ASSERT_TRUE(cs->EnsureLoadBalancer("c1", svc, {ReadyNode("node-v", "")}).ok());
  const std::string id = "0a1b2c3d-0000-1111-2222-333344445555";
  EXPECT_EQ(Count("listProjects"), 1u) << "one lookup of the name per operation";
  EXPECT_EQ(fake_->server().Count("GET", "command=listNetworks&id=net-vpc&projectid=" + id), 1u);
  // Parameters are sent sorted by name, so a networkid would stand between command and projectid;
  // the expected text leaves no place for one.
  EXPECT_EQ(fake_->server().Count("GET", "command=associateIpAddress&projectid=" + id + "&response=json&vpcid=vpc-1"), 1u);
  EXPECT_EQ(fake_->server().Count("GET", "command=listLoadBalancerRules&keyword=" + GetLoadBalancerName(svc) +
                                             "&listall=true&projectid=" + id), 1u);
  EXPECT_EQ(fake_->server().Count("GET", "projectid=team"), 0u) << "the name itself is never sent as the ID";
  // A name without a match fails the operation; it does not go ahead without a project.
  c.ProjectID = "nobody";
  EXPECT_EQ(New(c)->GetLoadBalancer("c1", svc).status().message(), "error retrieving project: 0 projects named nobody");
}

TEST_F(CloudStackFake, AJobThatNeverEndsTimesOut) {
  // Status 0 means the job is still running, so nothing but the job limit ends the wait.
  fake_->server().Inject({"GET", "command=queryAsyncJobResult", 200,
                          R"({"queryasyncjobresultresponse":{"jobstatus":0}})", 1000});
  Client c(Cfg(), ClientSettings{.clock = &clock_});
  auto start = clock_.Now();
  auto r = c.CallJob("associateIpAddress", {{"networkid", "net-1"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), base::Code::kDeadlineExceeded) << r.status().message();
  // 300 s is the default job_timeout; the 10 s above it leave room for a few 2 s polls. Both
  // bounds are read off the fake clock.
  EXPECT_GE(clock_.Now() - start, 300s);
  EXPECT_LT(clock_.Now() - start, 310s);
}

// A job answer whose status is missing or garbled fails at once with what
// was wrong, not after the whole wait as a time-out.
TEST_F(CloudStackFake, AGarbledJobStatusFailsAtOnce) {
  // Status missing, a number in quotes, and a fraction. None may be read as 0, which would mean
  // "still running" and keep the client polling.
  for (const std::string body : {R"({"queryasyncjobresultresponse":{"jobresult":{}}})",
                                 R"({"queryasyncjobresultresponse":{"jobstatus":"1"}})",
                                 R"({"queryasyncjobresultresponse":{"jobstatus":1.5}})"}) {
    SCOPED_TRACE(body);
    fake_->server().Inject({"GET", "command=queryAsyncJobResult", 200, body});
    Client c(Cfg(), ClientSettings{.clock = &clock_});
    auto start = clock_.Now();
    auto r = c.CallJob("associateIpAddress", {{"networkid", "net-1"}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().code(), base::Code::kDeadlineExceeded) << r.status().message();
    EXPECT_NE(r.status().message().find("malformed answer"), std::string::npos) << r.status().message();
    EXPECT_LT(clock_.Now() - start, 300s);
  }
}

TEST_F(CloudStackFake, PortsOfOneNumberShareOneRule) {
  auto cs = New();
  // Rule names carry the port but no protocol, so 53 over TCP and 53 over UDP both map to the name
  // ending in "-53". The second port has to make do with the rule of the first: the fake would
  // refuse another on the same public port.
  auto svc = LoadBalancerService("dns", "u-5", {53, 53});
  svc.Spec.Ports[1].Protocol = "UDP";
  auto nodes = std::vector<api::Node>{ReadyNode("node-1", "")};
  for (int i = 0; i < 2; ++i) {
    auto st = cs->EnsureLoadBalancer("c1", svc, nodes);
    ASSERT_TRUE(st.ok()) << st.status().message();
  }
  EXPECT_EQ(fake_->Rules().size(), 1u);
  EXPECT_EQ(Count("createLoadBalancerRule"), 1u) << "no rule made again on the second call";
}

// A garbled record fails the operation that read it: no rule or machine
// with an empty ID goes on to the next command.
TEST_F(CloudStackFake, GarbledAnswersFailTheOperation) {
  auto svc = LoadBalancerService("web", "u-6", {80});
  const std::string rule = GetLoadBalancerName(svc) + "-80";
  auto nodes = std::vector<api::Node>{ReadyNode("node-1", ""), ReadyNode("node-2", "")};
  // Starts from a good rule holding vm-1 and vm-2. Each case then asks for node-1 alone, which
  // with proper answers would take vm-2 off, so a garbled list that was accepted could show up as
  // a changed rule.
  ASSERT_TRUE(New()->EnsureLoadBalancer("c1", svc, nodes).ok());
  struct Case {
    std::string name, command, body, error;
  };
  // The bodies are valid JSON of the wrong shape. The last one carries the real rule name, so the
  // record cannot be passed over as another service's before its ID is looked at.
  for (const auto& c : std::vector<Case>{
           {"an instance ID that is no text", "listLoadBalancerRuleInstances",
            R"({"listloadbalancerruleinstancesresponse":{"loadbalancerruleinstance":[{"id":{"x":1}}]}})",
            "error retrieving associated instances"},
           {"an instance without an ID", "listLoadBalancerRuleInstances",
            R"({"listloadbalancerruleinstancesresponse":{"loadbalancerruleinstance":[{"name":"node-1"}]}})",
            "error retrieving associated instances"},
           {"an instance list that is no list", "listLoadBalancerRuleInstances",
            R"({"listloadbalancerruleinstancesresponse":{"loadbalancerruleinstance":{"id":"vm-1"}}})",
            "error retrieving associated instances"},
           {"a machine ID of the wrong kind", "listVirtualMachines",
            R"({"listvirtualmachinesresponse":{"virtualmachine":[{"id":true,"name":"node-1","nic":[{"networkid":"net-1"}]}]}})",
            "error retrieving list of hosts"},
           {"a rule whose ID is a list", "listLoadBalancerRules",
            R"({"listloadbalancerrulesresponse":{"loadbalancerrule":[{"id":["r"],"name":")" + rule + R"("}]}})",
            "error retrieving load balancer rules"},
       }) {
    SCOPED_TRACE(c.name);
    // The setup did assign machines, so only commands after this point are searched.
    const size_t before = fake_->Commands().size();
    fake_->server().Inject({"GET", "command=" + c.command, 200, c.body});
    auto st = New()->UpdateLoadBalancer("c1", svc, {ReadyNode("node-1", "")});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
    EXPECT_NE(st.message().find("malformed answer"), std::string::npos) << st.message();
    auto commands = fake_->Commands();
    for (size_t i = before; i < commands.size(); ++i) {
      EXPECT_NE(commands[i], "removeFromLoadBalancerRule");
      EXPECT_NE(commands[i], "assignToLoadBalancerRule");
    }
  }
  ASSERT_EQ(fake_->Rules().size(), 1u);
  EXPECT_NE(fake_->Rules()[0].find("[vm-1,vm-2]"), std::string::npos) << "no machine taken off: " << fake_->Rules()[0];
  // With proper answers again the rule is still found and deleted, so the failed updates left
  // nothing half done.
  ASSERT_TRUE(New()->EnsureLoadBalancerDeleted("c1", svc).ok());
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::cloudstack
