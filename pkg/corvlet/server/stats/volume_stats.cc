/*
 * Measures the volumes of each pod in the background, so that a lookup only reads the last result.
 * A refresh loop asks the provider for its pods and keeps one calculator per pod UID in a map that
 * is replaced, never changed, once published. Each calculator runs its own periodic loop and
 * publishes a whole list at a time. A lookup copies the map's pointer under one lock and the list
 * under another, and so does not wait for a measurement.
 */
#include "pkg/corvlet/server/stats/volume_stats.h"

#include <cmath>

#include "base/log.h"
#include "base/stop.h"

namespace unicorv::pkg::corvlet::server::stats {
namespace {

// The volume's figures come as whole numbers; a negative one (never
// measured so) reads as 0.
uint64_t Unsigned(std::optional<int64_t> v) { return v && *v > 0 ? static_cast<uint64_t>(*v) : 0; }

// One volume's figures under its name in the pod; all six always present.
template <typename M>
summary::VolumeStat ParsePodVolumeStats(const std::string& name, const M& m) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m.Time.time_since_epoch()).count();
  // Splits the count into seconds and the rest: 1500000000 ns becomes 1 s and 500000000 ns.
  summary::FsStats fs{.Time = metav1::Time::Unix(ns / 1000000000, ns % 1000000000),
                      .AvailableBytes = Unsigned(m.Available), .CapacityBytes = Unsigned(m.Capacity),
                      .UsedBytes = Unsigned(m.Used), .InodesFree = Unsigned(m.InodesFree),
                      .Inodes = Unsigned(m.Inodes), .InodesUsed = Unsigned(m.InodesUsed)};
  return {.Fs = fs, .Name = name};
}

}  // namespace

VolumeStatCalculator::VolumeStatCalculator(StatsProvider* provider, std::chrono::milliseconds period, v1::Pod pod)
    : provider_(provider), period_(period), pod_(std::move(pod)) {}

VolumeStatCalculator::~VolumeStatCalculator() { StopOnce(); }

VolumeStatCalculator* VolumeStatCalculator::StartOnce() {
  base::MutexLock l(loop_mu_);
  // Testing stopped_ as well keeps a calculator that was stopped before its start from ever
  // running.
  if (started_ || stopped_) return this;
  started_ = true;
  // Each pause is the period plus up to one period more, drawn afresh.
  loop_ = std::make_unique<machinery::util::wait::Periodic>(
      [this] { CalcAndStoreStats(); },
      machinery::util::wait::Periodic::Options{.period = period_, .jitter = 1.0, .sliding = true, .now = true});
  return this;
}

void VolumeStatCalculator::StopOnce() {
  std::unique_ptr<machinery::util::wait::Periodic> loop;
  {
    base::MutexLock l(loop_mu_);
    stopped_ = true;
    // Taken out under the lock but stopped after its release, so a long measurement does not block
    // other callers on loop_mu_.
    loop = std::move(loop_);
  }
  if (loop) loop->Stop();  // a measurement under way ends before this returns
}

std::optional<std::vector<summary::VolumeStat>> VolumeStatCalculator::GetLatest() const {
  base::MutexLock l(mu_);
  return latest_;
}

void VolumeStatCalculator::CalcAndStoreStats() {
  auto volumes = provider_->ListVolumesForPod(pod_.ObjectMeta.UID);
  if (!volumes) return;  // nothing mounted: keep what was measured
  std::vector<summary::VolumeStat> out;
  for (const auto& [name, v] : *volumes) {
    auto m = v->GetMetrics();
    if (!m.ok()) {
      if (!volume::IsNotSupported(m.status())) {
        UNICORV_V(4)("Failed to calculate volume metrics for pod {}_{}({}) volume {}: {}", pod_.ObjectMeta.Name,
                     pod_.ObjectMeta.Namespace, pod_.ObjectMeta.UID, name, m.status().message());
      }
      // The volume is missing from this round's list; its earlier figures are not carried over.
      continue;
    }
    out.push_back(ParsePodVolumeStats(name, *m));
  }
  // Locked only for the swap, after all measuring is done. If every volume failed, an empty list
  // is published, which differs from the nullopt before the first round.
  base::MutexLock l(mu_);
  latest_ = std::move(out);
}

FsResourceAnalyzer::FsResourceAnalyzer(StatsProvider* provider, std::chrono::milliseconds period)
    : provider_(provider), period_(period), cache_(std::make_shared<const Cache>()) {}

FsResourceAnalyzer::~FsResourceAnalyzer() {
  // Goes first: destroying a stop_callback waits for a call running on another thread, so none can
  // touch stop_ afterwards.
  follow_.reset();
  stop_.request_stop();
  loop_.reset();  // waits for a refresh under way
  base::MutexLock l(mu_);
  cache_.reset();  // stops and joins every calculator
}

void FsResourceAnalyzer::Start(std::stop_token stop) {
  std::call_once(start_, [&] {
    if (period_.count() <= 0) {
      base::LogInfo("Volume stats collection disabled.");
      return;
    }
    base::LogInfo("Starting FS ResourceAnalyzer");
    // Set up before the loop: if the token is already stopped, the callback runs right here and
    // the loop receives a stopped token.
    follow_.emplace(stop, std::function<void()>([this] { stop_.request_stop(); }));
    loop_ = std::make_unique<machinery::util::wait::Periodic>(
        [this] { UpdateCachedPodVolumeStats(); }, machinery::util::wait::Periodic::Options{.period = period_},
        base::clock::RealClock::Get(), stop_.get_token());
  });
}

void FsResourceAnalyzer::UpdateCachedPodVolumeStats() {
  std::shared_ptr<const Cache> old;
  {
    base::MutexLock l(mu_);
    old = cache_;
  }
  auto next = std::make_shared<Cache>();
  for (const auto& pod : provider_->GetPods()) {
    // A pod already known keeps its calculator, and with it the running loop and the last figures.
    auto it = old->find(pod.ObjectMeta.UID);
    if (it != old->end()) {
      (*next)[pod.ObjectMeta.UID] = it->second;
    } else {
      auto c = std::make_shared<VolumeStatCalculator>(provider_, period_, pod);
      c->StartOnce();
      (*next)[pod.ObjectMeta.UID] = std::move(c);
    }
  }
  // Stopped explicitly because a reader may still hold the old map and so delay the destructors.
  // mu_ is not held, so lookups continue meanwhile.
  for (const auto& [uid, c] : *old) {
    if (!next->contains(uid)) c->StopOnce();
  }
  base::MutexLock l(mu_);
  cache_ = std::move(next);
}

std::optional<std::vector<summary::VolumeStat>> FsResourceAnalyzer::GetPodVolumeStats(const std::string& uid) const {
  std::shared_ptr<const Cache> c;
  {
    base::MutexLock l(mu_);
    c = cache_;
  }
  // Null only after the destructor dropped the cache; until the first refresh it is an empty map.
  if (!c) return std::nullopt;
  auto it = c->find(uid);
  if (it == c->end()) return std::nullopt;
  return it->second->GetLatest();
}

}  // namespace unicorv::pkg::corvlet::server::stats
