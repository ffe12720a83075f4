// The leader's watch over the members' versions: the cluster version is the
// lowest server version of all members (major.minor), decided once every
// member answered, and only ever raised.
#include "base/http/http.h"
#include "base/log.h"
#include "hoard/hoardserver/cluster_util.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/server.h"
#include "hoard/rafthttp/transport.h"

namespace unicorv::hoard::hoardserver {

namespace {

constexpr std::chrono::seconds kMonitorVersionInterval{4};

std::string MajorMinor(const version::SemVer& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

}  // namespace

void HoardServer::ForceVersionCheck() {
  base::MutexLock lock(version_mu_);
  force_version_ = true;
  if (version_monitor_) version_monitor_->Wake();
}

void HoardServer::StartVersionMonitor() {
  // A member that accepts the connection but never answers must not hold
  // the monitor (or the stop) for long.
  auto client = std::make_shared<base::http::Client>(PeerClientOptions());
  const auto timeout = std::chrono::milliseconds(1000) + cfg_.ElectionTimeout() / 5;
  base::MutexLock lock(version_mu_);
  // A check forced before the start comes at once, the others a pause apart.
  version_monitor_ = std::make_unique<pkg::wait::Periodic>(
      [this, client, timeout](std::stop_token) {
        MonitorVersions(*client, timeout, stopping_.get_token());
        return true;
      },
      pkg::wait::Periodic::Options{.period = kMonitorVersionInterval, .now = force_version_});
}

void HoardServer::StopVersionMonitor() {
  std::unique_ptr<pkg::wait::Periodic> monitor;
  {
    base::MutexLock lock(version_mu_);
    monitor = std::move(version_monitor_);
  }
  // Outside the lock: a check under way takes it.
  monitor.reset();
}

void HoardServer::OnClusterVersionSet() {
  { base::MutexLock lock(version_mu_); }
  version_cv_.NotifyAll();
}

bool HoardServer::WaitClusterVersion(std::stop_token stop) {
  base::MutexLock lock(version_mu_);
  return version_cv_.Wait(lock, std::move(stop),
                          [&]() REQUIRES(version_mu_) { return cluster_->Version().has_value(); });
}

base::http::ClientOptions HoardServer::PeerClientOptions() const {
  // A peer that takes no connection is given up as soon as the peer
  // transport would give it up, not after the client's default.
  return rafthttp::PipelineClientOptions(cfg_.peer_tls, cfg_.PeerDialTimeout());
}

void HoardServer::MonitorVersions(base::http::Client& client, std::chrono::milliseconds timeout,
                                  std::stop_token stop) {
  {
    base::MutexLock lock(version_mu_);
    force_version_ = false;
  }
  if (stop.stop_requested()) return;
  if (!IsLeader()) return;
  std::optional<version::SemVer> decided = DecideClusterVersion(GetVersions(*cluster_, id_, client, timeout));
  if (decided) decided = version::SemVer{decided->major, decided->minor, 0, "", ""};
  std::optional<version::SemVer> current = cluster_->Version();
  if (!current) {
    UpdateClusterVersion(decided ? *decided : *version::SemVer::Parse(version::kMinimumClusterVersion), stop);
  } else if (decided && *current < *decided) {
    UpdateClusterVersion(*decided, stop);
  }
}

void HoardServer::UpdateClusterVersion(const version::SemVer& v, std::stop_token stop) {
  std::optional<version::SemVer> current = cluster_->Version();
  if (!current) {
    base::LogInfo("setting up the initial cluster version to {}", MajorMinor(v));
  } else {
    base::LogInfo("updating the cluster version from {} to {}", MajorMinor(*current), MajorMinor(v));
  }
  pb::Request r;
  r.set_id(req_id_gen_->Next());
  r.set_method("PUT");
  r.set_path(membership::StoreClusterVersionKey());
  r.set_val(v.String());
  V2Response res = ProcessV2(Context(raft::Context::WithTimeout(cfg_.ReqTimeout(), stop)), r);
  if (res.ok()) return;
  if (stop.stop_requested() || base::Is(res.Err, kErrServerStopped)) {
    base::LogInfo("aborting update cluster version because server is stopped");
    return;
  }
  // The next pass tries again.
  base::LogError("error updating cluster version ({})",
                 res.StoreErr ? res.StoreErr->ToStatus().message() : res.Err.message());
}

}  // namespace unicorv::hoard::hoardserver
