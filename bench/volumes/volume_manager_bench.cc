// The volume manager's work for a pod with 10 secret and config-map volumes
// (set-up through the populator, the reconciler and the executor, then
// tear-down once the pod is gone), driven pass by pass so that the loops'
// 100 ms periods do not count; and one reconciler pass over 100 mounted
// volumes with nothing to do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "pkg/corvlet/volumemanager/volume_manager.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/configmap/configmap.h"
#include "pkg/volume/empty_dir/empty_dir.h"
#include "pkg/volume/secret/secret.h"
#include "bench/volumes/ten_volumes.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/testing/fake_volume_plugin.h"

namespace unicorv::pkg::corvlet::volumemanager {
namespace {

namespace testing = ::unicorv::pkg::volume::testing;

// One pod, its fake host and a volume manager under a temporary root. The manager's callbacks
// capture this object and read `pods`, so filling or clearing that vector is how a benchmark makes
// the pod appear or go.
struct PodBed {
  std::string root;
  mount::Mounter mounter;
  std::unique_ptr<testing::FakeVolumeHost> host;
  std::shared_ptr<v1::Pod> pod = std::make_shared<v1::Pod>();
  std::vector<std::shared_ptr<v1::Pod>> pods;
  std::unique_ptr<VolumeManager> manager;

  PodBed() {
    char tmpl[] = "/tmp/volume_manager_bench.XXXXXX";
    root = mkdtemp(tmpl);
    host = std::make_unique<testing::FakeVolumeHost>(root, &mounter);
    (void)host->InitPlugins({volume::empty_dir::ProbeVolumePlugin(), volume::secret::ProbeVolumePlugin(),
                             volume::configmap::ProbeVolumePlugin()});
    pod->ObjectMeta.UID = "bench-pod";
    pod->ObjectMeta.Namespace = "ns";
    pod->Spec.Volumes = volume::bench::TenVolumes(*host);
    Deps d;
    d.pods.get_pods = [this] { return pods; };
    // The pod is found only while `pods` holds something, so after a clear both callbacks agree
    // that it is gone.
    d.pods.get_pod_by_uid = [this](const std::string& uid) -> std::shared_ptr<v1::Pod> {
      return !pods.empty() && uid == pod->ObjectMeta.UID ? pod : nullptr;
    };
    d.pods.running_pods = [] { return base::Result<std::vector<populator::RunningPod>>(std::vector<populator::RunningPod>{}); };
    // Every scan may list the (empty) runtime.
    d.pods.get_pod_status_retry = std::chrono::milliseconds(0);
    d.plugins = &host->plugins();
    d.mounter = &mounter;
    manager = std::make_unique<VolumeManager>(Options{.node_name = "node-1", .pods_dir = root + "/pods"}, std::move(d));
  }
  ~PodBed() {
    // The manager goes first, since it was given pointers to the host's plugins and to the
    // mounter. Mounts have to be detached before remove_all, which cannot remove a directory that
    // is still a mount point.
    manager.reset();
    pkg::util::mount::testing::DetachAllUnder(root);
    std::filesystem::remove_all(root);
  }
  // Passes until `done`, each followed by its operations' end.
  template <typename Done>
  void Converge(benchmark::State& state, Done done) {
    // `done` is tested before each pass, so a state already reached costs none, and again after
    // the loop because the tenth pass may be the one that reaches it.
    for (int i = 0; i < 10 && !done(); ++i) {
      manager->Populator().Pass();
      manager->Reconciler().Reconcile();
      // Without the wait the next pass could run while operations are still in flight, and the
      // number of passes would depend on timing.
      manager->Executor().Wait();
    }
    if (!done()) state.SkipWithError("the volumes did not converge in 10 passes");
  }
};

void BM_VolumeManagerTenVolumePod(benchmark::State& state) {
  PodBed bed;
  for (auto _ : state) {
    bed.pods = {bed.pod};
    bed.manager->Populator().ReprocessPod("bench-pod");
    bed.Converge(state, [&] { return bed.manager->GetMountedVolumesForPod("bench-pod").size() == 10; });
    bed.pods.clear();
    bed.Converge(state, [&] {
      // No mounts for the pod is not enough: the actual state must also list no unmounted volume,
      // so that the next iteration starts from nothing.
      return bed.manager->GetMountedVolumesForPod("bench-pod").empty() &&
             bed.manager->ActualState().GetUnmountedVolumes().empty();
    });
  }
}
BENCHMARK(BM_VolumeManagerTenVolumePod)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReconcilerPassHundredMountedNothingToDo(benchmark::State& state) {
  testing::BareHost host;
  volume::VolumePluginMgr plugins;
  auto plain = std::make_shared<testing::FakeVolumePlugin>("fake.internal/plain", "v");
  (void)plugins.InitPlugins({plain}, &host);
  Deps d;
  d.pods.get_pods = [] { return std::vector<std::shared_ptr<v1::Pod>>{}; };
  d.pods.get_pod_by_uid = [](const std::string&) { return nullptr; };
  d.plugins = &plugins;
  VolumeManager m(Options{.node_name = "node-1"}, std::move(d));
  for (int i = 0; i < 100; ++i) {
    auto pod = std::make_shared<v1::Pod>();
    // The 100 volumes spread over 10 pods: pod-3 gets v3, v13 and so on up to v93.
    pod->ObjectMeta.UID = "pod-" + std::to_string(i % 10);
    v1::Volume v;
    v.Name = "v" + std::to_string(i);
    auto spec = std::make_shared<const volume::Spec>(volume::NewSpecFromVolume(v));
    // Each volume goes into the desired state and then, under the name this returns, into the
    // actual state as attached and mounted. With both sides equal, a pass has nothing to start.
    auto name = m.DesiredState().AddPodToVolume(pod->ObjectMeta.UID, pod, spec, v.Name, "");
    (void)m.ActualState().MarkVolumeAsAttached(*name, spec, "", "");
    std::shared_ptr<volume::Mounter> mounter(*plain->NewMounter(*spec, pod, {}));
    (void)m.ActualState().MarkVolumeAsMounted(pod->ObjectMeta.UID, pod->ObjectMeta.UID, *name, mounter, v.Name, "");
  }
  for (auto _ : state) m.Reconciler().Reconcile();
  // The counters are read after the timed loop, so a set-up or tear-down started in any pass marks
  // the benchmark as failed.
  if (plain->setups != 0 || plain->teardowns != 0) state.SkipWithError("a pass with nothing to do started work");
}
BENCHMARK(BM_ReconcilerPassHundredMountedNothingToDo)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumemanager
