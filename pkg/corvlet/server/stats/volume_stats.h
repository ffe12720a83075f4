// The volume statistics cache: one calculator per pod the agent runs, each
// measuring the pod's volumes on a thread of its own every period (spread
// by a jitter), and a refresh thread that adds and stops calculators as
// pods come and go. Requests only read what was published.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pkg/corvlet/server/stats/summary.h"

namespace unicorv::pkg::corvlet::server::stats {

class VolumeStatCalculator {
 public:
  VolumeStatCalculator(StatsProvider* provider, std::chrono::milliseconds period, v1::Pod pod);
  ~VolumeStatCalculator();  // StopOnce and join
  VolumeStatCalculator* StartOnce();
  void StopOnce();
  std::optional<std::vector<summary::VolumeStat>> GetLatest() const;
  // One measurement now (the thread's step).
  void CalcAndStoreStats();

 private:
  StatsProvider* provider_;
  std::chrono::milliseconds period_;
  v1::Pod pod_;
  std::once_flag start_, stop_;
  std::stop_source stop_source_;
  std::jthread thread_;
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
  // One refresh of the pod set (the refresh thread's step).
  void UpdateCachedPodVolumeStats();

 private:
  using Cache = std::map<std::string, std::shared_ptr<VolumeStatCalculator>>;
  StatsProvider* provider_;
  std::chrono::milliseconds period_;
  std::once_flag start_;
  mutable base::Mutex mu_;
  std::shared_ptr<const Cache> cache_ GUARDED_BY(mu_);
  std::stop_source stop_;
  std::jthread thread_;
};

}  // namespace unicorv::pkg::corvlet::server::stats
