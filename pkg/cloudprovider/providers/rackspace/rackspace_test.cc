/*
 * Runs the Rackspace provider against a fake OpenStack cloud and checks its answers, its error
 * texts and the requests it sends. The plain tests call the config reader and the address helpers
 * directly; the rest use a fixture that starts the fake, fills in a config and adds three servers.
 * Changes to the config or settings must come before New(), which receives them. Volumes, injected
 * answers and the config drive file can change later, since the provider reads them again on each
 * call. Several tests count requests, so a refusal must be seen to send nothing.
 */
#include "pkg/cloudprovider/providers/rackspace/rackspace.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/cloudprovider/providers/openstack/fake/fake.h"
#include "pkg/volume/cinder/cinder.h"
#include "pkg/volume/testing/fake_host.h"

namespace unicorv::pkg::cloudprovider::rackspace {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using openstack::fake::FakeVolume;

// Table and key names match in any case: "[global]" and "API-KEY" fill the same fields as their
// usual spellings. The refusals cover unknown keys, unknown tables and numbers that don't parse.
TEST(RackspaceConfig, TablesAndRefusals) {
  auto c = ReadConfig("[global]\nUsername = u\nAPI-KEY = k\nregion = DFW\ndomain-id = d\n[LoadBalancer]\nmonitor-delay = 5s\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->Global.ApiKey, "k");
  EXPECT_EQ(c->Global.Region, "DFW");
  EXPECT_EQ(c->LoadBalancer.MonitorDelay, 5s);
  // An unknown table is refused even when it is empty, as "[BlockStorage]" shows, and so is a
  // known table with a quoted subsection. For the retries, 18446744073709551616 is one more than a
  // uint64_t can hold, and a sign is refused even where the value would fit, as in "+1".
  for (const char* bad : {"[Global]\ntrust-id = t\n", "[Route]\nrouter-id = r\n", "[LoadBalancer]\nlb-version = v2\n",
                          "[LoadBalancer]\nmonitor-max-retries = x\n",
                          "[LoadBalancer]\nmonitor-max-retries = 18446744073709551616\n",
                          "[LoadBalancer]\nmonitor-max-retries = -1\n", "[LoadBalancer]\nmonitor-max-retries = +1\n",
                          "[Global]\nregion = DFW\n[BlockStorage]\n", "[Global \"dfw\"]\nregion = DFW\n"}) {
    EXPECT_FALSE(ReadConfig(bad).ok()) << bad;
  }
}

// The two middle values lie above the signed 64-bit maximum of 9223372036854775807, so a parser
// that went through int64_t would fail here. The last is the largest value accepted; one more is
// refused in the test above.
TEST(RackspaceConfig, MonitorMaxRetriesTakesTheWholeUnsignedRange) {
  struct Case {
    const char* value;
    uint64_t want;
  } cases[] = {{"0", 0}, {"3", 3}, {"9999999999999999999", 9999999999999999999u},
               {"10000000000000000000", 10000000000000000000u}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& c : cases) {
    auto cfg = ReadConfig(std::string("[LoadBalancer]\nmonitor-max-retries = ") + c.value + "\n");
    ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.status().message();
    EXPECT_EQ(cfg->LoadBalancer.MonitorMaxRetries, c.want) << c.value;
  }
}

TEST(RackspaceAddresses, FirstOfPrivateThenPublicThenAccess) {
  openstack::Server s{"id", "n", "198.51.100.7", "", {{"private", {{"", ""}}}, {"public", {{"", "203.0.113.4"}, {"", "x"}}}}};
  EXPECT_EQ(*AddressOfServer(s), "203.0.113.4");
  // A server answers to more addresses than the one AddressOfServer picks: its access address
  // matches although the public one was chosen.
  EXPECT_TRUE(ServerHasAddress(s, "198.51.100.7"));
  EXPECT_FALSE(ServerHasAddress(s, "x")) << "only the first address of a network counts";
  // A server with no address gives one particular error, which base::Is recognises, so callers can
  // tell it from a failed lookup.
  EXPECT_TRUE(base::Is(AddressOfServer(openstack::Server{}).status(), openstack::kNoHostAddress));
}

// Each test gets its own fake cloud, so servers, volumes and request counts never carry over from
// one test to the next.
class RackspaceFake : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = *fakecloud::Pki::New();
    fake_ = *openstack::fake::FakeOpenStack::Start(*pki_);
    cfg_.Global.AuthUrl = fake_->Url() + "/identity/v2.0";
    cfg_.Global.Username = "corv";
    cfg_.Global.ApiKey = "key-1";
    cfg_.Global.Region = "RegionOne";
    cfg_.Global.CAFile = pki_->ca_file;
    // Nothing exists at this path until a test writes it, so by default the provider has no config
    // drive and looks nodes up in the cloud.
    settings_.metadata_file = pki_->dir + "/configdrive/meta_data.json";
    settings_.request_timeout = 30s;
    // node-1 has both a private and an access address, so a test can tell which one was preferred.
    // node.2 and nodex2 differ only in the character at the dot, which a name search that treats
    // the dot as a wildcard would confuse.
    fake_->AddServer({"id-1", "node-1", "ACTIVE", {{"private", {{"fixed", "10.0.0.1"}}}}, "203.0.113.1"});
    fake_->AddServer({"id-2", "node.2", "ACTIVE", {{"public", {{"fixed", "203.0.113.2"}}}}, ""});
    fake_->AddServer({"id-3", "nodex2", "ACTIVE", {{"private", {{"fixed", "10.0.0.3"}}}}, ""});
  }
  // Uses EXPECT because gtest's ASSERT macros need a void function. A failure therefore comes back
  // as nullptr, and each caller has to check the pointer before using it.
  std::unique_ptr<Rackspace> New() {
    auto r = Rackspace::New(cfg_, settings_);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Declared before fake_ and therefore destroyed after it: the fake was started from these
  // certificates.
  std::unique_ptr<fakecloud::Pki> pki_;
  std::unique_ptr<openstack::fake::FakeOpenStack> fake_;
  Config cfg_;
  Settings settings_;
};

TEST_F(RackspaceFake, ApiKeyTokenAndServersByNameOrAddress) {
  auto r = New();
  ASSERT_TRUE(r);
  // Checked before any lookup: New() itself has already sent the credentials, in the Rackspace API
  // key form rather than as a password.
  EXPECT_NE(fake_->LastAuth().find("RAX-KSKEY:apiKeyCredentials"), std::string::npos) << fake_->LastAuth();
  EXPECT_EQ(r->ProviderName(), "rackspace");
  EXPECT_EQ(r->GetRoutes(), nullptr);
  EXPECT_EQ(r->GetZones()->GetZone()->Region, "RegionOne");
  EXPECT_EQ(r->GetZones()->GetZone()->FailureDomain, "");
  Instances* in = r->GetInstances();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(*in->InstanceID("node.2"), "id-2");  // the dot is literal: "nodex2" is not a second match
  EXPECT_EQ(*in->ExternalID("10.0.0.3"), "id-3");   // an address is looked up among all servers
  // node.2 has no private network, so its public address is the one found, and that single address
  // is reported as both internal and external.
  EXPECT_EQ(*in->NodeAddresses("node.2"),
            (std::vector<api::NodeAddress>{{"InternalIP", "203.0.113.2"}, {"ExternalIP", "203.0.113.2"}}));
  EXPECT_EQ(in->InstanceID("missing").status().message(), "Failed to find object");
  // With no drive file the local ID is an error, yet the lookups above succeeded: an unreadable
  // drive only means that the node isn't known to be local.
  EXPECT_NE(r->LocalInstanceID().status().message().find("Cannot open"), std::string::npos);

  // A rejected key already fails construction, so no provider exists without a first successful
  // login.
  cfg_.Global.ApiKey = "wrong";
  EXPECT_FALSE(Rackspace::New(cfg_, settings_).ok());
}

TEST_F(RackspaceFake, WithoutComputeEndpointLookupsAnswerTheCatalogueReason) {
  // The login still works and only the compute endpoint is missing for this region. New()
  // therefore succeeds and the provider keeps the reason for later.
  cfg_.Global.Region = "Elsewhere";
  auto r = New();
  ASSERT_TRUE(r);
  // Callers that go through the interface see no instance support at all. The loop below has to
  // call the provider directly to reach the stored reason.
  EXPECT_EQ(r->GetInstances(), nullptr);
  // The catalogue's own reason, not a word of the provider's in its place.
  for (const auto& got : {r->ExternalID("node-1").status(), r->NodeAddresses("node-1").status()}) {
    // Both the cause and the region asked for must survive, since they tell an operator which
    // setting to correct.
    EXPECT_NE(got.message().find("No suitable endpoint"), std::string::npos) << got.message();
    EXPECT_NE(got.message().find("Elsewhere"), std::string::npos) << got.message();
  }
}

TEST_F(RackspaceFake, AddressEntriesOfAnotherShapeAreNoAddress) {
  struct Case {
    const char* name;
    const char* addresses;  // as the cloud writes them
    const char* access_ipv4;
    const char* want;  // the node's address; empty: none
  };
  const std::vector<Case> cases = {
      {"odd-1", R"({"private":"10.0.0.9"})", "198.51.100.9", "198.51.100.9"},
      {"odd-2", R"({"private":[{"addr":5}],"public":[{"addr":"203.0.113.8"},{"addr":7}]})", "", "203.0.113.8"},
      {"odd-3", R"({"private":[["10.0.0.10"]],"public":[]})", "", ""},
      {"odd-4", R"("none")", "198.51.100.10", "198.51.100.10"},
  };
  for (const auto& c : cases) {
    // The last member replaces the address table with raw JSON, which the typed member before it,
    // left empty here, couldn't express.
    fake_->AddServer({std::string("id-") + c.name, c.name, "ACTIVE", {}, c.access_ipv4, c.addresses});
  }
  auto r = New();
  ASSERT_TRUE(r);
  Instances* in = r->GetInstances();
  ASSERT_NE(in, nullptr);
  for (const auto& c : cases) {
    auto got = in->NodeAddresses(c.name);
    // An empty want stands for the no-address error; an empty address returned as success would
    // fail here.
    if (*c.want == '\0') {
      EXPECT_TRUE(base::Is(got.status(), openstack::kNoHostAddress)) << c.name << ": " << got.status().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
    EXPECT_EQ(*got, (std::vector<api::NodeAddress>{{"InternalIP", c.want}, {"ExternalIP", c.want}})) << c.name;
  }
  // A lookup by address reads every server, these included.
  EXPECT_EQ(*in->ExternalID("203.0.113.8"), "id-odd-2");
  // nodex2 is still found with the odd servers in the same listing, so one badly shaped entry
  // doesn't spoil the search for others.
  EXPECT_EQ(*in->ExternalID("10.0.0.3"), "id-3");
}

// A server whose id, name, status or access address has another type
// fails the lookup rather than reading as empty; null is absent.
TEST_F(RackspaceFake, ServerMembersOfAnotherTypeFailTheLookup) {
  auto r = New();
  ASSERT_TRUE(r);
  Instances* in = r->GetInstances();
  ASSERT_NE(in, nullptr);
  struct Case {
    const char* server;
    const char* error;
  };
  // Each record has a single member of the wrong type, and the expected text names that member.
  // The name is tested too, although a server whose name can't be read could otherwise just look
  // like no match.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"id":7,"name":"node-1","accessIPv4":"203.0.113.1"})", "server: id is not text"},
           {R"({"id":"id-1","name":"node-1","status":1})", "server: status is not text"},
           {R"({"id":"id-1","name":"node-1","accessIPv4":{"addr":"203.0.113.1"}})", "server: accessIPv4 is not text"},
           {R"({"id":"id-1","name":"node-1","accessIPv6":false})", "server: accessIPv6 is not text"},
           {R"({"id":"id-1","name":["node-1"]})", "server: name is not text"},
       }) {
    // Injected right before the lookup, so this body answers it in place of the fake's own node-1,
    // which would have been found.
    fake_->server().Inject({"GET", "/servers", 200, std::string(R"({"servers":[)") + c.server + "]}", 1});
    auto got = in->ExternalID("node-1");
    EXPECT_FALSE(got.ok()) << c.server;
    EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status().message();
  }
  // The counterpart to the accessIPv6 case above: false fails the lookup, null doesn't.
  fake_->server().Inject(
      {"GET", "/servers", 200, R"({"servers":[{"id":"id-1","name":"node-1","accessIPv6":null}]})", 1});
  EXPECT_EQ(*in->ExternalID("node-1"), "id-1");
}

TEST_F(RackspaceFake, TheConfigDriveAnswersOnlyForTheLocalNode) {
  // The directory has to exist first, because std::ofstream creates a file but not its parents.
  std::filesystem::create_directories(pki_->dir + "/configdrive");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the provider reads it. The capital in "Node-1" shows that the local name matches
  // node-1 regardless of case.
  std::ofstream(settings_.metadata_file) << R"({"uuid":"id-1","name":"Node-1"})";
  auto r = New();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->LocalInstanceID(), "id-1");
  Instances* in = r->GetInstances();
  EXPECT_EQ(*in->InstanceID("node-1"), "id-1");
  EXPECT_EQ(*in->InstanceID("node.2"), "id-2") << "another node is not the local machine";
  EXPECT_EQ(*in->NodeAddresses("node-1"),
            (std::vector<api::NodeAddress>{{"InternalIP", "10.0.0.1"}, {"ExternalIP", "10.0.0.1"}}));
  // One read in all: the ID lookups for node-1 were answered from the drive alone, and only the
  // addresses needed the server record.
  EXPECT_EQ(fake_->server().Count("GET", "/servers/id-1"), 1u) << "the local server is read by its ID";
}

// A config drive file that does not decode says why, after its path.
TEST_F(RackspaceFake, UndecodableMetadataNamesTheCause) {
  std::filesystem::create_directories(pki_->dir + "/configdrive");
  auto r = New();
  ASSERT_TRUE(r);
  const std::string prefix = "Cannot parse " + settings_.metadata_file + ": ";
  // Offsets count from zero. For "{" offset 1 is the end of the text; in the second case the comma
  // is at 14 and the closing brace, where a name was expected, at 15.
  struct Case {
    std::string file, cause;
  } cases[] = {
      {"{", "Missing a name for object member. at offset 1"},
      {R"({"uuid":"id-1",})", "Missing a name for object member. at offset 15"},
      {"[]", "the metadata is not a JSON object"},
      {R"({"uuid":7})", R"(member "uuid" is not a string)"},
      {R"({"uuid":"id-1","name":["n"]})", R"(member "name" is not a string)"},
  };
  for (const auto& c : cases) {
    // Opening the stream truncates the file, so each case replaces the one before. The same
    // provider sees the change because the drive is read on every call.
    std::ofstream(settings_.metadata_file) << c.file;
    auto id = r->LocalInstanceID();
    ASSERT_FALSE(id.ok()) << c.file;
    EXPECT_EQ(id.status().message(), prefix + c.cause) << c.file;
  }
  std::ofstream(settings_.metadata_file) << R"({"uuid":"id-1","name":null})";
  EXPECT_EQ(*r->LocalInstanceID(), "id-1") << "a null member is an absent one";

  // A file that is missing, and one that opens but cannot be read (a
  // directory in its place), each say so with the reader's own error.
  std::filesystem::remove(settings_.metadata_file);
  EXPECT_TRUE(r->LocalInstanceID().status().message().starts_with("Cannot open " + settings_.metadata_file + ": "))
      << r->LocalInstanceID().status().message();
  // The regular file had to be removed first, since a directory can't be created where a file
  // stands.
  std::filesystem::create_directories(settings_.metadata_file);
  auto unreadable = r->LocalInstanceID().status().message();
  EXPECT_TRUE(unreadable.starts_with("Cannot read " + settings_.metadata_file + ": ")) << unreadable;
  EXPECT_NE(unreadable.find("directory"), std::string::npos) << unreadable;
}

TEST_F(RackspaceFake, VolumeStatesAndAttachments) {
  auto r = New();
  ASSERT_TRUE(r);
  // Neither call needs the volume to exist, because both answer before any request is made.
  EXPECT_EQ(r->CreateVolume("v", 1, "", "", nullptr).status().message(), "unimplemented");
  EXPECT_EQ(r->DeleteVolume("vol-1").message(), "unimplemented");
  struct Pending {
    std::string status;
    bool pending;
  };
  for (const auto& c : std::vector<Pending>{
           {"available", false}, {"in-use", false}, {"error", false}, {"deleted", true}, {"creating", true}}) {
    // These volumes outlive the loop: v-available and v-in-use are used again by the attach and
    // detach checks further down.
    fake_->AddVolume({"v-" + c.status, "disk-" + c.status, c.status});
    auto p = r->OperationPending("v-" + c.status);
    ASSERT_TRUE(p.ok()) << c.status << ": " << p.status().message();
    EXPECT_EQ(*p, std::make_pair(c.pending, c.status));
  }
  EXPECT_FALSE(r->OperationPending("missing").ok());
  // A record field of another type fails the read rather than reading as
  // empty (an empty status would read as pending, an empty ID attach none).
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"volume":{"id":"v-odd","display_name":"odd","status":7}})", "volume: status is not text"},
           {R"({"volume":{"id":["v-odd"],"display_name":"odd","status":"available"}})", "volume: id is not text"},
           {R"({"volume":{"id":"v-odd","display_name":{},"status":"available"}})", "volume: display_name is not text"},
       }) {
    // v-odd is never added to the fake, so whatever is read for it comes from the injected body.
    fake_->server().Inject({"GET", "/volumes/v-odd", 200, body, 1});
    EXPECT_EQ(r->OperationPending("v-odd").status().message(), error) << body;
  }
  // A null name counts as absent and doesn't fail the read; the status is still judged, and
  // "creating" is pending.
  fake_->server().Inject({"GET", "/volumes/v-odd", 200, R"({"volume":{"id":"v-odd","display_name":null,"status":"creating"}})", 1});
  EXPECT_EQ(*r->OperationPending("v-odd"), std::make_pair(true, std::string("creating")));

  // Attach: an attachment on another server is refused, one on this server
  // answers without a request, a free volume is attached through Nova.
  FakeVolume elsewhere{"v-else", "else", "available", "id-2", "/dev/vdc"};
  // Its status is "available" although it lists an attachment to id-2. That combination gets past
  // AttachDisk's status check and reaches the code that looks at who holds the volume.
  fake_->AddVolume(elsewhere);
  EXPECT_EQ(r->AttachDisk("id-1", "v-else").status().message(),
            "Volume \"v-else\" is attached to a different compute: \"id-2\", should be detached before proceeding");
  EXPECT_EQ(*r->AttachDisk("id-2", "v-else"), "v-else");
  // Zero so far covers both outcomes above: the refusal for id-1 and the answer for id-2, which
  // already holds the volume.
  EXPECT_EQ(fake_->server().Count("POST", "os-volume_attachments"), 0u);
  // Refused on status alone: v-in-use has no attachments listed.
  EXPECT_EQ(r->AttachDisk("id-1", "v-in-use").status().message(),
            "volume disk-in-use status is in-use, not available, can not be attached to instance id-1.");
  EXPECT_EQ(*r->AttachDisk("id-1", "v-available"), "v-available");
  // Asks the fake rather than the provider, to prove that the attachment really arrived in the
  // cloud.
  EXPECT_EQ(fake_->GetVolume("v-available")->server_id, "id-1");
  EXPECT_TRUE(*r->DiskIsAttached("id-1", "v-available"));
  EXPECT_FALSE(*r->DiskIsAttached("id-2", "v-available"));
  EXPECT_EQ(*r->GetAttachmentDiskPath("id-1", "v-available"), "/dev/vdb");
  EXPECT_EQ(r->GetDevicePath("v-available"), "/dev/vdb");
  EXPECT_EQ(r->GetAttachmentDiskPath("id-2", "v-available").status().message(),
            "Disk \"v-available\" is attached to a different compute: \"id-1\", should be detached before proceeding");
  // The status is judged before the holder, so the message speaks of "available" and not of id-2.
  EXPECT_EQ(r->GetAttachmentDiskPath("id-1", "v-else").status().message(),
            "can not get device path of volume else, its status is available.");

  // Detach: only the one attachment of this server goes.
  FakeVolume twice{"v-twice", "twice", "in-use", "id-1", "/dev/vdd"};
  // id-1 is the first holder and id-2 the second. The order matters further down, where the check
  // for id-1 looks at the first attachment.
  twice.more_servers = {"id-2"};
  fake_->AddVolume(twice);
  FakeVolume bare{"v-bare", "bare", "in-use"};
  fake_->AddVolume(bare);
  // Has to exist before the refusals below, whose log lines it collects.
  base::testing::LogCapture log;
  EXPECT_EQ(r->DetachDisk("id-1", "v-twice").message(),
            "Volume v-twice is attached to multiple instances, which is not supported by this provider.");
  // Refusals the attach-detach loop only retries are told in the log too.
  EXPECT_TRUE(log.Has("Volume v-twice is attached to multiple instances, which is not supported by this provider."));
  EXPECT_EQ(r->GetDevicePath("v-twice"), "");  // two attachments
  EXPECT_EQ(r->GetDevicePath("v-bare"), "");   // none
  EXPECT_EQ(r->GetAttachmentDiskPath("id-1", "v-bare").status().message(), "volume v-bare is not attached to id-1");
  EXPECT_TRUE(log.Has("volume v-bare is not attached to id-1"));
  EXPECT_EQ(r->DetachDisk("id-1", "v-bare").message(),
            "Disk: bare has no attachments or is not attached to compute: id-1");
  EXPECT_EQ(r->DetachDisk("id-2", "v-available").message(),
            "Disk: disk-available has no attachments or is not attached to compute: id-2");
  EXPECT_EQ(r->DetachDisk("id-1", "v-else").message(), "can not detach volume else, its status is available.");
  // None of the four refused detaches got as far as a request. The count must be taken before the
  // successful one that follows.
  EXPECT_EQ(fake_->server().Count("DELETE", "os-volume_attachments"), 0u);
  ASSERT_TRUE(r->DetachDisk("id-1", "v-available").ok());
  EXPECT_EQ(fake_->GetVolume("v-available")->server_id, "");

  auto all = r->DisksAreAttached("id-1", {"v-twice", "v-available"});
  ASSERT_TRUE(all.ok());
  // v-twice counts as attached because its first attachment is id-1; v-available was detached just
  // above and stays in the map as false.
  EXPECT_EQ(*all, (std::map<std::string, bool>{{"v-twice", true}, {"v-available", false}}));
  auto unknown = r->DisksAreAttached("id-1", {"u-1", "u-2"});
  ASSERT_FALSE(unknown.ok());
  const std::string text(unknown.status().message());
  // Failures are chained newest first: u-2 wraps the text of u-1, which ends in "<nil>" because
  // nothing failed before it.
  EXPECT_THAT(text, ::testing::StartsWith("Error in checking disk \"u-2\" attached: "));
  EXPECT_THAT(text, HasSubstr("Error in checking disk \"u-1\" attached: "));
  EXPECT_THAT(text, ::testing::EndsWith("<nil>"));
}

// The Cinder volume plug-in attaches and detaches through the provider;
// creation and deletion are not offered.
// A volume ID and a server ID are one path segment each: "/", dot segments,
// "?", "#", "%" and "+" in one reach no other volume or attachment.
TEST_F(RackspaceFake, HostileVolumeIDsStayOneSegmentOnTheAttachRoad) {
  auto r = New();
  ASSERT_TRUE(r);
  fake_->AddVolume({"victim", "victim", "available"});
  for (const auto& k : fakecloud::HostileNames()) {
    SCOPED_TRACE(k.name);
    fake_->AddVolume({k.name, "data", "available"});
    // Marks where this round's requests start, so the checks below don't compare earlier names
    // with this name's segment.
    const size_t before = fake_->server().Requests().size();
    // The server ID carries a slash as well, so both IDs in the path are put to the test at once.
    ASSERT_EQ(*r->AttachDisk("srv/1", k.name), k.name);
    EXPECT_EQ(fake_->GetVolume(k.name)->server_id, "srv/1");
    ASSERT_TRUE(r->DetachDisk("srv/1", k.name).ok());
    EXPECT_EQ(fake_->GetVolume(k.name)->status, "available");
    // A name that broke out of its segment could reach this volume; its unchanged status shows
    // that none did.
    EXPECT_EQ(fake_->GetVolume("victim")->status, "available");
    const auto requests = fake_->server().Requests();
    size_t named = 0;
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& q = requests[i];
      for (const std::string piece : {"/volumes/", "/os-volume_attachments/"}) {
        // Both pieces end in a slash, so the attach POST, whose path stops at
        // os-volume_attachments, isn't counted; its volume ID travels in the body.
        if (size_t at = q.find(piece); at != std::string::npos) {
          ++named;
          // Compares everything up to the end of the request, so an extra segment or query after
          // the ID fails as well.
          EXPECT_EQ(q.substr(at + piece.size()), k.segment) << q;
        }
      }
      if (q.find("/servers/") != std::string::npos) EXPECT_NE(q.find("/servers/srv%2F1/"), std::string::npos) << q;
    }
    // Guards against a loop that matched nothing: attach and detach each read the volume, and the
    // DELETE names it once more.
    EXPECT_GE(named, 3u);  // the reads and the detach
  }
}

TEST_F(RackspaceFake, CinderPluginAttachesAndDetaches) {
  auto r = New();
  ASSERT_TRUE(r);
  fake_->AddVolume({"vol-a", "data", "available"});
  base::testing::TempDir dir("rackspace-cinder");
  volume::testing::FakeVolumeHost host(dir / "agent", nullptr);
  // A plain pointer: r keeps ownership and, being declared earlier, is destroyed after the host.
  host.cloud = r.get();
  ASSERT_TRUE(host.InitPlugins({volume::cinder::ProbeVolumePlugin({dir / "node"})}).ok());
  auto plugin = *host.plugins().FindAttachablePluginByName(volume::cinder::kPluginName);

  api::PersistentVolume pv;
  pv.ObjectMeta.Name = "pv-a";
  pv.Spec.PersistentVolumeSource.Cinder.emplace().VolumeID = "vol-a";
  auto spec = std::make_shared<const volume::Spec>(
      volume::NewSpecFromPersistentVolume(std::make_shared<const api::PersistentVolume>(pv), false));
  auto attacher = *plugin->NewAttacher();
  // The plug-in is given a node name, not a server ID: node-1 is resolved to id-1 on the way, and
  // the device path comes back.
  auto device = attacher->Attach(*spec, "node-1");
  ASSERT_TRUE(device.ok()) << device.status().message();
  EXPECT_EQ(*device, "/dev/vdb");
  EXPECT_EQ(fake_->GetVolume("vol-a")->server_id, "id-1");
  auto attached = attacher->VolumesAreAttached({spec}, "node-1");
  ASSERT_TRUE(attached.ok()) << attached.status().message();
  // Results are keyed by the spec's address, so the lookup needs the same object that was passed
  // in.
  EXPECT_TRUE(attached->at(spec.get()));

  auto detacher = *plugin->NewDetacher();
  ASSERT_TRUE(detacher->Detach("vol-a", "node-1").ok());
  EXPECT_EQ(fake_->GetVolume("vol-a")->status, "available");
  // The provider's own DetachDisk would refuse a volume that is "available", so this success means
  // the plug-in asked first and left it alone.
  ASSERT_TRUE(detacher->Detach("vol-a", "node-1").ok());  // detached already: nothing sent
  EXPECT_EQ(fake_->server().Count("DELETE", "os-volume_attachments"), 1u);
  // Deletion belongs to a separate plug-in interface, hence the cast. Making the deleter works;
  // only Delete() meets the provider's refusal.
  auto deleter = std::dynamic_pointer_cast<volume::DeletableVolumePlugin>(plugin)->NewDeleter(*spec);
  ASSERT_TRUE(deleter.ok());
  EXPECT_THAT((*deleter)->Delete().message(), HasSubstr("unimplemented"));
  EXPECT_TRUE(fake_->GetVolume("vol-a").has_value());
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::rackspace
