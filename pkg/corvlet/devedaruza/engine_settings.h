// What the shim learns of the engine and the host at start and every stage
// reads: the engine's API version (cached a minute), its cgroup driver, the
// lowest OOM score adjustment the host allows and whether it allows
// privileged containers.
//
// Thread safety: set up before the service serves; after that the version
// cache is under its lock and the rest is read only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/devedaruza/semver.h"

namespace unicorv::pkg::corvlet::devedaruza {

class EngineSettings {
 public:
  // `clock` (the version cache's) outlives the settings; null: the real one.
  explicit EngineSettings(libdocker::Interface& client, base::clock::PassiveClock* clock = nullptr)
      : client_(client), clock_(clock ? clock : &base::clock::RealClock::Get()) {}

  // The engine's version, its API version read as "x.y.0".
  base::Result<libdocker::EngineVersion> GetDockerVersion(const libdocker::CallContext& ctx);
  // The same through the cache once it is on: a record younger than a
  // minute, else a fresh one (kept when the engine answered).
  base::Result<libdocker::EngineVersion> GetDockerVersionFromCache(const libdocker::CallContext& ctx);
  base::Result<SemVer> GetDockerAPIVersion(const libdocker::CallContext& ctx);
  // At least API 1.22.
  base::Status CheckVersionCompatibility(const libdocker::CallContext& ctx);
  // Start-up is done: API versions are cached from now on.
  void EnableVersionCache() { version_cache_on_ = true; }

  // The engine's cgroup driver (cgroupfs when it names none), which must be
  // `wanted` when that is set.
  base::Status TakeCgroupDriver(const std::string& wanted);
  // The host's limits, each unset one read from this process's capabilities.
  void TakeHostLimits(std::optional<int64_t> oom_score_adj_floor, std::optional<bool> privileged_allowed);

  // The cgroup parent as the engine's driver names it.
  std::string GenerateExpectedCgroupParent(const std::string& cgroup_parent) const;
  // `v` raised to the host's floor (logged once).
  int64_t ClampOomScoreAdj(int64_t v);
  int64_t oom_floor() const { return oom_floor_; }
  bool privileged_allowed() const { return privileged_allowed_; }

 private:
  libdocker::Interface& client_;
  base::clock::PassiveClock* clock_;
  std::string cgroup_driver_ = "cgroupfs";
  int64_t oom_floor_ = INT64_MIN;
  bool privileged_allowed_ = true;
  std::atomic<bool> oom_clamp_logged_{false};

  base::Mutex version_mu_;
  std::optional<std::pair<libdocker::EngineVersion, std::chrono::steady_clock::time_point>> version_cache_
      GUARDED_BY(version_mu_);
  bool version_cache_on_ = false;
};

}  // namespace unicorv::pkg::corvlet::devedaruza
