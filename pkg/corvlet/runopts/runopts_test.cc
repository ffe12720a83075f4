/*
 * Runs the run-option helpers against real files in a temporary directory and compares the paths,
 * modes, file text and error messages they give. The fixture lays out a volume next to a directory
 * outside it, so that a path leaving the volume would reach something the tests can notice.
 * Sub-path resolution is tried on its own first and again through MakeMounts, which also writes
 * the hosts file into the directory it is given. Within a test the pod, container and volume are
 * changed step by step, so later expectations depend on what earlier lines left behind.
 */
#include "pkg/corvlet/runopts/runopts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/runopts/subpath.h"

namespace unicorv::pkg::corvlet::runopts {
namespace {

namespace fs = std::filesystem;

class RunOptsTest : public ::testing::Test {
 protected:
  // The volume's mode is set by a separate chmod because directory creation is subject to the
  // umask. 02775 has the setgid and group-write bits, so a directory made with a plain default
  // mode would not match it.
  void SetUp() override {
    volume_ = dir_ + "/vol";
    fs::create_directories(volume_);
    ::chmod(volume_.c_str(), 02775);
    fs::create_directories(dir_ + "/outside");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test can look at it.
    std::ofstream(dir_ + "/outside/secret") << "host";
  }
  // tmp_ has to stay declared before dir_: members are initialised in declaration order, and dir_
  // is read from tmp_.path().
  base::testing::TempDir tmp_{"corvlet-runopts"};
  std::string dir_ = tmp_.path(), volume_;
};

TEST_F(RunOptsTest, SubPathStaysInsideTheVolume) {
  // Under umask 077 a bare mkdir with 02775 would lose its group and other bits, so the mode
  // checked below can only come from an explicit chmod. The umask belongs to the whole process, so
  // it is put back before an assertion can leave the test.
  mode_t old = ::umask(077);
  auto made = ResolveSubPath(volume_, "a/b");
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.status().ToString();
  EXPECT_EQ(*made, volume_ + "/a/b");
  struct stat st{};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  // The mask 07777 keeps the setgid bit in the comparison; 0777 would drop it.
  EXPECT_EQ(st.st_mode & 07777, 02775u) << "the volume's mode, set explicitly";

  fs::create_symlink(dir_ + "/outside", volume_ + "/escape");
  fs::create_directories(volume_ + "/ok");
  fs::create_symlink("/", volume_ + "/ok/root");
  // Read from vol/ok, the first ".." lands on the volume itself and the second would leave it,
  // which is the point of refusal.
  fs::create_symlink("../../outside", volume_ + "/ok/up");
  // The link names itself, so each step puts the same name back until the limit on followed links
  // ends it.
  fs::create_symlink("loop", volume_ + "/loop");
  // Each `want` is a fragment looked for in the error message, so the cases check the reason for a
  // refusal and not just that there was one. The last two are turned down on their text alone,
  // before the volume is looked at.
  struct Case {
    std::string sub, want;
  } cases[] = {
      {"escape", "symbolic link leading out of it"},
      {"escape/secret", "symbolic link leading out of it"},
      {"ok/root/etc", "symbolic link leading out of it"},
      {"ok/up/secret", "symbolic link leading out of it"},
      {"loop", "too many symbolic links"},
      {"/etc", "error SubPath `/etc` must not be an absolute path"},
      {"a/../../outside", "unable to provision SubPath `a/../../outside`: must not contain '..'"},
  };
  for (const auto& c : cases) {
    auto got = ResolveSubPath(volume_, c.sub);
    ASSERT_FALSE(got.ok()) << c.sub << " resolved to " << *got;
    EXPECT_NE(got.status().message().find(c.want), std::string::npos) << got.status().message();
  }
  // A refused sub-path must not have made directories on the far side of a link.
  EXPECT_FALSE(fs::exists(dir_ + "/outside/etc"));
  // A last component may be a plain file, and a "." component adds nothing to the result.
  std::ofstream(volume_ + "/file") << "x";
  EXPECT_EQ(*ResolveSubPath(volume_, "./file"), volume_ + "/file");

  // A config map's layout: each key a link into the current data
  // directory; links that stay in the volume are followed.
  fs::create_directories(volume_ + "/..v1/conf.d");
  std::ofstream(volume_ + "/..v1/app.conf") << "k=v";
  // Two links are followed for one key: app.conf leads to ..data/app.conf, and ..data leads to
  // ..v1. Names such as "..v1" merely start with two dots and are not the refused ".." element.
  fs::create_symlink("..v1", volume_ + "/..data");
  fs::create_symlink("..data/app.conf", volume_ + "/app.conf");
  fs::create_symlink("..data/conf.d", volume_ + "/conf.d");
  // A ".." that comes from a link's target is allowed while it stays inside: from ok it steps up
  // to the volume, where file is found.
  fs::create_symlink("../file", volume_ + "/ok/sibling");
  struct Followed {
    std::string sub, want;
  } followed[] = {
      {"app.conf", "/..v1/app.conf"},
      {"conf.d", "/..v1/conf.d"},
      {"conf.d/new", "/..v1/conf.d/new"},
      {"ok/sibling", "/file"},
  };
  for (const auto& f : followed) {
    auto got = ResolveSubPath(volume_, f.sub);
    ASSERT_TRUE(got.ok()) << f.sub << ": " << got.status().ToString();
    EXPECT_EQ(*got, volume_ + f.want) << f.sub;
  }
  // The missing directory is made behind the links, in the real data directory.
  EXPECT_TRUE(fs::is_directory(volume_ + "/..v1/conf.d/new"));
}

TEST_F(RunOptsTest, HostNames) {
  v1::Pod pod;
  // The name is 64 characters long, one over the limit of a DNS label. Cutting it to 63 would
  // leave a dash at the end, which a label may not have, so 62 letters are expected.
  pod.ObjectMeta.Name = std::string(62, 'a') + "-a";
  pod.ObjectMeta.Namespace = "ns";
  auto got = GeneratePodHostNameAndDomain(pod, "cluster.local");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->hostname, std::string(62, 'a'));
  EXPECT_TRUE(got->domain.empty());
  pod.Spec.Hostname = std::string(63, 'h');
  pod.Spec.Subdomain = "sub";
  got = GeneratePodHostNameAndDomain(pod, "cluster.local");
  EXPECT_EQ(got->hostname, std::string(63, 'h'));
  EXPECT_EQ(got->domain, "sub.ns.svc.cluster.local");
  // A hostname given in the spec is not shortened as the pod's name is: at 64 characters it is an
  // error.
  pod.Spec.Hostname += "h";
  EXPECT_NE(GeneratePodHostNameAndDomain(pod, "c").status().message().find("is not a valid DNS label"),
            std::string::npos);
  // The hostname is made valid again so that the subdomain is the part that fails.
  pod.Spec.Hostname = "ok";
  pod.Spec.Subdomain = "Bad_";
  EXPECT_NE(GeneratePodHostNameAndDomain(pod, "c").status().message().find("Pod Subdomain \"Bad_\""),
            std::string::npos);
  // With the dashes trimmed from the end nothing is left, and that is reported as an error instead
  // of giving an empty hostname.
  std::string dashes(64, '-');
  EXPECT_EQ(TruncatePodHostnameIfNeeded("p", dashes).status().message(),
            "hostname for pod \"p\" was invalid: \"" + dashes + "\"");
}

// Claims to be managed and to support SELinux, so whether a mount is relabelled depends only on
// the volume's own flag and on the mounts before it.
struct FakeMounter : Mounter {
  std::string path;
  base::Result<std::string> GetPath() const override { return path; }
  Attributes GetAttributes() const override { return {.Managed = true, .SupportsSELinux = true}; }
};

TEST_F(RunOptsTest, MountsAndHostsFile) {
  v1::Pod pod;
  // The second alias has no hostnames and must add no line to the hosts file; the expected ending
  // below stops at the first alias's two.
  pod.Spec.HostAliases = {{.IP = "10.9.9.9", .Hostnames = {"one", "two"}}, {.IP = "10.8.8.8"}};
  v1::Container c{.Name = "web"};
  c.VolumeMounts = {{.Name = "data", .MountPath = "/data", .SubPath = "logs"}, {.Name = "missing", .MountPath = "/m"}};
  auto m = std::make_shared<FakeMounter>();
  m->path = volume_;
  // The flag beside the mounter says whether the volume is labelled already; it is true in the
  // later case that expects no relabelling.
  VolumeMap vols = {{"data", {m, false}}};
  base::testing::LogCapture log;
  auto got = MakeMounts(pod, dir_, c, "web-0", "sub.ns.svc.cluster.local", "10.1.2.3", vols);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  ASSERT_EQ(got->size(), 2u);
  // The skipped mount is named whole: which path of the volume went missing.
  EXPECT_TRUE(log.Has("Mount cannot be satisfied for container \"web\", because the volume is missing or the volume "
                      "mounter is nil: {Name:missing ReadOnly:false MountPath:/m SubPath:}"));
  EXPECT_EQ((*got)[0].HostPath, volume_ + "/logs");
  EXPECT_TRUE((*got)[0].SELinuxRelabel);
  EXPECT_EQ((*got)[1].Name, "cvz-managed-etc-hosts");
  EXPECT_EQ((*got)[1].ContainerPath, "/etc/hosts");
  // dir_ was passed as the pod's directory, so this is where MakeMounts writes the managed file.
  auto content = base::ReadFile(dir_ + "/etc-hosts");
  ASSERT_TRUE(content.ok());
  EXPECT_TRUE(content->starts_with("# Corvane-managed hosts file.\n127.0.0.1\tlocalhost\n"));
  EXPECT_TRUE(content->ends_with("fe00::2\tip6-allrouters\n10.1.2.3\tweb-0.sub.ns.svc.cluster.local\tweb-0\n"
                                 "10.9.9.9\tone\n10.9.9.9\ttwo\n"));

  // One volume at two paths is relabelled at the first only; one labelled
  // already, at neither.
  c.VolumeMounts = {{.Name = "data", .MountPath = "/a"}, {.Name = "data", .MountPath = "/b", .ReadOnly = true}};
  // With an empty pod IP no managed hosts file is added, so the count covers the volume mounts
  // alone.
  auto twice = MakeMounts(pod, dir_, c, "h", "", "", vols);
  ASSERT_TRUE(twice.ok()) << twice.status().ToString();
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_TRUE((*twice)[0].SELinuxRelabel);
  EXPECT_FALSE((*twice)[1].SELinuxRelabel);
  // Sub-paths: each part of the volume is relabelled unless an earlier
  // mount relabelled it or a directory above it; "logs2" is not inside "logs".
  c.VolumeMounts = {{.Name = "data", .MountPath = "/l", .SubPath = "logs"},
                    {.Name = "data", .MountPath = "/c", .SubPath = "cache"},
                    {.Name = "data", .MountPath = "/x", .SubPath = "logs/x"},
                    {.Name = "data", .MountPath = "/l2", .SubPath = "logs2"},
                    {.Name = "data", .MountPath = "/all"},
                    {.Name = "data", .MountPath = "/c2", .SubPath = "cache"}};
  auto parts = MakeMounts(pod, dir_, c, "h", "", "", vols);
  ASSERT_TRUE(parts.ok()) << parts.status().ToString();
  std::vector<bool> relabels;
  for (const auto& mount : *parts) relabels.push_back(mount.SELinuxRelabel);
  // In order: logs and cache are new; logs/x lies below logs; logs2 only shares a prefix with it;
  // the whole volume is relabelled because just parts of it were done before; the second cache
  // repeats an earlier mount.
  EXPECT_EQ(relabels, (std::vector<bool>{true, true, false, true, true, false}));
  c.VolumeMounts = {{.Name = "data", .MountPath = "/a"}, {.Name = "data", .MountPath = "/b", .ReadOnly = true}};
  auto labeled = MakeMounts(pod, dir_, c, "h", "", "", {{"data", {m, true}}});
  ASSERT_TRUE(labeled.ok()) << labeled.status().ToString();
  ASSERT_EQ(labeled->size(), 2u);
  EXPECT_FALSE((*labeled)[0].SELinuxRelabel);
  EXPECT_FALSE((*labeled)[1].SELinuxRelabel);

  // An explicit /etc/hosts mount suppresses the managed one even when skipped;
  // a trailing slash does not.
  c.VolumeMounts = {{.Name = "missing", .MountPath = "/etc/hosts"}};
  EXPECT_TRUE(MakeMounts(pod, dir_, c, "h", "", "10.1.2.3", vols)->empty());
  c.VolumeMounts = {{.Name = "missing", .MountPath = "/etc/hosts/"}};
  EXPECT_EQ(MakeMounts(pod, dir_, c, "h", "", "10.1.2.3", vols)->size(), 1u);
  EXPECT_TRUE(MakeMounts(pod, dir_, c, "h", "", "", vols)->empty()) << "no IP yet";
  // This stays set for the rest of the test: a pod on the host's network gets no managed hosts
  // file, even with an IP.
  pod.Spec.HostNetwork = true;
  EXPECT_TRUE(MakeMounts(pod, dir_, c, "h", "", "10.1.2.3", vols)->empty());

  fs::create_symlink("/", volume_ + "/planted");
  c.VolumeMounts = {{.Name = "data", .MountPath = "/x", .SubPath = "planted/etc"}};
  // A sub-path that leaves the volume fails the whole call, unlike a missing volume, whose mount
  // is skipped.
  auto escaped = MakeMounts(pod, dir_, c, "h", "", "10.1.2.3", vols);
  EXPECT_FALSE(escaped.ok());
}

TEST_F(RunOptsTest, DataDirsAndUserNamespace) {
  dirs::Layout layout(dir_ + "/root");
  ASSERT_TRUE(MakePodDataDirs(layout, "u1").ok());
  // The second call finds the directories in place and must succeed all the same.
  ASSERT_TRUE(MakePodDataDirs(layout, "u1").ok());
  EXPECT_TRUE(fs::is_directory(dir_ + "/root/pods/u1/volumes"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/root/pods/u1/plugins"));
  // The missing parents were made like the pod's directories: 0750.
  for (const std::string d : {"/root", "/root/pods", "/root/pods/u1", "/root/pods/u1/volumes"}) {
    EXPECT_EQ(fs::status(dir_ + d).permissions() & fs::perms::others_all, fs::perms::none) << d;
  }

  v1::Pod pod;
  pod.Spec.Containers = {v1::Container{.Name = "a"}};
  EXPECT_FALSE(EnableHostUserNamespace(pod, nullptr));
  pod.Spec.HostNetwork = true;
  EXPECT_FALSE(EnableHostUserNamespace(pod, nullptr)) << "host network without a pod security context";
  // An empty pod security context is enough; its presence is what counts.
  pod.Spec.SecurityContext = v1::PodSecurityContext{};
  EXPECT_TRUE(EnableHostUserNamespace(pod, nullptr));
  pod.Spec.HostNetwork = false;
  pod.Spec.Containers[0].SecurityContext = v1::SecurityContext{.Capabilities = v1::Capabilities{.Add = {"SYS_TIME"}}};
  EXPECT_TRUE(EnableHostUserNamespace(pod, nullptr));
  // Each trigger is taken away before the next is tried, so every true result has a single cause.
  pod.Spec.Containers[0].SecurityContext.reset();
  EXPECT_TRUE(EnableHostUserNamespace(pod, [](const v1::Pod&) { return true; }));
  // Init containers' capabilities are not looked at; a privileged regular
  // container or a host path volume is enough.
  pod.Spec.InitContainers = {
      v1::Container{.Name = "i", .SecurityContext = v1::SecurityContext{.Capabilities = v1::Capabilities{.Add = {"MKNOD"}}}}};
  EXPECT_FALSE(EnableHostUserNamespace(pod, nullptr));
  pod.Spec.Containers[0].SecurityContext = v1::SecurityContext{.Privileged = true};
  EXPECT_TRUE(EnableHostUserNamespace(pod, nullptr));
  pod.Spec.Containers[0].SecurityContext.reset();
  v1::Volume host;
  host.Name = "h";
  // A default host path source suffices, as the kind of volume decides and not its path.
  host.VolumeSource.HostPath.emplace();
  pod.Spec.Volumes = {host};
  EXPECT_TRUE(EnableHostUserNamespace(pod, nullptr));
}

// The hosts file is written whole each time: a longer earlier text leaves
// nothing behind, and an existing file keeps its mode.
TEST_F(RunOptsTest, HostsFileIsRewrittenWhole) {
  const std::string path = dir_ + "/etc-hosts";
  // 4096 characters are more than the new text needs, so a write without truncation would leave
  // some of them at the end.
  std::ofstream(path) << std::string(4096, '#');
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(EnsureHostsFile(path, "10.0.0.5", "web", "", {}).ok());
  auto content = base::ReadFile(path);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, HostsFileContent("10.0.0.5", "web", "", {}));
  EXPECT_TRUE(content->ends_with("fe00::2\tip6-allrouters\n10.0.0.5\tweb\n"));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  const std::string fresh = dir_ + "/fresh-hosts";
  // With a umask of 0 nothing is masked off, so 0644 has to be the mode the function itself
  // settles on.
  mode_t old = ::umask(0);
  auto written = EnsureHostsFile(fresh, "10.0.0.5", "web", "", {});
  ::umask(old);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0644));
  // A missing parent directory is an error; it is not created.
  EXPECT_FALSE(EnsureHostsFile(dir_ + "/missing/etc-hosts", "10.0.0.5", "web", "", {}).ok());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::runopts
