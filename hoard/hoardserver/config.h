// The server's configuration: identity, directories, consensus timing,
// snapshot and purge counts, quota. Built by the embedding from its own
// configuration; tests fill it directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"
#include "hoard/mvcc/backend/backend.h"
#include "hoard/mvcc/backend/engine.h"
#include "hoard/hoardserver/disk_space.h"
#include "hoard/pkg/fileutil/fs.h"
#include "hoard/pkg/netutil/netutil.h"
#include "hoard/snap/snapshotter.h"

namespace unicorv::base::clock {
class Clock;
}  // namespace unicorv::base::clock

namespace unicorv::hoard::hoardserver {

struct ServerConfig {
  std::string name = "default";
  std::vector<std::string> client_urls;
  std::vector<std::string> peer_urls;
  std::string data_dir;
  std::string dedicated_wal_dir;  // empty: <data_dir>/member/wal
  uint64_t snap_count = 10000;
  unsigned max_snap_files = 5;  // 0: no purging
  unsigned max_wal_files = 5;
  // Only when the member has no log yet.
  std::map<std::string, std::vector<std::string>> initial_peer_urls_map;
  std::string initial_cluster_token;
  // The discovery service a new member registers with (empty: none), and
  // the HTTP proxy it is reached through.
  std::string discovery_url;
  std::string discovery_proxy;
  bool new_cluster = true;
  unsigned tick_ms = 100;
  int election_ticks = 10;
  int64_t quota_backend_bytes = 0;
  // Writes are refused while the data (or log) directory's file system has
  // less free space than this (DiskSpaceGuard); 0: only a log that fails
  // for want of space refuses them.
  int64_t disk_reserve_bytes = kDefaultDiskReserveBytes;
  // How that free space is measured; null: statvfs. Tests substitute it.
  DiskSpaceGuard::FreeBytes free_bytes;
  // Hours of key history the periodic compactor keeps; 0: no periodic
  // compaction. Negative values are refused by HoardServer::New.
  int auto_compaction_retention = 0;
  // The largest snapshot sent to or taken from a peer; the peer listeners
  // take request bodies up to it, and no larger.
  int64_t max_snapshot_bytes = snap::kDefaultMaxSnapshotBytes;
  // Membership changes that could leave the cluster without a working
  // quorum are refused before they are proposed.
  bool strict_reconfig_check = true;
  // On a restart: this member becomes the only member of its cluster,
  // keeping its data (the others are removed through its log).
  bool force_new_cluster = false;
  // TLS client certificates of client requests may name v2 users.
  bool client_cert_auth_enabled = false;
  // The client side of connections to peers (the Raft transport, the
  // member-list and version queries); unset: no client certificate and the
  // system's roots.
  std::optional<base::http::TlsFiles> peer_tls;
  // How host names in peer URLs are resolved when the advertised peer URLs
  // are matched with the initial cluster (null: the system's resolver).
  // Tests substitute it.
  pkg::netutil::Resolver* resolver = nullptr;

  // The file system of the log and snapshot files (not owned; null: the real
  // one) and the engine of the backend (null: a Cistern file over that file
  // system). Tests substitute both.
  pkg::fileutil::FileSystem* fs = nullptr;
  std::shared_ptr<mvcc::backend::EngineEnv> engine_env;
  // The periodic compactor's clock (not owned; null: the real one).
  base::clock::Clock* compactor_clock = nullptr;
  // The server's clock (not owned; null: the real one): the request path's
  // time-outs, the disk guard's measures, the Raft ticks, the v2 expiry
  // syncs, token and membership waits. A context's deadline is a
  // steady-clock time either way, carried over as the same time from now.
  base::clock::Clock* clock = nullptr;
  mvcc::backend::BackendOptions backend;

  std::string MemberDir() const;
  std::string WALDir() const;
  std::string SnapDir() const;
  std::string BackendPath() const;  // <snap dir>/db
  std::chrono::milliseconds ElectionTimeout() const;
  // A second plus a fifth of the election timeout: what a dial to a peer,
  // for its stream or for a query, may take.
  std::chrono::milliseconds PeerDialTimeout() const;
  // 5 s plus twice the election timeout.
  std::chrono::milliseconds ReqTimeout() const;

  bool ShouldDiscover() const { return !discovery_url.empty(); }
  // The configuration summary the server logs at start, one entry a line;
  // `initial` adds the advertised peer URLs and the initial cluster (for a
  // member that bootstraps a new cluster).
  std::vector<std::string> Summary(bool initial) const;
  void Print(bool initial) const;
  // First problem of a configuration that bootstraps a new member.
  base::Status VerifyBootstrap() const;
  // First problem of a configuration that joins a running cluster.
  base::Status VerifyJoinExisting() const;

 private:
  base::Status HasLocalMember() const;
  // The advertised peer URLs are this member's entry of the initial cluster.
  base::Status AdvertiseMatchesCluster() const;
  base::Status CheckDuplicateURL() const;
};

}  // namespace unicorv::hoard::hoardserver
