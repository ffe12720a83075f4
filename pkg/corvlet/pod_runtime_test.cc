// The pods' runtime over the in-memory engine, through the real shim socket:
// a pod converges to Running, its removal stops it, and a failed start
// leaves nothing running.
#include "pkg/corvlet/pod_runtime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "base/testing/held_port.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/apis/cri/testing/fake_runtime_service.h"
#include "pkg/corvlet/apis/cri/testing/grpc_server.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/devedaruza/libdocker/fake_client.h"
#include "pkg/corvlet/metrics/metrics.h"
#include "pkg/corvlet/pod_admission.h"
#include "pkg/api/install/install.h"
#include "pkg/corvlet/cm/container_manager.h"
#include "pkg/corvlet/testing/fake_recorder.h"
#include "pkg/util/bandwidth/shaper.h"

namespace unicorv::pkg::corvlet {
namespace {

using namespace std::chrono_literals;

// The probes read the statuses the syncs wrote; readiness is dropped.
class HeldStatuses final : public prober::StatusProvider {
 public:
  explicit HeldStatuses(std::function<std::optional<v1::PodStatus>(const std::string&)> get) : get_(std::move(get)) {}
  std::optional<v1::PodStatus> GetPodStatus(const std::string& uid) override { return get_(uid); }
  void SetContainerReadiness(const std::string&, const std::string&, bool) override {}

 private:
  std::function<std::optional<v1::PodStatus>(const std::string&)> get_;
};

// The status manager's store as the tests hold it.
class FuncStatuses final : public status::StatusStore {
 public:
  std::function<std::optional<v1::PodStatus>(const std::string&)> get;
  std::function<void(const v1::Pod&, const v1::PodStatus&)> set;
  std::optional<v1::PodStatus> GetPodStatus(const std::string& uid) const override { return get(uid); }
  void SetPodStatus(const v1::Pod& pod, const v1::PodStatus& s) override { set(pod, s); }
};

class PodRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { api::install::InstallDefault(); }
  PodRuntimeOptions Options() {
    PodRuntimeOptions o;
    o.DockerEndpoint = "fake://";
    o.RuntimeEndpoint = "unix://" + dir_.File("run/devedaruza.sock");
    o.ShimRootDirectory = dir_.File("devedaruza");
    o.SeccompProfileRoot = dir_.File("seccomp");
    o.CgroupDriver = "cgroupfs";
    o.RootDirectory = dir_.File("root");
    o.PodLogsRoot = dir_.File("pod-logs");
    o.ContainerLogsDir = dir_.File("container-logs");
    o.ProcSys = dir_.File("proc-sys");  // the no-op network plug-in's
    o.Modprobe = "/bin/false";
    o.NodeName = "node";
    o.NodeIP = "10.0.0.1";
    o.ResolverConfig = "";
    return o;
  }
  PodRuntimeDeps Deps() {
    PodRuntimeDeps d;
    d.Recorder = recorder_;
    d.Pods = &pods_;
    d.Allowed.AllowPrivileged = false;
    store_.get = [this](const std::string& uid) -> std::optional<v1::PodStatus> {
      base::MutexLock l(mu_);
      auto it = statuses_.find(uid);
      if (it == statuses_.end()) return std::nullopt;
      return it->second;
    };
    store_.set = [this](const v1::Pod& pod, const v1::PodStatus& s) {
      base::MutexLock l(mu_);
      // As the status manager: the first status dates the pod's start.
      auto& held = statuses_[pod.ObjectMeta.UID];
      std::optional<machinery::apis::meta::v1::Time> start = held.StartTime;
      held = s;
      if (!held.StartTime) held.StartTime = start ? *start : machinery::apis::meta::v1::Now();
    };
    d.TerminatePod = [this](const v1::Pod& pod) {
      base::MutexLock l(mu_);
      terminated_.push_back(pod.ObjectMeta.UID);
    };
    d.SourcesReady = [this] { return sources_ready_.load(); };
    d.Statuses = &store_;
    d.ProbeStatus = std::make_shared<HeldStatuses>(store_.get);
    d.RuntimeHealthy = [this] { return runtime_healthy_.load(); };
    return d;
  }
  std::optional<v1::PodStatus> Status(const std::string& uid) {
    base::MutexLock l(mu_);
    auto it = statuses_.find(uid);
    if (it == statuses_.end()) return std::nullopt;
    return it->second;
  }
  static pod::PodPtr MakePod(const std::string& uid) {
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = "web";
    p->ObjectMeta.Namespace = "default";
    p->ObjectMeta.UID = uid;
    p->Spec.NodeName = "node";
    p->Spec.RestartPolicy = "Always";
    p->Spec.DNSPolicy = "Default";
    p->Spec.Containers.push_back(v1::Container{.Name = "app", .Image = "busybox:1.35"});
    p->Spec.Containers[0].ImagePullPolicy = "IfNotPresent";
    return p;
  }
  template <typename F>
  void WaitFor(const char* what, F f) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!f()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
      std::this_thread::sleep_for(20ms);
    }
  }

  base::testing::TempDir dir_{"pod-runtime"};
  std::shared_ptr<testing::FakeRecorder> recorder_ = std::make_shared<testing::FakeRecorder>();
  pod::Manager pods_{pod::NewBasicMirrorClient(nullptr), {}};
  base::Mutex mu_;
  FuncStatuses store_;
  std::map<std::string, v1::PodStatus> statuses_;
  std::vector<std::string> terminated_;  // pods whose status was terminated
  std::atomic<bool> sources_ready_{true};
  std::atomic<bool> runtime_healthy_{true};
};

TEST_F(PodRuntimeTest, PodRunsAndGoesWithItsRemoval) {
  base::testing::ScopedVerbosity verbose(2);
  base::testing::LogCapture log;
  auto r = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  std::stop_source stop;
  (*r)->Start(stop.get_token());
  auto pod = MakePod("uid-1");
  pods_.AddPod(pod);
  (*r)->SyncPod(pod, types::SyncPodType::Create);
  WaitFor("the pod Running", [&] {
    auto s = Status("uid-1");
    return s && s->Phase == "Running" && !s->ContainerStatuses.empty() && s->ContainerStatuses[0].State.Running &&
           s->ContainerStatuses[0].Ready;
  });
  EXPECT_FALSE((*r)->PodResourcesAreReclaimed(*pod, *Status("uid-1")));
  // The lifecycle event that woke the sync is shown in its source form.
  EXPECT_TRUE(log.WaitForMatch(
      [](const std::string& l) {
        return l.starts_with("SyncLoop (PLEG): ") &&
               l.find(", event: &pleg.PodLifecycleEvent{ID:\"uid-1\", Type:\"ContainerStarted\", Data:\"") !=
                   std::string::npos;
      },
      30s));

  pods_.DeletePod(pod);
  // A source not heard from yet may still want the pod: it keeps running.
  sources_ready_ = false;
  base::Status refused = (*r)->RemovePod(pod);
  EXPECT_TRUE(refused.code() == base::Code::kUnavailable) << refused.ToString();
  EXPECT_EQ(refused.message(), "skipping delete because sources aren't ready yet");
  auto still = (*r)->Runtime()->GetPods(false);
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(container::FindPodByID(*still, "uid-1").IsEmpty());
  EXPECT_EQ((*r)->RemovePod(nullptr).message(), "deletePod does not allow nil pod");

  sources_ready_ = true;
  EXPECT_TRUE((*r)->RemovePod(pod).ok());
  // A sync still under way may start the pod again: housekeeping, which the
  // main loop runs every 2 s, kills it again.
  WaitFor("nothing of the pod running", [&] {
    EXPECT_TRUE((*r)->Housekeeping(pods_.GetPods()).ok());
    auto running = (*r)->Runtime()->GetPods(false);
    // The runtime's view decides: no API status is left to say otherwise.
    return running.ok() && running->empty() && (*r)->PodResourcesAreReclaimed(*pod, v1::PodStatus{});
  });
  base::Status never = (*r)->RemovePod(MakePod("uid-never-ran"));
  EXPECT_TRUE(never.code() == base::Code::kNotFound) << never.ToString();
  stop.request_stop();
  (*r)->Stop();
}

// Handlers added after the active deadline's: a sync-loop handler makes a
// pod due on the tick with no one queueing it, and a sync handler that
// evicts a pod gives it a Failed status with its reason.
TEST_F(PodRuntimeTest, AddedSyncHandlersAreAsked) {
  struct Due final : lifecycle::PodSyncLoopHandler {
    bool ShouldSync(const v1::Pod& pod) override { return pod.ObjectMeta.UID == "uid-due"; }
  };
  struct Evict final : lifecycle::PodSyncHandler {
    lifecycle::ShouldEvictResponse ShouldEvict(const v1::Pod& pod) override {
      if (pod.ObjectMeta.UID != "uid-evicted") return {};
      return {.Evict = true, .Reason = "NodeDraining", .Message = "the node is being drained"};
    }
  };
  auto r = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  (*r)->AddPodSyncLoopHandler(std::make_shared<Due>());
  (*r)->AddPodSyncHandler(std::make_shared<Evict>());
  std::stop_source stop;
  (*r)->Start(stop.get_token());
  auto evicted = MakePod("uid-evicted");
  pods_.AddPod(evicted);
  (*r)->SyncPod(evicted, types::SyncPodType::Create);
  WaitFor("the evicted pod's status", [&] { return Status("uid-evicted").has_value(); });
  EXPECT_EQ(Status("uid-evicted")->Phase, "Failed");
  EXPECT_EQ(Status("uid-evicted")->Reason, "NodeDraining");
  EXPECT_EQ(Status("uid-evicted")->Message, "the node is being drained");
  auto due = MakePod("uid-due");
  pods_.AddPod(due);
  WaitFor("the due pod synced by the tick", [&] { return Status("uid-due").has_value(); });
  EXPECT_NE(Status("uid-due")->Phase, "Failed");
  stop.request_stop();
  (*r)->Stop();
}

// The in-process runtime says where it serves before it starts serving.
TEST_F(PodRuntimeTest, TheShimsServerStartIsLogged) {
  const int verbosity = base::Verbosity();
  base::SetVerbosity(5);
  base::testing::LogCapture log;
  auto r = PodRuntime::New(Options(), Deps());
  base::SetVerbosity(verbosity);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  const std::string endpoint = "\"unix://" + dir_.File("run/devedaruza.sock") + "\"";
  EXPECT_TRUE(log.Has("RemoteRuntimeEndpoint: " + endpoint + ", RemoteImageEndpoint: " + endpoint));
  EXPECT_TRUE(log.Has("Starting the GRPC server for the docker CRI shim."));
  (*r)->Stop();
}

// While the agent reports the pods' network not ready, a pod's sync stops
// before anything of it is made.
TEST_F(PodRuntimeTest, ANetworkNotReadyStopsThePodsSync) {
  PodRuntimeDeps d = Deps();
  d.NetworkErrors = [] { return std::vector<std::string>{"network plugin is not ready"}; };
  auto r = PodRuntime::New(Options(), std::move(d));
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  auto pod = MakePod("uid-net");
  pods_.AddPod(pod);
  podworkers::SyncPodOptions o{
      .Pod = pod, .UpdateType = types::SyncPodType::Create, .PodStatus = std::make_shared<container::PodStatus>()};
  EXPECT_EQ((*r)->SyncNow(o).message(), "network is not ready: [network plugin is not ready]");
  auto made = (*r)->Runtime()->GetPods(true);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made->empty());
  (*r)->Stop();
}

// A pod asking for bandwidth limits where nothing shapes them (the shim's
// plug-in leaves that to the agent, which has no shaper) is told so at
// its sync, which still succeeds.
TEST_F(PodRuntimeTest, BandwidthLimitsNothingShapesAreReported) {
  auto r = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  auto pod = std::make_shared<v1::Pod>(*MakePod("uid-bw"));
  pod->ObjectMeta.Annotations["corvane.internal/ingress-bandwidth"] = "1M";
  pods_.AddPod(pod);
  podworkers::SyncPodOptions o{
      .Pod = pod, .UpdateType = types::SyncPodType::Create, .PodStatus = std::make_shared<container::PodStatus>()};
  base::Status st = (*r)->SyncNow(o);
  EXPECT_TRUE(st.ok()) << st.ToString();
  const std::string told = "Warning NilShaper Pod requests bandwidth shaping, but the shaper is undefined";
  EXPECT_NE(std::find(recorder_->events.begin(), recorder_->events.end(), told), recorder_->events.end());
  (*r)->Stop();
}

// The ranges the shaper limits, held in memory.
class HeldShaper final : public util::bandwidth::BandwidthShaper {
 public:
  explicit HeldShaper(std::set<std::string> cidrs) : cidrs_(std::move(cidrs)) {}
  base::Result<std::vector<std::string>> GetCIDRs() override {
    base::MutexLock l(mu_);
    return std::vector<std::string>(cidrs_.begin(), cidrs_.end());
  }
  base::Status Limit(const std::string& cidr, const std::optional<machinery::api::resource::Quantity>&,
                     const std::optional<machinery::api::resource::Quantity>&) override {
    base::MutexLock l(mu_);
    cidrs_.insert(cidr);
    return base::OkStatus();
  }
  base::Status ReconcileCIDR(const std::string& cidr, const std::optional<machinery::api::resource::Quantity>& up,
                             const std::optional<machinery::api::resource::Quantity>& down) override {
    return Limit(cidr, up, down);
  }
  base::Status ReconcileInterface() override { return base::OkStatus(); }
  base::Status Reset(const std::string& cidr) override {
    base::MutexLock l(mu_);
    cidrs_.erase(cidr);
    return base::OkStatus();
  }
  std::set<std::string> CIDRs() {
    base::MutexLock l(mu_);
    return cidrs_;
  }

 private:
  base::Mutex mu_;
  std::set<std::string> cidrs_ GUARDED_BY(mu_);
};

// A limited pod the status manager holds nothing for (the agent restarted,
// its record is stale) keeps its limits while the runtime runs it; a range
// of no running pod goes. Which pods run is the runtime's answer, not the
// record's.
TEST_F(PodRuntimeTest, BandwidthCleanupAsksTheRuntimeAboutPodsWithoutStatus) {
  auto shaper = std::make_shared<HeldShaper>(std::set<std::string>{"10.9.9.9/32"});
  PodRuntimeDeps d = Deps();
  d.Shaper = shaper;
  auto r = PodRuntime::New(Options(), std::move(d));
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  auto pod = std::make_shared<v1::Pod>(*MakePod("uid-bw-clean"));
  pod->ObjectMeta.Annotations["corvane.internal/ingress-bandwidth"] = "1M";
  pods_.AddPod(pod);
  podworkers::SyncPodOptions o{
      .Pod = pod, .UpdateType = types::SyncPodType::Create, .PodStatus = std::make_shared<container::PodStatus>()};
  ASSERT_TRUE((*r)->SyncNow(o).ok());
  auto running = (*r)->Runtime()->GetPodStatus("uid-bw-clean", "web", "default");
  ASSERT_TRUE(running.ok()) << running.status().ToString();
  const std::string ip = (*running)->IP;
  ASSERT_FALSE(ip.empty());
  ASSERT_TRUE(shaper->Limit(ip + "/32", std::nullopt, std::nullopt).ok());
  {
    base::MutexLock l(mu_);
    statuses_.clear();
  }
  // The record as the API server last had it: not running yet.
  pod->Status = v1::PodStatus{.Phase = "Pending"};
  ASSERT_TRUE((*r)->CleanupBandwidthLimits({*pod}).ok());
  EXPECT_EQ(shaper->CIDRs(), std::set<std::string>{ip + "/32"});

  // A record that still says running, of a pod the runtime does not run:
  // its range goes.
  auto gone = std::make_shared<v1::Pod>(*MakePod("uid-bw-gone"));
  gone->ObjectMeta.Name = "gone";
  gone->ObjectMeta.Annotations["corvane.internal/ingress-bandwidth"] = "1M";
  gone->Status = v1::PodStatus{.Phase = "Running", .PodIP = "10.9.9.9"};
  ASSERT_TRUE(shaper->Limit("10.9.9.9/32", std::nullopt, std::nullopt).ok());
  ASSERT_TRUE((*r)->CleanupBandwidthLimits({*pod, *gone}).ok());
  EXPECT_EQ(shaper->CIDRs(), std::set<std::string>{ip + "/32"});
  (*r)->Stop();
}

// Housekeeping kills what no pod wants, and the restart back-off forgets
// containers quiet for twice its longest delay.
TEST_F(PodRuntimeTest, HousekeepingKillsWhatNoPodWants) {
  base::clock::FakeClock clock;
  auto d = Deps();
  d.BackoffClock = &clock;
  auto r = PodRuntime::New(Options(), std::move(d));
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  (*r)->Start({});
  auto pod = MakePod("uid-2");
  pods_.AddPod(pod);
  (*r)->SyncPod(pod, types::SyncPodType::Create);
  WaitFor("the pod Running", [&] {
    auto s = Status("uid-2");
    return s && s->Phase == "Running";
  });
  auto& backoff = (*r)->RestartBackoff();
  backoff.Next("quiet", clock.Now());
  clock.Step(std::chrono::seconds(500));
  backoff.Next("recent", clock.Now());
  clock.Step(std::chrono::seconds(101));
  pods_.DeletePod(pod);
  EXPECT_TRUE((*r)->Housekeeping(pods_.GetPods()).ok());
  WaitFor("the orphan killed", [&] {
    auto running = (*r)->Runtime()->GetPods(false);
    return running.ok() && running->empty();
  });
  EXPECT_EQ(backoff.Get("quiet"), base::clock::Duration::zero());
  EXPECT_EQ(backoff.Get("recent"), std::chrono::seconds(10));
}

TEST_F(PodRuntimeTest, FailedConstructionIsAnErrorAndLeavesNothing) {
  auto o = Options();
  o.DockerEndpoint = "tcp://127.0.0.1:1";
  EXPECT_FALSE(PodRuntime::New(o, Deps()).ok()) << "only local engines";
  // The socket fails after the shim has started its checks.
  o = Options();
  o.RuntimeEndpoint = "tcp://127.0.0.1:1";
  EXPECT_FALSE(PodRuntime::New(o, Deps()).ok()) << "only unix sockets";
  // A later construction on the same paths works: nothing was left behind.
  auto again = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(again.ok()) << again.status().ToString();
}

// The container manager is told where the images live, so the capacity it
// reports counts the same image file system as the reclaim.
TEST_F(PodRuntimeTest, TheContainerManagerLearnsTheImagesDirectory) {
  struct RecordingMachine final : cm::MachineInfoProvider {
    base::Result<Machine> MachineInfo() override { return Machine{.NumCores = 1, .MemoryCapacity = 1 << 30}; }
    base::Result<cm::FsCapacity> RootFsInfo() override { return cm::FsCapacity{}; }
    base::Result<cm::FsCapacity> ImagesFsInfo() override { return cm::FsCapacity{}; }
    base::Result<bool> HasDedicatedImageFs() override { return false; }
    void SetImagesDir(const std::string& dir) override { images = dir; }
    std::string images;
  };
  // Hierarchies of the test's own; no swap.
  cm::HostFiles files{.Mountinfo = dir_.File("mountinfo"), .SelfCgroup = dir_.File("cgroup"), .Swaps = dir_.File("swaps")};
  std::ofstream(files.Mountinfo) << "40 30 0:40 / " << dir_.File("cg") << " rw - cgroup cgroup rw,memory\n";
  std::ofstream(files.SelfCgroup) << "1:memory:/\n";
  std::ofstream(files.Swaps) << "Filename\tType\tSize\tUsed\tPriority\n";
  auto machine = std::make_shared<RecordingMachine>();
  cm::NodeConfig config;
  config.CgroupsPerQOS = false;
  auto containers = cm::ContainerManager::New(config, machine, false, nullptr, files);
  ASSERT_TRUE(containers.ok()) << containers.status().ToString();
  auto o = Options();
  o.ImagesDirectory = dir_.File("images");
  auto d = Deps();
  d.Containers = std::move(*containers);
  auto r = PodRuntime::New(o, std::move(d));
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(machine->images, dir_.File("images"));
}

// An external runtime: the agent's own shim, served on a socket of the
// test, is reached only through that socket.
TEST_F(PodRuntimeTest, RemoteRuntimeOverItsSocket) {
  auto engine = devedaruza::libdocker::ConnectToDocker("fake://", 2min, 1min);
  ASSERT_TRUE(engine.ok()) << engine.status().ToString();
  devedaruza::DockerServiceOptions so;
  so.root_directory = dir_.File("external");
  so.seccomp_profile_root = dir_.File("external-seccomp");
  so.noop.sysctl = ::unicorv::pkg::util::sysctl::New(dir_.File("proc-sys"));
  so.noop.modprobe = "/bin/false";
  so.manage_engine_processes = false;  // never the host's engine
  if (!so.oom_score_adj_floor) so.oom_score_adj_floor = INT64_MIN;
  auto service = devedaruza::DockerService::New(*engine, so);
  ASSERT_TRUE(service.ok()) << service.status().ToString();
  ASSERT_TRUE((*service)->Start().ok());
  const std::string endpoint = "unix://" + dir_.File("external.sock");
  devedaruza::DockerServer server(endpoint, service->get());
  ASSERT_TRUE(server.Start().ok());

  auto o = Options();
  o.Remote = true;
  o.RuntimeEndpoint = endpoint;
  o.DockerEndpoint = "unix:///nonexistent/engine.sock";  // never dialled
  // Without a plug-in name the agent still starts the no-op plug-in.
  const std::string bridge_sysctl = dir_.Write("proc-sys/net/bridge/bridge-nf-call-iptables", "0");
  auto r = PodRuntime::New(o, Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(base::testing::TempDir::Read(bridge_sysctl), "1");
  EXPECT_EQ((*r)->Engine(), nullptr);
  EXPECT_EQ((*r)->Runtime()->Type(), "docker");
  (*r)->Start({});
  auto pod = MakePod("uid-remote");
  pods_.AddPod(pod);
  (*r)->SyncPod(pod, types::SyncPodType::Create);
  WaitFor("the pod Running", [&] {
    auto s = Status("uid-remote");
    return s && s->Phase == "Running";
  });
  auto sandboxes = (*service)->ListPodSandbox({}, nullptr);
  ASSERT_TRUE(sandboxes.ok());
  EXPECT_EQ(sandboxes->size(), 1u);
  (*r)->Stop();
  server.Stop();

  // Nothing listens: construction fails with the reason.
  o.RuntimeEndpoint = "unix://" + dir_.File("absent.sock");
  EXPECT_FALSE(PodRuntime::New(o, Deps()).ok());

  // A plug-in name that names no plug-in fails the agent, external runtime
  // or not.
  o.NetworkPluginName = "nosuch";
  o.CNIConfDir = dir_.File("cni-conf");
  o.CNIBinDir = dir_.File("cni-bin");
  auto bad = PodRuntime::New(o, Deps());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "Network plugin \"nosuch\" not found.");
}

// An external runtime is asked to take the configured pod range as the
// agent builds it; one that refuses holds none, so the node's range is
// offered to it again later.
TEST_F(PodRuntimeTest, AnExternalRuntimeIsGivenThePodRange) {
  struct Case {
    const char* what;
    base::Status refusal;
    std::string taken;  // the range the runtime holds
    const char* line;
  };
  const std::string range = "10.88.9.0/24";
  for (const auto& c : std::vector<Case>{
           {"accepted", base::OkStatus(), range, "Setting Pod CIDR:  -> 10.88.9.0/24"},
           {"refused", base::Unavailable("no pod network yet"), "", "Failed to update pod CIDR: "},
       }) {
    apis::cri::testing::FakeRuntimeService runtime;
    apis::cri::testing::FakeImageService images;
    runtime.InjectError("UpdateRuntimeConfig", c.refusal);
    const std::string sock = dir_.File(std::string(c.what) + "-runtime.sock");
    auto server = apis::cri::testing::GrpcServer::Start(sock, &runtime, &images);
    ASSERT_TRUE(server.ok()) << server.status().ToString();
    auto o = Options();
    o.Remote = true;
    o.RuntimeEndpoint = "unix://" + sock;
    o.PodCIDR = range;
    dir_.Write("proc-sys/net/bridge/bridge-nf-call-iptables", "0");
    base::testing::LogCapture log;
    auto r = PodRuntime::New(o, Deps());
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().ToString();
    EXPECT_EQ(runtime.LastPodCIDR(), c.taken) << c.what;
    EXPECT_EQ((*r)->PodCIDR(), c.taken) << c.what;
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); }))
        << c.what << ": " << ::testing::PrintToString(lines);
    (*r)->Stop();
  }
}

// The pull rate throttles the runtime's pulls: with one pull in the
// bucket and none added for a long while, the second image of a pod is
// refused.
TEST_F(PodRuntimeTest, PullsAreHeldToThePullRate) {
  auto o = Options();
  o.RegistryPullQPS = 0.001f;
  o.RegistryBurst = 1;
  auto r = PodRuntime::New(o, Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  (*r)->Start({});
  auto pod = MakePod("uid-pulls");
  pod->Spec.Containers[0].ImagePullPolicy = "Always";
  pod->Spec.Containers.push_back(v1::Container{.Name = "side", .Image = "alpine:3.18"});
  pod->Spec.Containers[1].ImagePullPolicy = "Always";
  pods_.AddPod(pod);
  (*r)->SyncPod(pod, types::SyncPodType::Create);
  WaitFor("a pull refused by the rate", [&] {
    auto s = Status("uid-pulls");
    if (!s) return false;
    return std::ranges::any_of(s->ContainerStatuses, [](const v1::ContainerStatus& c) {
      return c.State.Waiting && c.State.Waiting->Message == "pull QPS exceeded.";
    });
  });
  (*r)->Stop();
}

// The quota setting decides whether a CPU limit reaches the engine as a
// quota: off, the container runs with shares alone.
TEST_F(PodRuntimeTest, CPULimitsBecomeQuotasOnlyWhenTheSettingSaysSo) {
  struct Case {
    bool quota;
    int64_t want_quota, want_period;
  };
  for (const Case& c : {Case{true, 50000, 100000}, Case{false, 0, 0}}) {
    SCOPED_TRACE(c.quota ? "quotas on" : "quotas off");
    auto o = Options();
    o.CPUCFSQuota = c.quota;
    auto r = PodRuntime::New(o, Deps());
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    (*r)->Start({});
    const std::string uid = c.quota ? "uid-quota-on" : "uid-quota-off";
    auto pod = MakePod(uid);
    pod->Spec.Containers[0].Resources.Limits["cpu"] = machinery::api::resource::MustParse("500m");
    pods_.AddPod(pod);
    (*r)->SyncPod(pod, types::SyncPodType::Create);
    WaitFor("the container running", [&] {
      auto s = Status(uid);
      return s && !s->ContainerStatuses.empty() && s->ContainerStatuses[0].State.Running;
    });
    auto* engine = (*r)->Engine();
    ASSERT_NE(engine, nullptr);
    auto list = engine->ListContainers({}, {.All = true});
    ASSERT_TRUE(list.ok()) << list.status().ToString();
    int found = 0;
    for (const auto& e : *list) {
      auto it = e.Labels.find("io.corvane.container.name");
      auto pod_uid = e.Labels.find("io.corvane.pod.uid");
      if (it == e.Labels.end() || it->second != "app" || pod_uid == e.Labels.end() || pod_uid->second != uid) continue;
      auto details = engine->InspectContainer({}, e.Id);
      ASSERT_TRUE(details.ok()) << details.status().ToString();
      ASSERT_TRUE(details->HostConfig.has_value());
      EXPECT_EQ(details->HostConfig->CpuQuota, c.want_quota);
      EXPECT_EQ(details->HostConfig->CpuPeriod, c.want_period);
      EXPECT_EQ(details->HostConfig->CpuShares, 512);
      ++found;
    }
    EXPECT_EQ(found, 1);
    pods_.DeletePod(pod);
    (*r)->Stop();
  }
}

TEST_F(PodRuntimeTest, BadGarbageCollectionPoliciesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(PodRuntimeOptions&)> set;
    const char* message;
  };
  const Case cases[] = {
      {"negative container age", [](PodRuntimeOptions& o) { o.GCPolicy.MinAge = -std::chrono::seconds(1); },
       "invalid minimum garbage collection age: -1s"},
      {"image threshold past 100", [](PodRuntimeOptions& o) { o.ImageGC.HighThresholdPercent = 150; },
       "failed to initialize image manager: invalid HighThresholdPercent 150, must be in range [0-100]"},
  };
  for (const auto& c : cases) {
    auto o = Options();
    c.set(o);
    auto r = PodRuntime::New(o, Deps());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message(), c.message) << c.name;
  }
}

// A terminated pod is handed to no worker (nothing of it starts, no
// containers are counted for it); a deleted one also has its status
// terminated. A pod being deleted whose container still runs is dispatched.
TEST_F(PodRuntimeTest, TerminatedPodsGetNoWorker) {
  auto r = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  (*r)->Start({});
  auto created = [] { return metrics::Get().ContainersPerPodCount->Snapshot().count; };
  v1::ContainerStatus running{.Name = "app"};
  running.State.Running = v1::ContainerStateRunning{};
  v1::ContainerStatus waiting{.Name = "app"};
  waiting.State.Waiting = v1::ContainerStateWaiting{.Reason = "ContainerCreating"};
  struct Case {
    const char* name;
    std::optional<std::string> cached_phase;  // the status manager's copy
    std::string own_phase;
    bool deleted;
    std::vector<v1::ContainerStatus> containers;
    bool dispatched, terminated;
  } cases[] = {
      {"succeeded in the status manager", "Succeeded", "Running", false, {}, false, false},
      {"failed in its own status", std::nullopt, "Failed", false, {}, false, false},
      {"succeeded and deleted", "Succeeded", "", true, {}, false, true},
      {"deleted, nothing running", "Pending", "", true, {waiting}, false, true},
      {"deleted, a container running", "Running", "", true, {running}, true, false},
      {"pending", "Pending", "", false, {waiting}, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pod = MakePod("term-" + std::to_string(n++));
    pod->Status.Phase = c.own_phase;
    if (c.deleted) pod->ObjectMeta.DeletionTimestamp = machinery::apis::meta::v1::Now();
    if (c.cached_phase) {
      base::MutexLock l(mu_);
      statuses_[pod->ObjectMeta.UID] = v1::PodStatus{.Phase = *c.cached_phase, .ContainerStatuses = c.containers};
    }
    pods_.AddPod(pod);
    uint64_t before = created();
    (*r)->SyncPod(pod, types::SyncPodType::Create);
    EXPECT_EQ(created() - before, c.dispatched ? 1u : 0u);
    base::MutexLock l(mu_);
    bool terminated = std::find(terminated_.begin(), terminated_.end(), pod->ObjectMeta.UID) != terminated_.end();
    EXPECT_EQ(terminated, c.terminated);
  }
}

// A status-only reconcile of an evicted pod removes every dead container of
// it, with no worker involved; one not evicted keeps them.
TEST_F(PodRuntimeTest, ReconcileOfAnEvictedPodRemovesItsDeadContainers) {
  auto r = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  (*r)->Start({});
  auto pod = MakePod("evicted-1");
  pods_.AddPod(pod);
  (*r)->SyncPod(pod, types::SyncPodType::Create);
  WaitFor("the pod Running", [&] {
    auto s = Status("evicted-1");
    return s && s->Phase == "Running";
  });
  v1::PodStatus evicted{.Phase = "Failed", .Message = "The node was low on resource: memory.", .Reason = "Evicted"};
  ASSERT_TRUE((*r)->KillPodNow()(*pod, evicted, 0).ok());
  auto dead_containers = [&] {
    auto all = (*r)->Runtime()->GetPods(true);
    size_t n = 0;
    if (all.ok()) {
      for (const auto& p : *all) {
        if (p->ID == "evicted-1") n += p->Containers.size();
      }
    }
    return n;
  };
  WaitFor("the killed container in the pod cache", [&] { return dead_containers() == 1; });
  auto reconciled = std::make_shared<v1::Pod>(*pod);
  reconciled->Status = evicted;
  reconciled->Status.Reason = "";
  (*r)->ReconcilePod(*reconciled);  // failed but not evicted: kept
  reconciled->Status.Reason = "Evicted";
  WaitFor("the evicted pod's dead containers removed", [&] {
    (*r)->ReconcilePod(*reconciled);
    return dead_containers() == 0;
  });
}

// A pod whose record the API server shows evicted keeps none of its dead
// containers once one dies, though the agent's own status never said so
// (an eviction by an earlier run of the agent).
TEST_F(PodRuntimeTest, ADeathInAPodRecordedEvictedRemovesItsDeadContainers) {
  auto r = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  (*r)->Start({});
  auto pod = MakePod("evicted-2");
  pod->Spec.RestartPolicy = "Never";
  pods_.AddPod(pod);
  (*r)->SyncPod(pod, types::SyncPodType::Create);
  WaitFor("the pod Running", [&] {
    auto s = Status("evicted-2");
    return s && s->Phase == "Running";
  });
  auto recorded = std::make_shared<v1::Pod>(*pod);
  recorded->Status = v1::PodStatus{.Phase = "Failed", .Message = "The node was low on resource: memory.",
                                   .Reason = "Evicted"};
  pods_.UpdatePod(recorded);
  container::PodPtr running;
  auto listed = (*r)->Runtime()->GetPods(false);
  ASSERT_TRUE(listed.ok()) << listed.status().ToString();
  for (const auto& p : *listed) {
    if (p->ID == "evicted-2") running = p;
  }
  ASSERT_TRUE(running);
  ASSERT_TRUE((*r)->Runtime()->KillPod(pod.get(), *running, 0).ok());
  WaitFor("the dead container removed", [&] {
    auto all = (*r)->Runtime()->GetPods(true);
    if (!all.ok()) return false;
    for (const auto& p : *all) {
      if (p->ID == "evicted-2" && !p->Containers.empty()) return false;
    }
    return true;
  });
  auto held = Status("evicted-2");
  ASSERT_TRUE(held);
  EXPECT_NE(held->Reason, "Evicted");
}

// A failed sync times its update under its type; the pod never runs.
TEST_F(PodRuntimeTest, FailedSyncsAreTimedByTheirType) {
  auto r = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  (*r)->Start({});
  auto failed_creates = [] { return metrics::Get().PodWorkerLatency->WithLabelValues({"create"})->Snapshot().count; };
  uint64_t before = failed_creates();
  auto pod = MakePod("privileged-1");
  pod->Spec.Containers[0].SecurityContext.emplace().Privileged = true;  // not allowed here
  pods_.AddPod(pod);
  (*r)->SyncPod(pod, types::SyncPodType::Create);
  WaitFor("the failed create timed", [&] { return failed_creates() > before; });
  auto s = Status("privileged-1");
  ASSERT_TRUE(s);
  EXPECT_NE(s->Phase, "Running");
}

// A pod past its active deadline is synced by the tick without any update,
// failed with "DeadlineExceeded" and killed; then it is terminated.
TEST_F(PodRuntimeTest, ActiveDeadlineFailsThePodFromTheTick) {
  auto r = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  (*r)->Start({});
  auto pod = MakePod("deadline-1");
  pod->Spec.ActiveDeadlineSeconds = 1;
  pods_.AddPod(pod);
  (*r)->SyncPod(pod, types::SyncPodType::Create);
  WaitFor("the pod failed past its deadline", [&] {
    auto s = Status("deadline-1");
    return s && s->Phase == "Failed" && s->Reason == "DeadlineExceeded";
  });
  WaitFor("nothing of it running", [&] {
    auto running = (*r)->Runtime()->GetPods(false);
    if (!running.ok()) return false;
    for (const auto& p : *running) {
      if (p->ID == "deadline-1" && !p->Containers.empty()) return false;
    }
    return true;
  });
}

// A container whose liveness probe fails is restarted at once, not at the
// pod's next periodic sync a minute on: the failed verdict syncs the pod.
TEST_F(PodRuntimeTest, FailedLivenessSyncsThePod) {
  // A loopback port bound but not listening: every probe is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto o = Options();
  o.SyncFrequency = std::chrono::hours(1);
  auto r = PodRuntime::New(o, Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  (*r)->Start({});
  auto pod = MakePod("liveness-1");
  v1::Probe probe;
  probe.Handler.TCPSocket = v1::TCPSocketAction{.Port = machinery::util::intstr::IntOrString::FromInt(ntohs(a.sin_port)),
                                                .Host = "127.0.0.1"};
  // First probed once the start's own syncs are over.
  probe.InitialDelaySeconds = 3;
  probe.PeriodSeconds = 1;
  probe.TimeoutSeconds = 1;
  probe.FailureThreshold = 1;
  probe.SuccessThreshold = 1;
  pod->Spec.Containers[0].LivenessProbe = probe;
  pods_.AddPod(pod);
  (*r)->SyncPod(pod, types::SyncPodType::Create);
  WaitFor("the unhealthy container restarted", [&] {
    auto s = Status("liveness-1");
    return s && !s->ContainerStatuses.empty() && s->ContainerStatuses[0].RestartCount >= 1;
  });
}

// A failed verdict for a pod the agent no longer has is passed over, and the
// line shows the whole update, the pod it named included.
TEST_F(PodRuntimeTest, AFailedVerdictOfAnUnknownPodIsShownWhole) {
  base::testing::ScopedVerbosity verbose(4);
  base::testing::LogCapture log;
  auto r = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  std::stop_source stop;
  (*r)->Start(stop.get_token());
  (*r)->LivenessResults().Set(container::ContainerID{"docker", "c\"1"}, prober::results::Result::kFailure,
                              "gone-pod");
  EXPECT_TRUE(log.WaitFor(
      "SyncLoop (container unhealthy): ignore irrelevant update: results.Update{ContainerID:container.ContainerID"
      "{Type:\"docker\", ID:\"c\\\"1\"}, Result:false, PodUID:\"gone-pod\"}",
      30s));
  stop.request_stop();
  (*r)->Stop();
}

// While the runtime is unhealthy no loop syncs a pod: a failed liveness
// verdict is held (the container is not restarted) and the tick leaves a
// pod past its active deadline alone. Once the runtime is healthy again the
// held sync runs and the tick's work is done.
TEST_F(PodRuntimeTest, AnUnhealthyRuntimeHoldsTheLoopsSyncs) {
  base::testing::HeldPort refused;  // every liveness probe fails
  auto o = Options();
  o.SyncFrequency = std::chrono::hours(1);
  auto r = PodRuntime::New(o, Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  (*r)->Start({});
  auto live = MakePod("held-live");
  v1::Probe probe;
  probe.Handler.TCPSocket =
      v1::TCPSocketAction{.Port = machinery::util::intstr::IntOrString::FromInt(refused.port()), .Host = "127.0.0.1"};
  // Long enough for the deadline pod below to pass its deadline first.
  probe.InitialDelaySeconds = 5;
  probe.PeriodSeconds = 1;
  probe.TimeoutSeconds = 1;
  probe.FailureThreshold = 1;
  probe.SuccessThreshold = 1;
  live->Spec.Containers[0].LivenessProbe = probe;
  pods_.AddPod(live);
  (*r)->SyncPod(live, types::SyncPodType::Create);
  WaitFor("the probed pod Running", [&] {
    auto s = Status("held-live");
    return s && s->Phase == "Running" && !s->ContainerStatuses.empty() && s->ContainerStatuses[0].State.Running;
  });

  runtime_healthy_ = false;
  // The main loop's own dispatch is held above this runtime: a direct
  // create still runs and starts the pod's deadline.
  auto deadline = MakePod("held-deadline");
  deadline->Spec.ActiveDeadlineSeconds = 1;
  pods_.AddPod(deadline);
  (*r)->SyncPod(deadline, types::SyncPodType::Create);
  // The live pod's next sync may be held before the deadline pod's first
  // sync has written its status.
  WaitFor("the deadline pod's first status", [&] { return bool(Status("held-deadline")); });
  WaitFor("the failed verdict held", [&] { return (*r)->HeldSyncs().contains("held-live"); });
  EXPECT_EQ(Status("held-live")->ContainerStatuses[0].RestartCount, 0);
  auto held = Status("held-deadline");
  ASSERT_TRUE(held);
  EXPECT_NE(held->Phase, "Failed");

  runtime_healthy_ = true;
  WaitFor("the unhealthy container restarted", [&] {
    auto s = Status("held-live");
    return s && !s->ContainerStatuses.empty() && s->ContainerStatuses[0].RestartCount >= 1;
  });
  WaitFor("the pod failed past its deadline", [&] {
    auto s = Status("held-deadline");
    return s && s->Phase == "Failed" && s->Reason == "DeadlineExceeded";
  });
  EXPECT_TRUE((*r)->HeldSyncs().empty());
}


// The two sysctl whitelists a new pod passes: the safe one holds only the
// three namespaced names the node always allows, the unsafe one those and
// the configured extras; an extra that is not namespaced stops the build.
TEST_F(PodRuntimeTest, AdmissionWhitelistsTheConfiguredUnsafeSysctlsAndNeedsDiskSpace) {
  auto r = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(r.ok()) << r.status().message();
  // An engine new enough to run sysctls.
  auto* engine = dynamic_cast<devedaruza::libdocker::FakeDockerClient*>((*r)->Engine());
  ASSERT_NE(engine, nullptr);
  engine->WithVersion("1.13.1", "1.26");
  auto node = std::make_shared<v1::Node>();
  node->ObjectMeta.Name = "node";
  node->Status.Allocatable["pods"] =
      machinery::api::resource::Quantity::FromInt(110, machinery::api::resource::Format::kDecimalSI);
  auto deps = [&](std::vector<std::string> unsafe) {
    return PodAdmissionDeps{.Runtime = r->get(),
                            .AllowedUnsafeSysctls = std::move(unsafe),
                            .ContainerRuntime = "docker",
                            .Node = [node] { return node; },
                            .ActivePods = [] { return std::vector<std::shared_ptr<const v1::Pod>>{}; },
                            .OutOfDisk = [] { return false; },
                            .Recorder = recorder_,
                            .Statuses = &store_};
  };
  PodAdmission bad;
  EXPECT_EQ(bad.Build(deps({"vm.swappiness"})).message(),
            "the sysctl \"vm.swappiness\" are not known to be namespaced");

  PodAdmission adm;
  ASSERT_TRUE(adm.Build(deps({"kernel.msgmax"})).ok());
  struct Case {
    const char* uid;
    const char* annotation;
    const char* value;
    bool admitted;
  } cases[] = {
      {"safe", "security.alpha.corvane.internal/sysctls", "kernel.shm_rmid_forced=1", true},
      {"extra-as-safe", "security.alpha.corvane.internal/sysctls", "kernel.msgmax=65536", false},
      {"extra", "security.alpha.corvane.internal/unsafe-sysctls", "kernel.msgmax=65536", true},
      {"safe-as-unsafe", "security.alpha.corvane.internal/unsafe-sysctls", "net.ipv4.tcp_syncookies=1", true},
      {"not-allowed", "security.alpha.corvane.internal/unsafe-sysctls", "kernel.sem=250", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    pod::PodPtr p = MakePod(c.uid);
    p->ObjectMeta.Annotations[c.annotation] = c.value;
    EXPECT_EQ(adm.Admit(p), c.admitted);
    if (!c.admitted) {
      auto st = Status(c.uid);
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->Phase, "Failed");
      EXPECT_EQ(st->Reason, "SysctlForbidden");
      EXPECT_TRUE(adm.Rejected(c.uid));
    }
  }

  // A pod every handler admits is still refused on a full disk: a Warning
  // event with the refusal, and a status saying it of the pod.
  auto full = deps({});
  full.OutOfDisk = [] { return true; };
  PodAdmission no_room;
  ASSERT_TRUE(no_room.Build(std::move(full)).ok());
  recorder_->events.clear();
  EXPECT_FALSE(no_room.Admit(MakePod("no-room")));
  EXPECT_EQ(recorder_->events,
            std::vector<std::string>{"Warning OutOfDisk cannot be started due to lack of disk space."});
  auto st = Status("no-room");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Phase, "Failed");
  EXPECT_EQ(st->Reason, "OutOfDisk");
  EXPECT_EQ(st->Message, "Pod cannot be started due to lack of disk space.");
  EXPECT_TRUE(no_room.Rejected("no-room"));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
