// The pods' runtime over the in-memory engine, through the real shim socket:
// a pod converges to Running, its removal stops it, and a failed start
// leaves nothing running.
#include "pkg/corvlet/pod_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "base/testing/temp_dir.h"
#include "pkg/api/install/install.h"
#include "pkg/corvlet/testing/fake_recorder.h"

namespace unicorv::pkg::corvlet {
namespace {

using namespace std::chrono_literals;

class NoReadiness final : public prober::StatusProvider {
 public:
  std::optional<v1::PodStatus> GetPodStatus(const std::string&) override { return std::nullopt; }
  void SetContainerReadiness(const std::string&, const std::string&, bool) override {}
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
    d.GetStatus = [this](const std::string& uid) -> std::optional<v1::PodStatus> {
      base::MutexLock l(mu_);
      auto it = statuses_.find(uid);
      if (it == statuses_.end()) return std::nullopt;
      return it->second;
    };
    d.SetStatus = [this](const v1::Pod& pod, const v1::PodStatus& s) {
      base::MutexLock l(mu_);
      statuses_[pod.ObjectMeta.UID] = s;
    };
    d.SourcesReady = [] { return true; };
    d.ProbeStatus = std::make_shared<NoReadiness>();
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
  std::map<std::string, v1::PodStatus> statuses_;
};

TEST_F(PodRuntimeTest, PodRunsAndGoesWithItsRemoval) {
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
  EXPECT_FALSE((*r)->PodResourcesAreReclaimed(*pod));

  pods_.DeletePod(pod);
  (*r)->RemovePod(pod);
  // A sync still under way may start the pod again: housekeeping, which the
  // main loop runs every 2 s, kills it again.
  WaitFor("nothing of the pod running", [&] {
    (*r)->Housekeeping(pods_.GetPods());
    auto running = (*r)->Runtime()->GetPods(false);
    return running.ok() && running->empty() && (*r)->PodResourcesAreReclaimed(*pod);
  });
  stop.request_stop();
  (*r)->Stop();
}

TEST_F(PodRuntimeTest, HousekeepingKillsWhatNoPodWants) {
  auto r = PodRuntime::New(Options(), Deps());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  (*r)->Start({});
  auto pod = MakePod("uid-2");
  pods_.AddPod(pod);
  (*r)->SyncPod(pod, types::SyncPodType::Create);
  WaitFor("the pod Running", [&] {
    auto s = Status("uid-2");
    return s && s->Phase == "Running";
  });
  pods_.DeletePod(pod);
  (*r)->Housekeeping(pods_.GetPods());
  WaitFor("the orphan killed", [&] {
    auto running = (*r)->Runtime()->GetPods(false);
    return running.ok() && running->empty();
  });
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

}  // namespace
}  // namespace unicorv::pkg::corvlet
