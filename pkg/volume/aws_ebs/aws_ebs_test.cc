/*
 * Runs the plug-in against a fake AWS server, real mounts and a fake device tree. The fixture
 * wires provider, host and plug-in together, and each test then goes through the plug-in's public
 * interfaces or the helpers of plugin.h. The tests cover naming and path mapping, rebuilding specs
 * from mounts, class parameters and sizes, waiting for a device, and one whole volume lifecycle.
 * Many checks compare exact error texts, so rewording a message in the plug-in means changing it
 * here too.
 */
#include "pkg/volume/aws_ebs/aws_ebs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "machinery/api/resource/quantity.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/fakecloud/server.h"
#include "pkg/cloudprovider/providers/aws/fake/fake.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/aws_ebs/plugin.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/testing/disk_node_bed.h"

// The tests below mount tmpfs and a loop device for real, so they depend on this to keep those
// mounts out of the host's own mount table.
UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::aws_ebs {
namespace {

namespace fs = std::filesystem;
namespace fakecloud = ::unicorv::pkg::cloudprovider::fakecloud;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using util::testing::DiskNodeBed;
using util::testing::FakeNodeTree;
using util::testing::LoopDevice;

// The name under which SetUp registers the instance. Attach and detach calls must use it, or the
// fake has no machine to match.
constexpr char kNode[] = "node-1.ec2.internal";

// The AWS provider against its loopback fake, a node host under a
// temporary root (real mounts in this test's own mount namespace) and the
// plug-in looking up devices in a fake node tree there.
class AwsEbsTest : public ::testing::Test {
 protected:
  // The order matters: the fake server needs the certificates, the provider needs the server's
  // address, and the host needs the provider before an attacher can be made.
  void SetUp() override {
    pki_ = std::move(*fakecloud::Pki::New());
    fake_ = std::move(*aws::fake::FakeAws::Start(*pki_));
    // This is the one instance the fake knows. Its zone, us-east-1a, is the zone the provisioning
    // cases expect in volume IDs and labels, also when a claim names none.
    fake_->AddInstance({"i-1", kNode, "10.0.1.1", "", "us-east-1a", "subnet-a", "running",
                        {{"corvane.internal/cluster/c1", "owned"}}, {}, {"sg-nodes"}});
    aws::CloudConfig cfg;
    // The three endpoints lead to the same loopback server, so no request of the provider goes to
    // the real service.
    cfg.EC2Endpoint = cfg.ELBEndpoint = cfg.MetadataURL = fake_->Url();
    cfg.CAFile = pki_->ca_file;
    aws::Settings s;
    s.clock = &clock_;
    s.credentials = credentialprovider::aws::Credentials{aws::fake::kAccessKey, aws::fake::kSecretKey, ""};
    auto cloud = aws::Cloud::New(&cfg, s);
    ASSERT_TRUE(cloud.ok()) << cloud.status().message();
    cloud_ = std::move(*cloud);
    // The host gets a plain pointer; cloud_ stays the owner and has to live as long as the host is
    // used.
    host_->cloud = cloud_.get();
    // With the tree's root as node_root, a path such as "/dev/xvdba" is looked up below the
    // temporary directory and not in the machine's own /dev.
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin(tree_->root())}).ok());
    plugin_ = *host_->plugins().FindAttachablePluginByName(kPluginName);
  }
  void TearDown() override { EXPECT_TRUE(bed_.LeftHostUntouched().ok()); }

  // Without modes the claim asks for no access mode at all, which the provisioner accepts; the
  // volume then still gets ReadWriteOnce.
  std::shared_ptr<v1::PersistentVolumeClaim> Claim(const std::string& size, std::vector<std::string> modes = {}) {
    auto c = std::make_shared<v1::PersistentVolumeClaim>();
    c->ObjectMeta.Name = "data-web-0";
    c->Spec.AccessModes = std::move(modes);
    c->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse(size);
    return c;
  }
  // The fixed cluster and volume names make the "Name" tag predictable:
  // "corvane-dynamic-pvc-0a1b". Making the provisioner checks nothing of the claim or the
  // parameters, so the errors the tests look for come out of Provision().
  base::Result<v1::PersistentVolume> Provision(std::shared_ptr<v1::PersistentVolumeClaim> claim,
                                               std::map<std::string, std::string> params = {}) {
    VolumeOptions o;
    o.PVName = "pvc-0a1b";
    o.ClusterName = "corvane";
    o.PersistentVolumeReclaimPolicy = "Delete";
    o.PVC = std::move(claim);
    o.Parameters = std::move(params);
    auto p = std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin_)->NewProvisioner(o);
    return (*p)->Provision();
  }

  // Members are built in this order and destroyed in reverse. bed_ comes first because the next
  // four refer into it, and pump_ follows the clock it is given. The provider is declared after
  // the clock and the fake server it uses, so it goes away before them.
  DiskNodeBed bed_{"aws_ebs_test"};
  const std::string& root_ = bed_.root();
  const FakeNodeTree* tree_ = &bed_.tree();
  mount::Mounter& mounter_ = bed_.mounter();
  testing::FakeVolumeHost* host_ = &bed_.host();
  base::clock::FakeClock clock_;
  fakecloud::ClockPump pump_{clock_, 1s};
  std::unique_ptr<fakecloud::Pki> pki_;
  std::unique_ptr<aws::fake::FakeAws> fake_;
  std::unique_ptr<aws::Cloud> cloud_;
  std::shared_ptr<AttachableVolumePlugin> plugin_;
};

TEST_F(AwsEbsTest, NamesPathsAndSources) {
  EXPECT_EQ(plugin_->GetPluginName(), "corvane.internal/aws-ebs");
  EXPECT_TRUE(plugin_->SupportsBulkVolumeVerification());
  const std::string mounts = root_ + "/corvlet/plugins/corvane.internal/aws-ebs/mounts/";
  struct Case {
    std::string id, global;
  };
  // The three spellings of an ID: with a zone, with an empty zone, and bare. The empty zone must
  // not leave a double slash in the path.
  for (const auto& c : std::vector<Case>{{"aws://us-east-1a/vol-1a2b3c4d", "aws/us-east-1a/vol-1a2b3c4d"},
                                         {"aws:///vol-1a2b3c4d", "aws/vol-1a2b3c4d"},
                                         {"vol-1a2b3c4d", "vol-1a2b3c4d"}}) {
    EXPECT_EQ(*MakeGlobalPDPath(host_, c.id), mounts + c.global);
  }
  // Normalised without the check, this ID would name "etc" beside "mounts" instead of a directory
  // below it.
  EXPECT_FALSE(MakeGlobalPDPath(host_, "aws://../../etc").ok());

  // The persistent volume's read-only flag is the claim's, not the source's.
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv";
  pv->Spec.PersistentVolumeSource.AWSElasticBlockStore.emplace().VolumeID = "vol-1";
  auto src = GetVolumeSource(NewSpecFromPersistentVolume(pv, true));
  ASSERT_TRUE(src.ok());
  EXPECT_TRUE(src->read_only);
  v1::Volume inline_volume;
  inline_volume.Name = "v";
  inline_volume.VolumeSource.AWSElasticBlockStore.emplace().VolumeID = "vol-1";
  // One volume reached inline and through a persistent volume has to give the same name, since the
  // name comes from the volume ID alone and not from the kind of spec.
  EXPECT_EQ(*plugin_->GetVolumeName(NewSpecFromVolume(inline_volume)),
            *plugin_->GetVolumeName(NewSpecFromPersistentVolume(pv, false)));
  v1::Volume other;
  other.Name = "e";
  other.VolumeSource.EmptyDir.emplace();
  EXPECT_FALSE(plugin_->CanSupport(NewSpecFromVolume(other)));
  // NewMounter reads the source before anything else, so the message is GetVolumeSource's own.
  EXPECT_EQ(plugin_->NewMounter(NewSpecFromVolume(other), DiskNodeBed::Pod("u"), {}).status().message(),
            "Spec does not reference an AWS EBS volume type");

  // A deleter is only for a persistent volume of this plug-in.
  auto gce = std::make_shared<v1::PersistentVolume>();
  gce->ObjectMeta.Name = "gce";
  gce->Spec.PersistentVolumeSource.GCEPersistentDisk.emplace().PDName = "d1";
  auto deletable = std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_);
  EXPECT_EQ(deletable->NewDeleter(NewSpecFromPersistentVolume(gce, false)).status().message(),
            "spec.PersistentVolumeSource.AWSElasticBlockStore is nil");
  // The inline volume is an EBS one, yet it is refused like the foreign disk because no persistent
  // volume stands behind it.
  EXPECT_EQ(deletable->NewDeleter(NewSpecFromVolume(inline_volume)).status().message(),
            "spec.PersistentVolumeSource.AWSElasticBlockStore is nil");
  // The per-node check leaves out a spec it cannot read.
  auto per_node = (*plugin_->NewAttacher())->VolumesAreAttached({std::make_shared<const Spec>(NewSpecFromVolume(other))},
                                                                kNode);
  ASSERT_TRUE(per_node.ok()) << per_node.status().message();
  EXPECT_TRUE(per_node->empty());
  // The node directory comes first: made even for a spec the mount then refuses.
  EXPECT_EQ((*plugin_->NewAttacher())->MountDevice(Spec{}, root_ + "/no-device", root_ + "/no-source/m").message(),
            "Spec does not reference an AWS EBS volume type");
  EXPECT_TRUE(fs::is_directory(root_ + "/no-source/m"));

  // This host has no provider. The plug-in still initialises, and the lack shows up when an
  // attacher is asked for.
  testing::FakeVolumeHost bare(root_ + "/bare", &mounter_);
  ASSERT_TRUE(bare.InitPlugins({ProbeVolumePlugin()}).ok());
  auto no_cloud = (*bare.plugins().FindAttachablePluginByName(kPluginName))->NewAttacher();
  EXPECT_EQ(no_cloud.status().message(), "Failed to get AWS Cloud Provider. GetCloudProvider returned <nil> instead");

  EXPECT_EQ(VolumeNameTag("corvane", "pvc-0a1b"), "corvane-dynamic-pvc-0a1b");
  const std::string pv40(40, 'p');
  // The volume name and its dash take 41 of the 255 characters, which leaves 214 for the front.
  // The 250 letters fill that, so "-dynamic" is cut away as well.
  const std::string tag = VolumeNameTag(std::string(250, 'c'), pv40);
  EXPECT_EQ(tag.size(), 255u);
  EXPECT_TRUE(tag.ends_with("-" + pv40));
  // The limit counts characters: a two-byte one is never cut in half.
  std::string wide;
  // Each round adds one character of two bytes, so 250 characters are 500 bytes; the 214 that are
  // kept make 428 bytes.
  for (int i = 0; i < 250; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(VolumeNameTag(wide, pv40), wide.substr(0, 2 * 214) + "-" + pv40);
}

// The volume manager rebuilds a pod's spec from the node mount its pod
// directory is bound to: the zone path goes back into the volume ID, and a
// node mount that no volume ID makes is refused.
TEST_F(AwsEbsTest, SpecsRebuiltFromTheNodeMount) {
  const std::string mounts = root_ + "/corvlet/plugins/corvane.internal/aws-ebs/mounts/";
  struct Case {
    std::string global, id, error;  // error: the text after the pod path
  };
  // An entry with an ID must be rebuilt to it. One without an ID must fail, either with the given
  // text or, when that is empty too, with the message for a last element that does not start with
  // "vol-".
  const std::vector<Case> cases{
      {"aws/vol-1a2b3c4d", "aws:///vol-1a2b3c4d", ""},
      {"aws/us-east-1a/vol-1a2b3c4d", "aws://us-east-1a/vol-1a2b3c4d", ""},
      {"vol-1a2b3c4d", "vol-1a2b3c4d", ""},
      {"aws/a/b/vol-1a2b3c4d", "", ": invalid volume name format \"aws/a/b/vol-1a2b3c4d\""},
      {"aws/us-east-1a/snap-1", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.global);
    // Both paths use n before it is counted up, so each case has a pod directory of its own.
    const std::string global = mounts + c.global, pod = root_ + "/pods/p" + std::to_string(n) + "/data";
    fs::create_directories(global);
    fs::create_directories(pod);
    // A tmpfs is enough here because only the paths matter. The numbered source name tells this
    // case's mount apart from those of the other cases.
    ASSERT_TRUE(mounter_.Mount("ebs-case-" + std::to_string(n++), global, "tmpfs", {}).ok());
    // The same bind mount a pod gets; it is the link from the pod's directory back to the node
    // mount.
    ASSERT_TRUE(mounter_.Mount(global, pod, "", {"bind"}).ok());
    auto spec = plugin_->ConstructVolumeSpec("data", pod);
    if (!c.id.empty()) {
      ASSERT_TRUE(spec.ok()) << spec.status().message();
      EXPECT_EQ(spec->Name(), "data");
      EXPECT_EQ(spec->Volume->VolumeSource.AWSElasticBlockStore->VolumeID, c.id);
      // The round trip: the rebuilt ID must lead to the very directory it was read from, or a
      // rebuilt spec would point at a different node mount.
      EXPECT_EQ(*MakeGlobalPDPath(host_, c.id), global);
    } else if (!c.error.empty()) {
      EXPECT_EQ(spec.status().message(), "Failed to get AWS volume id from mount path \"" + pod + "\"" + c.error);
    } else {
      EXPECT_EQ(spec.status().message(),
                "Invalid volume name format for AWS volume (\"snap-1\") retrieved from mount path \"" + pod + "\"");
    }
    // Both mounts go before the next case starts, so it finds none but its own.
    ASSERT_TRUE(mounter_.Unmount(pod).ok());
    ASSERT_TRUE(mounter_.Unmount(global).ok());
  }
}

// Each case provisions one volume from a size and class parameters. An error entry needs to be
// just a part of the message, while the capacity must match exactly.
TEST_F(AwsEbsTest, ProvisioningParametersAndSizes) {
  struct Case {
    std::string name, size;
    std::map<std::string, std::string> params;
    std::string error;  // empty: provisioned
    std::string capacity;
  };
  // The last three sizes guard the step to the provider's narrower size type: 2147483647 is the
  // largest that fits, and 4294967297, which is 2^32 + 1, would turn into 1 if it were merely cut
  // to 32 bits.
  const std::vector<Case> cases{
      {"whole GiB", "1Gi", {}, "", "1Gi"},
      {"fraction rounds up", "1.5Gi", {}, "", "2Gi"},
      {"small rounds up", "500Mi", {}, "", "1Gi"},
      {"keys in any case", "1Gi", {{"Type", "gp2"}, {"ZONE", "us-east-1a"}, {"KmsKeyId", "k"}}, "", "1Gi"},
      {"io1 with iops", "4Gi", {{"type", "io1"}, {"iopsPerGB", "50"}}, "", "4Gi"},
      {"iops with a plus sign", "4Gi", {{"type", "io1"}, {"iopsPerGB", "+50"}}, "", "4Gi"},
      {"iops with two signs", "4Gi", {{"iopsPerGB", "+-5"}}, "invalid iopsPerGB value \"+-5\""},
      {"encrypted True", "1Gi", {{"encrypted", "True"}}, "", "1Gi"},
      {"unknown key", "1Gi", {{"fsType", "xfs"}}, "invalid option \"fsType\" for volume plugin corvane.internal/aws-ebs"},
      {"bad boolean", "1Gi", {{"encrypted", "yes"}}, "invalid encrypted boolean value \"yes\", must be true or false"},
      {"bad iops", "1Gi", {{"iopsPerGB", "abc"}}, "invalid iopsPerGB value \"abc\", must be integer between 1 and 30"},
      // Values and keys are quoted with escapes: a bell by name, a code
      // point that does not print by number.
      {"iops with a bell", "1Gi", {{"iopsPerGB", "5\a\u200b"}}, "invalid iopsPerGB value \"5\\a\\u200b\", must be"},
      {"key with a bell", "1Gi", {{"fs\aType", "xfs"}}, "invalid option \"fs\\aType\" for volume plugin"},
      {"zone and zones", "1Gi", {{"zone", "us-east-1a"}, {"zones", "us-east-1a"}},
       "both zone and zones StorageClass parameters must not be used at the same time"},
      {"blank zone", "1Gi", {{"zone", "  "}}, "zone is not valid"},
      {"bad type", "1Gi", {{"type", "gp9"}}, "invalid AWS VolumeType \"gp9\""},
      {"largest size", "2147483647Gi", {}, "", "2147483647Gi"},
      {"past the size's range", "2147483648Gi", {},
       "requested size 2147483648 GiB is larger than the 2147483647 GiB an AWS EBS volume can be"},
      {"would wrap to 1 GiB", "4294967297Gi", {}, "requested size 4294967297 GiB is larger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pv = Provision(Claim(c.size), c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(pv.ok());
      EXPECT_THAT(pv.status().message(), HasSubstr(c.error));
      // A refused claim has no volume, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    EXPECT_EQ(pv->Spec.Capacity.at("storage").String(), c.capacity);
    const auto& src = *pv->Spec.PersistentVolumeSource.AWSElasticBlockStore;
    EXPECT_EQ(src.FSType, "ext4");
    EXPECT_THAT(src.VolumeID, ::testing::StartsWith("aws://us-east-1a/vol-"));
    EXPECT_EQ(pv->Spec.AccessModes, std::vector<std::string>{"ReadWriteOnce"});
    EXPECT_EQ(pv->ObjectMeta.Annotations.at("corvane.internal/createdby"), "aws-ebs-dynamic-provisioner");
    EXPECT_EQ(pv->ObjectMeta.Labels.at("failure-domain.beta.corvane.internal/zone"), "us-east-1a");
    // The fake looks volumes up by their AWS ID, so the zone form in the persistent volume is
    // mapped first.
    auto id = aws::MapToAWSVolumeID(src.VolumeID);
    EXPECT_EQ(fake_->VolumeTag(*id, "Name"), "corvane-dynamic-pvc-0a1b");
  }
  auto many = Provision(Claim("1Gi", {"ReadWriteMany"}));
  EXPECT_EQ(many.status().message(),
            "invalid AccessModes [ReadWriteMany]: only AccessModes [ReadWriteOnce] are supported");
  // One supported mode in the list is not enough: a single unsupported one refuses the claim.
  EXPECT_EQ(Provision(Claim("1Gi", {"ReadWriteOnce", "ReadOnlyMany"})).status().message(),
            "invalid AccessModes [ReadWriteOnce ReadOnlyMany]: only AccessModes [ReadWriteOnce] are supported");
  auto selected = Claim("1Gi");
  // An empty selector is refused as well; what counts is that one is set.
  selected->Spec.Selector.emplace();
  EXPECT_EQ(Provision(selected).status().message(),
            "claim.Spec.Selector is not supported for dynamic provisioning on AWS");
}

TEST_F(AwsEbsTest, WaitForAttachNeedsAPathAndTimesOut) {
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->Spec.PersistentVolumeSource.AWSElasticBlockStore.emplace().VolumeID = "vol-1";
  // With a partition the attacher waits for the device name with the number added, here
  // "/dev/xvdba1" for "/dev/xvdba".
  pv->Spec.PersistentVolumeSource.AWSElasticBlockStore->Partition = 1;
  auto attacher = *plugin_->NewAttacher();
  const Spec spec = NewSpecFromPersistentVolume(pv, false);
  // An empty path fails at once with its own message and is not reported as a timeout.
  EXPECT_EQ(attacher->WaitForAttach(spec, "", 10s).status().message(),
            "WaitForAttach failed for AWS Volume \"vol-1\": devicePath is empty.");
  // The whole disk is there, but partition 1 is what is waited for.
  ASSERT_TRUE(tree_->Link("/dev/xvdba", "/dev/null").ok());
  auto timed_out = attacher->WaitForAttach(spec, "/dev/xvdba", 1500ms);
  EXPECT_EQ(timed_out.status().message(),
            "Could not find attached AWS Volume \"vol-1\". Timeout waiting for mount paths to be created.");
  // Now the partition exists too, and the same attacher succeeds; the earlier timeout leaves
  // nothing behind that would stop it.
  ASSERT_TRUE(tree_->Link("/dev/xvdba1", "/dev/null").ok());
  // The result is the path inside the fake tree, which is what can be opened and mounted, not the
  // name the provider gave.
  EXPECT_EQ(*attacher->WaitForAttach(spec, "/dev/xvdba", 10s), tree_->Path("/dev/xvdba1"));
}

// Provision, attach, find the device, mount it once for the node, two pods
// plus a read-only one, tear down one by one, unmount, detach, delete.
TEST_F(AwsEbsTest, VolumeLifecycleOnALoopDevice) {
  auto pv = Provision(Claim("1Gi"));
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  const std::string id = pv->Spec.PersistentVolumeSource.AWSElasticBlockStore->VolumeID;
  auto pv_ptr = std::make_shared<const v1::PersistentVolume>(*pv);
  // The flag passed here is what makes the mounts writable. The read-only pod further down uses
  // the same persistent volume with the flag set.
  const Spec spec = NewSpecFromPersistentVolume(pv_ptr, false);

  auto attacher = *plugin_->NewAttacher();
  auto device = attacher->Attach(spec, kNode);
  ASSERT_TRUE(device.ok()) << device.status().message();
  EXPECT_THAT(*device, ::testing::StartsWith("/dev/xvd"));
  // Bulk verification is a separate interface that the attacher object also implements, hence the
  // cast.
  auto* bulk = dynamic_cast<BulkVolumeVerifier*>(attacher.get());
  ASSERT_TRUE(bulk);
  // The answers are keyed by the spec's address, so the lookups below must use this same object
  // and not an equal copy.
  auto shared_spec = std::make_shared<const Spec>(spec);
  auto verified = bulk->BulkVerifyVolumes({{kNode, {shared_spec}}, {"ghost", {shared_spec}}});
  ASSERT_TRUE(verified.ok()) << verified.status().message();
  EXPECT_TRUE(verified->at(kNode).at(shared_spec.get()));
  // A node without an instance counts as not attached and does not fail the whole call.
  EXPECT_FALSE(verified->at("ghost").at(shared_spec.get()));

  // The node sees the disk: a blank loop device under the provider's name.
  auto loop = LoopDevice::Create(root_, 32, false);
  ASSERT_TRUE(loop.ok()) << loop.status().message();
  // Attach picked the device name, so the link has to be made after it and under exactly that
  // name.
  ASSERT_TRUE(tree_->Link(*device, (*loop)->device()).ok());
  auto found = attacher->WaitForAttach(spec, *device, 30s);
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(*found, tree_->Path(*device));
  const std::string global = *attacher->GetDeviceMountPath(spec);
  // The loop device starts blank, so this mount can succeed only if a file system is made on it
  // first.
  ASSERT_TRUE(attacher->MountDevice(spec, *found, global).ok());
  EXPECT_FALSE(*mounter_.IsLikelyNotMountPoint(global));
  // The device named here does not exist in the tree; success shows that a mounted directory is
  // left alone before the device is looked at.
  ASSERT_TRUE(attacher->MountDevice(spec, "/dev/elsewhere", global).ok());  // mounted: nothing to do

  auto pod_a = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-a"), {});
  auto pod_b = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-b"), {});
  auto pod_ro = *plugin_->NewMounter(NewSpecFromPersistentVolume(pv_ptr, true), DiskNodeBed::Pod("pod-ro"), {});
  ASSERT_TRUE(pod_a->SetUp(std::nullopt).ok());
  ASSERT_TRUE(pod_a->SetUp(std::nullopt).ok());  // already mounted: a no-op
  ASSERT_TRUE(pod_b->SetUp(std::nullopt).ok());
  ASSERT_TRUE(pod_ro->SetUp(std::nullopt).ok());
  EXPECT_TRUE(pod_ro->GetAttributes().ReadOnly);
  std::ofstream(pod_a->GetPath() + "/file") << "written by a\n";
  // Both pods see one file system through bind mounts of the node mount, so a file written in one
  // can be read in the other.
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_ro->GetPath() + "/file"), "written by a");
  EXPECT_FALSE(std::ofstream(pod_ro->GetPath() + "/other").good());  // read-only file system

  auto rebuilt = plugin_->ConstructVolumeSpec("data", pod_a->GetPath());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.status().message();
  EXPECT_EQ(rebuilt->Volume->VolumeSource.AWSElasticBlockStore->VolumeID, id);
  // The three pod mounts. The node mount itself is not counted, and the second SetUp of pod-a
  // added nothing.
  EXPECT_EQ(plugin_->GetDeviceMountRefs(global)->size(), 3u);

  // An unmounter is made from the volume name and the pod UID alone, so a pod can be torn down
  // without its spec.
  auto un_a = *plugin_->NewUnmounter(spec.Name(), "pod-a");
  ASSERT_TRUE(un_a->TearDown().ok());
  EXPECT_FALSE(fs::exists(pod_a->GetPath()));
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-b"))->TearDown().ok());
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-ro"))->TearDown().ok());
  // With no references left, the node mount may be taken down; the device steps below rely on the
  // pods being gone.
  EXPECT_TRUE(plugin_->GetDeviceMountRefs(global)->empty());

  auto detacher = *plugin_->NewDetacher();
  ASSERT_TRUE(detacher->UnmountDevice(global).ok());
  // Unmounting also removes the directory, not just the mount on it.
  EXPECT_FALSE(fs::exists(global));
  // The volume is still attached to the node, so the provider refuses. The error must keep its
  // kind, as callers tell "in use" from other failures by it.
  auto in_use = (*std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(spec))->Delete();
  EXPECT_TRUE(IsDeletedVolumeInUse(in_use)) << in_use.message();
  // The volume ID is the name's last path element, a trailing slash or not.
  ASSERT_TRUE(detacher->Detach(*plugin_->GetVolumeName(spec) + "/", kNode).ok());
  EXPECT_FALSE(*cloud_->DiskIsAttached(id, kNode));
  ASSERT_TRUE(detacher->Detach(*plugin_->GetVolumeName(spec), kNode).ok());  // already detached
  auto deleter = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(spec);
  ASSERT_TRUE(deleter->Delete().ok());
  EXPECT_FALSE(fake_->HasVolume(*aws::MapToAWSVolumeID(id)));
  // The same deleter is used again: a missing volume counts as success, so a repeated deletion
  // does no harm.
  ASSERT_TRUE(deleter->Delete().ok());  // already gone
}

}  // namespace
}  // namespace unicorv::pkg::volume::aws_ebs
