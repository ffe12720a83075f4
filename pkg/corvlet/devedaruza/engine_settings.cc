/*
 * Turns the engine's version and cgroup answers, plus this process's own capabilities, into
 * settings that later calls read. A version request goes from the API version parse through the
 * cache to the engine client. TakeCgroupDriver and TakeHostLimits fill plain fields without a
 * lock, so both have to finish before other threads call GenerateExpectedCgroupParent or
 * ClampOomScoreAdj.
 */
#include "pkg/corvlet/devedaruza/engine_settings.h"

#include <fstream>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/cm/cgroup_manager.h"
#include "pkg/corvlet/devedaruza/service_options.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

namespace {

constexpr auto kVersionCacheTTL = std::chrono::seconds(60);

// This process's effective capabilities, from /proc/self/status.
uint64_t EffectiveCapabilities() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("CapEff:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  // With no such line or no readable file the process counts as having no capabilities, which
  // gives TakeHostLimits its strictest defaults.
  return 0;
}

constexpr int kCapSysResource = 24;
constexpr uint64_t kAllCapabilities = (uint64_t{1} << 38) - 1;  // CAP_CHOWN .. CAP_PERFMON

}  // namespace

base::Result<libdocker::EngineVersion> EngineSettings::GetDockerVersion(const Ctx& ctx) {
  auto v = client_.Version(ctx);
  if (!v.ok()) return base::Status(v.status().code(), "failed to get docker version: " + v.status().message());
  // Gives ParseSemVer three parts: "1.40" becomes "1.40.0".
  v->ApiVersion += ".0";
  return v;
}

base::Result<libdocker::EngineVersion> EngineSettings::GetDockerVersionFromCache(const Ctx& ctx) {
  if (version_cache_on_) {
    base::MutexLock l(version_mu_);
    // A record exactly 60 seconds old is still served. The lock ends with this block, so a slow
    // engine call below holds up no reader; two callers that both miss each ask the engine, and
    // the later store wins.
    if (version_cache_ && clock_->SteadyNow() - version_cache_->second <= kVersionCacheTTL) return version_cache_->first;
  }
  // A failure returns here, so no error is cached and no expired record is served in its place.
  UNICORV_ASSIGN_OR_RETURN(libdocker::EngineVersion v, GetDockerVersion(ctx));
  if (version_cache_on_) {
    base::MutexLock l(version_mu_);
    version_cache_ = std::make_pair(v, clock_->SteadyNow());
  }
  return v;
}

base::Result<SemVer> EngineSettings::GetDockerAPIVersion(const Ctx& ctx) {
  UNICORV_ASSIGN_OR_RETURN(libdocker::EngineVersion v, GetDockerVersionFromCache(ctx));
  return ParseSemVer(v.ApiVersion);
}

base::Status EngineSettings::CheckVersionCompatibility(const Ctx& ctx) {
  UNICORV_ASSIGN_OR_RETURN(SemVer v, GetDockerAPIVersion(ctx));
  SemVer min = ParseSemVer(kMinimumDockerAPIVersion).value();
  if (v < min) return base::FailedPrecondition(std::string("docker API version is older than ") + kMinimumDockerAPIVersion);
  return base::OkStatus();
}

base::Status EngineSettings::TakeCgroupDriver(const std::string& wanted) {
  std::string driver = "cgroupfs";
  auto info = client_.Info({});
  if (!info.ok()) {
    base::LogError("Failed to execute Info() call to the Docker client: {}", info.status().message());
    base::LogWarning("Falling back to use the default driver: {}", Quote(driver));
  } else if (info->CgroupDriver.empty()) {
    base::LogWarning("No cgroup driver is set in Docker");
    base::LogWarning("Falling back to use the default driver: {}", Quote(driver));
  } else {
    driver = info->CgroupDriver;
  }
  // The fallback is compared too: `wanted` "systemd" with a failed Info() call ends in this error.
  // A mismatch leaves cgroup_driver_ as it was.
  if (!wanted.empty() && wanted != driver) {
    return base::FailedPrecondition("misconfiguration: corvlet cgroup driver: " + Quote(wanted) +
                                    " is different from docker cgroup driver: " + Quote(driver));
  }
  base::LogInfo("Setting cgroupDriver to {}", driver);
  cgroup_driver_ = driver;
  return base::OkStatus();
}

void EngineSettings::TakeHostLimits(std::optional<int64_t> oom_score_adj_floor, std::optional<bool> privileged_allowed) {
  uint64_t caps = EffectiveCapabilities();
  // A given floor wins whatever the capabilities are. Otherwise a missing bit 24 means floor 0,
  // and a present one leaves INT64_MIN, under which nothing is clamped.
  if (oom_score_adj_floor) {
    oom_floor_ = *oom_score_adj_floor;
  } else if (!(caps & (uint64_t{1} << kCapSysResource))) {
    oom_floor_ = 0;
  }
  privileged_allowed_ = privileged_allowed.value_or((caps & kAllCapabilities) == kAllCapabilities);
}

std::string EngineSettings::GenerateExpectedCgroupParent(const std::string& cgroup_parent) const {
  std::string out = cgroup_parent;
  if (!out.empty() && cgroup_driver_ == "systemd") out = cm::ConvertCgroupFsNameToSystemd(out);
  UNICORV_V(3)("Setting cgroup parent to: {}", Quote(out));
  return out;
}

int64_t EngineSettings::ClampOomScoreAdj(int64_t v) {
  if (v >= oom_floor_) return v;
  // exchange returns the old flag, so of several threads clamping at once only one logs. With
  // floor 0, -998 becomes 0, while 500 has already returned unchanged.
  if (!oom_clamp_logged_.exchange(true)) {
    base::LogWarning("This host does not let containers have an OOM score adjustment below {} (no CAP_SYS_RESOURCE): "
                     "{} and every lower value are raised to {}",
                     oom_floor_, v, oom_floor_);
  }
  return oom_floor_;
}

}  // namespace unicorv::pkg::corvlet::devedaruza
