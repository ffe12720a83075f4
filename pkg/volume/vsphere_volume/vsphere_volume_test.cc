/*
 * Drives the plug-in through its public interface against an in-memory provider and a test node.
 * The provider keeps disks and attachments as sets and records the calls that change them, so
 * tests compare both results and requests. One test covers paths and class parameters, one walks a
 * volume from provisioning to deletion on a real loop device, and one covers the bulk attachment
 * check and the wait's edges. The lifecycle test is a single chain in which each step relies on
 * the state left by the one before.
 */
#include "pkg/volume/vsphere_volume/vsphere_volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/testing/bare_cloud.h"
#include "pkg/volume/util/testing/disk_node_bed.h"
#include "pkg/volume/vsphere_volume/plugin.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::vsphere_volume {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using util::testing::DiskNodeBed;
using util::testing::FakeNodeTree;
using util::testing::LoopDevice;

// Any name will do, as long as attach, check and detach in a test use the same one.
constexpr char kNode[] = "node-1";

// A vSphere of the test's own: disks on one datastore, attachments per
// node, every call recorded; `fail` makes the named call fail.
class RecordingVSphere final : public util::testing::BareCloud<VSphere> {
 public:
  RecordingVSphere() : BareCloud("vsphere") {}

  // The call is recorded before it can fail, so `calls` counts attempts and not successes. A disk
  // that was not provisioned here is refused as not found.
  base::Result<std::pair<std::string, std::string>> AttachDisk(const std::string& vmdk, const std::string& policy,
                                                               const std::string& node) override {
    base::MutexLock l(mu_);
    calls.push_back("AttachDisk " + vmdk + " " + node);
    if (fail == "AttachDisk") return base::Unavailable("attach refused");
    if (!disks.contains(vmdk)) return base::NotFound("no disk " + vmdk);
    // A set, so attaching the same disk to the same node again changes nothing and still succeeds.
    attached.insert({vmdk, node});
    return std::pair{"disk-1", Uuid(vmdk)};
  }
  // Plays the provider's part in the options: with a policy name it writes the policy ID back
  // through the pointer, as the provisioner expects.
  base::Result<std::string> CreateVolume(VSphereVolumeOptions* o) override {
    base::MutexLock l(mu_);
    calls.push_back("CreateVolume " + o->Name);
    // Copied before the ID is filled in, so `created` shows the request as the plug-in made it.
    created = *o;
    if (!o->StoragePolicyName.empty()) o->StoragePolicyID = "policy-id-1";
    std::string path = "[datastore1] corvvols/" + o->Name + ".vmdk";
    disks.insert(path);
    return path;
  }
  // Refuses while the disk is attached to any node, with the error that IsDeletedVolumeInUse
  // recognises. Erasing a disk that is not there succeeds.
  base::Status DeleteVolume(const std::string& vmdk) override {
    base::MutexLock l(mu_);
    calls.push_back("DeleteVolume " + vmdk);
    for (const auto& a : attached) {
      if (a.first == vmdk) return NewDeletedVolumeInUseError("disk is attached");
    }
    disks.erase(vmdk);
    return base::OkStatus();
  }
  base::Status DetachDisk(const std::string& vmdk, const std::string& node) override {
    base::MutexLock l(mu_);
    calls.push_back("DetachDisk " + vmdk + " " + node);
    attached.erase({vmdk, node});
    return base::OkStatus();
  }
  // Not recorded in `calls`, so after a detach that found nothing to do, calls.back() still shows
  // the DetachDisk before it.
  base::Result<bool> DiskIsAttached(const std::string& vmdk, const std::string& node) override {
    base::MutexLock l(mu_);
    if (fail == "DiskIsAttached") return base::Unavailable("cannot tell");
    return attached.contains({vmdk, node});
  }
  base::Result<std::map<std::string, bool>> DisksAreAttached(const std::vector<std::string>& vmdks,
                                                             const std::string& node) override {
    base::MutexLock l(mu_);
    if (fail == "DisksAreAttached") return base::Unavailable("cannot list");
    std::map<std::string, bool> out;
    // Every path asked about gets an answer, false for a disk this node does not have.
    for (const auto& v : vmdks) out[v] = attached.contains({v, node});
    return out;
  }
  // Derived from the path, so a test can work out the expected device name itself. std::hash may
  // differ between runs and libraries, so the value must be computed and not written into a test;
  // the mask keeps the low 32 bits, eight hex digits.
  static std::string Uuid(const std::string& vmdk) { return fmt::format("6000c29{:08x}", std::hash<std::string>{}(vmdk) & 0xffffffff); }

  // Held by the overridden calls while they use the fields below; the tests read those fields
  // directly, between calls.
  base::Mutex mu_;
  std::vector<std::string> calls;
  std::set<std::string> disks;
  std::set<std::pair<std::string, std::string>> attached;
  VSphereVolumeOptions created;
  // The name of the method to fail. Only AttachDisk, DiskIsAttached and DisksAreAttached look at
  // it; another name has no effect, and an empty one fails nothing.
  std::string fail;
};

// Gives each test a fresh node, provider and initialised plug-in.
class VsphereTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host borrows the provider, which the fixture owns. It has to be set before a test asks
    // for an attacher, a detacher or a provisioned volume, as the plug-in looks the cloud up at
    // that point.
    host_->cloud = &cloud_;
    // The fake tree's root becomes the plug-in's node root, so device paths are looked up there
    // and not in the machine's own /dev.
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin(tree_->root())}).ok());
    plugin_ = *host_->plugins().FindAttachablePluginByName(kPluginName);
  }
  // Also fails a test that otherwise passed but left something behind on the host.
  void TearDown() override { EXPECT_TRUE(bed_.LeftHostUntouched().ok()); }
  base::Result<v1::PersistentVolume> Provision(const std::string& size, std::map<std::string, std::string> params) {
    return DiskNodeBed::Provision(*plugin_, {size, std::move(params)});
  }

  // Must stay first: members are initialised in order, and the references and pointers below are
  // taken from it.
  DiskNodeBed bed_{"vsphere_test"};
  const std::string& root_ = bed_.root();
  const FakeNodeTree* tree_ = &bed_.tree();
  mount::Mounter& mounter_ = bed_.mounter();
  testing::FakeVolumeHost* host_ = &bed_.host();
  RecordingVSphere cloud_;
  std::shared_ptr<AttachableVolumePlugin> plugin_;
};

// The table exercises the provisioner's parameter handling from outside: good cases are judged by
// the volume and the recorded request, bad ones by their message.
TEST_F(VsphereTest, PathsProviderAndParameters) {
  EXPECT_EQ(*MakeGlobalPDPath(host_, "[datastore1] corvvols/disk.vmdk"),
            root_ + "/corvlet/plugins/corvane.internal/vsphere-volume/mounts/[datastore1] corvvols/disk.vmdk");
  // Folded as text, this path would leave the mounts directory, so it has to be refused and not
  // normalised.
  EXPECT_FALSE(MakeGlobalPDPath(host_, "[ds] ../../x.vmdk").ok());
  EXPECT_EQ(VolPathFromDeviceMountPath("/var/x/mounts/[ds]\\040a/b.vmdk"), "[ds] a/b.vmdk");
  // A bare volume path passes through unchanged, which is what allows Detach to take either form.
  EXPECT_EQ(VolPathFromDeviceMountPath("[ds] a.vmdk"), "[ds] a.vmdk");
  // No provider is an error status, not a null pointer in a good result.
  EXPECT_EQ(GetCloudProvider(nullptr).status().message(), "Cloud provider not initialized properly");

  // An empty `error` means the case must succeed; only then are `capacity` and `profile` compared.
  // Members left out of a row are empty strings, so a good row without a profile also checks that
  // none was sent.
  struct Case {
    std::string name, size;
    std::map<std::string, std::string> params;
    std::string error, capacity, profile;
  };
  for (const auto& c : std::vector<Case>{
           {"one byte", "1", {}, "", "1Ki"},
           {"one GiB", "1Gi", {{"DiskFormat", "thin"}, {"fstype", "xfs"}}, "", "1Gi"},
           {"cache reservation", "1Mi", {{"cachereservation", "25"}}, "", "1Mi", "( (\"cacheReservation\" i250000))"},
           {"two capabilities", "1Mi", {{"diskstripes", "2"}, {"iopslimit", "+07"}}, "", "1Mi",
            "( (\"stripeWidth\" i2) (\"iopsLimit\" i+07))"},
           {"unknown key", "1Mi", {{"zone", "a"}}, "invalid option \"zone\" for volume plugin corvane.internal/vsphere-volume"},
           // A bell by its name, a code point that does not print by number.
           {"key with a bell", "1Mi", {{"zo\a\u200b", "a"}}, "invalid option \"zo\\a\\u200b\" for volume plugin"},
           {"hosts out of range", "1Mi", {{"hostfailurestotolerate", "4"}}, "Invalid value for hostFailuresToTolerate."},
           {"not an integer", "1Mi", {{"hostfailurestotolerate", "abc"}}, "The capabilityValue: abc must be a valid integer value"},
           {"two signs", "1Mi", {{"iopslimit", "+-1"}}, "The capabilityValue: +-1 must be a valid integer value"},
           {"stripes", "1Mi", {{"diskstripes", "0"}}, "Invalid value for diskStripes."},
           {"iops", "1Mi", {{"iopslimit", "-1"}}, "Invalid value for iopsLimit."},
           {"policy and capability", "1Mi", {{"storagepolicyname", "gold"}, {"forceprovisioning", "1"}},
            "Cannot specify storage policy capabilities along with storage policy name."},
       }) {
    // Puts the case's name into a failure message, since the assertions below are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    auto pv = Provision(c.size, c.params);
    // A substring is enough, because some messages carry a longer explanation. The `continue`
    // matters: a refused claim never reaches CreateVolume, so `created` would still hold the
    // request of an earlier case.
    if (!c.error.empty()) {
      ASSERT_FALSE(pv.ok());
      EXPECT_THAT(pv.status().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    EXPECT_EQ(pv->Spec.Capacity.at("storage").String(), c.capacity);
    // Checks the exact text with its spaces and parentheses: 25 percent of cache reservation must
    // appear as i250000, and "+07" must keep its sign and zero.
    EXPECT_EQ(cloud_.created.VSANStorageProfileData, c.profile);
    EXPECT_EQ(cloud_.created.Name, "corvane-dynamic-pvc-1");
    // A class without fstype falls back to ext4; the one row that sets it uses xfs.
    EXPECT_EQ(pv->Spec.PersistentVolumeSource.VsphereVolume->FSType, c.params.contains("fstype") ? "xfs" : "ext4");
  }
  // The largest claim's byte count saturates; its round up to KiB must not
  // overflow into a negative size.
  ASSERT_TRUE(Provision("8Ei", {}).ok());
  // 2^63-1 bytes divided by 1024 and rounded up is 2^53. Adding 1023 to the byte count before
  // dividing would overflow.
  EXPECT_EQ(cloud_.created.CapacityKB, int64_t{1} << 53);
  // Follows the ID from the provider through the options into the volume's source, where Attach
  // later reads it.
  auto gold = Provision("1Mi", {{"storagepolicyname", "gold"}});
  ASSERT_TRUE(gold.ok());
  EXPECT_EQ(gold->Spec.PersistentVolumeSource.VsphereVolume->StoragePolicyID, "policy-id-1");
}

// Provision, attach, wait for wwn-0x<uuid>, mount once for the node, two
// pods, tear down one by one, unmount, detach, delete; a read-only claim's
// pod mount refuses writes, while the device mount, made for that read-only
// claim first, stays writable for the others.
TEST_F(VsphereTest, VolumeLifecycleOnALoopDevice) {
  auto pv = Provision("32Mi", {});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  // One volume shared by the writable and the read-only specs below, so both name the same disk
  // and differ only in the flag.
  auto pv_ptr = std::make_shared<const v1::PersistentVolume>(*pv);
  const Spec spec = NewSpecFromPersistentVolume(pv_ptr, false);
  const std::string vmdk = *plugin_->GetVolumeName(spec);

  auto attacher = *plugin_->NewAttacher();
  auto device = attacher->Attach(spec, kNode);
  ASSERT_TRUE(device.ok()) << device.status().message();
  // Only the UUID belongs in the device name; the "disk-1" ID of the pair must not appear.
  EXPECT_EQ(*device, "/dev/disk/by-id/wwn-0x" + RecordingVSphere::Uuid(vmdk));
  // The result is keyed by pointer, so the lookup has to use the very object that was passed in,
  // not an equal copy.
  auto shared_spec = std::make_shared<const Spec>(spec);
  EXPECT_TRUE(attacher->VolumesAreAttached({shared_spec}, kNode)->at(shared_spec.get()));

  // A 32 MiB file-backed device takes the place of the attached disk, so formatting and mounting
  // are real.
  auto loop = LoopDevice::Create(root_, 32, false);
  ASSERT_TRUE(loop.ok()) << loop.status().message();
  // Makes the device appear in the fake tree under the name Attach returned. It has to happen
  // before the wait, which would otherwise run its full 30 seconds and fail.
  ASSERT_TRUE(tree_->Link(*device, (*loop)->device()).ok());
  auto found = attacher->WaitForAttach(spec, *device, 30s);
  ASSERT_TRUE(found.ok()) << found.status().message();
  const std::string global = *attacher->GetDeviceMountPath(spec);
  {
    // A device mount path that cannot be made a directory (a dangling link
    // there) is refused before any mount, in its own words.
    const std::string dangling = root_ + "/dangling-mount";
    fs::create_symlink(root_ + "/nowhere", dangling);
    base::testing::LogCapture log;
    // The link exists but its target does not, so no directory can be made there.
    EXPECT_FALSE(attacher->MountDevice(spec, *found, dangling).ok());
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith("Failed to create directory at \"" + dangling +
                                                                       "\". err: ")));
    // Removed so that the leftover link cannot get in the way of later steps.
    fs::remove(dangling);
  }
  {
    // Before the node mount there is nothing to bind: the set-up fails, in
    // this plug-in's words, and leaves no directory.
    auto early = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-early"), {});
    // The bind's source is the device mount, which does not exist yet. The set-up hook still logs,
    // as it runs before the bind is tried.
    auto run = DiskNodeBed::SetUpLogged(*early);
    EXPECT_FALSE(run.status.ok());
    EXPECT_THAT(run.lines, Contains("vSphere volume setup " + vmdk + " to " + early->GetPath()));
    EXPECT_THAT(run.lines, Not(Contains(StartsWith("Mount of disk "))));
    EXPECT_THAT(run.lines, Not(Contains(StartsWith("PersistentDisk set up: "))));
    EXPECT_FALSE(fs::exists(early->GetPath()));
    // Its volumes report no usage: the volume statistics leave them out.
    EXPECT_TRUE(IsNotSupported(early->GetMetrics().status()));
  }
  // The first mount comes from the read-only spec on purpose: had it been mounted read-only, the
  // write through pod-a below would fail.
  auto first_mount = DiskNodeBed::RunLogged(
      [&] { return attacher->MountDevice(NewSpecFromPersistentVolume(pv_ptr, true), *found, global); });
  ASSERT_TRUE(first_mount.status.ok()) << first_mount.status.message();
  // The formatting line is logged only after a real mount, so its presence here and absence below
  // tells the two calls apart.
  EXPECT_THAT(first_mount.lines, Contains(StartsWith("formatting spec ")));
  // Mounted already: nothing is done, nor told as done.
  auto mounted = DiskNodeBed::RunLogged([&] { return attacher->MountDevice(spec, *found, global); });
  ASSERT_TRUE(mounted.status.ok());
  EXPECT_THAT(mounted.lines, Not(Contains(StartsWith("formatting spec "))));

  auto pod_a = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-a"), {});
  auto pod_b = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-b"), {});
  auto pod_ro = *plugin_->NewMounter(NewSpecFromPersistentVolume(pv_ptr, true), DiskNodeBed::Pod("pod-ro"), {});
  // First of two set-ups of the same pod: the second must find the bind in place and succeed
  // without mounting again.
  auto first = DiskNodeBed::SetUpLogged(*pod_a);
  ASSERT_TRUE(first.status.ok()) << first.status.message();
  EXPECT_THAT(first.lines, Contains("vSphere volume " + vmdk + " mounted to " + pod_a->GetPath()));
  EXPECT_THAT(first.lines, Not(Contains(StartsWith("Successfully mounted"))));  // told once, in its own words
  auto again = DiskNodeBed::SetUpLogged(*pod_a);  // mounted already: nothing to do
  ASSERT_TRUE(again.status.ok());
  EXPECT_THAT(again.lines, Contains("Something is already mounted to target " + pod_a->GetPath()));
  ASSERT_TRUE(pod_b->SetUp(std::nullopt).ok());
  ASSERT_TRUE(pod_ro->SetUp(std::nullopt).ok());
  // The read-only flag belongs to the pod's mounter and comes from its spec, not from the device
  // mount.
  EXPECT_TRUE(pod_ro->GetAttributes().ReadOnly);
  // The temporary stream closes at the end of the statement, so the text is written out before
  // pod-b reads it.
  std::ofstream(pod_a->GetPath() + "/file") << "written by a\n";
  // Both pods see one file system, which shows that they bind the same device mount.
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  // Opening a file for writing on a read-only mount fails, and the stream reports that through
  // good().
  EXPECT_FALSE(std::ofstream(pod_ro->GetPath() + "/x").good());
  // Only the pod's mount path is given, so the volume path has to be recovered from the node's
  // mounts; its space after the datastore name must survive.
  auto rebuilt = plugin_->ConstructVolumeSpec("data", pod_a->GetPath());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.status().message();
  EXPECT_EQ(rebuilt->Volume->VolumeSource.VsphereVolume->VolumePath, vmdk);

  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-a"))->TearDown().ok());
  // Taking down pod-a must leave the device mount and the other binds alone.
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-b"))->TearDown().ok());
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-ro"))->TearDown().ok());
  // With no bind left, the device mount may go; unmounting it earlier would pull the disk from
  // under a running pod.
  EXPECT_TRUE(plugin_->GetDeviceMountRefs(global)->empty());
  auto detacher = *plugin_->NewDetacher();
  ASSERT_TRUE(detacher->UnmountDevice(global).ok());
  // The fixture holds the plug-in as an attachable one, so its deleting side is reached by a cast.
  auto deleter = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(spec);
  // Unmounted but still attached: the provider refuses, and the deleter must pass that error on in
  // a form callers recognise. The same deleter succeeds after the detach.
  EXPECT_TRUE(IsDeletedVolumeInUse(deleter->Delete()));
  // The device mount path names the disk as well as the volume name does.
  ASSERT_TRUE(detacher->Detach(global, kNode).ok());
  EXPECT_EQ(cloud_.calls.back(), "DetachDisk " + vmdk + " " + kNode);
  ASSERT_TRUE(detacher->Detach(vmdk, kNode).ok());  // detached already: no call
  EXPECT_EQ(cloud_.calls.back(), "DetachDisk " + vmdk + " " + kNode);
  cloud_.fail = "DiskIsAttached";  // an unknown state still detaches
  ASSERT_TRUE(detacher->Detach(vmdk, kNode).ok());
  // Three detaches but two provider calls: the first one, and the one made while the state was
  // unknown. The middle one found the disk gone and made none.
  EXPECT_EQ(std::count(cloud_.calls.begin(), cloud_.calls.end(), "DetachDisk " + vmdk + " " + kNode), 2);
  cloud_.fail.clear();
  ASSERT_TRUE(deleter->Delete().ok());
  EXPECT_FALSE(cloud_.disks.contains(vmdk));
}

// The bulk check answers for the vSphere specs only, and for every one of
// them; a failed provider answer gives no table. Waiting needs a device path
// and ends at its deadline, with no check before the first second.
TEST_F(VsphereTest, AttachmentChecksAndWaits) {
  // Builds a spec from an inline pod volume, the other of the two places GetVolumeSource reads.
  auto spec_of = [](const std::string& name, const std::string& vmdk) {
    v1::Volume v;
    v.Name = name;
    v.VolumeSource.VsphereVolume.emplace().VolumePath = vmdk;
    return std::make_shared<const Spec>(NewSpecFromVolume(v));
  };
  auto here = spec_of("here", "[ds] here.vmdk");
  auto gone = spec_of("gone", "[ds] gone.vmdk");
  // Has no vSphere source, so GetVolumeSource fails for it.
  v1::Volume plain;
  plain.Name = "other";
  auto other = std::make_shared<const Spec>(NewSpecFromVolume(plain));
  // Put in directly, without AttachDisk: the bulk check reads only this set, so the disk need not
  // exist in `disks`.
  cloud_.attached.insert({"[ds] here.vmdk", kNode});
  auto attacher = *plugin_->NewAttacher();
  base::testing::LogCapture log;
  auto table = attacher->VolumesAreAttached({here, other, gone}, kNode);
  ASSERT_TRUE(table.ok()) << table.status().message();
  // "gone" is present with false, while "other" is missing altogether: detached and not asked
  // about are different answers.
  EXPECT_EQ(*table, (std::map<const Spec*, bool>{{here.get(), true}, {gone.get(), false}}));
  EXPECT_TRUE(log.Has("Error getting volume (\"other\") source : Spec does not reference a VSphere volume type"));
  cloud_.fail = "DisksAreAttached";
  // The same specs got an answer before; now the provider's failure must come back as an error,
  // not as a table of false entries.
  EXPECT_FALSE(attacher->VolumesAreAttached({here, gone}, kNode).ok());
  cloud_.fail.clear();

  // The node directory is looked at before the spec is read: a check that
  // fails for another reason than a missing path is what comes back.
  std::ofstream(root_ + "/a-file") << "x";
  // The parent is a regular file, so the lookup fails with "Not a directory". The spec is one
  // without a vSphere source: if it were read first, its own error would come back instead.
  EXPECT_THAT(attacher->MountDevice(*other, "/dev/none", root_ + "/a-file/m").message(), HasSubstr("Not a directory"));

  EXPECT_EQ(attacher->WaitForAttach(*here, "", 30s).status().message(),
            "WaitForAttach failed for VMDK \"[ds] here.vmdk\": devicePath is empty.");
  // Raises the verbosity so that the level 5 "Checking VMDK" line would be captured; without it,
  // the last expectation would pass for any behaviour.
  base::testing::ScopedVerbosity v5(5);
  // One millisecond is shorter than the one second poll interval, so the deadline passes before
  // the first probe is due.
  auto late = attacher->WaitForAttach(*here, "/dev/disk/by-id/wwn-0xnone", 1ms);
  EXPECT_EQ(late.status().message(),
            "Could not find attached VMDK \"[ds] here.vmdk\". Timeout waiting for mount paths to be created.");
  EXPECT_FALSE(log.Has("Checking VMDK \"[ds] here.vmdk\" is attached"));
}

}  // namespace
}  // namespace unicorv::pkg::volume::vsphere_volume
