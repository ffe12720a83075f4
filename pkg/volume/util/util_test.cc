/*
 * Runs the volume helpers against real files and mounts, and against a mounter that replays
 * prepared answers. Tests that touch the disk work in a temporary directory whose clean-up
 * detaches leftover mounts and checks that the starting namespace saw none. Real mounts show that
 * a directory is unmounted and then removed; the replayed answers reach the branches a real mount
 * seldom takes, such as a mount point that is still there after its unmount. The remaining tests
 * are mostly tables over names, options, pod states and volume sources, each row giving an input
 * and the exact result expected.
 */
#include "pkg/volume/util/util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/disk_provision.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/util/mount/testing/private_namespace.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::util {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A temporary directory that nothing stays mounted in: what a test mounted
// there is detached before it goes, and the namespace the test started in
// saw none of it.
struct TempDir {
  // The order of these two members matters: path refers to a string held by dir, so dir must be
  // constructed first. The destructor body runs before dir is destroyed, so the mounts are
  // detached while the directory still exists.
  base::testing::TempDir dir{"volume_util_test"};
  const std::string& path = dir.path();
  ~TempDir() {
    pkg::util::mount::testing::DetachAllUnder(path);
    EXPECT_TRUE(pkg::util::mount::testing::NoMountInOriginalNamespace(path).ok());
  }
};

// Supplies the two things the ownership tests vary, a path and the read-only attribute; the other
// methods are stubs that let it be instantiated.
class PathMounter final : public Mounter {
 public:
  PathMounter(std::string p, bool ro) : p_(std::move(p)), ro_(ro) {}
  std::string GetPath() const override { return p_; }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status CanMount() override { return base::OkStatus(); }
  Attributes GetAttributes() const override { return {ro_, true, false}; }
  base::Status SetUp(std::optional<int64_t>) override { return base::OkStatus(); }
  base::Status SetUpAt(const std::string&, std::optional<int64_t>) override { return base::OkStatus(); }

 private:
  std::string p_;
  bool ro_;
};

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the setgid
// bit, without which the 02775 expected below could not be told from 0775. A path that is missing
// gives 0, because st starts zeroed.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Ready, MarkerFile) {
  TempDir t;
  EXPECT_FALSE(IsReady(t.path));
  // Neither new nor new/dir exists yet, so one call has to create both levels as well as the
  // marker, and both must end up 0750.
  SetReady(t.path + "/new/dir");
  EXPECT_TRUE(IsReady(t.path + "/new/dir"));
  EXPECT_EQ(ModeOf(t.path + "/new/dir"), 0750u);
  EXPECT_EQ(ModeOf(t.path + "/new"), 0750u);
  // A directory that exists keeps its mode.
  fs::create_directories(t.path + "/kept");
  // Set by chmod because the mode create_directories gives depends on the umask. 0700 differs from
  // 0750, so a SetReady that reset the mode would show.
  chmod((t.path + "/kept").c_str(), 0700);
  SetReady(t.path + "/kept");
  EXPECT_TRUE(IsReady(t.path + "/kept"));
  EXPECT_EQ(ModeOf(t.path + "/kept"), 0700u);
  // Here ready is itself a directory: the name alone does not count as the marker, and the refusal
  // is logged.
  fs::create_directories(t.path + "/d/ready");
  base::testing::LogCapture log;
  EXPECT_FALSE(IsReady(t.path + "/d"));
  EXPECT_TRUE(log.Has("ready-file is not a file: " + t.path + "/d/ready"));
  // A file where the directory should be fails the making of it.
  std::ofstream(t.path + "/plain") << "x";
  // SetReady returns nothing, so its failure can be seen only in the log and in the absence of the
  // marker.
  SetReady(t.path + "/plain");
  EXPECT_TRUE(log.Has("Can't mkdir " + t.path + "/plain: " + std::strerror(ENOTDIR)));
  EXPECT_FALSE(fs::exists(t.path + "/plain/ready"));
}

TEST(MakeDir0750, ParentsTooWhileWhatExistsKeepsItsMode) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, mode_t>> before;  // directories made first, with their modes
    std::string dir;
    std::vector<std::pair<std::string, mode_t>> want;
  };
  // Only the last element is forced to 0750; parents that exist are left alone. With a at 0711,
  // making a/b/c leaves a at 0711 and creates the other two at 0750, while asking for an existing
  // a at 0700 changes it to 0750. SetReady differs here, as it leaves an existing directory's mode
  // as it was.
  for (const auto& c : std::vector<Case>{
           {"all missing", {}, "a/b/c", {{"a", 0750}, {"a/b", 0750}, {"a/b/c", 0750}}},
           {"trailing slash", {}, "a/b/", {{"a", 0750}, {"a/b", 0750}}},
           {"parent kept", {{"a", 0711}}, "a/b/c", {{"a", 0711}, {"a/b", 0750}, {"a/b/c", 0750}}},
           {"existing directory set", {{"a", 0700}}, "a", {{"a", 0750}}},
       }) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const auto& [d, mode] : c.before) {
      fs::create_directories(t.path + "/" + d);
      chmod((t.path + "/" + d).c_str(), mode);
    }
    auto st = MakeDir0750(t.path + "/" + c.dir);
    ASSERT_TRUE(st.ok()) << st.message();
    for (const auto& [d, mode] : c.want) EXPECT_EQ(ModeOf(t.path + "/" + d), mode) << d;
  }
  TempDir t;
  std::ofstream(t.path + "/file") << "x";
  // A regular file blocks the call both as the directory itself and as a parent. The message names
  // the full path asked for in both cases, not the element that was in the way.
  EXPECT_THAT(MakeDir0750(t.path + "/file").message(), HasSubstr("mkdir " + t.path + "/file"));
  EXPECT_THAT(MakeDir0750(t.path + "/file/below").message(), HasSubstr("mkdir " + t.path + "/file/below"));
}

TEST(Ownership, GroupGetsAccessAndLinksAreSkipped) {
  TempDir t;
  const std::string v = t.path + "/vol";
  fs::create_directories(v + "/sub");
  std::ofstream(v + "/f") << "x";
  chmod((v + "/f").c_str(), 0600);
  chmod((v + "/sub").c_str(), 0755);
  std::ofstream(t.path + "/outside") << "y";
  chmod((t.path + "/outside").c_str(), 0600);
  fs::create_symlink(t.path + "/outside", v + "/link");

  // Without a group the walk must not start, so the file keeps 0600 even though the volume is
  // writable.
  ASSERT_TRUE(SetVolumeOwnership(PathMounter(v, false), std::nullopt).ok());
  EXPECT_EQ(ModeOf(v + "/f"), 0600u);

  ASSERT_TRUE(SetVolumeOwnership(PathMounter(v, false), 1000).ok());
  struct stat st {};
  stat((v + "/f").c_str(), &st);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(st.st_uid, getuid());
  // Group read and write are added to what is there: 0600 becomes 0660. The directory goes from
  // 0755 to 02775, gaining group write and the setgid bit, which makes files created in it later
  // inherit the group.
  EXPECT_EQ(ModeOf(v + "/f"), 0660u);
  EXPECT_EQ(ModeOf(v + "/sub"), 02775u);
  EXPECT_EQ(ModeOf(t.path + "/outside"), 0600u);  // the link's target is untouched

  // A fresh file is needed because f already has 0660 from the writable run. A read-only volume
  // adds group read only, so 0600 becomes 0640.
  std::ofstream(v + "/r") << "r";
  chmod((v + "/r").c_str(), 0600);
  ASSERT_TRUE(SetVolumeOwnership(PathMounter(v, true), 1000).ok());
  EXPECT_EQ(ModeOf(v + "/r"), 0640u);

  fs::create_symlink(v, t.path + "/vol-link");
  // Puts back 0600 after the read-only run left 0640, so that any change made through the link
  // would be noticed. The link is the volume path itself this time, and it is skipped like a link
  // inside the volume.
  chmod((v + "/r").c_str(), 0600);
  ASSERT_TRUE(SetVolumeOwnership(PathMounter(t.path + "/vol-link", false), 1000).ok());
  EXPECT_EQ(ModeOf(v + "/r"), 0600u);
}

// The walk stops at a directory it cannot list and says why. The walk runs
// in a child in a user namespace of its own, where root's capabilities no
// longer apply to the test's files, so a directory of mode 0 cannot be read.
TEST(Ownership, AnUnlistableDirectoryEndsTheWalkWithItsOpenError) {
  TempDir t;
  const std::string v = t.path + "/vol";
  fs::create_directories(v + "/locked");
  chmod((v + "/locked").c_str(), 0);
  // Carries the child's error text back, since the child's memory is separate from the parent's
  // after the fork.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit on every path. Returning would run the rest of the test and
  // the TempDir destructor a second time, removing the directory under the parent.
  if (child == 0) {
    close(out[0]);
    // Linux refuses a new user namespace to a process with several threads; the forked child has
    // just one, whatever the parent runs.
    if (unshare(CLONE_NEWUSER) != 0) _exit(10);
    std::string m(SetVolumeOwnership(PathMounter(v, false), 1000).message());
    _exit(write(out[1], m.data(), m.size()) == static_cast<ssize_t>(m.size()) ? 0 : 11);
  }
  // The parent has to close its own copy of the write end, or the read loop below would never see
  // end of file and would hang.
  close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Restored before the assertions that follow, because a failed ASSERT returns at once and would
  // leave a directory that cannot be listed for the clean-up.
  chmod((v + "/locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10: no user namespace; 11: the answer was not passed on";
  EXPECT_EQ(got, "open " + v + "/locked: " + std::strerror(EACCES));
}

TEST(UnmountPath, MissingPlainAndMounted) {
  TempDir t;
  pkg::util::mount::Mounter m;
  EXPECT_TRUE(UnmountPath(t.path + "/missing", m).ok());
  fs::create_directory(t.path + "/plain");
  // A directory that was never a mount point is removed all the same, without an unmount.
  EXPECT_TRUE(UnmountPath(t.path + "/plain", m).ok());
  EXPECT_FALSE(fs::exists(t.path + "/plain"));
  {
    // The path is quoted with escapes: a bell shows as \a.
    base::testing::LogCapture log;
    fs::create_directory(t.path + "/plain\a");
    EXPECT_TRUE(UnmountPath(t.path + "/plain\a", m).ok());
    EXPECT_FALSE(fs::exists(t.path + "/plain\a"));
    EXPECT_TRUE(log.Has("Warning: \"" + t.path + "/plain\\a\" is not a mountpoint, deleting"));
  }
  // The removal is not recursive, so whatever is left in an unmounted volume directory survives
  // and the caller gets an error.
  fs::create_directories(t.path + "/full/x");
  EXPECT_FALSE(UnmountPath(t.path + "/full", m).ok());  // content: removal fails
  fs::create_directory(t.path + "/mnt");
  ASSERT_TRUE(m.Mount("tmpfs", t.path + "/mnt", "tmpfs", {}).ok());
  // The file lies on the tmpfs, so the directory can go only after the unmount has uncovered the
  // empty one beneath.
  std::ofstream(t.path + "/mnt/file") << "x";
  EXPECT_TRUE(UnmountPath(t.path + "/mnt", m).ok());
  EXPECT_FALSE(fs::exists(t.path + "/mnt"));
  // A bind mount of the same file system needs the exact test.
  fs::create_directories(t.path + "/src");
  fs::create_directories(t.path + "/bind");
  // Source and target share one device number, so comparing a directory's device with its parent's
  // cannot reveal this mount; hence the true passed below.
  ASSERT_TRUE(m.Mount(t.path + "/src", t.path + "/bind", "", {"bind"}).ok());
  EXPECT_TRUE(UnmountMountPoint(t.path + "/bind", m, true).ok());
  EXPECT_FALSE(fs::exists(t.path + "/bind"));
}

TEST(PathExists, BelowARegularFile) {
  TempDir t;
  std::ofstream(t.path + "/f") << "x";
  // The system answers ENOTDIR here, not ENOENT. Only a path that is plainly absent gives false;
  // other failures are errors, which a caller must check before reading the value.
  auto r = PathExists(t.path + "/f/below");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(*PathExists(t.path + "/f"));
  EXPECT_FALSE(*PathExists(t.path + "/nothing"));
}

TEST(MountOptions, FromAnnotationAndPlugin) {
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Annotations["volume.beta.corvane.internal/mount-options"] = "ro,,soft";
  // The blank entry between the two commas is dropped and the ro named by both sides appears once,
  // leaving two options. The order is not part of the contract, hence the unordered match.
  EXPECT_THAT(MountOptionFromSpec(NewSpecFromPersistentVolume(pv, false), {"ro"}), UnorderedElementsAre("ro", "soft"));
  auto plain = std::make_shared<v1::PersistentVolume>();
  // With no annotation the plug-in's list comes back untouched, duplicates and order included,
  // since no set is built.
  EXPECT_EQ(MountOptionFromSpec(NewSpecFromPersistentVolume(plain, false), {"a", "a"}),
            (std::vector<std::string>{"a", "a"}));
  pv->ObjectMeta.Annotations["volume.beta.corvane.internal/mount-options"] = "";
  // The annotation key is present here, so the list does go through the set and the doubled a
  // becomes one.
  EXPECT_THAT(MountOptionFromSpec(NewSpecFromPersistentVolume(pv, false), {"a", "a"}), UnorderedElementsAre("a"));
}

TEST(UniqueNames, SplitAndChecks) {
  auto a = SplitUniqueName("corvane.internal/aws-ebs/vol-1");
  EXPECT_EQ(a->plugin, "corvane.internal/aws-ebs");
  EXPECT_EQ(a->volume, "vol-1");
  // The plug-in name is the first two elements and the volume is all the rest, so slashes in the
  // volume part survive. A name with only one slash, as in a/b below, has no volume part and is an
  // error.
  EXPECT_EQ(SplitUniqueName("corvane.internal/nfs/server/export")->volume, "server/export");
  EXPECT_THAT(SplitUniqueName("a/b").status().message(), HasSubstr("cannot split volume unique name a/b"));
  EXPECT_FALSE(ValidatePathNoBacksteps("a/../b").ok());
  // Elements are compared whole: ..b and ... contain two dots but do not climb, so they pass.
  EXPECT_TRUE(ValidatePathNoBacksteps("a/..b/c").ok());
  EXPECT_TRUE(ValidatePathNoBacksteps("/abs/...").ok());
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(ValidatePathElement("pod UID", bad).ok()) << bad;
  EXPECT_TRUE(ValidatePathElement("pod UID", "1234-abcd").ok());
}

TEST(PathBase, LastElementWhateverTheSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"aws://us-east-1a/vol-1", "vol-1"}, {"vol-1", "vol-1"},   {"a/b/", "b"},
      {"a/b//", "b"},                      {"/", "/"},           {"///", "/"},
      {"", "."},                           {"corvane.internal/cinder/v1", "v1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathBase(in), want) << in;
}

// A cloud that counts its limit in characters cuts the cluster part at a
// character's end; one that counts bytes cuts at the byte count.
TEST(DynamicDiskName, CutInBytesOrInCharacters) {
  const std::string e_acute = "\xC3\xA9";  // one character, two bytes
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += e_acute;
  struct Case {
    std::string cluster, pv;
    size_t max;
    NameWidth width;
    std::string want;
  };
  // The volume's name is kept whole and the cluster part is cut to the room left after it and a
  // dash. In the third row 75 - 40 - 1 leaves 34 of the 78 bytes in 70 c's plus "-dynamic". For
  // ten at a limit of 22 bytes, 22 - 3 - 1 leaves 18, which is nine two-byte characters. In the
  // last row the 80-character name alone exceeds 75, so the cluster part vanishes and the result
  // is 81 characters long.
  const std::vector<Case> cases{
      {"c1", "pvc-1", 75, NameWidth::kBytes, "c1-dynamic-pvc-1"},
      {"c1", "pvc-1", 75, NameWidth::kCharacters, "c1-dynamic-pvc-1"},
      {std::string(70, 'c'), std::string(40, 'p'), 75, NameWidth::kBytes,
       std::string(34, 'c') + "-" + std::string(40, 'p')},
      // Ten characters in twenty bytes: with "-dynamic" and a 3-character
      // name the whole fits 22 characters, not 22 bytes.
      {ten, "pvc", 22, NameWidth::kCharacters, ten + "-dynamic-pvc"},
      {ten, "pvc", 22, NameWidth::kBytes, ten.substr(0, 18) + "-pvc"},
      {e_acute + e_acute + "x", "pvc", 6, NameWidth::kCharacters, e_acute + e_acute + "-pvc"},
      {e_acute + e_acute + "x", "pvc", 6, NameWidth::kBytes, e_acute + "-pvc"},
      // A character cut in two would leave a stray byte: never with characters.
      {"x" + e_acute, "pvc", 6, NameWidth::kCharacters, "x" + e_acute + "-pvc"},
      {"x" + e_acute, "pvc", 6, NameWidth::kBytes, "x\xC3-pvc"},
      {"c1", std::string(80, 'p'), 75, NameWidth::kCharacters, "-" + std::string(80, 'p')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DynamicDiskName(c.cluster, c.pv, c.max, c.width), c.want) << c.cluster << " " << c.max;
  }
}

TEST(MountRefs, PrefixEndsAtASlash) {
  EXPECT_FALSE(HasMountRefs("/mnt/disk1", {}));
  EXPECT_FALSE(HasMountRefs("/mnt/disk1", {"/mnt/disk1/sub", "/mnt/disk1"}));
  // A trailing slash on the mount path must not change the answer: a path below it still counts as
  // inside.
  EXPECT_FALSE(HasMountRefs("/mnt/disk1/", {"/mnt/disk1/sub"}));
  EXPECT_TRUE(HasMountRefs("/mnt/disk1", {"/mnt/disk10"}));
  EXPECT_TRUE(HasMountRefs("/mnt/disk1", {"/mnt/disk10/pod"}));
  // Sharing the last element is not enough; the reference must start with the mount path to count
  // as inside.
  EXPECT_TRUE(HasMountRefs("/mnt/disk1", {"/var/lib/corvlet/pods/x/volumes/disk1"}));
}

TEST(PodTerminated, PhaseAndDeletion) {
  v1::Pod pod;
  v1::PodStatus st;
  st.Phase = "Running";
  st.ContainerStatuses.resize(2);
  // One waiting and one terminated container: none is running, yet the pod counts as terminated
  // only once it is also marked for deletion.
  st.ContainerStatuses[0].State.Waiting.emplace();
  st.ContainerStatuses[1].State.Terminated.emplace();
  EXPECT_FALSE(IsPodTerminated(pod, st));
  pod.ObjectMeta.DeletionTimestamp.emplace();
  EXPECT_TRUE(IsPodTerminated(pod, st));
  // Cleared first, because emplacing Running alone would leave Terminated set beside it.
  st.ContainerStatuses[1].State = {};
  st.ContainerStatuses[1].State.Running.emplace();
  EXPECT_FALSE(IsPodTerminated(pod, st));
  // A finished phase decides by itself, although the second container is still reported as running
  // and the deletion mark is set.
  st.Phase = "Succeeded";
  EXPECT_TRUE(IsPodTerminated(pod, st));
}

// Every source whose plug-in mounts with options takes the annotation; every
// other source (and none) is refused it, whatever its value.
TEST(ValidatePersistentVolume, MountOptionsOnlyWhereThePluginMountsWithThem) {
  using Source = ::unicorv::pkg::api::PersistentVolumeSource;
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(Source&);
    bool takes_options;
  };
  const Case cases[] = {
      {"gce pd", [](Source& s) { s.GCEPersistentDisk.emplace(); }, true},
      {"aws ebs", [](Source& s) { s.AWSElasticBlockStore.emplace(); }, true},
      {"glusterfs", [](Source& s) { s.Glusterfs.emplace(); }, true},
      {"nfs", [](Source& s) { s.NFS.emplace(); }, true},
      {"rbd", [](Source& s) { s.RBD.emplace(); }, true},
      {"quobyte", [](Source& s) { s.Quobyte.emplace(); }, true},
      {"iscsi", [](Source& s) { s.ISCSI.emplace(); }, true},
      {"cinder", [](Source& s) { s.Cinder.emplace(); }, true},
      {"cephfs", [](Source& s) { s.CephFS.emplace(); }, true},
      {"azure file", [](Source& s) { s.AzureFile.emplace(); }, true},
      {"vsphere", [](Source& s) { s.VsphereVolume.emplace(); }, true},
      {"azure disk", [](Source& s) { s.AzureDisk.emplace(); }, true},
      {"photon", [](Source& s) { s.PhotonPersistentDisk.emplace(); }, true},
      {"host path", [](Source& s) { s.HostPath.emplace(); }, false},
      {"flex", [](Source& s) { s.FlexVolume.emplace(); }, false},
      {"fc", [](Source& s) { s.FC.emplace(); }, false},
      {"flocker", [](Source& s) { s.Flocker.emplace(); }, false},
      {"portworx", [](Source& s) { s.PortworxVolume.emplace(); }, false},
      {"scaleio", [](Source& s) { s.ScaleIO.emplace(); }, false},
      {"local", [](Source& s) { s.Local.emplace(); }, false},
      {"storageos", [](Source& s) { s.StorageOS.emplace(); }, false},
      {"no source", [](Source&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unicorv::pkg::api::PersistentVolume pv;
    // The volume is built anew in each round, so at most one source is set and an error can be put
    // down to that source.
    c.set(pv.Spec.PersistentVolumeSource);
    EXPECT_TRUE(ValidatePersistentVolume(pv).empty());  // no annotation: nothing to check
    // The presence of the key is what counts.
    pv.ObjectMeta.Annotations["volume.beta.corvane.internal/mount-options"] = "";
    auto errs = ValidatePersistentVolume(pv);
    if (c.takes_options) {
      EXPECT_TRUE(errs.empty());
      continue;
    }
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].String(),
              "metadata.annotations.volume.beta.corvane.internal/mount-options: Forbidden: may not specify mount "
              "options for this volume type");
  }
}

// A mounter whose answers follow a script: the mount-point checks in turn,
// then the unmount's result.
class ScriptedMounter final : public pkg::util::mount::Interface {
 public:
  std::vector<base::Result<bool>> not_mounted;
  base::Status unmount = base::OkStatus();
  int unmounts = 0;
  // Each check uses up one answer, so the script must hold one for every check the code makes:
  // front() on an empty vector is undefined. Answers left over show that fewer checks were made
  // than expected.
  base::Result<bool> IsLikelyNotMountPoint(const std::string&) override {
    auto r = not_mounted.front();
    not_mounted.erase(not_mounted.begin());
    return r;
  }
  base::Status Unmount(const std::string&) override {
    // Counted before the result is returned, so failed attempts count too.
    ++unmounts;
    return unmount;
  }
  base::Result<bool> DeviceOpened(const std::string&) override { return false; }
  base::Result<std::string> GetDeviceNameFromMount(const std::string&, const std::string&) override { return ""; }
  bool IsMountPointMatch(const pkg::util::mount::MountPoint&, const std::string&) override { return false; }
  // The exact check does not read the script, so tests that use it must go through the
  // non-extensive path.
  base::Result<bool> IsNotMountPoint(const std::string&) override { return true; }
  base::Result<std::vector<pkg::util::mount::MountPoint>> List() override {
    return std::vector<pkg::util::mount::MountPoint>{};
  }
  base::Status Mount(const std::string&, const std::string&, const std::string&,
                     const std::vector<std::string>&) override {
    return base::OkStatus();
  }
  base::Result<bool> PathIsDevice(const std::string&) override { return false; }
};

// Only a clean-up that got as far as removing the directory says so: one
// that stopped at a check, an unmount or a directory still mounted leaves
// the directory and answers false after its own line.
TEST(CleanUpFailedMount, TellsWhetherItGotToTheRemoval) {
  const base::Status down = base::Internal("down");
  struct Case {
    const char* name;
    std::vector<base::Result<bool>> not_mounted;
    base::Status unmount;
    bool removed;
    std::string line;  // the one line logged, if any
  } cases[] = {
      {"not mounted", {true}, base::OkStatus(), true, ""},
      {"unmounted", {false, true}, base::OkStatus(), true, ""},
      {"check fails", {down}, base::OkStatus(), false, "IsLikelyNotMountPoint check failed: down"},
      {"unmount fails", {false}, down, false, "Failed to unmount: down"},
      {"recheck fails", {false, down}, base::OkStatus(), false, "IsLikelyNotMountPoint check failed: down"},
      {"still mounted", {false, false}, base::OkStatus(), false,
       " is still mounted, despite call to unmount().  Will try again next sync loop."},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string dir = tmp.path + "/pod";
    ASSERT_TRUE(fs::create_directory(dir));
    ScriptedMounter m;
    m.not_mounted = c.not_mounted;
    m.unmount = c.unmount;
    base::testing::LogCapture log;
    EXPECT_EQ(CleanUpFailedMount(m, dir), c.removed) << c.name;
    EXPECT_EQ(fs::exists(dir), !c.removed) << c.name;
    // An empty script proves that exactly the scripted number of checks ran.
    EXPECT_TRUE(m.not_mounted.empty()) << c.name;
    std::vector<std::string> want;
    // A line starting with a space is meant to follow the directory's path, which is known only
    // once this round's temporary directory exists.
    if (!c.line.empty()) want.push_back(c.line.starts_with(" ") ? dir + c.line : c.line);
    // Compares the whole log, so an extra line fails the test as much as a missing one.
    EXPECT_EQ(log.Lines(), want) << c.name;
  }
}

// The directory goes only once it is no mount point: a mount that outlived
// its unmount, a failed unmount or a failed second look leave it in place.
TEST(UnmountPath, RemovesOnlyWhatIsNoLongerMounted) {
  struct Case {
    const char* name;
    std::vector<base::Result<bool>> looks;
    base::Status unmount;
    std::string error;  // empty: success, the directory removed
  };
  // The error texts are fragments. The second row stops at the slash because the rest of the path
  // is a temporary directory that differs from run to run.
  const std::vector<Case> cases = {
      {"unmounted", {false, true}, base::OkStatus(), ""},
      {"still mounted after the unmount", {false, false}, base::OkStatus(), "Failed to unmount path /"},
      {"second look fails", {false, base::Internal("stat failed")}, base::OkStatus(), "stat failed"},
      {"unmount fails", {false}, base::Internal("device busy"), "device busy"},
      {"first look fails", {base::Internal("no answer")}, base::OkStatus(), "no answer"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string dir = t.path + "/vol";
    fs::create_directory(dir);
    ScriptedMounter m;
    m.not_mounted = c.looks;
    m.unmount = c.unmount;
    auto st = UnmountPath(dir, m);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
      EXPECT_FALSE(fs::exists(dir)) << c.name;
    } else {
      EXPECT_THAT(st.message(), HasSubstr(c.error)) << c.name;
      EXPECT_TRUE(fs::exists(dir)) << c.name;
    }
    EXPECT_TRUE(m.not_mounted.empty()) << c.name << ": every scripted check taken";
  }
  TempDir t;
  ScriptedMounter m;
  // One answer is supplied although none should be used; finding it still there proves that the
  // path's absence was noticed before the mounter was asked.
  m.not_mounted = {false};
  EXPECT_TRUE(UnmountPath(t.path + "/missing", m).ok());
  EXPECT_EQ(m.not_mounted.size(), 1u) << "a missing path is not looked at";
  EXPECT_EQ(m.unmounts, 0);
}

}  // namespace
}  // namespace unicorv::pkg::volume::util
