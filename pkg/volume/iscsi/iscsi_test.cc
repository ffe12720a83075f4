/*
 * Tests the iSCSI plug-in at three levels. The first tests call the helpers for names, paths and
 * the attachment record directly. The ISCSIMountTest cases run whole set-ups and teardowns with
 * real mounts of loop devices, while a scripted iscsiadm makes the device links appear at login
 * and records its calls. The last fixture runs the host's real iscsiadm on private records, to
 * show that the tool accepts the arguments the scripted one merely matches.
 */
#include "pkg/volume/iscsi/iscsi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/testing/temp_dir.h"
#include "pkg/volume/iscsi/iscsi_util.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/util/testing/node_bed.h"

// The tests below make real mounts of loop devices, which should not show up in the host's own
// mount table.
UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::iscsi {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The name contains hyphens and a colon, the same signs that separate the parts of a mount
// directory's name, so code that splits such a name carelessly fails here.
constexpr char kIqn[] = "iqn.2026-01.internal.unicorv:store";

Spec Inline(const std::string& name, v1::ISCSIVolumeSource src) {
  v1::Volume v;
  v.Name = name;
  v.VolumeSource.ISCSI = std::move(src);
  return NewSpecFromVolume(v);
}

// Callers usually give a portal without a port, so the checks for ":3260" further down also show
// that the port was completed.
v1::ISCSIVolumeSource Source(const std::string& portal, int lun) {
  v1::ISCSIVolumeSource s;
  s.TargetPortal = portal;
  s.IQN = kIqn;
  s.Lun = lun;
  s.ISCSIInterface = "default";
  return s;
}

TEST(ISCSINames, PortalsVolumeNamesAndPaths) {
  struct Case {
    std::string portal, completed;
  } cases[] = {{"10.0.0.1", "10.0.0.1:3260"}, {"10.0.0.1:3261", "10.0.0.1:3261"}, {"[fd00::1]", "[fd00::1]"}};
  for (const auto& c : cases) EXPECT_EQ(PortalMounter(c.portal), c.completed) << c.portal;

  auto plugin = ProbeVolumePlugin();
  // The volume's name keeps the portal as the user wrote it, so no port appears here.
  EXPECT_EQ(*plugin->GetVolumeName(Inline("v", Source("10.0.0.1", 3))), std::string("10.0.0.1:") + kIqn + ":3");
  // CanSupport accepts a spec with no volume at all; the mounter below is where such a spec is
  // refused.
  EXPECT_TRUE(plugin->CanSupport(Spec{}));
  EXPECT_FALSE(plugin->CanSupport(NewSpecFromVolume(v1::Volume{})));
  auto none = plugin->NewMounter(Spec{}, std::make_shared<v1::Pod>(), {});
  EXPECT_THAT(none.status().message(), HasSubstr("Spec does not reference an ISCSI volume type"));

  ISCSIDisk d;
  d.Portals = {"10.0.0.1:3260"};
  d.Iqn = kIqn;
  d.lun = "2";
  d.Iface = "default";
  // The path is the plug-in directory, then "iface-" and the interface, then portal, target name
  // and LUN joined by hyphens. The directory's trailing slash must not appear twice.
  EXPECT_EQ(MakePDNameInternal("/var/lib/corvlet/plugins/corvane.internal/iscsi/", d),
            std::string("/var/lib/corvlet/plugins/corvane.internal/iscsi/iface-default/10.0.0.1:3260-") + kIqn +
                "-lun-2");
}

TEST(ISCSINames, ParsingOfOutputsAndMountPaths) {
  // "<empty>" is how the tool shows an unset transport, and it counts as tcp. A text without the
  // line at all gives "", which an attach treats as an unreadable interface record.
  EXPECT_EQ(ExtractTransportname("iface.iscsi_ifacename = default\niface.transport_name = <empty>\n"), "tcp");
  EXPECT_EQ(ExtractTransportname("iface.transport_name = iser\n"), "iser");
  EXPECT_EQ(ExtractTransportname("nothing here\n"), "");

  // The device is the last path element, and the prefix is the whole path up to "-lun-". LUN 10
  // has two digits, so cutting a fixed number of characters would leave part of it behind. Other
  // LUNs of the same target share the prefix.
  auto dp = *ExtractDeviceAndPrefix("/p/iface-default/10.0.0.1:3260-iqn.x:y-lun-10");
  EXPECT_EQ(dp.device, "10.0.0.1:3260-iqn.x:y-lun-10");
  EXPECT_EQ(dp.prefix, "/p/iface-default/10.0.0.1:3260-iqn.x:y");
  // Without a slash there is no directory part to split off, so this is an error and not an empty
  // prefix.
  EXPECT_FALSE(ExtractDeviceAndPrefix("no-slash-lun-1").ok());

  struct Case {
    std::string device, portal, iqn;
    bool ok;
  } cases[] = {{"10.0.0.1:3260-iqn.x:y-lun-1", "10.0.0.1:3260", "iqn.x:y", true},
               {"host-a:3260-eui.02004567A425678D-lun-0", "host", "eui.02004567A425678D", true},
               {"nodash", "", "", false},
               {"10.0.0.1:3260-naa.x-lun-1", "", "", false},
               {"10.0.0.1:3260-lun-1-iqn.x", "", "", false}};
  // Refused are a text without a hyphen, a target name that begins with neither "iqn." nor "eui.",
  // and one where "-lun-" comes before the name.
  for (const auto& c : cases) {
    auto got = ExtractPortalAndIqn(c.device);
    ASSERT_EQ(got.ok(), c.ok) << c.device;
    // The parts are compared only for inputs that should parse, as a failed result holds no value
    // to read.
    if (c.ok) EXPECT_EQ(got->portal, c.portal) << c.device;
    if (c.ok) EXPECT_EQ(got->iqn, c.iqn) << c.device;
  }
  EXPECT_EQ(ExtractIface("/p/iface-eth1/x-lun-0"), "eth1");
  // A path without an interface directory yields no value, which a caller can tell apart from an
  // empty name.
  EXPECT_EQ(ExtractIface("/p/x-lun-0"), std::nullopt);
  // Blank entries are dropped and the first occurrence of each value decides its place, so the
  // order of portals survives.
  EXPECT_THAT(RemoveDuplicate({"a", "", "b", "a", "b", "c"}), ElementsAre("a", "b", "c"));
}

// The attachment record reads back what was written; one that does not
// decode, a member of another type included, is an error naming why and
// leaves the disk as it was, so that a detach goes by the mount path.
TEST(ISCSIRecord, RoundTripAndRecordsThatDoNotDecode) {
  base::testing::TempDir dir;
  ISCSIDisk wrote;
  wrote.Portals = {"10.0.0.1:3260", "10.0.0.2:3260"};
  wrote.Iqn = kIqn;
  wrote.Iface = "default";
  // The record holds portals, target name and interface. LUN and secrets are not part of it.
  ASSERT_TRUE(PersistISCSI(wrote, dir.path()).ok());
  ISCSIDisk read;
  ASSERT_TRUE(LoadISCSI(&read, dir.path()).ok());
  EXPECT_EQ(read.Portals, wrote.Portals);
  EXPECT_EQ(read.Iqn, wrote.Iqn);
  EXPECT_EQ(read.Iface, wrote.Iface);

  // A record that must be refused and a piece of the reason the error has to give.
  struct Case {
    std::string text, why;
  };
  // The first record has valid portals and a bad "Iqn". Its portals must not reach the disk, so
  // the whole record has to be checked before anything is copied out of it.
  for (const auto& c : std::vector<Case>{
           {R"({"Portals":["10.0.0.9:3260"],"Iqn":5,"Iface":"default"})", "\"Iqn\" is not a text"},
           {R"({"Portals":"10.0.0.9:3260","Iqn":"iqn.a:b"})", "\"Portals\" is not a list of texts"},
           {R"({"Portals":[7]})", "\"Portals\" is not a list of texts"},
           {R"({"Iface":true})", "\"Iface\" is not a text"},
           {R"(["10.0.0.9:3260"])", "the record is not a JSON object"},
           {R"({"Iqn":)", "at offset"},
       }) {
    {
      // The inner block closes the stream, so the text is on disk before it is loaded; truncating
      // removes the record of the round before.
      std::ofstream out(dir.path() + "/iscsi.json", std::ios::trunc);
      out << c.text;
    }
    // Starts from known values, so that a partial overwrite by a failed load would show.
    ISCSIDisk kept = wrote;
    auto st = LoadISCSI(&kept, dir.path());
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_THAT(std::string(st.message()), ::testing::StartsWith("iscsi: decode err: ")) << c.text;
    EXPECT_THAT(std::string(st.message()), HasSubstr(c.why)) << c.text;
    EXPECT_EQ(kept.Portals, wrote.Portals) << c.text;
    EXPECT_EQ(kept.Iqn, wrote.Iqn) << c.text;
    EXPECT_EQ(kept.Iface, wrote.Iface) << c.text;
  }
  // Members the file lacks, or gives as null, keep the disk's values.
  {
    std::ofstream out(dir.path() + "/iscsi.json", std::ios::trunc);
    out << R"({"Iqn":"iqn.other:t","Iface":null})";
  }
  ISCSIDisk partial = wrote;
  ASSERT_TRUE(LoadISCSI(&partial, dir.path()).ok());
  // Only the target name was given, so it alone changes; the null interface leaves "default" in
  // place just as the absent portals leave the list.
  EXPECT_EQ(partial.Iqn, "iqn.other:t");
  EXPECT_EQ(partial.Portals, wrote.Portals);
  EXPECT_EQ(partial.Iface, "default");
}

// Mounts are real and the initiator is a script, so a test decides which portal works and which
// device a login reveals. Calls to the tool are recorded and can be compared word for word.
class ISCSIMountTest : public util::testing::NodeBed {
 protected:
  void SetUp() override {
    // Must come first, as the lines below use the tools, root and host of the base fixture.
    NodeBed::SetUp();
    PluginOptions o;
    o.exe = util::testing::NewToolRunner(*tools_);
    // The device search reads its /dev and /sys trees under this root, where the scripted login
    // puts its links, and not those of the host.
    o.root = root_;
    // The default pause is a whole second, which would add up over the tests that wait for a
    // device.
    o.device_poll = std::chrono::milliseconds(1);
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin(o)}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
  }
  // The name of a device link for the tcp transport. The portal has to be given with its port
  // here, since the attach looks for the completed form.
  std::string ByPath(const std::string& portal, int lun) {
    return root_ + "/dev/disk/by-path/ip-" + portal + "-iscsi-" + kIqn + "-lun-" + std::to_string(lun);
  }
  // An iscsiadm whose login through `portal` makes the given LUNs' device
  // links appear; logins through `failing` fail.
  void WriteIscsiadm(const std::string& portal, const std::vector<std::pair<int, std::string>>& luns,
                     const std::string& failing = "") {
    std::string login;
    // One login brings up the links of all listed LUNs, as a session serves a whole target. Using
    // -sf lets a repeated login replace a link without failing.
    for (const auto& [lun, dev] : luns) login += "mkdir -p '" + root_ + "/dev/disk/by-path'; ln -sf " + dev + " '" + ByPath(portal, lun) + "'; ";
    // The shell takes the first pattern that matches, so the failing portal is listed before the
    // working one. With `failing` empty the pattern asks for "-p" and two spaces, which no call
    // contains. Setting a password_in key fails by design, for the CHAP test. Whatever matches
    // nothing succeeds without output.
    ASSERT_TRUE(tools_
                    ->Add("iscsiadm", "case \"$*\" in\n"
                                      "  *'-o show'*) echo 'iface.transport_name = tcp' ;;\n"
                                      "  *'-p " + failing + " '*--login*) echo 'no route'; exit 8 ;;\n"
                                      "  *'-p " + portal + " '*--login*) " + login + ";;\n"
                                      "  *'password_in'*) echo 'cannot set'; exit 1 ;;\n"
                                      "esac\nexit 0")
                    .ok());
  }
  std::shared_ptr<VolumePlugin> plugin_;
};

TEST_F(ISCSIMountTest, TwoPodsShareTheLoginAndTheLastOneLogsOut) {
  auto& loop = NewLoop();
  WriteIscsiadm("127.0.0.1:3260", {{0, loop.device()}});
  auto spec = Inline("data", Source("127.0.0.1", 0));
  // The pods use one spec, so both lead to the same node-wide directory and differ only in their
  // own.
  auto a = *plugin_->NewMounter(spec, Pod("pod-a"), {});
  auto set_a = a->SetUp(std::nullopt);
  ASSERT_TRUE(set_a.ok()) << set_a.message();
  ASSERT_TRUE(Write(a->GetPath() + "/file", "written by a"));
  std::string global = root_ + "/corvlet/plugins/corvane.internal/iscsi/iface-default/127.0.0.1:3260-" + kIqn + "-lun-0";
  EXPECT_TRUE(IsMountPoint(global));
  // Every directory the set-up made, the node-wide one's and the pod's,
  // keeps other users out (below the mounted one, whose mode is
  // its file system's).
  EXPECT_THAT(OpenToOthers(fs::path(global).parent_path()), IsEmpty());
  EXPECT_THAT(OpenToOthers(fs::path(a->GetPath()).parent_path()), IsEmpty());
  // The comparison covers the order of the arguments too, which the script's patterns also depend
  // on: the portal has to come before --login.
  EXPECT_THAT(tools_->Calls("iscsiadm"),
              Contains(std::string("-m node -p 127.0.0.1:3260 -T ") + kIqn + " -I default --login"));
  EXPECT_THAT(tools_->Calls("iscsiadm"), Contains("-m discoverydb -t sendtargets -p 127.0.0.1:3260 -I default --discover"));

  auto b = *plugin_->NewMounter(spec, Pod("pod-b"), {});
  ASSERT_TRUE(b->SetUp(std::nullopt).ok());
  // The file was written through the first pod's directory, so reading it here proves that both
  // binds show one file system.
  EXPECT_EQ(Read(b->GetPath() + "/file"), "written by a");
  // The device link existed: the second pod reused the session.
  int logins = 0;
  // Adds one for each call that contains "--login"; the second set-up must leave the count at one.
  for (const auto& c : tools_->Calls("iscsiadm")) logins += c.find("--login") != std::string::npos;
  EXPECT_EQ(logins, 1);
  ASSERT_TRUE(b->SetUp(std::nullopt).ok());  // already mounted: nothing more

  // Volume name and pod UID are all that the unmounter gets; the rest has to come from what is
  // mounted.
  auto ua = *plugin_->NewUnmounter("data", "pod-a");
  ASSERT_TRUE(ua->TearDown().ok());
  EXPECT_FALSE(fs::exists(a->GetPath()));
  // The second pod's bind still refers to the device, so neither the node-wide mount nor the
  // session may go yet.
  EXPECT_TRUE(IsMountPoint(global));
  EXPECT_EQ(Read(b->GetPath() + "/file"), "written by a");
  for (const auto& c : tools_->Calls("iscsiadm")) EXPECT_THAT(c, Not(HasSubstr("--logout")));

  auto ub = *plugin_->NewUnmounter("data", "pod-b");
  auto down = ub->TearDown();
  ASSERT_TRUE(down.ok()) << down.message();
  EXPECT_FALSE(IsMountPoint(global));
  EXPECT_FALSE(fs::exists(b->GetPath()));
  // The record under the global mount named the portal and interface.
  EXPECT_EQ(Read(global + "/iscsi.json"),
            std::string(R"({"Portals":["127.0.0.1:3260"],"Iqn":")") + kIqn + R"(","Iface":"default"})");
  EXPECT_THAT(tools_->Calls("iscsiadm"),
              Contains(std::string("-m node -p 127.0.0.1:3260 -T ") + kIqn + " --logout -I default"));
  EXPECT_THAT(tools_->Calls("iscsiadm"),
              Contains(std::string("-m node -p 127.0.0.1:3260 -T ") + kIqn + " -o delete -I default"));
  // A repeated teardown must succeed, so that a caller may retry after losing the first answer.
  EXPECT_TRUE(ub->TearDown().ok());  // gone: a warning only
}

TEST_F(ISCSIMountTest, AReadOnlyPodFirstLeavesTheDeviceWritableForALaterPod) {
  // The order matters here: the read-only pod comes first and causes the device mount that the
  // writable pod later shares.
  auto& loop = NewLoop();
  WriteIscsiadm("127.0.0.1:3260", {{0, loop.device()}});
  const std::string global =
      root_ + "/corvlet/plugins/corvane.internal/iscsi/iface-default/127.0.0.1:3260-" + kIqn + "-lun-0";
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv-ro";
  pv->Spec.PersistentVolumeSource.ISCSI = Source("127.0.0.1", 0);
  // The true makes the persistent volume read-only for this pod.
  auto r = *plugin_->NewMounter(NewSpecFromPersistentVolume(pv, true), Pod("pod-r"), {});
  EXPECT_TRUE(r->GetAttributes().ReadOnly);
  auto set_r = r->SetUp(std::nullopt);
  ASSERT_TRUE(set_r.ok()) << set_r.message();
  // The write fails because of the pod's own bind mount; the device mount below it stays writable,
  // as the next pod shows.
  EXPECT_FALSE(Write(r->GetPath() + "/new", "x"));

  auto w = *plugin_->NewMounter(Inline("data", Source("127.0.0.1", 0)), Pod("pod-w"), {});
  auto set_w = w->SetUp(std::nullopt);
  ASSERT_TRUE(set_w.ok()) << set_w.message();
  ASSERT_TRUE(Write(w->GetPath() + "/file", "from w"));
  // The reading pod sees the new file at once, since both directories are views of the same device
  // mount.
  EXPECT_EQ(Read(r->GetPath() + "/file"), "from w");
  EXPECT_FALSE(Write(r->GetPath() + "/new", "x"));  // still read-only for the pod that asked so
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-ro", "pod-r"))->TearDown().ok());
  ASSERT_TRUE((*plugin_->NewUnmounter("data", "pod-w"))->TearDown().ok());
  ASSERT_FALSE(IsMountPoint(global));

  // A device mount that is read-only already (a device refusing writes, or
  // one mounted so before): a writable pod is refused, a read-only one not.
  ASSERT_TRUE(mounter_.Mount(loop.device(), global, "ext4", {"ro"}).ok());
  // The same mounter is used again after its teardown: nothing in it is used up by a set-up.
  // Binding a writable pod to a read-only device mount would only move the failure to the pod's
  // first write, so the set-up itself fails.
  auto refused = w->SetUp(std::nullopt);
  EXPECT_EQ(refused.code(), base::Code::kFailedPrecondition) << refused.message();
  EXPECT_THAT(refused.message(), HasSubstr(global + " is read-only"));
  // A refused set-up must leave no bind mount at the pod's directory.
  EXPECT_FALSE(IsMountPoint(w->GetPath()));
  ASSERT_TRUE(r->SetUp(std::nullopt).ok());
  // The content is from before the unmount, so the device was mounted again without being
  // formatted anew.
  EXPECT_EQ(Read(r->GetPath() + "/file"), "from w");
  // The read-only pod was the last user, so its teardown also removes the device mount that the
  // test had made by hand.
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-ro", "pod-r"))->TearDown().ok());
  EXPECT_FALSE(IsMountPoint(global));
}

// A persistent volume's mount options go on the pod's bind mount, beside
// "bind"; the node-wide device mount does not take them.
TEST_F(ISCSIMountTest, APersistentVolumesMountOptionsReachOnlyThePodsBindMount) {
  auto& loop = NewLoop();
  WriteIscsiadm("127.0.0.1:3260", {{0, loop.device()}});
  const std::string global =
      root_ + "/corvlet/plugins/corvane.internal/iscsi/iface-default/127.0.0.1:3260-" + kIqn + "-lun-0";
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv-opts";
  // The options come from an annotation of the persistent volume; "noexec" is one that can be read
  // back from the mount table.
  pv->ObjectMeta.Annotations["volume.beta.corvane.internal/mount-options"] = "noexec";
  pv->Spec.PersistentVolumeSource.ISCSI = Source("127.0.0.1", 0);
  auto m = *plugin_->NewMounter(NewSpecFromPersistentVolume(pv, false), Pod("pod-o"), {});
  auto set = m->SetUp(std::nullopt);
  ASSERT_TRUE(set.ok()) << set.message();
  // Reads the options from the mount table. If a directory has been mounted over more than once
  // the last entry is taken, and one that is not mounted gives an empty list.
  auto options_at = [&](const std::string& dir) {
    std::vector<std::string> opts;
    auto mps = mounter_.List();
    EXPECT_TRUE(mps.ok()) << mps.status().message();
    if (!mps.ok()) return opts;
    for (const auto& mp : *mps) {
      if (mp.Path == dir) opts = mp.Opts;
    }
    return opts;
  };
  EXPECT_THAT(options_at(m->GetPath()), Contains("noexec"));
  // "ro" must be absent, as the volume was not asked for as read-only and only the annotation's
  // option should be added.
  EXPECT_THAT(options_at(m->GetPath()), Not(Contains("ro")));
  // Other pods may share the device mount, so one volume's options must not be forced on them
  // there.
  EXPECT_THAT(options_at(global), Not(Contains("noexec")));
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-opts", "pod-o"))->TearDown().ok());
  EXPECT_FALSE(IsMountPoint(global));
}

TEST_F(ISCSIMountTest, AnotherLunOfTheTargetKeepsTheSession) {
  auto& l0 = NewLoop();
  auto& l1 = NewLoop();
  // One login makes the links of both LUNs appear, so the second volume finds its device already
  // present.
  WriteIscsiadm("127.0.0.1:3260", {{0, l0.device()}, {1, l1.device()}});
  auto m0 = *plugin_->NewMounter(Inline("lun0", Source("127.0.0.1", 0)), Pod("pod-a"), {});
  auto m1 = *plugin_->NewMounter(Inline("lun1", Source("127.0.0.1", 1)), Pod("pod-a"), {});
  ASSERT_TRUE(m0->SetUp(std::nullopt).ok());
  ASSERT_TRUE(m1->SetUp(std::nullopt).ok());
  // LUN 1 is still mounted under the same portal and target name. Both directories start with the
  // same prefix up to "-lun-", which marks the session as in use, and logging out would take the
  // device away from the remaining volume.
  ASSERT_TRUE((*plugin_->NewUnmounter("lun0", "pod-a"))->TearDown().ok());
  for (const auto& c : tools_->Calls("iscsiadm")) EXPECT_THAT(c, Not(HasSubstr("--logout")));
  ASSERT_TRUE((*plugin_->NewUnmounter("lun1", "pod-a"))->TearDown().ok());
  // No mount with that prefix is left, so the session is closed now.
  EXPECT_THAT(tools_->Calls("iscsiadm"),
              Contains(std::string("-m node -p 127.0.0.1:3260 -T ") + kIqn + " --logout -I default"));
}

// A target whose name only begins with this one's is another target: its
// mount keeps no session of this one alive.
TEST_F(ISCSIMountTest, ATargetWhoseNameExtendsThisOneDoesNotKeepTheSession) {
  auto& l0 = NewLoop();
  auto& other = NewLoop();
  WriteIscsiadm("127.0.0.1:3260", {{0, l0.device()}});
  auto m0 = *plugin_->NewMounter(Inline("lun0", Source("127.0.0.1", 0)), Pod("pod-a"), {});
  ASSERT_TRUE(m0->SetUp(std::nullopt).ok());
  ISCSIDisk d;
  d.Portals = {"127.0.0.1:3260"};
  // Appending "2" gives a name that begins with the whole of this target's name. A test for a
  // common beginning alone would match it; the "-lun-" that follows the name has to be compared as
  // well.
  d.Iqn = std::string(kIqn) + "2";
  d.lun = "0";
  d.Iface = "default";
  // Taken from the plug-in's own naming function, so the directory lies exactly where a real mount
  // of that target would be.
  const std::string sibling = MakePDNameInternal(host_->GetPluginDir(kPluginName), d);
  // Runs the host's own formatter and not the scripted tools. The device is mounted by hand below,
  // without the attach that would otherwise give it a file system.
  auto mkfs = std::shared_ptr<pkg::util::exec::Interface>(pkg::util::exec::New())
                  ->Command("mkfs.ext4", {"-q", "-F", other.device()})
                  ->CombinedOutput();
  ASSERT_TRUE(mkfs.err.status.ok()) << mkfs.bytes;
  fs::create_directories(sibling);
  ASSERT_TRUE(mounter_.Mount(other.device(), sibling, "ext4", {}).ok());
  ASSERT_TRUE((*plugin_->NewUnmounter("lun0", "pod-a"))->TearDown().ok());
  EXPECT_THAT(tools_->Calls("iscsiadm"),
              Contains(std::string("-m node -p 127.0.0.1:3260 -T ") + kIqn + " --logout -I default"));
  // The other target's mount must be left alone while this one is detached and logged out.
  EXPECT_TRUE(IsMountPoint(sibling));
}

TEST_F(ISCSIMountTest, AFailingPortalFallsBackToTheNext) {
  auto& loop = NewLoop();
  WriteIscsiadm("127.0.0.2:3260", {{0, loop.device()}}, "127.0.0.1:3260");
  auto src = Source("127.0.0.1", 0);
  // Given without a port, so additional portals must be completed in the same way as the first.
  src.Portals = {"127.0.0.2"};
  auto m = *plugin_->NewMounter(Inline("data", src), Pod("pod-a"), {});
  auto st = m->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  // After the failed login the node record of that portal is deleted, so the host does not keep a
  // record for a portal that did not work.
  EXPECT_THAT(tools_->Calls("iscsiadm"),
              Contains(std::string("-m node -p 127.0.0.1:3260 -I default -T ") + kIqn + " -o delete"));
  // Named after the first portal although the second one worked.
  EXPECT_TRUE(IsMountPoint(root_ + "/corvlet/plugins/corvane.internal/iscsi/iface-default/127.0.0.1:3260-" + kIqn +
                           "-lun-0"));
  // The teardown has to find its way from a directory that carries the failed portal's name.
  ASSERT_TRUE((*plugin_->NewUnmounter("data", "pod-a"))->TearDown().ok());
}

TEST_F(ISCSIMountTest, ChapSecretsStayOutOfErrorsAndMissingKeysAreSkipped) {
  // No device is listed, as the attach is meant to fail while the session's keys are being set.
  WriteIscsiadm("127.0.0.1:3260", {});
  // The secret has no username_in key, which makes it the case of a missing key.
  v1::Secret secret;
  secret.Data["node.session.auth.username"].data = "user";
  secret.Data["node.session.auth.password"].data = "s3cret-pass";
  secret.Data["node.session.auth.password_in"].data = "s3cret-in";
  // Stored under namespace and name, "ns" being the namespace in which the secret is looked up for
  // the test's pods.
  host_->secrets["ns/chap"] = secret;
  auto src = Source("127.0.0.1", 0);
  src.SessionCHAPAuth = true;
  src.SecretRef = v1::LocalObjectReference{"chap"};
  auto m = *plugin_->NewMounter(Inline("data", src), Pod("pod-a"), {});
  auto st = m->SetUp(std::nullopt);
  ASSERT_FALSE(st.ok());
  // The error names the key that could not be set and leaves out its value; the failed command
  // line contains both, so it must not be quoted whole.
  EXPECT_THAT(st.message(), HasSubstr("iscsi: failed to update node session key \"node.session.auth.password_in\""));
  EXPECT_THAT(st.message(), Not(HasSubstr("s3cret")));
  std::vector<std::string> sets;
  for (const auto& c : tools_->Calls("iscsiadm")) {
    // Cuts away everything before "-n ", leaving the key and value to compare without the portal
    // and target.
    if (c.find("-o update") != std::string::npos) sets.push_back(c.substr(c.find("-n ")));
  }
  // The exact list shows three things: the method is set first, the absent username_in causes no
  // call, and the user name and password were already set when password_in failed.
  EXPECT_THAT(sets, ElementsAre("-n node.session.auth.authmethod -v CHAP", "-n node.session.auth.username -v user",
                                "-n node.session.auth.password -v s3cret-pass",
                                "-n node.session.auth.password_in -v s3cret-in"));
  // No secret: the mounter is refused before the host is touched. This
  // agent has no API client, and says so.
  auto missing = src;
  missing.SecretRef = v1::LocalObjectReference{"absent"};
  // Counted beforehand, so that the check below proves the tool was not run at all for the refused
  // mounter.
  size_t calls = tools_->Calls("iscsiadm").size();
  EXPECT_EQ(plugin_->NewMounter(Inline("data", missing), Pod("pod-a"), {}).status().message(),
            "Cannot get corv client");
  EXPECT_EQ(tools_->Calls("iscsiadm").size(), calls);

  // A persistent volume's secret is named by no pod, so the node keeps no
  // copy of it: it is read through the API.
  testing::FakeAPIServer api;
  host_->corv_client = api.Clientset();
  // With a client present the same absent secret is reported as not found, and no longer as a
  // missing client.
  EXPECT_THAT(std::string(plugin_->NewMounter(Inline("data", missing), Pod("pod-a"), {}).status().message()),
              HasSubstr("not found"));
  // The API carries secret values in base64, so they must be decoded once before they reach the
  // tool.
  api.Put("/api/v1/namespaces/ns/secrets/chap-pv",
          R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"chap-pv","namespace":"ns"},)"
          R"("data":{"node.session.auth.username":"cHYtdXNlcg=="}})");  // pv-user
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv-chap";
  // Copies the source with session CHAP switched on; only the secret's name is changed.
  pv->Spec.PersistentVolumeSource.ISCSI = src;
  pv->Spec.PersistentVolumeSource.ISCSI->SecretRef = v1::LocalObjectReference{"chap-pv"};
  auto from_api = plugin_->NewMounter(NewSpecFromPersistentVolume(pv, false), Pod("pod-b"), {});
  ASSERT_TRUE(from_api.ok()) << from_api.status().message();
  (void)(*from_api)->SetUp(std::nullopt);
  // The result of the set-up is dropped, as no device appears for it; what counts is that the
  // decoded user name reached the tool.
  EXPECT_THAT(tools_->Calls("iscsiadm"), Contains(HasSubstr("-n node.session.auth.username -v pv-user")));
}

// Another transport than tcp: the device is the first match of the
// by-path pattern under the host adapter's PCI address. An interface
// record without a transport stops the attach at the first portal. A
// detach whose record cannot be read logs out by the names the directory
// holds.
TEST_F(ISCSIMountTest, TheTransportNamesTheDeviceAndTheDirectoryTheLogout) {
  auto& loop = NewLoop();
  // The adapter's PCI address precedes the usual link name and is not known in advance, so the
  // device can be found only by pattern.
  const std::string link = root_ + "/dev/disk/by-path/pci-0000:00:04.0-ip-127.0.0.1:3260-iscsi-" + kIqn + "-lun-0";
  // The pattern for the interface "bare" has to come before the general one, which would match its
  // call too and report a transport.
  ASSERT_TRUE(tools_
                  ->Add("iscsiadm", "case \"$*\" in\n"
                                    "  *'-I bare -o show'*) echo 'iface.iscsi_ifacename = bare' ;;\n"
                                    "  *'-o show'*) echo 'iface.transport_name = iser' ;;\n"
                                    "  *--login*) mkdir -p '" + root_ + "/dev/disk/by-path'; ln -sf " + loop.device() +
                                    " '" + link + "' ;;\n"
                                    "esac\nexit 0")
                  .ok());
  // A second portal is listed so that the test can tell stopping at the first from trying them
  // all.
  auto bare = Source("127.0.0.1", 0);
  bare.ISCSIInterface = "bare";
  bare.Portals = {"127.0.0.2"};
  // The mounter itself is made without complaint, as the interface is a valid path part; the
  // record is read only during the set-up.
  auto refused = (*plugin_->NewMounter(Inline("data", bare), Pod("pod-a"), {}))->SetUp(std::nullopt);
  EXPECT_EQ(refused.message(), "Could not parse iface file for bare");
  int rescans = 0;
  // A call ending in " -R" is a rescan, and one is made for a portal that is tried. A count of 1
  // shows that the second portal was not reached.
  for (const auto& c : tools_->Calls("iscsiadm")) rescans += c.ends_with(" -R");
  EXPECT_EQ(rescans, 1);

  const std::string global =
      root_ + "/corvlet/plugins/corvane.internal/iscsi/iface-default/127.0.0.1:3260-" + kIqn + "-lun-0";
  // A directory stands where the record file should go, so opening the file for writing fails.
  fs::create_directories(global + "/iscsi.json");  // the record cannot be written
  auto m = *plugin_->NewMounter(Inline("data", Source("127.0.0.1", 0)), Pod("pod-a"), {});
  auto st = m->SetUp(std::nullopt);
  // Losing the record does not fail the set-up: the mount directory's name still holds what a
  // detach needs.
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(Write(m->GetPath() + "/file", "x"));
  EXPECT_EQ(fs::canonical(link), fs::canonical(loop.device()));
  ASSERT_TRUE((*plugin_->NewUnmounter("data", "pod-a"))->TearDown().ok());
  EXPECT_FALSE(IsMountPoint(global));
  EXPECT_THAT(tools_->Calls("iscsiadm"),
              Contains(std::string("-m node -p 127.0.0.1:3260 -T ") + kIqn + " --logout -I default"));
  EXPECT_THAT(tools_->Calls("iscsiadm"),
              Contains(std::string("-m node -p 127.0.0.1:3260 -T ") + kIqn + " -o delete -I default"));
}

// The refusal comes from NewMounter, before any directory is made. The first source has a bad
// interface, the second a portal whose slashes would split into several path elements.
TEST_F(ISCSIMountTest, PathPartsWithBackstepsAreRefused) {
  auto src = Source("127.0.0.1", 0);
  src.ISCSIInterface = "..";
  EXPECT_FALSE(plugin_->NewMounter(Inline("data", src), Pod("pod-a"), {}).ok());
  src = Source("../../etc", 0);
  EXPECT_FALSE(plugin_->NewMounter(Inline("data", src), Pod("pod-a"), {}).ok());
}


// The host's own iscsiadm, each run in a network and mount namespace of its
// own with the test's directory bound over /etc/iscsi: the records it keeps
// are the test's, and whatever it would connect to is in that namespace.
class ISCSIRealInitiatorTest : public util::testing::NodeBed {
 protected:
  void SetUp() override {
    NodeBed::SetUp();
    // The directory has to exist as the place over which the test's records are bound.
    ASSERT_TRUE(fs::is_directory("/etc/iscsi")) << "the initiator tools are not installed (scripts/deps.sh)";
    // Made before the first call, because the script's bind mount needs its source.
    fs::create_directories(records_);
    // Before discovery the records are copied aside: on a host whose kernel
    // has no iSCSI transport discovery fails and the record is deleted.
    ASSERT_TRUE(tools_
                    ->Add("iscsiadm", "case \"$*\" in *--discover*) rm -rf '" + before_ + "'; cp -a '" + records_ +
                                          "' '" + before_ + "' ;; esac\n"
                                          "exec unshare --net --mount sh -c 'mount --bind \"$0\" /etc/iscsi && "
                                          "mount -t tmpfs tmpfs /run/lock && exec iscsiadm \"$@\"' '" +
                                          records_ + "' \"$@\"")
                    .ok());
    PluginOptions o;
    o.exe = util::testing::NewToolRunner(*tools_);
    o.root = root_;
    o.device_poll = std::chrono::milliseconds(1);
    // Kept so that tests can run the tool and the formatter directly, through the same runner as
    // the plug-in.
    exe_ = o.exe;
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin(o)}).ok());
  }
  // Mirrors the context that the plug-in builds for itself, so that AttachDisk and DetachDisk can
  // be called without a pod or a mounter object.
  NodeContext Context() {
    return NodeContext{exe_.get(), &mounter_, root_ + "/corvlet/plugins/corvane.internal/iscsi", root_,
                       std::chrono::milliseconds(1)};
  }
  // A file that cannot be opened gives an empty text, so a missing record shows up as a failed
  // comparison.
  static std::string Slurp(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // These initialisers run before SetUp, so they rely on the base fixture having set its root by
  // the time its constructor ends.
  const std::string records_ = root_ + "/etc-iscsi";
  const std::string before_ = root_ + "/etc-iscsi-before-discovery";
  std::shared_ptr<pkg::util::exec::Interface> exe_;
};

TEST_F(ISCSIRealInitiatorTest, TheToolTakesTheDiscoveryAndLogoutCalls) {
  ISCSIDisk d;
  d.Portals = {"127.0.0.1:3260"};
  d.Iqn = kIqn;
  d.lun = "1";
  d.Iface = "default";
  // Only discovery uses CHAP here, and the secret holds just the user name and password, without
  // the pair for the opposite direction.
  d.chap_discovery = true;
  d.secret = {{"discovery.sendtargets.auth.username", "alice"}, {"discovery.sendtargets.auth.password", "pw-1"}};
  // Worked out beforehand, both to check that a failed attach leaves no directory and to serve as
  // the mount point for the detach.
  const std::string global = MakePDNameInternal(Context().plugin_dir, d);
  // Decides how far the tool gets: without the kernel's transport discovery itself fails, and the
  // error must then name that step.
  const bool transport = fs::exists("/sys/class/iscsi_transport");
  auto st = AttachDisk(Context(), d, "");
  // The tool accepted the record and every CHAP setting by name.
  std::string st_config = Slurp(before_ + "/send_targets/127.0.0.1,3260/st_config");
  // Read from the copy made before discovery, because the record itself may be gone by the time
  // the attach returns.
  EXPECT_THAT(st_config, HasSubstr("discovery.sendtargets.auth.authmethod = CHAP"));
  EXPECT_THAT(st_config, HasSubstr("discovery.sendtargets.auth.username = alice"));
  EXPECT_THAT(st_config, HasSubstr("discovery.sendtargets.auth.password = pw-1"));
  if (!transport) {
    // Nothing listens in the tool's namespace either way; without the
    // kernel's transport it stops before connecting.
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.message(), HasSubstr("iscsi: failed to sendtargets to portal 127.0.0.1:3260"));
    // A failed discovery has to remove its record, which also held the password.
    EXPECT_FALSE(fs::exists(records_ + "/send_targets/127.0.0.1,3260"));
  }
  // Holds with and without the transport, as nothing answers on the loopback address of the tool's
  // own network namespace.
  ASSERT_FALSE(st.ok()) << "no target serves this portal";
  EXPECT_FALSE(fs::exists(global));
  EXPECT_THAT(st.message(), Not(HasSubstr("pw-1")));

  // Detach of a global mount without its record: the names come from the
  // path, the tool logs out (no session: only logged) and deletes the node
  // record it holds.
  auto made = exe_->Command("iscsiadm", {"-m", "node", "-p", "127.0.0.1:3260", "-T", kIqn, "-I", "default", "-o", "new"})
                  ->CombinedOutput();
  ASSERT_TRUE(made.err.status.ok()) << made.bytes;
  // Makes sure that the record is there first; otherwise its absence after the detach would prove
  // nothing.
  ASSERT_TRUE(fs::exists(records_ + "/nodes/" + kIqn + "/127.0.0.1,3260"));
  auto& loop = NewLoop();
  auto mkfs = exe_->Command("mkfs.ext4", {"-q", "-F", loop.device()})->CombinedOutput();
  ASSERT_TRUE(mkfs.err.status.ok()) << mkfs.bytes;
  fs::create_directories(global);
  // Mounted by hand with no iscsi.json in the directory, so the detach has only the path to go by.
  ASSERT_TRUE(mounter_.Mount(loop.device(), global, "ext4", {}).ok());
  auto down = DetachDisk(Context(), global);
  // There is no session to end, so the real tool's logout fails; the detach must succeed all the
  // same and go on to delete the node record.
  ASSERT_TRUE(down.ok()) << down.message();
  EXPECT_FALSE(IsMountPoint(global));
  EXPECT_FALSE(fs::exists(records_ + "/nodes/" + kIqn + "/127.0.0.1,3260"));
  EXPECT_THAT(tools_->Calls("iscsiadm"),
              Contains(std::string("-m node -p 127.0.0.1:3260 -T ") + kIqn + " --logout -I default"));
}

}  // namespace
}  // namespace unicorv::pkg::volume::iscsi
