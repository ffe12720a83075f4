/*
 * Runs the RBD plugin against a shell script that stands in for the rbd tool, and checks its
 * naming, lock parsing and record helpers directly. The fixture keeps the script's state in a
 * directory under the test root: images, mappings, lock texts, the key files handed over, and
 * flags that make a monitor or the status command fail. Tests prepare that state, go through
 * SetUp, TearDown, Provision or Delete, then compare both the recorded command lines and the state
 * left behind. Images are backed by loop devices, so files are written and read through the
 * mounts. An image must be registered with Image before a SetUp that has to map it.
 */
#include "pkg/volume/rbd/rbd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/node/node.h"
#include "pkg/volume/rbd/rbd_util.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/util/testing/node_bed.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::rbd {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A descriptor of the test's own, closed with it.
struct Fd {
  // A negative value means there is nothing to close, so the result of a failed open can be
  // wrapped first and checked afterwards.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// These helpers only turn names and tool output into other strings. They run no command, so the
// test needs no fixture.
TEST(RBDNames, VolumeNamesPathsLockersAndSecrets) {
  auto plugin = ProbeVolumePlugin();
  v1::Volume v;
  v.Name = "data";
  v.VolumeSource.RBD.emplace();
  v.VolumeSource.RBD->CephMonitors = {"m1:6789", "m2:6789", "m3:6789"};
  v.VolumeSource.RBD->RBDImage = "img1";
  EXPECT_EQ(*plugin->GetVolumeName(NewSpecFromVolume(v)), "[m1:6789 m2:6789 m3:6789]:img1");
  // The image name itself contains "-image-", which must pass through unchanged: pool, separator
  // and image are joined as they are.
  EXPECT_EQ(MakePDNameInternal("/p/corvane.internal/rbd", "rbd", "a-image-b"), "/p/corvane.internal/rbd/rbd/rbd-image-a-image-b");
  EXPECT_THAT(plugin->NewMounter(Spec{}, std::make_shared<v1::Pod>(), {}).status().message(),
              HasSubstr("Spec does not reference a RBD volume type"));

  // The locker is the text between the start of the line and the space before the id. In the first
  // case the id stands in the third line after "client.4157 ". The other outputs have no id, an id
  // at offset zero and an id right after a newline; none of them leaves room for a locker, so the
  // result is empty.
  const std::string id = "corvlet_lock_magic_n1";
  struct Case {
    std::string out, locker;
  } cases[] = {{"There is 1 exclusive lock on this image.\nLocker ID Address\nclient.4157 " + id + " 10.0.0.1:0/1\n",
                "client.4157"},
               {"no locks\n", ""},
               {id + " at the start", ""},
               {"x\n" + id + " begins a line", ""}};
  for (const auto& c : cases) EXPECT_EQ(FindLocker(c.out, id), c.locker) << c.out;

  // The "key" entry wins although "a" sorts before it. Without such an entry the first one in the
  // map is taken, and an empty map is an error.
  EXPECT_EQ(*ParseSecretMap({{"a", "1"}, {"key", "k"}}), "k");
  EXPECT_EQ(*ParseSecretMap({{"other", "v"}}), "v");
  EXPECT_EQ(ParseSecretMap({}).status().message(), "empty secret map");
  // The start is random, so no fixed first element can be expected. The check finds "a" wherever
  // it landed and looks one place further, wrapping round: in {c, a, b} that is index 2, in {b, c,
  // a} it is index 0, and both hold "b".
  auto r = Rotation({"a", "b", "c"});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[(std::find(r.begin(), r.end(), "a") - r.begin() + 1) % 3], "b");  // list order from any start
}

// The attachment record is read whole or not at all: a member of another
// type leaves the volume as it was.
TEST(RBDRecord, ReadWholeOrNotAtAll) {
  base::testing::TempDir dir("rbd-record");
  RBDVolume w;
  w.Pool = "rbd";
  w.Image = "img1";
  w.ReadOnly = true;
  w.Mon = {"m1:6789", "m2:6789"};
  w.Id = "corv";
  w.SecretNamespace = "ns";
  w.SecretName = "ceph-user";
  ASSERT_TRUE(PersistRBD(w, dir.path()).ok());
  // Loading into a fresh volume means that the values compared below can only have come from the
  // file.
  RBDVolume r;
  ASSERT_TRUE(LoadRBD(&r, dir.path()).ok());
  EXPECT_EQ(r.Pool + "/" + r.Image + " " + r.Id + " " + r.SecretNamespace + "/" + r.SecretName, "rbd/img1 corv ns/ceph-user");
  EXPECT_TRUE(r.ReadOnly);
  EXPECT_THAT(r.Mon, ElementsAre("m1:6789", "m2:6789"));

  // A null member counts as absent, so the first record loads. Each record with a member of the
  // wrong type has a valid "Pool" in front of it: a loader that stored members as it met them
  // would leave "p" in the volume, and the comparison with "before" would catch it.
  struct Case {
    std::string text, error;  // empty error: read
  } cases[] = {
      {R"({"Pool":"p","Image":"i","Secret":"","Mon":null})", ""},
      {R"({"Pool":"p","Image":5})", R"(rbd: decode err: "Image" is not a text.)"},
      {R"({"Pool":"p","ReadOnly":"false"})", R"(rbd: decode err: "ReadOnly" is not a boolean.)"},
      {R"({"Pool":"p","Mon":["m1",7]})", R"(rbd: decode err: "Mon" is not a list of texts.)"},
      {R"({"Pool":"p","SecretName":{}})", R"(rbd: decode err: "SecretName" is not a text.)"},
      {"[]", "rbd: decode err: the record is not a JSON object."},
  };
  for (const auto& c : cases) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so
    // LoadRBD sees the whole text. Truncating removes what the previous case left.
    std::ofstream(dir.path() + "/rbd.json", std::ios::trunc) << c.text;
    RBDVolume v;
    v.Pool = "before";
    auto st = LoadRBD(&v, dir.path());
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.text << ": " << st.message();
      EXPECT_EQ(v.Pool + "/" + v.Image, "p/i") << c.text;
      continue;
    }
    EXPECT_EQ(st.message(), c.error) << c.text;
    EXPECT_EQ(v.Pool, "before") << c.text;
  }
}

// One plugin instance on a test host, with rbd and modprobe replaced by scripts and the device
// trees moved under root_, so that the device search sees just what the script or a test put
// there. The user's key sits in the host's own secret table as "ns/ceph-user"; a test that wants
// it read through the API erases that entry first.
class RBDTest : public util::testing::NodeBed {
 protected:
  void SetUp() override {
    NodeBed::SetUp();
    state_ = root_ + "/ceph";
    fs::create_directories(state_ + "/locks");
    ASSERT_TRUE(tools_->Add("modprobe", "exit 0").ok());
    ASSERT_TRUE(tools_->Add("rbd", Script()).ok());
    PluginOptions o;
    o.exe = util::testing::NewToolRunner(*tools_);
    o.root = root_;
    // AttachDisk checks for the device up to ten times after a map. A millisecond between the
    // checks keeps a failing test short, where the default pause is a second.
    o.device_poll = std::chrono::milliseconds(1);
    host_->corv_client = api_.Clientset();
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin(o)}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
    v1::Secret user;
    user.Data["key"].data = "AQBuserkey==";
    host_->secrets["ns/ceph-user"] = user;
  }
  // A stand-in for the rbd tool over a state directory: images map to the
  // loop devices named in images/<pool>/<image>; locks and mappings are
  // files; every key file it is handed is recorded with its mode; a
  // monitor named in down/ refuses every command.
  std::string Script() {
    // The map command takes the lowest free number, writes the pool and name files that the device
    // search compares, and links dev/rbd<n> to the loop device. The unmap command is given the
    // loop device and looks it up in the second column of "mapped", exiting with 22 if it is not
    // there. An image is reported as watched while a line of "mapped" ends in its name. Adding a
    // lock fails with 16 while the image's lock file has content. Commands without a branch, such
    // as create and rm, succeed and do nothing.
    std::string r = root_, s = state_;
    // Two loops run ahead of the command itself. The first notes the mode and content of a key
    // file even if the command is then refused, so "keys" counts attempts. The second exits with
    // 110 when an argument equals a name in down/, which is how the address after -m is refused.
    // The branches depend on argument positions: in "map img1 --pool rbd" the image is $2 and the
    // pool $4.
    return "st='" + s + "'; root='" + r + "'\n"
           "for a in \"$@\"; do case \"$a\" in --keyfile=*) f=\"${a#--keyfile=}\"; echo \"$(stat -c %a \"$f\") $(cat \"$f\")\" >> \"$st/keys\";; esac; done\n"
           "for a in \"$@\"; do [ -e \"$st/down/$a\" ] && { echo 'connection refused'; exit 110; }; done\n"
           "case \"$1\" in\n"
           "map) loop=$(cat \"$st/images/$4/$2\") || exit 2; n=0\n"
           "  while [ -e \"$root/sys/bus/rbd/devices/$n\" ]; do n=$((n+1)); done\n"
           "  d=\"$root/sys/bus/rbd/devices/$n\"; mkdir -p \"$d\" \"$root/dev\"; echo \"$4\" > \"$d/pool\"; echo \"$2\" > \"$d/name\"\n"
           "  ln -s \"$loop\" \"$root/dev/rbd$n\"; echo \"$n $loop $2\" >> \"$st/mapped\" ;;\n"
           "unmap) n=$(awk -v d=\"$2\" '$2==d {print $1}' \"$st/mapped\"); [ -n \"$n\" ] || exit 22\n"
           "  rm -rf \"$root/sys/bus/rbd/devices/$n\" \"$root/dev/rbd$n\"; awk -v d=\"$2\" '$2!=d' \"$st/mapped\" > \"$st/m\"; mv \"$st/m\" \"$st/mapped\" ;;\n"
           "status) [ -e \"$st/status-fails\" ] && exit 1\n"
           "  if grep -q \" $2\\$\" \"$st/mapped\" 2>/dev/null; then printf 'Watchers:\\n\\twatcher=10.0.0.9:0/1 client.4157 cookie=1\\n'; else echo 'Watchers: none'; fi ;;\n"
           "lock) case \"$2\" in\n"
           "  list) cat \"$st/locks/$3\" 2>/dev/null ;;\n"
           "  add) [ -s \"$st/locks/$3\" ] && { echo busy; exit 16; }\n"
           "    printf 'There is 1 exclusive lock on this image.\\nLocker ID Address\\nclient.4157 %s 10.0.0.1:0/1\\n' \"$4\" > \"$st/locks/$3\" ;;\n"
           "  remove) rm -f \"$st/locks/$3\" ;;\n"
           "  esac ;;\n"
           "esac\nexit 0";
  }
  // Registers the loop device that the script's map command will hand out for the image. Without
  // this entry the map exits with 2.
  void Image(const std::string& pool, const std::string& image, const std::string& loop) {
    fs::create_directories(state_ + "/images/" + pool);
    ASSERT_TRUE(Write(state_ + "/images/" + pool + "/" + image, loop));
  }
  // The volume names a keyring as well as a secret, so the key file checks also show that the
  // secret's key is preferred. The volume's name is "pv-" and the image, and the same name must be
  // given to NewUnmounter later.
  Spec PV(const std::string& image, bool ro) {
    auto pv = std::make_shared<v1::PersistentVolume>();
    pv->ObjectMeta.Name = "pv-" + image;
    v1::RBDVolumeSource s;
    s.CephMonitors = {"127.0.0.1:6789", "127.0.0.2:6789"};
    s.RBDImage = image;
    s.RBDPool = "rbd";
    s.RadosUser = "corv";
    s.Keyring = "/etc/ceph/keyring";
    s.SecretRef = v1::LocalObjectReference{"ceph-user"};
    pv->Spec.PersistentVolumeSource.RBD = s;
    return NewSpecFromPersistentVolume(pv, ro);
  }
  // Returns the rbd command lines that begin with prefix, so "map" does not count "unmap", while
  // "lock" takes in list, add and remove. Each line is cut before the key file argument, whose
  // path a test cannot foresee. What follows that argument is lost as well, so the image format of
  // a create has to be checked on the uncut calls.
  std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : tools_->Calls("rbd")) {
      if (c.starts_with(prefix)) out.push_back(c.substr(0, c.find(" --keyfile=")));
    }
    return out;
  }
  // The node-wide mount directory of an image in pool "rbd". It is spelled out here without
  // MakePDNameInternal, so a change of the layout makes tests fail.
  std::string Global(const std::string& image) { return root_ + "/corvlet/plugins/corvane.internal/rbd/rbd/rbd-image-" + image; }

  std::string state_;
  testing::FakeAPIServer api_;
  std::shared_ptr<VolumePlugin> plugin_;
};

// Follows one writable image through two pods: the first SetUp locks, maps and mounts, the second
// adds only a bind mount, the first TearDown leaves the mapping alone and the last one unmaps and
// unlocks.
TEST_F(RBDTest, TwoPodsShareTheMappingUnderOneLockWithKeysInFilesOnly) {
  auto& loop = NewLoop();
  Image("rbd", "img1", loop.device());
  auto spec = PV("img1", false);
  auto a = *plugin_->NewMounter(spec, Pod("pod-a"), {});
  auto st = a->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(Write(a->GetPath() + "/file", "from a"));
  // Every directory the set-up made, the node-wide one's and the pod's,
  // keeps other users out (below the mounted one, whose mode is
  // its file system's).
  EXPECT_THAT(OpenToOthers(fs::path(Global("img1")).parent_path()), IsEmpty());
  EXPECT_THAT(OpenToOthers(fs::path(a->GetPath()).parent_path()), IsEmpty());
  const std::string lock_id = "corvlet_lock_magic_" + pkg::util::node::GetHostname("");
  EXPECT_EQ(Read(state_ + "/locks/img1"), "There is 1 exclusive lock on this image.");
  EXPECT_EQ(Calls("lock add").size(), 1u);
  ASSERT_EQ(Calls("map").size(), 1u);
  EXPECT_THAT(Calls("map")[0], StartsWith("map img1 --pool rbd --id corv -m 127.0.0."));
  for (const auto& c : tools_->Calls("rbd")) EXPECT_THAT(c, Not(HasSubstr("AQBuserkey")));
  std::ifstream keys(state_ + "/keys");
  // The watcher check that comes before the lock is added gets a key file too, so this set-up
  // leaves four lines. The bound below asks for at least three.
  int key_files = 0;
  for (std::string line; std::getline(keys, line); ++key_files) EXPECT_EQ(line, "600 AQBuserkey==");
  EXPECT_GT(key_files, 2);  // lock list, lock add, map

  auto b = *plugin_->NewMounter(spec, Pod("pod-b"), {});
  ASSERT_TRUE(b->SetUp(std::nullopt).ok());
  EXPECT_EQ(Read(b->GetPath() + "/file"), "from a");
  // The node-wide mount already stands when the second pod arrives, so the count of maps does not
  // move.
  EXPECT_EQ(Calls("map").size(), 1u);
  {
    // A file held open keeps the pod's mount busy: the unmount is refused
    // and said so.
    Fd busy(::open((a->GetPath() + "/file").c_str(), O_RDONLY | O_CLOEXEC));
    // The descriptor must really be open, or the refusal expected below would have no cause.
    ASSERT_GE(busy.fd, 0);
    base::testing::LogCapture log;
    EXPECT_FALSE((*plugin_->NewUnmounter("pv-img1", "pod-a"))->TearDown().ok());
    EXPECT_TRUE(log.Has("failed to umount " + a->GetPath()));
  }
  // The descriptor was closed at the end of the block, so the same unmount now goes through. The
  // mount of pod-b still refers to the device, which is why nothing is unmapped yet.
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-img1", "pod-a"))->TearDown().ok());
  EXPECT_EQ(Read(b->GetPath() + "/file"), "from a");
  EXPECT_TRUE(Calls("unmap").empty());

  ASSERT_TRUE((*plugin_->NewUnmounter("pv-img1", "pod-b"))->TearDown().ok());
  EXPECT_FALSE(IsMountPoint(Global("img1")));
  // The unmap names the loop device and not the link under dev/, because the detach takes the
  // device from the mount.
  EXPECT_THAT(Calls("unmap"), ElementsAre("unmap " + loop.device()));
  ASSERT_EQ(Calls("lock remove").size(), 1u);
  // The lock id comes before the locker here, the reverse of their order in the list output.
  EXPECT_THAT(Calls("lock remove")[0], StartsWith("lock remove img1 " + lock_id + " client.4157 --pool rbd --id corv -m "));
  EXPECT_FALSE(fs::exists(state_ + "/locks/img1"));
  // The record under the mount keeps where the key is, not the key.
  std::string record = Read(Global("img1") + "/rbd.json");
  // The record can be read at this point because the mount that covered its directory is gone.
  EXPECT_THAT(record, HasSubstr(R"("SecretNamespace":"ns","SecretName":"ceph-user")"));
  EXPECT_THAT(record, Not(HasSubstr("AQB")));
  struct stat sb;
  ASSERT_EQ(::stat((Global("img1") + "/rbd.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(RBDTest, ReadOnlyMapsReadOnlyWithoutALockAndAWritablePodIsRefusedMeanwhile) {
  auto& loop = NewLoop();
  Image("rbd", "img2", loop.device());
  {  // formatted by a writable first use
    auto w = *plugin_->NewMounter(PV("img2", false), Pod("pod-w"), {});
    ASSERT_TRUE(w->SetUp(std::nullopt).ok());
    ASSERT_TRUE(Write(w->GetPath() + "/file", "kept"));
    ASSERT_TRUE((*plugin_->NewUnmounter("pv-img2", "pod-w"))->TearDown().ok());
  }
  // The writable round above has taken and released a lock already. Counting here lets the later
  // comparisons show that the read-only pod and the refused one add no lock command at all.
  size_t locks = Calls("lock").size();
  auto r = *plugin_->NewMounter(PV("img2", true), Pod("pod-r"), {});
  ASSERT_TRUE(r->SetUp(std::nullopt).ok());
  EXPECT_THAT(Calls("map").back(), HasSubstr("--read-only"));
  EXPECT_EQ(Calls("lock").size(), locks);
  EXPECT_EQ(Read(r->GetPath() + "/file"), "kept");
  // The pod's view and the node-wide mount are tested separately: a read-only bind mount alone
  // would still leave the shared mount writable.
  EXPECT_FALSE(Write(r->GetPath() + "/new", "x"));
  EXPECT_FALSE(Write(Global("img2") + "/new", "x"));
  // A writable pod meanwhile is refused, naming the read-only mount, and
  // takes no lock: it never gets a read-only view.
  auto w = *plugin_->NewMounter(PV("img2", false), Pod("pod-w2"), {});
  auto refused = w->SetUp(std::nullopt);
  EXPECT_EQ(refused.code(), base::Code::kFailedPrecondition) << refused.message();
  EXPECT_THAT(refused.message(), HasSubstr(Global("img2") + " is read-only"));
  // The refusal must leave no directory behind for the pod.
  EXPECT_FALSE(fs::exists(w->GetPath()));
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-img2", "pod-r"))->TearDown().ok());
  EXPECT_EQ(Calls("lock").size(), locks);
  // One unmap belongs to the writable round and one to the read-only pod. The refused pod mapped
  // nothing.
  EXPECT_EQ(Calls("unmap").size(), 2u);
}

TEST_F(RBDTest, OrphanLocksGoOnlyWhenNoClientWatches) {
  auto& loop = NewLoop();
  Image("rbd", "img3", loop.device());
  // The second line splits at its spaces into client, lock id and address. The removal expected
  // below uses the first two of them, with the id in front.
  const std::string orphan = "Locker ID Address\nclient.77 corvlet_lock_magic_gone-node 10.0.0.2:0/9\n";
  // The status check fails: the image counts as used and the lock stays.
  ASSERT_TRUE(Write(state_ + "/locks/img3", orphan));
  ASSERT_TRUE(Write(state_ + "/status-fails", ""));
  auto m = *plugin_->NewMounter(PV("img3", false), Pod("pod-a"), {});
  // With the status check failing, the other node's lock is not removed, so the script refuses the
  // add with 16 on both monitors and the set-up stops before the map.
  EXPECT_EQ(m->SetUp(std::nullopt).message(), "rbd: image img3 is locked by other nodes");
  EXPECT_TRUE(Calls("lock remove").empty());
  EXPECT_TRUE(Calls("map").empty());

  // The same mounter is used again, so this also shows that a failed SetUp can be repeated. Status
  // now succeeds and finds no mapping of img3, which lets the foreign lock be removed and this
  // node's be added.
  fs::remove(state_ + "/status-fails");
  auto st = m->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_FALSE(Calls("lock remove").empty());
  EXPECT_THAT(Calls("lock remove")[0], StartsWith("lock remove img3 corvlet_lock_magic_gone-node client.77 --pool rbd"));
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-img3", "pod-a"))->TearDown().ok());
}

// A lock this node left behind (an unmap that kept it) is this node's to
// map under: no status check, no removal, no second add.
TEST_F(RBDTest, ALockThisNodeHoldsIsTakenAsItIs) {
  auto& loop = NewLoop();
  Image("rbd", "img7", loop.device());
  const std::string own = "There is 1 exclusive lock on this image.\nLocker ID Address\nclient.4157 corvlet_lock_magic_" +
                          pkg::util::node::GetHostname("") + " 10.0.0.1:0/1\n";
  ASSERT_TRUE(Write(state_ + "/locks/img7", own));
  auto m = *plugin_->NewMounter(PV("img7", false), Pod("pod-a"), {});
  auto st = m->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  // Finding its own id in the first list output ends the lock step with success, so no second
  // monitor is asked.
  EXPECT_EQ(Calls("lock list").size(), 1u);
  EXPECT_TRUE(Calls("status").empty());
  EXPECT_TRUE(Calls("lock add").empty());
  EXPECT_TRUE(Calls("lock remove").empty());
  EXPECT_FALSE(Calls("map").empty());
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-img7", "pod-a"))->TearDown().ok());
}

// A monitor that does not answer is passed over for the next. A mounter
// without admin credentials checks for watchers as its own user.
TEST_F(RBDTest, TheLockIsTakenAndReleasedThroughTheMonitorThatAnswers) {
  auto& loop = NewLoop();
  Image("rbd", "img8", loop.device());
  fs::create_directories(state_ + "/down");
  ASSERT_TRUE(Write(state_ + "/down/127.0.0.1:6789", ""));
  auto m = *plugin_->NewMounter(PV("img8", false), Pod("pod-a"), {});
  auto st = m->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  const std::string id = "corvlet_lock_magic_" + pkg::util::node::GetHostname("");
  // Exactly one add is expected from either start: at the refused monitor the lock list already
  // fails, so no add is sent there.
  EXPECT_THAT(Calls("lock add"), ElementsAre("lock add img8 " + id + " --pool rbd --id corv -m 127.0.0.2:6789"));
  // The watcher check picks its own random monitor and may well ask the refused one. It runs once
  // either way, and with no orphan lock to remove its answer changes nothing here.
  ASSERT_EQ(Calls("status").size(), 1u);
  // The recorded line is cut before the key file, which makes the user its last argument.
  EXPECT_THAT(Calls("status")[0], EndsWith(" --id corv"));
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-img8", "pod-a"))->TearDown().ok());
  EXPECT_THAT(Calls("lock remove"),
              ElementsAre("lock remove img8 " + id + " client.4157 --pool rbd --id corv -m 127.0.0.2:6789"));
}

// The node keeps only the secrets its pods name, while they are there: a
// persistent volume's secret is named by no pod, and the last detach comes
// after the pod has gone. The key is then read through the API; only a
// secret gone from the API too leaves the lock in place.
TEST_F(RBDTest, AKeyTheNodeDoesNotKeepIsReadThroughTheAPI) {
  const std::string path = "/api/v1/namespaces/ns/secrets/ceph-user";
  // The API carries secret data as base64, whereas the host's own table holds the decoded bytes.
  // The stored text is therefore the encoded form of the same key.
  api_.Put(path, R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"ceph-user","namespace":"ns"},)"
                 R"("data":{"key":"QVFCdXNlcmtleT09"}})");  // AQBuserkey==
  const v1::Secret kept = host_->secrets["ns/ceph-user"];
  host_->secrets.erase("ns/ceph-user");
  Image("rbd", "img5", NewLoop().device());
  auto m = *plugin_->NewMounter(PV("img5", false), Pod("pod-a"), {});
  auto st = m->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  // The key file must hold the decoded key, the same as when the node keeps the secret itself.
  EXPECT_EQ(Read(state_ + "/keys"), "600 AQBuserkey==");
  ASSERT_TRUE(fs::exists(state_ + "/locks/img5"));
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-img5", "pod-a"))->TearDown().ok());
  EXPECT_FALSE(fs::exists(state_ + "/locks/img5"));

  // In the second half the key is there for the attach, and both sources lose it before the
  // detach. An unmap needs no key and still happens, but releasing the lock does need one, so the
  // lock file stays.
  host_->secrets["ns/ceph-user"] = kept;
  Image("rbd", "img6", NewLoop().device());
  ASSERT_TRUE((*plugin_->NewMounter(PV("img6", false), Pod("pod-b"), {}))->SetUp(std::nullopt).ok());
  host_->secrets.erase("ns/ceph-user");
  api_.Remove(path);
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-img6", "pod-b"))->TearDown().ok());
  EXPECT_EQ(Calls("unmap").size(), 2u);
  EXPECT_TRUE(fs::exists(state_ + "/locks/img6"));
}

// After a restart of the agent the image is still mapped: the device is
// mounted as it is, with no module load, lock or map, and no record is
// written; a detach that finds no record unmaps and leaves the lock.
TEST_F(RBDTest, AMappedImageIsMountedAsItIsAndADetachWithoutRecordKeepsTheLock) {
  auto& loop = NewLoop();
  Image("rbd", "img4", loop.device());
  const std::string sys = root_ + "/sys/bus/rbd/devices/";
  // Device 0 holds an image whose name only begins like this one's.
  for (const auto& [n, image] : {std::pair{"0", "img4.old"}, {"1", "img4"}}) {
    fs::create_directories(sys + n);
    ASSERT_TRUE(Write(sys + n + "/pool", "rbd\n"));
    ASSERT_TRUE(Write(sys + n + "/name", std::string(image) + "\n"));
  }
  fs::create_directories(root_ + "/dev");
  // Device 0 needs an entry under dev/ as well. Without it the search would pass the device over
  // anyway, and a match on the beginning of the name would go unnoticed.
  fs::create_symlink("/dev/null", root_ + "/dev/rbd0");
  fs::create_symlink(loop.device(), root_ + "/dev/rbd1");
  // The script's unmap looks the device up in this file, so a mapping made by hand must be listed
  // as number, device and image.
  ASSERT_TRUE(Write(state_ + "/mapped", "1 " + loop.device() + " img4\n"));
  const std::string held = "There is 1 exclusive lock on this image.";
  ASSERT_TRUE(Write(state_ + "/locks/img4", held));

  auto m = *plugin_->NewMounter(PV("img4", false), Pod("pod-a"), {});
  auto st = m->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(tools_->Calls("modprobe").empty());
  // No rbd call at all means that not even the lock list ran: the first search found the device,
  // and the steps for an unmapped image were skipped.
  EXPECT_TRUE(tools_->Calls("rbd").empty());
  ASSERT_TRUE(Write(m->GetPath() + "/file", "x"));

  ASSERT_TRUE((*plugin_->NewUnmounter("pv-img4", "pod-a"))->TearDown().ok());
  EXPECT_THAT(Calls("unmap"), ElementsAre("unmap " + loop.device()));
  EXPECT_TRUE(Calls("lock").empty());
  EXPECT_FALSE(fs::exists(Global("img4") + "/rbd.json"));
  // The lock text must be exactly what was there before the attach, since without a record the
  // detach does not know whose credentials to use.
  EXPECT_EQ(Read(state_ + "/locks/img4"), held);
}

// Each Ceph command goes to the monitors in turn from a random start until
// one takes it; the error of the last one is told when none does.
TEST_F(RBDTest, EveryMonitorIsTriedUntilOneAnswers) {
  fs::create_directories(state_ + "/down");
  ASSERT_TRUE(Write(state_ + "/down/127.0.0.1:6789", ""));
  auto exe = util::testing::NewToolRunner(*tools_);
  RBDVolume p;
  p.Pool = "rbd";
  p.adminId = "admin";
  p.adminSecret = "AQBadminkey==";
  p.Mon = {"127.0.0.1:6789", "127.0.0.2:6789"};
  // With two monitors a single run starts at the refused one only half the time. Over 32 runs the
  // chance of never starting there is 1 in 2^32, so the check after the loop can rely on having
  // seen it.
  for (int i = 0; i < 32; ++i) {
    p.Image = "img-" + std::to_string(i);
    auto st = CreateImage(*exe, p, 1);
    ASSERT_TRUE(st.ok()) << st.message();
    // The last create of a run is the one that was accepted, whichever monitor came first.
    EXPECT_THAT(Calls("create").back(), HasSubstr(" -m 127.0.0.2:6789"));
  }
  EXPECT_THAT(Calls("create"), Contains(HasSubstr(" -m 127.0.0.1:6789")));  // from either start

  ASSERT_TRUE(Write(state_ + "/down/127.0.0.2:6789", ""));
  auto none = CreateImage(*exe, p, 1);
  EXPECT_THAT(std::string(none.message()), StartsWith("failed to create rbd image: "));
  EXPECT_THAT(std::string(none.message()), HasSubstr("command output: connection refused"));
}

TEST_F(RBDTest, ProvisionAndDelete) {
  api_.Put("/api/v1/namespaces/corv-storage/secrets/ceph-admin",
           R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"ceph-admin","namespace":"corv-storage"},)"
           R"("type":"corvane.internal/rbd","data":{"key":"QURNSU5LRVk="}})");  // ADMINKEY
  // The parameter names differ in case to show that case does not matter. Pool and admin id are
  // left out so that their defaults, "rbd" and "admin", show up in the volume. The comma at the
  // end of the monitor list gives an empty third entry, which is kept.
  std::map<std::string, std::string> params{{"Monitors", "127.0.0.1:6789,127.0.0.2:6789,"},
                                            {"ADMINSECRETNAME", "ceph-admin"},
                                            {"adminSecretNamespace", "corv-storage"},
                                            {"userSecretName", "ceph-user"}};
  // An empty size leaves the storage request out of the claim. The parameters come by value, since
  // they are moved into the options and the caller uses its own map again.
  auto provision = [&](const std::string& size, std::map<std::string, std::string> p) {
    auto pvc = std::make_shared<v1::PersistentVolumeClaim>();
    if (!size.empty()) pvc->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse(size);
    VolumeOptions o;
    o.PVC = pvc;
    o.Parameters = std::move(p);
    return (*std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin_)->NewProvisioner(o))->Provision();
  };
  // Requests are rounded up to whole MiB: 1048577 bytes is one more than 1 MiB and gives 2. No
  // request gives 0. The last case is 2^63 bytes, one more than a signed 64-bit integer can hold,
  // and must still come out as 2^63 / 2^20 = 2^43 = 8796093022208 MiB.
  struct Size {
    std::string request, capacity;
  } sizes[] = {{"1", "1Mi"}, {"1048576", "1Mi"}, {"1048577", "2Mi"}, {"", "0Mi"}, {"8Ei", "8796093022208Mi"}};
  for (const auto& s : sizes) {
    auto pv = provision(s.request, params);
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    EXPECT_EQ(pv->Spec.Capacity.at("storage"), machinery::api::resource::MustParse(s.capacity)) << s.request;
    const auto& src = *pv->Spec.PersistentVolumeSource.RBD;
    EXPECT_THAT(src.CephMonitors, ElementsAre("127.0.0.1:6789", "127.0.0.2:6789", ""));
    EXPECT_THAT(src.RBDImage, StartsWith("corvane-dynamic-pvc-"));
    EXPECT_EQ(src.RBDPool, "rbd");
    EXPECT_EQ(src.RadosUser, "admin");
    EXPECT_EQ(src.SecretRef->Name, "ceph-user");
    EXPECT_THAT(pv->Spec.AccessModes, ElementsAre("ReadWriteOnce", "ReadOnlyMany"));
  }
  auto create = Calls("create");
  ASSERT_FALSE(create.empty());
  // The first request was for one byte, so this also shows the rounded size, in MiB, on the
  // command line.
  EXPECT_THAT(create[0], HasSubstr(" --size 1 --pool rbd --id admin -m "));
  for (const auto& c : tools_->Calls("rbd")) {
    EXPECT_THAT(c, Not(HasSubstr("ADMINKEY")));
    if (c.starts_with("create")) EXPECT_THAT(c, HasSubstr("--image-format 1"));
  }

  // Each case takes one needed parameter out or puts an unknown one in. An empty "drop" erases
  // nothing, because no parameter has an empty name.
  struct Bad {
    std::string drop, add, message;
  } bad[] = {{"", "replicas", "invalid option \"replicas\" for volume plugin corvane.internal/rbd"},
             // Quoted with escapes: a bell by name, a code point that does not print by number.
             {"", "repl\a\u200b", "invalid option \"repl\\a\\u200b\" for volume plugin corvane.internal/rbd"},
             {"ADMINSECRETNAME", "", "missing Ceph admin secret name"},
             {"Monitors", "", "missing Ceph monitors"},
             {"userSecretName", "", "missing user secret name"}};
  for (const auto& b : bad) {
    auto p = params;
    p.erase(b.drop);
    if (!b.add.empty()) p[b.add] = "3";
    EXPECT_EQ(provision("1Gi", p).status().message(), b.message);
  }

  api_.Put("/apis/storage.cvz.internal/v1/storageclasses/ceph",
           R"({"kind":"StorageClass","apiVersion":"storage.cvz.internal/v1","metadata":{"name":"ceph"},)"
           R"("provisioner":"corvane.internal/rbd","parameters":{"adminId":"admin","adminSecretName":"ceph-admin","adminSecretNamespace":"corv-storage"}})");
  // This volume names a storage class but no user or secret. The admin id and key for the deletion
  // come from the class stored above.
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv-dyn";
  pv->Spec.StorageClassName = "ceph";
  pv->Spec.PersistentVolumeSource.RBD.emplace();
  pv->Spec.PersistentVolumeSource.RBD->CephMonitors = {"127.0.0.1:6789"};
  pv->Spec.PersistentVolumeSource.RBD->RBDImage = "dyn";
  pv->Spec.PersistentVolumeSource.RBD->RBDPool = "rbd";
  auto deleter = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(NewSpecFromPersistentVolume(pv, false));
  // Watched (mapped somewhere): refused, nothing removed.
  ASSERT_TRUE(Write(state_ + "/mapped", "0 /dev/loop99 dyn\n"));
  auto in_use = deleter->Delete();
  EXPECT_EQ(in_use.message(), "rbd dyn is still being used");
  // The refusal has to be recognisable as "in use" by its kind, not just by its text.
  EXPECT_TRUE(IsDeletedVolumeInUse(in_use));
  ASSERT_TRUE(Write(state_ + "/status-fails", ""));
  EXPECT_FALSE(deleter->Delete().ok());  // a failed check is no proof of disuse
  EXPECT_TRUE(Calls("rm").empty());
  fs::remove(state_ + "/status-fails");
  ASSERT_TRUE(Write(state_ + "/mapped", ""));
  // Both obstacles are gone now: status succeeds again, and no mapping of the image is listed.
  ASSERT_TRUE(deleter->Delete().ok());
  EXPECT_THAT(Calls("rm"), ElementsAre("rm dyn --pool rbd --id admin -m 127.0.0.1:6789"));
}

}  // namespace
}  // namespace unicorv::pkg::volume::rbd
