// Probe workers for many containers: the cost of one round (every worker
// probes once, on a fake clock's tick, with a prober that answers at once),
// the process CPU that round takes, and the threads the workers hold.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>
#include <string>

#include "base/mutex.h"
#include "pkg/corvlet/prober/prober_manager.h"

namespace unicorv::pkg::corvlet::prober {
namespace {

int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every pod is running; counts the passes (one status read each).
class Status : public StatusProvider {
 public:
  std::optional<v1::PodStatus> GetPodStatus(const std::string& uid) override {
    v1::PodStatus s;
    s.Phase = "Running";
    v1::ContainerStatus cs;
    cs.Name = "c";
    cs.ContainerID = "test://" + uid;
    cs.State.Running = v1::ContainerStateRunning{};
    s.ContainerStatuses.push_back(cs);
    base::MutexLock l(mu_);
    ++reads_;
    cv_.NotifyAll();
    return s;
  }
  void SetContainerReadiness(const std::string&, const std::string&, bool) override {}
  void WaitFor(long n) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return reads_ >= n; });
  }
  long Reads() {
    base::MutexLock l(mu_);
    return reads_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  long reads_ GUARDED_BY(mu_) = 0;
};

class Succeed : public Prober {
 public:
  ProbeOutcome Probe(ProbeType, const v1::Pod&, const v1::PodStatus&, const v1::Container&,
                     const container::ContainerID&) override {
    return {results::Result::kSuccess, {}};
  }
};

void BM_ProbeRound(benchmark::State& state) {
  const int containers = static_cast<int>(state.range(0));
  base::clock::FakeClock clock;
  auto status = std::make_shared<Status>();
  ManagerOptions o;
  o.clock = &clock;
  o.jitter = [](base::clock::Duration) { return base::clock::Duration(0); };
  static const int before = Threads();  // before any manager of this process
  auto liveness = std::make_shared<results::Manager>();
  // The agent's sync loop reads the liveness changes.
  std::jthread reader([liveness](std::stop_token stop) {
    while (liveness->NextUpdate(stop)) {
    }
  });
  Manager m(status, liveness, std::make_unique<Succeed>(), o);
  m.Start();
  v1::Probe p;
  p.PeriodSeconds = 10;
  p.TimeoutSeconds = 1;
  p.SuccessThreshold = 1;
  p.FailureThreshold = 3;
  for (int i = 0; i < containers; ++i) {
    v1::Pod pod;
    pod.ObjectMeta.UID = "pod-" + std::to_string(i);
    v1::Container c;
    c.Name = "c";
    c.ReadinessProbe = p;
    c.LivenessProbe = p;
    pod.Spec.Containers.push_back(c);
    m.AddPod(pod);
  }
  const long workers = 2L * containers;
  status->WaitFor(workers);  // the first passes
  int held = Threads() - before;
  double cpu = 0;
  for (auto _ : state) {
    long target = status->Reads() + workers;
    double c0 = CpuSeconds();
    clock.Step(std::chrono::seconds(10));
    status->WaitFor(target);
    cpu += CpuSeconds() - c0;
  }
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["threads"] = held;
  state.counters["cpu_us_per_round"] = cpu * 1e6 / static_cast<double>(state.iterations());
  state.counters["cpu_us_per_probe"] = cpu * 1e6 / static_cast<double>(state.iterations() * workers);
}
BENCHMARK(BM_ProbeRound)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace unicorv::pkg::corvlet::prober

BENCHMARK_MAIN();
