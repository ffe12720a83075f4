/*
 * Tests the plug-in from its plain name checks up to whole volume lifecycles. Plain TESTs cover
 * the value checks and the formatting decision, the latter with queued command outputs. The
 * fixture's tests run the Azure provider against loopback fakes and look for devices in a fake
 * /sys and /dev tree, while mounts and, in the lifecycle test, loop devices are real. The
 * lifecycle test depends on its order: attach, wait, device mount, pod binds, and then the same
 * steps undone from the last to the first.
 */
#include "pkg/volume/azure_dd/azure_dd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "pkg/cloudprovider/providers/azure/fake/bed.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/azure_dd/plugin.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/disk_provision.h"
#include "pkg/volume/util/testing/disk_node_bed.h"

// The tests below mount for real, loop devices and a tmpfs among them. A mount namespace of the
// test's own keeps those mounts out of the host's mount table.
UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::azure_dd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using util::testing::DiskNodeBed;
using util::testing::FakeNodeTree;
using util::testing::LoopDevice;

// The machine that the fake provider can attach disks to. The tests also spell its name out in the
// resource paths they read back.
constexpr char kNode[] = "node-1";

// The Azure provider against its loopback fakes, a node host under a
// temporary root (real mounts in this test's own mount namespace), and the
// plug-in looking at a fake /sys and /dev there.
class AzureDiskTest : public ::testing::Test {
 protected:
  // The provider is put on the host and the device tree is filled before the plug-in is made, so
  // every test starts with a host that has a cloud and with one disk that must be skipped.
  void SetUp() override {
    cloud_ = azure_.Make();
    ASSERT_TRUE(cloud_);
    host_->cloud = cloud_.get();
    // The machine's own disk at LUN 0 of host 2, named by /dev/disk/azure.
    ASSERT_TRUE(ScsiDevice("2:0:0:0", "sda", "Msft", "Virtual Disk").ok());
    // Read from /dev/disk/azure, "../../sda" leads to /dev/sda. This link is what marks sda as the
    // machine's own disk.
    ASSERT_TRUE(tree_->Link("/dev/disk/azure/root", "../../sda").ok());
    // Both scan files have to exist beforehand, since the rescan writes into the hosts it finds.
    // One test reads host3's file back.
    ASSERT_TRUE(tree_->WriteFile("/sys/class/scsi_host/host2/scan", "").ok());
    ASSERT_TRUE(tree_->WriteFile("/sys/class/scsi_host/host3/scan", "").ok());
    // The null runner becomes the real one, so lsblk, blkid and mkfs run for the loop devices. An
    // interval of 1 ms in place of the default 1 s keeps each WaitForAttach short.
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin({tree_->root(), nullptr, 1ms})}).ok());
    plugin_ = *host_->plugins().FindAttachablePluginByName(kPluginName);
  }
  void TearDown() override { EXPECT_TRUE(bed_.LeftHostUntouched().ok()); }

  // A SCSI device entry with its vendor and model (blank-padded, one line
  // each) and its block device name.
  base::Status ScsiDevice(const std::string& entry, const std::string& block, const std::string& vendor,
                          const std::string& model) {
    const std::string dir = "/sys/bus/scsi/devices/" + entry;
    // The blanks and the line end have to be trimmed by the finder before it can match "Msft" and
    // "Virtual Disk".
    UNICORV_RETURN_IF_ERROR(tree_->WriteFile(dir + "/vendor", vendor + "    \n"));
    UNICORV_RETURN_IF_ERROR(tree_->WriteFile(dir + "/model", model + "  \n"));
    // Writing a file and removing it again leaves an empty block directory: a SCSI entry that
    // exists but has no block device.
    if (block.empty()) return tree_->WriteFile(dir + "/block/.keep", "").ok() ? tree_->Remove(dir + "/block/.keep")
                                                                                : base::Internal("block dir");
    return tree_->WriteFile(dir + "/block/" + block + "/dev", "8:32\n");
  }

  // The serial number gives each claim of a test its own volume name, pvc-1, pvc-2 and so on, so
  // that their disk names differ as well.
  base::Result<v1::PersistentVolume> Provision(const std::string& size, std::map<std::string, std::string> params,
                                               std::vector<std::string> modes = {}) {
    return DiskNodeBed::Provision(
        *plugin_, {size, std::move(params), std::move(modes), "data-web-0", "pvc-" + std::to_string(++serial_), "c1"});
  }

  // Declared first because root_, tree_ and host_ below refer into it. Members are built in the
  // order of declaration, so moving it down would leave them referring to an object not yet made.
  DiskNodeBed bed_{"azure_dd_test"};
  const std::string& root_ = bed_.root();
  const FakeNodeTree* tree_ = &bed_.tree();
  testing::FakeVolumeHost* host_ = &bed_.host();
  int serial_ = 0;
  cloudprovider::azure::fake::Bed azure_;
  // Declared after azure_, so it is destroyed before the fakes it talks to. The host holds a plain
  // pointer to it, set in SetUp.
  std::unique_ptr<azure::Cloud> cloud_;
  std::shared_ptr<AttachableVolumePlugin> plugin_;
};

// Runs the three checks through one table. They accept exact spelling alone, an empty value gives
// the default, and an error names the value and lists the choices in sorted order.
TEST(AzureDiskNames, AcceptedValuesAndCase) {
  struct Case {
    std::function<base::Result<std::string>(const std::string&)> fn;
    // An empty error means that the call must succeed and return out. Otherwise the whole message
    // is compared, not just a part of it.
    std::string in, out, error;
  };
  for (const auto& c : std::vector<Case>{
           {NormalizeKind, "", "Dedicated", ""},
           {NormalizeKind, "managed", "", "azureDisk - managed is not supported disk kind. Supported values are "
                                          "[Dedicated Managed Shared]"},
           {NormalizeKind, StrFirstLetterToUpper("managed"), "Managed", ""},
           {NormalizeStorageAccountType, "", "Standard_LRS", ""},
           {NormalizeStorageAccountType, "Standard_GRS", "", "azureDisk - Standard_GRS is not supported "
                                                             "sku/storageaccounttype. Supported values are "
                                                             "[Premium_LRS Standard_LRS]"},
           {NormalizeCachingMode, "", "ReadWrite", ""},
           {NormalizeCachingMode, "readonly", "", "azureDisk - readonly is not supported cachingmode. Supported "
                                                  "values are [None ReadOnly ReadWrite]"},
       }) {
    SCOPED_TRACE(c.in);
    auto got = c.fn(c.in);
    if (c.error.empty()) {
      EXPECT_EQ(*got, c.out);
    } else {
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
  // A single letter stays as it is, so a kind given as "m" is not turned into "M" on its way to
  // the check.
  EXPECT_EQ(StrFirstLetterToUpper("m"), "m");
  EXPECT_EQ(StrFirstLetterToUpper("sHARED"), "SHARED");
}

// Formatting destroys what a disk holds, so the table is mostly about when it must not happen: a
// type seen by either probe, a type on a partition, or a probe that fails.
TEST(AzureDiskNode, FormatsOnlyABlankDevice) {
  using pkg::util::exec::FakeExec;
  using pkg::util::exec::FakeOutput;
  // A device lsblk sees as blank is confirmed by blkid (exit 2: no
  // signature) before it is formatted.
  struct Case {
    std::string name, lsblk, fstype;
    int lsblk_exit;
    std::string blkid;  // asked only when lsblk sees no type
    int blkid_exit;
    // The number of probe commands expected, which is also the index of the mkfs call when there
    // is one.
    size_t probes;                  // lsblk, then blkid
    std::vector<std::string> mkfs;  // empty: none run
  };
  // In the case with partitions the first line, for the disk itself, is blank and a later line
  // says ext4. The output must be judged as a whole, or a partitioned disk would be formatted. The
  // case with exit code 1 shows that empty output from a failed lsblk does not count as blank.
  for (const auto& c : std::vector<Case>{
           {"blank, default type", "\n", "", 0, "", 2, 2,
            {"mkfs.ext4", "-E", "lazy_itable_init=0,lazy_journal_init=0", "-F", "/dev/sdc"}},
           {"blank, xfs", "  \n", "xfs", 0, "", 2, 2, {"mkfs.xfs", "/dev/sdc"}},
           {"blank to lsblk, a file system to blkid", "\n", "", 0, "ext4\n", 0, 2, {}},
           {"has a file system", "ext4\n", "", 0, "", 0, 1, {}},
           {"has partitions", "\next4\n\n", "", 0, "", 0, 1, {}},
           {"probe fails", "", "", 1, "", 0, 1, {}},
       }) {
    SCOPED_TRACE(c.name);
    // The outputs are queued for lsblk, blkid and mkfs in that order. Cases that stop early leave
    // the rest unused.
    FakeExec runner({FakeOutput(c.lsblk, c.lsblk_exit), FakeOutput(c.blkid, c.blkid_exit), FakeOutput("")});
    base::testing::LogCapture log;
    FormatIfNotFormatted(runner, "/dev/sdc", c.fstype);
    // A blank disk takes 2 probes and 1 mkfs, so 3 calls. A disk on which lsblk sees a file system
    // takes 1 call and nothing more.
    ASSERT_EQ(runner.calls().size(), c.probes + (c.mkfs.empty() ? 0 : 1));
    EXPECT_EQ(runner.calls()[0].name, "lsblk");
    if (c.probes > 1) EXPECT_EQ(runner.calls()[1].name, "blkid");
    if (c.mkfs.empty()) continue;
    // Joins the program's name and its arguments into one list, so that the command is compared as
    // a whole, order included.
    std::vector<std::string> argv{runner.calls()[c.probes].name};
    argv.insert(argv.end(), runner.calls()[c.probes].args.begin(), runner.calls()[c.probes].args.end());
    EXPECT_EQ(argv, c.mkfs);
    // The format line names the arguments as a plain list.
    std::string args;
    for (size_t i = 1; i < c.mkfs.size(); ++i) args += (i > 1 ? " " : "") + c.mkfs[i];
    // substr(5) drops "mkfs." from the program's name, so "mkfs.ext4" gives the type "ext4" that
    // the log line must name.
    EXPECT_TRUE(log.Has("azureDisk - Disk \"/dev/sdc\" appears to be unformatted, attempting to format as type: \"" +
                        c.mkfs[0].substr(5) + "\" with options: [" + args + "]"))
        << ::testing::PrintToString(log.Lines());
  }
}

// A provider that cannot answer the attachment check: the failure line
// names the disks as a plain list and the error comes back.
TEST_F(AzureDiskTest, AFailedAttachmentCheckNamesTheDisks) {
  // Builds an inline volume whose disk name equals the given name, since that name is what the log
  // line lists.
  auto disk_spec = [](const std::string& name) {
    v1::Volume v;
    v.Name = name;
    auto& d = v.VolumeSource.AzureDisk.emplace();
    d.DiskName = name;
    d.DataDiskURI = "https://store.blob/vhds/" + name + ".vhd";
    return std::make_shared<const Spec>(NewSpecFromVolume(v));
  };
  auto attacher = *plugin_->NewAttacher();
  // The Cloud object lives on and only its endpoint goes, so the failure comes from the attachment
  // query itself and not from a missing provider.
  azure_.fake.reset();  // the provider's endpoint is gone
  base::testing::LogCapture log;
  EXPECT_FALSE(attacher->VolumesAreAttached({disk_spec("d1"), disk_spec("d2")}, kNode).ok());
  // The match stops at "err=", as the rest is whatever the failed connection reports.
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(
                               std::string("azureDisk - Error checking if volumes ([d1 d2]) are attached to current node (\"") +
                               kNode + "\"). err=")));
}

// Fills the tree with entries that each miss one condition, next to two that fit, and checks which
// device a LUN leads to.
TEST_F(AzureDiskTest, FindsTheDiskAtItsLunAndSkipsTheMachinesOwn) {
  const std::string& node_root = tree_->root();
  // This and the next two entries are not of the form host:channel:target:LUN with a number at the
  // end. They must be passed over without spoiling the search for the others.
  ASSERT_TRUE(ScsiDevice("host3", "", "x", "y").ok());
  ASSERT_TRUE(ScsiDevice("target3:0:0", "", "x", "y").ok());
  ASSERT_TRUE(ScsiDevice("3:0:0:x", "sdz", "Msft", "Virtual Disk").ok());
  // Has the same LUN 0 as the machine's own disk at 2:0:0:0, so a search by LUN alone would not
  // tell the two apart.
  ASSERT_TRUE(ScsiDevice("3:0:0:0", "sdc", "Msft", "Virtual Disk").ok());
  ASSERT_TRUE(ScsiDevice("3:0:0:12", "sdd", "Msft", "Virtual Disk").ok());
  // The LUN and the model fit but the vendor does not, so LUN 5 must give nothing.
  ASSERT_TRUE(ScsiDevice("3:0:0:5", "sde", "Other", "Virtual Disk").ok());
  ASSERT_TRUE(ScsiDevice("3:0:0:6", "", "Msft", "Virtual Disk").ok());
  // A second disk at LUN 12, on another host, to show which of two matches is taken.
  ASSERT_TRUE(ScsiDevice("4:0:0:12", "sdf", "Msft", "Virtual Disk").ok());
  ASSERT_TRUE(ScsiDevice("3:0:0: 7", "sdg", "Msft", "Virtual Disk").ok());  // a blank is no LUN
  {
    const int verbosity = base::Verbosity();
    // The line with the machine's own disks is written at a high verbosity. The old level is put
    // back before the checks, so that later tests do not inherit it.
    base::SetVerbosity(12);
    base::testing::LogCapture log;
    ASSERT_TRUE(tree_->Link("/dev/disk/azure/resource", "../../sdb").ok());
    // The resource disk is listed ahead of the root disk. The links are enough for this: no SCSI
    // entry was made for sdb.
    EXPECT_EQ(ListAzureDiskPath(node_root), (std::vector<std::string>{"sdb", "sda"}));
    base::SetVerbosity(verbosity);
    EXPECT_TRUE(log.Has("Azure sys disks paths: [sdb sda]")) << ::testing::PrintToString(log.Lines());
    // Removed again so that the searches below have just sda to skip.
    ASSERT_TRUE(tree_->Remove("/dev/disk/azure/resource").ok());
  }
  EXPECT_EQ(ListAzureDiskPath(node_root), (std::vector<std::string>{"sda"}));
  EXPECT_EQ(FindDiskByLun(0, node_root), tree_->Path("/dev/sdc"));  // 2:0:0:0 is the machine's own
  // With an empty list of disks to skip, the same search returns sda. This shows that it is the
  // list that keeps FindDiskByLun from the machine's own disk.
  EXPECT_EQ(FindDiskByLunWithConstraint(0, node_root, {}), tree_->Path("/dev/sda"));
  EXPECT_EQ(FindDiskByLun(12, node_root), tree_->Path("/dev/sdd"));  // the first entry wins
  EXPECT_EQ(FindDiskByLun(5, node_root), "");                         // not a virtual disk
  EXPECT_EQ(FindDiskByLun(6, node_root), "");                         // no block device
  EXPECT_EQ(FindDiskByLun(7, node_root), "");
  // A root without any tree gives an empty result like any other miss, and no exception.
  EXPECT_EQ(FindDiskByLun(0, node_root + "/nowhere"), "");
  ScsiHostRescan(node_root);
  // "- - -" is the kernel's wildcard for the channel, target and LUN, so the host looks for
  // devices everywhere.
  EXPECT_EQ(DiskNodeBed::ReadLine(tree_->Path("/sys/class/scsi_host/host3/scan")), "- - -");
}

TEST_F(AzureDiskTest, SpecsPathsAndTheProviderCheck) {
  // GetAccessModes belongs to the persistent volume interface, and the fixture keeps the plug-in
  // as an attachable one.
  auto pdm = std::dynamic_pointer_cast<PersistentVolumePlugin>(plugin_);
  EXPECT_EQ(pdm->GetAccessModes(), (std::vector<std::string>{"ReadWriteOnce"}));
  const std::string mounts = root_ + "/corvlet/plugins/corvane.internal/azure-disk/mounts/";
  // Two spellings of one URI must share a directory, whereas the volume name further down keeps
  // its capitals.
  EXPECT_EQ(MakeGlobalPDPath(host_, "HTTPS://A/B.vhd", false), MakeGlobalPDPath(host_, "https://a/b.vhd", false));
  EXPECT_EQ(MakeGlobalPDPath(host_, "u", true), mounts + "m" + azure::MakeCRC32("u"));
  EXPECT_EQ(MakeGlobalPDPath(host_, "u", false), mounts + "b" + azure::MakeCRC32("u"));

  v1::Volume pod_vol;
  pod_vol.Name = "v";
  pod_vol.VolumeSource.AzureDisk.emplace().DataDiskURI = "https://Acct/Disk.vhd";
  EXPECT_EQ(*plugin_->GetVolumeName(NewSpecFromVolume(pod_vol)), "https://Acct/Disk.vhd");  // as written
  v1::Volume other;
  other.Name = "o";
  EXPECT_FALSE(plugin_->CanSupport(NewSpecFromVolume(other)));
  EXPECT_EQ(plugin_->GetVolumeName(NewSpecFromVolume(other)).status().message(),
            "azureDisk - Spec does not reference an Azure disk volume type");
  // A spec rebuilt on the node has no kind: its mount is the named directory.
  v1::Volume rebuilt;
  rebuilt.Name = "r";
  rebuilt.VolumeSource.AzureDisk.emplace().DataDiskURI = "m42";
  auto attacher = *plugin_->NewAttacher();
  EXPECT_EQ(*attacher->GetDeviceMountPath(NewSpecFromVolume(rebuilt)), mounts + "m42");
  // This would name the parent of "mounts". As the rebuilt spec has no kind, its URI is used as a
  // path element without hashing, so it has to be refused.
  rebuilt.VolumeSource.AzureDisk->DataDiskURI = "..";
  EXPECT_FALSE(attacher->GetDeviceMountPath(NewSpecFromVolume(rebuilt)).ok());
  // The parser must not trim or guess: a prefix, a blank on either side and an empty text are each
  // an error that repeats the text it was given.
  for (const char* bad : {"lun1", " 1", "1 ", ""}) {
    EXPECT_THAT(attacher->WaitForAttach(NewSpecFromVolume(pod_vol), bad, 1s).status().message(),
                HasSubstr(std::string("expect device path as a lun number, instead got: ") + bad))
        << bad;
  }
  // No device is at LUN 9. The pause is the shorter of 1 ms and 10 minutes, so the call fails
  // almost at once, though the message speaks of a time-out.
  auto waited = attacher->WaitForAttach(NewSpecFromVolume(pod_vol), "9", 10min);
  EXPECT_THAT(waited.status().message(), HasSubstr("WaitForAttach failed within timeout node"));

  auto detacher = *plugin_->NewDetacher();
  EXPECT_FALSE(detacher->Detach("", kNode).ok());
  EXPECT_TRUE(detacher->Detach("https://a/b.vhd", "ghost").ok());  // no machine: nothing to detach
  // The pod's directory was never made, and tearing down a path that does not exist is a success.
  EXPECT_TRUE((*plugin_->NewUnmounter("v", "no-such-pod"))->TearDown().ok());

  // A second host with no cloud set. The plug-in still loads there, and the missing provider shows
  // when an attacher is asked for.
  testing::FakeVolumeHost bare(root_ + "/bare", &bed_.mounter());
  ASSERT_TRUE(bare.InitPlugins({ProbeVolumePlugin({"", nullptr, 1ms})}).ok());
  auto no_cloud = (*bare.plugins().FindAttachablePluginByName(kPluginName))->NewAttacher();
  EXPECT_THAT(no_cloud.status().message(),
              HasSubstr("AzureDisk -  failed to get Azure Cloud Provider. GetCloudProvider returned <nil> instead"));
}

// The node's own failures name the step that failed; a failed pod bind
// leaves no pod directory and returns the mount's own error.
TEST_F(AzureDiskTest, NodeMountFailuresNameTheirStep) {
  // A regular file used as a parent directory makes stat fail with something other than not found,
  // which stops MountDevice at its first check.
  std::ofstream(root_ + "/a-file") << "";
  ASSERT_TRUE(fs::is_regular_file(root_ + "/a-file"));
  // Below a link that leads nowhere, stat reports not found, so MountDevice goes on and it is the
  // mkdir that fails.
  fs::create_directory_symlink(root_ + "/nowhere", root_ + "/dangling");
  v1::Volume vol;
  vol.Name = "v";
  auto& src = vol.VolumeSource.AzureDisk.emplace();
  src.DiskName = "disk-1";
  src.DataDiskURI = "https://acct/disk-1";
  // With a kind set, the device directory is hashed from the URI and the URI need not be a valid
  // path element.
  src.Kind = "Managed";
  const Spec spec = NewSpecFromVolume(vol);
  auto attacher = *plugin_->NewAttacher();
  struct Case {
    std::string mount_path, want;
  } cases[] = {
      {root_ + "/a-file/m", "azureDisk - mountDevice:IsLikelyNotMountPoint failed with stat "},
      {root_ + "/dangling/m", "azureDisk - mountDevice:CreateDirectory failed with mkdir "},
      {root_ + "/blank/m", "azureDisk - mountDevice:FormatAndMount failed with "},
      {root_ + "/full/m", "and clean up failed with :remove "},  // a file in it: not removed
  };
  // The file placed in this directory blocks its removal, so the clean-up fails after the mount
  // has. In the "/blank/m" case the clean-up succeeds and the message names the mount alone.
  fs::create_directories(root_ + "/full/m");
  std::ofstream(root_ + "/full/m/kept") << "";
  for (const auto& c : cases) {
    EXPECT_THAT(attacher->MountDevice(spec, root_ + "/no-device", c.mount_path).message(), HasSubstr(c.want))
        << c.mount_path;
  }
  // The directory comes first: made even for a spec the mount then refuses.
  EXPECT_EQ(attacher->MountDevice(Spec{}, root_ + "/no-device", root_ + "/no-source/m").message(),
            "azureDisk - Spec does not reference an Azure disk volume type");
  EXPECT_TRUE(fs::is_directory(root_ + "/no-source/m"));

  // No MountDevice was run for this spec's own directory, so the bind has no source. Its clean-up
  // completes, which is why the error comes back without the plug-in's prefix.
  auto pod = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-f"), {});
  auto set = pod->SetUp(std::nullopt);  // the node mount is missing
  EXPECT_FALSE(set.ok());
  EXPECT_THAT(set.message(), ::testing::Not(HasSubstr("azureDisk")));
  EXPECT_FALSE(fs::exists(pod->GetPath()));

  {
    // A pod directory that cannot be checked, and one that cannot be made,
    // are told in this plug-in's words.
    base::testing::LogCapture log;
    auto unchecked = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-g"), {});
    // The parent of the pod's directory is made a regular file, so the check fails with an error
    // that is not kNotFound and is therefore logged.
    const fs::path g = fs::path(unchecked->GetPath()).parent_path();
    fs::create_directories(g.parent_path());
    std::ofstream(g) << "";
    EXPECT_FALSE(unchecked->SetUp(std::nullopt).ok());
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(
                                 "azureDisk - cannot validate mount point for disk disk-1 on  " + unchecked->GetPath() + " ")));
    // The shared code has its own wording for this failure, which must not appear beside the
    // plug-in's.
    EXPECT_FALSE(log.Has("cannot validate mount point: " + unchecked->GetPath()));
    auto unmade = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-h"), {});
    const fs::path h = fs::path(unmade->GetPath()).parent_path();
    fs::create_directories(h.parent_path());
    // A dangling link in place of the parent lets the check pass as not found, which is not
    // logged, and makes the mkdir fail.
    fs::create_directory_symlink(root_ + "/nowhere", h);
    EXPECT_FALSE(unmade->SetUp(std::nullopt).ok());
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(
                                 "azureDisk - mkdir failed on disk disk-1 on dir: " + unmade->GetPath() + " (")));
  }

  auto gone = *plugin_->NewUnmounter("v", "pod-f");
  // An ordinary directory with a file in it: there is nothing to unmount, and the removal fails
  // because it is not empty.
  fs::create_directories(gone->GetPath());
  std::ofstream(gone->GetPath() + "/left") << "";
  ASSERT_TRUE(fs::is_regular_file(gone->GetPath() + "/left"));
  EXPECT_THAT(gone->TearDown().message(),
              HasSubstr("azureDisk - TearDownAt: " + gone->GetPath() + " failed to do os.Remove "));
  // Unmounted but not removable (a file below the mount): the removal's own
  // error, not the words of a directory that held no mount.
  auto over = *plugin_->NewUnmounter("v", "pod-f");
  // The tmpfs hides the file but does not remove it. After the unmount the file is back in view,
  // and the removal of the directory fails on it.
  ASSERT_TRUE(bed_.mounter().Mount("tmpfs", over->GetPath(), "tmpfs", {}).ok());
  const auto left_below = over->TearDown();
  EXPECT_EQ(left_below.message(), "remove " + over->GetPath() + ": Directory not empty");
  // The unmount itself took effect, although the tear-down as a whole failed.
  EXPECT_TRUE(*bed_.mounter().IsLikelyNotMountPoint(over->GetPath()));
  // With the file gone the same unmounter succeeds, so a failed tear-down can be tried again.
  fs::remove(gone->GetPath() + "/left");
  EXPECT_TRUE(gone->TearDown().ok());
  EXPECT_FALSE(fs::exists(gone->GetPath()));
}

// Checks class parameters by what ends up in the volume or in the error. Each volume that was made
// is deleted again through its own spec, which shows that the recorded kind and URI are enough to
// find the disk.
TEST_F(AzureDiskTest, ProvisioningParameters) {
  struct Case {
    std::string name, size;
    std::map<std::string, std::string> params;
    // An empty error means that a volume is expected, described by the fields after it. The
    // failing cases stop at error and leave those fields at their defaults.
    std::string error, capacity, kind, uri_part, fstype = "ext4";
  };
  // Sizes are rounded up to whole GiB: 1.5Gi gives 2Gi, and 100M, less than one GiB, gives 1Gi.
  // Parameter keys may be in any case, as may the kind's first letter and the file system, while
  // the SKU and caching mode must be spelled exactly.
  for (const auto& c : std::vector<Case>{
           {"managed, mixed-case keys", "1.5Gi", {{"Kind", "managed"}, {"SKUName", "Premium_LRS"}}, "", "2Gi",
            "Managed", "Microsoft.Compute/disks/c1-dynamic-"},
           {"no kind: a dedicated account", "100M", {{"fstype", "XFS"}}, "", "1Gi", "Dedicated", ".blob.core.windows.net/",
            "xfs"},
           {"named account", "1Gi", {{"storageaccount", "acct1"}, {"location", "westus"}}, "", "1Gi", "Dedicated",
            "https://acct1.blob.core.windows.net/vhds/c1-dynamic-"},
           {"shared ignores the account", "1Gi", {{"kind", "Shared"}, {"storageaccount", "x"}, {"location", "y"}}, "",
            "1Gi", "Shared", ".blob.core.windows.net/"},
           {"sku case", "1Gi", {{"skuname", "premium_lrs"}}, "premium_lrs is not supported sku/storageaccounttype"},
           {"one-letter kind", "1Gi", {{"kind", "m"}}, "m is not supported disk kind"},
           {"caching case", "1Gi", {{"cachingmode", "readonly"}}, "readonly is not supported cachingmode"},
           {"unknown key", "1Gi", {{"zone", "1"}}, "AzureDisk - invalid option zone in storage class"},
           {"only a location", "1Gi", {{"location", "westus"}}, "location(westus) and account() must be both empty"},
           // One GiB more than the provider's int holds would wrap to 1.
           {"past the provider's int", "4294967297Gi", {{"kind", "Managed"}},
            "requested size 4294967297 GiB is larger than the 2147483647 GiB an Azure data disk can be"},
       }) {
    SCOPED_TRACE(c.name);
    auto pv = Provision(c.size, c.params);
    if (!c.error.empty()) {
      // Asserted before the message is read, so that a volume made by mistake ends the test here.
      ASSERT_FALSE(pv.ok());
      EXPECT_THAT(pv.status().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    EXPECT_EQ(pv->Spec.Capacity.at("storage").String(), c.capacity);
    EXPECT_EQ(pv->Spec.AccessModes, (std::vector<std::string>{"ReadWriteOnce"}));
    EXPECT_EQ(pv->ObjectMeta.Annotations, (std::map<std::string, std::string>{
                                              {"corvane.internal/createdby", "azure-disk-dynamic-provisioner"}}));
    EXPECT_TRUE(pv->ObjectMeta.Labels.empty());
    const auto& src = *pv->Spec.PersistentVolumeSource.AzureDisk;
    EXPECT_EQ(src.DiskName, "c1-dynamic-" + pv->ObjectMeta.Name);
    EXPECT_EQ(*src.Kind, c.kind);
    EXPECT_EQ(*src.FSType, c.fstype);
    EXPECT_EQ(*src.CachingMode, "ReadWrite");
    // Provisioning leaves the field unset, so whether the volume is read-only is decided by the
    // spec that uses it.
    EXPECT_FALSE(src.ReadOnly.has_value());
    EXPECT_THAT(src.DataDiskURI, HasSubstr(c.uri_part));
    // Deleting belongs to another interface of the same plug-in, hence the cast.
    auto deleter = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(
        NewSpecFromPersistentVolume(std::make_shared<const v1::PersistentVolume>(*pv), false));
    EXPECT_TRUE(deleter->Delete().ok());
  }
  EXPECT_THAT(Provision("1Gi", {}, {"ReadWriteMany"}).status().message(), HasSubstr("invalid AccessModes"));
  EXPECT_THAT(Provision("1Gi", {}, {"ReadWriteOnce", "ReadWriteOnce"}).status().message(),
              HasSubstr("multiple access modes are not supported"));
  // The full name would have 70 + 1 + 40 = 111 characters against a limit of 75. The volume's name
  // is kept whole, as it is what makes the disk name unique, and the prefix is cut to 75 - 1 - 40
  // = 34.
  const std::string long_name = util::DynamicDiskName(std::string(70, 'c'), std::string(40, 'p'), 75);
  EXPECT_EQ(long_name, std::string(34, 'c') + "-" + std::string(40, 'p'));
}

TEST_F(AzureDiskTest, AttachesAtTheNextLunOncePerMachine) {
  auto pv = Provision("1Gi", {{"kind", "Managed"}});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  const Spec spec = NewSpecFromPersistentVolume(std::make_shared<const v1::PersistentVolume>(*pv), false);
  // Another disk is put at LUN 0 through the provider directly, so the plug-in has to find that 0
  // is taken and use 1.
  ASSERT_TRUE(cloud_->AttachDisk(false, "other", "https://x/other.vhd", kNode, 0, "None").ok());
  auto attacher = *plugin_->NewAttacher();
  EXPECT_EQ(*attacher->Attach(spec, kNode), "1");
  EXPECT_EQ(*attacher->Attach(spec, kNode), "1");  // attached already: its LUN
  // A managed disk is attached by its resource id. The lifecycle test below finds a blob disk
  // attached by "vhd" and "uri" instead.
  EXPECT_THAT(azure_.fake->Get("Microsoft.Compute/virtualMachines/node-1"), HasSubstr(R"("managedDisk":{"id":)"));
  EXPECT_FALSE(attacher->Attach(spec, "ghost").ok());
  // Two attaches to one machine at once take different LUNs.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to its own element and needs no lock.
  std::vector<std::string> luns(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Each thread changes its own copy. The name and the URI must differ, or the attach would
      // find the disk already there and return that LUN.
      v1::PersistentVolume p = *pv;
      p.ObjectMeta.Name = "p" + std::to_string(i);
      p.Spec.PersistentVolumeSource.AzureDisk->DiskName = "d" + std::to_string(i);
      p.Spec.PersistentVolumeSource.AzureDisk->DataDiskURI = "https://x/d" + std::to_string(i) + ".vhd";
      p.Spec.PersistentVolumeSource.AzureDisk->Kind = "Shared";
      auto got = attacher->Attach(NewSpecFromPersistentVolume(std::make_shared<const v1::PersistentVolume>(p), false), kNode);
      // A failure leaves its message in the slot, so that it shows up in the comparison after the
      // join.
      luns[i] = got.ok() ? *got : got.status().message();
    });
  }
  for (auto& t : threads) t.join();
  // LUNs 0 and 1 are in use, so four attaches get 2 to 5. Which thread gets which is open, hence
  // the sets; a LUN given twice would leave fewer than four members.
  EXPECT_EQ(std::set<std::string>(luns.begin(), luns.end()), (std::set<std::string>{"2", "3", "4", "5"}));
}

// Provision, attach, find the device at its LUN, format it, mount it once
// for the node, two pods, tear down one by one, unmount, detach, delete;
// then a read-only claim whose mounts refuse writes.
TEST_F(AzureDiskTest, VolumeLifecycleOnLoopDevices) {
  auto pv = Provision("1Gi", {{"kind", "Managed"}});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  const Spec spec = NewSpecFromPersistentVolume(std::make_shared<const v1::PersistentVolume>(*pv), false);
  const std::string uri = *plugin_->GetVolumeName(spec);

  auto attacher = *plugin_->NewAttacher();
  auto lun = attacher->Attach(spec, kNode);
  ASSERT_TRUE(lun.ok()) << lun.status().message();
  // The machine's own disk at LUN 0 hangs on another SCSI host and does not count among its data
  // disks.
  EXPECT_EQ(*lun, "0");
  // The answer is keyed by the address of the Spec, so the lookups below must use this same
  // object.
  auto shared_spec = std::make_shared<const Spec>(spec);
  EXPECT_TRUE(attacher->VolumesAreAttached({shared_spec}, kNode)->at(shared_spec.get()));
  {
    const int verbosity = base::Verbosity();
    base::SetVerbosity(2);
    base::testing::LogCapture log;
    auto none = std::make_shared<const Spec>();  // no Azure disk in it
    // The known disk is asked about on a node it is not attached to, together with a spec that
    // holds no disk. The first must come back as false, the second must be absent, and the call as
    // a whole still succeeds.
    auto answer = attacher->VolumesAreAttached({shared_spec, none}, "node-0");
    base::SetVerbosity(verbosity);
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_FALSE(answer->at(shared_spec.get()));
    EXPECT_FALSE(answer->contains(none.get()));
    const std::string disk = shared_spec->PersistentVolume->Spec.PersistentVolumeSource.AzureDisk->DiskName;
    EXPECT_TRUE(log.Has("azureDisk - VolumesAreAttached: check volume \"" + disk + "\" (specName: \"" +
                        shared_spec->Name() + "\") is no longer attached"));
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith("azureDisk - Error getting volume (\"\") source : ")));
  }

  // A loop device without a file system, so that the wait has something to format.
  auto loop = LoopDevice::Create(root_, 32, false);
  ASSERT_TRUE(loop.ok()) << loop.status().message();
  ASSERT_TRUE(ScsiDevice("3:0:0:0", "sdc", "Msft", "Virtual Disk").ok());
  // The fake /dev/sdc leads to the loop device, so formatting and mounting by the path that was
  // found reach a real block device.
  ASSERT_TRUE(tree_->Link("/dev/sdc", (*loop)->device()).ok());
  auto found = attacher->WaitForAttach(spec, *lun, 30s);
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(*found, tree_->Path("/dev/sdc"));
  // Asks the loop device itself, which shows that mkfs wrote to it through the link.
  auto fstype = util::testing::Run({"blkid", "-o", "value", "-s", "TYPE", (*loop)->device()});
  EXPECT_EQ(fstype.ok() ? *fstype : fstype.status().message(), "ext4\n");

  const std::string global = *attacher->GetDeviceMountPath(spec);
  EXPECT_EQ(global, MakeGlobalPDPath(host_, uri, true));
  ASSERT_TRUE(attacher->MountDevice(spec, *found, global).ok());
  // A second mount at the same place must change nothing and still succeed.
  ASSERT_TRUE(attacher->MountDevice(spec, *found, global).ok());  // mounted already
  auto pod_a = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-a"), {});
  auto pod_b = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-b"), {});
  EXPECT_EQ(pod_a->GetAttributes().SupportsSELinux, true);
  EXPECT_TRUE(pod_a->GetAttributes().Managed) << "a writable disk's ownership is the agent's to set";
  {
    // Only the set-up that binds says it attempts a mount.
    const int verbosity = base::Verbosity();
    base::SetVerbosity(4);
    base::testing::LogCapture log;
    ASSERT_TRUE(pod_a->SetUp(std::nullopt).ok());
    ASSERT_TRUE(pod_a->SetUp(std::nullopt).ok());  // mounted already: nothing to do
    base::SetVerbosity(verbosity);
    const std::string disk = spec.PersistentVolume->Spec.PersistentVolumeSource.AzureDisk->DiskName;
    const auto lines = log.Lines();
    // The bind was made by the first SetUp, so the attempt is logged once, while the success line
    // below appears for both calls.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "azureDisk - Attempting to mount " + disk + " on " + pod_a->GetPath()),
              1)
        << ::testing::PrintToString(lines);
    // Success is told once per set-up in the plug-in's words, not also in
    // the shared ones.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "azureDisk - successfully mounted disk " + disk + " on " + pod_a->GetPath()),
              2);
    EXPECT_FALSE(log.Has("Successfully mounted " + pod_a->GetPath())) << ::testing::PrintToString(lines);
  }
  ASSERT_TRUE(pod_b->SetUp(std::nullopt).ok());
  EXPECT_EQ(fs::status(pod_a->GetPath()).type(), fs::file_type::directory);
  std::ofstream(pod_a->GetPath() + "/file") << "written by a\n";
  // Both pods bind the same device mount, so what one writes the other reads.
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  // Uses nothing but the pod's mount path. The spec it gives has a directory name for a URI and no
  // kind, and must still lead to the same device directory.
  auto rebuilt = plugin_->ConstructVolumeSpec("data", pod_a->GetPath());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.status().message();
  EXPECT_EQ(rebuilt->Volume->VolumeSource.AzureDisk->DataDiskURI, fs::path(global).filename().string());
  EXPECT_FALSE(rebuilt->Volume->VolumeSource.AzureDisk->Kind.has_value());
  EXPECT_EQ(*attacher->GetDeviceMountPath(*rebuilt), global);
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-a"))->TearDown().ok());
  EXPECT_FALSE(fs::exists(pod_a->GetPath()));
  // Taking one pod down must leave the other pod's bind, and the device mount under it, in place.
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-b"))->TearDown().ok());
  // With no binds left on the device directory it can be unmounted, and the unmount comes before
  // the detach.
  EXPECT_TRUE(plugin_->GetDeviceMountRefs(global)->empty());
  auto detacher = *plugin_->NewDetacher();
  ASSERT_TRUE(detacher->UnmountDevice(global).ok());
  EXPECT_FALSE(fs::exists(global));
  ASSERT_TRUE(detacher->Detach(uri, kNode).ok());
  EXPECT_FALSE(attacher->VolumesAreAttached({shared_spec}, kNode)->at(shared_spec.get()));
  auto deleter = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(spec);
  ASSERT_TRUE(deleter->Delete().ok());
  // The fake answers with an empty text for a resource it does not have, so the disk is gone at
  // the provider too.
  EXPECT_EQ(azure_.fake->Get("Microsoft.Compute/disks/" + pv->Spec.PersistentVolumeSource.AzureDisk->DiskName), "");

  // A read-only claim on a shared blob disk: the wait does not format its
  // device; the device mount stays writable and only the pod's bind is
  // read-only, so a writable pod of the node beside it still writes.
  auto ro_pv = Provision("1Gi", {{"kind", "Shared"}});
  ASSERT_TRUE(ro_pv.ok()) << ro_pv.status().message();
  EXPECT_EQ(*ro_pv->Spec.PersistentVolumeSource.AzureDisk->Kind, "Shared");
  auto ro_pv_ptr = std::make_shared<const v1::PersistentVolume>(*ro_pv);
  // The flag true makes the claim read-only through the spec. The volume itself does not say so,
  // and a writable spec can be built from the same volume further down.
  const Spec ro = NewSpecFromPersistentVolume(ro_pv_ptr, true);
  auto ro_lun = attacher->Attach(ro, kNode);
  ASSERT_TRUE(ro_lun.ok()) << ro_lun.status().message();
  EXPECT_THAT(azure_.fake->Get("Microsoft.Compute/virtualMachines/node-1"), HasSubstr(R"("vhd":{"uri":)"));
  ASSERT_TRUE(ScsiDevice("3:0:0:" + *ro_lun, "sdd", "Msft", "Virtual Disk").ok());
  auto blank = LoopDevice::Create(root_, 32, false);
  ASSERT_TRUE(blank.ok()) << blank.status().message();
  ASSERT_TRUE(tree_->Link("/dev/sdd", (*blank)->device()).ok());
  // The wait succeeds on the blank device, as being read-only stops the formatting and not the
  // search.
  ASSERT_TRUE(attacher->WaitForAttach(ro, *ro_lun, 30s).ok());
  EXPECT_FALSE(util::testing::Run({"blkid", "-o", "value", "-s", "TYPE", (*blank)->device()}).ok());  // left blank
  auto formatted = LoopDevice::Create(root_, 32, true);
  ASSERT_TRUE(formatted.ok()) << formatted.status().message();
  // The same fake path now leads to a device that has a file system, for the mounts that follow;
  // the read-only wait made none.
  ASSERT_TRUE(tree_->Link("/dev/sdd", (*formatted)->device()).ok());
  auto ro_dev = attacher->WaitForAttach(ro, *ro_lun, 30s);
  ASSERT_TRUE(ro_dev.ok()) << ro_dev.status().message();
  const std::string ro_global = *attacher->GetDeviceMountPath(ro);
  // The "b" marks a blob disk; shared and dedicated kinds both use it.
  EXPECT_EQ(fs::path(ro_global).filename().string()[0], 'b');
  ASSERT_TRUE(attacher->MountDevice(ro, *ro_dev, ro_global).ok());
  auto ro_pod = *plugin_->NewMounter(ro, DiskNodeBed::Pod("pod-ro"), {});
  EXPECT_TRUE(ro_pod->GetAttributes().ReadOnly);
  // Ownership of files on a read-only disk cannot be changed, so the pod's mount must not offer
  // it.
  EXPECT_FALSE(ro_pod->GetAttributes().Managed);
  EXPECT_TRUE(ro_pod->GetAttributes().SupportsSELinux);
  ASSERT_TRUE(ro_pod->SetUp(std::nullopt).ok());
  // The file cannot be opened for writing, because the pod's bind is read-only even though the
  // device mount is not.
  EXPECT_FALSE(std::ofstream(ro_pod->GetPath() + "/x").good());
  // Built from the same volume, so it has the same device directory, and the mount made for the
  // read-only claim serves it without a second MountDevice.
  auto rw_pod = *plugin_->NewMounter(NewSpecFromPersistentVolume(ro_pv_ptr, false), DiskNodeBed::Pod("pod-rw"), {});
  auto rw_set = rw_pod->SetUp(std::nullopt);
  ASSERT_TRUE(rw_set.ok()) << rw_set.message();
  std::ofstream(rw_pod->GetPath() + "/file") << "written beside\n";
  EXPECT_EQ(DiskNodeBed::ReadLine(ro_pod->GetPath() + "/file"), "written beside");
  // Checked again after the writable bind, which must not have opened the read-only one for
  // writing.
  EXPECT_FALSE(std::ofstream(ro_pod->GetPath() + "/x").good());
  // Both binds go before the device mount they rest on, in the same order as in the first half of
  // the test.
  ASSERT_TRUE((*plugin_->NewUnmounter(ro.Name(), "pod-rw"))->TearDown().ok());
  ASSERT_TRUE((*plugin_->NewUnmounter(ro.Name(), "pod-ro"))->TearDown().ok());
  ASSERT_TRUE(detacher->UnmountDevice(ro_global).ok());
  ASSERT_TRUE(detacher->Detach(*plugin_->GetVolumeName(ro), kNode).ok());
  auto ro_deleter = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(ro);
  ASSERT_TRUE(ro_deleter->Delete().ok());
}

}  // namespace
}  // namespace unicorv::pkg::volume::azure_dd
