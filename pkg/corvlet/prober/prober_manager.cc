#include "pkg/corvlet/prober/prober_manager.h"

#include <random>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/corvlet/status/status_manager.h"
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

// One probe kind of one container. Its fields are touched only by its own
// thread, except the stop source.
class Manager::Worker {
 public:
  Worker(Manager* m, const v1::Pod& pod, const v1::Container& c, ProbeType type)
      : m_(m),
        pod_(pod),
        container_(c),
        type_(type),
        spec_(type == ProbeType::kReadiness ? *c.ReadinessProbe : *c.LivenessProbe),
        initial_(type == ProbeType::kReadiness ? results::Result::kFailure : results::Result::kSuccess),
        results_(type == ProbeType::kReadiness ? m->readiness_ : m->liveness_) {}

  void Stop() { stop_.request_stop(); }

  void Run(const Key& key) {
    base::clock::Clock* clock = m_->clock_;
    base::clock::Duration period = std::chrono::seconds(std::max<int32_t>(spec_.PeriodSeconds, 1));
    auto ticker = clock->NewTicker(period);
    std::stop_token stop = stop_.get_token();
    if (clock->Sleep(m_->jitter_(period), stop)) {
      while (DoProbe()) {
        if (base::clock::Select(stop, {&ticker->C()}) < 0) break;
      }
    }
    ticker->Stop();
    if (!container_id_.IsEmpty()) results_->Remove(container_id_);
    m_->RemoveWorker(key);
  }

 private:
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
    int64_t started = cs->State.Running->StartedAt.UnixSeconds();
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(m_->clock_->Now().time_since_epoch()).count();
    if (now - started < spec_.InitialDelaySeconds) return true;

    ProbeOutcome out = m_->prober_->Probe(type_, pod_, *status, container_, container_id_);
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
  const v1::Pod pod_;
  const v1::Container container_;
  const ProbeType type_;
  const v1::Probe spec_;
  const results::Result initial_;
  const std::shared_ptr<results::Manager> results_;
  std::stop_source stop_;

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
      jitter_(options.jitter ? std::move(options.jitter) : UniformJitter) {}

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
  auto w = std::make_shared<Worker>(this, pod, c, type);
  workers_[key] = w;
  {
    base::MutexLock l(live_mu_);
    ++live_;
  }
  std::thread([this, w, key] {
    w->Run(key);
    base::MutexLock l(live_mu_);
    --live_;
    live_cv_.NotifyAll();
  }).detach();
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
