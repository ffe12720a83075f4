/*
 * Tests the runtime shim against an in-memory engine, both as a whole and service by service. Many
 * tests build a Fixture, which puts a FakeDockerClient, a temporary root directory and a tamed
 * no-op network plug-in into DockerService::New; they then call the service and read the outcome
 * from the engine, the checkpoint files, the plug-in's recorded calls or the captured log. Where
 * the fake cannot behave as a test needs, a subclass of ForwardingEngine overrides a few calls and
 * passes on the rest. An injected error is used up by the next matching call, so the order of
 * calls within a test matters.
 */
#include <sys/stat.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "base/clock/clock.h"
#include "base/file.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.grpc.pb.h"
#include "pkg/corvlet/devedaruza/checkpoint.h"
#include "pkg/corvlet/devedaruza/docker_server.h"
#include "pkg/corvlet/devedaruza/container_service.h"
#include "pkg/corvlet/devedaruza/convert.h"
#include "pkg/corvlet/devedaruza/docker_service.h"
#include "pkg/corvlet/devedaruza/engine_settings.h"
#include "pkg/corvlet/devedaruza/exit_asks.h"
#include "pkg/corvlet/devedaruza/image_service.h"
#include "pkg/corvlet/devedaruza/legacy_containers.h"
#include "pkg/corvlet/network/testing/fake_plugin.h"
#include "pkg/corvlet/devedaruza/libdocker/fake_client.h"
#include "pkg/corvlet/devedaruza/security.h"
#include "pkg/corvlet/devedaruza/streaming_service.h"

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

using libdocker::FakeDockerClient;

// The no-op plug-in writes the test's tunables and loads no module.
void SafeNoop(DockerServiceOptions& o, const base::testing::TempDir& dir) {
  // Both settings would otherwise act on the machine that runs the tests. /bin/false does nothing
  // and exits with a failure, so the service must also come up when no module can be loaded.
  o.noop.sysctl = ::unicorv::pkg::util::sysctl::New(dir.File("proc-sys"));
  o.noop.modprobe = "/bin/false";
}

// One service over one in-memory engine and one temporary root. Members are destroyed in reverse
// order, so ds goes before the engine and the directory. engine stays reachable so that a test can
// plant errors and read what the service made. ds is null when New failed, which is why some tests
// assert it before use.
struct Fixture {
  base::testing::TempDir dir{"devedaruza"};
  std::shared_ptr<FakeDockerClient> engine = std::make_shared<FakeDockerClient>();
  std::unique_ptr<DockerService> ds;

  using Wrap = std::function<std::shared_ptr<libdocker::Interface>(std::shared_ptr<FakeDockerClient>)>;

  explicit Fixture(std::string api = "1.26", DockerServiceOptions o = {}, libdocker::EngineInfo info = {},
                   const Wrap& wrap = {}) {
    // Version and info are set before New, because the service checks the API version and the
    // cgroup driver while it is being built.
    engine->WithVersion("1.13.1", api);
    engine->SetInfo(std::move(info));
    // Stored under the name the service falls back to when the options name no sandbox image.
    engine->InjectImages({libdocker::EngineImageSummary{.Id = kDefaultSandboxImage, .RepoTags = {kDefaultSandboxImage}}});
    // These overwrite whatever the caller put in o, so a test cannot choose its own root or
    // seccomp directory through the fixture. Its plug-in, driver, clock and handler settings are
    // kept.
    o.root_directory = dir.path();
    o.seccomp_profile_root = dir.File("seccomp");
    SafeNoop(o, dir);
    // Left unset, the floor would depend on this process: 0 without CAP_SYS_RESOURCE, none with
    // it. The -998 expected of a sandbox would then hold only for some users. INT64_MIN clamps
    // nothing, and a test that sets a floor keeps it.
    if (!o.oom_score_adj_floor) o.oom_score_adj_floor = INT64_MIN;
    o.manage_engine_processes = false;  // never the host's engine
    // wrap puts a test's own engine between the service and the fake. The member engine is still
    // the fake underneath, so errors and containers set through it reach the service as long as
    // the wrapper forwards the call.
    auto made = DockerService::New(wrap ? wrap(engine) : engine, o);
    EXPECT_TRUE(made.ok()) << made.status().ToString();
    if (made.ok()) ds = std::move(made).value();
  }
};

// A plug-in of that name as the shim's network, reporting `ip` for every pod.
std::shared_ptr<network::testing::FakeNetworkPlugin> UsePlugin(DockerServiceOptions& o, const std::string& name,
                                                               const std::string& ip = "") {
  // The options and the caller share this plug-in, so the test can plant errors and read recorded
  // calls after the service has taken it. It must run before the Fixture is built, as the options
  // are passed by value.
  auto plugin = std::make_shared<network::testing::FakeNetworkPlugin>(name);
  plugin->ip = ip;
  o.network_plugin = plugin;
  return plugin;
}

// The values are ones the tests look for later: for "web" the uid "uidweb", the label app=web, one
// annotation, and UDP port 5353 on the host for 53 in the pod. No Linux part is set, so a test
// that depends on the network mode has to add one.
rt::PodSandboxConfig Sandbox(const std::string& name) {
  rt::PodSandboxConfig s;
  s.mutable_metadata()->set_name(name);
  s.mutable_metadata()->set_namespace_("default");
  s.mutable_metadata()->set_uid("uid" + name);
  (*s.mutable_labels())["app"] = name;
  (*s.mutable_annotations())["note"] = "x";
  auto* pm = s.add_port_mappings();
  pm->set_protocol(rt::UDP);
  pm->set_container_port(53);
  pm->set_host_port(5353);
  return s;
}

TEST(DockerService, VersionNegotiation) {
  {
    // Built by hand, because Fixture expects New to succeed.
    base::testing::TempDir dir;
    auto e = std::make_shared<FakeDockerClient>();
    // API 1.21 is one step below the minimum of 1.22.0. The fixture after this block uses 1.22
    // itself, which must pass, so the bound is tested from both sides.
    e->WithVersion("1.9", "1.21");
    DockerServiceOptions o;
    o.root_directory = dir.path();
    SafeNoop(o, dir);
    auto made = DockerService::New(e, o);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.status().message(), "docker API version is older than 1.22.0");
  }
  Fixture exact("1.22");
  ASSERT_TRUE(exact.ds);
  Fixture f("1.26");
  auto v = f.ds->Version({});
  ASSERT_TRUE(v.ok());
  // The engine gives a two-part "1.26"; the shim reports it with its patch number.
  EXPECT_EQ(v->runtime_api_version(), "1.26.0");
  EXPECT_EQ(v->runtime_name(), "docker");
  EXPECT_EQ(v->version(), "0.1.0");
}

// Sandboxes and containers are made with the engine's API version of the
// last minute: an engine that stops answering is asked again only once that
// has passed, and then the refresh's error is told.
TEST(DockerService, TheEngineVersionIsCachedAMinute) {
  base::clock::FakeClock clock;
  DockerServiceOptions o;
  o.clock = &clock;
  Fixture f("1.26", o);
  ASSERT_TRUE(f.ds->GetDockerAPIVersion({}).ok());
  f.engine->InjectError("version", base::Unavailable("engine down"));
  // At exactly 60 seconds the cached version still serves. The planted error stays unused through
  // this read, which shows that the engine was not asked; one second more, 61 in all, makes the
  // next read ask and fail.
  clock.Step(std::chrono::seconds(60));
  auto cached = f.ds->GetDockerAPIVersion({});
  ASSERT_TRUE(cached.ok()) << cached.status().ToString();
  EXPECT_EQ(*cached, (SemVer{1, 26, 0, ""}));
  clock.Step(std::chrono::seconds(1));
  EXPECT_EQ(f.ds->GetDockerAPIVersion({}).status().message(), "failed to get docker version: engine down");
  // The failed refresh used up the error and does not stick: the next read succeeds without the
  // clock having moved.
  EXPECT_TRUE(f.ds->GetDockerAPIVersion({}).ok());
}

TEST(DockerService, CgroupDriverMustAgree) {
  base::testing::TempDir dir;
  auto e = std::make_shared<FakeDockerClient>();
  e->SetInfo(libdocker::EngineInfo{.CgroupDriver = "cgroupfs"});
  DockerServiceOptions o;
  o.root_directory = dir.path();
  SafeNoop(o, dir);
  // The two drivers name a cgroup parent differently, systemd by its last element and cgroupfs by
  // the full path, so the shim refuses an engine that disagrees with the agent.
  o.cgroup_driver = "systemd";
  auto made = DockerService::New(e, o);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.status().message(),
            "misconfiguration: corvlet cgroup driver: \"systemd\" is different from docker cgroup driver: \"cgroupfs\"");
}

TEST(DockerService, AnUnknownNetworkPluginFailsConstructionWithTheSettings) {
  base::testing::TempDir dir;
  auto e = std::make_shared<FakeDockerClient>();
  e->WithVersion("1.13.1", "1.26");
  DockerServiceOptions o;
  o.root_directory = dir.path();
  SafeNoop(o, dir);
  o.network_plugin_name = "nosuch";
  // Directories and hairpin mode are given values of their own so that the whole message can be
  // compared. It lists the settings in use, and the MTU of 0 shows that unset ones are listed too.
  o.cni_conf_dir = dir.File("cni-conf");
  o.cni_bin_dir = dir.File("cni-bin");
  o.hairpin_mode = "none";
  auto made = DockerService::New(e, o);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.status().message(),
            "didn't find compatible CNI plugin with given settings {HairpinMode:none NonMasqueradeCIDR:" +
                o.non_masquerade_cidr + " PluginName:nosuch PluginBinDir:" + o.cni_bin_dir +
                " PluginConfDir:" + o.cni_conf_dir + " MTU:0}: Network plugin \"nosuch\" not found.");
}

TEST(DockerService, SandboxLifecycleWithItsCheckpoint) {
  Fixture f;
  auto cfg = Sandbox("web");
  auto id = f.ds->RunPodSandbox({}, &cfg);
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  // RunPodSandbox wrote this checkpoint under the sandbox's ID. The UDP enum value of the config
  // is stored as "udp"; GetPodPortMappings gives it back in upper case.
  auto [cp, err] = f.ds->checkpoints().GetCheckpoint(*id);
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(cp.Name, "web");
  ASSERT_EQ(cp.Data->PortMappings.size(), 1u);
  EXPECT_EQ(*cp.Data->PortMappings[0].Protocol, "udp");
  auto inspected = f.engine->InspectContainer({}, *id);
  // Annotations are kept as container labels behind the prefix "annotation.", apart from the pod's
  // real labels. The status below takes the prefix off again, so "note" comes back under its own
  // name.
  EXPECT_EQ(inspected->Config->Labels.at("annotation.note"), "x");
  EXPECT_EQ(inspected->HostConfig->CpuShares, 2);
  // The fixture's floor clamps nothing, so the sandbox keeps its own score. With a floor of 0 the
  // same sandbox gets 0, as OomClampAndPrivilegedRefusal checks.
  EXPECT_EQ(inspected->HostConfig->OomScoreAdj, -998);
  // No seccomp annotation: the engine's default profile, not unconfined.
  EXPECT_TRUE(inspected->HostConfig->SecurityOpt.empty());

  auto st = f.ds->PodSandboxStatus({}, *id);
  ASSERT_TRUE(st.ok()) << st.status().ToString();
  EXPECT_EQ(st->state(), rt::SANDBOX_READY);
  EXPECT_EQ(st->metadata().uid(), "uidweb");
  EXPECT_EQ(st->network().ip(), "2.3.4.5");  // the no-op plug-in: the engine's own address
  EXPECT_EQ(st->labels().at("app"), "web");
  EXPECT_EQ(st->annotations().at("note"), "x");

  ASSERT_TRUE(f.ds->StopPodSandbox({}, *id).ok());
  // A stop keeps the container, so the sandbox is still found and reads as not ready. Only the
  // removal further down takes away the container and the checkpoint, after which the unfiltered
  // listing is empty.
  EXPECT_EQ(f.ds->PodSandboxStatus({}, *id)->state(), rt::SANDBOX_NOTREADY);
  rt::PodSandboxFilter notready;
  notready.mutable_state()->set_state(rt::SANDBOX_NOTREADY);
  EXPECT_EQ(f.ds->ListPodSandbox({}, &notready)->size(), 1u);
  ASSERT_TRUE(f.ds->RemovePodSandbox({}, *id).ok());
  EXPECT_TRUE(base::Is(f.ds->checkpoints().GetCheckpoint(*id).second, kErrCheckpointNotFound));
  EXPECT_TRUE(f.ds->ListPodSandbox({}, nullptr)->empty());
}

// The plug-in is called with the sandbox, its address reaches the sandbox
// status, the shim answers its host questions, and the pod range reaches it.
TEST(DockerService, TheNetworkPluginWiresTheSandbox) {
  DockerServiceOptions o;
  auto plugin = UsePlugin(o, "cni", "10.88.7.9");
  o.pod_cidr = "10.88.7.0/24";
  Fixture f("1.26", o);
  // The pod range is sent while the service is being built, so the event is there before any
  // sandbox exists.
  EXPECT_EQ(plugin->events, std::vector<std::string>{"pod-cidr-change=pod-cidr:10.88.7.0/24"});
  auto cfg = Sandbox("web");
  // The Linux part has to be present, even empty: ApplySandboxSecurityContext returns at once
  // without one, and the network mode would not become "none".
  cfg.mutable_linux();
  auto id = f.ds->RunPodSandbox({}, &cfg);
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  // The plug-in's network, not the engine's: a namespace with loopback only.
  EXPECT_EQ(f.engine->InspectContainer({}, *id)->HostConfig->NetworkMode, "none");
  EXPECT_EQ(f.ds->PodSandboxStatus({}, *id)->network().ip(), "10.88.7.9");
  // The service has handed itself to the plug-in as its host. The two questions below run the
  // other way from the rest of the test, from the plug-in back into the shim.
  ASSERT_NE(plugin->host, nullptr);
  auto mappings = plugin->host->GetPodPortMappings(*id);
  ASSERT_TRUE(mappings.ok());
  // These come from the sandbox's checkpoint, not from the config: host port 5353, container port
  // 53, and the protocol turned from "udp" into "UDP".
  EXPECT_EQ(*mappings, (std::vector<network::PortMapping>{{"", 5353, 53, "UDP", ""}}));
  auto netns = plugin->host->GetNetNS(*id);
  ASSERT_TRUE(netns.ok()) << netns.status().ToString();
  EXPECT_TRUE(netns->starts_with("/proc/")) << *netns;
  ASSERT_TRUE(f.ds->StopPodSandbox({}, *id).ok());
  // The list is compared whole, so a second teardown or a set-up repeated by the status call would
  // fail here too. Each entry names namespace, pod and the container ID with its runtime prefix.
  EXPECT_EQ(plugin->calls, (std::vector<std::string>{"setup default/web docker://" + *id,
                                                     "teardown default/web docker://" + *id}));
}

// After a restart the shim knows no sandbox's network: a running one whose
// network the plug-in cannot find (its set-up was cut short) is not ready and
// has no address; one the plug-in finds is ready, and the no-op plug-in's
// sandboxes stay ready.
TEST(DockerService, ARestartedShimReportsAHalfMadeSandboxNotReady) {
  DockerServiceOptions o;
  auto plugin = UsePlugin(o, "corvnet", "10.88.7.9");
  Fixture f("1.26", o);
  auto web = Sandbox("web"), half = Sandbox("half");
  auto web_id = f.ds->RunPodSandbox({}, &web);
  auto half_id = f.ds->RunPodSandbox({}, &half);
  ASSERT_TRUE(web_id.ok() && half_id.ok());

  // The restart is played by a second service over the same engine and the same root directory.
  // Containers and checkpoints carry over; what the first service held in memory about network
  // readiness does not. A new plug-in object makes sure that nothing is remembered there either.
  auto restarted_plugin = std::make_shared<network::testing::FakeNetworkPlugin>("corvnet");
  restarted_plugin->ip = "10.88.7.9";
  // Keyed by the pod's name, so only "half" has no network to find while "web" answers as before.
  restarted_plugin->status_errors["half"] = base::Internal("Device \"eth0\" does not exist.");
  DockerServiceOptions again;
  again.network_plugin = restarted_plugin;
  // The options are filled in by hand, since a second Fixture would bring its own engine and
  // directory. They repeat what Fixture sets, so that both services run under the same conditions.
  again.root_directory = f.dir.path();
  again.seccomp_profile_root = f.dir.File("seccomp");
  again.oom_score_adj_floor = INT64_MIN;
  again.manage_engine_processes = false;
  auto restarted = DockerService::New(f.engine, again);
  ASSERT_TRUE(restarted.ok()) << restarted.status().ToString();
  auto& ds = **restarted;
  auto st = ds.PodSandboxStatus({}, *half_id);
  ASSERT_TRUE(st.ok()) << st.status().ToString();
  EXPECT_EQ(st->state(), rt::SANDBOX_NOTREADY);
  EXPECT_EQ(st->network().ip(), "");
  // The plug-in would now find the network, but the first status call has already marked the
  // sandbox as being without it. That mark holds until the sandbox is removed, so the state must
  // not flip back to ready.
  restarted_plugin->status_errors.clear();
  EXPECT_EQ(ds.PodSandboxStatus({}, *half_id)->state(), rt::SANDBOX_NOTREADY) << "until it is made again";
  EXPECT_EQ(ds.PodSandboxStatus({}, *web_id)->state(), rt::SANDBOX_READY);
  EXPECT_EQ(ds.PodSandboxStatus({}, *web_id)->network().ip(), "10.88.7.9");
  // Stopped and removed as any other.
  ASSERT_TRUE(ds.StopPodSandbox({}, *half_id).ok());
  ASSERT_TRUE(ds.RemovePodSandbox({}, *half_id).ok());

  // The opposite case, with the default no-op plug-in: a service that merely lacks a record of a
  // network must not report a plain running sandbox as not ready.
  Fixture noop;
  auto plain = Sandbox("plain");
  auto plain_id = noop.ds->RunPodSandbox({}, &plain);
  ASSERT_TRUE(plain_id.ok());
  DockerServiceOptions noop_again;
  noop_again.root_directory = noop.dir.path();
  noop_again.seccomp_profile_root = noop.dir.File("seccomp");
  noop_again.oom_score_adj_floor = INT64_MIN;
  noop_again.manage_engine_processes = false;
  auto noop_restarted = DockerService::New(noop.engine, noop_again);
  ASSERT_TRUE(noop_restarted.ok());
  EXPECT_EQ((*noop_restarted)->PodSandboxStatus({}, *plain_id)->state(), rt::SANDBOX_READY);
}

// A host-network pod gets no plug-in call and reports no address; a pod whose
// network cannot be set up has its sandbox container stopped and gets the
// plug-in's error, and its status reports no address without asking the
// plug-in.
TEST(DockerService, HostNetworkAndAFailedNetworkSetUp) {
  DockerServiceOptions o;
  auto plugin = UsePlugin(o, "cni", "10.88.7.9");
  Fixture f("1.26", o);
  auto host = Sandbox("host");
  // This one flag decides the whole first half: the engine's mode becomes "host" although the
  // plug-in is called "cni", and no address is reported although the plug-in has one to give.
  host.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_host_network(true);
  auto host_id = f.ds->RunPodSandbox({}, &host);
  ASSERT_TRUE(host_id.ok()) << host_id.status().ToString();
  EXPECT_EQ(f.engine->InspectContainer({}, *host_id)->HostConfig->NetworkMode, "host");
  auto hs = f.ds->PodSandboxStatus({}, *host_id);
  ASSERT_TRUE(hs.ok()) << hs.status().ToString();
  EXPECT_EQ(hs->state(), rt::SANDBOX_READY);
  EXPECT_EQ(hs->network().ip(), "");
  EXPECT_TRUE(hs->linux().namespaces().options().host_network());
  ASSERT_TRUE(f.ds->StopPodSandbox({}, *host_id).ok());
  // The message is built only when the check fails, and then there is a first call to show, so the
  // index is in range.
  EXPECT_TRUE(plugin->calls.empty()) << plugin->calls[0];

  // Planted after the host pod has come and gone, and keyed by pod name, so only the sandbox "web"
  // runs into it.
  plugin->setup_errors["web"] = base::Internal("no address left");
  auto web = Sandbox("web");
  web.mutable_linux();
  auto failed = f.ds->RunPodSandbox({}, &web);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "NetworkPlugin cni failed to set up pod \"web_default\" network: no address left");
  // The failed call returned no ID, so the sandbox is looked up by its label. That it is found at
  // all shows that the failure stops the container and does not remove it; removing it is left to
  // the caller.
  rt::PodSandboxFilter by_app;
  (*by_app.mutable_label_selector())["app"] = "web";
  auto listed = f.ds->ListPodSandbox({}, &by_app);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  std::string id = (*listed)[0].id();
  EXPECT_FALSE(f.engine->InspectContainer({}, id)->State.Running);
  auto ws = f.ds->PodSandboxStatus({}, id);
  ASSERT_TRUE(ws.ok()) << ws.status().ToString();
  EXPECT_EQ(ws->state(), rt::SANDBOX_NOTREADY);
  EXPECT_EQ(ws->network().ip(), "");
}

// A sandbox whose container cannot be read and whose checkpoint is corrupted
// is neither torn down nor stopped: both errors are told and the checkpoint
// goes, so that the next stop proceeds.
TEST(DockerService, AStopWithoutStatusAndWithACorruptedCheckpoint) {
  Fixture f;
  auto cfg = Sandbox("web");
  auto id = f.ds->RunPodSandbox({}, &cfg);
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  // A checkpoint is a file named by the sandbox ID under "sandbox" in the root directory.
  // Overwriting it gives a record that exists but cannot be parsed, which is not the same to the
  // service as a missing one.
  std::string path = f.dir.File("sandbox/" + *id);
  ASSERT_TRUE(base::WriteFileAtomic(path, "not json", 0644).ok());
  // Forgets the calls that made the sandbox, so that the check below sees those of the stop alone.
  f.engine->ClearCalls();
  f.engine->InjectError("inspect_container", base::Unavailable("engine down"));
  // Both causes are told in one list, the checkpoint's first, though the stop could have given up
  // at either of them.
  EXPECT_EQ(f.ds->StopPodSandbox({}, *id).message(), "[failed to get checkpoint for sandbox \"" + *id +
                                                         "\": checkpoint is corrupted., failed to get sandbox "
                                                         "status: engine down]");
  // One inspection and nothing after it: the engine was not asked to stop the container.
  EXPECT_TRUE(f.engine->AssertCalls({"inspect_container"}).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The error is spent and the corrupted file is gone. This stop can inspect the container again,
  // and having no checkpoint does not hold it up.
  ASSERT_TRUE(f.ds->StopPodSandbox({}, *id).ok());
  EXPECT_FALSE(f.engine->InspectContainer({}, *id)->State.Running);
}

// The node agent's readiness of the runtime: an engine that does not answer
// makes it not ready, the network staying ready; the pod range reaches the
// plug-in only when the runtime configuration carries one.
TEST(DockerService, StatusAndTheRuntimeConfig) {
  DockerServiceOptions o;
  auto plugin = UsePlugin(o, "cni");
  Fixture f("1.26", o);
  auto up = f.ds->Status({});
  ASSERT_EQ(up.conditions_size(), 2);
  EXPECT_TRUE(up.conditions(0).status());
  EXPECT_TRUE(up.conditions(1).status());
  // Spent by the next Status call. Condition 0 is the runtime's and turns false; condition 1 is
  // the network's and must not be dragged along, since the plug-in does not depend on this answer.
  f.engine->InjectError("version", base::Unavailable("Cannot connect to the Docker daemon"));
  auto down = f.ds->Status({});
  ASSERT_EQ(down.conditions_size(), 2);
  EXPECT_EQ(down.conditions(0).type(), "RuntimeReady");
  EXPECT_FALSE(down.conditions(0).status());
  EXPECT_EQ(down.conditions(0).reason(), "DockerDaemonNotReady");
  EXPECT_EQ(down.conditions(0).message(), "docker: failed to get docker version: Cannot connect to the Docker daemon");
  EXPECT_EQ(down.conditions(1).type(), "NetworkReady");
  EXPECT_TRUE(down.conditions(1).status());

  // Neither a null configuration nor one whose network part has an empty range may raise an event.
  // The third call carries a range and must raise exactly one, with that range in it.
  f.ds->UpdateRuntimeConfig(nullptr);
  rt::RuntimeConfig empty;
  empty.mutable_network_config();
  f.ds->UpdateRuntimeConfig(&empty);
  EXPECT_TRUE(plugin->events.empty());
  rt::RuntimeConfig cidr;
  cidr.mutable_network_config()->set_pod_cidr("10.9.0.0/24");
  f.ds->UpdateRuntimeConfig(&cidr);
  EXPECT_EQ(plugin->events, std::vector<std::string>{"pod-cidr-change=pod-cidr:10.9.0.0/24"});
}

// The sandbox's cgroup parent is named as the engine's cgroup driver names
// it, for the sandbox and its containers; engines that make a container's
// IPC namespace private by default are told to let the pod's containers
// join the sandbox's.
TEST(DockerService, CgroupParentAndIpcModeFollowTheEngine) {
  // The rows differ in one thing at a time. The driver changes the parent: "podu1" under systemd,
  // the full path under cgroupfs. The API version changes the IPC mode: nothing to say at 1.26,
  // "shareable" at 1.32.
  struct Case {
    const char* driver;
    const char* api;
    const char* parent;
    const char* ipc;
  } cases[] = {
      {"systemd", "1.26", "podu1", ""},
      {"cgroupfs", "1.26", "/corvepods/burstable/podu1", ""},
      {"cgroupfs", "1.32", "/corvepods/burstable/podu1", "shareable"},
  };
  for (const auto& c : cases) {
    DockerServiceOptions o;
    o.cgroup_driver = c.driver;
    // The same driver goes to the options and to the engine's info, since New refuses the engine
    // when they differ.
    Fixture f(c.api, o, libdocker::EngineInfo{.CgroupDriver = c.driver});
    ASSERT_TRUE(f.ds) << c.driver;
    auto sb = Sandbox("web");
    sb.mutable_linux()->set_cgroup_parent("/corvepods/burstable/podu1");
    auto sid = f.ds->RunPodSandbox({}, &sb);
    ASSERT_TRUE(sid.ok()) << sid.status().ToString();
    auto sandbox = f.engine->InspectContainer({}, *sid);
    EXPECT_EQ(sandbox->HostConfig->CgroupParent, c.parent) << c.driver;
    EXPECT_EQ(sandbox->HostConfig->IpcMode, c.ipc) << c.api;
    rt::ContainerConfig cc;
    cc.mutable_metadata()->set_name("app");
    // An empty Linux part without a cgroup parent of its own. The parent expected on the container
    // can therefore only come from the sandbox config passed along with it.
    cc.mutable_linux();
    auto id = f.ds->CreateContainer({}, *sid, &cc, &sb);
    ASSERT_TRUE(id.ok()) << id.status().ToString();
    EXPECT_EQ(f.engine->InspectContainer({}, *id)->HostConfig->CgroupParent, c.parent) << c.driver;
  }
}

// A container or sandbox whose seccomp profile cannot be loaded is not
// created, and the error names the one whose seccomp options failed (the
// sandbox's container is "POD") inside the caller's own wrapping.
TEST(DockerService, AContainerOrSandboxWithAnUnloadableSeccompProfileIsNotCreated) {
  Fixture f;
  // The sandbox is made while its config is still good; the bad annotation is added afterwards.
  // Only the container's creation meets the missing profile, and it does so in a sandbox that
  // really exists.
  auto sb = Sandbox("web");
  auto sid = f.ds->RunPodSandbox({}, &sb);
  ASSERT_TRUE(sid.ok()) << sid.status().ToString();
  (*sb.mutable_annotations())[kSeccompPodAnnotationKey] = "localhost/missing.json";
  rt::ContainerConfig cc;
  cc.mutable_metadata()->set_name("app");
  f.engine->ClearCalls();
  auto id = f.ds->CreateContainer({}, *sid, &cc, &sb);
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(id.status().message().starts_with(
      "failed to generate security options for container \"app\": failed to generate seccomp security options "
      "for container \"app\": cannot load seccomp profile \"missing.json\": "))
      << id.status().message();
  // Not one engine call was made: the security options are built, and fail, before the engine
  // hears of the container.
  EXPECT_TRUE(f.engine->AssertCalls({}).ok());

  auto other = Sandbox("db");
  (*other.mutable_annotations())[kSeccompPodAnnotationKey] = "localhost/missing.json";
  auto refused = f.ds->RunPodSandbox({}, &other);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().message().starts_with(
      "failed to make sandbox docker config for pod \"db\": failed to generate sandbox security options for "
      "sandbox \"db\": failed to generate seccomp security options for container \"POD\": cannot load seccomp "
      "profile \"missing.json\": "))
      << refused.status().message();
}

// Logs read from the engine start where the caller asked: a since-time wins
// over since-seconds, since-seconds count back from now, neither reads from
// the start; a container made with a terminal gives one raw stream.
TEST(EngineLogs, SinceTailAndTheTerminal) {
  auto engine = std::make_shared<FakeDockerClient>();
  // Only the terminal setting separates the two containers. The raw flag expected below has to
  // come from the container's own config, because none of the log options mentions a terminal.
  libdocker::FakeContainer tty{.ID = "t1", .Name = "/cvz_app_web_default_U_0"};
  tty.Config = libdocker::EngineConfig{.Tty = true};
  libdocker::FakeContainer plain{.ID = "p1", .Name = "/cvz_app2_web_default_U_0"};
  engine->SetFakeContainers({tty, plain});
  struct : libdocker::ByteSink {
    // Drops what it is given. The test looks at the options that reached the engine, not at log
    // text.
    base::Status Write(std::string_view) override { return base::OkStatus(); }
  } out, err;
  // Since-time and since-seconds are both given, to show which wins: the engine must see
  // 1700000000, not a moment 60 seconds ago.
  ASSERT_TRUE(GetContainerLogs(*engine, {}, "t1",
                               {.SinceSeconds = 60, .SinceTimeUnix = 1700000000, .Follow = true, .TailLines = 5},
                               &out, &err)
                  .ok());
  auto [o, raw] = engine->LastLogsOptions();
  EXPECT_EQ(o.Since, "1700000000");
  EXPECT_EQ(o.Tail, "5");
  EXPECT_TRUE(o.Follow && o.ShowStdout && o.ShowStderr);
  EXPECT_TRUE(raw);
  ASSERT_TRUE(GetContainerLogs(*engine, {}, "p1", {}, &out, &err).ok());
  std::tie(o, raw) = engine->LastLogsOptions();
  // With empty options the start is written out as "0", meaning from the beginning, while the tail
  // stays empty and sets no limit.
  EXPECT_EQ(o.Since, "0");
  EXPECT_EQ(o.Tail, "");
  EXPECT_FALSE(raw);
  ASSERT_TRUE(GetContainerLogs(*engine, {}, "p1", {.SinceSeconds = 60}, &out, &err).ok());
  // The current time is not fixed here, so the value cannot be compared exactly. A start counted
  // back from now must lie after a fixed moment in the past, whereas a bare 60 or 0 would not.
  EXPECT_GT(std::stoll(engine->LastLogsOptions().first.Since), 1700000000);
  // An unknown container is an error, not an empty log.
  EXPECT_FALSE(GetContainerLogs(*engine, {}, "gone", {}, &out, &err).ok());
  // Only the engine's JSON file logs are read through the runtime interface.
  for (auto [driver, files] : {std::pair{"json-file", true}, std::pair{"journald", false}, std::pair{"", false}}) {
    // The engine's info is changed for each row and read again by the call below. An engine that
    // names no driver counts as unsupported, just like one with another driver.
    engine->SetInfo({.LoggingDriver = driver});
    auto got = IsCRISupportedLogDriver(*engine, {});
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_EQ(*got, files) << driver;
  }
}

TEST(DockerService, ACheckpointOnlySandboxIsListedStoppedAndRemoved) {
  Fixture f;
  // Only the checkpoint is made; the engine has no such container. Name and namespace in the
  // listing must then come from the record, and the state is not ready because nothing can be
  // running.
  PodSandboxCheckpoint cp{.Version = "v1", .Name = "gone", .Namespace = "ns", .Data = CheckpointData{}};
  ASSERT_TRUE(f.ds->checkpoints().CreateCheckpoint("abc123", cp).ok());
  auto all = f.ds->ListPodSandbox({}, nullptr);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id(), "abc123");
  EXPECT_EQ((*all)[0].metadata().name(), "gone");
  EXPECT_EQ((*all)[0].state(), rt::SANDBOX_NOTREADY);
  // A filter that asks for nothing is still a filter. Passing null and passing an empty one give
  // different lists here.
  rt::PodSandboxFilter any;
  EXPECT_TRUE(f.ds->ListPodSandbox({}, &any)->empty());  // with a filter: not listed
  // The fake engine does not word a missing container as the engine does,
  // so the stop still reads the checkpoint and goes on.
  EXPECT_TRUE(f.ds->StopPodSandbox({}, "abc123").ok());
  // The fake engine words the missing container its own way; the
  // checkpoint goes all the same.
  (void)f.ds->RemovePodSandbox({}, "abc123");
  EXPECT_TRUE(f.ds->ListPodSandbox({}, nullptr)->empty());
}

// A sandbox whose container and checkpoint are both gone, the engine
// saying so in its own words: the stop tears down by empty name and
// namespace and ignores the missing container, and removing it again
// answers no error.
TEST(DockerService, ASandboxWithNeitherContainerNorCheckpointStopsAndRemovesCleanly) {
  DockerServiceOptions o;
  auto plugin = UsePlugin(o, "cni");
  Fixture f("1.26", o);
  // The code is what marks the container as missing; the text only repeats the engine's wording.
  // Other codes, such as the Unavailable used in the corrupted checkpoint test, stop the
  // operation.
  auto gone = [] { return base::Status(libdocker::kErrContainerNotFound, "Error: No such container: abc123"); };
  base::testing::LogCapture logs;
  // The stop asks the engine twice, once to inspect and once to stop, and both answers must be the
  // same for a container that is gone.
  f.engine->InjectErrors({{"inspect_container", gone()}, {"stop", gone()}});
  EXPECT_TRUE(f.ds->StopPodSandbox({}, "abc123").ok());
  EXPECT_TRUE(logs.Has("Both sandbox container and checkpoint for id \"abc123\" could not be found. Proceed without "
                       "further sandbox information."))
      << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
  // Normally the entry reads "default/web"; with both names empty just the slash is left. The ID
  // is still known, as the caller gave it, so the plug-in can clean up by that.
  EXPECT_EQ(plugin->calls, std::vector<std::string>{"teardown / docker://abc123"});
  // Run twice because a caller may repeat a removal. Each round needs its own planted answer, as
  // the one before has been used up.
  for (int i = 0; i < 2; ++i) {
    f.engine->InjectError("remove", gone());
    EXPECT_TRUE(f.ds->RemovePodSandbox({}, "abc123").ok()) << "removal " << i;
  }
}

// A container the listing cannot convert is logged whole, its fields named.
TEST(DockerService, AnUnconvertibleContainerIsLoggedWhole) {
  Fixture f;
  libdocker::EngineConfig sandbox_labels;
  sandbox_labels.Labels = {{kContainerTypeLabelKey, kContainerTypeLabelSandbox}};
  // Neither name can be parsed, but the two fail on different paths. The type label on "s1" marks
  // it as a sandbox of the current scheme; "l1" has no labels and is taken for an older container.
  libdocker::FakeContainer odd{.ID = "s1", .Name = "/odd", .Config = sandbox_labels};
  libdocker::FakeContainer legacy{.ID = "l1", .Name = "/old", .Config = libdocker::EngineConfig{}};
  f.engine->SetFakeContainers({odd, legacy});
  // Raised before the listing so that lines written at that level reach the capture as well.
  base::testing::ScopedVerbosity verbose(4);
  base::testing::LogCapture logs;
  (void)f.ds->ListPodSandbox({}, nullptr);
  const std::string odd_text =
      "{Id:s1 Names:[/odd] Image: ImageID: Command: Created:0 Labels:map[io.corvane.docker.type:podsandbox] State: "
      "Status: SizeRw:<nil>}";
  const std::string legacy_text =
      "{Id:l1 Names:[/old] Image: ImageID: Command: Created:0 Labels:map[] State: Status: SizeRw:<nil>}";
  bool sandbox_line = false, legacy_line = false;
  // The reason for the failure follows the container's text, so only the start of a line is
  // compared. The flags gather over the whole log, which leaves the order of the two lines open.
  for (const auto& l : logs.Lines()) {
    sandbox_line |= l.starts_with("Unable to convert docker to runtime API sandbox " + odd_text + ": ");
    legacy_line |= l.starts_with("Unable to convert legacy container " + legacy_text + ": ");
  }
  EXPECT_TRUE(sandbox_line) << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
  EXPECT_TRUE(legacy_line) << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
}

// The warning shows the record as it was read, ports and checksum
// included: the file is gone afterwards.
TEST(DockerService, ACorruptedCheckpointIsRemovedByTheListing) {
  Fixture f;
  PodSandboxCheckpoint cp{.Version = "v1",
                          .Name = "a",
                          .Namespace = "b",
                          .Data = CheckpointData{{{.Protocol = "udp", .ContainerPort = 53, .HostPort = 5353}}}};
  ASSERT_TRUE(f.ds->checkpoints().CreateCheckpoint("bad1", cp).ok());
  std::string path = f.dir.File("sandbox/bad1");
  // Changing "a" to "z" leaves the JSON well formed, so only the checksum can give the record
  // away. The stop test covers the other kind of corruption, text that does not parse.
  std::string text = *base::ReadFile(path);
  text.replace(text.find("\"a\""), 3, "\"z\"");
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644).ok());
  base::testing::LogCapture log;
  EXPECT_TRUE(f.ds->ListPodSandbox({}, nullptr)->empty());
  EXPECT_TRUE(base::Is(f.ds->checkpoints().GetCheckpoint("bad1").second, kErrCheckpointNotFound));
  // The name shown is the altered "z", while the checksum is the one worked out for "a".
  // CreateCheckpoint left that sum in cp, which is how the test knows the number without computing
  // it.
  const std::string shown = "Removing corrupted checkpoint \"bad1\": {Version:v1 Name:z Namespace:b "
                            "Data:&{PortMappings:[{Protocol:udp ContainerPort:53 HostPort:5353}]} CheckSum:" +
                            std::to_string(cp.CheckSum) + "}";
  EXPECT_TRUE(log.Has(shown)) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

TEST(Checkpoints, StoreTable) {
  base::testing::TempDir dir;
  auto h = NewPersistentCheckpointHandler(dir.path());
  ASSERT_TRUE(h.ok());
  PodSandboxCheckpoint cp{.Version = "v1", .Name = "n", .Namespace = "ns", .Data = CheckpointData{}};
  // 250 characters is the longest key: 251 fails here and 250 passes below. An empty key and keys
  // with "-", "_", "." or "/" are refused, so an accepted key can be used directly as a file name.
  for (std::string key : {std::string(251, 'a'), std::string(), std::string("a-b"), std::string("a_b"),
                          std::string("a.b"), std::string("a/b")}) {
    EXPECT_EQ((*h)->CreateCheckpoint(key, cp).message(), "checkpoint key \"" + key + "\" is not valid.") << key;
  }
  ASSERT_TRUE((*h)->CreateCheckpoint(std::string(250, 'a'), cp).ok());
  // The bytes on disk are compared, not just the record read back. A change in field order,
  // spacing or the form of empty data would survive a round trip, yet checkpoints written earlier
  // have to stay readable.
  EXPECT_EQ(*base::ReadFile(dir.File("sandbox/" + std::string(250, 'a'))),
            "{\"version\":\"v1\",\"name\":\"n\",\"namespace\":\"ns\",\"data\":{},\"checksum\":" +
                std::to_string(cp.CheckSum) + "}");
  // cp already carries the sum from the first store. If the field took part in its own checksum,
  // the second store would give another number.
  uint64_t sum = cp.CheckSum;
  ASSERT_TRUE((*h)->CreateCheckpoint("k1", cp).ok());
  EXPECT_EQ(cp.CheckSum, sum);  // never depends on the stored checksum
  auto [back, err] = (*h)->GetCheckpoint("k1");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(back, cp);
  // These files bypass CreateCheckpoint. The listing skips the one with a leading dot, but it does
  // show "with-hyphen", a name no key could have; callers must be ready for listed names the store
  // would refuse to create.
  std::ofstream(dir.File("sandbox/.k2.tmp")) << "x";
  std::ofstream(dir.File("sandbox/with-hyphen")) << "x";
  EXPECT_EQ(*(*h)->ListCheckpoints(), (std::vector<std::string>{std::string(250, 'a'), "k1", "with-hyphen"}));
  std::ofstream(dir.File("sandbox/k3")) << "not json";
  auto [partial, bad] = (*h)->GetCheckpoint("k3");
  EXPECT_TRUE(base::Is(bad, kErrCheckpointCorrupted));
  EXPECT_TRUE(base::Is((*h)->GetCheckpoint("none").second, kErrCheckpointNotFound));
  // Removing what is not there succeeds, so a removal can be repeated.
  EXPECT_TRUE((*h)->RemoveCheckpoint("none").ok());
  // The directory is taken away behind the handler's back. The next store has to make it again,
  // and with mode 0755, instead of failing until the service restarts.
  std::filesystem::remove_all(dir.File("sandbox"));
  ASSERT_TRUE((*h)->CreateCheckpoint("k4", cp).ok());
  struct stat st;
  ASSERT_EQ(::stat(dir.File("sandbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(DockerService, ContainerCreateStatusAndReasons) {
  Fixture f;
  auto sb = Sandbox("web");
  sb.set_log_directory(f.dir.File("logs"));
  std::filesystem::create_directories(f.dir.File("logs"));
  auto sid = f.ds->RunPodSandbox({}, &sb);
  ASSERT_TRUE(sid.ok());
  rt::ContainerConfig c;
  c.mutable_metadata()->set_name("app");
  c.mutable_image()->set_image(kDefaultSandboxImage);
  c.set_log_path("app_0.log");
  (*c.mutable_labels())["io.corvane.container.name"] = "app";
  // A negative score, which passes only because the fixture sets the floor at INT64_MIN; the
  // process running the test may not be allowed to go below 0.
  c.mutable_linux()->mutable_resources()->set_oom_score_adj(-5);
  auto id = f.ds->CreateContainer({}, *sid, &c, &sb);
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  auto d = f.engine->InspectContainer({}, *id);
  EXPECT_EQ(d->Config->Labels.at(kSandboxIDLabelKey), *sid);
  // The label holds the full path, the sandbox's log directory joined with the container's
  // relative one, so the status can report it later without the sandbox's config.
  EXPECT_EQ(d->Config->Labels.at(kContainerLogPathLabelKey), f.dir.File("logs/app_0.log"));
  EXPECT_EQ(d->HostConfig->NetworkMode, "container:" + *sid);
  EXPECT_EQ(d->HostConfig->IpcMode, "container:" + *sid);
  // The fixture's API 1.26 is the first at which the container shares the sandbox's PID namespace.
  // At 1.25 the mode would be emptied, as ModifyPIDNamespaceOverrides does.
  EXPECT_EQ(d->HostConfig->PidMode, "container:" + *sid);
  // The log path label joins the two as paths: either may be empty.
  for (auto [dir, file, want] : {std::tuple{"", "side.log", "side.log"}, std::tuple{"/logs/", "", "/logs"},
                                 std::tuple{"", "", ""}}) {
    auto bare = sb;
    bare.set_log_directory(dir);
    rt::ContainerConfig side = c;
    // Every container needs a name of its own. The directory's length and the file name set the
    // three apart: "side0side.log", "side6" and "side0".
    side.mutable_metadata()->set_name(std::string("side") + std::to_string(std::string(dir).size()) + file);
    side.set_log_path(file);
    auto made = f.ds->CreateContainer({}, *sid, &side, &bare);
    ASSERT_TRUE(made.ok()) << made.status().ToString();
    // Joining as paths also tidies: "/logs/" with no file becomes "/logs", without its slash, and
    // two empty parts stay empty instead of becoming a lone slash.
    EXPECT_EQ(f.engine->InspectContainer({}, *made)->Config->Labels.at(kContainerLogPathLabelKey), want)
        << dir << " " << file;
    // Each side container goes before the next is made, so that the listing by sandbox further
    // down finds the one container "app" and nothing else.
    ASSERT_TRUE(f.ds->StopContainer({}, *made, 0).ok());
    ASSERT_TRUE(f.ds->RemoveContainer({}, *made).ok());
  }

  auto created = f.ds->ContainerStatus({}, *id);
  ASSERT_TRUE(created.ok()) << created.status().ToString();
  EXPECT_EQ(created->state(), rt::CONTAINER_CREATED);
  // Zero stands for a start that has not happened. A container that was created but not started
  // must not show its creation time here.
  EXPECT_EQ(created->started_at(), 0);
  // The fake engine gives no log file: the start still succeeds.
  ASSERT_TRUE(f.ds->StartContainer({}, *id).ok());
  auto running = f.ds->ContainerStatus({}, *id);
  EXPECT_EQ(running->state(), rt::CONTAINER_RUNNING);
  EXPECT_EQ(running->finished_at(), 0);  // a running container has not finished
  EXPECT_GT(running->started_at(), 0);
  EXPECT_EQ(running->labels().at("io.corvane.container.name"), "app");
  EXPECT_EQ(running->log_path(), f.dir.File("logs/app_0.log"));

  rt::ContainerFilter by_sandbox;
  by_sandbox.set_pod_sandbox_id(*sid);
  auto listed = f.ds->ListContainers({}, &by_sandbox);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].state(), rt::CONTAINER_RUNNING);
  // The same filter is used before and after the stop: it finds nothing while the container runs
  // and exactly one entry afterwards.
  rt::ContainerFilter exited;
  exited.mutable_state()->set_state(rt::CONTAINER_EXITED);
  EXPECT_TRUE(f.ds->ListContainers({}, &exited)->empty());
  ASSERT_TRUE(f.ds->StopContainer({}, *id, 1).ok());
  auto done = f.ds->ContainerStatus({}, *id);
  EXPECT_EQ(done->state(), rt::CONTAINER_EXITED);
  EXPECT_EQ(done->reason(), "Completed");
  EXPECT_EQ(f.ds->ListContainers({}, &exited)->size(), 1u);
  ASSERT_TRUE(f.ds->RemoveContainer({}, *id).ok());

  // A container that never ran: exit code, no finish time.
  libdocker::FakeContainer failed{.ID = "f1", .Name = "/cvz_app_web_default_U_1", .ExitCode = 127};
  // Only a creation time is set, with exit code 127: the process could not be started. The status
  // fills the missing start and finish with the creation time, 1700000000, so the three times
  // checked below agree.
  failed.CreatedAt = libdocker::Timestamp{1700000000, 0};
  failed.Config = libdocker::EngineConfig{.Image = kDefaultSandboxImage, .Labels = {{kContainerTypeLabelKey, "container"}}};
  libdocker::FakeContainer oom{.ID = "o1", .Name = "/cvz_app_web_default_U_2"};
  oom.FinishedAt = libdocker::Timestamp{1700000100, 0};
  oom.Config = failed.Config;
  f.engine->SetFakeContainers({failed, oom});
  auto cannot = f.ds->ContainerStatus({}, "f1");
  ASSERT_TRUE(cannot.ok()) << cannot.status().ToString();
  EXPECT_EQ(cannot->reason(), "ContainerCannotRun");
  EXPECT_EQ(cannot->started_at(), cannot->created_at());
  EXPECT_EQ(cannot->finished_at(), cannot->created_at());
}

// The in-memory engine, for a test to change some of its calls.
class ForwardingEngine : public libdocker::Interface {
 public:
  // The fake is shared with the test, which goes on setting it up directly while the service sees
  // it through this class. A call the fake makes on itself does not come back through here, so an
  // override affects only calls made from outside.
  explicit ForwardingEngine(std::shared_ptr<FakeDockerClient> e) : e_(std::move(e)) {}

  // Every method here hands its arguments and its result through unchanged. A subclass that
  // overrides one call keeps the fake's behaviour, and the fake's record of calls, for all the
  // others.
  base::Result<libdocker::EngineContainerDetails> InspectContainer(const Ctx& ctx, const std::string& id) override {
    return e_->InspectContainer(ctx, id);
  }
  base::Status AttachToContainer(const Ctx& ctx, const std::string& id, const libdocker::EngineAttachOptions& opts,
                                 const libdocker::StreamOptions& streams) override {
    return e_->AttachToContainer(ctx, id, opts, streams);
  }
  base::Result<libdocker::EngineContainerCreateResponse> CreateContainer(
      const Ctx& ctx, libdocker::EngineContainerCreateConfig& config) override {
    return e_->CreateContainer(ctx, config);
  }
  base::Result<libdocker::EngineExecCreateResponse> CreateExec(const Ctx& ctx, const std::string& id,
                                                               const libdocker::EngineExecConfig& config) override {
    return e_->CreateExec(ctx, id, config);
  }
  base::Result<std::vector<libdocker::EngineImageHistoryEntry>> ImageHistory(const Ctx& ctx,
                                                                             const std::string& id) override {
    return e_->ImageHistory(ctx, id);
  }
  base::Result<libdocker::EngineInfo> Info(const Ctx& ctx) override { return e_->Info(ctx); }
  base::Result<libdocker::EngineExecDetails> InspectExec(const Ctx& ctx, const std::string& id) override {
    return e_->InspectExec(ctx, id);
  }
  base::Result<libdocker::EngineImageDetails> InspectImageByID(const Ctx& ctx, const std::string& id) override {
    return e_->InspectImageByID(ctx, id);
  }
  base::Result<libdocker::EngineImageDetails> InspectImageByRef(const Ctx& ctx, const std::string& ref) override {
    return e_->InspectImageByRef(ctx, ref);
  }
  base::Result<std::vector<libdocker::EngineContainerSummary>> ListContainers(
      const Ctx& ctx, const libdocker::EngineContainerListOptions& opts) override {
    return e_->ListContainers(ctx, opts);
  }
  base::Result<std::vector<libdocker::EngineImageSummary>> ListImages(
      const Ctx& ctx, const libdocker::EngineImageListOptions& opts) override {
    return e_->ListImages(ctx, opts);
  }
  base::Status Logs(const Ctx& ctx, const std::string& id, const libdocker::EngineLogsOptions& opts,
                    const libdocker::StreamOptions& streams) override {
    return e_->Logs(ctx, id, opts, streams);
  }
  base::Status PullImage(const Ctx& ctx, const std::string& image, const libdocker::EngineAuthConfig& auth,
                         const libdocker::EngineImagePullOptions& opts) override {
    return e_->PullImage(ctx, image, auth, opts);
  }
  base::Status RemoveContainer(const Ctx& ctx, const std::string& id,
                               const libdocker::EngineContainerRemoveOptions& opts) override {
    return e_->RemoveContainer(ctx, id, opts);
  }
  base::Result<std::vector<libdocker::EngineImageDeleteEntry>> RemoveImage(
      const Ctx& ctx, const std::string& image, const libdocker::EngineImageRemoveOptions& opts) override {
    return e_->RemoveImage(ctx, image, opts);
  }
  base::Status ResizeContainerTTY(const Ctx& ctx, const std::string& id, unsigned height, unsigned width) override {
    return e_->ResizeContainerTTY(ctx, id, height, width);
  }
  base::Status ResizeExecTTY(const Ctx& ctx, const std::string& id, unsigned height, unsigned width) override {
    return e_->ResizeExecTTY(ctx, id, height, width);
  }
  base::Status StartContainer(const Ctx& ctx, const std::string& id) override { return e_->StartContainer(ctx, id); }
  base::Status StartExec(const Ctx& ctx, const std::string& id, const libdocker::EngineExecStartOptions& opts,
                         const libdocker::StreamOptions& streams) override {
    return e_->StartExec(ctx, id, opts, streams);
  }
  base::Status StopContainer(const Ctx& ctx, const std::string& id, int64_t grace_seconds) override {
    return e_->StopContainer(ctx, id, grace_seconds);
  }
  base::Result<libdocker::EngineVersion> Version(const Ctx& ctx) override { return e_->Version(ctx); }

 private:
  // Private, so a subclass reaches the fake by calling the base method, as in
  // ForwardingEngine::InspectContainer.
  std::shared_ptr<FakeDockerClient> e_;
};

// The in-memory engine with what it cannot record itself: the containers
// the out-of-memory killer ended.
class OomKillingEngine final : public ForwardingEngine {
 public:
  OomKillingEngine(std::shared_ptr<FakeDockerClient> e, std::set<std::string> killed)
      : ForwardingEngine(std::move(e)), killed_(std::move(killed)) {}

  base::Result<libdocker::EngineContainerDetails> InspectContainer(const Ctx& ctx, const std::string& id) override {
    // The qualified name is needed: a plain call would end up in this override again, without end.
    // A failed inspection goes back as it came, because it has no record to mark.
    auto d = ForwardingEngine::InspectContainer(ctx, id);
    if (d.ok() && killed_.contains(id)) d->State.OOMKilled = true;
    return d;
  }

 private:
  std::set<std::string> killed_;
};

// The state and reason of a container that is not running follow from its
// finish time, its exit code and whether the out-of-memory killer ended it.
TEST(DockerService, ExitReasons) {
  // The middle fields describe the container, the last two what is expected of it. "oom-zero"
  // shows that the kill outweighs an exit code of 0. "never-ran" and "created" both lack a finish
  // time, and only the nonzero code tells a failed start from one still to come.
  struct Case {
    const char* id;
    bool running, finished, oom_killed;
    int64_t exit_code;
    rt::ContainerState state;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"running", true, false, false, 0, rt::CONTAINER_RUNNING, ""},
      {"completed", false, true, false, 0, rt::CONTAINER_EXITED, "Completed"},
      {"failed", false, true, false, 1, rt::CONTAINER_EXITED, "Error"},
      {"oom-zero", false, true, true, 0, rt::CONTAINER_EXITED, "OOMKilled"},
      {"oom-killed", false, true, true, 137, rt::CONTAINER_EXITED, "OOMKilled"},
      {"never-ran", false, false, false, 127, rt::CONTAINER_EXITED, "ContainerCannotRun"},
      {"created", false, false, false, 0, rt::CONTAINER_CREATED, ""},
  };
  // Filled before the fixture is built, because the lambda runs inside its constructor and copies
  // the set into the engine. An ID added later would not be seen.
  std::set<std::string> killed;
  for (const auto& c : cases) {
    if (c.oom_killed) killed.insert(c.id);
  }
  Fixture f("1.26", {}, {}, [&](std::shared_ptr<FakeDockerClient> e) {
    return std::make_shared<OomKillingEngine>(std::move(e), killed);
  });
  std::vector<libdocker::FakeContainer> containers;
  int n = 0;
  for (const auto& c : cases) {
    // Only the last part of the name, the attempt number, changes, which is enough to keep the
    // names distinct.
    libdocker::FakeContainer fc{.ID = c.id, .Name = "/cvz_app_web_default_U_" + std::to_string(n++),
                                .Running = c.running, .ExitCode = c.exit_code};
    fc.CreatedAt = libdocker::Timestamp{1700000000, 0};
    // A container that runs or has finished must have started. "never-ran" and "created" get
    // neither time, which is what sends them down the other branch of the state decision.
    if (c.running || c.finished) fc.StartedAt = libdocker::Timestamp{1700000010, 0};
    if (c.finished) fc.FinishedAt = libdocker::Timestamp{1700000100, 0};
    fc.Config = libdocker::EngineConfig{.Image = kDefaultSandboxImage, .Labels = {{kContainerTypeLabelKey, "container"}}};
    containers.push_back(std::move(fc));
  }
  f.engine->SetFakeContainers(std::move(containers));
  for (const auto& c : cases) {
    auto s = f.ds->ContainerStatus({}, c.id);
    ASSERT_TRUE(s.ok()) << c.id << ": " << s.status().ToString();
    EXPECT_EQ(s->state(), c.state) << c.id;
    EXPECT_EQ(s->reason(), c.reason) << c.id;
    EXPECT_EQ(s->exit_code(), c.exit_code) << c.id;
  }
}

TEST(DockerService, OomClampAndPrivilegedRefusal) {
  DockerServiceOptions o;
  // Both settings would otherwise follow from the capabilities of whoever runs the test. With the
  // floor at 0 the sandbox's score of -998 is raised to 0 instead of being passed to an engine
  // that could not apply it.
  o.oom_score_adj_floor = 0;
  o.privileged_allowed = false;
  Fixture f("1.26", o);
  auto sb = Sandbox("web");
  auto sid = f.ds->RunPodSandbox({}, &sb);
  ASSERT_TRUE(sid.ok());
  EXPECT_EQ(f.engine->InspectContainer({}, *sid)->HostConfig->OomScoreAdj, 0);
  rt::ContainerConfig c;
  c.mutable_metadata()->set_name("app");
  c.mutable_linux()->mutable_security_context()->set_privileged(true);
  // The sandbox is fine and only the container asks for privilege, so the refusal must come from
  // its own creation. The message is searched for its key words, since the rest of it names the
  // container.
  auto refused = f.ds->CreateContainer({}, *sid, &c, &sb);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("asks to run privileged"), std::string::npos);
}

TEST(Security, SeccompTable) {
  base::testing::TempDir dir;
  // The blank inside "a b" has to survive while the indentation, line breaks and the blanks around
  // the brackets go.
  std::ofstream(dir.File("prof.json")) << "{\n  \"defaultAction\": \"SCMP_ACT_ERRNO\",\n  \"names\": [ \"a b\" ]\n}\n";
  std::ofstream(dir.File("escaped.json")) << "{ \"n\" : \"x\\\" \\\\ y\" }";
  // Files that are no JSON: each fails with the reader's error, never
  // reaches the engine.
  const std::pair<const char*, const char*> not_json[] = {
      {"stray.json", "} nope"},          {"bare.json", "{oops}"},
      {"novalue.json", "{\"a\":}"},       {"nocolon.json", "{\"a\" \"b\"}"},
      {"trailing.json", "[1,]"},         {"unclosed.json", "{\"a\": [1, 2}"},
      {"two.json", "{} {}"},             {"empty.json", "  "},
  };
  for (const auto& [name, text] : not_json) std::ofstream(dir.File(name)) << text;
  // An empty error means success, and want must then match exactly; an empty want with no error
  // means that the engine's default profile applies. The row with two annotations shows the
  // container's beating the pod's, the one after it the pod's reaching a container that has none.
  struct Case {
    std::map<std::string, std::string> ann;
    std::string container;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {{}, "app", {}, ""},
      {{{kSeccompPodAnnotationKey, "docker/default"}}, "app", {}, ""},
      {{{kSeccompPodAnnotationKey, "unconfined"}}, "app", {"seccomp=unconfined"}, ""},
      {{{kSeccompPodAnnotationKey, "localhost/prof.json"}, {std::string(kSeccompContainerAnnotationPrefix) + "app", "unconfined"}},
       "app",
       {"seccomp=unconfined"},
       ""},
      {{{kSeccompPodAnnotationKey, "localhost/prof.json"}},
       "other",
       {"seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"names\":[\"a b\"]}"},
       ""},
      {{{kSeccompPodAnnotationKey, "localhost/missing.json"}}, "app", {}, "cannot load seccomp profile \"missing.json\""},
      {{{kSeccompPodAnnotationKey, "localhost/../etc/passwd"}}, "app", {}, "cannot load seccomp profile \"../etc/passwd\""},
      {{{kSeccompPodAnnotationKey, "localhost/escaped.json"}}, "app", {"seccomp={\"n\":\"x\\\" \\\\ y\"}"}, ""},
      {{{kSeccompPodAnnotationKey, "runtime/default"}}, "app", {}, "unknown seccomp profile option: runtime/default"},
  };
  for (const auto& c : cases) {
    rt::PodSandboxConfig s;
    for (const auto& [k, v] : c.ann) (*s.mutable_annotations())[k] = v;
    auto got = GetSeccompSecurityOpts(c.container, &s, dir.path(), '=');
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // An error is compared by its start only, since the file reader's own text may follow.
      // Cutting the message to length, where a yes-or-no test would do, makes a failure print both
      // texts.
      EXPECT_EQ(got.status().message().substr(0, c.error.size()), c.error);
    }
  }
  for (const auto& [name, text] : not_json) {
    SCOPED_TRACE(name);
    rt::PodSandboxConfig s;
    (*s.mutable_annotations())[kSeccompPodAnnotationKey] = std::string("localhost/") + name;
    auto got = GetSeccompSecurityOpts("app", &s, dir.path(), '=');
    ASSERT_FALSE(got.ok()) << fmt::format("{}", fmt::join(*got, " "));
    // The JSON reader's error arrives bare. A file that cannot be read is reported differently,
    // with the profile's name in front.
    EXPECT_TRUE(got.status().message().starts_with("json: ")) << got.status().message();
  }
  rt::SELinuxOption se;
  se.set_type("t");
  EXPECT_EQ(ModifySecurityOptions({}, se, '='), (std::vector<std::string>{"label=type:t"}));
  // The user is set after the type and still comes first: the order of the options is fixed as
  // user, role, type, level. With ':' the name's own separator changes as well, giving
  // "label:user:u".
  se.set_user("u");
  EXPECT_EQ(ModifySecurityOptions({}, se, ':')[0], "label:user:u");
}

TEST(Security, UserGroupsCapabilitiesAndAppArmor) {
  // uid is optional so that a row can tell "no ID" from ID 0. The fields before sep go in, user
  // and opts are expected back; groups, capabilities and the read-only flag are the same for every
  // row.
  struct Case {
    const char* name;
    std::optional<int64_t> uid;
    std::string username, apparmor;
    char sep;
    std::string user;
    std::vector<std::string> opts;
  } cases[] = {
      {"a user name wins over the ID", 1000, "app", "", '=', "app", {}},
      {"ID 0 is written, not left out", 0, "", "", '=', "0", {}},
      {"no user at all", std::nullopt, "", "", '=', "", {}},
      {"the runtime's default profile adds nothing", std::nullopt, "", "runtime/default", '=', "", {}},
      {"a local profile is named without its prefix", std::nullopt, "", "localhost/tight", '=', "",
       {"apparmor=tight"}},
      {"an old engine's separator", std::nullopt, "", "other", ':', "", {"apparmor:other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::LinuxContainerSecurityContext sc;
    // The wrapper message is made only when the row has an ID. Setting 0 creates it and so counts
    // as given, which is how "0" ends up in the config.
    if (c.uid) sc.mutable_run_as_user()->set_value(*c.uid);
    sc.set_run_as_username(c.username);
    sc.set_apparmor_profile(c.apparmor);
    sc.add_supplemental_groups(5);
    sc.add_supplemental_groups(70);
    sc.mutable_capabilities()->add_add_capabilities("NET_ADMIN");
    sc.mutable_capabilities()->add_drop_capabilities("MKNOD");
    sc.set_readonly_rootfs(true);
    libdocker::EngineConfig cfg;
    libdocker::EngineHostConfig hc;
    // Planted to show that capabilities in the context replace the list. If they were added to it,
    // "LEFT_OVER" would still be there below.
    hc.CapAdd = {"LEFT_OVER"};
    ModifyContainerConfig(&sc, cfg);
    ModifyHostConfig(&sc, hc, c.sep);
    EXPECT_EQ(cfg.User, c.user);
    EXPECT_EQ(hc.SecurityOpt, c.opts);
    EXPECT_EQ(hc.GroupAdd, (std::vector<std::string>{"5", "70"}));
    EXPECT_EQ(hc.CapAdd, (std::vector<std::string>{"NET_ADMIN"}));
    EXPECT_EQ(hc.CapDrop, (std::vector<std::string>{"MKNOD"}));
    EXPECT_TRUE(hc.ReadonlyRootfs);
    EXPECT_FALSE(hc.Privileged);
  }
}

TEST(Security, NamespacesOfHostPodsAndOldEngines) {
  rt::LinuxContainerConfig lc;
  auto* ns = lc.mutable_security_context()->mutable_namespace_options();
  ns->set_host_network(true);
  ns->set_host_pid(true);
  libdocker::EngineConfig cfg;
  libdocker::EngineHostConfig hc;
  // The host's network is reached through the sandbox, so the mode still reads "container:sb" even
  // for a host-network pod. UTS and PID name the host directly.
  ApplyContainerSecurityContext(&lc, "sb", cfg, hc, '=');
  EXPECT_EQ(hc.NetworkMode, "container:sb");
  EXPECT_EQ(hc.UTSMode, "host");
  EXPECT_EQ(hc.PidMode, "host");
  // 1.25.0 is below 1.26.0, where a shared PID namespace begins, yet "host" must stay: the
  // override undoes only a mode that starts with "container:". The same call empties
  // "container:sb" a few lines on.
  ModifyPIDNamespaceOverrides(false, *ParseSemVer("1.25.0"), hc);
  EXPECT_EQ(hc.PidMode, "host");
  hc.PidMode = "container:sb";
  ModifyPIDNamespaceOverrides(false, *ParseSemVer("1.25.0"), hc);
  EXPECT_EQ(hc.PidMode, "");
  rt::LinuxPodSandboxConfig sl;
  // Privilege asked for by the sandbox is dropped, because ApplySandboxSecurityContext copies a
  // fixed choice of fields into a new context and this one is not among them. The null plug-in
  // name leads to "default".
  sl.mutable_security_context()->set_privileged(true);
  libdocker::EngineHostConfig shc;
  ApplySandboxSecurityContext(&sl, cfg, shc, nullptr, '=');
  EXPECT_FALSE(shc.Privileged);
  EXPECT_EQ(shc.NetworkMode, "default");
}

TEST(ResolvConf, RewriteTable) {
  base::testing::TempDir dir;
  std::string path = dir.File("resolv.conf");
  // The file must be there already. A missing one is an error, not something to create.
  EXPECT_EQ(RewriteResolvFile(path, {"a"}, {}, {}).message(), "ResolvConfPath \"" + path + "\" does not exist");
  std::ofstream(path) << "nameserver old\n";
  // With nothing to write, the old content stays; emptying the file would leave the pod without
  // name servers.
  ASSERT_TRUE(RewriteResolvFile(path, {}, {}, {}).ok());
  EXPECT_EQ(*base::ReadFile(path), "nameserver old\n");
  {
    base::testing::ScopedVerbosity v(4);
    base::testing::LogCapture log;
    ASSERT_TRUE(RewriteResolvFile(path, {"a", "b"}, {"x", "y"}, {}).ok());
    // The lines as one list, each line an item.
    EXPECT_TRUE(log.Has("Will attempt to re-write config file " + path +
                        " with: \n[nameserver a nameserver b search x y]"))
        << ::testing::PrintToString(log.Lines());
  }
  // Each server has a line of its own, while the search domains share one. The old server is gone,
  // since the file is replaced and not added to.
  EXPECT_EQ(*base::ReadFile(path), "nameserver a\nnameserver b\nsearch x y\n");
  // Nothing carries over from the rewrite before: the servers and search domains vanish because
  // this call did not pass them. A caller must hand over everything the file is to hold.
  ASSERT_TRUE(RewriteResolvFile(path, {}, {}, {"ndots:5", "rotate"}).ok());
  EXPECT_EQ(*base::ReadFile(path), "options ndots:5 rotate\n");
}

TEST(DockerService, LegacyContainersAreConvertedUntilNoneIsLeft) {
  Fixture f;
  // All three have names of the older scheme. Only "l1" has the label with a restart count, which
  // conversion needs for the last part of the new name.
  libdocker::FakeContainer legacy{.ID = "l1", .Name = "/cvz_POD.1f_web_default_U_0", .Running = true};
  legacy.Config = libdocker::EngineConfig{.Labels = {{"io.corvane.container.restartCount", "2"}}};
  libdocker::FakeContainer no_count{.ID = "l2", .Name = "/cvz_app_web_default_U_0"};
  no_count.Config = libdocker::EngineConfig{};
  libdocker::FakeContainer pod_no_count{.ID = "l3", .Name = "/cvz_POD.2e_db_default_V_0"};
  pod_no_count.Config = libdocker::EngineConfig{};
  f.engine->SetFakeContainers({legacy, no_count, pod_no_count});
  base::testing::ScopedVerbosity verbose(4);
  base::testing::LogCapture logs;
  auto sbs = f.ds->ListPodSandbox({}, nullptr);
  ASSERT_TRUE(sbs.ok());
  ASSERT_EQ(sbs->size(), 1u);
  // The attempt is the label's 2, not the 0 that ends the old name.
  EXPECT_EQ((*sbs)[0].metadata().attempt(), 2u);
  // Without a restart count the converted name ends in "_" and is skipped.
  EXPECT_TRUE(f.ds->ListContainers({}, nullptr)->empty());
  bool sandbox_line = false, container_line = false;
  for (const auto& l : logs.Lines()) {
    // The name logged is already the converted one: ".2e" has been dropped and the part after the
    // last underscore is empty for want of a count. That is what fails to parse.
    sandbox_line |= l.starts_with("Unable to convert docker to runtime API sandbox {Id:l3 Names:[cvz_POD_db_default_V_]");
    container_line |=
        l.starts_with("Unable to convert docker container to runtime API container {Id:l2 Names:[cvz_app_web_default_U_]");
  }
  EXPECT_TRUE(sandbox_line && container_line) << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
  ASSERT_TRUE(f.ds->Start().ok());
  // The engine still holds older containers after the start, so the clean-up stays open and
  // listings go on looking for them. The second fixture has none and is done at once.
  EXPECT_FALSE(f.ds->LegacyCleanupDone());
  Fixture clean;
  ASSERT_TRUE(clean.ds->Start().ok());
  EXPECT_TRUE(clean.ds->LegacyCleanupDone());
}

// The older-scheme listings honour the callers' filters: a sandbox's state
// (ready ones only from the engine's running list), and a container list
// narrowed to one sandbox still shows the older containers, which carry no
// sandbox of their own.
TEST(DockerService, LegacyListingsFollowTheFilters) {
  Fixture f;
  // The count label is needed even at 0, or the converted name would not parse and the container
  // would be skipped, as the test before this one shows.
  auto legacy = [](std::string id, std::string name, bool running) {
    libdocker::FakeContainer c{.ID = std::move(id), .Name = std::move(name), .Running = running};
    c.Config = libdocker::EngineConfig{.Labels = {{"io.corvane.container.restartCount", "0"}}};
    return c;
  };
  f.engine->SetFakeContainers({legacy("up", "/cvz_POD.1f_web_default_U_0", true),
                               legacy("down", "/cvz_POD.2e_db_default_V_0", false),
                               legacy("app", "/cvz_app.3d_web_default_U_0", true)});
  ASSERT_TRUE(f.engine->StartContainer({}, "up").ok());  // listed "Up": ready
  ASSERT_TRUE(f.engine->StartContainer({}, "app").ok());

  // Writes each sandbox as its name with "+" for ready and "-" for anything else, sorted, so that
  // one comparison covers names, states and number without depending on the listing's order.
  auto names = [](const std::vector<rt::PodSandbox>& l) {
    std::vector<std::string> out;
    for (const auto& s : l) out.push_back(s.metadata().name() + (s.state() == rt::SANDBOX_READY ? "+" : "-"));
    std::sort(out.begin(), out.end());
    return out;
  };
  rt::PodSandboxFilter ready, notready;
  ready.mutable_state()->set_state(rt::SANDBOX_READY);
  notready.mutable_state()->set_state(rt::SANDBOX_NOTREADY);
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(*f.ds->ListPodSandbox({}, &ready)), Names{"web+"});
  EXPECT_EQ(names(*f.ds->ListPodSandbox({}, &notready)), Names{"db-"});
  EXPECT_EQ(names(*f.ds->ListPodSandbox({}, nullptr)), (Names{"db-", "web+"}));

  rt::ContainerFilter of_sandbox;
  // No sandbox has this ID. The older container is returned all the same, with an empty sandbox ID
  // that lets the caller see it has no known owner.
  of_sandbox.set_pod_sandbox_id("some-sandbox");
  auto containers = f.ds->ListContainers({}, &of_sandbox);
  ASSERT_TRUE(containers.ok()) << containers.status().ToString();
  // Three containers are in the engine, but the two named POD are sandboxes and do not belong in
  // this list.
  ASSERT_EQ(containers->size(), 1u);
  EXPECT_EQ((*containers)[0].metadata().name(), "app");
  EXPECT_EQ((*containers)[0].pod_sandbox_id(), "");
  EXPECT_EQ((*containers)[0].state(), rt::CONTAINER_RUNNING);
}

// A sandbox of the older naming scheme reports its name in the current form
// and the inverse of its host networking, so that the agent replaces it.
TEST(DockerService, AnOlderSandboxsStatusInvertsItsHostNetwork) {
  Fixture f;
  std::vector<libdocker::FakeContainer> old;
  for (const char* mode : {"host", "bridge"}) {
    // The mode also serves as part of the ID and as the pod's name, so both sandboxes fit into one
    // engine and a failing line says which mode it was.
    libdocker::FakeContainer c{.ID = std::string("l-") + mode, .Name = std::string("/cvz_POD.1f_") + mode + "_default_U_0",
                               .Running = true};
    c.Config = libdocker::EngineConfig{.Labels = {{"io.corvane.container.restartCount", "2"}}};
    c.HostConfig = libdocker::EngineHostConfig{};
    c.HostConfig->NetworkMode = mode;
    old.push_back(std::move(c));
  }
  f.engine->SetFakeContainers(old);
  for (const auto& [id, host_network] : {std::pair{"l-host", false}, std::pair{"l-bridge", true}}) {
    auto st = f.ds->PodSandboxStatus({}, id);
    ASSERT_TRUE(st.ok()) << id << ": " << st.status().ToString();
    EXPECT_EQ(st->linux().namespaces().options().host_network(), host_network) << id;
    // The attempt is read from the restart count label here as well, not from the name's final 0.
    EXPECT_EQ(st->metadata().attempt(), 2u) << id;
  }
}

// The exec handler is chosen by its name; any other name, the empty one
// too, is warned of and runs commands through the engine.
TEST(DockerService, TheExecHandlerByName) {
  // "Native" is there to show that case matters: it is as unknown as the empty name, and both
  // still run the command through the engine after the warning.
  struct Case {
    std::string name;
    bool warned;
    std::string exec_error;  // empty: the engine ran it
  } cases[] = {
      {"native", false, ""},
      {"", true, ""},
      {"Native", true, ""},
      {"nsenter", false, "exec unavailable - unable to locate nsenter"},
  };
  for (const auto& c : cases) {
    // Started before the fixture, because the warning is given while the service is being built.
    base::testing::LogCapture logs;
    DockerServiceOptions o;
    o.exec_handler = c.name;
    // Nothing of that name is on PATH, so the nsenter handler fails before it can enter a
    // namespace. Its error also proves which handler was picked.
    o.nsenter = "no-such-nsenter-program";
    Fixture f("1.26", o);
    ASSERT_TRUE(f.ds) << c.name;
    EXPECT_EQ(logs.Has("Unknown Docker exec handler \"" + c.name + "\"; defaulting to native"), c.warned) << c.name;
    auto sb = Sandbox("web");
    auto sid = f.ds->RunPodSandbox({}, &sb);
    ASSERT_TRUE(sid.ok()) << sid.status().ToString();
    std::string out, err;
    int code = -1;
    // A sandbox is itself a container to the engine, so its ID will do and no other container is
    // needed.
    base::Status st = f.ds->ExecSync({}, *sid, {"true"}, std::chrono::seconds(0), &out, &err, &code);
    EXPECT_EQ(st.message(), c.exec_error) << c.name;
    // The engine records a command only if the native handler sent it one. So a recorded command
    // and an error must not appear together, and one of the two must be there.
    EXPECT_EQ(f.engine->ExecCmd().empty(), !c.exec_error.empty()) << c.name;
  }
}

TEST(DockerService, ExecSyncAndTheStreamingRequests) {
  Fixture f;
  auto sb = Sandbox("web");
  auto sid = f.ds->RunPodSandbox({}, &sb);
  std::string out, err;
  int code = -1;
  ASSERT_TRUE(f.ds->ExecSync({}, *sid, {"true"}, std::chrono::seconds(0), &out, &err, &code).ok());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f.engine->ExecCmd(), (std::vector<std::string>{"true"}));
  // Plants the result the engine reports for a finished command. An exit code of 3 comes back as
  // an error of its own kind, yet code is filled in as well, so a caller can tell a command that
  // failed from one that did not run.
  f.engine->SetExecInspect(libdocker::EngineExecDetails{.ExitCode = 3});
  auto st = f.ds->ExecSync({}, *sid, {"false"}, std::chrono::seconds(0), &out, &err, &code);
  EXPECT_TRUE(base::Is(st, kErrExecExited));
  EXPECT_EQ(st.message(), "Error executing in Docker Container: 3");
  EXPECT_EQ(code, 3);
  // Stopping the sandbox ends its container. The exec after it must be refused with the ID in the
  // message instead of being sent to the engine.
  ASSERT_TRUE(f.ds->StopPodSandbox({}, *sid).ok());
  EXPECT_EQ(f.ds->ExecSync({}, *sid, {"true"}, std::chrono::seconds(0), &out, &err, &code).message(),
            "container not running (" + *sid + ")");
  // The fixture sets no streaming options, so there is no server that could hand out a URL. Both
  // requests are refused by name, and ServeHTTP below answers 404 for the same reason.
  EXPECT_EQ(f.ds->Exec({}, {}).status().message(), "streaming method exec disabled");
  EXPECT_EQ(f.ds->PortForward({}, {}).status().message(), "streaming method port forward disabled");
  // 65536 is one past the highest port. The null streams are fine here because the number is
  // refused before anything is read or written.
  EXPECT_EQ(f.ds->StreamPortForward({}, *sid, 65536, nullptr, nullptr).message(), "invalid port 65536");
  base::http::ResponseRecorder rec;
  auto req = base::http::MakeServerRequest(base::http::Request(boost::beast::http::verb::get, "/cri/exec/x", 11));
  f.ds->ServeHTTP(*req, rec);
  EXPECT_EQ(rec.status, 404);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::devedaruza

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

// An attach whose terminal sizes the engine takes its time over.
class SlowResizeEngine final : public ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  // Keeps the session open until the test sets detach, since sizes make sense only while an attach
  // is under way. attached tells the test that this point has been reached.
  base::Status AttachToContainer(const Ctx&, const std::string&, const libdocker::EngineAttachOptions&,
                                 const libdocker::StreamOptions&) override {
    base::MutexLock l(mu);
    attached = true;
    cv.NotifyAll();
    cv.Wait(l, [&]() REQUIRES(mu) { return detach; });
    return base::OkStatus();
  }
  base::Status ResizeContainerTTY(const Ctx&, const std::string&, unsigned h, unsigned w) override {
    base::MutexLock l(mu);
    // Taken before the entry is added, and under the lock, so exactly one call sees the list
    // empty. That call then waits for go_on and plays the slow engine, while any later one returns
    // at once.
    const bool first = sizes.empty();
    sizes.push_back({std::this_thread::get_id(), fmt::format("{}x{}", w, h)});
    cv.NotifyAll();
    // Only off the decoder's thread: there it would never be let go.
    if (first && std::this_thread::get_id() != decoder) cv.Wait(l, [&]() REQUIRES(mu) { return go_on; });
    return base::OkStatus();
  }
  // One lock guards all the fields below, and one condition variable serves the engine's threads
  // and the test alike. Every change is therefore followed by NotifyAll, and each waiter checks
  // its own condition.
  base::Mutex mu;
  base::CondVar cv;
  bool attached GUARDED_BY(mu) = false;
  bool detach GUARDED_BY(mu) = false;
  bool go_on GUARDED_BY(mu) = false;
  std::thread::id decoder GUARDED_BY(mu);
  std::vector<std::pair<std::thread::id, std::string>> sizes GUARDED_BY(mu);
};

// Sizes are offered by whatever decodes them, a connection's loop among
// them: none may wait there for the engine. They go from the resize pool,
// one at a time, the latest waiting next.
TEST(StreamingService, TerminalSizesGoToTheEngineOffTheDecodersThreadTheLatestNext) {
  // Gives the test access to the subclass's fields. The service holds the owning pointer, so this
  // one is good only as long as f is alive.
  SlowResizeEngine* engine = nullptr;
  Fixture f("1.26", {}, {}, [&engine](std::shared_ptr<FakeDockerClient> e) {
    auto s = std::make_shared<SlowResizeEngine>(std::move(e));
    engine = s.get();
    return s;
  });
  auto sb = Sandbox("web");
  auto sid = f.ds->RunPodSandbox({}, &sb);
  ASSERT_TRUE(sid.ok()) << sid.status().ToString();
  server::remotecommand::SizeQueue q;
  base::Status st = base::Internal("not run");
  // StreamAttach blocks until the session ends, so it runs on its own thread. st is read only
  // after the join.
  std::thread call([&] { st = f.ds->StreamAttach({}, *sid, nullptr, nullptr, nullptr, true, &q); });
  {
    base::MutexLock l(engine->mu);
    engine->cv.Wait(l, [&]() REQUIRES(engine->mu) { return engine->attached; });
    // This thread will offer the sizes, so it plays the decoder. Its ID must be in place before
    // the first offer, as the engine compares against it.
    engine->decoder = std::this_thread::get_id();
  }
  ASSERT_TRUE(q.Offer({.Width = 80, .Height = 24}));
  {
    base::MutexLock l(engine->mu);
    // Waits until the engine is busy with 80x24. Without this the sizes offered next could replace
    // the first one before it was taken, and the result would depend on timing.
    engine->cv.Wait(l, [&]() REQUIRES(engine->mu) { return !engine->sizes.empty(); });
  }
  // The first is with the engine: these wait, the last replacing the other.
  ASSERT_TRUE(q.Offer({.Width = 100, .Height = 40}));
  ASSERT_TRUE(q.Offer({.Width = 120, .Height = 50}));
  std::vector<std::pair<std::thread::id, std::string>> sizes;
  std::thread::id decoder;
  {
    base::MutexLock l(engine->mu);
    engine->go_on = true;
    engine->cv.NotifyAll();
    // Two, not three: 100x40 was still waiting when 120x50 came and took its place.
    engine->cv.Wait(l, [&]() REQUIRES(engine->mu) { return engine->sizes.size() >= 2; });
    sizes = engine->sizes;
    decoder = engine->decoder;
    // Set last, after the second size has arrived. An attach that ended earlier could take the
    // session down before that size was sent. sizes and decoder were copied above, so the checks
    // after the join need no lock.
    engine->detach = true;
    engine->cv.NotifyAll();
  }
  call.join();
  EXPECT_TRUE(st.ok()) << st.ToString();
  std::vector<std::string> applied;
  for (const auto& [thread, size] : sizes) {
    EXPECT_NE(thread, decoder) << size << " went to the engine on the decoder's thread";
    applied.push_back(size);
  }
  EXPECT_EQ(applied, (std::vector<std::string>{"80x24", "120x50"}));
}

// Execs whose streams end at once: those of a command named "linger" the
// engine goes on seeing running, any other exits with 7.
class LingeringExecEngine final : public ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  base::Result<libdocker::EngineExecCreateResponse> CreateExec(const Ctx&, const std::string&,
                                                               const libdocker::EngineExecConfig& c) override {
    // Builds the ID from the command and a running number, as in "linger-3". InspectExec can then
    // tell from the ID alone which kind of exec it is asked about, and no table is needed.
    base::MutexLock l(mu);
    return libdocker::EngineExecCreateResponse{c.Cmd.at(0) + "-" + std::to_string(++made)};
  }
  base::Result<libdocker::EngineExecDetails> InspectExec(const Ctx&, const std::string& id) override {
    libdocker::EngineExecDetails d{.ID = id};
    d.Running = id.starts_with("linger-");
    // A running exec keeps the default exit code. Only a finished one has a code to report, here
    // 7.
    if (!d.Running) d.ExitCode = 7;
    return d;
  }
  base::Status StartExec(const Ctx&, const std::string&, const libdocker::EngineExecStartOptions&,
                         const libdocker::StreamOptions& s) override {
    // The streams end before this call even returns, so nothing but the exit code is left to wait
    // for. That is the stretch the test is about.
    if (s.Done) s.Done(base::OkStatus());
    return base::OkStatus();
  }
  base::Mutex mu;
  int made GUARDED_BY(mu) = 0;
};

// Sixteen loop sessions whose commands the engine still sees running after
// their streams ended wait for their next exit-code ask holding no thread:
// another session's exit code is answered first, while all of them wait,
// and they end once their asks are spent, with no code.
TEST(StreamingService, ExecsSeenRunningAfterTheirStreamsHoldNoThreadFromAnothersExitCode) {
  auto fake = std::make_shared<FakeDockerClient>();
  fake->SetFakeRunningContainers({{.ID = "box", .Name = "box"}});
  LingeringExecEngine engine(fake);
  base::clock::FakeClock clock;
  constexpr int kLingering = 16;
  struct End {
    std::string what;
    base::Status st;
    int code;
  };
  base::Mutex mu;
  base::CondVar cv;
  std::vector<End> ends;
  // Waits for at least n sessions to end and returns a copy, so the checks that follow work
  // without the lock while further sessions may still be ending.
  auto ended = [&](size_t n) {
    base::MutexLock l(mu);
    cv.Wait(l, [&]() REQUIRES(mu) { return ends.size() >= n; });
    return ends;
  };
  {
    // The service gets a scope of its own inside that of ends, mu and cv: the callbacks refer to
    // those three, so they have to outlive it. After the scope the clock must have no waiter left,
    // which shows that no timer stays behind.
    StreamingService s(engine, std::nullopt, std::nullopt, &clock);
    auto start = [&](const std::string& what) {
      s.StartStreamExec({}, "box", {what}, nullptr, nullptr, nullptr, false, nullptr, nullptr,
                        [&, what](base::Status st, int code) {
                          base::MutexLock l(mu);
                          ends.push_back({what, std::move(st), code});
                          cv.NotifyAll();
                        });
    };
    for (int i = 0; i < kLingering; ++i) start("linger");
    start("quick");
    // The clock has not moved yet, so a lingering session cannot have come to its next ask. The
    // first end must be that of "quick", although it was started last.
    auto first = ended(1);
    ASSERT_EQ(first[0].what, "quick") << first[0].st.ToString();
    EXPECT_TRUE(base::Is(first[0].st, kErrExecExited)) << first[0].st.ToString();
    EXPECT_EQ(first[0].code, 7);
    // Each lingering session's next ask is due on a timer, none on a thread.
    for (int ask = 1; ask < kExitAsks; ++ask) {
      // All sixteen have to be waiting on the clock before it moves, or a step would pass by the
      // late ones. The loop starts at 1 because the first ask came with the end of the streams, so
      // kExitAsks asks need one step less.
      clock.BlockUntilWaiters(kLingering);
      EXPECT_EQ(ended(1).size(), 1u) << "a lingering session ended before its asks were spent";
      clock.Step(kExitAskGap);
    }
    auto all = ended(kLingering + 1);
    for (size_t i = 1; i < all.size(); ++i) {
      EXPECT_EQ(all[i].what, "linger");
      EXPECT_TRUE(all[i].st.ok()) << all[i].st.ToString();
      // The engine never gave an exit code for these, so once the asks are spent they end without
      // an error and with code 0.
      EXPECT_EQ(all[i].code, 0);
    }
  }
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(DockerService, PortMappingsFromTheCheckpoint) {
  Fixture f;
  EXPECT_TRUE(f.ds->GetPodPortMappings("nocheckpoint")->empty());
  PodSandboxCheckpoint cp{.Version = "v1", .Name = "n", .Namespace = "ns", .Data = CheckpointData{}};
  // The second mapping has a protocol the shim does not know. It must not be dropped: it keeps its
  // place in the list and comes back as "TCP".
  cp.Data->PortMappings = {{"udp", 53, 5353}, {"sctp", 80, 8080}};
  ASSERT_TRUE(f.ds->checkpoints().CreateCheckpoint("s1", cp).ok());
  auto pms = f.ds->GetPodPortMappings("s1");
  ASSERT_TRUE(pms.ok());
  ASSERT_EQ(pms->size(), 2u);
  EXPECT_EQ((*pms)[0].Protocol, "UDP");
  EXPECT_EQ((*pms)[0].HostPort, 5353);
  EXPECT_EQ((*pms)[1].Protocol, "TCP");
}

// The network plug-ins ask for a sandbox's ports: none without a
// checkpoint, and a checkpoint that cannot be read is an error to them.
TEST(DockerService, PortMappingsOfAMissingOrCorruptedCheckpoint) {
  Fixture f;
  base::testing::LogCapture logs;
  auto none = f.ds->GetPodPortMappings("gone");
  ASSERT_TRUE(none.ok()) << none.status().ToString();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(logs.Has("Failed to retrieve checkpoint for sandbox \"gone\": checkpoint is not found.")) << fmt::format(
      "{}", fmt::join(logs.Lines(), "\n"));
  // A record cut off in the middle. Here the file exists, so the answer must be an error and not
  // the empty list given for "gone".
  ASSERT_TRUE(base::WriteFileAtomic(f.dir.File("sandbox/bad"), "{\"version\":", 0644).ok());
  auto bad = f.ds->GetPodPortMappings("bad");
  EXPECT_TRUE(base::Is(bad.status(), kErrCheckpointCorrupted)) << bad.status().ToString();
  // Asking for ports only reads. A listing or a stop removes a corrupted checkpoint, but this call
  // leaves the file in place.
  EXPECT_TRUE(std::filesystem::exists(f.dir.File("sandbox/bad")));
  // The store refuses the key, and its error comes through as worded there instead of passing for
  // a missing checkpoint.
  EXPECT_EQ(f.ds->GetPodPortMappings("not/a/key").status().message(), "checkpoint key \"not/a/key\" is not valid.");
}

TEST(DockerService, CheckpointProtocolsInTheClustersNames) {
  struct Case {
    std::string in, want;
    bool warned;
  };
  // Checkpoints hold protocols in lower case. Of the four inputs, "sctp" and the empty name are
  // not known and fall back to "TCP" with a warning, so a mapping always has a usable protocol.
  for (const Case& c : std::vector<Case>{{"tcp", "TCP", false}, {"udp", "UDP", false}, {"sctp", "TCP", true}, {"", "TCP", true}}) {
    base::testing::LogCapture logs;
    EXPECT_EQ(ToAPIProtocol(c.in), c.want) << c.in;
    EXPECT_EQ(logs.Has(fmt::format("Unknown protocol \"{}\": defaulting to TCP", c.in)), c.warned) << c.in;
  }
}

// The in-memory engine with the information record and the inspection
// set here: starts succeed, removals succeed and are counted.
class StubEngine final : public ForwardingEngine {
 public:
  // The fake inside only serves the calls that are not overridden. The answers for information and
  // inspection are whatever the two public fields hold at the time of the call, so a test changes
  // the engine by assigning to them.
  StubEngine() : ForwardingEngine(std::make_shared<FakeDockerClient>()) {}
  base::Result<libdocker::EngineInfo> info = libdocker::EngineInfo{};
  // Fails until a test sets a record, so a test that forgets to do so notices.
  base::Result<libdocker::EngineContainerDetails> inspect = base::Unavailable("engine down");
  int removed = 0;
  base::Result<libdocker::EngineInfo> Info(const Ctx&) override { return info; }
  base::Result<libdocker::EngineContainerDetails> InspectContainer(const Ctx&, const std::string&) override {
    return inspect;
  }
  base::Status StartContainer(const Ctx&, const std::string&) override { return base::OkStatus(); }
  base::Status RemoveContainer(const Ctx&, const std::string&, const libdocker::EngineContainerRemoveOptions&) override {
    ++removed;
    return base::OkStatus();
  }
};

// The engine's cgroup driver as the shim takes it: the engine's own, or
// cgroupfs when it cannot be asked or names none; a node agent's driver
// that differs refuses the engine.
TEST(EngineSettings, TheCgroupDriverTaken) {
  // logged names the lines that must appear, not all that may. Rows with an empty list therefore
  // say nothing about the log.
  struct Case {
    std::string name, engine_driver;
    bool info_fails;
    std::string wanted;
    std::string want_driver;  // empty: refused
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"the engine's own", "systemd", false, "", "systemd", {"Setting cgroupDriver to systemd"}},
      {"agreeing", "systemd", false, "systemd", "systemd", {}},
      {"info fails", "systemd", true, "", "cgroupfs",
       {"Failed to execute Info() call to the Docker client: engine down",
        "Falling back to use the default driver: \"cgroupfs\"", "Setting cgroupDriver to cgroupfs"}},
      {"none named", "", false, "", "cgroupfs",
       {"No cgroup driver is set in Docker", "Falling back to use the default driver: \"cgroupfs\""}},
      {"agent's default against systemd", "systemd", false, "cgroupfs", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubEngine e;
    e.info = libdocker::EngineInfo{.CgroupDriver = c.engine_driver};
    // The error replaces the whole record, so the "systemd" of that row is never seen and the
    // fallback to cgroupfs is taken.
    if (c.info_fails) e.info = base::Unavailable("engine down");
    // New for every row, so that no driver taken earlier carries over.
    EngineSettings s(e);
    base::testing::LogCapture logs;
    base::Status st = s.TakeCgroupDriver(c.wanted);
    for (const auto& line : c.logged) EXPECT_TRUE(logs.Has(line)) << line << ::testing::PrintToString(logs.Lines());
    if (c.want_driver.empty()) {
      EXPECT_EQ(st.message(), "misconfiguration: corvlet cgroup driver: \"" + c.wanted +
                                  "\" is different from docker cgroup driver: \"" + c.engine_driver + "\"");
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.ToString();
    // Only the systemd driver names a cgroup parent by its last element.
    EXPECT_EQ(s.GenerateExpectedCgroupParent("/corvpods/burstable/pod1"),
              c.want_driver == "systemd" ? "pod1" : "/corvpods/burstable/pod1");
    // No parent stays no parent under either driver; turning it into "/" would put the container
    // under the root group.
    EXPECT_EQ(s.GenerateExpectedCgroupParent(""), "");
  }
}

// Under systemd a cgroup parent is its path's last element, trailing
// slashes aside; the root stays the root rather than becoming no parent.
TEST(EngineSettings, SystemdNamesACgroupParentByItsLastElement) {
  StubEngine e;
  e.info = libdocker::EngineInfo{.CgroupDriver = "systemd"};
  EngineSettings s(e);
  // An empty wish accepts the engine's own driver, which is systemd here.
  ASSERT_TRUE(s.TakeCgroupDriver("").ok());
  const std::pair<std::string, std::string> cases[] = {
      {"/corvpods/burstable/pod1", "pod1"},
      {"/corvpods/burstable/", "burstable"},
      {"corvpods.slice", "corvpods.slice"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
  };
  // "/corvpods/burstable/" gives "burstable" because the slash at the end is dropped first. "//"
  // has no element at all and falls back to "/".
  for (const auto& [in, want] : cases) EXPECT_EQ(s.GenerateExpectedCgroupParent(in), want) << in;
}

// The node agent reads a container's log at the path it asked for: a start
// links it to the engine's log file, a removal takes the link away first.
TEST(ContainerService, TheLogLinkFollowsTheContainer) {
  base::testing::TempDir dir;
  StubEngine e;
  libdocker::EngineContainerDetails d;
  d.Id = "c1";
  // The engine writes its log at LogPath, and the label holds the path the agent asked for; the
  // link leads from the second to the first. No file is created at LogPath, which does not matter,
  // as read_symlink reads the link without following it.
  d.LogPath = dir.File("engine.log");
  d.Config = libdocker::EngineConfig{.Labels = {{kContainerLogPathLabelKey, dir.File("app_0.log")}}};
  e.inspect = d;
  EngineSettings engine(e);
  LegacyContainers legacy(e);
  DockerServiceOptions opts;
  ContainerService cs(e, engine, legacy, opts);

  ASSERT_TRUE(cs.StartContainer({}, "c1").ok());
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(dir.File("app_0.log"), ec).string(), dir.File("engine.log")) << ec.message();
  // A link that is there already is not replaced; the running container's
  // start still succeeds, the failure logged.
  {
    base::testing::LogCapture logs;
    ASSERT_TRUE(cs.StartContainer({}, "c1").ok());
    EXPECT_FALSE(logs.Lines().empty());
  }
  ASSERT_TRUE(cs.RemoveContainer({}, "c1").ok());
  // is_symlink looks at the link itself and not at its target, so this is false only because the
  // link has been taken away.
  EXPECT_FALSE(std::filesystem::is_symlink(dir.File("app_0.log")));
  EXPECT_EQ(e.removed, 1);
  // The link already gone, and then the container too: both removals succeed.
  ASSERT_TRUE(cs.RemoveContainer({}, "c1").ok());
  // The path's label can no longer be read, but this code says that the container is gone, so
  // there is no link left to find. The removal is still sent to the engine, which is why the count
  // goes up to 3.
  e.inspect = base::Status(libdocker::kErrContainerNotFound, "Error: No such container: c1");
  ASSERT_TRUE(cs.RemoveContainer({}, "c1").ok());
  EXPECT_EQ(e.removed, 3);
  // Any other failure to read the paths keeps the container.
  e.inspect = base::Unavailable("engine down");
  // Here the container may well exist. Removing it would also lose the label that names the link,
  // so the removal is given up and the count stays at 3.
  EXPECT_EQ(cs.RemoveContainer({}, "c1").message(),
            "failed to get container \"c1\" log path: failed to inspect container \"c1\": engine down");
  EXPECT_EQ(e.removed, 3);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::devedaruza

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

// The image half over the engine: an image of several tags goes tag by tag,
// one already gone is no error, an image's user reads as a number or a name,
// the credentials given reach the engine, and only a registry gateway
// failure of a pull reads as the registry's being unavailable.
TEST(ImageService, StatusRemovalAndPulls) {
  libdocker::FakeDockerClient engine;
  ImageService images(engine);
  // The user is given as user:group, and only the part before the colon is read. "1000" is a
  // number and fills the ID, "nobody" is not and fills the name.
  engine.InjectImageInspects(
      {{.Id = "sha256:aa", .RepoTags = {"a:1", "b:1"}, .Config = libdocker::EngineImageConfig{.User = "1000:1000"}},
       {.Id = "sha256:bb", .RepoTags = {"c:1"}, .Config = libdocker::EngineImageConfig{.User = "nobody:nogroup"}}});
  auto spec = [](const std::string& image) {
    rt::ImageSpec s;
    s.set_image(image);
    return s;
  };
  struct User {
    std::string image;
    bool has_uid;
    int64_t uid;
    std::string name;
  };
  for (const auto& u : {User{"sha256:aa", true, 1000, ""}, User{"sha256:bb", false, 0, "nobody"}}) {
    SCOPED_TRACE(u.image);
    auto got = images.ImageStatus({}, spec(u.image));
    // Two layers are checked: the call went well, and it found an image. "absent:1" below passes
    // the first and is empty in the second, so a caller must not take success to mean that the
    // image is there.
    ASSERT_TRUE(got.ok() && *got) << got.status().ToString();
    EXPECT_EQ((*got)->has_uid(), u.has_uid);
    EXPECT_EQ((*got)->uid().value(), u.uid);
    EXPECT_EQ((*got)->username(), u.name);
  }
  auto absent = images.ImageStatus({}, spec("absent:1"));
  ASSERT_TRUE(absent.ok()) << absent.status().ToString();
  EXPECT_FALSE(absent->has_value());

  engine.ClearCalls();
  ASSERT_TRUE(images.RemoveImage({}, spec("sha256:aa")).ok());
  // Each tag goes with its children pruned and without force.
  const std::string opts = "{Force:false PruneChildren:true}";
  // The image is asked for by its ID, but the ID itself is never sent for removal. The inspection
  // supplies the tags, and these go one by one in their order.
  auto calls = engine.AssertCallDetails(
      {{"inspect_image", {}}, {"remove_image", {"a:1", opts}}, {"remove_image", {"b:1", opts}}});
  EXPECT_TRUE(calls.ok()) << calls.message();
  // The image vanished between inspection and removal. The goal is reached, so this counts as
  // success; the conflict planted next is a real failure and comes back unchanged.
  engine.InjectError("remove_image", libdocker::ImageNotFoundError("sha256:bb"));
  EXPECT_TRUE(images.RemoveImage({}, spec("sha256:bb")).ok());
  engine.InjectError("remove_image", base::Internal("conflict: the image is in use"));
  EXPECT_EQ(images.RemoveImage({}, spec("sha256:bb")).message(), "conflict: the image is in use");

  engine.MakeImagesPrivate({{.Id = "private:1"}}, {.Username = "u", .Password = "p"});
  // Without credentials the pull has to fail first. Only then does the success below prove that
  // auth was passed on to the engine.
  EXPECT_FALSE(images.PullImage({}, spec("private:1"), nullptr).ok());
  rt::AuthConfig auth;
  auth.set_username("u");
  auth.set_password("p");
  auto ref = images.PullImage({}, spec("private:1"), &auth);
  ASSERT_TRUE(ref.ok()) << ref.status().ToString();
  EXPECT_EQ(*ref, "private:1");  // no digest: the image's ID
  // The code, not the text, earns the "RegistryUnavailable: " prefix. The not-found error after it
  // keeps its own words, so that a wrong image name is not reported as a registry that is down.
  engine.InjectError("pull", base::Status(libdocker::kErrRegistryGateway, "received unexpected HTTP status: 503"));
  EXPECT_EQ(images.PullImage({}, spec("x:1"), nullptr).status().message(),
            "RegistryUnavailable: received unexpected HTTP status: 503");
  engine.InjectError("pull", base::NotFound("manifest for x:1 not found"));
  EXPECT_EQ(images.PullImage({}, spec("x:1"), nullptr).status().message(), "manifest for x:1 not found");
}

// An engine that keeps the options of each image listing.
class ListingEngine final : public ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  base::Result<std::vector<libdocker::EngineImageSummary>> ListImages(
      const Ctx& ctx, const libdocker::EngineImageListOptions& opts) override {
    // Noted before the call is passed on, so a listing that then fails is recorded as well.
    asked.push_back(opts);
    return ForwardingEngine::ListImages(ctx, opts);
  }
  std::vector<libdocker::EngineImageListOptions> asked;
};

// A listing asks the engine for the filter's image by name, top-level
// images only, and answers the engine's entries in its order, or its error.
TEST(ImageService, ListingPassesTheFilterAndKeepsTheEnginesAnswer) {
  rt::ImageFilter by_image;
  by_image.mutable_image()->set_image("busybox:1");
  const rt::ImageFilter no_image;
  const std::vector<libdocker::EngineImageSummary> listed = {
      {.Id = "sha256:bb", .RepoTags = {"busybox:1"}, .RepoDigests = {"busybox@sha256:d1"}, .VirtualSize = 7},
      {.Id = "sha256:aa", .RepoTags = {"alpine:3"}, .VirtualSize = 3}};
  // engine is what the engine holds, match the name it must be asked for. The row with an image
  // gives the engine just the matching entry, because the test is about the name passed on and not
  // about how the fake filters.
  struct Case {
    const char* name;
    const rt::ImageFilter* filter;
    std::vector<libdocker::EngineImageSummary> engine;
    base::Status engine_error;
    std::string match;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"no filter", nullptr, listed, {}, "", {"sha256:bb", "sha256:aa"}},
      {"a filter without an image", &no_image, listed, {}, "", {"sha256:bb", "sha256:aa"}},
      {"a filter's image", &by_image, {listed[0]}, {}, "busybox:1", {"sha256:bb"}},
      {"nothing matches", &by_image, {}, {}, "busybox:1", {}},
      {"the engine fails", nullptr, listed, base::Unavailable("engine down"), "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto fake = std::make_shared<libdocker::FakeDockerClient>();
    fake->InjectImages(tc.engine);
    if (!tc.engine_error.ok()) fake->InjectError("list_images", tc.engine_error);
    ListingEngine engine(fake);
    ImageService images(engine);
    auto got = images.ListImages({}, tc.filter);
    // Checked before the error branch, so it holds for the failing row too: one request makes one
    // listing, with no second try.
    ASSERT_EQ(engine.asked.size(), 1u);
    EXPECT_EQ(engine.asked[0].MatchName, tc.match);
    EXPECT_FALSE(engine.asked[0].All);
    if (!tc.engine_error.ok()) {
      // The whole status is compared, so neither the code nor the text may be wrapped.
      EXPECT_EQ(got.status(), tc.engine_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    std::vector<std::string> ids;
    for (const auto& i : *got) ids.push_back(i.id());
    // The order counts: "sha256:bb" comes before "sha256:aa" as the engine gave them, and sorting
    // by ID would fail here.
    EXPECT_EQ(ids, tc.ids);
  }
  // An entry reads back with its tags, digests and size.
  auto fake = std::make_shared<libdocker::FakeDockerClient>();
  fake->InjectImages({listed[0]});
  ListingEngine engine(fake);
  auto got = ImageService(engine).ListImages({}, nullptr);
  ASSERT_TRUE(got.ok() && got->size() == 1) << got.status().ToString();
  EXPECT_EQ((*got)[0].repo_tags(0), "busybox:1");
  EXPECT_EQ((*got)[0].repo_digests(0), "busybox@sha256:d1");
  EXPECT_EQ((*got)[0].size(), 7u);
}

TEST(DockerServer, SocketEndpointsOnlyAndTheCallsItDoesNotServe) {
  Fixture f;
  std::string sock = f.dir.File("rt.sock");
  // A plain file stands where the socket is to be. Start has to replace it, since a bind on an
  // existing path would fail.
  std::ofstream(sock) << "left by an earlier run";
  DockerServer s("unix://" + sock, f.ds.get());
  ASSERT_TRUE(s.Start().ok());
  struct stat st;
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may open the socket, whatever the process's umask would have allowed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What the runtime does not serve answers in the words its clients match.
  auto ch = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
  auto runtime = rt::RuntimeService::NewStub(ch);
  auto images = rt::ImageService::NewStub(ch);
  // A gRPC client context serves a single call, so each call gets a new one; the temporary lives
  // until its full expression ends and so outlasts the call. The 30 second deadline turns a server
  // that does not answer into a failure.
  auto call = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return c;
  };
  rt::ContainerStatsResponse stats;
  EXPECT_EQ(runtime->ContainerStats(call().get(), {}, &stats).error_message(), "not implemented");
  rt::ListContainerStatsResponse all;
  EXPECT_EQ(runtime->ListContainerStats(call().get(), {}, &all).error_message(), "not implemented");
  rt::ImageFsInfoResponse fs;
  EXPECT_EQ(images->ImageFsInfo(call().get(), {}, &fs).error_message(), "not implemented");
  s.Stop();
  // Building a server with an unsuitable endpoint works; it is Start that refuses it.
  DockerServer tcp("tcp://127.0.0.1:0", f.ds.get());
  EXPECT_EQ(tcp.Start().message(), "failed to listen on \"tcp://127.0.0.1:0\": only support unix socket endpoint");
}

// What the node agent's clients read back: a command's own exit status is an
// answer, not a failure; a command that cannot run fails the call; an image
// the engine lacks is answered without one.
TEST(DockerServer, ExecExitStatusAndAbsentImagesAreAnswers) {
  Fixture f;
  std::string sock = f.dir.File("rt.sock");
  DockerServer s("unix://" + sock, f.ds.get());
  ASSERT_TRUE(s.Start().ok());
  auto ch = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
  auto runtime = rt::RuntimeService::NewStub(ch);
  auto images = rt::ImageService::NewStub(ch);
  auto call = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return c;
  };
  // The sandbox is made directly on the service while the questions go through the socket. Both
  // reach the same service, so the server sees what is made here.
  auto sb = Sandbox("web");
  auto sid = f.ds->RunPodSandbox({}, &sb);
  ASSERT_TRUE(sid.ok()) << sid.status().ToString();

  rt::ExecSyncRequest req;
  req.set_container_id(*sid);
  req.add_cmd("false");
  // A time-out past what a deadline holds bounds nothing, and overflows nothing.
  req.set_timeout(std::numeric_limits<int64_t>::max());
  f.engine->SetExecInspect(libdocker::EngineExecDetails{.ExitCode = 3});
  rt::ExecSyncResponse resp;
  grpc::Status st = runtime->ExecSync(call().get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Called on the service itself, the same command returns an error of kind kErrExecExited. The
  // server turns that into a good answer that carries the 3.
  EXPECT_EQ(resp.exit_code(), 3);

  ASSERT_TRUE(f.ds->StopPodSandbox({}, *sid).ok());
  // Cleared so that the exit code of the first call cannot be mistaken for a result of the second.
  resp.Clear();
  st = runtime->ExecSync(call().get(), req, &resp);
  EXPECT_FALSE(st.ok());
  // No command ran this time, so there is no exit status to answer with and the call itself fails.
  EXPECT_EQ(st.error_message(), "container not running (" + *sid + ")");

  rt::ImageStatusRequest ireq;
  ireq.mutable_image()->set_image("unicorv.local/absent:1");
  rt::ImageStatusResponse iresp;
  st = images->ImageStatus(call().get(), ireq, &iresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(iresp.has_image());
  // The same request with the image the fixture put into the engine, to show that has_image also
  // turns true.
  ireq.mutable_image()->set_image(kDefaultSandboxImage);
  st = images->ImageStatus(call().get(), ireq, &iresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(iresp.has_image());
  s.Stop();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::devedaruza
