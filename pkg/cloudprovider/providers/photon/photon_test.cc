/*
 * Runs the provider over real HTTPS requests against a fake controller on loopback and checks both
 * its answers and the requests it sent. The fixture gives each test a new controller with a fixed
 * set of VMs, a scripted interface table and a fake clock for task waits. Tests build a provider
 * with New, change the controller's behaviour through Inject, FailTask or RequireLogin, and then
 * read its disks, login count and request log. The first tests need no controller and cover
 * configuration, login files and error texts.
 */
#include "pkg/cloudprovider/providers/photon/photon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/providers/photon/fake/fake.h"
#include "pkg/cloudprovider/testing/scripted_interfaces.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/testing/disk_node_bed.h"

namespace unicorv::pkg::cloudprovider::photon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using fake::Connection;
namespace unet = machinery::util::net;

// The fake serves this project alone, and Cfg puts the same name into the configuration.
constexpr char kProject[] = "proj-1";

base::Result<Config> Read(const std::string& text) {
  std::istringstream in(text);
  return ReadConfig(&in);
}

// The first text mixes upper and lower case in the section and key names and writes its booleans
// as "yes" and "true"; the second leaves the optional keys out to show their defaults.
TEST(PhotonConfig, KeysDefaultsAndRefusals) {
  auto c = Read("[GLOBAL]\nTarget = https://pc:9000\nPROJECT = p1\noverrideip = yes\nVMID = vm-9\n"
                "Authentication = true\nca-file = /etc/pc-ca.pem\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->CloudTarget, "https://pc:9000");
  EXPECT_EQ(c->Project, "p1");
  EXPECT_TRUE(c->OverrideIP);
  EXPECT_EQ(c->VMID, "vm-9");
  EXPECT_TRUE(c->AuthEnabled);
  EXPECT_EQ(c->CAFile, "/etc/pc-ca.pem");

  auto only = Read("[Global]\ntarget = https://pc\nproject = p\n");
  ASSERT_TRUE(only.ok());
  EXPECT_FALSE(only->OverrideIP);
  EXPECT_FALSE(only->AuthEnabled);
  EXPECT_EQ(only->VMID, "");

  // In order: an unknown key, an unknown section, a value that is no boolean, an unknown section
  // without variables, a section with a subsection name, and an unclosed header.
  for (const char* bad : {"[Global]\nzone = a\n", "[Other]\ntarget = x\n", "[Global]\noverrideIP = maybe\n",
                          "[Global]\ntarget = x\n[Other]\n", "[Global \"a\"]\ntarget = x\n",
                          "[Global\n"}) {
    EXPECT_FALSE(Read(bad).ok()) << bad;
  }
  EXPECT_THAT(ReadConfig(nullptr).status().message(), HasSubstr("cloud provider config file is missing"));
}

// The table fixes how lines are split: what counts as a missing line, what is trimmed and what is
// ignored. An inner space, as in "sec ret", stays part of the password.
TEST(PhotonConfig, LoginInformationFile) {
  base::testing::TempDir dir("photon-login");
  struct Case {
    std::string name, content, user, password, error;
  };
  for (const auto& c : std::vector<Case>{
           {"two lines", "admin\nsecret\n", "admin", "secret", ""},
           {"carriage returns dropped, last line unterminated", "admin\r\nsec ret", "admin", "sec ret", ""},
           {"further lines ignored", "u\np\nthird\n", "u", "p", ""},
           {"an empty user name is taken as written", "\npw\n", "", "pw", ""},
           {"one line", "admin\n", "", "", "Failed to create authentication enabled client with invalid password"},
           {"empty", "", "", "", "Failed to create authentication enabled client with invalid username"},
       }) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // it is read back. Truncating removes what a longer row before it wrote.
    std::ofstream(dir / "login", std::ios::trunc) << c.content;
    auto l = ReadLoginInfo(dir / "login");
    // Rows with an error text leave the user and password columns unused.
    if (!c.error.empty()) {
      EXPECT_EQ(l.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(l.ok()) << l.status().message();
    EXPECT_EQ(l->user, c.user);
    EXPECT_EQ(l->password, c.password);
  }
  EXPECT_FALSE(ReadLoginInfo(dir / "missing").ok());
}

// A JSON error body is spelled out by its members, with "data" printed as JSON again; a body that
// is not JSON follows the HTTP status as it came.
TEST(PhotonClient, ErrorTexts) {
  EXPECT_EQ(ErrorText(404, R"({"code":"DiskNotFound","message":"Disk #d1 not found","data":{"id":"d1"}})"),
            R"(photon: { HTTP status: '404', code: 'DiskNotFound', message: 'Disk #d1 not found', data: '{"id":"d1"}' })");
  EXPECT_EQ(ErrorText(502, "<html>bad gateway</html>"), "photon: HTTP 502: <html>bad gateway</html>");
}

using cloudprovider::testing::ScriptedInterfaces;

// Holds the controller and everything a provider points at. Providers made by New keep pointers to
// ifaces_ and clock_, so they must not outlive the fixture; the tests keep them in local
// variables.
class PhotonTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the bodies may use pc_ without
  // checking it.
  void SetUp() override {
    auto pki = fakecloud::Pki::New();
    ASSERT_TRUE(pki.ok()) << pki.status().message();
    pki_ = std::move(*pki);
    auto pc = fake::Controller::Start(*pki_, kProject);
    ASSERT_TRUE(pc.ok()) << pc.status().message();
    pc_ = std::move(*pc);
    // Six VMs at two per page make three pages: vm-1 and vm-2, vm-3 and vm-4, then vm-5 and the
    // one without an ID. A lookup that stopped at the first page would miss "twin".
    pc_->SetPageSize(2);
    // The two connections cover a MAC in the hypervisor's range and a missing MAC, which
    // NodeAddresses reports as external and internal.
    pc_->AddVM("vm-1", "node-1", {{"10.0.0.1", "00:50:56:aa:bb:cc"}, {"10.0.0.9", std::nullopt}});
    pc_->AddVM("vm-2", "node-2",
               {{std::nullopt, "00:0c:29:00:00:01"}, {"-", "00:50:56:00:00:02"}, {"10.0.0.2", "02:42:ac:11:00:02"}});
    // vm-3 and vm-4 share a name, so the order of the list decides the lookup. The repeated
    // connection of vm-3 checks that an equal address is reported once.
    pc_->AddVM("vm-3", "twin", {{"10.0.0.3", "00:0c:29:00:00:03"}, {"10.0.0.3", "00:0c:29:00:00:03"}});
    pc_->AddVM("vm-4", "twin");
    pc_->AddVM("vm-5", "five", {{"10.0.0.5", std::nullopt}});
    // An empty ID leads to the "instance not found" answer of GetInstanceID.
    pc_->AddVM("", "no-id");
  }

  // "vm-local" is not among the controller's VMs, so when it comes back as an ID it can only have
  // come from the configuration. Authentication and lookup by IP stay off unless a test turns them
  // on.
  Config Cfg() const {
    Config c;
    c.CloudTarget = pc_->Url();
    c.Project = kProject;
    c.VMID = "vm-local";
    c.CAFile = pki_->ca_file;
    return c;
  }
  // Points the login file into the temporary directory, where it does not exist until a test
  // writes it, and replaces the host's interfaces and the client's clock. On failure the test is
  // marked failed and null is returned.
  std::unique_ptr<PCCloud> New(Config c) {
    Settings s;
    s.login_info_path = dir_ / "pc_login_info";
    s.interfaces = &ifaces_;
    s.client.clock = &clock_;
    auto cloud = PCCloud::New(c, s);
    EXPECT_TRUE(cloud.ok()) << cloud.status().message();
    return cloud.ok() ? std::move(*cloud) : nullptr;
  }

  base::testing::TempDir dir_{"photon-test"};
  std::unique_ptr<fakecloud::Pki> pki_;
  std::unique_ptr<fake::Controller> pc_;
  ScriptedInterfaces ifaces_;
  base::clock::FakeClock clock_;
  // Declared after clock_, which it drives, so that it is destroyed first.
  fakecloud::ClockPump pump_{clock_, 1s};
};

// Covers the answers that need no controller. Null from GetLoadBalancer, GetRoutes and GetClusters
// shows that the provider does not offer these.
TEST_F(PhotonTest, ContractAnswers) {
  auto pc = New(Cfg());
  EXPECT_EQ(pc->ProviderName(), "photon");
  // pc.get() is converted to the Instances base for the comparison, so this holds wherever that
  // base lies within the object.
  EXPECT_EQ(pc->GetInstances(), pc.get());
  EXPECT_EQ(pc->GetZones(), pc.get());
  EXPECT_EQ(pc->GetLoadBalancer(), nullptr);
  EXPECT_EQ(pc->GetRoutes(), nullptr);
  EXPECT_EQ(pc->GetClusters(), nullptr);
  auto zone = pc->GetZone();
  ASSERT_TRUE(zone.ok());
  EXPECT_EQ(zone->FailureDomain, "");
  EXPECT_EQ(zone->Region, "");
  EXPECT_EQ(*pc->InstanceType("node-1"), "");
  EXPECT_EQ(pc->NodeAddressesByProviderID("photon://vm-1").status().message(), "unimplemented");
  EXPECT_EQ(pc->InstanceTypeByProviderID("photon://vm-1").status().message(), "unimplemented");
  EXPECT_EQ(pc->AddSSHKeyToAllInstances("u", "k").message(), "unimplemented");
  EXPECT_FALSE(pc->LocalHostname().empty());
  EXPECT_EQ(pc_->server().Requests().size(), 0u);  // construction asks nothing
}

// CurrentNodeName is called first, since "me" would otherwise be searched for among the VMs and
// not be found.
TEST_F(PhotonTest, InstanceIDsByName) {
  auto pc = New(Cfg());
  ASSERT_EQ(*pc->CurrentNodeName("me"), "me");
  struct Case {
    std::string node, id, error;
  };
  for (const auto& c : std::vector<Case>{
           {"me", "vm-local", ""},       // the local node: the configured ID, nothing asked
           {"node-2", "vm-2", ""},       // on the first page
           {"twin", "vm-3", ""},         // the first of two in list order, on the second page
           {"no-id", "", "instance not found"},  // a VM whose ID is empty
           {"ghost", "", "No matching started VM is found with name ghost"},
       }) {
    SCOPED_TRACE(c.node);
    using Lookup = base::Result<std::string> (PCCloud::*)(const NodeName&);
    // ExternalID and InstanceID share LocalOrLookup and must agree, so each row runs through both
    // by way of a member pointer.
    for (Lookup f : {&PCCloud::ExternalID, &PCCloud::InstanceID}) {
      auto id = (pc.get()->*f)(c.node);
      if (!c.error.empty()) {
        EXPECT_EQ(id.status().message(), c.error);
      } else {
        ASSERT_TRUE(id.ok()) << id.status().message();
        EXPECT_EQ(*id, c.id);
      }
    }
  }
  // Finding a VM by name needs just the list, so no network query is started and no task is
  // polled.
  EXPECT_EQ(pc_->server().Count("GET", "/v1/tasks/"), 0u);
  // Every page was read for "ghost": the link of the last page is followed.
  EXPECT_GE(pc_->server().Count("GET", "pageLink="), 2u);
}

// With OverrideIP set, a node's name is compared with connection addresses and not with VM names.
TEST_F(PhotonTest, InstanceIDsByAddress) {
  Config c = Cfg();
  c.OverrideIP = true;
  auto pc = New(c);
  // The match is vm-2's third connection, after one with no address and one with "-", so the
  // search has to go on past both.
  EXPECT_EQ(*pc->InstanceID("10.0.0.2"), "vm-2");  // past vm-1's connections, one without an address
  EXPECT_EQ(*pc->ExternalID("10.0.0.5"), "vm-5");
  // A VM named "node-1" exists, but its name is not consulted in this mode.
  EXPECT_EQ(pc->InstanceID("node-1").status().message(), "No matching VM is found with IP node-1");
  // A VM whose network query fails is passed over.
  pc_->server().Inject({"GET", "/v1/vms/vm-1/subnets", 500, R"({"code":"Internal","message":"boom","data":{}})"});
  // vm-1 fails by the injected answer and vm-2 has no such address, so the result shows that the
  // search went on to vm-3.
  EXPECT_EQ(*pc->InstanceID("10.0.0.3"), "vm-3");
}

// Checks the remote path, with addresses from the controller, and then the local path, with
// addresses from the scripted interfaces.
TEST_F(PhotonTest, NodeAddresses) {
  auto pc = New(Cfg());
  auto remote = pc->NodeAddresses("node-1");
  ASSERT_TRUE(remote.ok()) << remote.status().message();
  // The second connection has no MAC and is therefore internal.
  EXPECT_EQ(*remote, (std::vector<api::NodeAddress>{{"ExternalIP", "10.0.0.1"}, {"InternalIP", "10.0.0.9"}}));
  // No address (none, or the controller's "-" for none): skipped; a MAC
  // outside the hypervisor's ranges: internal.
  EXPECT_EQ(*pc->NodeAddresses("node-2"), (std::vector<api::NodeAddress>{{"InternalIP", "10.0.0.2"}}));
  // vm-3 lists the same connection twice, and the equal pair of type and address appears once.
  EXPECT_EQ(*pc->NodeAddresses("twin"), (std::vector<api::NodeAddress>{{"ExternalIP", "10.0.0.3"}}));
  EXPECT_EQ(pc->NodeAddresses("ghost").status().message(), "No matching started VM is found with name ghost");

  // The local node is read from the host's interfaces.
  ifaces_.table = {
      {{1, 65536, "lo", "", unet::kFlagUp | unet::kFlagLoopback}, {"127.0.0.1/8", "::1/128"}},
      {{2, 1500, "eth0", "00:50:56:01:02:03", unet::kFlagUp}, {"192.168.1.5/24", "fe80::1/64"}},
      {{3, 1500, "eth1", "02:42:ac:11:00:02", unet::kFlagUp}, {"172.17.0.2/16", "192.168.1.5/24"}},
      {{4, 1500, "tun0", "", unet::kFlagUp}, {"10.8.0.1/24"}},
  };
  // From here on "me" is the local node, so its addresses are read from the table above.
  ASSERT_TRUE(pc->CurrentNodeName("me").ok());
  const size_t before = pc_->server().Requests().size();
  auto local = pc->NodeAddresses("me");
  ASSERT_TRUE(local.ok()) << local.status().message();
  EXPECT_EQ(*local, (std::vector<api::NodeAddress>{{"ExternalIP", "192.168.1.5"},
                                                   {"InternalIP", "172.17.0.2"},
                                                   {"InternalIP", "192.168.1.5"},
                                                   {"InternalIP", "10.8.0.1"}}));
  // An unchanged request count shows that the local path does not contact the controller.
  EXPECT_EQ(pc_->server().Requests().size(), before);
}

// Each provider is built without complaint; the failure shows at the first operation, because that
// is when a client is made.
TEST_F(PhotonTest, ClientCreationFailures) {
  Config none = Cfg();
  none.CloudTarget.clear();
  EXPECT_EQ(New(none)->InstanceID("node-1").status().message(), "Photon Controller endpoint was not specified.");

  // Without the test's CA the controller's certificate is refused.
  Config untrusted = Cfg();
  // Clearing the CA file leaves the system's roots, which do not include the test's own authority.
  untrusted.CAFile.clear();
  EXPECT_FALSE(New(untrusted)->InstanceID("node-1").ok());
  // The client failed before it was handed out, so the VM list was not requested.
  EXPECT_EQ(pc_->server().Count("GET", "/v1/projects"), 0u);

  pc_->server().Inject({"GET", "/v1/status", 503, R"({"code":"Unavailable","message":"starting","data":{}})"});
  // CreateDisk returns the status check's error unchanged, since no client was ready to send the
  // creation request.
  EXPECT_EQ(New(Cfg())->CreateDisk({1, {}, "d", "f"}).status().message(),
            "photon: { HTTP status: '503', code: 'Unavailable', message: 'starting', data: '{}' }");
}

// Follows the credentials from the login file to the token, with a failure provoked at each stage.
TEST_F(PhotonTest, AuthenticationGetsATokenPerOperation) {
  pc_->RequireLogin("admin", "s3cret");
  Config c = Cfg();
  c.AuthEnabled = true;
  auto pc = New(c);
  // The missing file is noticed before anything is sent, which the request count below confirms.
  EXPECT_THAT(pc->InstanceID("node-1").status().message(), HasSubstr("pc_login_info"));  // no file yet
  EXPECT_EQ(pc_->server().Requests().size(), 0u);

  std::ofstream(dir_ / "pc_login_info") << "admin\ns3cret\n";
  EXPECT_EQ(*pc->InstanceID("node-1"), "vm-1");
  EXPECT_EQ(*pc->InstanceID("node-2"), "vm-2");
  // Two operations, two grants: no token is carried over from the first to the second.
  EXPECT_EQ(pc_->Logins(), 2);

  // An authentication port of another kind fails before the password is sent.
  for (const char* port : {R"("443")", "[443]", "443.5", "70000"}) {
    SCOPED_TRACE(port);
    pc_->server().Inject({"GET", "/v1/auth", 200,
                          std::string(R"({"enabled":true,"endpoint":"127.0.0.1","port":)") + port + "}"});
    EXPECT_EQ(pc->InstanceID("node-1").status().message(),
              "photon: the deployment's authentication port is not a port number");
  }
  // The count has not moved, so none of the bad ports led to a grant.
  EXPECT_EQ(pc_->Logins(), 2);

  // The provider from before is used again: the rewritten file is read at the next operation.
  std::ofstream(dir_ / "pc_login_info", std::ios::trunc) << "admin\nwrong\n";
  EXPECT_THAT(pc->InstanceID("node-1").status().message(), HasSubstr("invalid_grant"));

  // Without a token the controller refuses.
  Config open = Cfg();
  // Authentication is off in this provider's configuration but on in the controller, so the
  // request goes out without a token and is refused.
  EXPECT_THAT(New(open)->InstanceID("node-1").status().message(), HasSubstr("MissingAuthToken"));

  // The token never goes over plain HTTP.
  c.CloudTarget = "http://127.0.0.1:1";
  // Nothing needs to listen on this address, because the scheme is checked before any connection
  // is made.
  EXPECT_THAT(New(c)->InstanceID("node-1").status().message(), HasSubstr("not an https URL"));
  // The endpoint is quoted with escapes: a bell by its name, a code point
  // that does not print by its number.
  c.CloudTarget = "http://127.0.0.1:1/\a\u200b";
  // The raw string holds the escapes as plain characters, a backslash and an "a" for the bell,
  // while CloudTarget holds the real control character.
  EXPECT_THAT(New(c)->InstanceID("node-1").status().message(),
              HasSubstr(R"(Photon Controller endpoint "http://127.0.0.1:1/\a\u200b" is not an https URL)"));
}

// Follows one disk from creation to deletion and compares the provider's answers with the
// controller's own state after the steps that change it.
TEST_F(PhotonTest, DiskLifecycle) {
  auto pc = New(Cfg());
  ASSERT_TRUE(pc->CurrentNodeName("me").ok());
  // The options are the size in GB, tags, name and flavor. The body expected below holds no tags,
  // so "owner" is not sent.
  auto pd = pc->CreateDisk({3, {{"owner", "team-a"}}, "corvane-dynamic-pvc-1", "gold"});
  ASSERT_TRUE(pd.ok()) << pd.status().message();
  EXPECT_EQ(pc_->CreateBodies(),
            std::vector<std::string>{
                R"({"flavor":"gold","kind":"persistent-disk","capacityGb":3,"name":"corvane-dynamic-pvc-1"})"});
  EXPECT_EQ(pc_->Disks().at(*pd).capacity_gb, 3);

  ASSERT_TRUE(pc->AttachDisk(*pd, "node-1").ok());
  EXPECT_EQ(pc_->Disks().at(*pd).vms, std::vector<std::string>{"vm-1"});
  EXPECT_TRUE(*pc->DiskIsAttached(*pd, "node-1"));
  EXPECT_FALSE(*pc->DiskIsAttached(*pd, "node-2"));  // attached to another VM
  // Asked about several disks, an unknown one counts as not attached, whereas DiskIsAttached
  // reports it as an error a few lines below.
  EXPECT_EQ(*pc->DisksAreAttached({*pd, "no-such-disk"}, "node-1"),
            (std::map<std::string, bool>{{*pd, true}, {"no-such-disk", false}}));
  EXPECT_TRUE(pc->DisksAreAttached({}, "node-1")->empty());
  EXPECT_THAT(pc->DiskIsAttached("no-such-disk", "node-1").status().message(), HasSubstr("DiskNotFound"));
  EXPECT_THAT(pc->AttachDisk(*pd, "ghost").message(), HasSubstr("No matching started VM"));
  // An unknown node fails the whole question; it does not give a map of false values.
  auto lookup = pc->DisksAreAttached({*pd}, "ghost");
  EXPECT_FALSE(lookup.ok());

  // A second attach is refused by the controller's task.
  EXPECT_THAT(pc->AttachDisk(*pd, "node-2").message(), HasSubstr("is in error state"));
  EXPECT_THAT(pc->DeleteDisk(*pd).message(), HasSubstr("is in error state"));  // still attached
  ASSERT_TRUE(pc->DetachDisk(*pd, "node-1").ok());
  EXPECT_FALSE(*pc->DiskIsAttached(*pd, "node-1"));
  ASSERT_TRUE(pc->DeleteDisk(*pd).ok());
  EXPECT_FALSE(pc_->Disks().contains(*pd));

  // The local node's VM comes from the configuration, without a VM list.
  const size_t lists = pc_->server().Count("GET", "/vms");
  // The error names the VM, so the configured ID did reach the controller. The unchanged list
  // count below shows it was not looked up.
  EXPECT_THAT(pc->AttachDisk("d", "me").message(), HasSubstr("VmNotFound"));  // vm-local is not in the fake
  EXPECT_EQ(pc_->server().Count("GET", "/vms"), lists);
}

// A garbled answer is an error, not an empty ID, a disk attached nowhere or
// a disk made without an ID.
TEST_F(PhotonTest, GarbledAnswersAreErrors) {
  // Injected answers stand in for the controller's own. Each one serves a single request, so the
  // provider gets true answers again afterwards.
  auto pc = New(Cfg());
  auto pd = pc->CreateDisk({1, {}, "d", "f"});
  ASSERT_TRUE(pd.ok()) << pd.status().message();
  ASSERT_TRUE(pc->AttachDisk(*pd, "node-1").ok());
  // "vms" is once plain text where a list belongs, and once a list holding a number.
  for (const char* body : {R"({"id":"d","vms":"vm-1"})", R"({"id":"d","vms":[7]})"}) {
    SCOPED_TRACE(body);
    pc_->server().Inject({"GET", "/v1/disks/", 200, body});
    auto attached = pc->DiskIsAttached(*pd, "node-1");
    ASSERT_FALSE(attached.ok()) << "taken for " << *attached;
    EXPECT_THAT(attached.status().message(), HasSubstr("\"vms\""));
  }
  // The disk was attached all along, so reading a garbled answer as "not attached" would have been
  // wrong.
  EXPECT_TRUE(*pc->DiskIsAttached(*pd, "node-1"));

  // The name matches "node-1", but the ID is a number, which must not be passed on as an empty ID.
  pc_->server().Inject({"GET", "/v1/projects/", 200, R"({"items":[{"id":5,"name":"node-1"}]})"});
  auto id = pc->ExternalID("node-1");
  ASSERT_FALSE(id.ok()) << *id;
  EXPECT_THAT(id.status().message(), HasSubstr("\"id\" that is not text"));

  // A network answer with a member of another kind fails whole, never read
  // as a node with fewer addresses.
  struct NetworkCase {
    const char* properties;
    const char* error;
  };
  // The first row puts a valid address after the bad one; it must not be returned alone. The last
  // row makes the properties themselves a list.
  for (const NetworkCase& c : std::initializer_list<NetworkCase>{
           {R"({"networkConnections":[{"ipAddress":7,"macAddress":"00:50:56:00:00:01"},{"ipAddress":"10.0.0.9"}]})",
            "\"ipAddress\" that is not text"},
           {R"({"networkConnections":[{"ipAddress":"10.0.0.1","macAddress":["00:50:56:00:00:01"]}]})",
            "\"macAddress\" that is not text"},
           {R"({"networkConnections":{"ipAddress":"10.0.0.1"}})", "are not a list"},
           {R"({"networkConnections":["10.0.0.1"]})", "not an object"},
           {R"(["10.0.0.1"])", "not an object"},
       }) {
    SCOPED_TRACE(c.properties);
    // The injected answer serves the first poll and already says "COMPLETED", so the wait ends at
    // once with these properties.
    pc_->server().Inject({"GET", "/v1/tasks/", 200,
                          std::string(R"({"id":"t","state":"COMPLETED","resourceProperties":)") + c.properties + "}"});
    auto addrs = pc->NodeAddresses("node-1");
    ASSERT_FALSE(addrs.ok()) << "taken for " << addrs->size() << " addresses";
    EXPECT_THAT(addrs.status().message(), HasSubstr(c.error));
  }
  EXPECT_TRUE(pc->NodeAddresses("node-1").ok());

  // The task completed, but its entity carries no ID, so there is nothing the caller could later
  // attach or delete.
  pc_->server().Inject({"GET", "/v1/tasks/", 200, R"({"id":"t","state":"COMPLETED","entity":{}})"});
  auto made = pc->CreateDisk({1, {}, "e", "f"});
  ASSERT_FALSE(made.ok()) << "made " << *made;
  EXPECT_THAT(made.status().message(), HasSubstr("names no disk"));
}

// Covers the ways a wait can end badly: a task in error, a poll the controller answers with an
// error, and a timeout.
TEST_F(PhotonTest, TaskWaits) {
  auto pc = New(Cfg());
  // Affects just the next creation, so the later ones in this test start normal tasks.
  pc_->FailTask("CREATE_DISK");
  EXPECT_THAT(pc->CreateDisk({1, {}, "d", "f"}).status().message(),
              HasSubstr("is in error state: {@step=={\"operation\":\"CREATE_DISK\""));

  // Failed polls are tried again; an answer of the controller's is final.
  pc_->server().Inject({"GET", "/v1/tasks/", 500, R"({"code":"Internal","message":"db","data":{}})"});
  EXPECT_THAT(pc->CreateDisk({1, {}, "d", "f"}).status().message(), HasSubstr("code: 'Internal'"));

  Settings s;
  s.client.clock = &clock_;
  // With no time allowed the wait gives up after the first poll.
  s.client.task_timeout = 0s;  // the first poll answers "QUEUED"
  // Built directly because the fixture's New does not let a test change the timeout.
  auto quick = PCCloud::New(Cfg(), s);
  ASSERT_TRUE(quick.ok());
  const auto start = clock_.Now();
  EXPECT_THAT((*quick)->CreateDisk({1, {}, "d", "f"}).status().message(),
              HasSubstr("Timed out waiting for task 'task-"));
  // The fake clock has not moved, so the client gave up without sleeping between polls.
  EXPECT_EQ(clock_.Now(), start);
}

// Takes the route a program takes: Register first, then GetCloudProvider with the configuration as
// a stream.
TEST_F(PhotonTest, RegisteredAndBuiltFromItsConfiguration) {
  Register();
  std::istringstream in("[Global]\ntarget = " + pc_->Url() + "\nproject = " + kProject + "\n");
  auto cloud = GetCloudProvider("photon", &in);
  ASSERT_TRUE(cloud.ok()) << cloud.status().message();
  ASSERT_NE(*cloud, nullptr);
  // The volume plug-in works with this interface, so the registered object must also be
  // convertible to it.
  EXPECT_NE(dynamic_cast<volume::photon_pd::PCCloud*>(cloud->get()), nullptr);
  EXPECT_THAT(GetCloudProvider("photon", nullptr).status().message(), HasSubstr("config file is missing"));
  // Reading the configuration and building the provider send no request.
  EXPECT_EQ(pc_->server().Requests().size(), 0u);
}

// The volume plug-in provisions, attaches, checks, detaches and deletes a
// disk through the provider against the controller.
TEST_F(PhotonTest, VolumePluginDrivesTheProvider) {
  auto pc = New(Cfg());
  volume::testing::FakeVolumeHost host(dir_ / "agent", nullptr);
  // The host gets a plain pointer, so `pc` is declared before it and outlives it.
  host.cloud = pc.get();
  ASSERT_TRUE(host.InitPlugins({volume::photon_pd::ProbeVolumePlugin(dir_ / "node")}).ok());
  auto plugin = *host.plugins().FindAttachablePluginByName(volume::photon_pd::kPluginName);

  // The claim of "2Gi" and the flavor parameter must arrive at the controller as 2 GB and
  // "silver", which the lines below check.
  auto pv = volume::util::testing::DiskNodeBed::Provision(*plugin, {"2Gi", {{"flavor", "silver"}}, {}});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  const std::string pd = pv->Spec.PersistentVolumeSource.PhotonPersistentDisk->PdID;
  ASSERT_TRUE(pc_->Disks().contains(pd));
  EXPECT_EQ(pc_->Disks().at(pd).flavor, "silver");
  EXPECT_EQ(pc_->Disks().at(pd).capacity_gb, 2);

  // The spec is shared because the answer to VolumesAreAttached is keyed by its address; the
  // lookup below uses the same pointer.
  auto spec = std::make_shared<const volume::Spec>(
      volume::NewSpecFromPersistentVolume(std::make_shared<const api::PersistentVolume>(*pv), false));
  auto attacher = *plugin->NewAttacher();
  auto device = attacher->Attach(*spec, "node-2");
  ASSERT_TRUE(device.ok()) << device.status().message();
  // The device path is built from the disk's ID with the dashes taken out: an ID "ab-12" would
  // give ".../wwn-0xab12".
  std::string no_dashes = pd;
  std::erase(no_dashes, '-');
  EXPECT_EQ(*device, "/dev/disk/by-id/wwn-0x" + no_dashes);
  EXPECT_EQ(pc_->Disks().at(pd).vms, std::vector<std::string>{"vm-2"});
  auto attached = attacher->VolumesAreAttached({spec}, "node-2");
  ASSERT_TRUE(attached.ok()) << attached.status().message();
  EXPECT_TRUE(attached->at(spec.get()));

  auto detacher = *plugin->NewDetacher();
  ASSERT_TRUE(detacher->Detach(pd, "node-2").ok());
  EXPECT_TRUE(pc_->Disks().at(pd).vms.empty());
  ASSERT_TRUE(detacher->Detach(pd, "node-2").ok());  // already detached: nothing sent
  // Counting the requests tells a skipped second detach from one that was sent and happened to
  // succeed.
  EXPECT_EQ(pc_->server().Count("POST", "/detach_disk"), 1u);
  // Deletion comes last because the controller refuses to delete a disk that is still attached.
  auto deleter = std::dynamic_pointer_cast<volume::DeletableVolumePlugin>(plugin)->NewDeleter(*spec);
  ASSERT_TRUE(deleter.ok()) << deleter.status().message();
  ASSERT_TRUE((*deleter)->Delete().ok());
  EXPECT_FALSE(pc_->Disks().contains(pd));
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::photon
