// The periodic resync's cost in the runtime manager: 30 running pods with
// nothing to do, each read back from the runtime (GetPodStatus) and synced
// (SyncPod), over the in-memory runtime service, so the figure is the
// manager's own work without the transport.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "pkg/api/install/install.h"
#include "pkg/corvlet/apis/cri/testing/fake_runtime_service.h"
#include "pkg/corvlet/corvruntime/corvruntime.h"

namespace {

using namespace unicorv;
namespace corvruntime = pkg::corvlet::corvruntime;
namespace container = pkg::corvlet::container;
namespace v1 = pkg::api::v1;
using namespace std::chrono_literals;

// Drops each event, so recording costs nothing in the measured figure.
class NullRecorder : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string&, const std::string&, const std::string&) override {}
  void PastEvent(const machinery::runtime::Object&, base::clock::Time, const std::string&, const std::string&,
                 const std::string&) override {}
};

// Gives the manager fixed answers with no lookups behind them. Only the run options and the host
// name vary: the options are a new empty object on each call, and the host name is the pod's own
// name.
class Helper : public container::RuntimeHelper {
 public:
  base::Result<RunOptions> GenerateRunContainerOptions(const v1::Pod&, const v1::Container&,
                                                       const std::string&) override {
    return RunOptions{std::make_shared<container::RunContainerOptions>(), false};
  }
  base::Result<ClusterDNS> GetClusterDNS(const v1::Pod&) override { return ClusterDNS{{"10.0.0.10"}, {}, true}; }
  base::Result<HostNameAndDomain> GeneratePodHostNameAndDomain(const v1::Pod& p) override {
    return HostNameAndDomain{p.ObjectMeta.Name, ""};
  }
  std::string GetPodCgroupParent(const v1::Pod&) override { return ""; }
  std::string GetPodDir(const std::string& uid) override { return ""; }
  std::vector<int64_t> GetExtraSupplementalGroupsForPod(const v1::Pod&) override { return {}; }
};

void BM_ResyncThirtyRunningPods(benchmark::State& state) {
  pkg::api::install::InstallDefault();
  // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char tmpl[] = "/tmp/corvruntime-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  pkg::corvlet::apis::cri::testing::FakeRuntimeService rs;
  pkg::corvlet::apis::cri::testing::FakeImageService is;
  // Added before any pod is synced. The containers below use IfNotPresent, a policy that pulls
  // only when the image is absent.
  is.AddImage("busybox:latest", "sha256:busybox", 1000);
  NullRecorder recorder;
  Helper helper;
  client::util::flowcontrol::Backoff image_backoff(10s, 300s), backoff(10s, 300s);
  // The options carry plain pointers to the locals above. Those are declared before the manager,
  // so they are destroyed after it; keep that order when adding another.
  corvruntime::ManagerOptions o;
  o.Recorder = &recorder;
  o.Helper = &helper;
  o.ImageBackoff = &image_backoff;
  o.RuntimeService = &rs;
  o.ImageService = &is;
  o.PodLogsRoot = dir + "/pods";
  o.ContainerLogsDir = dir;
  auto m = corvruntime::NewCorvGenericRuntimeManager(o);
  if (!m.ok()) {
    state.SkipWithError(m.status().message().c_str());
    return;
  }
  std::vector<v1::Pod> pods;
  for (int i = 0; i < 30; ++i) {
    v1::Pod p;
    p.ObjectMeta.Name = "pod" + std::to_string(i);
    p.ObjectMeta.Namespace = "default";
    // The name, UID and self link all derive from i, so the 30 pods stay distinct. The UID, name
    // and namespace together are what GetPodStatus is asked for, here and in the timed loop.
    p.ObjectMeta.UID = "uid-" + std::to_string(i);
    p.ObjectMeta.SelfLink = "/api/v1/namespaces/default/pods/" + p.ObjectMeta.Name;
    p.Spec.RestartPolicy = "Always";
    v1::Container c;
    c.Name = "app";
    c.Image = "busybox";
    c.ImagePullPolicy = "IfNotPresent";
    p.Spec.Containers.push_back(c);
    pods.push_back(p);
    // The status is read first because SyncPod takes it as an argument. This untimed first sync
    // does the starting work, so the loop below finds the pods already running.
    auto st = (*m)->GetPodStatus(p.ObjectMeta.UID, p.ObjectMeta.Name, p.ObjectMeta.Namespace);
    (void)(*m)->SyncPod(p, {}, **st, {}, backoff);
  }
  for (auto _ : state) {
    for (const auto& p : pods) {
      // Read again for each pod in each iteration, since the read is half of what a resync costs.
      // The pod specs are the ones synced above, unchanged, which is what leaves SyncPod nothing
      // to do.
      auto st = (*m)->GetPodStatus(p.ObjectMeta.UID, p.ObjectMeta.Name, p.ObjectMeta.Namespace);
      auto r = (*m)->SyncPod(p, {}, **st, {}, backoff);
      // Guards the meaning of the figure: a resync that finds nothing to do reports exactly one
      // result, so another count marks the run as failed instead of letting real work slip into
      // the time.
      if (r.SyncResults.size() != 1) state.SkipWithError("a resync with nothing to do did work");
      benchmark::DoNotOptimize(r);
    }
  }
  // One item is one pod, so the factor must match the 30 pods made above. The reported time is for
  // a whole round: 600 microseconds would mean 20 per pod.
  state.SetItemsProcessed(state.iterations() * 30);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ResyncThirtyRunningPods)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
