// The volume statistics cache: one calculator per pod the agent runs, each
// measuring the pod's volumes every period (spread by a jitter) on the
// shared periodic loops, so that a node of many pods holds no thread per
// pod; a refresh thread adds and stops calculators as pods come and go.
// Requests only read what was published.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/corvlet/server/stats/summary.h"

namespace unicorv::pkg::corvlet::server::stats {

class VolumeStatCalculator {
 public:
  VolumeStatCalculator(StatsProvider* provider, std::chrono::milliseconds period, v1::Pod pod);
  ~VolumeStatCalculator();  // StopOnce: no measurement runs once it returns
  VolumeStatCalculator* StartOnce();
  void StopOnce();
  std::optional<std::vector<summary::VolumeStat>> GetLatest() const;
  // One measurement now (the loop's step).
  void CalcAndStoreStats();

 private:
  StatsProvider* provider_;
  std::chrono::milliseconds period_;
  v1::Pod pod_;
  base::Mutex loop_mu_;
  bool started_ GUARDED_BY(loop_mu_) = false, stopped_ GUARDED_BY(loop_mu_) = false;
  std::unique_ptr<machinery::util::wait::Periodic> loop_ GUARDED_BY(loop_mu_);
  mutable base::Mutex mu_;
  std::optional<std::vector<summary::VolumeStat>> latest_ GUARDED_BY(mu_);
};

class FsResourceAnalyzer final : public PodVolumeStatsSource {
 public:
  FsResourceAnalyzer(StatsProvider* provider, std::chrono::milliseconds period);
  ~FsResourceAnalyzer() override;
  // Once; a period of zero or less only logs that collection is off.
  void Start(std::stop_token stop);
  std::optional<std::vector<summary::VolumeStat>> GetPodVolumeStats(const std::string& uid) const override;
  // One refresh of the pod set (the refresh loop's step).
  void UpdateCachedPodVolumeStats();

 private:
  using Cache = std::map<std::string, std::shared_ptr<VolumeStatCalculator>>;
  StatsProvider* provider_;
  std::chrono::milliseconds period_;
  std::once_flag start_;
  mutable base::Mutex mu_;
  std::shared_ptr<const Cache> cache_ GUARDED_BY(mu_);
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> follow_;
  std::unique_ptr<machinery::util::wait::Periodic> loop_;  // on the periodic pool
};

}  // namespace unicorv::pkg::corvlet::server::stats
