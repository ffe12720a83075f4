// The back end over fakes of its program, API service, service manager and
// network plug-ins: construction and versions, images, command lines, the
// unit of a pod, status, kill, garbage collection, exec and logs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/testing/log_capture.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/rkt/testing/fakes.h"
#include "pkg/credentialprovider/provider.h"
#include "pkg/util/selinux/selinux.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace testing;  // NOLINT

// The image manager's own event before the back end's.
constexpr char kPulled[] = "Normal Pulled Container image \"busybox\" already present on machine";

// The pod that most tests start from, with one container. Its values come back word for word in
// the expectations: UID uid-1 in the paths under pods/uid-1, GenerateName "web-" as the syslog
// identifier "web", and the 30 seconds of grace as TimeoutStopSec=30s. A change here has to be
// carried through those strings.
v1::Pod WebPod(bool host_network = false) {
  v1::Pod p;
  p.ObjectMeta.Name = "web-1";
  p.ObjectMeta.GenerateName = "web-";
  p.ObjectMeta.Namespace = "default";
  p.ObjectMeta.UID = "uid-1";
  p.ObjectMeta.SelfLink = "/api/v1/namespaces/default/pods/web-1";
  // With true the pod shares the host's network, so no namespace is made and the unit's namespace
  // entry stays empty. With false the outcome also depends on the plug-in: a named one gives the
  // pod its own namespace, the no-op one leaves it on rkt's own network.
  p.Spec.HostNetwork = host_network;
  p.Spec.RestartPolicy = "Always";
  p.Spec.TerminationGracePeriodSeconds = 30;
  v1::Container c;
  c.Name = "app";
  c.Image = "busybox";
  // With this policy and busybox already in the fake service's list, a start records the Pulled
  // event and runs no fetch. That is why the start tests can expect "prepare" as the only call of
  // the program.
  c.ImagePullPolicy = "IfNotPresent";
  p.Spec.Containers.push_back(c);
  return p;
}

// The fields the caller left empty are filled in from the flags the API service reports, while a
// field the caller set is kept. The service gives the data directory here and the caller gives the
// user configuration directory, so one construction shows both cases.
TEST(Construction, CompletesConfigFromTheServiceAndDefaultsTheTimeout) {
  Bed bed;
  auto* f = bed.api->info.mutable_info()->mutable_global_flags();
  f->set_dir("/var/lib/rkt");
  f->set_insecure_flags("image");
  auto o = bed.MakeOptions();
  o.config.UserConfigDir = "/mine";
  auto r = bed.Make(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config().Dir, "/var/lib/rkt");
  EXPECT_EQ(r->config().UserConfigDir, "/mine");
  // Nothing insecure unless set: an empty record gives the service's own.
  EXPECT_EQ(r->config().InsecureOptions, ",image");
  // Version gives a result that holds a pointer, hence the two dereferences. APIVersion has the
  // same shape.
  EXPECT_EQ((*r->Version())->String(), "1.30.0");
  EXPECT_EQ(r->Type(), "rkt");

  // The error is set only after the first construction, so it meets the second one alone.
  // Runtime::New is called directly because Bed::Make hands back just the pointer, and the status
  // is what matters here: without the service's configuration no back end is built.
  bed.api->info_error = base::Unavailable("down");
  auto down = Runtime::New(bed.MakeOptions(), bed.systemd, bed.api);
  ASSERT_FALSE(down.ok());
  EXPECT_THAT(down.status().message(), HasSubstr("rkt: cannot get config from rkt api service: down"));
}

// Each failing row lowers a single version and keeps the other two at their minimum, so the
// message shows which check refused it. The first row sits exactly on all three minimums and
// passes, which makes the limits inclusive.
TEST(Versions, StatusComparesSystemdThenProgramThenAPI) {
  struct Case {
    int64_t systemd;
    std::string bin, api, error;
  } cases[] = {
      {219, "1.13.0", "1.0.0-alpha", ""},
      {218, "1.13.0", "1.0.0-alpha", "rkt: systemd version(218) is too old, requires at least 219"},
      {219, "1.12.9", "1.0.0-alpha", "rkt: binary version is too old(1.12.9), requires at least 1.13.0"},
      {219, "1.13.0", "0.9.0", "rkt: API version is too old(0.9.0), requires at least 1.0.0-alpha"},
  };
  for (const auto& c : cases) {
    Bed bed;
    auto r = bed.Make();
    ASSERT_TRUE(r);
    // The row's versions are put in after the back end was built with the fakes' own. Status
    // therefore has to ask the service manager and the API service again; values remembered from
    // construction would let the three failing rows pass.
    bed.systemd->version = c.systemd;
    bed.api->info.mutable_info()->set_rkt_version(c.bin);
    bed.api->info.mutable_info()->set_api_version(c.api);
    auto st = r->Status();
    EXPECT_EQ(st.ok() ? "" : std::string(st.status().message()), c.error);
    // A later read shows an upgrade without a restart.
    EXPECT_EQ((*r->APIVersion())->String(), c.api);
  }
}

// A command line is built in three parts: the program's path, the global options taken from the
// configuration, then the subcommand with its arguments. RunCommand adds the trace and turns the
// program's exit status into an error.
TEST(Commands, ProgramPathGlobalOptionsThenArguments) {
  Bed bed;
  auto o = bed.MakeOptions();
  o.config.InsecureOptions = "image";
  auto r = bed.Make(o);
  ASSERT_TRUE(r);
  // The configuration is passed in rather than read from the back end, so a single call can run
  // with a changed one. A pull makes use of that kind of difference: its command alone carries a
  // --user-config option.
  EXPECT_EQ(r->BuildCommand(r->config(), {"rm", "U"}),
            (std::vector<std::string>{bed.tmp.File("bin/rkt"), "--insecure-options=image", "rm", "U"}));
  // The verbosity is shared by the whole process, so the old level is kept and put back. The check
  // of the result waits until after that, because a failing ASSERT leaves the test at once and
  // would leave level 4 on for the tests that follow.
  const int verbosity = base::Verbosity();
  base::SetVerbosity(4);
  // Declared outside the block so that it outlives the log capture. It starts as an error, so the
  // later check cannot pass unless the command really ran.
  base::Result<std::vector<std::string>> lines = base::Internal("not run");
  {
    // The trace names the arguments and the whole configuration it runs with.
    base::testing::LogCapture log;
    // The argument holds double quotes on purpose. The trace quotes each argument and escapes what
    // is inside, so --mark-only="x" shows as "--mark-only=\"x\"" and the borders between arguments
    // stay readable.
    lines = r->RunCommand(nullptr, {"gc", "--mark-only=\"x\""});
    EXPECT_TRUE(log.Has("rkt: Run command: [\"gc\" \"--mark-only=\\\"x\\\"\"] with config: rkt.Config{Path:\"" +
                        bed.tmp.File("bin/rkt") +
                        "\", Dir:\"" + r->config().Dir + "\", Stage1Image:\"" + r->config().Stage1Image +
                        "\", Debug:false, InsecureOptions:\"" + r->config().InsecureOptions +
                        "\", LocalConfigDir:\"" + r->config().LocalConfigDir + "\", UserConfigDir:\"" +
                        r->config().UserConfigDir + "\", SystemConfigDir:\"" + r->config().SystemConfigDir + "\"}"));
  }
  base::SetVerbosity(verbosity);
  ASSERT_TRUE(lines.ok());
  // A command with nothing to tell gives one empty string, not an empty vector. A caller cannot
  // take the vector's size alone as a sign of output.
  EXPECT_THAT(*lines, ElementsAre(""));
  // A file named after the subcommand sets the exit status of the fake program for it. The error
  // then names only the arguments, [gc], without the program's path or its global options, and
  // carries the output after it.
  bed.tmp.Write("state/gc.exit", "3");
  auto bad = r->RunCommand(nullptr, {"gc"});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().message(), HasSubstr("failed to run [gc]: exit status 3\nstdout: "));
}

// A name is turned into an image ID by asking the service for matches and taking the one with the
// latest import time. Removal goes through the same look-up, so both act on the same image when
// several carry one name.
TEST(Images, NewestMatchWinsAndListingUsesTheVersionLabel) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  // The copy keeps the name, the labels and the size of the first image; only its ID and import
  // time differ. The choice between the two can therefore rest on nothing but the time.
  auto newer = bed.api->images[0];
  newer.set_id("sha512-ffff");
  newer.set_import_timestamp(20);
  bed.api->images.push_back(newer);
  EXPECT_EQ(*r->GetImageRef({"busybox"}), "sha512-ffff");
  // This refers into the fake's own record of requests, so it is read to the end before the next
  // look-up adds another entry.
  const auto& req = bed.api->image_requests.back();
  ASSERT_EQ(req.filters_size(), 2);
  // A reference without a tag is asked for as "latest", so "busybox" and "busybox:latest" find the
  // same image.
  EXPECT_EQ(req.filters(0).labels(0).key(), "version");
  EXPECT_EQ(req.filters(0).labels(0).value(), "latest");
  // Finding no image is not an error for GetImageRef: it answers with an empty reference.
  // RemoveImage has to turn that empty answer into an error itself, as the next lines check.
  EXPECT_EQ(*r->GetImageRef({"nginx:1.9"}), "");
  auto rm = r->RemoveImage({"nginx:1.9"});
  EXPECT_EQ(rm.message(), "cannot find the image \"nginx:1.9\"");
  // The sizes of all listed images are added up. The second image is a copy of the first, so both
  // have the same size: 100 + 100 = 200 bytes.
  EXPECT_EQ((*r->ImageStats()).TotalStorageBytes, 200u);

  // Only the second image gets the two annotations that tell where a converted Docker image came
  // from. Its tag is then built from them, reg.example + / + lib/bb, while the first image falls
  // back on its own name. The part after the colon comes from the version label in both.
  auto& conv = bed.api->images[1];
  for (auto [k, v] : {std::pair{"appc.io/docker/registryurl", "reg.example"}, {"appc.io/docker/repository", "lib/bb"}}) {
    auto* kv = conv.add_annotations();
    kv->set_key(k);
    kv->set_value(v);
  }
  auto list = r->ListImages();
  ASSERT_TRUE(list.ok());
  EXPECT_THAT((*list)[0].RepoTags, ElementsAre("busybox:latest"));
  EXPECT_THAT((*list)[1].RepoTags, ElementsAre("reg.example/lib/bb:latest"));
  // The program is given the ID found by the look-up, not the name. With two images called busybox
  // the name alone would not say which one goes.
  ASSERT_TRUE(r->RemoveImage({"busybox"}).ok());
  EXPECT_THAT(bed.Calls().back(), ElementsAre("image", "rm", "sha512-ffff"));
}

// The credentials reach the program as a file in a directory made for one pull and removed after
// it. By the time PullImage returns there is nothing left to look at, so the fake program records
// the directory's name, its listing and the file's text while it runs.
TEST(Images, PullHandsTheCredentialsInAThrowAwayDirectory) {
  Bed bed;
  auto keyring = std::make_shared<credentialprovider::BasicDockerKeyring>();
  credentialprovider::DockerConfig cfg;
  // The password holds a double quote so that the test also covers escaping. Written without it,
  // p"w would end the JSON string early and the file could not be read.
  cfg["reg.example"] = credentialprovider::DockerConfigEntry{"me", "p\"w", "", nullptr};
  keyring->Add(cfg);
  auto o = bed.MakeOptions();
  o.keyring = keyring;
  auto r = bed.Make(o);
  ASSERT_TRUE(r);
  v1alpha::Image img = bed.api->images[0];
  img.set_name("reg.example/org/app");
  bed.api->images.push_back(img);
  auto id = r->PullImage({"reg.example/org/app"}, {});
  ASSERT_TRUE(id.ok()) << id.status().message();
  auto calls = bed.Calls();
  ASSERT_EQ(calls.size(), 1u);
  std::string dir = base::testing::TempDir::Read(bed.state + "/fetch.dir");
  // Drops the line break the fake program wrote after the name, so that the rest can be compared
  // with the option and used as a path.
  dir.pop_back();
  EXPECT_THAT(dir, HasSubstr("credvane-user-config-dir-"));
  EXPECT_THAT(calls[0], ElementsAre("--user-config=" + dir, "fetch", "--no-store",
                                    "docker://reg.example/org/app"));
  EXPECT_EQ(base::testing::TempDir::Read(bed.state + "/fetch.ls"), "reg.example.json\n");
  EXPECT_EQ(base::testing::TempDir::Read(bed.state + "/fetch.auth"),
            R"({"rktKind":"dockerAuth","rktVersion":"v1","registries":["reg.example"],)"
            R"("credentials":{"user":"me","password":"p\"w"}})");
  // The directory held a password in plain text, so it must not outlive the pull.
  EXPECT_FALSE(std::filesystem::exists(dir));

  // Only a reference with exactly two slashes names its registry; with one,
  // or with three, the credentials are filed under the Docker Hub index.
  for (const char* ref : {"reg.example/app", "reg.example/org/team/app"}) {
    SCOPED_TRACE(ref);
    // The same image record is renamed and listed again for each reference. The fake's records are
    // overwritten by each pull, so the listing read below belongs to this reference alone.
    img.set_name(ref);
    bed.api->images.push_back(img);
    ASSERT_TRUE(r->PullImage({ref}, {}).ok());
    EXPECT_EQ(base::testing::TempDir::Read(bed.state + "/fetch.ls"), "index.docker.io.json\n");
  }

  // Without credentials nothing is written, and the directory still goes.
  auto plain = r->PullImage({"busybox"}, {});
  ASSERT_TRUE(plain.ok());
  // The listing is empty yet was recorded, so the pull without credentials ran through the same
  // steps and simply had no file to write.
  EXPECT_EQ(base::testing::TempDir::Read(bed.state + "/fetch.ls"), "");
}

// Credentials of the node's providers, for a back end handed no keyring.
class NodeProvider final : public credentialprovider::DockerConfigProvider {
 public:
  bool Enabled() override { return true; }
  // No entry is given lazily; the credentials come from Provide.
  std::optional<credentialprovider::DockerConfigEntry> LazyProvide() override { return std::nullopt; }
  credentialprovider::DockerConfig Provide() override {
    credentialprovider::DockerConfig cfg;
    // The key is the registry's host. It has to match the first part of the image reference
    // node.example/org/app for the keyring to find the entry.
    cfg["node.example"] = credentialprovider::DockerConfigEntry{"node", "secret", "", nullptr};
    return cfg;
  }
  std::string TypeName() const override { return "NodeProvider"; }
};

// The provider is registered for the whole process and is not taken out again. Its host,
// node.example, appears in no other test here, so it cannot add credentials to their pulls. It is
// registered before the back end is built, so the test holds whether providers are read then or at
// the pull.
TEST(Images, WithoutAKeyringPullsUseTheNodesProviders) {
  ASSERT_TRUE(credentialprovider::RegisterCredentialProvider("rkt-test-node-provider",
                                                             std::make_shared<NodeProvider>())
                  .ok());
  Bed bed;
  auto o = bed.MakeOptions();
  // Guards the premise of the test: with a keyring handed over in the options, the node's
  // providers would not be what is measured.
  ASSERT_EQ(o.keyring, nullptr);
  auto r = bed.Make(o);
  ASSERT_TRUE(r);
  v1alpha::Image img = bed.api->images[0];
  img.set_name("node.example/org/app");
  bed.api->images.push_back(img);
  ASSERT_TRUE(r->PullImage({"node.example/org/app"}, {}).ok());
  EXPECT_EQ(base::testing::TempDir::Read(bed.state + "/fetch.ls"), "node.example.json\n");
  EXPECT_THAT(base::testing::TempDir::Read(bed.state + "/fetch.auth"),
              HasSubstr(R"("credentials":{"user":"node","password":"secret"})"));
}

class PodStart : public ::testing::Test {
 protected:
  // The order of the two members matters. The back end is built from the bed, so the bed has to
  // come first; members are destroyed in reverse, so the back end goes while the fakes it uses are
  // still there.
  Bed bed;
  std::unique_ptr<Runtime> r = bed.Make();
};

// Follows one start from end to end: "rkt prepare" reads a manifest file and prints the rkt pod's
// UUID, a unit named after that UUID is written, and the service manager restarts it. The checks
// go through the command, the unit, the manifest and the events in turn.
TEST_F(PodStart, HostNetworkPodUnitAndCommandLines) {
  auto pod = WebPod(true);
  pod.Spec.Volumes.push_back(v1::Volume{"data", {}});
  // The directory does not exist beforehand, so the start has to make it. Its mode needs setting
  // outright: under the common umask of 022, making the directory with 0777 would leave it at
  // 0755.
  pod.Spec.Volumes[0].VolumeSource.HostPath = v1::HostPathVolumeSource{bed.tmp.File("host/data")};
  ASSERT_TRUE(r->launcher().RunPod(pod, {}).ok());
  // The host-path directory is made for any user to write: a container
  // that runs as another user than root writes there too.
  EXPECT_EQ(base::testing::TempDir::Mode(bed.tmp.File("host/data")), 0777);

  auto calls = bed.Calls();
  // Only "prepare" is run by the back end itself. "run-prepared" is not among the calls because it
  // stands in the unit's ExecStart line, for the service manager to run.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 4u);
  EXPECT_EQ(calls[0][0], "prepare");
  EXPECT_EQ(calls[0][1], "--quiet");
  EXPECT_EQ(calls[0][2], "--pod-manifest");
  EXPECT_THAT(calls[0][3], HasSubstr("manifest-web-1-"));
  // The manifest file serves "prepare" alone and is gone once the start is done. The later checks
  // read the copy the fake program kept.
  EXPECT_FALSE(std::filesystem::exists(calls[0][3]));

  // One byte less than the buffer is offered to gethostname, so the last zero stays in place and
  // the text ends even when the name is cut. A pod on the host's network gets this name as its
  // hostname, not its own.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string unit = std::string("cvz_") + kUUID + ".service";
  EXPECT_THAT(bed.systemd->calls, ElementsAre("RestartUnit " + unit + " replace"));
  ASSERT_EQ(bed.systemd->started_units.size(), 1u);
  // The unit names its tools by full path, so the expected text needs the place where this machine
  // keeps "touch".
  std::string touch = *pkg::util::exec::New()->LookPath("touch");
  // The whole text is compared, so the order of the options counts too. ExecStopPost leaves a file
  // named after the UUID, from which the status later reads when the pod finished. The X-Corvane
  // section is for the back end itself: a kill or a status reads the pod's identity and namespace
  // back from it, and systemd ignores sections whose names begin with X-.
  EXPECT_EQ(bed.systemd->started_units[0],
            "[Service]\n"
            "ExecStart=" + bed.tmp.File("bin/rkt") + " run-prepared --net=host --hostname=" + host + " " + kUUID + "\n"
            "ExecStopPost=" + touch + " " + bed.tmp.File("pods/uid-1/finished-") + kUUID + "\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=30s\n"
            "SyslogIdentifier=web\n"
            "\n[Unit]\nDescription=web-1\n"
            "\n[X-Corvane]\nPodUID=uid-1\nPodName=web-1\nPodNamespace=default\nPodHostNetwork=true\n"
            "PodNetworkNamespace=\n");
  // The fake "ip" tool writes this log whenever it runs. Its absence shows that no network
  // namespace was made for a pod on the host's network.
  EXPECT_FALSE(std::filesystem::exists(bed.state + "/ip.log"));

  // The manifest rkt was handed.
  auto m = DecodeManifest(base::testing::TempDir::Read(bed.state + "/manifest.json"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*(*m)->Annotation(kManagedByAnno), "true");
  EXPECT_EQ(*(*m)->Annotation(kPodUIDAnno), "uid-1");
  EXPECT_EQ(*(*m)->Annotation(kContainerNameAnno), "POD");
  // No rkt pod is listed for this UID yet, so the count starts at 0. With earlier ones it would be
  // one more than the highest.
  EXPECT_EQ(*(*m)->Annotation(kRestartCountAnno), "0");
  const auto& app = (*m)->doc["apps"][0];
  EXPECT_STREQ(app["name"].GetString(), "app");
  // The app names its image by ID, so a later image with the same name cannot change what this pod
  // runs.
  EXPECT_STREQ(app["image"]["id"].GetString(), kImageID);
  // The hash of the container's spec is stored with the app as a decimal text. SyncPod compares it
  // with the hash of the current spec to tell whether the pod must be replaced.
  EXPECT_EQ(*(*m)->AppAnnotation(0, kContainerHashAnno),
            std::to_string(container::HashContainerLegacy(pod.Spec.Containers[0])));
  // Host network: the host's name-resolution files are copied in.
  std::set<std::string> mounted;
  for (const auto& mp : app["app"]["mountPoints"].GetArray()) mounted.insert(mp["path"].GetString());
  EXPECT_THAT(mounted, Contains("/etc/hosts"));
  EXPECT_THAT(mounted, Contains("/etc/resolv.conf"));
  // The app sees a copy kept in its own directory under the pod, so a write by the container does
  // not reach the host's file.
  EXPECT_EQ(base::testing::TempDir::Read(bed.tmp.File("pods/uid-1/containers/app/etc-hosts")),
            "127.0.0.1 localhost\n");

  // The order follows the steps: Created once "prepare" gave a UUID, Started once the unit's job
  // is done. A failing job puts a warning in the place of Started.
  EXPECT_THAT(bed.recorder.events, ElementsAre(kPulled, "Normal Created Created with rkt id 5f2a7c1e",
                                               "Normal Started Started with rkt id 5f2a7c1e"));
  // The start registers a reference for the container under the ID made of the UUID, a colon and
  // the app's name. Killing the pod clears it again.
  EXPECT_TRUE(bed.refs.GetRef({"rkt", std::string(kUUID) + ":app"}));
}

TEST_F(PodStart, OwnNamespaceRunsThroughNsenterAndTheFailedJobReleasesIt) {
  // A plug-in with a name of its own switches the start to a namespace made by the back end. The
  // plug-in that does nothing would leave the pod on rkt's own network instead.
  bed.network.name = "cni";
  bed.helper.dns = {{"10.0.0.10"}, {"svc.cluster"}, false};
  // The restart request itself succeeds; it is the job's result that tells of the failure. The
  // start has to look at both, or a pod that never came up would count as started.
  bed.systemd->restart_result = std::string("failed");
  auto st = r->launcher().RunPod(WebPod(), {});
  std::string unit = std::string("cvz_") + kUUID + ".service";
  EXPECT_EQ(st.message(), "Failed to restart unit \"" + unit + "\": failed");
  ASSERT_EQ(bed.systemd->started_units.size(), 1u);
  // The namespace's name is new at each start, so it cannot be written into the expected text. The
  // unit is parsed and the name taken from it for the checks that follow.
  auto opts = ParseUnit(bed.systemd->started_units[0]);
  ASSERT_TRUE(opts.ok());
  std::string exec_start, netns;
  for (const auto& o : *opts) {
    if (o.name == "ExecStart") exec_start = o.value;
    if (o.name == "PodNetworkNamespace") netns = o.value;
  }
  // Looking for the prefix from position 0 only makes this a test for "starts with". It is an
  // ASSERT because the remaining expectations are built from the name.
  ASSERT_EQ(netns.rfind("cvz_", 0), 0u);
  std::string nsenter = *pkg::util::exec::New()->LookPath("nsenter");
  // nsenter first joins the prepared namespace and then starts rkt, so --net=host means that
  // namespace and not the machine's. The hostname is the pod's own name here. The ndots option is
  // added next to the server and the search domain from the helper.
  EXPECT_EQ(exec_start, nsenter + " --net=" + bed.tmp.File("netns/") + netns + " -- " + bed.tmp.File("bin/rkt") +
                            " run-prepared --net=host --dns=10.0.0.10 --dns-search=svc.cluster --dns-opt=ndots:5"
                            " --hostname=web-1 " + kUUID);
  // One "add" and one "del" for the same name: the failed start gives its namespace back. Without
  // the second, each failed try would leave one behind.
  EXPECT_EQ(base::testing::TempDir::Read(bed.state + "/ip.log"), "netns add " + netns + "\nnetns del " + netns + "\n");
  // The plug-in sets the pod up, is asked for its status, and tears it down after the failure. All
  // three calls carry the same namespace, so it can release what it set up.
  EXPECT_THAT(bed.network.calls, ElementsAre("SetUpPod default web-1 " + netns,
                                             "GetPodNetworkStatus default web-1 " + netns,
                                             "TearDownPod default web-1 " + netns));
  EXPECT_THAT(bed.recorder.events,
              ElementsAre(kPulled, "Normal Created Created with rkt id 5f2a7c1e",
                          "Warning Failed Failed to start with rkt id 5f2a7c1e with error " + std::string(st.message())));
}

// Each row asks for the command alone, with a made-up UUID "U" and no namespace, so nothing is
// started. The argument for the namespace being empty also means that no nsenter part stands in
// front.
TEST_F(PodStart, RunCommandTable) {
  auto priv = WebPod();
  priv.Spec.Containers[0].SecurityContext = v1::SecurityContext{};
  priv.Spec.Containers[0].SecurityContext->Privileged = true;
  struct Case {
    std::string name;
    v1::Pod pod;
    std::string insecure, want;
  } cases[] = {
      {"no-op plug-in: rkt's own network, no DNS without data", WebPod(), "",
       " run-prepared --net=rkt.corvane.internal --hostname=web-1 U"},
      {"all privileged add all-run", priv, "image,ondisk",
       " --insecure-options=image,ondisk,all-run run-prepared --net=rkt.corvane.internal --hostname=web-1 U"},
      {"all privileged without options", priv, "",
       " --insecure-options=,all-run run-prepared --net=rkt.corvane.internal --hostname=web-1 U"},
  };
  for (const auto& c : cases) {
    // The insecure options are fixed when a back end is built, so each row needs one of its own.
    auto o = bed.MakeOptions();
    o.config.InsecureOptions = c.insecure;
    auto rt = bed.Make(o);
    ASSERT_TRUE(rt);
    EXPECT_EQ(*rt->launcher().GenerateRunCommand(c.pod, "U", ""), bed.tmp.File("bin/rkt") + c.want) << c.name;
  }
  auto se = WebPod();
  se.Spec.SecurityContext = v1::PodSecurityContext{};
  // An empty set of options is enough: the presence of the record, not its content, switches the
  // overlay file system off for the pod.
  se.Spec.SecurityContext->SELinuxOptions = v1::SELinuxOptions{};
  EXPECT_THAT(*r->launcher().GenerateRunCommand(se, "U", ""), HasSubstr(" run-prepared --no-overlay=true --net="));
  // SELinux asked for on a host without it fails the start.
  auto st = r->launcher().RunPod(se, {});
  EXPECT_EQ(st.message(), "malformated selinux context");
}

// The pod's context is made from the label of rkt's data directory, with the fields the pod sets
// put over it. From system_u:object_r:var_t:s0, the type svirt_t and the level s0:c1,c2 come
// system_u:object_r:svirt_t:s0:c1,c2; user and role stay because the pod gives none.
TEST_F(PodStart, SELinuxContextFromTheDataDirectorysLabelWithThePodsOptions) {
  auto pod = WebPod();
  pod.Spec.SecurityContext = v1::PodSecurityContext{};
  pod.Spec.SecurityContext->SELinuxOptions = v1::SELinuxOptions{};
  pod.Spec.SecurityContext->SELinuxOptions->Type = "svirt_t";
  pod.Spec.SecurityContext->SELinuxOptions->Level = "s0:c1,c2";
  bed.selinux_label = "system_u:object_r:var_t:s0";
  // The data directory is taken over at construction, and the fixture's back end is already built.
  // A second one is therefore made after the change.
  bed.api->info.mutable_info()->mutable_global_flags()->set_dir("/var/lib/rkt");
  auto labelled = bed.Make();
  ASSERT_TRUE(labelled);
  ASSERT_TRUE(labelled->launcher().RunPod(pod, {}).ok());
  EXPECT_THAT(bed.labelled, ElementsAre("/var/lib/rkt"));
  ASSERT_EQ(bed.systemd->started_units.size(), 1u);
  EXPECT_THAT(bed.systemd->started_units[0],
              HasSubstr("\nSyslogIdentifier=web\nSELinuxContext=system_u:object_r:svirt_t:s0:c1,c2\n"));

  // Without a reader of its own the back end asks the node's: a host
  // without SELinux fails the start, a host with it labels the pod from
  // the data directory.
  Bed node;
  node.api->info.mutable_info()->mutable_global_flags()->set_dir(node.tmp.path());
  auto o = node.MakeOptions();
  // An empty reader makes the back end use the machine's real one, so what follows depends on
  // where the test runs. The data directory points at a real path for the same reason: its label
  // has to be readable.
  o.selinux_label = nullptr;
  auto rt = node.Make(o);
  ASSERT_TRUE(rt);
  auto st = rt->launcher().RunPod(pod, {});
  // On a machine without SELinux the test ends here with the expected failure. The part below runs
  // only where labels exist.
  if (!pkg::util::selinux::SELinuxEnabled()) {
    EXPECT_EQ(st.message(), "malformated selinux context");
    return;
  }
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(node.systemd->started_units.size(), 1u);
  // User and role are left open, as they depend on the label of the machine's temporary directory.
  // Type and level come from the pod and are fixed.
  EXPECT_THAT(node.systemd->started_units[0], ::testing::ContainsRegex("\nSELinuxContext=[^:\n]*:[^:\n]*:svirt_t:s0:c1,c2\n"));
}

// The single line "prepare" prints is the rkt pod's UUID, from which the unit's name, the events
// and the container IDs are made. Any other number of lines is refused before a unit is written.
TEST_F(PodStart, PrepareWithTwoLinesFailsAndTheStage1OverrideWins) {
  bed.tmp.Write("state/prepare.out", "a\nb\n");
  auto st = r->launcher().RunPod(WebPod(), {});
  EXPECT_EQ(st.message(), "invalid output from 'rkt prepare': [a b]");
  EXPECT_THAT(bed.recorder.events,
              ElementsAre(kPulled, "Warning Failed Failed to create rkt container with error: " + std::string(st.message())));

  // Nothing printed names no pod either.
  bed.tmp.Write("state/prepare.out", "");
  EXPECT_EQ(r->launcher().RunPod(WebPod(), {}).message(), "invalid output from 'rkt prepare': []");
  // Both failures came before the unit step, so neither left anything with the service manager.
  EXPECT_TRUE(bed.systemd->started_units.empty());

  // The annotation asks for another stage1 than the configured one. That choice is granted only to
  // a privileged pod, so the same pod is tried without and then with the privilege.
  auto pod = WebPod();
  pod.ObjectMeta.Annotations[kStage1OverrideAnno] = "stage1-fly.aci";
  // Clears the events of the two earlier starts, so that the list below holds those of the refused
  // start only.
  bed.recorder.events.clear();
  auto unpriv = r->launcher().RunPod(pod, {});
  EXPECT_EQ(unpriv.message(), "cannot make \"web-1_default(uid-1)\": running a custom stage1 requires a privileged "
                              "security context");
  // Refused before its image is looked at: no pull event.
  EXPECT_THAT(bed.recorder.events,
              ElementsAre("Warning Failed Failed to create rkt container with error: " + std::string(unpriv.message())));
  pod.Spec.Containers[0].SecurityContext = v1::SecurityContext{};
  pod.Spec.Containers[0].SecurityContext->Privileged = true;
  // Puts a valid UUID back in place of the empty output, so the start can now go through. The
  // override ends up as the last argument of "prepare".
  bed.tmp.Write("state/prepare.out", std::string(kUUID) + "\n");
  ASSERT_TRUE(r->launcher().RunPod(pod, {}).ok());
  EXPECT_EQ(bed.Calls().back().back(), "--stage1-name=stage1-fly.aci");
}

// The manifest's app starts from the image's own one and is changed by the container and the pod.
// The manifest is built directly here, without a start, so each part can be looked at by itself.
TEST_F(PodStart, ManifestAppFromImageAndContainer) {
  // Entrypoint and command are annotations whose values are themselves JSON lists written as text.
  // The container gives only Args, so the image's command "x" is replaced and its entrypoint kept:
  // /bin/sh, -c, y.
  bed.api->images[0].set_manifest(
      R"({"name":"busybox","annotations":[{"name":"appc.io/docker/entrypoint","value":"[\"/bin/sh\",\"-c\"]"},)"
      R"({"name":"appc.io/docker/cmd","value":"[\"x\"]"}],)"
      R"("app":{"user":"1000","group":"1000","isolators":[{"name":"resource/memory","value":{"limit":"1Gi"}}]}})");
  auto pod = WebPod();
  // A reference into the pod, so the changes made to it further down also change the pod handed to
  // the later calls.
  auto& c = pod.Spec.Containers[0];
  c.Args = {"y"};
  c.Resources.Limits["cpu"] = machinery::api::resource::MustParse("500m");
  c.Resources.Requests["cpu"] = machinery::api::resource::MustParse("250m");
  // Memory has a request and no limit. The limit is then taken from the request, so both read 64Mi
  // below; the CPU has both and keeps them apart.
  c.Resources.Requests["memory"] = machinery::api::resource::MustParse("64Mi");
  c.SecurityContext = v1::SecurityContext{};
  c.SecurityContext->Capabilities = v1::Capabilities{{"NET_ADMIN"}, {"KILL"}};
  pod.Spec.SecurityContext = v1::PodSecurityContext{};
  pod.Spec.SecurityContext->SupplementalGroups = {10, 20};
  pod.Spec.SecurityContext->FSGroup = 2000;
  bed.helper.extra_groups = {30};
  // The second mapping has host port 0, which asks for no port on the host. It is left out of the
  // manifest, so only "http" with 8080 appears.
  bed.helper.run_options.PortMappings = {{"http", "TCP", 80, 8080, ""}, {"none", "TCP", 81, 0, ""}};
  auto json = r->manifests().MakePodManifest(pod, "", {});
  ASSERT_TRUE(json.ok()) << json.status().message();
  auto m = DecodeManifest(*json);
  const auto& app = (*m)->doc["apps"][0]["app"];
  std::vector<std::string> exec;
  for (const auto& w : app["exec"].GetArray()) exec.push_back(w.GetString());
  EXPECT_THAT(exec, ElementsAre("/bin/sh", "-c", "y"));
  EXPECT_STREQ(app["user"].GetString(), "1000");
  std::vector<int64_t> gids;
  for (const auto& g : app["supplementaryGIDs"].GetArray()) gids.push_back(g.GetInt64());
  // The order is the pod's supplemental groups, then its file system group, then the extra groups
  // from the helper: 10 and 20, 2000, 30.
  EXPECT_THAT(gids, ElementsAre(10, 20, 2000, 30));
  // Isolators are gathered by name, so the checks do not depend on their order in the manifest.
  // The four are the two capability sets, the CPU and the memory.
  std::map<std::string, std::string> iso;
  for (const auto& i : app["isolators"].GetArray()) iso[i["name"].GetString()] = ToJSON(i["value"]);
  EXPECT_EQ(iso["os/linux/capabilities-retain-set"], R"({"set":["NET_ADMIN"]})");
  EXPECT_EQ(iso["os/linux/capabilities-remove-set"], R"({"set":["KILL"]})");
  EXPECT_EQ(iso["resource/cpu"], R"({"request":"250m","limit":"500m"})");
  // The container's memory isolator replaces the image's.
  EXPECT_EQ(iso["resource/memory"], R"({"request":"64Mi","limit":"64Mi"})");
  EXPECT_EQ(iso.size(), 4u);
  EXPECT_EQ(ToJSON((*m)->doc["ports"]), R"([{"name":"http","hostPort":8080}])");

  // Unsupported resources and broken policies fail the manifest.
  c.Resources.Limits["nvidia.com/gpu"] = machinery::api::resource::MustParse("1");
  // A resource the back end cannot enforce fails the whole manifest. Dropping it silently would
  // start the pod without what it asked for.
  EXPECT_EQ(r->manifests().MakePodManifest(pod, "", {}).status().message(), "resource type not supported: nvidia.com/gpu");
  // Takes the unsupported resource away again; otherwise the next call would fail on it and not on
  // the user.
  c.Resources = {};
  c.SecurityContext->RunAsNonRoot = true;
  c.SecurityContext->RunAsUser = 0;
  EXPECT_EQ(r->manifests().MakePodManifest(pod, "", {}).status().message(), "container's runAsUser breaks non-root policy");

  // A privileged container keeps every capability the back end knows, its
  // own add and drop lists notwithstanding, and drops none.
  c.SecurityContext->RunAsNonRoot = false;
  // With no user set the app falls back on the image's user, 1000, and the failure of the step
  // before is gone.
  c.SecurityContext->RunAsUser.reset();
  c.SecurityContext->Privileged = true;
  auto priv = r->manifests().MakePodManifest(pod, "", {});
  ASSERT_TRUE(priv.ok()) << priv.status().message();
  auto pm = DecodeManifest(*priv);
  ASSERT_TRUE(pm.ok());
  std::map<std::string, std::vector<std::string>> sets;
  for (const auto& i : (*pm)->doc["apps"][0]["app"]["isolators"].GetArray()) {
    // Only the capability isolators hold a "set"; those for resources carry a request and a limit
    // and are passed over.
    if (!i["value"].HasMember("set")) continue;
    for (const auto& n : i["value"]["set"].GetArray()) sets[i["name"].GetString()].push_back(n.GetString());
  }
  EXPECT_EQ(sets["os/linux/capabilities-retain-set"], AllCapabilities());
  // The set to remove is absent, not merely empty, although the container still asks to drop KILL.
  EXPECT_FALSE(sets.count("os/linux/capabilities-remove-set"));
}

// Each mount becomes a mount point of the app and a volume of the pod, joined by the volume's
// name. The test joins them again, so it checks what the container sees at a path and not the
// names in between.
TEST_F(PodStart, ManifestVolumesMountPointsAndTheTerminationFile) {
  base::testing::LogCapture logs;
  auto pod = WebPod(true);
  // Naming a path makes the back end create a file on the host side, mount it at this path, and
  // note the file's place in an annotation. The status later reads the container's last message
  // through that annotation.
  pod.Spec.Containers[0].TerminationMessagePath = "/dev/termination-log";
  // One host path mounted twice, and a second mount on a container path
  // already taken; the pod brings its own /etc/hosts.
  bed.helper.run_options.Mounts = {{"a", "/data", "/h/x", true, false},
                                   {"b", "/data2", "/h/x", false, false},
                                   {"c", "/data", "/h/y", false, false},
                                   {"hosts", "/etc/hosts", "/h/hosts", false, false}};
  auto json = r->manifests().MakePodManifest(pod, "", {});
  ASSERT_TRUE(json.ok()) << json.status().message();
  auto m = DecodeManifest(*json);
  ASSERT_TRUE(m.ok());
  const auto& doc = (*m)->doc;
  std::map<std::string, std::pair<std::string, bool>> volumes;  // name: source, read-only
  for (const auto& v : doc["volumes"].GetArray()) {
    EXPECT_STREQ(v["kind"].GetString(), "host");
    volumes[v["name"].GetString()] = {v["source"].GetString(), v["readOnly"].GetBool()};
  }
  std::map<std::string, std::pair<std::string, bool>> points;  // path: source, read-only
  for (const auto& mp : doc["apps"][0]["app"]["mountPoints"].GetArray()) {
    // Every mount point has to name a volume that exists. The check comes before the look-up
    // below, which would otherwise add an empty entry and hide the mistake.
    ASSERT_TRUE(volumes.count(mp["name"].GetString())) << mp["name"].GetString();
    points[mp["path"].GetString()] = {volumes[mp["name"].GetString()].first, mp["readOnly"].GetBool()};
  }
  std::string dir = bed.tmp.File("pods/uid-1/containers/app");
  auto term = (*m)->AppAnnotation(0, kTerminationPathAnno);
  ASSERT_TRUE(term);
  // The file lies in the container's directory under the pod. It is made with the manifest because
  // it is mounted as a file, and a source that is not there could not be mounted.
  EXPECT_EQ(term->rfind(dir + "/", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(*term));
  // Only resolv.conf is copied: the pod's own /etc/hosts stays.
  EXPECT_FALSE(std::filesystem::exists(dir + "/etc-hosts"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/etc-resolv-conf"));
  // /data and /data2 share the source /h/x but keep their own read-only flags, since the flag of
  // the mount point decides. The second mount on /data is missing here. It still leaves its
  // volume, so the count below is five: /h/x, /h/y, /h/hosts, the copied resolv.conf and the
  // termination file.
  EXPECT_EQ(points, (std::map<std::string, std::pair<std::string, bool>>{
                        {"/data", {"/h/x", true}},
                        {"/data2", {"/h/x", false}},
                        {"/etc/hosts", {"/h/hosts", false}},
                        {"/etc/resolv.conf", {dir + "/etc-resolv-conf", false}},
                        {"/dev/termination-log", {*term, false}}}));
  // One volume per host path, the first mount's read-only flag on it.
  EXPECT_EQ(volumes.size(), 5u);
  // The warning names the whole mount that was left out.
  EXPECT_TRUE(logs.Has("Multiple mount points with the same container path {c /data /h/y false false}, ignore it"));

  // Every start writes its message to a fresh file.
  auto again = r->manifests().MakePodManifest(pod, "", {});
  ASSERT_TRUE(again.ok());
  // Were the path reused, the message of an earlier run could pass for that of the new one.
  EXPECT_NE(*(*DecodeManifest(*again))->AppAnnotation(0, kTerminationPathAnno), *term);
}

// With no user set on the container, the image's user decides. The policy against root then has to
// refuse both an image that names user 0 and one that names nobody, because the latter would run
// as root as well.
TEST_F(PodStart, ManifestUserAndGroupFromPolicyAndImage) {
  struct Case {
    std::string name, image_app;
    bool non_root;
    std::string user, group, err;
  } cases[] = {
      {"non-root policy, image user", R"({"user":"1000","group":"1000"})", true, "1000", "1000", ""},
      {"non-root policy, image root", R"({"user":"0","group":"0"})", true, "", "",
       "container has no runAsUser and image will run as root"},
      {"non-root policy, image without user", R"({})", true, "", "",
       "container has no runAsUser and image will run as root"},
      {"no user anywhere: root", R"({})", false, "0", "0", ""},
      {"user without group", R"({"user":"1000"})", false, "", "", "cannot determine the GID of the app \"busybox\""},
      // A user that is no text does not read as none (which runs as root).
      {"user of another type", R"({"user":1000,"group":"1000"})", false, "", "",
       "the manifest of image \"busybox\" does not decode: its app's user is not a text"},
      {"app of another type", R"("x")", false, "", "",
       "the manifest of image \"busybox\" does not decode: its app is not an object"},
  };
  for (const auto& c : cases) {
    // The row's text is put into the manifest as it stands, without quoting, so a row can also
    // give a value of the wrong JSON type.
    bed.api->images[0].set_manifest(R"({"acKind":"ImageManifest","name":"busybox","app":)" + c.image_app + "}");
    auto pod = WebPod();
    if (c.non_root) {
      pod.Spec.Containers[0].SecurityContext = v1::SecurityContext{};
      pod.Spec.Containers[0].SecurityContext->RunAsNonRoot = true;
    }
    auto json = r->manifests().MakePodManifest(pod, "", {});
    if (!c.err.empty()) {
      EXPECT_EQ(json.status().message(), c.err) << c.name;
      // A refused manifest leaves nothing to decode, so the row ends with its message.
      continue;
    }
    ASSERT_TRUE(json.ok()) << c.name << ": " << json.status().message();
    auto m = DecodeManifest(*json);
    ASSERT_TRUE(m.ok());
    const auto& app = (*m)->doc["apps"][0]["app"];
    EXPECT_STREQ(app["user"].GetString(), c.user.c_str()) << c.name;
    EXPECT_STREQ(app["group"].GetString(), c.group.c_str()) << c.name;
  }
}

// The count comes from the annotations of the pod's earlier rkt pods. Those that do not read are
// passed over: "x" and "1" give 2, and a lone pod without the annotation gives 0. The last row's
// value still fits 64 signed bits, but one more would not, so it is passed over as well.
TEST_F(PodStart, RestartCountIsOneMoreThanTheHighestListed) {
  struct Case {
    std::vector<std::optional<std::string>> listed;
    std::string want;
  } cases[] = {{{}, "0"},
               {{"0", "3"}, "4"},
               {{"x", "1"}, "2"},
               {{std::nullopt}, "0"},
               // A whole signed decimal: no blank before it, nothing past 64 bits.
               {{"+3"}, "4"},
               {{" 5", "1"}, "2"},
               {{"99999999999999999999", "1"}, "2"},
               {{"9223372036854775807", "1"}, "2"}};
  for (const auto& c : cases) {
    bed.api->pods.clear();
    int i = 0;
    for (const auto& rc : c.listed) {
      // All pods share one UID and differ in ID. An empty value here leaves the annotation out,
      // which is another case than a text that does not read.
      bed.api->pods.push_back(ListedPod("p" + std::to_string(i++), "uid-1", v1alpha::POD_STATE_EXITED, {}, rc));
    }
    auto json = r->manifests().MakePodManifest(WebPod(), "", {});
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*(*DecodeManifest(*json))->Annotation(kRestartCountAnno), c.want);
  }
}

// One pod can have several rkt pods, one for each start, and the listing joins them under the
// pod's UID. An rkt pod that lacks something the listing needs is left out, and the others are
// still returned.
TEST(Status, PodsGroupedByUIDAndBrokenOnesLeftOut) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  // The first two share u1, so one pod with two containers is left. The third has an app without a
  // hash and the fourth has no UID.
  bed.api->pods = {ListedPod("a", "u1", v1alpha::POD_STATE_RUNNING, {{"one"}}),
                   ListedPod("b", "u1", v1alpha::POD_STATE_RUNNING, {{"two", v1alpha::APP_STATE_EXITED}}),
                   ListedPod("c", "u2", v1alpha::POD_STATE_RUNNING, {{"x", v1alpha::APP_STATE_RUNNING, 0, std::nullopt}}),
                   ListedPod("d", "", v1alpha::POD_STATE_RUNNING, {{"y"}}),
                   // A blank before the hash does not read.
                   ListedPod("e", "u3", v1alpha::POD_STATE_RUNNING, {{"z", v1alpha::APP_STATE_RUNNING, 0, " 42"}})};
  auto pods = r->GetPods(false);
  ASSERT_TRUE(pods.ok());
  ASSERT_EQ(pods->size(), 1u);
  const auto& p = *(*pods)[0];
  EXPECT_EQ(p.ID, "u1");
  ASSERT_EQ(p.Containers.size(), 2u);
  // A container ID is the rkt pod's ID, a colon and the app's name. Exec, kill and logs split it
  // again at the colon.
  EXPECT_EQ(p.Containers[0]->ID.ID, "a:one");
  EXPECT_EQ(p.Containers[0]->Image, "busybox:latest");
  EXPECT_EQ(p.Containers[0]->ImageID, kImageID);
  EXPECT_EQ(p.Containers[0]->Hash, 42u);
  // The state is that of the app, not of its pod: rkt pod "b" still runs while its app has ended.
  EXPECT_EQ(p.Containers[1]->State, "exited");
  const auto& req = bed.api->pod_requests.back();
  EXPECT_TRUE(req.detail());
  // Without "all", the service is asked for running pods only. With it, as in the next call, no
  // state is given and ended pods come back too.
  EXPECT_THAT(req.filters(0).states(), ElementsAre(v1alpha::POD_STATE_RUNNING));
  ASSERT_TRUE(r->GetPods(true).ok());
  EXPECT_THAT(bed.api->pod_requests.back().filters(0).states(), IsEmpty());

  // A status asked for an empty UID filters on that UID too: it lists the
  // rkt pods carrying it (none here), never every pod of the agent.
  auto none = r->GetPodStatus("", "web", "default");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT((*none)->ContainerStatuses, IsEmpty());
  // The count stays at two, the same as for a real UID, so the empty UID did not drop its own
  // filter.
  EXPECT_EQ(bed.api->pod_requests.back().filters(0).annotations_size(), 2);
}

// A pod manifest whose restart count is a number, not a text, does not
// decode: that rkt pod is left out of the listing and of the status, and
// its count does not pass for a missing one.
TEST(Status, AManifestMemberOfTheWrongTypeDoesNotDecode) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  // The pod starts out valid and only its manifest is exchanged. The new one has everything a
  // listing needs, and the number in place of a text is the one thing wrong with it.
  auto bad = ListedPod("b", "u1", v1alpha::POD_STATE_RUNNING, {{"two"}});
  bad.set_manifest(R"({"annotations":[{"name":"io.corvane.pod.uid","value":"u1"},)"
                   R"({"name":"io.corvane.pod.name","value":"web"},)"
                   R"({"name":"io.corvane.pod.namespace","value":"default"},)"
                   R"({"name":"rkt.corvane.internal/restart-count","value":7}],)"
                   R"("apps":[{"annotations":[{"name":"rkt.corvane.internal/container-hash","value":"42"}]}]})");
  // The valid pod carries the same UID, so the checks also show that a broken rkt pod does not
  // take its siblings with it.
  bed.api->pods = {ListedPod("a", "u1", v1alpha::POD_STATE_RUNNING, {{"one"}}), bad};
  auto pods = r->GetPods(false);
  ASSERT_TRUE(pods.ok());
  ASSERT_EQ(pods->size(), 1u);
  ASSERT_EQ((*pods)[0]->Containers.size(), 1u);
  EXPECT_EQ((*pods)[0]->Containers[0]->ID.ID, "a:one");
  auto status = r->GetPodStatus("u1", "web", "default");
  ASSERT_TRUE(status.ok());
  ASSERT_EQ((*status)->ContainerStatuses.size(), 1u);
  EXPECT_EQ((*status)->ContainerStatuses[0]->ID.ID, "a:one");
  // Nor does it count towards the next start's restart count.
  bed.api->pods = {bad};
  auto json = r->manifests().MakePodManifest(WebPod(), "", {});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*(*DecodeManifest(*json))->Annotation(kRestartCountAnno), "0");
}

// Walks the apps of several rkt pods of one pod and makes a status of each. Exit code, termination
// message and times come from different places: the service's answer, the file named in an
// annotation, and the marker the unit leaves when it stops.
TEST(Status, ContainerStatusesReasonsMessagesAndTheLatestPodsIP) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  std::string msg = bed.tmp.Write("term", "bye");
  // The three apps stand for three outcomes: exit code 0 with a readable message, 137 with a
  // message file that is not there, and an app without a hash. The last is left out while the
  // other two of the same rkt pod stay.
  auto first = ListedPod("a", "u1", v1alpha::POD_STATE_EXITED,
                         {{"app", v1alpha::APP_STATE_EXITED, 0, "42", msg},
                          {"side", v1alpha::APP_STATE_EXITED, 137, "42", bed.tmp.File("none")},
                          {"nohash", v1alpha::APP_STATE_EXITED, 0, std::nullopt}},
                         std::nullopt, 1000);
  auto second = ListedPod("b", "u1", v1alpha::POD_STATE_RUNNING, {{"app"}}, "1", 2000);
  auto* net = second.add_networks();
  net->set_name("rkt.corvane.internal");
  net->set_ipv4("10.9.8.7");
  // A restart count with a blank before it does not read: that pod is passed over.
  auto third = ListedPod("c", "u1", v1alpha::POD_STATE_RUNNING, {{"app"}}, " 7", 3000);
  bed.api->pods = {first, second, third};
  std::filesystem::create_directories(bed.tmp.File("pods/u1"));
  // The marker file gives the finish time of rkt pod "a". There is none for "b", so its app keeps
  // the zero time, which says that it has not finished.
  bed.tmp.Write("pods/u1/finished-a", "");
  auto s = r->GetPodStatus("u1", "web", "default");
  ASSERT_TRUE(s.ok());
  auto all = (*s)->ContainerStatuses;
  // Three are left: one app of "b" and two of "a". The third rkt pod is missing altogether,
  // although it is the newest.
  ASSERT_EQ(all.size(), 3u);
  // Newest first: the second pod's running app, then the first pod's apps.
  EXPECT_EQ(all[0]->ID.ID, "b:app");
  EXPECT_EQ(all[0]->State, "running");
  EXPECT_EQ(all[0]->RestartCount, 1);
  EXPECT_EQ(all[0]->FinishedAt, container::Time{});
  std::vector<container::ContainerStatusPtr> cs(all.begin() + 1, all.end());
  EXPECT_EQ(cs[0]->Reason, "Completed");
  EXPECT_EQ(cs[0]->Message, "bye");
  EXPECT_EQ(cs[0]->ImageID, std::string("rkt://") + kImageID);
  EXPECT_NE(cs[0]->FinishedAt, container::Time{});
  // The service gives creation times in nanoseconds, so 1000 is one microsecond after the epoch.
  EXPECT_EQ(cs[0]->CreatedAt, container::Time(std::chrono::nanoseconds(1000)));
  EXPECT_EQ(cs[1]->Reason, "Error");
  EXPECT_EQ(cs[1]->ExitCode, 137);
  // A message file that cannot be read does not fail the status. The error takes the place of the
  // message, so the reader still learns why there is none.
  EXPECT_THAT(cs[1]->Message, HasSubstr("Error on reading termination-log " + bed.tmp.File("none")));
  EXPECT_EQ(cs[0]->RestartCount, 0);
  // The address is that of the rkt pod with the highest count that reads, 1 on "b". The older pod
  // has no count, which reads as 0.
  EXPECT_EQ((*s)->IP, "10.9.8.7");
  const auto& req = bed.api->pod_requests.back();
  ASSERT_EQ(req.filters(0).annotations_size(), 2);
  EXPECT_EQ(req.filters(0).annotations(1).value(), "u1");

  // A UID nobody carries is no error: the status comes back empty, without containers and without
  // an address. A failing service, below, is an error.
  auto none = r->GetPodStatus("u9", "x", "y");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->ContainerStatuses.empty());
  EXPECT_EQ((*none)->IP, "");
  bed.api->list_error = base::Unavailable("down");
  EXPECT_EQ(r->GetPodStatus("u1", "web", "default").status().message(), "couldn't list pods: down");
  EXPECT_EQ(r->DeleteContainer({}).message(), "unimplemented");
  EXPECT_EQ(*r->GetNetNS({"", "cvz_x"}), bed.tmp.File("netns/cvz_x"));
}

// The pod IP comes from the rkt pod with the highest restart count, the
// earlier one on a tie; under the no-op plug-in only the back end's own
// network counts.
TEST(Status, TheLatestPodsIPOnATieAndWithoutItsNetwork) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  auto first = ListedPod("a", "u1", v1alpha::POD_STATE_EXITED, {{"app"}}, "2", 1000);
  auto second = ListedPod("b", "u1", v1alpha::POD_STATE_RUNNING, {{"app"}}, "2", 2000);
  // The addresses are set through pointers before the pods are copied into the fake. Changes made
  // later, as to the network's name below, need the list to be set again.
  for (auto [p, ip] : {std::pair{&first, "10.0.0.1"}, std::pair{&second, "10.0.0.2"}}) {
    auto* n = p->add_networks();
    n->set_name("rkt.corvane.internal");
    n->set_ipv4(ip);
  }
  bed.api->pods = {first, second};
  auto s = r->GetPodStatus("u1", "web", "default");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->IP, "10.0.0.1");

  first.mutable_networks(0)->set_name("default");
  bed.api->pods = {first};
  s = r->GetPodStatus("u1", "web", "default");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->IP, "");
}

// A kill is given the running pod and may lack the pod's spec, so what the network's tear-down
// needs is read from the unit file on disk. That also lets a back end that has just restarted
// clean up pods it did not start itself.
TEST(Kill, StopsTheFirstContainersUnitAndTearsDownFromTheUnitFile) {
  Bed bed;
  bed.network.name = "cni";
  auto r = bed.Make();
  ASSERT_TRUE(r);
  bed.tmp.Write("units/cvz_U.service", SerializeUnit(r->units().PodUnitOptions(WebPod(), "x", "y", "cvz_ns")));
  container::Pod running;
  running.Name = "web-1";
  // The two containers belong to different rkt pods, U and V. Only U's unit is stopped because the
  // first container decides, yet both get their event and both references are cleared.
  for (std::string id : {"U:app", "V:side"}) {
    auto c = std::make_shared<container::Container>();
    c->ID = {"rkt", id};
    running.Containers.push_back(c);
    bed.refs.SetRef(c->ID, std::make_shared<v1::ObjectReference>());
  }
  // Without a spec there are no pre-stop hooks to look for. The tear-down still names default,
  // web-1 and cvz_ns, which can only have come from the unit file.
  ASSERT_TRUE(r->KillPod(nullptr, running, std::nullopt).ok());
  EXPECT_THAT(bed.systemd->calls, ElementsAre("StopUnit cvz_U.service replace"));
  EXPECT_THAT(bed.recorder.events, ElementsAre("Normal Killing Killing with rkt id U", "Normal Killing Killing with rkt id V"));
  EXPECT_FALSE(bed.refs.GetRef({"rkt", "U:app"}));
  EXPECT_THAT(bed.network.calls, ElementsAre("TearDownPod default web-1 cvz_ns"));
  EXPECT_EQ(base::testing::TempDir::Read(bed.state + "/ip.log"), "netns del cvz_ns\n");

  // As with a start, the request can succeed while its job does not. The job's result is then
  // reported as the error.
  bed.systemd->stop_result = std::string("failed");
  EXPECT_EQ(r->KillPod(nullptr, running, std::nullopt).message(), "invalid result: failed");
  // A pod without containers has no ID to find a unit by, so there is nothing to stop and the kill
  // succeeds. The count below stays at the two stops of the kills before it.
  EXPECT_TRUE(r->KillPod(nullptr, container::Pod{}, std::nullopt).ok());
  EXPECT_EQ(bed.systemd->calls.size(), 2u);
}

// A pod is replaced as a whole, so one changed container stops the old unit and starts a new one.
// The hash in the status is compared with the hash of the current spec.
TEST(Sync, ReplacesThePodWhenASpecChanges) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  auto pod = WebPod();
  bed.tmp.Write("units/cvz_OLD.service", SerializeUnit(r->units().PodUnitOptions(pod, "x", "y", "")));
  auto status = [&](uint64_t hash) {
    container::PodStatus s;
    auto cs = std::make_shared<container::ContainerStatus>();
    cs->ID = {"rkt", "OLD:app"};
    cs->Name = "app";
    cs->State = "running";
    cs->Hash = hash;
    s.ContainerStatuses.push_back(cs);
    return s;
  };
  client::util::flowcontrol::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(1));
  uint64_t hash = container::HashContainerLegacy(pod.Spec.Containers[0]);
  // A hash of 0 counts as unchanged, the same as a match. Without that exception, a status that
  // holds no hash would replace a healthy pod.
  for (uint64_t same : {hash, uint64_t{0}}) {
    ASSERT_TRUE(r->SyncPod(pod, {}, status(same), {}, backoff).Error().ok());
    EXPECT_TRUE(bed.systemd->calls.empty());
  }
  // One more than the right hash is enough to differ. The old unit is stopped before the new one
  // starts, so the two never run side by side.
  ASSERT_TRUE(r->SyncPod(pod, {}, status(hash + 1), {}, backoff).Error().ok());
  EXPECT_THAT(bed.systemd->calls,
              ElementsAre("StopUnit cvz_OLD.service replace", std::string("RestartUnit cvz_") + kUUID + ".service replace"));
}

// A failed liveness probe replaces the pod unless its policy is never to
// restart, and so does a running container no spec claims.
TEST(Sync, UnhealthyOrUnclaimedContainersReplaceThePod) {
  struct Case {
    std::string name, policy;
    std::optional<bool> healthy;  // the probe's verdict on the running app
    bool extra;                   // a running container no spec names
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"unhealthy, always", "Always", false, false, true},
      {"unhealthy, on failure", "OnFailure", false, false, true},
      {"unhealthy, never", "Never", false, false, false},
      {"healthy", "Always", true, false, false},
      {"not probed", "Always", std::nullopt, false, false},
      {"unclaimed container", "Never", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    auto o = bed.MakeOptions();
    const container::ContainerID app{"rkt", "OLD:app"};
    // The verdict is given for the one container under test; for any other the answer is that it
    // was not probed. The row is captured by reference, which holds because the table outlives the
    // back end of each pass.
    o.liveness = [&c, app](const container::ContainerID& id) {
      return id == app ? c.healthy : std::optional<bool>();
    };
    auto r = bed.Make(std::move(o));
    ASSERT_TRUE(r);
    auto pod = WebPod();
    pod.Spec.RestartPolicy = c.policy;
    bed.tmp.Write("units/cvz_OLD.service", SerializeUnit(r->units().PodUnitOptions(pod, "x", "y", "")));
    container::PodStatus status;
    auto running = [&](const std::string& name, uint64_t hash) {
      auto cs = std::make_shared<container::ContainerStatus>();
      cs->ID = {"rkt", "OLD:" + name};
      cs->Name = name;
      cs->State = "running";
      cs->Hash = hash;
      status.ContainerStatuses.push_back(cs);
    };
    // The hash matches the spec, so a changed container cannot be the reason for a replacement.
    // Only the probe's verdict or the extra container can.
    running("app", container::HashContainerLegacy(pod.Spec.Containers[0]));
    // No spec has this name, so the hash is never compared. The pod is replaced even under the
    // policy "Never", which keeps ended containers down but does not excuse one that should not
    // run.
    if (c.extra) running("sidecar", 0);
    client::util::flowcontrol::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(1));
    ASSERT_TRUE(r->SyncPod(pod, {}, status, {}, backoff).Error().ok());
    if (c.replaced) {
      EXPECT_THAT(bed.systemd->calls, ElementsAre("StopUnit cvz_OLD.service replace",
                                                  std::string("RestartUnit cvz_") + kUUID + ".service replace"));
    } else {
      EXPECT_THAT(bed.systemd->calls, IsEmpty());
    }
  }
}

// A dead container to restart is logged with its whole spec.
TEST(Sync, ADeadContainerIsLoggedWithItsWholeSpec) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  auto pod = WebPod();
  client::util::flowcontrol::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(1));
  // The message is written at level 3 and up. Both helpers are bound to the scope, so the level
  // goes back at the test's end even when a check fails.
  base::testing::ScopedVerbosity verbose(3);
  base::testing::LogCapture logs;
  (void)r->SyncPod(pod, {}, container::PodStatus{}, {}, backoff);
  const std::string name = pod.Spec.Containers[0].Name, image = pod.Spec.Containers[0].Image;
  bool whole = false;
  // Only the two ends of the line are checked. What stands between them is the rest of the spec as
  // it prints, which changes whenever a field is added.
  for (const auto& l : logs.Lines()) {
    whole |= l.starts_with("Container {Name:" + name + " Image:" + image + " Command:") &&
             l.ends_with("} is dead, but RestartPolicy says that we should restart it.");
  }
  EXPECT_TRUE(whole) << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
}

// Collection works on three things: rkt pods the service lists, unit files on disk, and the files
// a pod leaves behind. The listed pods are chosen one for each rule, so the order of the removals
// shows how the rules follow one another.
TEST(GC, RemovesOrphansBrokenPodsAndTheOldestOverTheLimit) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  // The agent still knows this UID alone. Pods of the UID "gone" are orphans and go at once if
  // they have ended; the running one is left in peace.
  bed.known_uids = {"known"};
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  // One hour in nanoseconds, well past the minimum age of one minute. The two old pods lie a
  // single nanosecond apart and are listed in the wrong order, so only sorting by time can put
  // old1 first.
  int64_t old = now - int64_t{3600} * 1000000000;
  bed.api->pods = {
      ListedPod("running", "gone", v1alpha::POD_STATE_RUNNING, {{"a"}}),
      ListedPod("broken", "", v1alpha::POD_STATE_EXITED, {{"a"}}),
      ListedPod("orphan", "gone", v1alpha::POD_STATE_EXITED, {{"a"}}),
      ListedPod("old2", "known", v1alpha::POD_STATE_EXITED, {{"a"}}, std::nullopt, old + 1),
      ListedPod("old1", "known", v1alpha::POD_STATE_PREPARED, {{"a"}}, std::nullopt, old),
      ListedPod("young", "known", v1alpha::POD_STATE_EXITED, {{"a"}}, std::nullopt, now),
  };
  std::string term = bed.tmp.Write("term-old1", "x");
  // Index 4 is old1 in the list above. Its app's annotation leads the collector to the message
  // file, which has to go together with the pod.
  bed.api->pods[4].mutable_apps(0)->add_annotations()->set_key(kTerminationPathAnno);
  bed.api->pods[4].mutable_apps(0)->mutable_annotations(0)->set_value(term);
  auto pod = WebPod();
  pod.ObjectMeta.UID = "known";
  // One unit has no rkt pod behind it, one belongs to a running pod and one to a pod that is about
  // to be removed. The first and the last must go, the second must stay.
  for (std::string u : {"stale", "running", "old1"}) {
    bed.tmp.Write("units/cvz_" + u + ".service", SerializeUnit(r->units().PodUnitOptions(pod, "x", "y", "")));
  }
  bed.tmp.Write("pods/known/finished-old1", "");
  bed.tmp.Write("pods/known/finished-stale", "");
  container::ContainerGCPolicy policy{std::chrono::minutes(1), 100, 1};
  const int verbosity = base::Verbosity();
  base::SetVerbosity(4);
  base::Status st;
  {
    base::testing::LogCapture log;
    st = r->GarbageCollect(policy, true, false);
    // The policy as its record prints: the age in the duration text.
    EXPECT_TRUE(log.Has("rkt: Garbage collecting triggered with policy {1m0s 100 1}"));
  }
  base::SetVerbosity(verbosity);
  std::vector<std::string> removed;
  // The last argument of each removal is the rkt pod's ID, so this gives the pods in the order in
  // which they went.
  for (const auto& c : bed.Calls()) removed.push_back(c.back());
  // Broken and orphaned first, then the oldest while over the limit; the
  // young one stays although the count is still over.
  EXPECT_THAT(removed, ElementsAre("broken", "orphan", "old1", "old2"));
  EXPECT_FALSE(std::filesystem::exists(bed.tmp.File("units/cvz_stale.service")));
  EXPECT_FALSE(std::filesystem::exists(bed.tmp.File("units/cvz_old1.service")));
  EXPECT_TRUE(std::filesystem::exists(bed.tmp.File("units/cvz_running.service")));
  EXPECT_FALSE(std::filesystem::exists(bed.tmp.File("pods/known/finished-old1")));
  EXPECT_FALSE(std::filesystem::exists(term));
  // Deleting the file is not enough for a unit that failed: systemd keeps its failed state until
  // it is reset.
  EXPECT_THAT(bed.systemd->calls, Contains("ResetFailedUnit cvz_stale.service"));
  // The pods without unit files fail their clean-up steps, which the error lists.
  EXPECT_THAT(st.message(), HasSubstr("rkt: Failed to clean up rkt pod \"broken\""));
  // The stale unit was cleaned without trouble and is not in the message. The error gathers what
  // failed, while the work went on past each failure.
  EXPECT_THAT(st.message(), Not(HasSubstr("stale")));

  // Sources not ready: the orphan stays and counts.
  Bed again;
  auto r2 = again.Make();
  again.api->pods = {ListedPod("orphan", "gone", v1alpha::POD_STATE_EXITED, {{"a"}})};
  (void)r2->GarbageCollect({{}, 0, 10}, false, false);
  // The orphan is under the limit of 10 and, with the sources not ready, does not go for being an
  // orphan. Until the sources have reported, an unknown UID may just be a pod not yet heard of.
  EXPECT_TRUE(again.Calls().empty());
  (void)r2->GarbageCollect({{}, 0, -1}, false, false);
  EXPECT_THAT(again.Calls().back(), ElementsAre("rm", "orphan"));
}

// A command is run in an app through "rkt enter". The fake program prints its own arguments and a
// line on its error stream, so the tests can see both the command line and where each stream went.
TEST(Exec, EnterWithTheAppAndTheExitCode) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  BufferWriter out, err;
  container::ContainerID id{"rkt", "U:app"};
  ASSERT_TRUE(r->ExecInContainer(id, {"ls", "-l"}, nullptr, &out, &err, false, nullptr, {}).ok());
  EXPECT_THAT(bed.Calls().back(), ElementsAre("enter", "--app=app", "U", "ls", "-l"));
  EXPECT_EQ(out.s, "entered enter --app=app U ls -l\n");
  EXPECT_EQ(err.s, "oops\n");
  bed.tmp.Write("state/enter.exit", "3");
  // Each of the three streams may be missing. The command still runs to its end, and its exit
  // status is the error.
  EXPECT_EQ(r->ExecInContainer(id, {"false"}, nullptr, nullptr, nullptr, false, nullptr, {}).message(),
            "exit status 3");
  // The streamed exec tells the code too, with or without a terminal.
  for (bool tty : {false, true}) {
    std::optional<int> code;
    // The status carries the text, and the code is handed out beside it as a number. The caller
    // needs no parsing to learn it.
    base::Status st = r->ExecInContainerWithExit(id, {"false"}, nullptr, nullptr, nullptr, tty, nullptr, {}, &code);
    EXPECT_EQ(st.message(), "exit status 3") << tty;
    EXPECT_EQ(code, 3) << tty;
  }
  // Hooks and probes see the exit status itself (a probe's failure, not
  // an error), and both output streams.
  auto runner = r->NewCommandRunner();
  auto ran = runner->RunInContainer(id, {"false"}, {});
  ASSERT_TRUE(ran.Err.exit) << ran.Err.status.message();
  EXPECT_EQ(ran.Err.exit->ExitStatus(), 3);
  EXPECT_EQ(ran.Err.status.message(), "exit status 3");
  EXPECT_THAT(ran.Output, HasSubstr("entered enter --app=app U false\n"));
  EXPECT_THAT(ran.Output, HasSubstr("oops\n"));
  // Without a colon there is no pod and no app to name, so no command runs. The missing exit tells
  // the caller that this was a failure to run and not a command that ended badly.
  EXPECT_FALSE(runner->RunInContainer({"rkt", "no-colon"}, {"true"}, {}).Err.exit);
  // Input reaches the command; the command's end does not wait for more.
  bed.tmp.Write("state/enter.exit", "0");
  // The mere presence of this file makes the fake program copy its input to its output first. That
  // is why the typed text stands before the echoed command line.
  bed.tmp.Write("state/enter.cat", "");
  machinery::util::framer::StringReader in("typed\n");
  out.s.clear();
  ASSERT_TRUE(r->ExecInContainer(id, {"cat"}, &in, &out, nullptr, false, nullptr, {}).ok());
  EXPECT_EQ(out.s, "typed\nentered enter --app=app U cat\n");
  EXPECT_EQ(r->AttachContainer(id, nullptr, nullptr, nullptr, false, nullptr).message(), "unimplemented");
  // A command past its time limit is ended (hooks and probes never hang).
  bed.tmp.Write("bin/rkt", "#!/bin/sh\nexec sleep 600\n");
  // The script replaces itself with "sleep", so ending the process ends the sleep too, with no
  // child left to hold the output open. From here on the program's file stays replaced.
  auto late = r->ExecInContainer(id, {"hang"}, nullptr, &out, nullptr, false, nullptr, std::chrono::milliseconds(200));
  EXPECT_EQ(late.code(), base::Code::kDeadlineExceeded);
  auto late_run = runner->RunInContainer(id, {"hang"}, std::chrono::milliseconds(200));
  EXPECT_EQ(late_run.Err.status.code(), base::Code::kDeadlineExceeded);
  EXPECT_FALSE(late_run.Err.exit) << "a command ended at its limit is no exit of its own";
  // Ended by a signal: status -1.
  bed.tmp.Write("bin/rkt", "#!/bin/sh\nkill -9 $$\n");
  auto killed = runner->RunInContainer(id, {"x"}, {});
  ASSERT_TRUE(killed.Err.exit);
  // The signal is not turned into 128 plus its number: the status is -1, not 137. The call with a
  // separate code, below, leaves that code unset instead.
  EXPECT_EQ(killed.Err.exit->ExitStatus(), -1);
  std::optional<int> no_code;
  EXPECT_FALSE(r->ExecInContainerWithExit(id, {"x"}, nullptr, nullptr, nullptr, false, nullptr, {}, &no_code).ok());
  EXPECT_FALSE(no_code) << "a signal leaves no exit code";
}

// The options are turned into a request to the API service, and the answer's lines are written out
// one by one. Following would otherwise last as long as the service keeps the stream open, so a
// limit ends it.
TEST(Logs, RequestFromOptionsAndFollowingEndsAtItsLimit) {
  Bed bed;
  auto o = bed.MakeOptions();
  o.log_follow_limit = std::chrono::milliseconds(200);
  auto r = bed.Make(o);
  ASSERT_TRUE(r);
  v1alpha::GetLogsResponse a;
  // A line holds a time stamp and a MESSAGE= field. Without the option for time stamps only the
  // text after the field's name is written, here "hello".
  a.add_lines("2017-09-01 10:20:30 +0000 UTC MESSAGE=hello");
  bed.api->log_answers = {a};
  machinery::util::framer::StringWriter out, err;
  v1::PodLogOptions opts;
  opts.TailLines = 10;
  opts.SinceSeconds = 60;
  ASSERT_TRUE(r->GetContainerLogs(WebPod(), {"rkt", "U:app"}, opts, out, err).ok());
  EXPECT_EQ(out.str(), "hello\n");
  EXPECT_EQ(err.str(), "");
  // Refers into the fake's record, so it is read before the next request is made.
  const auto& req = bed.api->log_requests.back();
  EXPECT_EQ(req.pod_id(), "U");
  EXPECT_EQ(req.app_name(), "app");
  EXPECT_EQ(req.lines(), 10);
  // The start is counted back 60 seconds from the present, so the exact value depends on the clock
  // and only its sign is checked.
  EXPECT_GT(req.since_time(), 0);
  // A given time wins over the seconds; no option asks for everything.
  opts.SinceTime = ::unicorv::machinery::apis::meta::v1::Time::Unix(1500000000, 0);
  ASSERT_TRUE(r->GetContainerLogs(WebPod(), {"rkt", "U:app"}, opts, out, err).ok());
  EXPECT_EQ(bed.api->log_requests.back().since_time(), 1500000000);
  ASSERT_TRUE(r->GetContainerLogs(WebPod(), {"rkt", "U:app"}, v1::PodLogOptions{}, out, err).ok());
  EXPECT_EQ(bed.api->log_requests.back().lines(), 0);
  EXPECT_EQ(bed.api->log_requests.back().since_time(), 0);
  EXPECT_FALSE(bed.api->log_requests.back().follow());
  // Takes the fixed time away and leaves the seconds from before, so the request that follows the
  // log carries a start relative to the present.
  opts.SinceTime.reset();
  opts.Follow = true;
  auto st = r->GetContainerLogs(WebPod(), {"rkt", "U:app"}, opts, out, err);
  EXPECT_EQ(st.code(), base::Code::kDeadlineExceeded);

  // A reader that is gone ends a following stream at once.
  struct Gone final : machinery::util::framer::Writer {
    // Takes nothing and says why, as a closed connection would. The request still follows, so
    // without noticing the failed write the call would end with the limit's error and not with
    // success.
    machinery::util::framer::IoResult Write(std::string_view) override { return {0, base::Unavailable("closed")}; }
  } gone;
  EXPECT_TRUE(r->GetContainerLogs(WebPod(), {"rkt", "U:app"}, opts, gone, err).ok());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::rkt

namespace unicorv::pkg::corvlet::rkt {
namespace {

using ::testing::HasSubstr;
using namespace testing;  // NOLINT

// A two-way stream: what the client sends, and what comes back.
class Stream final : public container::ReadWriteCloser {
 public:
  // The input is fixed from the start, so a reader meets its end after the given text. Writes go
  // to a separate string, which keeps what was sent apart from what came back.
  explicit Stream(std::string in) : in_(std::move(in)) {}
  machinery::util::framer::IoResult Read(std::span<char> buf) override { return in_.Read(buf); }
  machinery::util::framer::IoResult Write(std::string_view d) override {
    out.append(d);
    return {d.size(), {}};
  }
  // Closes the input side only; what has been written stays there to be read by the test.
  base::Status Close() override { return in_.Close(); }
  std::string out;

 private:
  machinery::util::framer::StringReader in_;
};

// Traffic goes through socat in both cases. Most often it runs inside the pod's network namespace,
// joined through the pod's process, and connects to localhost. A KVM pod is a virtual machine with
// a network stack of its own, so there socat runs on the host and connects to the pod's address.
TEST(PortForward, NsenterIntoThePodOrSocatToAKVMPodsAddress) {
  struct Case {
    std::string stage1, override_anno, want;
  } cases[] = {
      {"", "", "nsenter -t 4242 -n SOCAT - TCP4:localhost:8080"},
      {"stage1-kvm.aci", "stage1-fly.aci", "nsenter -t 4242 -n SOCAT - TCP4:localhost:8080"},
      {"", "stage1-kvm.aci", "socat - TCP4:10.9.8.7:8080"},
  };
  for (const auto& c : cases) {
    Bed bed;
    for (std::string tool : {"nsenter", "socat"}) {
      // Both tools are replaced by scripts that note their arguments and then copy input to
      // output. The fake nsenter does not start the socat it is given, so the log has a single
      // line, and what comes back equals what was sent.
      bed.tmp.Write("bin/" + tool, "#!/bin/sh\necho " + tool + " \"$@\" >> '" + bed.state + "/forward.log'\ncat\n");
      ::chmod(bed.tmp.File("bin/" + tool).c_str(), 0755);
    }
    auto o = bed.MakeOptions();
    o.config.Stage1Image = c.stage1;
    auto r = bed.Make(o);
    ASSERT_TRUE(r);
    auto p = ListedPod("a", "u1", v1alpha::POD_STATE_RUNNING, {{"app"}});
    p.set_pid(4242);
    p.add_networks()->set_ipv4("10.9.8.7");
    if (!c.override_anno.empty()) {
      auto* kv = p.add_annotations();
      kv->set_key(kStage1OverrideAnno);
      kv->set_value(c.override_anno);
    }
    bed.api->pods = {p};
    container::Pod pod;
    pod.ID = "u1";
    Stream s("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r->PortForward(pod, 8080, s).ok());
    EXPECT_EQ(s.out, "GET / HTTP/1.0\r\n\r\n");
    std::string log = base::testing::TempDir::Read(bed.state + "/forward.log");
    std::string want = c.want;
    // The table is written before the temporary directory exists, so the word in capitals holds
    // the place of the full path. The lower-case "socat" of the third row is the script's own name
    // and is left alone.
    if (auto at = want.find("SOCAT"); at != std::string::npos) want.replace(at, 5, bed.tmp.File("bin/socat"));
    EXPECT_EQ(log, want + "\n") << c.stage1 << " " << c.override_anno;
    const auto& req = bed.api->pod_requests.back();
    EXPECT_EQ(req.filters(0).states(0), v1alpha::POD_STATE_RUNNING);
    EXPECT_EQ(req.filters(0).annotations(1).value(), "u1");
  }
  Bed bed;
  auto r = bed.Make();
  // With two running rkt pods for one pod it cannot be told which one is meant. The call fails and
  // names both, and does not pick one.
  bed.api->pods = {ListedPod("a", "u1", v1alpha::POD_STATE_RUNNING, {{"app"}}),
                   ListedPod("b", "u1", v1alpha::POD_STATE_RUNNING, {{"app"}})};
  container::Pod pod;
  pod.ID = "u1";
  Stream s("");
  EXPECT_EQ(r->PortForward(pod, 1, s).message(), "more than one running rkt pod for the corvane pod [a, b]");
}

// With no descriptor left for the input pipe, the forwarding says what it
// could not make. The child uses up its descriptors; the test's are kept.
TEST(PortForward, StdinPipeFailureIsNamed) {
  Bed bed;
  for (std::string tool : {"nsenter", "socat"}) {
    bed.tmp.Write("bin/" + tool, "#!/bin/sh\ncat\n");
    ::chmod(bed.tmp.File("bin/" + tool).c_str(), 0755);
  }
  auto r = bed.Make();
  ASSERT_TRUE(r);
  bed.api->pods = {ListedPod("a", "u1", v1alpha::POD_STATE_RUNNING, {{"app"}})};
  container::Pod pod;
  pod.ID = "u1";
  // Only the beginning is fixed; after it comes the system's own text for the error.
  const std::string want = "unable to do port forwarding: error creating stdin pipe: ";
  // The block runs in a child process, so using up the descriptors cannot harm the tests after it.
  // The limit is lowered first, which keeps the loop that opens files short. The child leaves
  // through _exit, without running destructors, and tells by its exit code whether the message was
  // the expected one.
  EXPECT_EXIT(
      {
        Stream s("");
        // The undefined-behaviour checker reads a type it has not met yet
        // through a pipe of its own: meet the look-up's types first, while
        // descriptors are left.
        container::Pod missing;
        missing.ID = "no-such-pod";
        (void)r->PortForward(missing, 8080, s);
        struct rlimit lim {};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &lim);
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
        auto st = r->PortForward(pod, 8080, s);
        std::string msg(st.message());
        ::_exit(msg.starts_with(want) ? 0 : (::write(2, msg.data(), msg.size()), 1));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Exec, TerminalRunsOnAPtyAndClosesTheOutput) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  BufferWriter out;
  ASSERT_TRUE(r->ExecInContainer({"rkt", "U:app"}, {"ls"}, nullptr, &out, nullptr, true, nullptr, {}).ok());
  // A terminal has one output for both streams and turns line ends into a return and a line feed,
  // so the text is searched and not compared whole.
  EXPECT_THAT(out.s, HasSubstr("entered enter --app=app U ls"));
  EXPECT_TRUE(out.closed);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::rkt

namespace unicorv::pkg::corvlet::rkt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;  // NOLINT

TEST(Network, EachNamespaceNameIsFresh) {
  const auto a = GenerateNetworkNamespaceUUID(), b = GenerateNetworkNamespaceUUID();
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id.Type, "");
    ASSERT_EQ(id.ID.rfind("cvz_", 0), 0u) << id.ID;
    // 4 characters of prefix and 36 of a UUID written with its four dashes make 40.
    EXPECT_EQ(id.ID.size(), 4u + 36u) << id.ID;  // the prefix and a UUID's text
  }
  EXPECT_NE(a.ID, b.ID);
}

// Follows a namespace through its life: made by "ip", filled by the plug-in, named in the unit
// file, and torn down from there. The errors are set one after another on the same bed, so each
// step builds on what the steps before it left in place.
TEST(Network, SetUpHairpinTearDownAndTheIPFromTheUnitsNamespace) {
  Bed bed;
  bed.network.name = "cni";
  auto o = bed.MakeOptions();
  o.configure_hairpin_mode = true;
  auto r = bed.Make(o);
  ASSERT_TRUE(r);
  auto pod = WebPod();
  // The namespace is handed out through this pointer as well as in the result. The result is lost
  // when the set-up fails, and the caller needs the name to clean up.
  container::ContainerID made;
  auto up = r->network().SetupPodNetwork(pod, &made);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->ip, "10.1.2.3");
  EXPECT_EQ(up->netns, made);
  // The plug-in is asked for an address in the namespace, and hairpin mode is then set on the
  // interface eth0 inside it, by the namespace's path.
  EXPECT_EQ(bed.network.calls.back(), "Hairpin " + bed.tmp.File("netns/") + made.ID + " eth0");

  // A failed set-up still names the namespace, for the caller's tear-down.
  bed.network.setup_error = base::Unavailable("plug-in down");
  container::ContainerID second;
  EXPECT_EQ(r->network().SetupPodNetwork(pod, &second).status().message(), "plug-in down");
  EXPECT_EQ(second.ID.rfind("cvz_", 0), 0u);

  bed.network.teardown_error = base::Unavailable("teardown failed");
  EXPECT_EQ(r->network().CleanupPodNetwork(pod, made).message(), "teardown failed");
  // A failing "ip" is named by its error alone, not by what it printed.
  bed.tmp.Write("state/ip.exit", "1");
  EXPECT_EQ(r->network().CleanupPodNetwork(pod, made).message(),
            "rkt: Failed to remove network namespace for pod web-1_default(uid-1): exit status 1");
  // Clears the plug-in's error, so that the failure below can only come from "ip", which still
  // exits with 1. The name is handed out in this case too.
  bed.network.setup_error = base::OkStatus();
  container::ContainerID third;
  EXPECT_EQ(r->network().SetupPodNetwork(pod, &third).status().message(),
            "failed to create pod network namespace: exit status 1");
  EXPECT_EQ(third.ID.rfind("cvz_", 0), 0u);
  std::filesystem::remove(bed.state + "/ip.exit");
  // A host-network pod has nothing to set up or tear down.
  bed.network.calls.clear();
  // The plug-in's tear-down error is still set at this point. That the call succeeds and leaves no
  // record shows that the plug-in was not asked.
  EXPECT_TRUE(r->network().CleanupPodNetwork(WebPod(true), made).ok());
  EXPECT_TRUE(bed.network.calls.empty());

  // The IP of a pod's status: the plug-in's, for the namespace its unit names.
  bed.api->pods = {ListedPod("a", "uid-1", v1alpha::POD_STATE_RUNNING, {{"app"}})};
  // The unit is found by the rkt pod's ID: pod "a" belongs to cvz_a.service. The listed pod
  // reports no network of its own, so the address can only be the plug-in's.
  bed.tmp.Write("units/cvz_a.service", SerializeUnit(r->units().PodUnitOptions(pod, "x", "y", "cvz_ns1")));
  auto s = r->GetPodStatus("uid-1", "web-1", "default");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->IP, "10.1.2.3");
  EXPECT_EQ(bed.network.calls.back(), "GetPodNetworkStatus default web-1 cvz_ns1");
  // The one unit on disk belongs to "a", so none is found for "b". The message gives the number of
  // units looked through.
  auto missing = r->network().GetNetworkNamespace("uid-1", ListedPod("b", "uid-1", v1alpha::POD_STATE_RUNNING, {}));
  EXPECT_EQ(missing.status().message(),
            "Pod \"uid-1\" containing rktPod \"b\" haven't find a corresponding NetworkNamespace in 1 systemd units");
}

// Reads back the section that PodUnitOptions writes. An empty namespace is a valid value, as for a
// pod on the host's network, but the line itself must be there. An empty UID is refused, and the
// host network's value has to be a word the boolean parser knows, which "yes" is not.
TEST(UnitDirectives, ReaderTable) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  struct Case {
    std::string corvane, error, netns;
  } cases[] = {
      {"PodUID=u\nPodName=n\nPodNamespace=d\nPodHostNetwork=true\nPodNetworkNamespace=\n", "", ""},
      {"PodUID=u\nPodName=n\nPodNamespace=d\nPodHostNetwork=false\nPodNetworkNamespace=cvz_x\n", "", "cvz_x"},
      {"PodUID=u\nPodName=n\nPodNamespace=d\nPodHostNetwork=true\n", "failed to parse pod from file ", ""},
      {"PodUID=u\nPodName=n\nPodNamespace=d\nPodHostNetwork=yes\nPodNetworkNamespace=\n", "invalid syntax", ""},
      {"PodUID=\nPodName=n\nPodNamespace=d\nPodHostNetwork=true\nPodNetworkNamespace=\n",
       "failed to parse pod from file ", ""},
  };
  for (const auto& c : cases) {
    // Each row overwrites the same file, so a single unit is left for the listing below.
    std::string path = bed.tmp.Write("units/cvz_t.service", "[Service]\nExecStart=x\n\n[X-Corvane]\n" + c.corvane);
    auto d = r->units().GetCorvaneDirective(path);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << d.status().message();
      EXPECT_EQ(d->networkNamespace, (container::ContainerID{"", c.netns}));
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_THAT(d.status().message(), HasSubstr(c.error));
    }
  }
  // Only the prefixed entries are pod units.
  bed.tmp.Write("units/cvz", "");
  bed.tmp.Write("units/other.service", "");
  EXPECT_THAT(*r->units().GetPodSystemdServiceFiles(), ElementsAre("cvz_t.service"));
  // The grace period's floor and the syslog identifier.
  auto pod = WebPod();
  // The deletion's grace period goes before the spec's 30 seconds, even when it is 0. The result
  // is then raised to the floor of 2 seconds.
  pod.ObjectMeta.DeletionGracePeriodSeconds = 0;
  // The trailing dash is normally cut off, "web-" to "web". A name that is only a dash would be
  // left empty by that, so it stays as it is.
  pod.ObjectMeta.GenerateName = "-";
  auto opts = r->units().PodUnitOptions(pod, "x", "y", "");
  // The options are picked by position, which ties these two lines to the order in PodUnitOptions.
  // An option added in front of them moves both.
  EXPECT_EQ(opts[3].value, "2s");
  EXPECT_EQ(opts[5].value, "-");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::rkt

namespace unicorv::pkg::corvlet::rkt {
namespace {

using namespace testing;  // NOLINT

// A post-start hook runs once its app runs; when the app cannot be found,
// or its hook fails, the start fails and the new pod is stopped.
TEST(Start, PostStartHookWaitsForItsApp) {
  // The UUID is the one "prepare" prints, so a listed pod with this ID is the one just started.
  // The other text is how messages name a pod: name, namespace and UID.
  const std::string uuid = kUUID, desc = "\"web-1_default(uid-1)\"";
  struct Case {
    const char* name;
    std::vector<v1alpha::Pod> listed;
    const char* enter_exit;  // the hook's exit code, "" for 0
    std::string error;       // "" for success
    std::vector<std::string> events;
  } cases[] = {
      {"running app", {ListedPod(uuid, "uid-1", v1alpha::POD_STATE_RUNNING, {{"app"}})}, "", "", {}},
      {"no such rkt pod", {}, "",
       "rkt: Pod " + desc + " doesn't become running in 5s: failed to inspect rkt pod \"" + uuid + "\" for pod " + desc,
       {}},
      {"app missing", {ListedPod(uuid, "uid-1", v1alpha::POD_STATE_RUNNING, {{"other"}})}, "",
       "rkt: Pod " + desc + " doesn't become running in 5s: failed to find container \"app\" in rkt pod \"" + uuid +
           "\"",
       {}},
      {"failing hook", {ListedPod(uuid, "uid-1", v1alpha::POD_STATE_RUNNING, {{"app"}})}, "7", "exit status 7",
       {"Warning FailedPostStartHook "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    auto r = bed.Make();
    ASSERT_TRUE(r);
    // The service's answer is fixed before the start, so the wait for the app finds the same state
    // at each look.
    bed.api->pods = c.listed;
    if (*c.enter_exit) bed.tmp.Write("state/enter.exit", c.enter_exit);
    auto pod = WebPod();
    pod.Spec.Containers[0].Lifecycle = v1::Lifecycle{};
    pod.Spec.Containers[0].Lifecycle->PostStart = v1::Handler{};
    pod.Spec.Containers[0].Lifecycle->PostStart->Exec = v1::ExecAction{{"touch", "/ready"}};
    auto st = r->launcher().RunPod(pod, {});
    // The hook runs through "rkt enter", so a call of that name means it ran. It is expected in
    // the rows that succeed and in the row that sets an exit code. In the two rows without the app
    // the start has to fail before any hook.
    bool entered = false;
    for (const auto& call : bed.Calls()) {
      entered = entered || (!call.empty() && call[0] == "enter");
      if (!call.empty() && call[0] == "enter") {
        EXPECT_THAT(call, ::testing::ElementsAre("enter", "--app=app", uuid, "touch", "/ready"));
      }
    }
    // The hook runs only for an app that runs.
    EXPECT_EQ(entered, c.error.empty() || *c.enter_exit);
    // Events are cut right after the word Hook and its blank, as the rest holds text made for the
    // one event. In this way the table needs only the event's type and reason.
    std::vector<std::string> hook_events;
    for (const auto& e : bed.recorder.events) {
      if (e.find("Hook") != std::string::npos) hook_events.push_back(e.substr(0, e.find("Hook ") + 5));
    }
    EXPECT_EQ(hook_events, c.events);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
      // A start that succeeded must leave the new unit running, while a failure after the unit
      // came up has to stop it again, or a pod reported as failed would go on running.
      EXPECT_THAT(bed.systemd->calls, ::testing::Not(::testing::Contains(::testing::HasSubstr("StopUnit"))));
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(std::string(st.message()), ::testing::HasSubstr(c.error));
    EXPECT_THAT(bed.systemd->calls, ::testing::Contains("StopUnit cvz_" + uuid + ".service replace"));
  }
}

// An app that never runs fails its post-start hook at the wait's limit,
// after a last look made when the limit is reached.
TEST(Start, PostStartWaitLooksOnceMoreAtItsLimit) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  // The rkt pod and the app are both found, but the app has ended. So the look-up never fails, the
  // condition is never met, and the wait uses up its whole time.
  bed.api->pods = {ListedPod(kUUID, "uid-1", v1alpha::POD_STATE_RUNNING, {{"app", v1alpha::APP_STATE_EXITED}})};
  auto pod = WebPod();
  pod.Spec.Containers[0].Lifecycle = v1::Lifecycle{};
  pod.Spec.Containers[0].Lifecycle->PostStart = v1::Handler{};
  pod.Spec.Containers[0].Lifecycle->PostStart->Exec = v1::ExecAction{{"touch", "/ready"}};
  // Taken before the start, so the time until the last look includes the work ahead of the wait.
  // It can be more than the five seconds but not less.
  auto start = std::chrono::steady_clock::now();
  auto st = r->launcher().RunPod(pod, {});
  EXPECT_EQ(st.message(), "rkt: Pod \"web-1_default(uid-1)\" doesn't become running in 5s: timed out waiting for the "
                          "condition");
  // The fake keeps the times of the looks under this lock. Taking it keeps the read apart from a
  // look made by another thread.
  std::lock_guard<std::mutex> l(bed.api->mu);
  ASSERT_FALSE(bed.api->inspected.empty());
  EXPECT_GE(bed.api->inspected.back() - start, std::chrono::seconds(5));
}

// A pre-stop hook that never ends holds neither the kill nor the back end:
// it is ended at its time limit and the unit is stopped.
TEST(Kill, AHangingPreStopHookDoesNotHoldTheKill) {
  Bed bed;
  auto r = bed.Make();
  ASSERT_TRUE(r);
  // A pre-stop hook that never ends by itself.
  bed.tmp.Write("bin/rkt", "#!/bin/sh\necho \"$*\" >> '" + bed.state + "/hooks.log'\nexec sleep 600\n");
  auto pod = WebPod();
  pod.Spec.TerminationGracePeriodSeconds = 1;  // raised to the floor of 2 s
  pod.Spec.Containers[0].Lifecycle = v1::Lifecycle{};
  pod.Spec.Containers[0].Lifecycle->PreStop = v1::Handler{};
  pod.Spec.Containers[0].Lifecycle->PreStop->Exec = v1::ExecAction{{"drain"}};
  // The kill reads the pod's identity and network from this file, so it must be there before the
  // call.
  bed.tmp.Write("units/cvz_U.service", SerializeUnit(r->units().PodUnitOptions(pod, "x", "y", "")));
  container::Pod running;
  running.Name = "web-1";
  auto c = std::make_shared<container::Container>();
  c->ID = {"rkt", "U:app"};
  // The name ties the running container to its entry in the spec, where the hook stands. The ID
  // alone tells which app to enter.
  c->Name = "app";
  running.Containers.push_back(c);
  // The spec is handed over this time, which is what lets the kill find the hook. The call
  // returning at all is part of the test, as the script would sleep for ten minutes.
  ASSERT_TRUE(r->KillPod(&pod, running, std::nullopt).ok());
  // A single line shows that the hook was started once and not tried again after it was ended.
  EXPECT_EQ(base::testing::TempDir::Read(bed.state + "/hooks.log"), "enter --app=app U drain\n");
  EXPECT_THAT(bed.systemd->calls, ::testing::ElementsAre("StopUnit cvz_U.service replace"));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::rkt
