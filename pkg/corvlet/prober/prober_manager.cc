#include "pkg/corvlet/prober/prober_manager.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <set>

#include <fmt/format.h>

#include "base/cores.h"
#include "base/log.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/corvlet/status/status_manager.h"
#include "pkg/corvlet/util/execbound/execbound.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::prober {
namespace {

class StatusManagerAdapter : public StatusProvider {
 public:
  explicit StatusManagerAdapter(status::Manager* m) : m_(m) {}
  std::optional<v1::PodStatus> GetPodStatus(const std::string& uid) override { return m_->GetPodStatus(uid); }
  void SetContainerReadiness(const std::string& pod_uid, const std::string& container_id, bool ready) override {
    m_->SetContainerReadiness(pod_uid, container_id, ready);
  }

 private:
  status::Manager* m_;
};

base::clock::Duration UniformJitter(base::clock::Duration period) {
  if (period <= base::clock::Duration(0)) return base::clock::Duration(0);
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> d(0, period.count() - 1);
  return base::clock::Duration(d(rng));
}

const v1::ContainerStatus* FindStatus(const v1::PodStatus& s, const std::string& name) {
  for (const auto& cs : s.ContainerStatuses) {
    if (cs.Name == name) return &cs;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<StatusProvider> StatusManagerProvider(status::Manager* manager) {
  return std::make_shared<StatusManagerAdapter>(manager);
}

size_t ProbePoolBudget() { return std::max<size_t>(64, 2 * base::UsableCores()); }

base::ShareBounds ProbeShareBounds() {
  // The cluster's own pods hold the reserve as one namespace.
  return base::ShareBounds::FairPool(ProbePoolBudget());
}

namespace {
const std::shared_ptr<base::Shares>& ProcessProbePlaces() {
  static const auto* places = new std::shared_ptr<base::Shares>(base::Shares::New(ProbeShareBounds()));
  return *places;
}
}  // namespace

base::WorkerPool& ProbePool() {
  static base::ProcessPool pool({.name = "probes", .max_threads = ProbePoolBudget()});
  return pool.Get();
}

// One probe kind of one container: a pass on the pool at each tick of its
// period, with no thread between passes. Passes never overlap; the probe
// fields are touched only inside a pass.
class Manager::Worker : public std::enable_shared_from_this<Manager::Worker> {
 public:
  Worker(Manager* m, Key key, const v1::Pod& pod, const v1::Container& c, ProbeType type)
      : m_(m),
        key_(std::move(key)),
        pod_(pod),
        container_(c),
        type_(type),
        spec_(type == ProbeType::kReadiness ? *c.ReadinessProbe : *c.LivenessProbe),
        initial_(type == ProbeType::kReadiness ? results::Result::kFailure : results::Result::kSuccess),
        results_(type == ProbeType::kReadiness ? m->readiness_ : m->liveness_),
        period_(std::chrono::seconds(std::max<int32_t>(spec_.PeriodSeconds, 1))),
        place_(m->places_, execbound::CommandOwner(pod)) {}

  // The ticks run from now; the first pass comes after `first`.
  void Start(base::clock::Duration first) {
    base::MutexLock l(mu_);
    origin_ = m_->clock_->SteadyNow();
    next_tick_ = origin_ + period_;
    if (first <= base::clock::Duration(0)) {
      Submit(false);
      return;
    }
    Arm(first, false);
  }

  base::clock::Duration Period() const { return period_; }

  // Never waits: a pass under way ends on its own, and the worker's end
  // (its result entry and its map entry removed) follows it.
  void Stop() {
    std::unique_ptr<base::clock::Timer> t;
    bool idle;
    {
      base::MutexLock l(mu_);
      if (stopped_) return;
      stopped_ = true;
      t = std::move(timer_);
      idle = !running_;
    }
    // Outside our lock: a firing timer's callback holds the clock's lock.
    if (t) t->Stop();
    if (idle) Submit(false);
  }

 private:
  // Under the clock's lock when a timer fires: only hands over.
  // `armed`: the timer arming that fired (a later one supersedes it), or 0.
  void Submit(bool tick, uint64_t armed = 0) {
    std::shared_ptr<Worker> self = shared_from_this();
    if (m_->pool_->TrySubmit([self, tick, armed] { self->Pass(tick, armed); })) return;
    // Only with a million passes queued: this worker ends here, its entry
    // left in the map, so that no stop waits for it.
    base::LogError("probe pass refused: too many queued; {} probe of {} - {} ends", ProbeTypeText(type_),
                   util::format::Pod(pod_), container_.Name);
    if (!ended_.exchange(true)) m_->WorkerEnded();
  }

  void Arm(base::clock::Duration d, bool tick) REQUIRES(mu_) {
    std::weak_ptr<Worker> weak = weak_from_this();
    // A new timer each time: it carries whether its firing is a tick, and
    // which arming it is.
    uint64_t armed = ++armed_;
    timer_ = m_->clock_->AfterFunc(d, [weak, tick, armed] {
      if (auto w = weak.lock()) w->Submit(tick, armed);
    });
  }

  // A tick taken at `now`: the ones missed meanwhile are dropped, as a
  // ticker drops what its reader does not take.
  void TakeTick(base::clock::SteadyTime now) REQUIRES(mu_) {
    if (now < next_tick_) return;
    next_tick_ = origin_ + period_ * ((now - origin_) / period_ + 1);
  }

  void Pass(bool tick, uint64_t armed) {
    base::MutexLock l(mu_);
    if (ended_.load() || running_) return;  // a pass under way sees the stop itself
    if (armed != 0 && armed != armed_) return;  // its timer was superseded
    running_ = true;
    if (tick) TakeTick(m_->clock_->SteadyNow());
    while (!stopped_) {
      l.Unlock();
      bool go = GuardedProbe();
      l.Lock();
      if (!go) stopped_ = true;
      if (stopped_) break;
      base::clock::SteadyTime now = m_->clock_->SteadyNow();
      if (now >= next_tick_) {
        TakeTick(now);  // due while this pass ran: the next one starts now
        continue;
      }
      Arm(next_tick_ - now, true);
      // The clock may have passed the tick before the timer was armed from
      // `now`: that tick is due already.
      if (m_->clock_->SteadyNow() >= next_tick_) {
        timer_->Stop();
        ++armed_;  // had it fired, its pass is dropped
        TakeTick(m_->clock_->SteadyNow());
        continue;
      }
      running_ = false;
      return;
    }
    running_ = false;
    if (ended_.exchange(true)) return;
    std::unique_ptr<base::clock::Timer> t = std::move(timer_);
    l.Unlock();
    // The clock may go with the manager: the timer goes before the manager
    // learns of this end.
    if (t) {
      t->Stop();
      t.reset();
    }
    if (!container_id_.IsEmpty()) results_->Remove(container_id_);
    m_->RemoveWorker(key_);
    m_->WorkerEnded();
  }

  // A pass that throws is reported and counts as one to go on from.
  bool GuardedProbe() {
    try {
      return DoProbe();
    } catch (...) {
      (void)machinery::util::runtime::ReportPanic();
      return true;
    }
  }

  bool DoProbe() {
    std::string pod_text = util::format::Pod(pod_);
    auto status = m_->status_->GetPodStatus(pod_.ObjectMeta.UID);
    if (!status) {
      UNICORV_V(3)("No status for pod: {}", pod_text);
      return true;
    }
    if (status->Phase == "Failed" || status->Phase == "Succeeded") {
      UNICORV_V(3)("Pod {} {}, exiting probe worker", pod_text, status->Phase);
      return false;
    }
    const v1::ContainerStatus* cs = FindStatus(*status, container_.Name);
    if (cs == nullptr || cs->ContainerID.empty()) {
      UNICORV_V(3)("Probe target container not found: {} - {}", pod_text, container_.Name);
      return true;
    }
    if (container_id_.String() != cs->ContainerID) {
      if (!container_id_.IsEmpty()) results_->Remove(container_id_);
      container_id_ = container::ParseContainerID(cs->ContainerID);
      results_->Set(container_id_, initial_, pod_.ObjectMeta.UID);
      on_hold_ = false;
      // A new instance is counted from scratch: the previous instance's run
      // of failures must not bring its restart forward.
      last_result_ = results::Result::kFailure;
      result_run_ = 0;
    }
    if (on_hold_) return true;
    if (!cs->State.Running) {
      UNICORV_V(3)("Non-running container probed: {} - {}", pod_text, container_.Name);
      if (!container_id_.IsEmpty()) results_->Set(container_id_, results::Result::kFailure, pod_.ObjectMeta.UID);
      return !(cs->State.Terminated && pod_.Spec.RestartPolicy == "Never");
    }
    // Whole seconds of the time since the start, its fraction counted.
    const auto& start = cs->State.Running->StartedAt;
    auto started = std::chrono::seconds(start.UnixSeconds()) + std::chrono::nanoseconds(start.Nanos());
    auto since = m_->clock_->Now().time_since_epoch() - started;
    if (std::chrono::floor<std::chrono::seconds>(since).count() < spec_.InitialDelaySeconds) return true;

    // No place for its namespace: no verdict, try at the next tick.
    if (place_.TryTake(1) != base::Shares::Met::kNone) {
      UNICORV_V(3)("No room to probe {} - {}: its namespace's probes hold their share", pod_text, container_.Name);
      return true;
    }
    ProbeOutcome out;
    {
      struct GiveBack {
        base::Shares::Charge& c;
        ~GiveBack() { c.Give(1); }
      } give{place_};
      out = m_->prober_->Probe(type_, pod_, *status, container_, container_id_);
    }
    if (!out.error.ok()) return true;  // not runnable: no verdict, try at the next tick
    if (out.result == last_result_) {
      ++result_run_;
    } else {
      last_result_ = out.result;
      result_run_ = 1;
    }
    if ((out.result == results::Result::kFailure && result_run_ < spec_.FailureThreshold) ||
        (out.result == results::Result::kSuccess && result_run_ < spec_.SuccessThreshold)) {
      return true;
    }
    results_->Set(container_id_, out.result, pod_.ObjectMeta.UID);
    if (type_ == ProbeType::kLiveness && out.result == results::Result::kFailure) {
      on_hold_ = true;
      result_run_ = 1;
    }
    return true;
  }

  Manager* const m_;
  const Key key_;
  const v1::Pod pod_;
  const v1::Container container_;
  const ProbeType type_;
  const v1::Probe spec_;
  const results::Result initial_;
  const std::shared_ptr<results::Manager> results_;
  const base::clock::Duration period_;

  base::Mutex mu_;
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  base::clock::SteadyTime origin_ GUARDED_BY(mu_);
  base::clock::SteadyTime next_tick_ GUARDED_BY(mu_);
  uint64_t armed_ GUARDED_BY(mu_) = 0;  // timer armings so far
  bool stopped_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  std::atomic<bool> ended_{false};  // set once, by whoever ends the worker

  // Held while a pass probes; touched only inside a pass.
  base::Shares::Charge place_;
  container::ContainerID container_id_;
  results::Result last_result_ = results::Result::kFailure;
  int result_run_ = 0;
  bool on_hold_ = false;
};

Manager::Manager(std::shared_ptr<StatusProvider> status, std::shared_ptr<results::Manager> liveness,
                 std::unique_ptr<Prober> prober, ManagerOptions options)
    : status_(std::move(status)),
      liveness_(std::move(liveness)),
      readiness_(std::make_shared<results::Manager>()),
      prober_(std::move(prober)),
      clock_(options.clock ? options.clock : &base::clock::RealClock::Get()),
      jitter_(options.jitter ? std::move(options.jitter) : UniformJitter),
      pool_(options.pool ? options.pool : &ProbePool()),
      places_(options.places ? std::move(options.places) : ProcessProbePlaces()) {}

Manager::~Manager() {
  {
    base::ReaderLock l(mu_);
    for (auto& [k, w] : workers_) w->Stop();
  }
  {
    // The updater still drains readiness meanwhile, so no worker waits on
    // a full readiness queue; one waiting on the liveness queue waits for
    // the node agent's reader.
    base::MutexLock l(live_mu_);
    live_cv_.Wait(l, [&]() REQUIRES(live_mu_) { return live_ == 0; });
  }
  on_stop_.reset();
  own_stop_.request_stop();
  if (updater_) updater_->Close();  // waits for a turn under way
}

void Manager::Start(std::stop_token stop) {
  // The caller's stop ends the updater as the destructor does.
  on_stop_.emplace(stop, std::function<void()>([this] { own_stop_.request_stop(); }));
  updater_ = std::make_shared<base::SerialTurns>(machinery::util::wait::PeriodicPool(), [this] {
    std::stop_token stop = own_stop_.get_token();
    for (size_t n = 0; n < 64; ++n) {
      if (stop.stop_requested()) return false;
      auto u = readiness_->TryNextUpdate();
      if (!u) return false;
      status_->SetContainerReadiness(u->PodUID, u->ContainerID.String(), u->Result == results::Result::kSuccess);
    }
    return true;  // more may wait: the pool's other work goes first
  });
  readiness_->OnUpdate([t = updater_] { t->Wake(); });
  updater_->Wake();  // what was queued before
}

void Manager::StartWorker(const Key& key, const v1::Pod& pod, const v1::Container& c, ProbeType type) {
  auto w = std::make_shared<Worker>(this, key, pod, c, type);
  workers_[key] = w;
  {
    base::MutexLock l(live_mu_);
    ++live_;
  }
  w->Start(jitter_(w->Period()));
}

void Manager::WorkerEnded() {
  base::MutexLock l(live_mu_);
  --live_;
  live_cv_.NotifyAll();
}

void Manager::AddPod(const v1::Pod& pod) {
  base::WriterLock l(mu_);
  const std::string& uid = pod.ObjectMeta.UID;
  for (const v1::Container& c : pod.Spec.Containers) {
    for (ProbeType t : {ProbeType::kReadiness, ProbeType::kLiveness}) {
      if (!(t == ProbeType::kReadiness ? c.ReadinessProbe : c.LivenessProbe)) continue;
      Key key{uid, c.Name, static_cast<int>(t)};
      if (workers_.count(key)) {
        base::LogError("{} probe already exists! {} - {}", ProbeTypeText(t), util::format::Pod(pod), c.Name);
        return;
      }
      StartWorker(key, pod, c, t);
    }
  }
}

void Manager::RemovePod(const v1::Pod& pod) {
  base::ReaderLock l(mu_);
  for (const v1::Container& c : pod.Spec.Containers) {
    for (ProbeType t : {ProbeType::kReadiness, ProbeType::kLiveness}) {
      auto it = workers_.find(Key{pod.ObjectMeta.UID, c.Name, static_cast<int>(t)});
      if (it != workers_.end()) it->second->Stop();
    }
  }
}

void Manager::CleanupPods(const std::vector<v1::Pod>& active) {
  std::set<std::string> uids;
  for (const auto& p : active) uids.insert(p.ObjectMeta.UID);
  base::ReaderLock l(mu_);
  for (auto& [key, w] : workers_) {
    if (!uids.count(std::get<0>(key))) w->Stop();
  }
}

void Manager::UpdatePodStatus(const std::string& pod_uid, v1::PodStatus& status) const {
  for (auto& cs : status.ContainerStatuses) {
    bool ready = false;
    if (cs.State.Running) {
      auto r = readiness_->GetResult(container::ParseContainerID(cs.ContainerID));
      if (r) {
        ready = *r == results::Result::kSuccess;
      } else {
        ready = !HasWorker(pod_uid, cs.Name, ProbeType::kReadiness);
      }
    }
    cs.Ready = ready;
  }
  for (auto& cs : status.InitContainerStatuses) {
    cs.Ready = cs.State.Terminated && cs.State.Terminated->ExitCode == 0;
  }
}

bool Manager::HasWorker(const std::string& pod_uid, const std::string& container, ProbeType type) const {
  base::ReaderLock l(mu_);
  return workers_.count(Key{pod_uid, container, static_cast<int>(type)}) != 0;
}

size_t Manager::WorkerCountForTest() const {
  base::ReaderLock l(mu_);
  return workers_.size();
}

void Manager::RemoveWorker(const Key& key) {
  base::WriterLock l(mu_);
  workers_.erase(key);
}

}  // namespace unicorv::pkg::corvlet::prober
