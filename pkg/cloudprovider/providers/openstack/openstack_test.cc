/*
 * Exercises the OpenStack provider from configuration text up to routes and load balancers. The
 * first tests hand literal input to free functions and need no server. The later ones share a
 * fixture with a fake cloud: a test adjusts cfg_ and settings_, builds a provider from them, calls
 * it, then checks both the answer and what the fake stored or counted. Settings therefore have to
 * be changed before the provider is built. Injected replies replace the next matching request,
 * which lets a test break one chosen step and watch the recovery.
 */
#include "pkg/cloudprovider/providers/openstack/openstack.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>

#include "base/http/refusing_proxy_testing.h"
#include "base/log.h"
#include "base/testing/log_capture.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/openstack/fake/testbed.h"
#include "pkg/cloudprovider/providers/openstack/services.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/util/mount/mount.h"

namespace unicorv::pkg::cloudprovider::openstack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads two texts: one with a single key, to see the defaults, and one that fills four tables in
// mixed case.
TEST(OpenStackConfig, ReadsEveryTableWithDefaultsAndAnyCase) {
  // The checks that follow read tables this text does not mention, so what they see are the
  // defaults. A caller can tell an unset version or router by its empty string.
  auto only_global = ReadConfig("[Global]\nauth-url = https://k/v3\n");
  ASSERT_TRUE(only_global.ok()) << only_global.status().message();
  EXPECT_EQ(only_global->BlockStorage.BSVersion, "auto");
  EXPECT_FALSE(only_global->BlockStorage.TrustDevicePath);
  EXPECT_EQ(only_global->LoadBalancer.LBVersion, "");
  EXPECT_EQ(only_global->Route.RouterId, "");
  EXPECT_EQ(only_global->LoadBalancer.MonitorDelay, 0ns);
  EXPECT_EQ(only_global->LoadBalancer.MonitorMaxRetries, 0u);

  // Table and key names match in any case ([global], AUTH-URL, [LOADBALANCER]), and a boolean may
  // be written yes, on or true.
  auto c = ReadConfig(
      "[global]\nAUTH-URL = https://k/v3\nusername = u\nPassword = p\ntenant-name = t\nregion = R1\nca-file = /ca\n"
      "[LOADBALANCER]\nlb-version = v2\ncreate-monitor = yes\nmonitor-delay = 1m30s\nmonitor-timeout = 500ms\n"
      "monitor-max-retries = 3\nmanage-security-groups = on\nnode-security-group = sg-1\n"
      "[BlockStorage]\nbs-version = v2\ntrust-device-path = true\n[route]\nrouter-id = r-1\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->Global.AuthUrl, "https://k/v3");
  EXPECT_EQ(c->Global.Username, "u");
  EXPECT_EQ(c->Global.Region, "R1");
  EXPECT_EQ(c->Global.CAFile, "/ca");
  EXPECT_TRUE(c->LoadBalancer.CreateMonitor);
  // 1m30s is a sum of units: 60 s + 30 s = 90 s.
  EXPECT_EQ(c->LoadBalancer.MonitorDelay, 90s);
  EXPECT_EQ(c->LoadBalancer.MonitorTimeout, 500ms);
  EXPECT_EQ(c->LoadBalancer.MonitorMaxRetries, 3u);
  EXPECT_TRUE(c->LoadBalancer.ManageSecurityGroups);
  EXPECT_EQ(c->BlockStorage.BSVersion, "v2");
  EXPECT_TRUE(c->BlockStorage.TrustDevicePath);
  EXPECT_EQ(c->Route.RouterId, "r-1");
}

TEST(OpenStackConfig, RefusesTheWholeFileForAnUnknownNameOrBadValue) {
  // Each text has a fault of its own: an unknown key, an underscore where the key has a hyphen, an
  // unknown table, a word that is no boolean, a duration without a unit, a negative number for an
  // unsigned count, an unclosed header. The first also holds a valid key, which does not rescue
  // the file.
  for (const char* bad : {"[Route]\nrouter-id = r\nrouter-name = x\n", "[Global]\nauth_url = x\n",
                          "[Metadata]\nsearch-order = configDrive\n", "[Load-Balancer]\nlb-version = v2\n",
                          "[LoadBalancer]\ncreate-monitor = maybe\n", "[LoadBalancer]\nmonitor-delay = 5\n",
                          "[LoadBalancer]\nmonitor-max-retries = -1\n", "[Global\n",
                          // A section the file may not hold, even empty, and a subsection of one it may.
                          "[Global]\nauth-url = https://k/v3\n[Metadata]\n",
                          "[Global \"old\"]\nauth-url = https://k/v3\n", "[Route second]\n"}) {
    EXPECT_FALSE(ReadConfig(bad).ok()) << bad;
  }
}

// Checks the duration grammar: an optional sign, then numbers with units, added together.
TEST(OpenStackConfig, Durations) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  // The sign covers the whole value and fractions are allowed: -1.5h is -(1.5 * 60) = -90 minutes.
  // Zero is accepted without a unit. The last value is 2^53 + 1, which a double cannot hold, so
  // arithmetic through floating point would come out one too low and fail here.
  for (const auto& c : {Case{"5s", 5s}, Case{"1m30s", 90s}, Case{"-1.5h", -90min}, Case{"2us", 2us},
                        Case{"2\xc2\xb5s", 2us}, Case{"3ms", 3ms}, Case{"7ns", 7ns}, Case{"0", 0s},
                        // Exact to the nanosecond: a fraction of one is cut, and no count is rounded.
                        Case{"2\xce\xbcs", 2us}, Case{"1.9ns", 1ns}, Case{"9007199254740993ns", 9007199254740993ns}}) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // A bare 5 is refused although a bare 0 is accepted. A unit without a number, an unknown unit, a
  // second decimal point and a second sign are errors as well, and so is empty text.
  for (const char* bad : {"", "5", "s", "1x", "1.2.3s", "--1s"}) EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
}

TEST(OpenStackNames, FiltersAddressesAndMetadata) {
  // The name goes into a regular expression, so its special characters are escaped and ^ and $
  // anchor it. Without the anchors a search for node-1 would also match node-10.
  EXPECT_EQ(ServerNameFilter("node.a+b"), "^node\\.a\\+b$");
  EXPECT_EQ(ServerNameFilter("n(1)|[x]"), "^n\\(1\\)\\|\\[x\\]$");
  // One server with a fixed and a floating address on one network, a fixed one on the network
  // named public, and an access address outside both.
  Server s{"id", "n", "203.0.113.9", "", {{"priv", {{"fixed", "10.0.0.5"}, {"floating", "198.51.100.2"}}},
                                          {"public", {{"fixed", "203.0.113.1"}}}}};
  // A fixed address counts as internal, except on the public network, where it is external. A
  // floating address is external. The access address follows the ones from the networks, so this
  // order matters to the comparison.
  std::vector<api::NodeAddress> want = {{"InternalIP", "10.0.0.5"}, {"ExternalIP", "198.51.100.2"},
                                        {"ExternalIP", "203.0.113.1"}, {"ExternalIP", "203.0.113.9"}};
  EXPECT_EQ(NodeAddressesOf(s), want);
  s.access_ipv4 = "198.51.100.2";  // already listed as floating: not again
  // The access address was the last expected entry; now that it repeats the floating one, three
  // entries remain.
  want.pop_back();
  EXPECT_EQ(NodeAddressesOf(s), want);
  // The internal address is picked from the full list. With external ones alone the first in list
  // order wins, and an empty list gives the error kNoHostAddress instead of an empty address.
  EXPECT_EQ(*AddressOf(NodeAddressesOf(s)), "10.0.0.5");
  EXPECT_EQ(*AddressOf({{"ExternalIP", "1.2.3.4"}, {"ExternalIP", "5.6.7.8"}}), "1.2.3.4");
  EXPECT_TRUE(base::Is(AddressOf({}).status(), kNoHostAddress));

  // A server member of another type fails the decode (and the walk); null
  // is absent.
  struct ServerCase {
    const char* json;
    const char* error;  // "" when it decodes
  };
  for (const ServerCase& c : std::initializer_list<ServerCase>{
           {R"({"id":"i","name":"n","status":"ACTIVE","accessIPv4":"1.2.3.4","accessIPv6":null})", ""},
           {R"({"id":7,"name":"n"})", "server: id is not text"},
           {R"({"id":"i","name":["n"]})", "server: name is not text"},
           {R"({"id":"i","status":1})", "server: status is not text"},
           {R"({"id":"i","accessIPv4":{}})", "server: accessIPv4 is not text"},
           {R"({"id":"i","accessIPv6":false})", "server: accessIPv6 is not text"},
       }) {
    rapidjson::Document d;
    d.Parse(c.json);
    auto got = DecodeServer(d);
    // Success is turned into empty text, so one comparison serves both kinds of row: an empty
    // error demands a decode, any other demands exactly that message.
    EXPECT_EQ(got.ok() ? "" : std::string(got.status().message()), c.error) << c.json;
  }

  EXPECT_EQ(ParseMetadata(R"({"uuid":"u","name":"N","availability_zone":"z","x":1})")->Name, "N");
  // An empty uuid and a missing one end in the same error, so callers that get a record can rely
  // on its uuid being filled.
  for (const char* bad : {R"({"uuid":"","name":"n"})", R"({"name":"n"})"}) {
    EXPECT_EQ(ParseMetadata(bad).status().message(), "Invalid OpenStack metadata, got empty uuid");
  }
  EXPECT_FALSE(ParseMetadata("[").ok());
  // One value is read; what follows it does not matter.
  EXPECT_EQ(ParseMetadata(R"({"uuid":"u","name":"N"} {"uuid":"other"})")->Name, "N");
  // The decoder's complaint comes back as it is; a member of another type
  // fails the document, a null one is absent.
  const std::string cut = ParseMetadata(R"({"uuid":"u",)").status().message();
  // The cut text is 12 characters long, so offset 12 is its very end, where another member name
  // was due after the comma.
  EXPECT_TRUE(cut.ends_with(" at offset 12")) << cut;
  EXPECT_EQ(ParseMetadata(R"({"uuid":7,"name":"n"})").status().message(), "member \"uuid\" is not a string");
  EXPECT_EQ(ParseMetadata(R"({"uuid":"u","availability_zone":["z"]})").status().message(),
            "member \"availability_zone\" is not a string");
  auto nulls = ParseMetadata(R"({"uuid":"u","name":null,"availability_zone":null})");
  ASSERT_TRUE(nulls.ok()) << nulls.status().message();
  EXPECT_EQ(nulls->Name, "");
  // A null uuid counts as absent, so it meets the empty-uuid error and not the one about a wrong
  // type. A null name, by contrast, leaves a usable record.
  EXPECT_EQ(ParseMetadata(R"({"uuid":null})").status().message(), "Invalid OpenStack metadata, got empty uuid");
}

// The token goes to the page's own service only.
TEST(OpenStackNames, NextLinksOnTheSameServiceOnly) {
  // page is the address a listing was read from, next the link found in it.
  struct Case {
    std::string page, next;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {"https://nova.example.com/v2.1/servers/detail", "https://nova.example.com/v2.1/servers/detail?marker=2", true},
           {"https://nova.example.com/v2.1/servers", "https://NOVA.example.com/v2.1/servers?marker=2", true},
           {"https://nova.example.com:8774/v2.1/servers", "https://nova.example.com:8774/v2.1/servers?marker=2", true},
           {"https://nova.example.com/v2.1/servers", "https://nova.example.com.other.net/v2.1/servers", false},
           {"https://nova.example.com:877/v2.1/servers", "https://nova.example.com:8774/v2.1/servers", false},
           {"https://nova.example.com/v2.1/servers", "https://nova.example.com@other.net/v2.1/servers", false},
           {"https://nova.example.com/v2.1/servers", "http://nova.example.com/v2.1/servers", false},
           {"https://nova.example.com/v2.1/servers", "/v2.1/servers?marker=2", false},
       }) {
    EXPECT_EQ(OnSameService(c.page, c.next), c.same) << c.page << " -> " << c.next;
  }
}

// A mounter that "mounts" by copying a prepared directory, for one file
// system type only.
class CopyMounter final : public util::mount::Interface {
 public:
  // from is the directory whose content appears at a mount target; fstype is the one type that
  // Mount accepts.
  CopyMounter(std::string from, std::string fstype) : from_(std::move(from)), fstype_(std::move(fstype)) {}
  // The queries have fixed answers that describe a machine with nothing open or mounted. Only
  // Mount and Unmount do any work.
  base::Result<bool> DeviceOpened(const std::string&) override { return false; }
  base::Result<std::string> GetDeviceNameFromMount(const std::string&, const std::string&) override { return ""; }
  base::Result<bool> IsLikelyNotMountPoint(const std::string&) override { return true; }
  bool IsMountPointMatch(const util::mount::MountPoint&, const std::string&) override { return false; }
  base::Result<bool> IsNotMountPoint(const std::string&) override { return true; }
  base::Result<std::vector<util::mount::MountPoint>> List() override { return std::vector<util::mount::MountPoint>{}; }
  base::Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                     const std::vector<std::string>& options) override {
    // Recorded before the type is checked, so refused attempts appear in calls as well, for
    // example "/dev/sr7 iso9660 ro". Only the first option is kept.
    calls.push_back(source + " " + fstype + " " + (options.empty() ? "" : options[0]));
    // This error is what pushes the provider on to its next file system type.
    if (fstype != fstype_) return base::Internal("wrong fs type");
    // Has to be recursive, because the metadata file lies several directories below the root of
    // the drive.
    fs::copy(from_, target, fs::copy_options::recursive);
    return base::OkStatus();
  }
  base::Result<bool> PathIsDevice(const std::string&) override { return false; }
  base::Status Unmount(const std::string& target) override {
    unmounted = target;
    // Empties the target but leaves the directory itself, as a real unmount leaves its mount point
    // behind. Removing that directory remains the caller's job.
    for (const auto& e : fs::directory_iterator(target)) fs::remove_all(e.path());
    return base::OkStatus();
  }
  // One entry for each Mount call, in order, whether it succeeded or not.
  std::vector<std::string> calls;
  // Target of the latest Unmount; empty as long as none was made.
  std::string unmounted;

 private:
  std::string from_, fstype_;
};

// Fills the bed with servers, ports and a router whose values are tied to each other; changing one
// affects the expectations of several tests below.
class OpenStackFake : public fake::OpenStackBed {
 protected:
  void SetUp() override {
    // Has to come first: the lines below fill the fake_ and cfg_ that belong to the base.
    OpenStackBed::SetUp();
    // Must equal the id of the router added at the end of this method, or the route tests would
    // find no router.
    cfg_.Route.RouterId = "router-1";
    // The names are chosen for the lookups. Node.2 and nodex2 differ only in case and where the
    // dot stands, so an unescaped dot would confuse them; stopped is not ACTIVE; the two twins
    // make a name ambiguous.
    fake_->AddServer({"id-1", "node-1", "ACTIVE", {{"private", {{"fixed", "10.0.0.1"}}}}, "203.0.113.1"});
    fake_->AddServer({"id-2", "Node.2", "ACTIVE", {{"private", {{"fixed", "10.0.0.2"}}}}, ""});
    fake_->AddServer({"id-3", "nodex2", "ACTIVE", {{"private", {{"fixed", "10.0.0.3"}}}}, ""});
    fake_->AddServer({"id-4", "stopped", "SHUTOFF", {{"private", {{"fixed", "10.0.0.4"}}}}, ""});
    fake_->AddServer({"id-5", "twin", "ACTIVE", {}, ""});
    fake_->AddServer({"id-6", "twin", "ACTIVE", {}, ""});
    // A port belongs to a server through the fixed address: port-1 and node-1 share 10.0.0.1.
    // port-2 starts with an address pair that has a MAC, so a test can see whether an existing
    // pair is left as it is.
    fake_->AddPort({"port-1", "10.0.0.1", {}});
    fake_->AddPort({"port-2", "10.0.0.2", {{"10.1.0.0/24", "fa:16:3e:00:00:01"}}});
    // No server has the address 10.9.9.9. This route shows that changes keep entries of unknown
    // origin and that listings leave them out.
    fake_->AddRouter("router-1", {{"10.9.9.9", "10.200.0.0/24"}});
  }
};

TEST_F(OpenStackFake, AuthenticatesAndFindsServersByExactName) {
  // The spaces and the newline around the id are there to be trimmed; the provider reports plain
  // iid-42.
  WriteFile(settings_.instance_id_file, "  iid-42\n");
  auto os = New();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->InstanceID(), "iid-42");
  EXPECT_EQ(fake_->server().Count("", "meta_data.json"), 0u);  // the file answered alone
  // Without a trust the token is scoped to the project, given by its name.
  EXPECT_NE(fake_->LastAuth().find(R"("project":{"name":"demo")"), std::string::npos) << fake_->LastAuth();
  EXPECT_EQ(os->ProviderName(), "openstack");
  EXPECT_EQ(os->GetClusters(), nullptr);
  auto dns = os->ScrubDNS({"1.1.1.1"}, {"a.b"});
  EXPECT_EQ(dns.first, std::vector<std::string>{"1.1.1.1"});

  Instances* in = os->GetInstances();
  ASSERT_NE(in, nullptr);
  std::vector<std::string> lines;
  // Declared outside the block with a placeholder value, because the result is needed after the
  // capture and the raised verbosity have ended.
  base::Result<std::vector<api::NodeAddress>> addrs = std::vector<api::NodeAddress>{};
  {
    base::testing::ScopedVerbosity verbose(4);
    base::testing::LogCapture log;
    addrs = in->NodeAddresses("node-1");
    // Copied while the capture is still alive; the block's end destroys it.
    lines = log.Lines();
  }
  ASSERT_TRUE(addrs.ok()) << addrs.status().message();
  EXPECT_EQ(*addrs, (std::vector<api::NodeAddress>{{"InternalIP", "10.0.0.1"}, {"ExternalIP", "203.0.113.1"}}));
  // The line after the lookup shows the list itself.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "NodeAddresses(node-1) => [{InternalIP 10.0.0.1} {ExternalIP 203.0.113.1}]"),
            lines.end());
  // The two ids differ in form: InstanceID puts a slash before the server's id, ExternalID gives
  // it bare.
  EXPECT_EQ(*in->InstanceID("node-1"), "/id-1");
  EXPECT_EQ(*in->ExternalID("node-1"), "id-1");
  // The dot is matched literally: "nodex2" does not answer for "Node.2".
  EXPECT_EQ(*in->InstanceID("Node.2"), "/id-2");
  // The server exists but is SHUTOFF. The lookup considers ACTIVE servers, so the result is the
  // same as for an unknown name.
  EXPECT_TRUE(base::Is(in->ExternalID("stopped").status(), kInstanceNotFound));
  EXPECT_EQ(in->InstanceID("stopped").status().message(), "Failed to find object");
  // Two ACTIVE servers share this name. The lookup fails instead of picking one, since a wrong
  // pick would attach work to the wrong machine.
  EXPECT_EQ(in->InstanceID("twin").status().message(), "Multiple results where only one expected");
  // The type is reported as empty text with success, while the lookup by provider id on the next
  // line is an error.
  EXPECT_EQ(*in->InstanceType("node-1"), "");
  EXPECT_FALSE(in->NodeAddressesByProviderID("openstack:///id-1").ok());

  // The filter is the compute service's own expression, taken as given:
  // ACTIVE servers only, every page, names lower-cased.
  EXPECT_EQ(*os->List("ode"), (std::vector<std::string>{"node-1", "node.2", "nodex2"}));
  // Here the dots are live: .ode.2 matches both node.2 and nodex2, while the exact lookup above
  // escapes them. Node.2 comes back in lower case.
  EXPECT_EQ(*os->List("^.ode.2$"), (std::vector<std::string>{"node.2", "nodex2"}));
  // Servers with the same name are listed once each, not merged.
  EXPECT_EQ(*os->List("twin"), (std::vector<std::string>{"twin", "twin"}));
  // No match is a successful, empty list, not an error.
  EXPECT_TRUE(os->List("stopped")->empty());

  // A token the identity service no longer honours is renewed once.
  int before = fake_->Tokens();
  // Makes the token held by the provider invalid, so its next request is refused and has to be
  // repeated with a new one.
  fake_->Expire();
  EXPECT_EQ(*in->InstanceID("node-1"), "/id-1");
  // A difference of exactly one shows that the renewal happened, and that it happened once.
  EXPECT_EQ(fake_->Tokens(), before + 1);
}

// A listing's next link is followed only on the service's own scheme and
// host: one that names another host, or hides one behind a user part
// ("https://<service>@<other>/..."), would take the token there.
TEST_F(OpenStackFake, NextLinksStayOnTheService) {
  // A second server that must receive nothing. It answers with a well-formed empty listing, so a
  // link wrongly followed could pass for a normal last page; the request log is what gives it
  // away.
  auto elsewhere = fakecloud::Server::Start(*pki_, [](auto&, auto& w) {
    (void)w.Send(fakecloud::Json(200, R"({"servers":[],"servers_links":[]})"));
  });
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.status().message();
  // Cuts off the scheme and leaves host and port, from which the links below are put together.
  const std::string service_host = fake_->Url().substr(std::string("https://").size());
  const std::string other_host = (*elsewhere)->Url().substr(std::string("https://").size());
  WriteFile(settings_.instance_id_file, "iid");
  auto os = New();
  ASSERT_TRUE(os);
  Instances* in = os->GetInstances();
  ASSERT_NE(in, nullptr);
  struct Case {
    std::string name, next;
    bool followed;
  };
  for (const auto& c : std::vector<Case>{
           {"another host", "https://" + other_host + "/compute/v2.1/servers/detail?marker=1", false},
           {"another host behind a user part",
            "https://" + service_host + "@" + other_host + "/compute/v2.1/servers/detail?marker=1", false},
           {"another scheme", "http://" + service_host + "/compute/v2.1/servers/detail?marker=1", false},
           {"the service itself", fake_->Url() + "/compute/v2.1/servers/detail?status=ACTIVE&marker=9", true},
       }) {
    SCOPED_TRACE(c.name);
    // The first page already contains node-9, which the fake itself does not know, so a successful
    // answer must come from this page. The reply is used once; a followed link then reaches the
    // fake's ordinary listing.
    fake_->server().Inject({"GET", "servers/detail", 200,
                            R"({"servers":[{"id":"id-9","name":"node-9","addresses":{}}],"servers_links":[{"rel":"next","href":")" +
                                c.next + R"("}]})",
                            1});
    auto id = in->InstanceID("node-9");
    if (c.followed) {
      ASSERT_TRUE(id.ok()) << id.status().message();
      EXPECT_EQ(*id, "/id-9");
      // The match was on the first page, so only this count proves that the second page was really
      // requested.
      EXPECT_EQ(fake_->server().Count("GET", "marker=9"), 1u);
    } else {
      // A link that leaves the service fails the whole lookup, even though the wanted server had
      // been found. A result from half a listing could hide a second server of the same name.
      EXPECT_NE(id.status().message().find("leaves the service"), std::string::npos) << id.status().message();
    }
    // Checked for the followed link as well. The message is evaluated only on failure, when the
    // list has a first element to show.
    EXPECT_TRUE((*elsewhere)->Requests().empty()) << (*elsewhere)->Requests().front();
  }
}

// Takes one setting at a time from a working configuration, so that each failure has a single
// cause.
TEST_F(OpenStackFake, TrustScopedAndRefusedAuthentication) {
  WriteFile(settings_.instance_id_file, "iid");
  cfg_.Global.TrustId = "trust-7";
  ASSERT_TRUE(New());
  std::string body = fake_->LastAuth();
  // A trust replaces the project as the scope of the token; the request carries the trust's id.
  EXPECT_NE(body.find(R"("OS-TRUST:trust":{"id":"trust-7"})"), std::string::npos) << body;
  EXPECT_EQ(body.find("demo"), std::string::npos) << "tenant is not used with a trust: " << body;

  cfg_.Global.TrustId.clear();
  cfg_.Global.Password = "wrong";
  // Calls the factory itself because the status is examined; the fixture's New() hands back just
  // the provider.
  auto refused = OpenStack::New(cfg_, settings_);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsHttpCode(refused.status(), 401)) << refused.status().message();
  // Put back so that the missing CA is the only reason left for the next failure.
  cfg_.Global.Password = "secret";
  cfg_.Global.CAFile.clear();  // the fake's CA is not among the system's roots
  EXPECT_FALSE(OpenStack::New(cfg_, settings_).ok());
  // A CA file without a certificate is refused before any request, even
  // for an identity endpoint that is not https.
  const std::string empty_ca = dir_ + "/empty-ca.pem";
  WriteFile(empty_ca, "");
  cfg_.Global.CAFile = empty_ca;
  // Keeps host and path and changes the scheme: find gives the position of "://", and 3 more
  // characters skip it.
  cfg_.Global.AuthUrl = "http://" + fake_->AuthUrl().substr(fake_->AuthUrl().find("://") + 3);
  EXPECT_EQ(OpenStack::New(cfg_, settings_).status().message(),
            "error reading " + empty_ca + ": could not read any certificates");
}

// A CA file that cannot be read, or holds no certificate, stops the
// provider before it asks the identity service anything.
TEST_F(OpenStackFake, AnUnusableCAFileIsRefusedBeforeAuthentication) {
  WriteFile(settings_.instance_id_file, "iid");
  WriteFile(dir_ + "/empty-ca.pem", "no certificate here\n");
  struct Case {
    const char* name;
    std::string ca_file;
    std::string error_start;  // "" any
  };
  // A missing file may fail with any text, since the reason comes from the system; a readable file
  // without a certificate has to name its path.
  const Case cases[] = {
      {"missing", dir_ + "/no-such-ca.pem", ""},
      {"no certificate", dir_ + "/empty-ca.pem", "error reading " + dir_ + "/empty-ca.pem: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.Global.CAFile = c.ca_file;
    // Taken anew for each case, so the comparison covers this attempt alone.
    const int before = fake_->Tokens();
    auto os = OpenStack::New(cfg_, settings_);
    ASSERT_FALSE(os.ok());
    // Compares just the beginning. With an empty error_start, substr(0, 0) is empty too, and any
    // message passes.
    EXPECT_EQ(os.status().message().substr(0, c.error_start.size()), c.error_start) << os.status().message();
    EXPECT_EQ(fake_->Tokens(), before) << "no token was asked for";
  }
}

// The identity service is asked through the environment's proxy, as every
// client of the process does: the proxy is asked for a tunnel to it.
TEST_F(OpenStackFake, IdentityReachedThroughTheEnvironmentsProxy) {
  WriteFile(settings_.instance_id_file, "iid");
  // The proxy turns the request down, so building the provider has to fail; what counts is the
  // first line the proxy received.
  base::http::testing::RefusingProxy proxy;
  // Declared after the proxy and therefore destroyed before it, so the environment does not
  // outlive the proxy it refers to.
  base::http::testing::ProxyEnvironment env(proxy);
  cfg_.Global.AuthUrl = "https://identity.example:5000/v3";
  EXPECT_FALSE(OpenStack::New(cfg_, settings_).ok());
  // An ASSERT, because the next line reads element 0 and must not run on an empty list.
  ASSERT_FALSE(proxy.FirstLines().empty());
  EXPECT_EQ(proxy.FirstLines()[0], "CONNECT identity.example:5000 HTTP/1.1");
}

// Only the path of the identity address changes; the lookup of a server has to work the same with
// the older protocol.
TEST_F(OpenStackFake, IdentityV2) {
  WriteFile(settings_.instance_id_file, "iid");
  cfg_.Global.AuthUrl = fake_->Url() + "/identity/v2.0";
  auto os = New();
  ASSERT_TRUE(os);
  ASSERT_NE(os->GetInstances(), nullptr);
  EXPECT_EQ(*os->GetInstances()->InstanceID("node-1"), "/id-1");
}

// A catalogue entry or endpoint that is not a record names no service: the
// services listed beside it are still found, with either identity version.
TEST_F(OpenStackFake, CatalogueEntriesOfAnotherShapeArePassedOver) {
  WriteFile(settings_.instance_id_file, "iid");
  auto pki = *fakecloud::Pki::New();
  fake::Options o;
  // Goes in front of the regular entries, hence the trailing comma. The last item has the right
  // type but no usable endpoint, so a search that stopped at the first compute entry would find no
  // address.
  o.catalog_prefix = R"(1, "compute", null, {"type":"compute","endpoints":[1, "x", null]}, )";
  auto odd = *fake::FakeOpenStack::Start(*pki, o);
  odd->AddServer({"id-1", "node-1", "ACTIVE", {{"private", {{"fixed", "10.0.0.1"}}}}, ""});
  // This fake has certificates of its own, so the CA file of the fixture would not verify it.
  cfg_.Global.CAFile = pki->ca_file;
  // Version 3 first, then version 2: the two catalogues are laid out differently, so each needs
  // the odd entries tried on it.
  for (const std::string& auth : {odd->AuthUrl(), odd->Url() + "/identity/v2.0"}) {
    SCOPED_TRACE(auth);
    cfg_.Global.AuthUrl = auth;
    auto os = New();
    ASSERT_TRUE(os);
    ASSERT_NE(os->GetInstances(), nullptr);
    EXPECT_EQ(*os->GetInstances()->InstanceID("node-1"), "/id-1");
  }
}

TEST_F(OpenStackFake, MetadataFromTheServiceWhenNoFileOrDrive) {
  WriteFile(settings_.instance_id_file, " \n");  // blank: the metadata's uuid
  auto os = New();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->InstanceID(), "local-uuid");
  {
    // Saved and put back by hand, so the level does not leak into later tests.
    const int verbosity = base::Verbosity();
    base::SetVerbosity(1);
    base::testing::LogCapture log;
    // The provider itself serves as the zones interface, so the pointer is as long-lived as the
    // provider.
    EXPECT_EQ(os->GetZones(), os.get());
    base::SetVerbosity(verbosity);
    EXPECT_TRUE(log.Has("Claiming to support Zones"));
  }
  auto z = os->GetZone();
  ASSERT_TRUE(z.ok()) << z.status().message();
  EXPECT_EQ(z->FailureDomain, "nova");
  EXPECT_EQ(z->Region, "RegionOne");
  // The argument has no influence: the name comes from the metadata, not from the host name passed
  // in.
  EXPECT_EQ(*os->GetInstances()->CurrentNodeName("ignored"), "Node-0");  // capitals kept
  // Read once: later changes are not seen.
  fake_->SetMetadata(R"({"uuid":"other","name":"x","availability_zone":"elsewhere"})");
  EXPECT_EQ(os->GetZone()->FailureDomain, "nova");
  // One request covers the building, both zone questions and the node name.
  EXPECT_EQ(fake_->server().Count("GET", "meta_data.json"), 1u);

  fake_->server().Inject({"GET", "meta_data.json", 503, "{}", 1});
  // Without an id file the provider needs the metadata while it is being built, so the injected
  // 503 fails the construction itself.
  settings_.instance_id_file = dir_ + "/none";
  auto failed = OpenStack::New(cfg_, settings_);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.status().message().find("Unexpected status code when reading metadata"), std::string::npos);
}

// A failed read of the metadata is not kept: the next question asks the
// sources again, and only a record that was read is kept.
TEST_F(OpenStackFake, AFailedMetadataReadIsTriedAgain) {
  WriteFile(settings_.instance_id_file, "iid");  // construction needs no metadata
  auto os = New();
  ASSERT_TRUE(os);
  // Injected after the building, so the failure meets the zone question and not the constructor.
  fake_->server().Inject({"GET", "meta_data.json", 503, "{}", 1});
  auto failed = os->GetZone();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.status().message().find("Unexpected status code when reading metadata"), std::string::npos)
      << failed.status().message();
  auto zone = os->GetZone();
  ASSERT_TRUE(zone.ok()) << zone.status().message();
  EXPECT_EQ(zone->FailureDomain, "nova");
  EXPECT_EQ(*os->GetInstances()->CurrentNodeName("ignored"), "Node-0");
  // One request failed and one succeeded. The node name, asked last, came from the kept record and
  // added none.
  EXPECT_EQ(fake_->server().Count("GET", "meta_data.json"), 2u);
}

// No id file is written here, so the instance id has to come from the drive as well.
TEST_F(OpenStackFake, MetadataFromAConfigDriveFoundByBlkidAndMountedAsVfat) {
  std::string drive = dir_ + "/drive";
  // The path below the drive's root is part of what is tested: the provider has to look in this
  // dated directory.
  WriteFile(drive + "/openstack/2012-08-10/meta_data.json",
            R"({"uuid":"drive-uuid","name":"from-drive","availability_zone":"az-2"})");
  // One scripted command is enough, as the drive is looked up once. The newline at the end has to
  // be trimmed, or the device name passed to Mount would be wrong.
  auto exec = std::make_shared<util::exec::FakeExec>(
      std::vector<util::exec::FakeExec::Script>{util::exec::FakeOutput("/dev/sr7\n")});
  auto mounter = std::make_shared<CopyMounter>(drive, "vfat");
  settings_.runner = exec;
  settings_.mounter = mounter;
  auto os = New();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->InstanceID(), "drive-uuid");
  EXPECT_EQ(os->GetZone()->FailureDomain, "az-2");
  // Two questions were answered after one lookup, so the record from the drive is kept, just like
  // one from the service.
  ASSERT_EQ(exec->calls().size(), 1u);
  EXPECT_EQ(exec->calls()[0].args, (std::vector<std::string>{"-l", "-t", "LABEL=config-2", "-o", "device"}));
  // iso9660 is tried first and refused by the mounter, then vfat succeeds; both are asked for
  // read-only.
  EXPECT_EQ(mounter->calls, (std::vector<std::string>{"/dev/sr7 iso9660 ro", "/dev/sr7 vfat ro"}));
  EXPECT_FALSE(mounter->unmounted.empty());
  EXPECT_FALSE(fs::exists(mounter->unmounted)) << "the mount point is removed afterwards";
  // A drive that can be read makes the request to the metadata service unnecessary.
  EXPECT_EQ(fake_->server().Count("", "meta_data.json"), 0u);
}

// Follows one router and two ports through creating, listing, deleting and failing; each step
// builds on the state left by the one before.
TEST_F(OpenStackFake, RoutesForNodes) {
  WriteFile(settings_.instance_id_file, "iid");
  auto os = New();
  ASSERT_TRUE(os);
  Routes* routes = os->GetRoutes();
  ASSERT_NE(routes, nullptr);

  ASSERT_TRUE(routes->CreateRoute("c", "h", {"", "node-1", "10.1.1.0/24"}).ok());
  EXPECT_EQ(fake_->RouterRoutes("router-1"), (Pairs{{"10.9.9.9", "10.200.0.0/24"}, {"10.0.0.1", "10.1.1.0/24"}}));
  // The port must also allow the range, or traffic from it would be dropped. A new pair is written
  // without a MAC.
  EXPECT_EQ(fake_->PortPairs("port-1"), (Pairs{{"10.1.1.0/24", ""}}));
  // Counts writes of any kind, to routers and ports alike, so the repeated call is shown to change
  // neither.
  size_t puts = fake_->server().Count("PUT", "");
  ASSERT_TRUE(routes->CreateRoute("c", "h", {"", "node-1", "10.1.1.0/24"}).ok());
  EXPECT_EQ(fake_->server().Count("PUT", ""), puts) << "an existing route writes nothing";
  // The pair is there already: only the router changes, the MAC kept.
  ASSERT_TRUE(routes->CreateRoute("c", "h", {"", "Node.2", "10.1.0.0/24"}).ok());
  EXPECT_EQ(fake_->PortPairs("port-2"), (Pairs{{"10.1.0.0/24", "fa:16:3e:00:00:01"}}));

  auto listed = routes->ListRoutes("c");
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  ASSERT_EQ(listed->size(), 2u) << "the route to an unknown next hop is left out";
  // The route was created with an empty name; listings use the destination range as the name.
  EXPECT_EQ((*listed)[0].Name, "10.1.1.0/24");
  EXPECT_EQ((*listed)[0].TargetNode, "node-1");
  // Created for Node.2 but listed as node.2, because next hops are mapped back to lower-cased
  // server names. A caller comparing names has to expect this.
  EXPECT_EQ((*listed)[1].TargetNode, "node.2");

  // Deleting the first moves the last into its place.
  ASSERT_TRUE(routes->DeleteRoute("c", {"", "node-1", "10.1.1.0/24"}).ok());
  // Of the three routes two remain, among them the one that no server here accounts for.
  EXPECT_EQ(fake_->RouterRoutes("router-1"), (Pairs{{"10.9.9.9", "10.200.0.0/24"}, {"10.0.0.2", "10.1.0.0/24"}}));
  EXPECT_TRUE(fake_->PortPairs("port-1").empty());
  puts = fake_->server().Count("PUT", "");
  ASSERT_TRUE(routes->DeleteRoute("c", {"", "node-1", "10.1.1.0/24"}).ok());
  // Deleting a route that is gone succeeds without a write, so a caller may repeat a deletion.
  EXPECT_EQ(fake_->server().Count("PUT", ""), puts);

  // The port's write fails: the router gets back what it had.
  auto before = fake_->RouterRoutes("router-1");
  // The router is written before the port, so at this failure the new route is already in place
  // and has to be taken back.
  fake_->server().Inject({"PUT", "/ports/port-1", 500, R"({"NeutronError":{"message":"boom"}})", 1});
  auto failed = routes->CreateRoute("c", "h", {"", "node-1", "10.1.5.0/24"});
  // The caller gets the error of the port's write, not the outcome of the undo that follows it.
  EXPECT_TRUE(IsHttpCode(failed, 500)) << failed.message();
  EXPECT_EQ(fake_->RouterRoutes("router-1"), before);
  EXPECT_EQ(routes->CreateRoute("c", "h", {"", "stopped", "10.1.6.0/24"}).message(), "Failed to find object");

  // So does a deletion whose port write fails: the route comes back, the
  // pair stays.
  ASSERT_TRUE(routes->CreateRoute("c", "h", {"", "node-1", "10.1.8.0/24"}).ok());
  // Taken after the creation, so it includes the very route that the failed deletion must restore.
  before = fake_->RouterRoutes("router-1");
  fake_->server().Inject({"PUT", "/ports/port-1", 500, R"({"NeutronError":{"message":"boom"}})", 1});
  EXPECT_TRUE(IsHttpCode(routes->DeleteRoute("c", {"", "node-1", "10.1.8.0/24"}), 500));
  EXPECT_EQ(fake_->RouterRoutes("router-1"), before);
  EXPECT_EQ(fake_->PortPairs("port-1"), (Pairs{{"10.1.8.0/24", ""}}));
}

// The router's routes and the port's pairs are written back whole: an entry
// of another shape fails the change before anything is written, so no other
// route or pair is lost by taking it for a blank one.
TEST_F(OpenStackFake, OddRoutesOrPairsFailTheChangeBeforeAnyWrite) {
  WriteFile(settings_.instance_id_file, "iid");
  auto os = New();
  ASSERT_TRUE(os);
  Routes* routes = os->GetRoutes();
  ASSERT_NE(routes, nullptr);
  struct Case {
    std::string method, path, body, error;
    size_t puts;  // writes the change makes before it fails (the router's, then its undo)
  };
  // The count of writes follows from the order of work. The router is read before anything is
  // written, so an odd route costs 0 writes. The ports are read after the router was changed, so
  // an odd port costs 2: the new routes and their undo.
  const std::vector<Case> cases = {
      {"GET", "/routers/router-1", R"({"router":{"id":"router-1","routes":[{"nexthop":7,"destination":"10.2.0.0/24"}]}})",
       "routes: nexthop is not text", 0},
      {"GET", "/routers/router-1", R"({"router":{"id":"router-1","routes":[["10.0.0.1","10.2.0.0/24"]]}})",
       "routes: an entry is not an object", 0},
      {"GET", "/routers/router-1", R"({"router":{"id":"router-1","routes":{"nexthop":"10.0.0.1"}}})",
       "routes: not a list", 0},
      {"GET", "/ports",
       R"({"ports":[{"id":"port-1","fixed_ips":[{"ip_address":"10.0.0.1"}],)"
       R"("allowed_address_pairs":[{"ip_address":"10.3.0.0/24","mac_address":["m"]}]}]})",
       "allowed_address_pairs: mac_address is not text", 2},
      {"GET", "/ports", R"({"ports":[{"id":1,"fixed_ips":[{"ip_address":"10.0.0.1"}]}]})", "port: id is not text", 2},
  };
  for (const auto& c : cases) {
    auto before = fake_->RouterRoutes("router-1");
    size_t puts = fake_->server().Count("PUT", "");
    // The reply has status 200, so the failure comes from its content and not from the request.
    fake_->server().Inject({c.method, c.path, 200, c.body, 1});
    auto st = routes->CreateRoute("c", "h", {"", "node-1", "10.1.7.0/24"});
    EXPECT_EQ(st.message(), c.error) << c.body;
    EXPECT_EQ(fake_->server().Count("PUT", ""), puts + c.puts) << c.body;
    // Holds for both groups: either the router was not touched, or the undo brought back the same
    // list.
    EXPECT_EQ(fake_->RouterRoutes("router-1"), before) << c.body;
    // An absolute count, not a difference: no case may write a port, so the sum stays 0 through
    // the whole loop.
    EXPECT_EQ(fake_->server().Count("PUT", "/ports/"), 0u) << c.body;
  }
}

// The verbosity-4 lines name the whole route, and an existing pair with its
// MAC address, so an operator reading them sees which node a range went to.
TEST_F(OpenStackFake, RouteLinesNameTheWholeRoute) {
  WriteFile(settings_.instance_id_file, "iid");
  auto os = New();
  ASSERT_TRUE(os);
  Routes* routes = os->GetRoutes();
  ASSERT_NE(routes, nullptr);
  const int verbosity = base::Verbosity();
  base::SetVerbosity(4);
  const std::string one = "{Name:r1 TargetNode:node-1 DestinationCIDR:10.1.1.0/24 Blackhole:false}";
  const std::string two = "{Name: TargetNode:Node.2 DestinationCIDR:10.1.0.0/24 Blackhole:false}";
  // The cases run in order on the same fake. "already there" depends on the route made by
  // "created", and "gone already" on the removal by "deleted", so they cannot be reordered.
  struct Case {
    const char* what;
    std::function<base::Status()> call;
    std::vector<std::string> lines;
  } cases[] = {
      {"created",
       [&] { return routes->CreateRoute("c", "h", {"r1", "node-1", "10.1.1.0/24"}); },
       {"CreateRoute(c, h, " + one + ")", "Route created: " + one}},
      {"already there",
       [&] { return routes->CreateRoute("c", "h", {"r1", "node-1", "10.1.1.0/24"}); },
       {"Skipping existing route: " + one}},
      {"the port has the pair",
       [&] { return routes->CreateRoute("c", "h", {"", "Node.2", "10.1.0.0/24"}); },
       {"Found existing allowed-address-pair: {IPAddress:10.1.0.0/24 MACAddress:fa:16:3e:00:00:01}",
        "Route created: " + two}},
      {"deleted",
       [&] { return routes->DeleteRoute("c", {"r1", "node-1", "10.1.1.0/24"}); },
       {"DeleteRoute(c, " + one + ")", "Route deleted: " + one}},
      {"gone already",
       [&] { return routes->DeleteRoute("c", {"r1", "node-1", "10.1.1.0/24"}); },
       {"Skipping non-existent route: " + one}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier call cannot satisfy a later one.
    base::testing::LogCapture log;
    auto st = c.call();
    EXPECT_TRUE(st.ok()) << c.what << ": " << st.message();
    for (const auto& line : c.lines) {
      EXPECT_TRUE(log.Has(line)) << c.what << ": " << line << "\n" << ::testing::PrintToString(log.Lines());
    }
  }
  base::SetVerbosity(verbosity);
}

TEST_F(OpenStackFake, RoutesNeedARouterAndTheExtension) {
  WriteFile(settings_.instance_id_file, "iid");
  cfg_.Route.RouterId.clear();
  {
    base::testing::LogCapture log;
    // A missing router id is not an error of the provider: it is still built, and the routes
    // interface is null with the reason in the log.
    EXPECT_EQ(New()->GetRoutes(), nullptr);
    EXPECT_TRUE(log.Has("Error initialising Routes support: router-id not set in cloud provider config"))
        << ::testing::PrintToString(log.Lines());
  }
  auto pki = *fakecloud::Pki::New();
  fake::Options o;
  // This cloud offers a load balancer extension but none for routes.
  o.extensions = {"lbaasv2"};
  auto bare = *fake::FakeOpenStack::Start(*pki, o);
  // Set again, so the missing id can no longer be what makes GetRoutes return null.
  cfg_.Route.RouterId = "router-1";
  cfg_.Global.AuthUrl = bare->AuthUrl();
  cfg_.Global.CAFile = pki->ca_file;
  EXPECT_EQ(New()->GetRoutes(), nullptr);
}

// Without a configured version each call asks the cloud which LBaaS it
// offers now; a balancer once handed out stays valid. A configured version
// is taken without asking.
TEST_F(OpenStackFake, LoadBalancerFollowsTheCloudsExtensionsOnEveryCall) {
  WriteFile(settings_.instance_id_file, "iid");
  auto os = New();
  ASSERT_TRUE(os);
  const int verbosity = base::Verbosity();
  // Needed for the lines about the chosen version; it stays in force until the end of the test.
  base::SetVerbosity(3);
  base::testing::LogCapture log;
  // With both on offer, version 2 is preferred.
  fake_->SetExtensions({"lbaas", "lbaasv2"});
  LoadBalancer* v2 = os->GetLoadBalancer();
  EXPECT_NE(v2, nullptr);
  EXPECT_TRUE(log.Has("Using LBaaS extension v2"));
  fake_->SetExtensions({"lbaas"});
  LoadBalancer* v1 = os->GetLoadBalancer();
  EXPECT_NE(v1, nullptr);
  // Each version has its own object, so the pointer handed out for v2 is not reused for v1.
  EXPECT_NE(v1, v2);
  EXPECT_TRUE(log.Has("Using LBaaS extension v1"));
  fake_->SetExtensions({"extraroute"});
  EXPECT_EQ(os->GetLoadBalancer(), nullptr);
  EXPECT_TRUE(log.Has("Failed to find neutron LBaaS extension (v1 or v2)"));
  fake_->SetExtensions({"lbaasv2"});
  // The same pointer as the first time: after v1 and after a call that found nothing, the v2
  // balancer is still kept and is handed out again.
  EXPECT_EQ(os->GetLoadBalancer(), v2);

  cfg_.LoadBalancer.LBVersion = "v1";
  auto pinned = New();
  ASSERT_TRUE(pinned);
  {
    base::testing::LogCapture pinned_log;
    EXPECT_NE(pinned->GetLoadBalancer(), nullptr);
    // The fake offers lbaasv2 at this point, so looking at the extensions would have logged this
    // line.
    EXPECT_FALSE(pinned_log.Has("Using LBaaS extension v2")) << "the extensions were listed";
  }
  // Unlike table and key names, the value is matched with its case: V2 is not v2. The provider is
  // still built; the mistake shows when a balancer is asked for.
  cfg_.LoadBalancer.LBVersion = "V2";
  auto unknown = New();
  ASSERT_TRUE(unknown);
  base::testing::LogCapture unknown_log;
  EXPECT_EQ(unknown->GetLoadBalancer(), nullptr);
  // The claim is logged even though the call returns null, so this line alone does not prove that
  // a balancer exists.
  EXPECT_TRUE(unknown_log.Has("Claiming to support LoadBalancer"));
  EXPECT_TRUE(unknown_log.Has("Config error: unrecognised lb-version \"V2\""));
  base::SetVerbosity(verbosity);
}

TEST(OpenStackRegistry, NeedsAConfigurationFile) {
  // Has to come before the lookups, which find the provider by its name.
  Register();
  auto none = GetCloudProvider("openstack", nullptr);
  EXPECT_EQ(none.status().message(), "no OpenStack cloud provider config file given");
  // The error from reading the configuration reaches the caller of the registry; no provider with
  // defaults is built in its place.
  std::istringstream bad("[Global]\nno-such-key = 1\n");
  EXPECT_FALSE(GetCloudProvider("openstack", &bad).ok());
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::openstack
