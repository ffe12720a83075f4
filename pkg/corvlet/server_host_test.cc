/*
 * Checks how the server's host finds pods, containers, logs and streaming URLs, and how building
 * an agent fails on bad input. The log status tests call ValidateContainerLogStatus on hand-made
 * statuses and need no agent. The next ones build agents over files in a temporary directory. The
 * rest use RemoteAgent, which runs a whole agent against a fake runtime behind a real gRPC socket,
 * so a request passes through the pod manager and the runtime client before the fake answers.
 * Where caching matters, a fake clock and a count of the fake's calls show when the runtime was
 * asked again.
 */
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/server_host.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/clock/clock.h"
#include "base/metrics/metrics.h"
#include "base/testing/temp_dir.h"
#include "pkg/api/install/install.h"
#include "pkg/corvlet/apis/cri/testing/fake_runtime_service.h"
#include "pkg/corvlet/apis/cri/testing/grpc_server.h"
#include "pkg/corvlet/cm/container_manager.h"
#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet {
namespace {

// A status with an ID but no state. Its ID differs from those the cases put into terminated
// states, so the ID that comes back shows which field was read.
v1::ContainerStatus Status(const std::string& name) {
  v1::ContainerStatus s;
  s.Name = name;
  s.ContainerID = "docker://current";
  return s;
}

v1::ContainerStateTerminated Ended(const std::string& id) {
  v1::ContainerStateTerminated t;
  t.ContainerID = id;
  return t;
}

TEST(ContainerLogStatus, WhichInstanceOrWhyNone) {
  // Exactly one of `id` and `error` is filled in; an empty `error` means the lookup has to
  // succeed.
  struct Case {
    const char* what;
    v1::ContainerStatus status;
    bool previous;
    std::string id;     // "type://id" when found
    std::string error;  // else
  };
  // Starts from the plain status of container "c" and lets the case change it, so each row shows
  // only what sets it apart.
  auto with = [](auto f) {
    v1::ContainerStatus s = Status("c");
    f(s);
    return s;
  };
  std::vector<Case> cases = {
      {"running", with([](auto& s) { s.State.Running = v1::ContainerStateRunning{}; }), false, "docker://current", ""},
      {"terminated", with([](auto& s) { s.State.Terminated = Ended("docker://done"); }), false, "docker://done", ""},
      {"waiting after a crash", with([](auto& s) {
         // Both fields are set on purpose: the last termination has to win over the waiting
         // reason, so the crashed run's ID is expected and not an error.
         s.State.Waiting = v1::ContainerStateWaiting{.Reason = "CrashLoopBackOff"};
         s.LastTerminationState.Terminated = Ended("docker://crashed");
       }),
       false, "docker://crashed", ""},
      {"previous", with([](auto& s) {
         s.State.Running = v1::ContainerStateRunning{};
         s.LastTerminationState.Terminated = Ended("docker://before");
       }),
       true, "docker://before", ""},
      {"previous of one never ended", with([](auto& s) { s.State.Running = v1::ContainerStateRunning{}; }), true, "",
       "previous terminated container \"c\" in pod \"web\" not found"},
      {"pull failed", with([](auto& s) { s.State.Waiting = v1::ContainerStateWaiting{.Reason = "ErrImagePull"}; }),
       false, "", "container \"c\" in pod \"web\" is waiting to start: image can't be pulled"},
      {"pull backing off",
       with([](auto& s) { s.State.Waiting = v1::ContainerStateWaiting{.Reason = "ImagePullBackOff"}; }), false, "",
       "container \"c\" in pod \"web\" is waiting to start: trying and failing to pull image"},
      {"creating",
       with([](auto& s) { s.State.Waiting = v1::ContainerStateWaiting{.Reason = "ContainerCreating"}; }), false, "",
       "container \"c\" in pod \"web\" is waiting to start: ContainerCreating"},
      {"no state", Status("c"), false, "", "container \"c\" in pod \"web\" is waiting to start - no logs yet"},
      {"another container", Status("other"), false, "", "container \"c\" in pod \"web\" is not available"},
  };
  for (const auto& c : cases) {
    v1::PodStatus st;
    // One status per case, and the lookup is always for "c" in pod "web". The row with a container
    // named "other" therefore finds nothing.
    st.ContainerStatuses = {c.status};
    auto got = ValidateContainerLogStatus("web", st, "c", c.previous);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
      EXPECT_EQ(got->String(), c.id) << c.what;
    } else {
      // ASSERT, not EXPECT: the next line reads the error, which is only there when the lookup
      // failed.
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.status().message(), c.error) << c.what;
    }
  }
  // An init container is found when no ordinary one has the name.
  v1::PodStatus st;
  // The list of ordinary containers stays empty, so the match can only come from the init
  // containers.
  st.InitContainerStatuses = {with([](auto& s) { s.State.Terminated = Ended("docker://init"); })};
  EXPECT_EQ(ValidateContainerLogStatus("web", st, "c", false)->String(), "docker://init");
}

// The statistics summary names the system containers by the container
// manager's cgroups (which its discovery keeps current), the configured
// ones only for an agent without a container manager.
TEST(CorvletHost, SystemCgroupsComeFromTheContainerManager) {
  base::testing::TempDir tmp("corvlet-host");
  const std::string dir = tmp.path();
  // A made-up mount table with one cgroup hierarchy per controller set. The first round writes "40
  // 30 0:40 / <dir>/cg/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct"; the number then goes up, so
  // each mount has its own ID and device.
  std::string mounts;
  int id = 40;
  for (const char* c : {"cpu,cpuacct", "cpuset", "memory"}) {
    std::filesystem::create_directories(dir + "/cg/" + c);
    mounts += fmt::format("{} 30 0:{} / {}/cg/{} rw - cgroup cgroup rw,{}\n", id, id, dir, c, c);
    ++id;
  }
  std::ofstream(dir + "/mountinfo") << mounts;
  // The agent's own process sits at the root of each of the three hierarchies mounted above.
  std::ofstream(dir + "/cgroup") << "3:cpu,cpuacct:/\n2:cpuset:/\n1:memory:/\n";
  // Only the heading, which means a host without swap.
  std::ofstream(dir + "/swaps") << "Filename\tType\tSize\tUsed\tPriority\n";

  CorvletConfiguration config;
  config.RootDirectory = dir + "/root";
  // 60 s in nanoseconds.
  config.SyncFrequency.Duration.nanos = 60'000'000'000;
  // Names that differ from the manager's below, so each expectation shows where its value came
  // from.
  config.RuntimeCgroups = "/configured-engine";
  config.SystemCgroups = "/configured-system";
  NodeOptions node;
  node.NodeName = "node-1";
  node.IPTables.XtablesLock = dir + "/xtables.lock";
  node.KernelMessages = "";
  node.LogDirectory = dir + "/logs/";
  std::stop_source stop;
  // The same configuration builds an agent twice, and the container manager is the only difference
  // between the rounds.
  for (bool with_manager : {false, true}) {
    SCOPED_TRACE(with_manager ? "with a container manager" : "without one");
    CorvletDeps deps;
    if (with_manager) {
      cm::NodeConfig nc;
      nc.RuntimeCgroupsName = "/engine";
      nc.SystemCgroupsName = "/system";
      nc.CorvletCgroupsName = "/agent";
      nc.CgroupsPerQOS = false;
      nc.CgroupRoot = "/";
      // Reads the three files written above in place of the host's own, so the result does not
      // depend on the machine the test runs on.
      auto m = cm::ContainerManager::New(nc, cm::NewHostMachineInfo(dir, dir), false, nullptr,
                                         {.Mountinfo = dir + "/mountinfo", .SelfCgroup = dir + "/cgroup",
                                          .Swaps = dir + "/swaps"});
      ASSERT_TRUE(m.ok()) << m.status().message();
      deps.ContainerManager = std::move(*m);
    }
    auto k = Corvlet::New(config, std::move(deps), node, stop.get_token());
    ASSERT_TRUE(k.ok()) << k.status().message();
    // The host is not started: GetNodeConfig needs neither the collector's housekeeping nor the
    // metrics. It is declared after the agent it refers to, so it is destroyed first.
    CorvletHost host(**k);
    auto names = host.GetNodeConfig();
    EXPECT_EQ(names.RuntimeCgroupsName, with_manager ? "/engine" : "/configured-engine");
    EXPECT_EQ(names.SystemCgroupsName, with_manager ? "/system" : "/configured-system");
    EXPECT_EQ(names.CorvletCgroupsName, with_manager ? "/agent" : "");
  }
  stop.request_stop();
}

// The machine record is read while the agent is built: one that cannot be
// read fails the build with the reason, before any pod source or runtime.
TEST(CorvletHost, NoMachineRecordNoAgent) {
  base::testing::TempDir tmp("corvlet-machine");
  const std::string dir = tmp.path();
  CorvletConfiguration config;
  config.RootDirectory = dir + "/root";
  config.SyncFrequency.Duration.nanos = 60'000'000'000;
  NodeOptions node;
  node.NodeName = "node-1";
  node.IPTables.XtablesLock = dir + "/xtables.lock";
  node.KernelMessages = "";
  node.LogDirectory = dir + "/logs/";
  node.MachineProcRoot = dir + "/proc";  // no meminfo there
  std::stop_source stop;
  // A refused disk threshold is told first, before the machine is read.
  config.LowDiskSpaceThresholdMB = -1;
  // The meminfo file is missing here as well, so getting the disk message proves that the
  // threshold is checked first.
  auto refused = Corvlet::New(config, CorvletDeps{}, node, stop.get_token());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(),
            "failed to initialize disk manager: free disk space should be non-negative. Invalid value -1 for docker "
            "disk space threshold.");
  // A valid threshold lets the same configuration get past the disk check and on to the machine
  // record.
  config.LowDiskSpaceThresholdMB = 256;
  auto k = Corvlet::New(config, CorvletDeps{}, node, stop.get_token());
  ASSERT_FALSE(k.ok());
  // Only the path is looked for, so the test does not depend on how the system words the error.
  EXPECT_NE(k.status().message().find(dir + "/proc/meminfo"), std::string::npos) << k.status().message();
  std::filesystem::create_directories(dir + "/proc");
  // Nothing but this file changes between the failed build and the next one, so its absence was
  // the cause.
  std::ofstream(dir + "/proc/meminfo") << "MemTotal:       2048 kB\n";
  auto again = Corvlet::New(config, CorvletDeps{}, node, stop.get_token());
  ASSERT_TRUE(again.ok()) << again.status().message();
  auto info = (*again)->GetCachedMachineInfo();
  ASSERT_TRUE(info.ok()) << info.status().message();
  // The file counts in units of 1024 bytes, the record in bytes: 2048 kB is 2,097,152.
  EXPECT_EQ(info->MemoryCapacity, 2048u * 1024);
  stop.request_stop();
}

// The manifest URL header is read even with no URL to fetch: a malformed
// one ends the agent's construction with the whole value quoted.
TEST(CorvletHost, MalformedManifestURLHeaderNoAgent) {
  base::testing::TempDir tmp("corvlet-url-header");
  const std::string dir = tmp.path();
  std::filesystem::create_directories(dir + "/proc");
  // A readable machine record, so the build cannot fail for the reason the test above covers.
  std::ofstream(dir + "/proc/meminfo") << "MemTotal:       2048 kB\n";
  CorvletConfiguration config;
  config.RootDirectory = dir + "/root";
  config.SyncFrequency.Duration.nanos = 60'000'000'000;
  // Two colons where one is allowed; the 2 in the expected message is their number, and "a" is the
  // part before the first.
  config.ManifestURLHeader = "a:b:c";
  NodeOptions node;
  node.NodeName = "node-1";
  node.IPTables.XtablesLock = dir + "/xtables.lock";
  node.KernelMessages = "";
  node.LogDirectory = dir + "/logs/";
  node.MachineProcRoot = dir + "/proc";
  std::stop_source stop;
  auto k = Corvlet::New(config, CorvletDeps{}, node, stop.get_token());
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.status().message(), "manifest-url-header must have a single ':' key-value separator, got 2 for header \"a\"");
  stop.request_stop();
}


// An agent over a fake remote runtime (one that hands out streaming URLs)
// running the pod web_default, UID u1, in sandbox sb-1 with its container
// app (c1); the pod manager holds that static pod, whose spec asks for a
// terminal for app, and its mirror pod m1.
class RemoteAgent {
 public:
  RemoteAgent() : tmp_("corvlet-remote") {
    // Registers the API types before an agent is built that works with them.
    api::install::InstallDefault();
    const std::string dir = tmp_.path();
    namespace rt = ::runtime;
    // The fakes sit behind a real gRPC server on a Unix socket, so the agent's own client code is
    // part of what is tested. The server is given their addresses, so they have to outlive it;
    // they are declared before it and thus destroyed after it.
    auto server = apis::cri::testing::GrpcServer::Start(dir + "/runtime.sock", &runtime, &images_);
    // EXPECT and not ASSERT, which returns from the function and cannot be used in a constructor.
    // The failure shows up as a null server_, and ok() reports it to the test.
    EXPECT_TRUE(server.ok()) << server.status().ToString();
    if (server.ok()) server_ = std::move(*server);
    // The sandbox stands for the pod in the runtime's listing. Its name, namespace and UID are the
    // ones the requests in the tests below use.
    rt::PodSandboxStatus sandbox;
    sandbox.set_id("sb-1");
    sandbox.set_state(rt::SANDBOX_READY);
    sandbox.mutable_metadata()->set_uid("u1");
    sandbox.mutable_metadata()->set_name("web");
    sandbox.mutable_metadata()->set_namespace_("default");
    (*sandbox.mutable_labels())["io.corvane.pod.uid"] = "u1";
    runtime.AddSandbox(sandbox);
    // The labels tie the container to its pod and give the name "app" that requests ask for; "c1"
    // is the ID that comes back in URLs and statistics.
    rt::ContainerStatus app;
    app.set_id("c1");
    app.set_state(rt::CONTAINER_RUNNING);
    app.mutable_metadata()->set_name("app");
    app.mutable_image()->set_image("busybox");
    (*app.mutable_labels())["io.corvane.pod.uid"] = "u1";
    (*app.mutable_labels())["io.corvane.pod.name"] = "web";
    (*app.mutable_labels())["io.corvane.pod.namespace"] = "default";
    (*app.mutable_labels())["io.corvane.container.name"] = "app";
    runtime.AddContainer("sb-1", app);
    // The collector knows the container by its cgroup.
    std::filesystem::create_directories(dir + "/cgroup/memory/c1");

    CorvletConfiguration config;
    config.RootDirectory = dir + "/root";
    config.SyncFrequency.Duration.nanos = 60'000'000'000;
    NodeOptions node;
    node.NodeName = "node";
    node.IPTables.XtablesLock = dir + "/xtables.lock";
    node.KernelMessages = "";
    node.LogDirectory = dir + "/logs/";
    // The collector reads this directory tree and not the host's, and finds the c1 made above as
    // the cgroup "/c1".
    node.CgroupfsRoot = dir + "/cgroup";
    PodRuntimeOptions o;
    // Selects the runtime behind the socket, the kind that answers exec, attach and port
    // forwarding with URLs.
    o.Remote = true;
    o.RuntimeEndpoint = "unix://" + dir + "/runtime.sock";
    o.CgroupDriver = "cgroupfs";
    o.RootDirectory = dir + "/root";
    o.PodLogsRoot = dir + "/pod-logs";
    o.ContainerLogsDir = dir + "/container-logs";
    o.ProcSys = dir + "/proc-sys";
    o.Modprobe = "/bin/false";
    o.NodeName = "node";
    o.NodeIP = "10.0.0.1";
    o.ResolverConfig = "";
    std::filesystem::create_directories(dir + "/proc-sys/net/bridge");
    std::ofstream(dir + "/proc-sys/net/bridge/bridge-nf-call-iptables") << "0";
    node.Runtime = o;
    auto k = Corvlet::New(config, CorvletDeps{}, node, stop_.get_token());
    EXPECT_TRUE(k.ok()) << k.status().message();
    // agent_ stays null, so ok() is false and the test stops before it uses the agent.
    if (!k.ok()) return;
    agent_ = std::move(*k);
    auto static_pod = std::make_shared<v1::Pod>();
    static_pod->ObjectMeta.Name = "web";
    static_pod->ObjectMeta.Namespace = "default";
    static_pod->ObjectMeta.UID = "u1";
    // Marks the pod as read from a file, which makes it a static pod; without it the pod manager
    // would not treat the two pods below as a pair.
    static_pod->ObjectMeta.Annotations[types::kConfigSourceAnnotationKey] = types::kFileSource;
    v1::Container spec;
    spec.Name = "app";
    spec.Image = "busybox";
    // The streaming test sends attach requests without a terminal; this setting is what has to
    // win.
    spec.TTY = true;
    static_pod->Spec.Containers.push_back(spec);
    // Copied once the static pod is complete, then given a UID and a mirror annotation of its own.
    // The shared name and namespace are what link the two.
    auto mirror = std::make_shared<v1::Pod>(*static_pod);
    mirror->ObjectMeta.UID = "m1";
    mirror->ObjectMeta.Annotations[types::kConfigMirrorAnnotationKey] = "hash";
    agent_->PodManager().AddPod(static_pod);
    agent_->PodManager().AddPod(mirror);
  }
  // Asks the agent's background work to stop before any member is destroyed. The agent, declared
  // last, goes first, then the server it talks to, then the fakes.
  ~RemoteAgent() { stop_.request_stop(); }

  // To be asserted first in each test: agent() dereferences a pointer that is null when the
  // construction failed.
  bool ok() const { return server_ && agent_; }
  Corvlet& agent() { return *agent_; }

  // Public, so tests can set results and look at the calls the fake received.
  apis::cri::testing::FakeRuntimeService runtime;

 private:
  base::testing::TempDir tmp_;
  apis::cri::testing::FakeImageService images_;
  std::unique_ptr<apis::cri::testing::GrpcServer> server_;
  std::stop_source stop_;
  std::unique_ptr<Corvlet> agent_;
};

// A container's statistics are found through the runtime cache: by the
// pod's full name, by its UID or by its mirror pod's UID; a burst of
// requests lists the runtime once, and a listing more than 2 s old is
// taken again.
TEST(CorvletHost, ContainerInfoFindsTheContainerInTheRuntimeCache) {
  RemoteAgent a;
  ASSERT_TRUE(a.ok());
  // Time moves only by Step, so the age of the cached listing does not depend on how fast the test
  // runs.
  base::clock::FakeClock clock;
  CorvletHost host(a.agent(), &clock);
  // Counts the sandbox listings the fake has received; one listing of the pods makes one such
  // call.
  auto listings = [&a] {
    auto calls = a.runtime.Calls();
    return std::count(calls.begin(), calls.end(), "ListPodSandbox");
  };
  // Building the agent may have listed pods too, so the expectations compare against this number
  // and not against zero.
  const auto before = listings();
  struct Case {
    const char* what;
    std::string full_name, uid, container;
    bool found;
  };
  // A name or a UID is given, never both, so each way of finding the pod is tried by itself. The
  // last two rows miss at different levels, the container and the pod, and must give the same
  // error.
  for (const auto& c : std::vector<Case>{
           {"by full name", "web_default", "", "app", true},
           {"by UID", "", "u1", "app", true},
           {"by the mirror pod's UID", "", "m1", "app", true},
           {"a container the pod lacks", "web_default", "", "db", false},
           {"a pod that does not run", "", "u2", "app", false},
       }) {
    auto got = host.GetContainerInfo(c.full_name, c.uid, c.container, {});
    if (c.found) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
      EXPECT_EQ(got->Ref.Name, "/c1") << c.what;
    } else {
      EXPECT_TRUE(base::Is(got.status(), server::stats::kErrContainerNotFound)) << c.what << ": "
                                                                                << got.status().message();
    }
  }
  // Five requests, two of them misses, and one listing: a miss does not make the cache ask again.
  EXPECT_EQ(listings() - before, 1) << "one listing for the burst";
  // Three seconds is past the 2 s limit, so the next request has to list once more.
  clock.Step(std::chrono::seconds(3));
  EXPECT_TRUE(host.GetContainerInfo("web_default", "", "app", {}).ok());
  EXPECT_EQ(listings() - before, 2) << "a listing more than 2 s old is taken again";
}

// The running-pods metrics come from the runtime cache: two scrapes in a
// row list the runtime once.
TEST(CorvletHost, RunningPodMetricsComeFromTheRuntimeCache) {
  RemoteAgent a;
  ASSERT_TRUE(a.ok());
  base::clock::FakeClock clock;
  CorvletHost host(a.agent(), &clock);
  std::stop_source stop;
  // Registers the running-pods callback, without which the two gauges would not follow this host's
  // cache.
  host.Start(stop.get_token());
  auto listings = [&a] {
    auto calls = a.runtime.Calls();
    return std::count(calls.begin(), calls.end(), "ListPodSandbox");
  };
  const auto before = listings();
  for (int i = 0; i < 2; ++i) {
    // The registry is shared by the whole process, so what is read here comes from whichever host
    // is registered. The host's destructor withdraws it, which keeps this test from affecting
    // later ones.
    const std::string text = base::metrics::DefaultRegistry().TextExposition();
    // The line break is part of the text looked for, so a count of 10 or 12 does not pass as 1.
    EXPECT_NE(text.find("corvlet_running_pod_count 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("corvlet_running_container_count 1\n"), std::string::npos) << text;
  }
  EXPECT_EQ(listings() - before, 1) << "one listing for both scrapes";
  stop.request_stop();
}

// With a runtime that hands out streaming URLs, exec, attach and port
// forwarding find the running container or pod (a mirror pod's UID stands
// for its static pod) and answer the runtime's URL, or say what is missing.
TEST(CorvletHost, StreamingURLsOfTheRuntime) {
  RemoteAgent a;
  ASSERT_TRUE(a.ok());
  CorvletHost host(a.agent(), nullptr);
  // No terminal is asked for, though the pod's spec wants one; the check after the loop relies on
  // that difference.
  const server::StreamOptions no_tty{.Stdin = true, .Stdout = true, .Stderr = false, .TTY = false};
  struct Case {
    const char* what;
    std::function<server::StreamURL()> call;
    // A filled `error` means the call has to fail with exactly that text; otherwise `url` is
    // expected.
    std::string url, error;
  };
  // The end of each URL shows what the runtime was asked for: container c1 for exec and attach,
  // sandbox sb-1 for port forwarding, which concerns the whole pod. The calls are stored as
  // functions, so each runs only when the loop reaches it.
  const std::vector<Case> cases = {
      {"exec by full name", [&] { return host.GetExec("web_default", "", "app", {"sh"}, no_tty); },
       "http://127.0.0.1/exec/c1", ""},
      {"exec by the mirror pod's UID", [&] { return host.GetExec("", "m1", "app", {"sh"}, no_tty); },
       "http://127.0.0.1/exec/c1", ""},
      {"exec in a container the pod lacks", [&] { return host.GetExec("web_default", "", "db", {"sh"}, no_tty); },
       "", "container not found (\"db\")"},
      {"attach", [&] { return host.GetAttach("web_default", "u1", "app", no_tty); }, "http://127.0.0.1/attach/c1",
       ""},
      {"attach to a container the pod lacks", [&] { return host.GetAttach("web_default", "", "db", no_tty); }, "",
       "container db not found in pod web_default"},
      {"attach with another pod's UID", [&] { return host.GetAttach("web_default", "u9", "app", no_tty); }, "",
       "pod web_default not found"},
      {"port forward", [&] { return host.GetPortForward("web", "default", "u1", {{80}}); },
       "http://127.0.0.1/portforward/sb-1", ""},
      {"port forward with the mirror pod's UID", [&] { return host.GetPortForward("web", "default", "m1", {{80}}); },
       "http://127.0.0.1/portforward/sb-1", ""},
      {"port forward to a pod that does not run", [&] { return host.GetPortForward("db", "default", "u1", {{80}}); },
       "", "pod not found (\"db_default\")"},
  };
  for (const auto& c : cases) {
    auto got = c.call();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.status().message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    // An ok answer without a URL means the agent streams by itself. The placeholder makes that
    // case fail with a readable message.
    EXPECT_EQ(got->value_or("<none>"), c.url) << c.what;
  }

  // The container's own terminal setting decides, not the request's.
  ASSERT_TRUE(host.GetAttach("web_default", "", "app", no_tty).ok());
  // The request as the fake runtime received it, which shows what the host passed on and not just
  // what it answered.
  auto sent = a.runtime.LastAttach();
  EXPECT_EQ(sent.container_id(), "c1");
  EXPECT_TRUE(sent.tty()) << "the spec asks for a terminal";
  // Apart from the terminal, the request's own choices are passed through.
  EXPECT_TRUE(sent.stdin());
}

// The logs' container is looked up through the pod's full name, and its
// status is the one the agent keeps, under the mirror pod's UID for a
// static pod, before the pod record's.
TEST(CorvletHost, ContainerLogsFindThePodAndTheAgentsStatus) {
  RemoteAgent a;
  ASSERT_TRUE(a.ok());
  CorvletHost host(a.agent(), nullptr);
  auto web = a.agent().PodManager().GetPodByName("default", "web");
  ASSERT_TRUE(web);
  // Kept only in the status manager. The pod record itself has no container statuses, so if the
  // lookup fell back to it the answer would be "not available" and not the failed image pull.
  v1::ContainerStatus pulling;
  pulling.Name = "app";
  pulling.State.Waiting.emplace().Reason = "ErrImagePull";
  v1::PodStatus kept;
  kept.ContainerStatuses.push_back(pulling);
  // Called with the static pod, while the host later asks under the mirror pod's UID m1. The last
  // row passes only if both lead to the same entry.
  a.agent().StatusManager().SetPodStatus(*web, kept);
  // The host puts its own words in front of the parser's message, so the name appears twice.
  auto unparsable = [](const std::string& n) {
    return "unable to parse pod full name \"" + n + "\": failed to parse the pod full name \"" + n + "\"";
  };
  struct Case {
    std::string full_name, error;
  };
  // The first three names do not have the form "name_namespace": no separator, one too many, and
  // an empty name. The fourth is well formed but names no pod; only the fifth gets as far as the
  // container's status.
  for (const auto& c : std::vector<Case>{
           {"web", unparsable("web")},
           {"web_default_x", unparsable("web_default_x")},
           {"_default", unparsable("_default")},
           {"db_default", "pod \"db\" cannot be found - no logs available"},
           {"web_default", "container \"app\" in pod \"web\" is waiting to start: image can't be pulled"},
       }) {
    // Uses the same lookup as GetCorvletContainerLogs but needs no writers, which makes the errors
    // easy to reach.
    auto got = host.PrepareCorvletContainerLogs(c.full_name, "app", {});
    ASSERT_FALSE(got.ok()) << c.full_name;
    EXPECT_EQ(got.status().message(), c.error) << c.full_name;
  }
}

// A one-shot command runs in the running container the pod names and
// answers its output; a command that fails answers its error, and a
// container the pod lacks is said to be missing.
TEST(CorvletHost, RunInContainerAnswersTheOutputOrWhyNot) {
  RemoteAgent a;
  ASSERT_TRUE(a.ok());
  CorvletHost host(a.agent(), nullptr);
  struct Case {
    const char* what;
    std::string container, out;
    int exit_code;
    std::string want, error;
  };
  for (const auto& c : std::vector<Case>{
           {"a command that succeeds", "app", "hello\n", 0, "hello\n", ""},
           {"a command that fails", "app", "", 2, "", "command 'ls /none' exited with 2: no such file"},
           {"a container the pod lacks", "db", "", 0, "", "container not found (\"db\")"},
       }) {
    // Sets what the fake will answer; no command is really run. In the last row it goes unused,
    // because the container lookup fails first.
    a.runtime.SetExecResult(c.out, c.exit_code ? "no such file" : "", c.exit_code);
    // The command is the same in each row; its words come back in the error as 'ls /none', next to
    // the exit code 2 and the error output.
    auto got = host.RunInContainer("web_default", "", c.container, {"ls", "/none"});
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.status().message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
