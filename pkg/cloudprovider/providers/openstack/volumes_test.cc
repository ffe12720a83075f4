/*
 * Drives the provider's block-storage calls against a fake cloud, from choosing an API version to
 * finding a volume's device on the node. The plain tests check pure functions with tables; the
 * fixture tests edit cfg_, call New() and use the provider it returns. On the other side, fake_
 * stores volumes, records the requests it gets and can be told to give a prepared answer. Settings
 * go into cfg_ before New(), and a prepared answer is injected just before the call meant to meet
 * it, because it is used up by one matching request.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/openstack/fake/testbed.h"
#include "pkg/cloudprovider/providers/openstack/metrics.h"
#include "pkg/cloudprovider/providers/openstack/openstack.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::cloudprovider::openstack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CinderVersions, DetectionTable) {
  struct Case {
    std::vector<ApiVersion> versions;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{{"v1.0", "CURRENT"}, {"v2.0", "SUPPORTED"}}, "v1"},
           {{{"v1.0", "CURRENT"}, {"v2.0", "CURRENT"}}, "v2"},
           {{{"v3.0", "CURRENT"}, {"v2.0", "SUPPORTED"}}, "v2"},
           {{{"v1.0", "current"}}, "v1"},
           {{{"v1.0", "DEPRECATED"}, {"v2.0", "DEPRECATED"}}, ""},
           {{}, ""},
       }) {
    EXPECT_EQ(DetectBlockStorageVersion(c.versions), c.want);
  }
}

// The whole ID must match apart from its case: "V2.0" selects v2, but neither the shorter "v2" nor
// the longer "v2.0.1" does, so this is no prefix match.
TEST(CinderVersions, SelectorTable) {
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"v1.0", "v1"}, {"v2.0", "v2"}, {"V2.0", "v2"}, {"v3.0", ""}, {"v2", ""}, {"v2.0.1", ""}, {"", ""}}) {
    EXPECT_EQ(AutoVersionSelector({id, "CURRENT"}), want) << id;
  }
}

// The virtio and scsi names carry only the first 20 characters of the ID, dashes counted, so the
// sample is cut after "4a1e-9". The wwn name keeps the whole ID with its dashes removed.
TEST(CinderVersions, DeviceNameCandidates) {
  EXPECT_EQ(DeviceNameCandidates("0f5b5b2e-8c6a-4a1e-9d2b-123456789abc"),
            (std::vector<std::string>{"virtio-0f5b5b2e-8c6a-4a1e-9",
                                      "scsi-0QEMU_QEMU_HARDDISK_0f5b5b2e-8c6a-4a1e-9",
                                      "wwn-0x0f5b5b2e8c6a4a1e9d2b123456789abc"}));
  EXPECT_EQ(DeviceNameCandidates("short")[0], "virtio-short");  // no failure on a short ID
}

// Adds to the test bed what volume calls need on a node: a file holding the instance ID, and an
// empty by-id directory, so that a device lookup finds only the links a test creates. The base
// SetUp runs first because the lines after it work on the base's settings_ and dir_.
class CinderFake : public fake::OpenStackBed {
 protected:
  void SetUp() override {
    OpenStackBed::SetUp();
    WriteFile(settings_.instance_id_file, "iid");
    fs::create_directories(dir_ + "/by-id");
    settings_.disk_by_id_dir = dir_ + "/by-id";
  }
};

// Walks one volume through its whole life for each version setting, with the refused calls placed
// between the successful ones. The order matters: each refusal relies on the state left by the
// step before it, and the next success shows that the refusal changed nothing.
TEST_F(CinderFake, OneVolumeThroughCreateAttachDetachDelete) {
  for (const char* version : {"auto", "v1", "v2"}) {
    SCOPED_TRACE(version);
    cfg_.BlockStorage.BSVersion = version;
    auto os = New();
    ASSERT_TRUE(os);
    // Metrics() outlives a round of the loop, so counts are compared with a value read at the
    // start of the round, not with fixed numbers.
    auto timed = [](const std::string& op) { return Metrics().duration->WithLabelValues({op})->Snapshot().count; };
    // With "auto" the fake's version list is expected to lead to v2, so only an explicit "v1" uses
    // the v1 names.
    const std::string v = std::string(version) == "v1" ? "v1" : "v2";
    const uint64_t creates = timed("create_" + v + "_volume"), attaches = timed("attach_disk");
    const uint64_t detaches = timed("detach_disk"), gets = timed("get_" + v + "_volume");
    std::map<std::string, std::string> tags = {{"corvane.internal/created-for/pvc/name", "data"}};
    auto created = os->CreateVolume("pv-1", 5, "", "", &tags);
    ASSERT_TRUE(created.ok()) << created.status().message();
    EXPECT_EQ(created->second, "nova") << "the zone the service chose";
    std::string body = fake_->LastCreate();
    // No zone was asked for, so the request must leave the key out; the zone checked above comes
    // from the answer alone.
    EXPECT_EQ(body.find("availability_zone"), std::string::npos) << body;
    // The two API versions spell the name field differently. The quotes around "name" are part of
    // the search, since a bare name would also be found inside display_name.
    EXPECT_NE(body.find(std::string(version) == "v1" ? "display_name" : "\"name\""), std::string::npos) << body;
    EXPECT_NE(body.find("created-for"), std::string::npos) << body;
    std::string id = created->first;

    // A volume attached nowhere is a plain false, not an error.
    EXPECT_FALSE(*os->DiskIsAttached("srv-1", id));
    EXPECT_FALSE(os->OperationPending(id)->pending);
    ASSERT_EQ(*os->AttachDisk("srv-1", id), id);
    EXPECT_TRUE(*os->DiskIsAttached("srv-1", id));
    EXPECT_EQ(*os->GetAttachmentDiskPath("srv-1", id), "/dev/vdb");
    // Asking from another server gives an error that names the real holder, not the path, which is
    // valid on srv-1 only.
    EXPECT_EQ(os->GetAttachmentDiskPath("srv-2", id).status().message(),
              fmt::format("Disk \"{}\" is attached to a different compute: \"srv-1\", should be detached before proceeding", id));
    // Attaching again to the same server is refused here because the status is in-use. The message
    // uses the volume's name, pv-1, not its ID.
    EXPECT_EQ(os->AttachDisk("srv-1", id).status().message(),
              "volume pv-1 status is in-use, not available, can not be attached to instance srv-1.");
    // Read before the refused deletion, so the later comparison shows that the refusal came from
    // the provider and not from the service.
    size_t deletes = fake_->server().Count("DELETE", "/volumes/");
    auto in_use = os->DeleteVolume(id);
    EXPECT_TRUE(volume::IsDeletedVolumeInUse(in_use)) << in_use.message();
    EXPECT_EQ(fake_->server().Count("DELETE", "/volumes/"), deletes) << "no delete is sent for an attached volume";

    // A detach for the wrong server must leave the attachment alone; the successful detach on the
    // next line depends on that.
    EXPECT_EQ(os->DetachDisk("srv-2", id).message(), "Disk: pv-1 has no attachments or is not attached to compute: srv-2");
    ASSERT_TRUE(os->DetachDisk("srv-1", id).ok());
    EXPECT_FALSE(*os->DiskIsAttached("srv-1", id));
    EXPECT_EQ(os->DetachDisk("srv-1", id).message(), "can not detach volume pv-1, its status is available.");
    ASSERT_TRUE(os->DeleteVolume(id).ok());
    EXPECT_FALSE(fake_->GetVolume(id));
    if (std::string(version) != "auto") {
      // Creation happens once per round, so its count is exact. Reads happen inside several calls,
      // so for them only growth is checked.
      EXPECT_EQ(timed("create_" + v + "_volume"), creates + 1);
      EXPECT_GT(timed("get_" + v + "_volume"), gets);
    }
    // The round calls AttachDisk twice and DetachDisk three times, yet each count rises by one:
    // refused calls add no sample.
    EXPECT_EQ(timed("attach_disk"), attaches + 1);
    EXPECT_EQ(timed("detach_disk"), detaches + 1);
  }
}

// A volume ID and an instance ID are one path segment each: "/", dot
// segments, "?", "#", "%" and "+" in one reach no other volume or
// attachment and no query.
TEST_F(CinderFake, HostileVolumeIDsStayOneSegmentOnTheVolumeRoad) {
  cfg_.BlockStorage.BSVersion = "v2";
  auto os = New();
  ASSERT_TRUE(os);
  // A bystander that no call names. If an ID were unescaped or cut on its way, a request could
  // land here, so its presence and status are checked after each round.
  fake_->AddVolume({"victim", "victim"});
  for (const auto& k : fakecloud::HostileNames()) {
    SCOPED_TRACE(k.name);
    fake_->AddVolume({k.name, "pv-hostile"});
    // The fake keeps the requests of all rounds; this marks where the current one begins.
    const size_t before = fake_->server().Requests().size();
    // The server ID holds a slash as well, so both IDs are put to the test in one call.
    ASSERT_EQ(*os->AttachDisk("srv/1", k.name), k.name);
    EXPECT_TRUE(*os->DiskIsAttached("srv/1", k.name));
    EXPECT_EQ(fake_->GetVolume(k.name)->server_id, "srv/1");
    ASSERT_TRUE(os->DetachDisk("srv/1", k.name).ok());
    ASSERT_TRUE(os->DeleteVolume(k.name).ok());
    EXPECT_FALSE(fake_->GetVolume(k.name));
    ASSERT_TRUE(fake_->GetVolume("victim"));
    EXPECT_EQ(fake_->GetVolume("victim")->status, "available");

    // Every request of the road names the volume and the server by exactly
    // their segments.
    const auto requests = fake_->server().Requests();
    size_t named = 0;
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      for (const std::string piece : {"/volumes/", "/os-volume_attachments/"}) {
        if (size_t at = r.find(piece); at != std::string::npos) {
          ++named;
          // Compares everything after the piece up to the end of the request, so an extra path
          // segment or a query fails the check just as a wrong ID does.
          EXPECT_EQ(r.substr(at + piece.size()), k.segment) << r;
        }
      }
      // The slash in srv/1 has to arrive as %2F, and the slash after it shows that the segment
      // ends there.
      if (r.find("/servers/") != std::string::npos) EXPECT_NE(r.find("/servers/srv%2F1/"), std::string::npos) << r;
    }
    // Without this the loop above could pass by matching no request at all.
    EXPECT_GE(named, 4u);  // the reads, the detach and the deletion
  }
}

// Keeps two outcomes apart: a volume the service does not know counts as not attached, while a
// volume that could not be read is an error. Taking the second for the first could let a disk in
// use be handled as free.
TEST_F(CinderFake, FailuresAreReturnedNotReadAsDetached) {
  auto os = New();
  ASSERT_TRUE(os);
  // The fields are ID, name, status, server and device; vol-b leaves out the last three and is
  // stored as available and unattached.
  fake_->AddVolume({"vol-a", "a", "in-use", "srv-1", "/dev/vdc"});
  fake_->AddVolume({"vol-b", "b"});
  auto m = os->DisksAreAttached("srv-1", {"vol-a", "vol-b", "vol-unknown"});
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(*m, (std::map<std::string, bool>{{"vol-a", true}, {"vol-b", false}, {"vol-unknown", false}}));

  fake_->server().Inject({"GET", "/volumes/vol-a", 503, R"({"overLimit":{"message":"busy"}})", 1});
  // One failed read fails the whole answer, even though vol-b could be read; no partial map is
  // returned.
  auto failed = os->DisksAreAttached("srv-1", {"vol-a", "vol-b"});
  ASSERT_FALSE(failed.ok()) << "an unreadable attached volume must not look detached";
  EXPECT_TRUE(IsHttpCode(failed.status(), 503));
  fake_->server().Inject({"GET", "/volumes/vol-a", 500, "{}", 1});
  EXPECT_FALSE(os->DiskIsAttached("srv-1", "vol-a").ok());

  // In use, but with no server on record: there is no path to give, so the call has to fail.
  fake_->AddVolume({"vol-c", "c", "in-use"});
  {
    base::testing::LogCapture log;
    EXPECT_EQ(os->GetAttachmentDiskPath("srv-1", "vol-c").status().message(), "volume vol-c has no ServerId.");
    EXPECT_TRUE(log.Has("volume vol-c has no ServerId.")) << "the refusal is told in the log too";
  }
  // An available volume that still names a server: this one is attached
  // already, another one refuses the attachment; neither is asked of Nova.
  fake_->AddVolume({"vol-d", "d", "available", "srv-1", "/dev/vdd"});
  EXPECT_EQ(*os->AttachDisk("srv-1", "vol-d"), "vol-d");
  EXPECT_EQ(os->AttachDisk("srv-9", "vol-d").status().message(), "Disk vol-d is attached to a different instance (srv-1)");
  // The status is still available, so the successful attach above changed nothing at the service.
  EXPECT_EQ(os->GetVolume("vol-d")->Status, "available");
  // Sums both versions, so the check holds whichever one the default setting leads to.
  auto errors = [] {
    return Metrics().errors->WithLabelValues({"delete_v1_volume"})->Value() +
           Metrics().errors->WithLabelValues({"delete_v2_volume"})->Value();
  };
  const double failed_deletes = errors();
  // vol-b is unattached, so the deletion gets past the in-use check and the failure comes from the
  // DELETE itself.
  fake_->server().Inject({"DELETE", "/volumes/vol-b", 500, "{}", 1});
  EXPECT_TRUE(IsHttpCode(os->DeleteVolume("vol-b"), 500));
  EXPECT_EQ(errors(), failed_deletes + 1) << "a failed call counts as an error";

  // Note error_deleting, which counts as pending although plain error does not. Adding vol-s again
  // replaces its status, so a single ID serves the whole table.
  for (const auto& [status, pending] : std::vector<std::pair<std::string, bool>>{
           {"attaching", true}, {"detaching", true}, {"creating", true}, {"error_deleting", true},
           {"available", false}, {"in-use", false}, {"deleted", false}, {"error", false}}) {
    fake_->AddVolume({"vol-s", "s", status});
    auto p = os->OperationPending("vol-s");
    ASSERT_TRUE(p.ok()) << status;
    EXPECT_EQ(p->pending, pending) << status;
    EXPECT_EQ(p->status, status);
  }
}

// A volume answer whose members are not of their kind fails the read, so
// an attachment written oddly is never taken for none; null is absent.
TEST_F(CinderFake, VolumeAnswersOfAnotherShapeFailTheRead) {
  auto os = New();
  ASSERT_TRUE(os);
  struct Case {
    const char* volume;  // the answer's "volume" member
    bool ok;
  } cases[] = {
      {R"({"id":"vol-t","status":"in-use","attachments":[{"server_id":7,"device":"/dev/vdb"}]})", false},
      {R"({"id":"vol-t","status":"in-use","attachments":{"server_id":"srv-1"}})", false},
      {R"({"id":"vol-t","status":"in-use","attachments":["srv-1"]})", false},
      {R"({"id":"vol-t","status":3,"attachments":[]})", false},
      {R"({"id":"vol-t","status":"available","name":null,"attachments":[{"server_id":null}]})", true},
  };
  for (const Case& c : cases) {
    // Doubled braces are literal ones in the format string, so each row becomes the "volume"
    // member of a 200 answer. Only the body can make the read fail.
    fake_->server().Inject({"GET", "/volumes/vol-t", 200, fmt::format(R"({{"volume":{}}})", c.volume), 1});
    auto got = os->DiskIsAttached("srv-1", "vol-t");
    EXPECT_EQ(got.ok(), c.ok) << c.volume << ": " << got.status().message();
    if (got.ok()) EXPECT_FALSE(*got) << c.volume;
  }
  // A volume whose attachment cannot be read is not deleted.
  fake_->AddVolume({"vol-t", "t", "in-use", "srv-1", "/dev/vdb"});
  fake_->server().Inject({"GET", "/volumes/vol-t", 200,
                          R"({"volume":{"id":"vol-t","status":"in-use","attachments":[{"server_id":["srv-1"]}]}})", 1});
  // The prepared answer is used up by the read that comes before any deletion; the next line
  // therefore reads the stored volume again.
  EXPECT_FALSE(os->DeleteVolume("vol-t").ok());
  EXPECT_EQ(os->GetVolume("vol-t")->AttachedServerId, "srv-1") << "the volume is still there";
}

// A create answer that names no volume ID as text is a failed creation:
// the ID would become the provisioned volume's.
TEST_F(CinderFake, CreateAnswersOfAnotherShapeFailTheCreation) {
  auto os = New();
  ASSERT_TRUE(os);
  const char* answers[] = {
      R"({"volume":{"id":7,"availability_zone":"nova"}})",
      R"({"volume":{"availability_zone":"nova"}})",
      R"({"volume":{"id":"","availability_zone":"nova"}})",
      R"({"volume":{"id":"vol-n","availability_zone":["nova"]}})",
      R"({"volume":"vol-n"})",
  };
  for (const char* answer : answers) {
    // The answer has a success code, so the creation can fail only on what the body holds. Each
    // row spoils one thing: the ID's type, presence or content, the zone's type, or the volume
    // object itself.
    fake_->server().Inject({"POST", "/volumes", 202, answer, 1});
    base::testing::LogCapture log;
    auto created = os->CreateVolume("pv-1", 5, "", "", nullptr);
    EXPECT_FALSE(created.ok()) << answer;
    EXPECT_TRUE(log.Has("Failed to create a 5 GB volume: " + std::string(created.status().message()))) << answer;
  }
  // A null zone is accepted and comes back as an empty string, unlike the zone given as a list
  // above.
  fake_->server().Inject({"POST", "/volumes", 202, R"({"volume":{"id":"vol-n","availability_zone":null}})", 1});
  auto created = os->CreateVolume("pv-1", 5, "", "", nullptr);
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ(*created, std::make_pair(std::string("vol-n"), std::string()));
}

TEST_F(CinderFake, VersionSettingAndDevicePaths) {
  // The setting is compared with regard to case, unlike the version IDs the service lists. New()
  // still succeeds; the error shows at the first volume call.
  cfg_.BlockStorage.BSVersion = "V2";
  auto os = New();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->OperationPending("vol-x").status().message(), "Config error: unrecognised bs-version \"V2\"");

  std::string id = "0f5b5b2e-8c6a-4a1e-9d2b-123456789abc";
  {
    // Both lines end in a line feed of their own.
    base::testing::ScopedVerbosity verbosity(4);
    base::testing::LogCapture log;
    // The lookup works on the directory alone, so the unusable version setting above does not
    // disturb it. Finding nothing gives an empty path.
    EXPECT_EQ(os->GetDevicePath(id), "");
    EXPECT_TRUE(log.Has("Failed to find device for the volumeID: \"" + id + "\"\n"))
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(os->GetDevicePath("vol\"x\n"), "");
    EXPECT_TRUE(log.Has("Failed to find device for the volumeID: \"vol\\\"x\\n\"\n"))
        << "the ID is quoted with escapes: " << ::testing::PrintToString(log.Lines());
    // An empty file is enough to stand for a device link here. The wwn name is found although the
    // other two candidates are missing.
    std::ofstream(dir_ + "/by-id/wwn-0x0f5b5b2e8c6a4a1e9d2b123456789abc");
    EXPECT_EQ(os->GetDevicePath(id), dir_ + "/by-id/wwn-0x0f5b5b2e8c6a4a1e9d2b123456789abc");
    EXPECT_TRUE(log.Has("Found disk attached as \"wwn-0x0f5b5b2e8c6a4a1e9d2b123456789abc\"; full devicepath: " + dir_ +
                        "/by-id/wwn-0x0f5b5b2e8c6a4a1e9d2b123456789abc\n"))
        << ::testing::PrintToString(log.Lines());
  }
  std::ofstream(dir_ + "/by-id/virtio-0f5b5b2e-8c6a-4a1e-9");
  EXPECT_EQ(os->GetDevicePath(id), dir_ + "/by-id/virtio-0f5b5b2e-8c6a-4a1e-9");
  // With all three present the scsi entry wins, although virtio comes first among the candidates:
  // the results follow the sorted names, scsi, virtio, wwn.
  std::ofstream(dir_ + "/by-id/scsi-0QEMU_QEMU_HARDDISK_0f5b5b2e-8c6a-4a1e-9");
  EXPECT_EQ(os->GetDevicePath(id), dir_ + "/by-id/scsi-0QEMU_QEMU_HARDDISK_0f5b5b2e-8c6a-4a1e-9");

  auto pki = *fakecloud::Pki::New();
  fake::Options o;
  // The only version on offer is deprecated, so detection has nothing to choose.
  o.volume_versions = {{"v1.0", "DEPRECATED"}};
  auto old = *fake::FakeOpenStack::Start(*pki, o);
  cfg_.Global.AuthUrl = old->AuthUrl();
  // The new fake's certificate comes from this pki, so the trusted CA file changes along with the
  // URL.
  cfg_.Global.CAFile = pki->ca_file;
  cfg_.BlockStorage.BSVersion = "auto";
  auto os2 = New();
  ASSERT_TRUE(os2);
  EXPECT_EQ(os2->DiskIsAttached("s", "v").status().message(), "BS API version autodetection failed.");

  // A version document that cannot be read (no JSON, or versions of another
  // shape, which are not passed over for the well-formed ones): both lines,
  // and the operation fails.
  const struct {
    const char* document;
    const char* why;  // after "GET <url>/" for a document that is no JSON
  } garbled[] = {
      {"<html>versions</html>", ": answer is not a JSON object"},
      {R"({"versions":"v2.0"})", "version document: member \"versions\" is not a list"},
      {R"({"versions":[{"id":"v2.0","status":"CURRENT"},"v1.0"]})", "version document: a version is not an object"},
      {R"({"versions":[{"id":"v1.0","status":"CURRENT"},{"id":2,"status":"CURRENT"}]})",
       "version document: member \"id\" is not a string"},
      {R"({"versions":[{"id":"v2.0","status":["CURRENT"]}]})", "version document: member \"status\" is not a string"},
  };
  for (const auto& g : garbled) {
    SCOPED_TRACE(g.document);
    // A fresh set of options, so the deprecated list above does not carry over.
    fake::Options o;
    o.volume_version_document = g.document;
    auto bad = *fake::FakeOpenStack::Start(*pki, o);
    cfg_.Global.AuthUrl = bad->AuthUrl();
    auto os3 = New();
    ASSERT_TRUE(os3);
    base::testing::LogCapture log;
    EXPECT_FALSE(os3->DiskIsAttached("s", "v").ok());
    // A leading colon marks text that follows the request's URL, which is known only once the fake
    // runs: "GET <url>/: answer is not a JSON object".
    const std::string why = g.why[0] == ':' ? "GET " + bad->Url() + "/" + g.why : g.why;
    EXPECT_TRUE(log.Has("Unable to extract api versions from page: " + why)) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Has("Error when retrieving list of supported blockstorage api versions: " + why));
  }
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::openstack
