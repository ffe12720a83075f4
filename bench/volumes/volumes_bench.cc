// Set-up and tear-down of a pod's 10 secret and config-map volumes (5 each,
// secrets on tmpfs), and the repeated set-up of the same volumes with
// nothing changed (what every pod sync costs). Runs in a private mount
// namespace of its own under a temporary root.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/configmap/configmap.h"
#include "pkg/volume/empty_dir/empty_dir.h"
#include "pkg/volume/secret/secret.h"
#include "bench/volumes/ten_volumes.h"
#include "pkg/volume/testing/fake_host.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume {
namespace {

struct Bed {
  std::string root;
  mount::Mounter mounter;
  std::unique_ptr<testing::FakeVolumeHost> host;
  std::shared_ptr<v1::Pod> pod = std::make_shared<v1::Pod>();
  std::vector<v1::Volume> volumes;

  Bed() {
    char tmpl[] = "/tmp/volumes_bench.XXXXXX";
    root = mkdtemp(tmpl);
    host = std::make_unique<testing::FakeVolumeHost>(root, &mounter);
    (void)host->InitPlugins(
        {empty_dir::ProbeVolumePlugin(), secret::ProbeVolumePlugin(), configmap::ProbeVolumePlugin()});
    pod->ObjectMeta.UID = "bench-pod";
    pod->ObjectMeta.Namespace = "ns";
    volumes = bench::TenVolumes(*host);
  }
  ~Bed() {
    pkg::util::mount::testing::DetachAllUnder(root);
    std::filesystem::remove_all(root);
  }
  void SetUpAll(benchmark::State& state) {
    for (const auto& v : volumes) {
      auto spec = NewSpecFromVolume(v);
      auto m = (*(*host->plugins().FindPluginBySpec(spec))->NewMounter(spec, pod, {}));
      if (auto st = m->SetUp(std::nullopt); !st.ok()) state.SkipWithError(st.message().c_str());
    }
  }
  void TearDownAll(benchmark::State& state) {
    for (const auto& v : volumes) {
      auto spec = NewSpecFromVolume(v);
      auto plugin = *host->plugins().FindPluginBySpec(spec);
      if (auto st = (*plugin->NewUnmounter(v.Name, "bench-pod"))->TearDown(); !st.ok()) {
        state.SkipWithError(st.message().c_str());
      }
    }
  }
};

void BM_SetUpAndTearDownTenVolumes(benchmark::State& state) {
  Bed bed;
  for (auto _ : state) {
    bed.SetUpAll(state);
    bed.TearDownAll(state);
  }
}
BENCHMARK(BM_SetUpAndTearDownTenVolumes)->Unit(benchmark::kMillisecond);

void BM_RemountTenUnchangedVolumes(benchmark::State& state) {
  Bed bed;
  bed.SetUpAll(state);
  for (auto _ : state) bed.SetUpAll(state);
  bed.TearDownAll(state);
}
BENCHMARK(BM_RemountTenUnchangedVolumes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace unicorv::pkg::volume

BENCHMARK_MAIN();
