/*
 * Finds container changes by comparing, pod by pod, the runtime's latest listing with the one last
 * accepted, and sends them as events on a bounded channel. `relist_mu_` lets one pass run at a
 * time and guards the records, whether the pass comes from the timer or a direct call. In each
 * pass a pod's cache entry is refreshed before its events go out, so a receiver finds the new
 * status there. If that refresh fails, the pod's record is left as it was and the next pass sees
 * the same difference again.
 */
#include "pkg/corvlet/pleg/pleg.h"

#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/wait/periodic.h"
#include "base/metrics/metrics.h"
#include "pkg/corvlet/metrics/metrics.h"

namespace unicorv::pkg::corvlet::pleg {

std::string SourceText(const PodLifecycleEvent& e) {
  return "&pleg.PodLifecycleEvent{ID:" + base::strings::Quote(e.ID) + ", Type:" + base::strings::Quote(e.Type) +
         ", Data:" + base::strings::Quote(e.Data) + "}";
}

namespace {

using State = std::string;
constexpr char kRunning[] = "running";
constexpr char kExited[] = "exited";
constexpr char kUnknown[] = "unknown";
constexpr char kNonExistent[] = "non-existent";

struct Metrics {
  std::shared_ptr<base::metrics::Summary> interval, latency;
};
// Looked up once, on the first pass; the initialisation of a local static is thread-safe.
const Metrics& PlegMetrics() {
  static const Metrics m{metrics::Get().PLEGRelistInterval, metrics::Get().PLEGRelistLatency};
  return m;
}

State ConvertState(const container::ContainerState& s) {
  if (s == container::kContainerStateRunning) return kRunning;
  if (s == container::kContainerStateExited) return kExited;
  if (s == container::kContainerStateCreated || s == container::kContainerStateUnknown) return kUnknown;
  // Outside the contract: treated as not known, never fatal.
  base::LogError("unrecognized container state: {}", s);
  return kUnknown;
}

// A missing pod and a missing container give the same answer, so a pod's appearance or removal is
// handled as a change of each of its containers.
State StateIn(const container::PodPtr& pod, const container::ContainerID& id) {
  if (!pod) return kNonExistent;
  if (auto c = pod->FindContainerByID(id)) return ConvertState(c->State);
  if (auto s = pod->FindSandboxByID(id)) return ConvertState(s->State);
  return kNonExistent;
}

// The union of both listings, each ID once, so that containers found on one side alone are
// compared too.
std::vector<container::ContainerPtr> ContainersOf(const container::PodPtr& old_pod,
                                                  const container::PodPtr& current) {
  std::vector<container::ContainerPtr> out;
  std::set<std::string> seen;
  for (const auto& pod : {old_pod, current}) {
    if (!pod) continue;
    for (const auto* list : {&pod->Containers, &pod->Sandboxes}) {
      for (const auto& c : *list) {
        if (seen.insert(c->ID.ID).second) out.push_back(c);
      }
    }
  }
  return out;
}

std::string Since(base::clock::Duration d) { return machinery::apis::meta::v1::Duration{d.count()}.String(); }

}  // namespace

GenericPLEG::GenericPLEG(container::Runtime* runtime, size_t channel_capacity, base::clock::Duration relist_period,
                         container::Cache* cache, base::clock::Clock* clock)
    : runtime_(runtime),
      relist_period_(relist_period),
      cache_(cache),
      clock_(clock ? clock : &base::clock::RealClock::Get()),
      events_(channel_capacity) {}

GenericPLEG::~GenericPLEG() {
  // Comes first: a pass waiting to push into a full channel gives up on this token, and the reset
  // below can then finish waiting for it.
  own_stop_.request_stop();
  loop_.reset();  // waits for a relist under way
}

void GenericPLEG::Start(std::stop_token stop) {
  // On the clock's timers: a thread only while a relist runs.
  loop_ = std::make_unique<machinery::util::wait::Periodic>(
      [this] { Relist(); }, machinery::util::wait::Periodic::Options{.period = relist_period_}, *clock_, stop);
}

base::Status GenericPLEG::Healthy() const {
  int64_t ns = relist_time_ns_.load();
  base::clock::Time last{std::chrono::duration_cast<base::clock::Time::duration>(std::chrono::nanoseconds(ns))};
  auto elapsed = clock_->Since(last);
  // Zero means that no listing has succeeded yet, which counts as unhealthy.
  if (ns != 0 && elapsed <= kRelistThreshold) return base::OkStatus();
  return base::Unavailable(fmt::format("pleg was last seen active {} ago; threshold is {}", Since(elapsed),
                                       Since(kRelistThreshold)));
}

void GenericPLEG::OnEvent(std::function<void()> queued) {
  // Waits for a pass under way, so the callback never changes in the middle of one.
  base::MutexLock pass(relist_mu_);
  on_event_ = std::move(queued);
}

void GenericPLEG::Relist() {
  base::MutexLock pass(relist_mu_);
  RelistLocked();
}

void GenericPLEG::RelistAfter(uint64_t begun) {
  base::MutexLock pass(relist_mu_);
  // A pass numbered past `begun` began after the caller's change; holding
  // the lock, it has ended.
  if (listed_pass_ > begun) return;
  RelistLocked();
}

void GenericPLEG::RelistLocked() {
  // Numbered before the runtime is asked, so a higher number means a listing that was requested
  // later.
  const uint64_t number = passes_begun_.fetch_add(1) + 1;
  UNICORV_V(5)("GenericPLEG: Relisting");
  const Metrics& metrics = PlegMetrics();
  int64_t last_ns = relist_time_ns_.load();
  // The interval runs from the start of the last successful listing and is skipped before the
  // first one.
  if (last_ns != 0) {
    base::clock::Time last{std::chrono::duration_cast<base::clock::Time::duration>(std::chrono::nanoseconds(last_ns))};
    metrics.interval->Observe(
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(clock_->Since(last)).count()));
  }
  // Taken before the listing, so the time later given to the cache is never newer than what the
  // pass saw.
  base::clock::Time timestamp = clock_->Now();
  // Records the time on each way out, early returns included.
  struct Latency {
    const Metrics& m;
    base::clock::Clock* c;
    base::clock::Time t;
    ~Latency() {
      m.latency->Observe(static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(c->Since(t)).count()));
    }
  } latency{metrics, clock_, timestamp};

  auto pods = runtime_->GetPods(true);
  if (!pods.ok()) {
    base::LogError("GenericPLEG: Unable to retrieve pods: {}", pods.status().message());
    return;
  }
  // Reached only after a successful listing, so a runtime that keeps failing makes Healthy turn
  // bad once the threshold has passed.
  relist_time_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp.time_since_epoch()).count());
  listed_pass_ = number;
  SetCurrent(*pods);

  std::map<std::string, std::vector<PodLifecycleEvent>> events_by_pod;
  for (const auto& [uid, rec] : records_) {
    for (const auto& c : ContainersOf(rec.old, rec.current)) {
      // One of the two is set here, since a record with neither has no containers to loop over.
      const std::string& pod_id = rec.old ? rec.old->ID : rec.current->ID;
      State from = StateIn(rec.old, c->ID), to = StateIn(rec.current, c->ID);
      if (from == to) continue;
      UNICORV_V(4)("GenericPLEG: {}/{}: {} -> {}", pod_id, c->ID.ID, from, to);
      auto& list = events_by_pod[pod_id];
      auto add = [&](const char* type) { list.push_back({pod_id, type, c->ID.ID}); };
      if (to == kRunning) {
        add(kContainerStarted);
      } else if (to == kExited) {
        add(kContainerDied);
      } else if (to == kUnknown) {
        add(kContainerChanged);
      } else if (from == kExited) {
        add(kContainerRemoved);
      } else {
        add(kContainerDied);
        add(kContainerRemoved);
      }
    }
  }

  std::map<std::string, container::PodPtr> reinspect;
  for (auto& [uid, list] : events_by_pod) {
    auto rec = records_.find(uid);
    // Null when the pod is no longer listed, which makes UpdateCache delete its entry.
    container::PodPtr pod = rec != records_.end() ? rec->second.current : nullptr;
    if (cache_ != nullptr) {
      base::Status err = UpdateCache(pod, uid);
      if (!err.ok()) {
        base::LogError("PLEG: Ignoring events for pod {}/{}: {}", pod ? pod->Name : "", pod ? pod->Namespace : "",
                       err.message());
        // Skips the record update below: `old` stays, and the events are worked out again in the
        // next pass.
        reinspect[uid] = pod;
        continue;
      }
      // Just refreshed, so the retry further down need not inspect it again.
      to_reinspect_.erase(uid);
    }
    if (rec != records_.end()) {
      if (!rec->second.current) {
        records_.erase(rec);
      } else {
        // The accepted listing becomes the base for the next comparison.
        rec->second.old = rec->second.current;
        rec->second.current = nullptr;
      }
    }
    for (auto& e : list) {
      // A change to "unknown" has refreshed the cache and moved the record on, but is not sent.
      if (e.Type == kContainerChanged) continue;
      if (!events_.Push(std::make_shared<const PodLifecycleEvent>(std::move(e)), own_stop_.get_token())) return;
      // Runs with `relist_mu_` held, after the event is in the channel.
      if (on_event_) on_event_();
    }
  }

  if (cache_ != nullptr) {
    // Needed for changes that vanish again: if a new container's inspection fails and the
    // container is gone by the next pass, the listings agree and raise no event, yet the cache
    // still holds the error.
    if (!to_reinspect_.empty()) {
      UNICORV_V(5)("GenericPLEG: Reinspecting pods that previously failed inspection");
      for (const auto& [uid, pod] : to_reinspect_) {
        base::Status err = UpdateCache(pod, uid);
        if (!err.ok()) {
          base::LogError("PLEG: pod {}/{} failed reinspection: {}", pod ? pod->Name : "", pod ? pod->Namespace : "",
                         err.message());
          reinspect[uid] = pod;
        }
      }
    }
    // Told last, after this pass's entries have been written.
    cache_->UpdateTime(timestamp);
  }
  // Replaces the old list, so pods whose retry worked drop out.
  to_reinspect_ = std::move(reinspect);
}

void GenericPLEG::SetCurrent(const std::vector<container::PodPtr>& pods) {
  // Cleared first, so a pod missing from the new listing ends up with a null `current`. A pod seen
  // for the first time gets a record with a null `old`, and its containers count as coming from
  // "non-existent".
  for (auto& [uid, rec] : records_) rec.current = nullptr;
  for (const auto& p : pods) records_[p->ID].current = p;
}

base::Status GenericPLEG::UpdateCache(const container::PodPtr& pod, const std::string& uid) {
  if (!pod) {
    UNICORV_V(4)("PLEG: Delete status for pod {}", base::strings::Quote(uid));
    cache_->Delete(uid);
    return base::OkStatus();
  }
  // Taken before the runtime is asked, so the entry never claims to be newer than its content.
  base::clock::Time stamp = clock_->Now();
  auto status = runtime_->GetPodStatus(pod->ID, pod->Name, pod->Namespace);
  base::Status err = status.ok() ? base::OkStatus() : status.status();
  container::PodStatusPtr value = status.ok() ? *status : nullptr;
  // On failure the cache still gets an entry, with the pod's identity and the error, in place of
  // the earlier status.
  if (!value) {
    auto empty = std::make_shared<container::PodStatus>();
    empty->ID = pod->ID;
    empty->Name = pod->Name;
    empty->Namespace = pod->Namespace;
    value = empty;
  }
  UNICORV_V(4)("PLEG: Write status for {}/{} (err: {})", pod->Name, pod->Namespace, err.ok() ? "nil" : err.message());
  cache_->Set(pod->ID, value, err, stamp);
  return err;
}

}  // namespace unicorv::pkg::corvlet::pleg
