#include "pkg/util/mount/mount.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/util/mount/nsenter_mount.h"
#include "pkg/util/mount/testing/private_namespace.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::util::mount {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A temporary directory that nothing stays mounted in: what a test mounted
// there is detached before it goes, and the namespace the test started in
// saw none of it.
struct TempDir {
  base::testing::TempDir dir{"mount_test"};
  const std::string& path = dir.path();
  ~TempDir() {
    testing::DetachAllUnder(path);
    EXPECT_TRUE(testing::NoMountInOriginalNamespace(path).ok());
  }
};

TEST(MountArgs, Forms) {
  struct Case {
    std::string source, target, fstype;
    std::vector<std::string> options, want;
  } cases[] = {
      {"/dev/sdb", "/mnt/x", "ext4", {"ro", "noatime"}, {"-t", "ext4", "-o", "ro,noatime", "--", "/dev/sdb", "/mnt/x"}},
      {"", "/mnt/x", "", {}, {"--", "/mnt/x"}},
      {"-evil", "-o", "tmpfs", {}, {"-t", "tmpfs", "--", "-evil", "-o"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeMountArgs(c.source, c.target, c.fstype, c.options), c.want);
}

TEST(HostMounter, BindRunsMountThenRemountAndStopsAtFirstFailure) {
  auto fake = std::make_shared<exec::FakeExec>(
      std::vector<exec::FakeExec::Script>{exec::FakeOutput(""), exec::FakeOutput("")});
  Mounter m("/usr/bin/mymount", fake);
  ASSERT_TRUE(m.Mount("/src", "/dst", "", {"bind", "ro", "remount"}).ok());
  ASSERT_EQ(fake->calls().size(), 2u);
  EXPECT_EQ(fake->calls()[0].name, "mount");
  EXPECT_THAT(fake->calls()[0].args, ElementsAre("-o", "bind", "--", "/src", "/dst"));
  EXPECT_THAT(fake->calls()[1].args, ElementsAre("-o", "remount,bind,ro", "--", "/src", "/dst"));

  auto failing = std::make_shared<exec::FakeExec>(std::vector<exec::FakeExec::Script>{exec::FakeOutput("no", 32)});
  Mounter f("", failing);
  EXPECT_FALSE(f.Mount("/src", "/dst", "", {"bind", "ro"}).ok());
  EXPECT_EQ(failing->calls().size(), 1u);
}

TEST(HostMounter, MounterPathOnlyForNetworkFileSystems) {
  auto fake = std::make_shared<exec::FakeExec>(
      std::vector<exec::FakeExec::Script>{exec::FakeOutput(""), exec::FakeOutput("")});
  Mounter m("/opt/mounter", fake);
  ASSERT_TRUE(m.Mount("srv:/x", "/dst", "nfs", {}).ok());
  ASSERT_TRUE(m.Mount("/dev/sdb", "/dst", "ext4", {}).ok());
  EXPECT_EQ(fake->calls()[0].name, "/opt/mounter");
  EXPECT_THAT(fake->calls()[0].args, ElementsAre("mount", "-t", "nfs", "--", "srv:/x", "/dst"));
  EXPECT_EQ(fake->calls()[1].name, "mount");
}

TEST(HostMounter, FailedMountRedactsCredentialOptions) {
  auto fake = std::make_shared<exec::FakeExec>(
      std::vector<exec::FakeExec::Script>{exec::FakeOutput("mount error(13)", 32)});
  Mounter m("", fake);
  auto st = m.Mount("//srv/share", "/dst", "cifs", {"username=bob", "password=hunter2", "secret=s3cr3t", "ro"});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("mount failed: "));
  EXPECT_THAT(st.message(), HasSubstr("username=bob"));
  EXPECT_THAT(st.message(), HasSubstr("password=<redacted>"));
  EXPECT_THAT(st.message(), HasSubstr("secret=<redacted>"));
  EXPECT_THAT(st.message(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(st.message(), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(st.message(), HasSubstr("Output: mount error(13)"));
  // The program itself still gets the real values.
  EXPECT_THAT(fake->calls()[0].args[3], HasSubstr("password=hunter2"));
}

TEST(HostMounter, MountingLineShowsTheArgumentsTheProgramGets) {
  base::testing::LogCapture logs;
  base::testing::ScopedVerbosity verbose(4);
  struct Case {
    std::string fstype;
    std::vector<std::string> options;
    std::string line;
  } cases[] = {
      // Another program stands in for mount: "mount" leads its arguments.
      {"nfs", {"password=hunter2", "ro"},
       "Mounting cmd (/opt/mounter) with arguments ([mount -t nfs -o password=<redacted>,ro -- srv:/x /dst])"},
      {"ext4", {}, "Mounting cmd (mount) with arguments ([-t ext4 -- srv:/x /dst])"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<exec::FakeExec>(std::vector<exec::FakeExec::Script>{exec::FakeOutput("")});
    Mounter m("/opt/mounter", fake);
    ASSERT_TRUE(m.Mount("srv:/x", "/dst", c.fstype, c.options).ok());
    EXPECT_TRUE(logs.Has(c.line)) << c.line << "\n" << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
  }
}

TEST(HostMounter, UnmountPutsDashesBeforeTarget) {
  auto fake = std::make_shared<exec::FakeExec>(std::vector<exec::FakeExec::Script>{exec::FakeOutput("busy", 32)});
  Mounter m("", fake);
  auto st = m.Unmount("/dst");
  EXPECT_THAT(fake->calls()[0].args, ElementsAre("--", "/dst"));
  EXPECT_THAT(st.message(), HasSubstr("Unmount failed: "));
  EXPECT_THAT(st.message(), HasSubstr("Output: busy"));
}

TEST(MountTable, ParsesAndRefusesBadLines) {
  auto ok = ParseProcMounts("/dev/sda1 / ext4 rw,relatime 0 0\ntmpfs /a\\040b tmpfs rw 0 1\npartial line");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->second.size(), 2u);
  EXPECT_EQ(ok->second[1].Path, "/a\\040b");
  EXPECT_EQ(ok->second[1].Pass, 1);
  EXPECT_THAT(ok->second[0].Opts, ElementsAre("rw", "relatime"));
  for (const char* bad : {"a b c d e\n", "a b c d e f g\n", "\n"}) {
    auto r = ParseProcMounts(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.status().message(), HasSubstr("wrong number of fields (expected 6, got"));
  }
  // Freq and Pass are decimals with an optional sign, nothing else.
  auto signed_freq = ParseProcMounts("a b c d +1 -2\n");
  ASSERT_TRUE(signed_freq.ok());
  EXPECT_EQ(signed_freq->second[0].Freq, 1);
  EXPECT_EQ(signed_freq->second[0].Pass, -2);
  for (const char* bad : {"a b c d x 0\n", "a b c d +-1 0\n", "a b c d 0 4294967296\n"}) {
    EXPECT_FALSE(ParseProcMounts(bad).ok()) << bad;
  }
}

// The table is read until two reads in a row agree: once, then at most
// three more times; a table that changes between every two reads is an
// error after the fourth read.
TEST(MountTable, ReadUntilTwoReadsAgree) {
  auto table = [](int n) { return fmt::format("tmpfs /m{} tmpfs rw 0 0\n", n); };
  struct Case {
    const char* name;
    std::vector<base::Result<std::string>> reads;
    size_t reads_made;
    std::string path;   // the one entry's path; empty: an error
    std::string error;  // what the error says
  };
  const Case cases[] = {
      {"agrees at once", {table(0), table(0)}, 2, "/m0", ""},
      {"agrees on the last try", {table(0), table(1), table(2), table(2)}, 4, "/m2", ""},
      {"changes on every read",
       {table(0), table(1), table(2), table(3), table(3)},
       4,
       "",
       "failed to get a consistent snapshot of /proc/mounts after 3 tries"},
      {"a later read fails", {table(0), base::PermissionDenied("no access")}, 2, "", "no access"},
      {"a later read is no table", {table(0), std::string("tmpfs /m0\n")}, 2, "", "wrong number of fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t made = 0;
    auto got = ListMountTable("/proc/mounts", [&]() -> base::Result<std::string> {
      if (made == c.reads.size()) return base::Internal("read once too often");
      return c.reads[made++];
    });
    EXPECT_EQ(made, c.reads_made);
    if (c.path.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.status().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Path, c.path);
  }
  auto changing = ListMountTable("/proc/mounts", [&, n = 0]() mutable -> base::Result<std::string> { return table(n++); });
  EXPECT_EQ(changing.status().code(), base::Code::kUnavailable);
}

TEST(MountTable, DeletedSuffixStillMatches) {
  TempDir tmp;
  std::ofstream(tmp.path + "/mounts") << "tmpfs " << tmp.path << "/gone\\040(deleted) tmpfs rw 0 0\n";
  Mounter m("", nullptr, tmp.path + "/mounts");
  std::filesystem::create_directory(tmp.path + "/gone");
  auto r = m.IsNotMountPoint(tmp.path + "/gone");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST(MountTable, RefsOfADevice) {
  TempDir tmp;
  std::ofstream(tmp.path + "/mounts") << "/dev/sdb /a ext4 rw 0 0\n/dev/sdc /b ext4 rw 0 0\n"
                                      << "/dev/sdb /c ext4 rw 0 0\n/dev/sdb /var/plug/mounts/vol-1 ext4 rw 0 0\n";
  Mounter m("", nullptr, tmp.path + "/mounts");
  auto refs = GetMountRefs(m, "/a");
  ASSERT_TRUE(refs.ok());
  EXPECT_THAT(*refs, ElementsAre("/c", "/var/plug/mounts/vol-1"));
  {
    // A path no mount carries is warned about, its control bytes escaped.
    base::testing::LogCapture log;
    EXPECT_TRUE(GetMountRefs(m, "/nowhere\a")->empty());
    EXPECT_TRUE(log.Has("could not determine device for path: \"/nowhere\\a\""));
  }
  auto dev = GetDeviceNameFromMount(m, "/c");
  EXPECT_EQ(dev->device, "/dev/sdb");
  EXPECT_EQ(dev->refs, 3);
  EXPECT_EQ(*m.GetDeviceNameFromMount("/a", "/var/plug"), "vol-1");
  auto lone = m.GetDeviceNameFromMount("/b", "/var/plug");  // no other mount of its device
  ASSERT_FALSE(lone.ok());
  EXPECT_EQ(lone.status().message(), "directory /b is not mounted");
}

// A device mounted elsewhere but not under the plug-in's "mounts" directory
// is named by the last element of the path asked about, however it is
// written.
TEST(MountTable, DeviceNameOutsideThePluginDirIsTheLastPathElement) {
  TempDir tmp;
  const std::string vol = tmp.path + "/pods/p1/volumes/vol-9";
  std::filesystem::create_directories(vol);
  std::ofstream(tmp.path + "/mounts") << "/dev/sdd " << vol << " ext4 rw 0 0\n/dev/sdd /elsewhere ext4 rw 0 0\n";
  Mounter m("", nullptr, tmp.path + "/mounts");
  for (const std::string& asked : {vol, vol + "/", vol + "//"}) {
    auto name = m.GetDeviceNameFromMount(asked, tmp.path + "/plug");
    ASSERT_TRUE(name.ok()) << asked << ": " << name.status().ToString();
    EXPECT_EQ(*name, "vol-9") << asked;
  }
}

// A mount point found only in the mount table (a bind mount stays on its
// parent's device) is found however the caller writes its path.
TEST(MountTable, BindMountIsFoundHoweverItsPathIsWritten) {
  TempDir tmp;
  const std::string bind = tmp.path + "/bind", gone = tmp.path + "/gone";
  std::filesystem::create_directories(bind + "/sub");
  std::filesystem::create_directories(gone);
  std::ofstream(tmp.path + "/mounts") << "/dev/sda " << bind << " ext4 rw 0 0\n"
                                      << "/dev/sdb " << gone << "\\040(deleted) ext4 rw 0 0\n";
  Mounter m("", nullptr, tmp.path + "/mounts");
  const std::string relative = std::filesystem::relative(bind).string();
  ASSERT_NE(relative[0], '/');
  struct Case {
    std::string asked;
    bool not_mount_point;
  } cases[] = {{bind, false},          {bind + "/", false},     {bind + "/.", false}, {bind + "//", false},
               {bind + "/sub/..", false}, {tmp.path + "//bind", false}, {relative, false},  {relative + "/", false},
               {gone + "/", false},    {bind + "/sub", true},   {bind + "/..", true}};
  for (const Case& c : cases) {
    auto r = m.IsNotMountPoint(c.asked);
    ASSERT_TRUE(r.ok()) << c.asked << ": " << r.status().ToString();
    EXPECT_EQ(*r, c.not_mount_point) << c.asked;
  }
}

// The device's name is its path under the plug-in's "mounts" directory, and
// only under it: a sibling directory sharing the prefix, or "mounts" itself,
// is outside, and the asked path's last element names the device. A path
// that no longer exists is still matched against the mount table.
TEST(MountTable, DeviceNameIsTakenOnlyFromUnderThePluginMountsDir) {
  TempDir tmp;
  const std::string plug = tmp.path + "/plug", vol = tmp.path + "/pods/p1/volumes/vol-7";
  std::filesystem::create_directories(vol);
  struct Case {
    std::string other_mount;
    std::string asked;
    std::string name;
  } cases[] = {
      {plug + "/mounts/disk-1", vol, "disk-1"},
      {plug + "/mounts/disk-1", vol + "/.", "disk-1"},
      {plug + "/mounts-old/disk-1", vol, "vol-7"},
      {plug + "/mountsdisk-1", vol + "/", "vol-7"},
      {plug + "/mounts", vol, "vol-7"},
      {plug + "/mounts/disk-1", tmp.path + "/pods/p1/volumes/vol-gone/", "disk-1"},
      {tmp.path + "/elsewhere", tmp.path + "/pods/p1/volumes/vol-gone//", "vol-gone"},
  };
  for (const Case& c : cases) {
    const std::string mounted = c.asked.find("vol-gone") == std::string::npos ? vol : tmp.path + "/pods/p1/volumes/vol-gone";
    std::ofstream(tmp.path + "/mounts") << "/dev/sdd " << mounted << " ext4 rw 0 0\n/dev/sdd " << c.other_mount
                                        << " ext4 rw 0 0\n";
    Mounter m("", nullptr, tmp.path + "/mounts");
    auto name = m.GetDeviceNameFromMount(c.asked, plug);
    ASSERT_TRUE(name.ok()) << c.other_mount << " " << c.asked << ": " << name.status().ToString();
    EXPECT_EQ(*name, c.name) << c.other_mount << " " << c.asked;
  }
}

TEST(Devices, RegularFileAndMissingPathAreNotOpenDevices) {
  TempDir tmp;
  std::ofstream(tmp.path + "/f") << "x";
  Mounter m;
  EXPECT_FALSE(*m.DeviceOpened(tmp.path + "/f"));
  EXPECT_FALSE(*m.DeviceOpened(tmp.path + "/missing"));
  EXPECT_TRUE(*m.PathIsDevice("/dev/null"));
  // The path in these texts is quoted with escapes: a control byte in a
  // file name shows by its name (\a), as in the other texts.
  const std::string odd = tmp.path + "/f\a";
  std::ofstream(odd) << "x";
  base::testing::LogCapture log;
  EXPECT_FALSE(*m.DeviceOpened(odd));
  EXPECT_TRUE(log.Has("Path \"" + tmp.path + "/f\\a\" is not refering to a device."));
  auto below_file = m.DeviceOpened(odd + "/x");  // stat fails: not a directory
  ASSERT_FALSE(below_file.ok());
  EXPECT_THAT(below_file.status().message(),
              HasSubstr("PathIsDevice failed for path \"" + tmp.path + "/f\\a/x\": "));
}

// Real mounts, in this binary's private namespace.
TEST(HostMounter, RealTmpfsAndBindMounts) {
  TempDir tmp;
  const std::string mem = tmp.path + "/mem", src = tmp.path + "/src", dst = tmp.path + "/dst";
  for (const auto& d : {mem, src, dst}) std::filesystem::create_directory(d);
  std::ofstream(src + "/file") << "hello";
  Mounter m;

  ASSERT_TRUE(m.Mount("tmpfs", mem, "tmpfs", {"size=1m"}).ok());
  EXPECT_FALSE(*m.IsLikelyNotMountPoint(mem));
  ASSERT_TRUE(m.Mount(src, dst, "", {"bind", "ro"}).ok());
  EXPECT_TRUE(*m.IsLikelyNotMountPoint(dst));  // same file system: the quick test misses it
  EXPECT_FALSE(*m.IsNotMountPoint(dst));
  EXPECT_EQ(std::ifstream(dst + "/file").get(), 'h');
  EXPECT_FALSE(std::ofstream(dst + "/new").good());  // the remount made it read-only

  ASSERT_TRUE(m.Unmount(dst).ok());
  ASSERT_TRUE(m.Unmount(mem).ok());
  EXPECT_TRUE(*m.IsNotMountPoint(dst));
  EXPECT_TRUE(*m.IsNotMountPoint(mem));
  auto missing = m.IsLikelyNotMountPoint(tmp.path + "/nothing");
  EXPECT_FALSE(missing.ok());
}

// The kernel drops a namespace's copy of a mount when its directory is
// removed in another namespace, so a test's private namespace keeps no
// copy of what other work mounts and removes. A child stands in for the
// machine: it mounts a tmpfs in a namespace of its own; a grandchild makes
// the test's namespace from that one and reads its table before and after
// the child unmounts and removes the directory.
TEST(PrivateNamespace, MountsRemovedElsewhereCannotChangeItsTable) {
  TempDir tmp;
  const std::string elsewhere = tmp.path + "/elsewhere";
  std::filesystem::create_directory(elsewhere);
  pid_t machine = fork();
  ASSERT_GE(machine, 0);
  if (machine == 0) {
    int read_once[2], removed[2];
    if (unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", elsewhere.c_str(), "tmpfs", 0, "size=1m") != 0 || pipe(read_once) != 0 ||
        pipe(removed) != 0) {
      _exit(10);
    }
    pid_t test = fork();
    if (test == 0) {
      if (unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
      testing::DetachForeignMounts();
      auto table = [] {
        std::ifstream in("/proc/self/mountinfo");
        return std::string(std::istreambuf_iterator<char>(in), {});
      };
      std::string before = table();
      char b = 'r';
      if (write(read_once[1], &b, 1) != 1 || read(removed[0], &b, 1) != 1) _exit(12);
      _exit(table() == before ? 0 : 13);
    }
    char b;
    if (test < 0 || read(read_once[0], &b, 1) != 1) _exit(14);
    int code = umount2(elsewhere.c_str(), 0) == 0 && rmdir(elsewhere.c_str()) == 0 ? 0 : 15;
    if (write(removed[1], &b, 1) != 1) code = 16;
    int status = 0;
    if (waitpid(test, &status, 0) != test || !WIFEXITED(status)) _exit(17);
    _exit(code != 0 ? code : WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(waitpid(machine, &status, 0), machine);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12, 14-17: a step failed; 13: the table changed";
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST(NsenterMounter, FindsProgramsUnderRootfsAndRunsThemInHostNamespace) {
  TempDir tmp;
  for (const char* p : {"/usr/bin", "/bin"}) std::filesystem::create_directories(tmp.path + p);
  std::ofstream(tmp.path + "/usr/bin/mount") << "";
  std::ofstream(tmp.path + "/bin/mount") << "";
  std::ofstream(tmp.path + "/usr/sbin/findmnt") << "";  // no such directory: not found
  auto fake = std::make_shared<exec::FakeExec>(std::vector<exec::FakeExec::Script>{
      exec::FakeOutput(""), exec::FakeOutput(""), exec::FakeOutput(tmp.path + " tmpfs\n"),
      exec::FakeOutput("/ ext4\n")});
  NsenterMounter m(tmp.path, fake);
  EXPECT_EQ(m.paths().at("mount"), "/bin/mount");
  EXPECT_EQ(m.paths().at("umount"), "/umount");

  ASSERT_TRUE(m.Mount("/src", "/dst", "", {"bind", "ro"}).ok());
  const std::string ns = "--mount=" + tmp.path + "/proc/1/ns/mnt";
  EXPECT_THAT(fake->calls()[0].args, ElementsAre(ns, "--", "/bin/mount", "-o", "bind", "--", "/src", "/dst"));
  EXPECT_THAT(fake->calls()[1].args, ElementsAre(ns, "--", "/bin/mount", "-o", "remount,bind,ro", "--", "/src", "/dst"));
  EXPECT_FALSE(*m.IsLikelyNotMountPoint(tmp.path));
  EXPECT_TRUE(*m.IsLikelyNotMountPoint(tmp.path));  // findmnt names an enclosing mount
  EXPECT_FALSE(m.IsLikelyNotMountPoint(tmp.path + "/missing").ok());
  EXPECT_EQ(fake->calls().size(), 4u);  // no findmnt for the missing path
}

// findmnt's answer is compared with the path made absolute and clean, however
// the caller wrote it; a findmnt that fails leaves the path not a mount point.
TEST(NsenterMounter, FindmntAnswerIsComparedWithTheCleanAbsolutePath) {
  TempDir tmp;
  const std::string relative = std::filesystem::relative(tmp.path).string();
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative[0], '/');
  struct Case {
    std::string asked;
    bool not_mount_point;
  } cases[] = {{tmp.path, false}, {tmp.path + "/", false}, {tmp.path + "/.", false}, {relative, false},
               {relative + "/", false}, {tmp.path + "/..", true}};
  for (const Case& c : cases) {
    auto fake = std::make_shared<exec::FakeExec>(
        std::vector<exec::FakeExec::Script>{exec::FakeOutput(tmp.path + " tmpfs\n")});
    NsenterMounter m(tmp.path, fake);
    auto r = m.IsLikelyNotMountPoint(c.asked);
    ASSERT_TRUE(r.ok()) << c.asked << ": " << r.status().ToString();
    EXPECT_EQ(*r, c.not_mount_point) << c.asked;
    ASSERT_EQ(fake->calls().size(), 1u);
    EXPECT_EQ(fake->calls()[0].args.back(), c.not_mount_point ? std::filesystem::path(tmp.path).parent_path().string()
                                                              : tmp.path)
        << c.asked;
  }
  auto failing = std::make_shared<exec::FakeExec>(std::vector<exec::FakeExec::Script>{exec::FakeOutput("", 1)});
  NsenterMounter m(tmp.path, failing);
  auto r = m.IsLikelyNotMountPoint(tmp.path);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_TRUE(*r);
}

// The real nsenter against a namespace of the test's standing for the
// host's: mounts, the table, the mount-point checks and unmounts all happen
// there, and the test's own namespace sees none of them.
TEST(NsenterMounter, MountsListsChecksAndUnmountsInTheHostNamespace) {
  TempDir tmp;
  const std::string host_tmpfs = tmp.path + "/host", vol = tmp.path + "/pods/vol", ro = tmp.path + "/pods/ro";
  for (const auto& d : {host_tmpfs, vol, ro}) std::filesystem::create_directories(d);
  auto host = testing::HostNamespace::Start(host_tmpfs, tmp.path + "/rootfs");
  ASSERT_TRUE(host.ok()) << host.status().ToString();
  NsenterMounter m(tmp.path + "/rootfs");
  Mounter own;
  auto in_table = [](Interface& mounter, const std::string& dir) {
    auto list = mounter.List();
    EXPECT_TRUE(list.ok()) << list.status().ToString();
    if (!list.ok()) return std::string();
    for (const auto& mp : *list)
      if (mp.Path == dir) return mp.Type + " " + fmt::format("{}", fmt::join(mp.Opts, ","));
    return std::string();
  };

  // The host's tmpfs is a mount point only there.
  EXPECT_EQ(*m.IsLikelyNotMountPoint(host_tmpfs), false);
  EXPECT_EQ(*own.IsLikelyNotMountPoint(host_tmpfs), true);
  EXPECT_THAT(in_table(m, host_tmpfs), HasSubstr("tmpfs"));
  EXPECT_EQ(in_table(own, host_tmpfs), "");

  ASSERT_TRUE(m.Mount("tmpfs", vol, "tmpfs", {"size=1m"}).ok());
  ASSERT_TRUE(m.Mount(host_tmpfs, ro, "", {"bind", "ro"}).ok());
  EXPECT_EQ(*m.IsLikelyNotMountPoint(vol), false);
  EXPECT_EQ(*m.IsNotMountPoint(vol), false);
  EXPECT_THAT(in_table(m, vol), HasSubstr("tmpfs"));
  EXPECT_THAT(in_table(m, ro), HasSubstr("ro"));
  EXPECT_EQ(in_table(own, vol), "");
  EXPECT_EQ(*own.IsNotMountPoint(vol), true);
  // The bind mount is read-only where it was made; its source is not.
  EXPECT_FALSE(std::ofstream((*host)->Inside(ro + "/f")).good());
  EXPECT_TRUE(std::ofstream((*host)->Inside(host_tmpfs + "/f")).good());

  ASSERT_TRUE(m.Unmount(ro).ok());
  ASSERT_TRUE(m.Unmount(vol).ok());
  EXPECT_EQ(*m.IsNotMountPoint(vol), true);
  EXPECT_EQ(in_table(m, vol), "");
  EXPECT_FALSE(m.Unmount(vol).ok()) << "nothing is mounted there any more";
  EXPECT_FALSE(m.Mount(tmp.path + "/missing", vol, "", {"bind"}).ok());
  EXPECT_FALSE(m.IsLikelyNotMountPoint(tmp.path + "/missing").ok());
}

}  // namespace
}  // namespace unicorv::pkg::util::mount
