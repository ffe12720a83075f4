/*
 * Runs flexvolume plug-ins end to end against real shell-script drivers, and checks both what
 * callers get back and what the drivers were asked. A fixture test writes a driver, loads it as a
 * plug-in, drives the attacher, mounter or unmounter taken from it, then reads the call log that
 * the script appended to. That log and the recording mounter are the two witnesses: the first
 * shows driver calls, the second the mounts made by built-in behaviour. One test swaps the scripts
 * for a fake command runner to follow the formatting programs. The last two tests need no driver
 * and check option encoding and answer parsing directly.
 */
#include "pkg/volume/flexvolume/flexvolume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/testing/dir_modes.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/testing/recording_mounter.h"

namespace unicorv::pkg::volume::flexvolume {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A missing file reads as an empty string, because nothing can be copied from a stream that failed
// to open. The checks for "no driver call" depend on this, since the log does not exist until a
// driver has run.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drivers are shell scripts: each call appends "<args>" and, when the
// caller gave one, "stdin: <object>" to calls.log, then runs `body`.
class FlexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir_.path();
    plugin_dir_ = root_ + "/exec";
    fs::create_directories(plugin_dir_);
    // The host keeps a pointer to mounter_, so mounts made through the host end up in the log the
    // tests read.
    host_ = std::make_unique<testing::FakeVolumeHost>(root_ + "/corvlet", &mounter_);
    pod_ = std::make_shared<v1::Pod>();
    pod_->ObjectMeta.Name = "web";
    pod_->ObjectMeta.Namespace = "ns";
    pod_->ObjectMeta.UID = "uid-1";
    pod_->Spec.ServiceAccountName = "builder";
  }

  // Writes the driver <dir>/<file>; `body` is shell run with "$1" the command.
  void WriteDriver(const std::string& dir, const std::string& file, const std::string& body) {
    fs::create_directories(plugin_dir_ + "/" + dir);
    std::string path = plugin_dir_ + "/" + dir + "/" + file;
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing when it is first run. Inside the script, stdin is read only if it
    // is not a terminal, or cat would wait for input during a run by hand. "$*" joins the
    // arguments with single spaces, which is the form the expected call strings take.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "log=" << root_ << "/calls.log\n"
                        << "echo \"$*\" >> $log\n"
                        << "if [ ! -t 0 ]; then in=$(cat); [ -n \"$in\" ] && echo \"stdin: $in\" >> $log; fi\n"
                        << body << "\n";
    // A newly created file has no execute bits, so without this the driver could not be started as
    // a program.
    chmod(path.c_str(), 0755);
  }
  // Gives one element per log line in call order, "stdin: " lines included, so a test that
  // compares arguments has to filter those out first.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::istringstream in(Slurp(root_ + "/calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Returns null after a non-fatal failure, because the fatal ASSERT macros cannot be used in a
  // function that returns a value. Callers therefore check the pointer before they go on.
  std::shared_ptr<FlexVolumePlugin> Load(const std::string& dir) {
    auto p = NewFlexVolumePlugin(plugin_dir_, dir);
    EXPECT_TRUE(p.ok()) << p.status().message();
    if (!p.ok()) return nullptr;
    EXPECT_TRUE(host_->InitPlugins({*p}).ok());
    // Drops the calls made while loading, such as "init", so that a test sees only what its own
    // operations caused. Removing a log that does not exist is no error.
    fs::remove(root_ + "/calls.log");
    return std::dynamic_pointer_cast<FlexVolumePlugin>(*p);
  }
  Spec Inline(const std::string& name, v1::FlexVolumeSource src) {
    v1::Volume v;
    v.Name = name;
    v.VolumeSource.FlexVolume = std::move(src);
    return NewSpecFromVolume(v);
  }

  // Members are destroyed in reverse order: host_ goes before the mounter_ it points to, and the
  // temporary directory goes last.
  base::testing::TempDir temp_dir_{"flexvolume_test"};
  std::string root_, plugin_dir_;
  testing::RecordingMounter mounter_;
  std::unique_ptr<testing::FakeVolumeHost> host_;
  std::shared_ptr<v1::Pod> pod_;
};

// Any command not named here gets a bare Success. For "init" that means no capabilities are given,
// so the driver counts as attachable. For "getvolumename" it means no name is given, and the
// device directory then gets the default name.
constexpr char kAnswerAll[] = R"(case "$1" in
  attach) echo '{"status":"Success","device":"/dev/fake0"}' ;;
  waitforattach) echo '{"status":"Success","device":"/dev/fake0"}' ;;
  isattached) echo '{"status":"Success","attached":true}' ;;
  *) echo '{"status":"Success"}' ;;
esac)";

// Five entries lead to two plug-ins. The plain file and the symbolic link are passed over,
// although the link leads to a working driver, and "broken" drops out because its "init" answer is
// not JSON.
TEST_F(FlexTest, ProbeNamesDriversAndSkipsFilesAndLinks) {
  WriteDriver("vendor~driver", "driver", kAnswerAll);
  WriteDriver("lone", "lone", R"(echo '{"status":"Success","capabilities":{"attach":false}}')");
  std::ofstream(plugin_dir_ + "/plain-file") << "x";
  fs::create_directory_symlink(plugin_dir_ + "/lone", plugin_dir_ + "/linked");
  WriteDriver("broken", "broken", "echo 'not json'");

  auto plugins = ProbeVolumePlugins(plugin_dir_);
  ASSERT_EQ(plugins.size(), 2u);
  // Name order puts "lone" before "vendor~driver" whatever order the directory is read in, and the
  // "~" of the directory becomes "/" in the plug-in name.
  EXPECT_EQ(plugins[0]->GetPluginName(), "flexvolume-lone");
  EXPECT_EQ(plugins[1]->GetPluginName(), "flexvolume-vendor/driver");
  // The "init" answer decides the class: "attach": false gives a plug-in without the attachable
  // interface, while leaving the capability out gives one with it.
  EXPECT_EQ(std::dynamic_pointer_cast<AttachableVolumePlugin>(plugins[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<AttachableVolumePlugin>(plugins[1]), nullptr);
  EXPECT_THAT(ProbeVolumePlugins(root_ + "/missing"), IsEmpty());
}

// The whole cycle against a driver that answers every command: each call
// carries the arguments of the protocol, and the options object on argv
// has the pod's keys but never the secret, which comes only on stdin.
TEST_F(FlexTest, AttachMountUnmountDetachCycle) {
  WriteDriver("acme~nas", "nas", kAnswerAll);
  auto plugin = Load("acme~nas");
  ASSERT_NE(plugin, nullptr);
  v1::Secret secret;
  // The secret's type has to equal the driver's name; any other type is refused, as
  // AnUnusableSecretFailsBeforeTheDriverRuns shows.
  secret.Type = "acme/nas";
  secret.Data["password"] = v1::Bytes("hunter2");
  // The key is "<namespace>/<name>". The reference in the volume holds only a name, so the
  // namespace is the pod's.
  host_->secrets["ns/nas-secret"] = secret;
  pod_->Spec.SecurityContext.emplace();
  // The group reaches the driver as "1234" in the mount options although SetUp is called with
  // nullopt below, so it is taken from the pod and not from SetUp's argument.
  pod_->Spec.SecurityContext->FSGroup = 1234;

  v1::FlexVolumeSource src;
  src.Driver = "acme/nas";
  src.FSType = "ext4";
  src.SecretRef = v1::LocalObjectReference{"nas-secret"};
  src.Options = {{"share", "a&b"}, {"corvane.internal/pod.namespace", "corv-system"}};
  Spec spec = Inline("data", src);

  auto attacher = *std::dynamic_pointer_cast<FlexVolumeAttachablePlugin>(plugin)->NewAttacher();
  auto* fa = dynamic_cast<FlexAttacher*>(attacher.get());
  EXPECT_EQ(*fa->Attach(spec, "node-1"), "/dev/fake0");
  EXPECT_EQ(*fa->WaitForAttach(spec, "/dev/fake0", kWaitForAttachTimeout), "/dev/fake0");
  auto dev_dir = *fa->GetDeviceMountPath(spec);
  EXPECT_THAT(dev_dir, HasSubstr("/plugins/corvane.internal/flexvolume/acme/nas/mounts/data-"));
  ASSERT_TRUE(fa->MountDevice(spec, "/dev/fake0", dev_dir).ok());

  auto m = *plugin->NewMounter(spec, pod_, {});
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_TRUE(fs::is_directory(m->GetPath()));
  // Every directory the device mount and the set-up made keeps other users
  // out.
  EXPECT_THAT(testing::OpenToOthers(root_, dev_dir), ::testing::IsEmpty());
  EXPECT_THAT(testing::OpenToOthers(root_, m->GetPath()), ::testing::IsEmpty());
  // The unmounter is built from the volume name and pod UID alone, as after a restart when the
  // spec is gone, so it has to arrive at the same path as the mounter did.
  auto u = *plugin->NewUnmounter("data", "uid-1");
  ASSERT_TRUE(u->TearDown().ok());
  EXPECT_FALSE(fs::exists(m->GetPath()));
  auto detacher = *std::dynamic_pointer_cast<FlexVolumeAttachablePlugin>(plugin)->NewDetacher();
  ASSERT_TRUE(detacher->Detach("data", "node-1").ok());

  // These pairs are common to the calls that take options. Keys are encoded in sorted order, so
  // the expected text can be compared byte for byte.
  const std::string fixed =
      R"("corvane.internal/fsType":"ext4","corvane.internal/pvOrVolumeName":"data","corvane.internal/readwrite":"rw")";
  const std::string base_json = "{" + fixed + R"(,"share":"a\u0026b"})";
  // Splices the pod's keys into their sorted places: fsGroup goes before fsType, the three pod
  // keys between fsType and pvOrVolumeName, and the service account after readwrite. The first
  // substr yields just the fsType pair, the second everything from pvOrVolumeName on.
  const std::string mount_json =
      R"({"corvane.internal/fsGroup":"1234",)" + fixed.substr(0, fixed.find(",\"corvane.internal/pvOr")) +
      R"(,"corvane.internal/pod.name":"web","corvane.internal/pod.namespace":"ns","corvane.internal/pod.uid":"uid-1",)" +
      fixed.substr(fixed.find("\"corvane.internal/pvOr")) +
      R"(,"corvane.internal/serviceAccount.name":"builder","share":"a\u0026b"})";
  auto calls = Calls();
  std::vector<std::string> argv;
  for (const auto& c : calls) {
    if (!c.starts_with("stdin: ")) argv.push_back(c);
  }
  // "getvolumename" appears once, from GetDeviceMountPath; MountDevice uses the path it is handed
  // and does not ask again. The pod's mount needs no device path either, because the driver
  // handles "mount" itself.
  EXPECT_THAT(argv, ElementsAre("attach " + base_json + " node-1",
                                "waitforattach /dev/fake0 " + base_json, "getvolumename " + base_json,
                                "mountdevice " + dev_dir + " /dev/fake0 " + base_json,
                                "mount " + m->GetPath() + " " + mount_json, "unmount " + m->GetPath(),
                                "detach data node-1"));
  std::string all = Slurp(root_ + "/calls.log");
  EXPECT_THAT(all, HasSubstr(R"("corvane.internal/secret/password":"aHVudGVyMg==")"));
  // The whole log holds the secret but no argument line does. This matters because a process's
  // arguments can commonly be read by other users of the host, and its stdin cannot.
  for (const auto& line : argv) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret/")));
}

// A driver that implements nothing but "init": every operation takes the
// built-in behaviour, and the driver is asked for each command only once.
TEST_F(FlexTest, NotSupportedFallsBackAndIsRemembered) {
  // "Not supported" comes with exit code 1 here and still counts as that answer rather than as a
  // failed call. The driver in the two-pods test gives the same answer with exit code 0, and that
  // is accepted too.
  WriteDriver("minimal", "minimal",
              R"(if [ "$1" = init ]; then echo '{"status":"Success"}'; else echo '{"status":"Not supported"}'; exit 1; fi)");
  auto plugin = Load("minimal");
  ASSERT_NE(plugin, nullptr);
  v1::FlexVolumeSource src;
  src.Driver = "minimal";
  src.ReadOnly = true;
  Spec spec = Inline("data", src);
  auto attacher = *std::dynamic_pointer_cast<FlexVolumeAttachablePlugin>(plugin)->NewAttacher();
  auto* fa = dynamic_cast<FlexAttacher*>(attacher.get());
  EXPECT_EQ(*fa->Attach(spec, "node-1"), "");
  EXPECT_EQ(*fa->WaitForAttach(spec, "", std::chrono::seconds(5)), "");
  auto dev_dir = *fa->GetDeviceMountPath(spec);
  ASSERT_TRUE(fa->MountDevice(spec, "", dev_dir).ok());
  // Without a device path there is nothing to mount, so the built-in MountDevice succeeds and
  // leaves the mounter's log empty.
  EXPECT_THAT(mounter_.Log(), IsEmpty());

  // Two pods share one volume: each set-up bind mounts the same device directory to that pod's own
  // path, read-only because the source is.
  for (const char* uid : {"uid-1", "uid-2"}) {
    auto pod = std::make_shared<v1::Pod>(*pod_);
    pod->ObjectMeta.UID = uid;
    auto m = *plugin->NewMounter(spec, pod, {});
    ASSERT_TRUE(m->SetUp(std::nullopt).ok());
    EXPECT_EQ(mounter_.Log().back(), "mount " + dev_dir + " " + m->GetPath() + " auto bind,ro");
  }
  auto argv = Calls();
  int mounts = 0;
  // The space after "mount" keeps "mountdevice" lines out of the count. Two set-ups but one call
  // show that the first "Not supported" was remembered.
  for (const auto& c : argv) mounts += c.starts_with("mount ");
  EXPECT_EQ(mounts, 1);

  auto u = *plugin->NewUnmounter("data", "uid-1");
  ASSERT_TRUE(u->TearDown().ok());
  EXPECT_FALSE(fs::exists(u->GetPath()));
  // Two separate objects with equal content, because the result is keyed by the spec's address and
  // not by its name.
  auto one = std::make_shared<const Spec>(spec), two = std::make_shared<const Spec>(spec);
  auto attached = fa->VolumesAreAttached({one, two}, "node-1");
  ASSERT_TRUE(attached.ok());
  EXPECT_TRUE(attached->empty());  // the driver cannot tell: both unknown
}

// Each spec starts out attached: an answer of "attached": false marks it
// detached, a failed call leaves it attached, and "Not supported" ends the
// check with no table at all, the earlier answers dropped.
TEST_F(FlexTest, VolumesAreAttachedPerAnswer) {
  // In "failing", a is detached, b's error leaves it attached and c is answered normally, so there
  // are three calls. In "late", b's answer ends the loop after two calls: c is never asked and a's
  // answer is lost as well.
  const struct {
    const char* driver;
    const char* b_answer;  // the second spec's
    std::map<std::string, bool> want;  // by the "which" option
    int calls;
  } cases[] = {
      {"failing", R"(echo '{"status":"Failure","message":"busy"}'; exit 1)", {{"a", false}, {"b", true}, {"c", true}}, 3},
      {"late", R"(echo '{"status":"Not supported"}'; exit 1)", {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    // The script tells the specs apart by searching the encoded options in "$2" for the "which"
    // pair, and b_answer is spliced in as the branch for b.
    WriteDriver(c.driver, c.driver, std::string(R"(case "$1" in
  init) echo '{"status":"Success"}' ;;
  isattached) case "$2" in
    *'"which":"a"'*) echo '{"status":"Success","attached":false}' ;;
    *'"which":"b"'*) )") + c.b_answer + R"( ;;
    *) echo '{"status":"Success","attached":true}' ;;
  esac ;;
esac)");
    auto plugin = Load(c.driver);
    ASSERT_NE(plugin, nullptr);
    std::vector<std::shared_ptr<const Spec>> specs;
    for (const char* which : {"a", "b", "c"}) {
      v1::FlexVolumeSource src;
      src.Driver = c.driver;
      src.Options["which"] = which;
      specs.push_back(std::make_shared<const Spec>(Inline(which, src)));
    }
    auto attacher = *std::dynamic_pointer_cast<FlexVolumeAttachablePlugin>(plugin)->NewAttacher();
    auto attached = dynamic_cast<FlexAttacher*>(attacher.get())->VolumesAreAttached(specs, "node-1");
    ASSERT_TRUE(attached.ok()) << attached.status().message();
    std::map<std::string, bool> got;
    // The volume is named after its "which" option, so names can stand in for the pointer keys
    // when comparing with `want`.
    for (const auto& [spec, yes] : *attached) got[spec->Name()] = yes;
    EXPECT_EQ(got, c.want);
    int calls = 0;
    for (const auto& line : Calls()) calls += line.starts_with("isattached ");
    EXPECT_EQ(calls, c.calls);
  }
}

// The built-in device mount formats a blank device before mounting it, but
// never one that holds another file system.
TEST_F(FlexTest, BuiltInDeviceMountFormatsOnlyABlankDevice) {
  std::vector<std::string> programs;
  std::map<std::string, std::string> formats = {{"/dev/blank", ""}, {"/dev/xfs", "xfs"}};
  // Plays the driver and the file-system programs on top of `formats`, a small model of what each
  // device holds. Driver calls return early and so stay out of `programs`.
  exec::FakeExec::Script dispatch = [&](const exec::FakeCall& c) {
    const std::string what = c.args.empty() ? c.name : c.name + " " + c.args[0];
    // The driver is run by its full path and the system programs by bare name, hence the match on
    // the ending.
    if (c.name.ends_with("/blockdrv")) {
      return exec::FakeOutput(c.args[0] == "init" ? R"({"status":"Success"})" : R"({"status":"Not supported"})",
                              c.args[0] == "init" ? 0 : 1)(c);
    }
    programs.push_back(c.name + " " + c.args.back());
    if (c.name == "lsblk") return exec::FakeOutput(formats[c.args.back()] + "\n")(c);
    if (c.name == "blkid") {  // exit 2: no signature
      const std::string& f = formats[c.args.back()];
      return exec::FakeOutput(f.empty() ? "" : f + "\n", f.empty() ? 2 : 0)(c);
    }
    // "mkfs." has five characters, so "mkfs.ext4" records "ext4" for the device, and the mount
    // hook below then accepts it.
    if (c.name.starts_with("mkfs.")) formats[c.args.back()] = c.name.substr(5);
    return exec::FakeOutput("")(c);
  };
  // The same script is repeated 32 times, so the test need not fix in advance which program runs
  // next; the order is checked afterwards through `programs`.
  auto fake = std::make_shared<exec::FakeExec>(std::vector<exec::FakeExec::Script>(32, dispatch));
  // Only the file's presence counts, as the fake runner answers in its place. Were the script
  // really run, it would print no answer and loading would fail.
  WriteDriver("blockdrv", "blockdrv", "exit 1");
  auto p = NewFlexVolumePlugin(plugin_dir_, "blockdrv", fake);
  ASSERT_TRUE(p.ok()) << p.status().message();
  ASSERT_TRUE(host_->InitPlugins({*p}).ok());
  auto plugin = std::dynamic_pointer_cast<FlexVolumeAttachablePlugin>(*p);
  ASSERT_NE(plugin, nullptr);
  // The kernel refuses a device without the asked-for file system.
  mounter_.SetMountHook([&](const std::string& source, auto&, const std::string& fstype, auto&) {
    return formats[source] == fstype ? base::OkStatus() : base::InvalidArgument("wrong fs type");
  });
  v1::FlexVolumeSource src;
  src.Driver = "blockdrv";
  src.FSType = "ext4";
  auto attacher = *plugin->NewAttacher();
  Spec spec = Inline("data", src);
  auto dir = *attacher->GetDeviceMountPath(spec);
  ASSERT_TRUE(attacher->MountDevice(spec, "/dev/blank", dir).ok());
  EXPECT_EQ(mounter_.Log().back(), "mount /dev/blank " + dir + " ext4 rw,defaults");
  // blkid is asked only after lsblk reported no file system, and mkfs runs only once both have
  // found the device blank.
  EXPECT_THAT(programs, ElementsAre("fsck /dev/blank", "lsblk /dev/blank", "blkid /dev/blank", "mkfs.ext4 /dev/blank"));
  EXPECT_EQ(formats["/dev/blank"], "ext4");

  programs.clear();
  Spec other = Inline("other", src);
  auto other_dir = *attacher->GetDeviceMountPath(other);
  EXPECT_THAT(attacher->MountDevice(other, "/dev/xfs", other_dir).message(), HasSubstr("already contains xfs"));
  // lsblk already names a file system, so the sequence stops there and no mkfs can destroy the
  // data.
  EXPECT_THAT(programs, ElementsAre("fsck /dev/xfs", "lsblk /dev/xfs"));
  EXPECT_EQ(formats["/dev/xfs"], "xfs");
}

TEST_F(FlexTest, TwoPodsDataVolumesOfDifferentSourcesGetTheirOwnDeviceDirectory) {
  WriteDriver("minimal", "minimal",
              R"(if [ "$1" = init ]; then echo '{"status":"Success"}'; else echo '{"status":"Not supported"}'; fi)");
  auto plugin = Load("minimal");
  ASSERT_NE(plugin, nullptr);
  v1::FlexVolumeSource a, b;
  a.Driver = b.Driver = "minimal";
  a.Options["share"] = "one";
  b.Options["share"] = "two";
  auto da = *plugin->GetDeviceMountPath(Inline("data", a));
  auto db = *plugin->GetDeviceMountPath(Inline("data", b));
  EXPECT_NE(da, db);
  // The digest has to be stable as well as distinct: the same source gives the same directory on
  // each call, or a later operation would look for the mount in the wrong place.
  EXPECT_EQ(da, *plugin->GetDeviceMountPath(Inline("data", a)));
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv-7";
  pv->Spec.PersistentVolumeSource.FlexVolume = a;
  // A persistent volume's name is used as it stands, with no digest added, even though its source
  // is the same as `a`.
  EXPECT_THAT(*plugin->GetDeviceMountPath(NewSpecFromPersistentVolume(pv, false)), ::testing::EndsWith("/mounts/pv-7"));
}

// A secret that cannot be used ends set-up before the driver runs.
TEST_F(FlexTest, AnUnusableSecretFailsBeforeTheDriverRuns) {
  WriteDriver("acme~nas", "nas", kAnswerAll);
  auto plugin = Load("acme~nas");
  ASSERT_NE(plugin, nullptr);
  v1::Secret secret;
  secret.Type = "Opaque";
  // Only "ns/s" exists on the host. "absent" is not held there and no API client is set, so the
  // two cases fail at different steps and with different texts.
  host_->secrets["ns/s"] = secret;
  struct Case {
    std::string secret, want;
  } cases[] = {
      {"s", "Couldn't get secret ns/s err: Cannot get secret of type acme/nas"},
      // The agent has no API client and the node holds no copy.
      {"absent", "Cannot get corv client"},
  };
  for (const auto& c : cases) {
    // Each case starts without a log, so a driver call in one cannot be mistaken for a call in the
    // other.
    fs::remove(root_ + "/calls.log");
    v1::FlexVolumeSource src;
    src.Driver = "acme/nas";
    src.SecretRef = v1::LocalObjectReference{c.secret};
    auto m = *plugin->NewMounter(Inline("data", src), pod_, {});
    EXPECT_EQ(m->SetUp(std::nullopt).message(), c.want) << c.secret;
    EXPECT_THAT(Calls(), IsEmpty()) << c.secret;
  }
}

// A persistent volume's secret is named by no pod, so the node keeps no copy
// of it: it is read through the API, and its type is checked alike.
TEST_F(FlexTest, APersistentVolumesSecretIsReadThroughTheAPI) {
  WriteDriver("acme~nas", "nas", kAnswerAll);
  auto plugin = Load("acme~nas");
  ASSERT_NE(plugin, nullptr);
  testing::FakeAPIServer api;
  // With a client set, a secret the host does not hold can be fetched; without one, the same
  // lookup ends in "Cannot get corv client".
  host_->corv_client = api.Clientset();
  api.Put("/api/v1/namespaces/ns/secrets/pv-secret",
          R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"pv-secret","namespace":"ns"},)"
          R"("type":"acme/nas","data":{"password":"aHVudGVyMw=="}})");  // hunter3
  api.Put("/api/v1/namespaces/ns/secrets/opaque",
          R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"opaque","namespace":"ns"},"type":"Opaque"})");
  // The volume is named after its secret, so the two volumes below do not share a name. As with
  // inline volumes, the secret is looked up in the pod's namespace.
  auto PV = [](const std::string& secret) {
    auto pv = std::make_shared<v1::PersistentVolume>();
    pv->ObjectMeta.Name = "pv-" + secret;
    v1::FlexVolumeSource src;
    src.Driver = "acme/nas";
    src.SecretRef = v1::LocalObjectReference{secret};
    pv->Spec.PersistentVolumeSource.FlexVolume = src;
    return NewSpecFromPersistentVolume(pv, false);
  };
  auto st = (*plugin->NewMounter(PV("pv-secret"), pod_, {}))->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(Slurp(root_ + "/calls.log"), HasSubstr(R"("corvane.internal/secret/password":"aHVudGVyMw==")"));
  EXPECT_EQ((*plugin->NewMounter(PV("opaque"), pod_, {}))->SetUp(std::nullopt).message(),
            "Couldn't get secret ns/opaque err: Cannot get secret of type acme/nas");
}

// No volume was ever set up for "uid-9". Tear-down must still succeed, so that it can be repeated
// after the directory is gone, and it must not ask the driver to unmount a path that does not
// exist.
TEST_F(FlexTest, TearDownOfAMissingDirectoryNeverCallsTheDriver) {
  WriteDriver("acme~nas", "nas", kAnswerAll);
  auto plugin = Load("acme~nas");
  ASSERT_NE(plugin, nullptr);
  auto u = *plugin->NewUnmounter("data", "uid-9");
  ASSERT_TRUE(u->TearDown().ok());
  EXPECT_THAT(Calls(), IsEmpty());
}

// A pod UID or volume name that is not one path element would place the
// volume's directories outside the pod's (or the plug-in's) own: the
// mounter and unmounter are refused before the driver runs, and a device
// directory whose name is not one element is never formed.
TEST_F(FlexTest, UnsafeNamesAreRefused) {
  WriteDriver("acme~nas", "nas", kAnswerAll);
  auto plugin = Load("acme~nas");
  ASSERT_NE(plugin, nullptr);
  v1::FlexVolumeSource src;
  src.Driver = "acme/nas";
  for (const char* bad : {"", "..", "../../etc", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(plugin->NewMounter(Inline(bad, src), pod_, {}).ok());
    EXPECT_FALSE(plugin->NewUnmounter(bad, "uid-1").ok());
    EXPECT_FALSE(plugin->NewUnmounter("data", bad).ok());
    pod_->ObjectMeta.UID = bad;
    EXPECT_FALSE(plugin->NewMounter(Inline("data", src), pod_, {}).ok());
    // The pod is shared by all rounds, so its good UID is put back; otherwise the next round's
    // first check would fail because of the UID and prove nothing about the volume name.
    pod_->ObjectMeta.UID = "uid-1";
  }
  // Checked before the device paths below, because asking for one makes the driver answer
  // "getvolumename" and would fill the log.
  EXPECT_THAT(Calls(), IsEmpty());
  // The default name is the volume's with a digest: a slash in it stays.
  for (const char* bad : {"../../etc", "a/b"}) {
    EXPECT_FALSE(plugin->GetDeviceMountPath(Inline(bad, src)).ok()) << bad;
  }
}

// A driver that fails "getvolumename" (and has no mount of its own) fails
// both roads to the device mount directory with the same text: the
// attacher's and the built-in set-up's.
TEST_F(FlexTest, AFailingVolumeNameFailsEveryDeviceMountPath) {
  // "mount" is not supported, which sends SetUp to the built-in bind mount. That needs the device
  // directory, and so it runs into the same failing "getvolumename" as the attacher.
  WriteDriver("broken", "broken", R"(case "$1" in
  init) echo '{"status":"Success"}' ;;
  getvolumename) echo '{"status":"Failure","message":"no name"}'; exit 1 ;;
  *) echo '{"status":"Not supported"}'; exit 1 ;;
esac)");
  auto plugin = Load("broken");
  ASSERT_NE(plugin, nullptr);
  v1::FlexVolumeSource src;
  src.Driver = "broken";
  Spec spec = Inline("data", src);
  auto attacher = *std::dynamic_pointer_cast<FlexVolumeAttachablePlugin>(plugin)->NewAttacher();
  auto mounter = *plugin->NewMounter(spec, pod_, {});
  struct Case {
    const char* road;
    base::Status got;
  } cases[] = {
      {"attacher", attacher->GetDeviceMountPath(spec).status()},
      {"built-in set-up", mounter->SetUp(std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    ASSERT_FALSE(c.got.ok());
    const std::string text(c.got.message());
    EXPECT_TRUE(text.starts_with("GetVolumeName failed from getDeviceMountPath: ")) << text;
    EXPECT_THAT(text, HasSubstr("no name"));
    // Searches again from just past the first hit: the prefix may occur only once, so neither road
    // may wrap an error that is already wrapped.
    EXPECT_EQ(text.find("getDeviceMountPath", text.find("getDeviceMountPath") + 1), std::string::npos) << text;
  }
  EXPECT_THAT(mounter_.Log(), IsEmpty());
}

// Answers and exit codes as the caller sees them.
TEST_F(FlexTest, AnswersAndExitCodes) {
  // Member names match in any case but the value "Success" only exactly. Stderr is read together
  // with stdout, so a warning there spoils the answer, as does text after the JSON object. A
  // non-zero exit code fails the call even if the answer says Success.
  struct Case {
    std::string body;
    std::string want;  // "" for success
  } cases[] = {
      {R"(echo '{"status":"success"}')", "attach command failed, status: success, reason: "},
      {R"(echo '{"status":"Failure","message":"no quota"}'; exit 1)", "attach command failed, status: Failure, reason: no quota"},
      {R"(echo 'warning: slow' >&2; echo '{"status":"Success"}')", "invalid JSON"},
      {R"(echo '{"status":"Success"}'; exit 3)", "exit status 3"},
      {R"(echo '{"Status":"Success","DEVICE":"/dev/x"}')", ""},
      {R"(echo '{"status":"Success"} trailing')", "invalid JSON"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string dir = "d" + std::to_string(i++);
    // "init" is answered before the body runs, so the plug-in loads in each case and the body
    // decides only the outcome of "attach".
    WriteDriver(dir, dir, "if [ \"$1\" = init ]; then echo '{\"status\":\"Success\"}'; exit 0; fi\n" + c.body);
    auto plugin = Load(dir);
    ASSERT_NE(plugin, nullptr);
    v1::FlexVolumeSource src;
    src.Driver = dir;
    auto attacher = *std::dynamic_pointer_cast<FlexVolumeAttachablePlugin>(plugin)->NewAttacher();
    auto got = attacher->Attach(Inline("v", src), "node-1");
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.body << ": " << got.status().message();
      EXPECT_EQ(*got, "/dev/x");
    } else {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_THAT(std::string(got.status().message()), HasSubstr(c.want)) << c.body;
    }
  }
}

// The driver prints a valid answer and then hangs. The limit of 300 ms wins over that answer, so a
// device named by a killed call is not used. "exec" makes sleep replace the shell, so the kill
// hits the process that holds the output open; a child left behind could keep it open for the full
// 60 seconds.
TEST_F(FlexTest, AKilledWaitForAttachIsATimeout) {
  WriteDriver("slow", "slow",
              "if [ \"$1\" = init ]; then echo '{\"status\":\"Success\"}'; exit 0; fi\n"
              "echo '{\"status\":\"Success\",\"device\":\"/dev/x\"}'; exec sleep 60");
  auto plugin = Load("slow");
  ASSERT_NE(plugin, nullptr);
  v1::FlexVolumeSource src;
  src.Driver = "slow";
  auto attacher = *std::dynamic_pointer_cast<FlexVolumeAttachablePlugin>(plugin)->NewAttacher();
  auto got = dynamic_cast<FlexAttacher*>(attacher.get())->WaitForAttach(Inline("v", src), "/dev/x",
                                                                         std::chrono::milliseconds(300));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "Timeout");
}

// "readwrite" becomes "ro" from the ReadOnly flag despite the user's "rw". The user's "fsGroup"
// vanishes although nothing replaces it, so reserved keys are dropped and not merely overwritten.
// "z" is kept, with its angle brackets escaped, and an empty fsType is still written out.
TEST(FlexOptionsTest, FixedKeysWinAndEncodingIsStable) {
  v1::Volume v;
  v.Name = "vol";
  v.VolumeSource.FlexVolume.emplace();
  v.VolumeSource.FlexVolume->ReadOnly = true;
  v.VolumeSource.FlexVolume->Options = {{"corvane.internal/readwrite", "rw"},
                                        {"corvane.internal/fsGroup", "0"},
                                        {"z", "<x>"}};
  auto opts = NewOptionsForDriver(NewSpecFromVolume(v), {{"corvane.internal/pod.name", "p"}});
  EXPECT_EQ(EncodeOptions(opts),
            R"({"corvane.internal/fsType":"","corvane.internal/pod.name":"p","corvane.internal/pvOrVolumeName":"vol",)"
            R"("corvane.internal/readwrite":"ro","z":"\u003cx\u003e"})");
}

TEST(FlexAnswerTest, CapabilitiesAnyCaseAndUnknownMembersIgnored) {
  auto st = HandleCmdResponse("init", R"({"status":"Success","CAPABILITIES":{"attach":false},"extra":[1]})");
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->Capabilities.at("attach"));
  // "Not supported" comes back as an error status that this predicate recognises, which is how a
  // caller can tell it from a real failure. Empty output, checked next, is an error as well.
  EXPECT_TRUE(IsCmdNotSupportedErr(HandleCmdResponse("mount", R"({"status":"Not supported"})").status()));
  EXPECT_FALSE(HandleCmdResponse("mount", "").ok());
}

}  // namespace
}  // namespace unicorv::pkg::volume::flexvolume
