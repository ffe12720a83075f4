// Cost of the create and update checks of a pod: a typical one-container pod
// and a pod of many containers with ports, mounts, env and resources.
#include <benchmark/benchmark.h>

#include "machinery/api/resource/quantity.h"
#include "pkg/api/validation/pod.h"

namespace unicorv::pkg::api::validation {
namespace {

using machinery::api::resource::MustParse;

// Builds the pod both benchmarks check; `containers` sets how many near-identical containers it
// holds, and the update benchmark needs at least one.
Pod MakePod(int containers) {
  Pod p;
  p.ObjectMeta.Name = "web-7d4b9c";
  p.ObjectMeta.Namespace = "default";
  p.ObjectMeta.ResourceVersion = "12";
  p.ObjectMeta.Labels = {{"app", "web"}, {"tier", "front"}};
  p.Spec.RestartPolicy = "Always";
  p.Spec.DNSPolicy = "ClusterFirst";
  Volume v;
  v.Name = "data";
  v.VolumeSource.EmptyDir = EmptyDirVolumeSource{};
  p.Spec.Volumes = {v};
  for (int i = 0; i < containers; ++i) {
    Container c;
    c.Name = "c" + std::to_string(i);
    c.Image = "registry.local/app:1.2.3";
    c.TerminationMessagePolicy = "File";
    c.ImagePullPolicy = "IfNotPresent";
    // Ports differ by container: with 100 containers they run from 8080 to 8179.
    c.Ports = {{"http", 0, 8080 + i, "TCP", ""}};
    c.Env = {{"MODE", "prod", std::nullopt}, {"LEVEL", "info", std::nullopt}};
    // The mount refers by name to the single volume declared above, so the two names must change
    // together.
    c.VolumeMounts = {{"data", false, "/data", ""}};
    c.Resources.Limits = {{"cpu", MustParse("500m")}, {"memory", MustParse("256Mi")}};
    c.Resources.Requests = {{"cpu", MustParse("250m")}, {"memory", MustParse("128Mi")}};
    p.Spec.Containers.push_back(c);
  }
  return p;
}

void BM_ValidatePod(benchmark::State& state) {
  Pod pod = MakePod(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto errs = ValidatePod(pod);
    benchmark::DoNotOptimize(errs);
  }
  // An item is one whole pod, whatever its container count, so the rates for 1 and 100 containers
  // are not per container.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidatePod)->Arg(1)->Arg(100);

void BM_ValidatePodUpdate(benchmark::State& state) {
  const Pod old = MakePod(static_cast<int>(state.range(0)));
  Pod now_template = old;
  // Only the first container's image differs; at 100 containers the other 99 compare equal.
  now_template.Spec.Containers[0].Image = "registry.local/app:1.2.4";
  for (auto _ : state) {
    // Both pods are copied afresh with the clock stopped, so the copying is not counted and
    // nothing done to them carries into the next iteration.
    state.PauseTiming();
    Pod now = now_template;
    Pod before = old;
    state.ResumeTiming();
    auto errs = ValidatePodUpdate(now, before);
    benchmark::DoNotOptimize(errs);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidatePodUpdate)->Arg(1)->Arg(100);

}  // namespace
}  // namespace unicorv::pkg::api::validation
BENCHMARK_MAIN();
