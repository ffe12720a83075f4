#include "base/mutex.h"
#include "base/clock/clock.h"
#include "hoard/hoardserver/server.h"


#include <algorithm>
#include <iterator>
#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "hoard/hoardserver/clock_deadline.h"
#include "hoard/hoardserver/cluster_util.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/force_new_cluster.h"
#include "hoard/hoardserver/hoardserverpb/request.h"
#include "hoard/hoardserver/metrics.h"
#include "hoard/hoardserver/raft_logger.h"
#include "hoard/hoardserver/applier_host.h"
#include "hoard/hoardserver/proposer.h"
#include "hoard/hoardserver/raft_driver.h"
#include "hoard/auth/errors.h"
#include "hoard/auth/simple_token.h"
#include "hoard/mvcc/backend/cistern_engine.h"
#include "hoard/pkg/runtime/fds.h"
#include "hoard/raft/errors.h"
#include "hoard/hoardserver/peer_raft.h"
#include "hoard/wal/codec.h"

namespace unicorv::hoard::hoardserver {

namespace fileutil = pkg::fileutil;
using Clock = std::chrono::steady_clock;
using Notifier = pkg::wait::Notifier<>;

namespace {

constexpr auto kSyncInterval = std::chrono::milliseconds(500);

// A node made or restarted is given all but one tick of an election
// time-out: its first election comes that much sooner.
void AdvanceTicksForElection(raft::Node& n, int election_ticks) {
  for (int i = 1; i < election_ticks; ++i) n.Tick();
}
// Between tries to publish this member's attributes after a refusal.
constexpr auto kPublishRetryPause = std::chrono::milliseconds(500);
// A token's index is that of a login some member applied: past this
// member's committed index by more than this, it is no token of the
// cluster's.
constexpr uint64_t kTokenIndexSlack = 5000;

// False as well when the file cannot be opened: the backend's own opening
// then says why.
bool DatabaseFileEmpty(fileutil::FileSystem& fs, const std::string& path) {
  auto f = fs.Open(path, fileutil::kReadOnly, 0);
  if (!f.ok()) return false;
  auto size = (*f)->Size();
  (void)(*f)->Close();
  return size.ok() && *size == 0;
}

// The attributes record in its stored JSON form (the applier decodes it and
// the membership writes it again in the same form).
std::string AttributesJSON(const std::string& name, const std::vector<std::string>& urls) {
  membership::Member m;
  m.set_name(name);
  for (const auto& u : urls) m.add_clienturls(u);
  return membership::AttributesJSON(m);
}

// The membership as the v2 applier changes it; a new cluster version also
// moves the capabilities on.
class ClusterV2 : public V2Cluster {
 public:
  ClusterV2(membership::RaftCluster* c, api::Capabilities* caps, std::function<void()> on_version)
      : c_(c), caps_(caps), on_version_(std::move(on_version)) {}
  void UpdateAttributes(uint64_t id, const std::string& name, const std::vector<std::string>& urls) override {
    c_->UpdateAttributes(id, name, urls);
  }
  void SetVersion(const version::SemVer& v) override {
    c_->SetVersion(v);
    caps_->Update(v);
    on_version_();
  }

 private:
  membership::RaftCluster* c_;
  api::Capabilities* caps_;
  std::function<void()> on_version_;
};

}  // namespace

// The compactor's view of the server. Its compactions run as the server, so
// that authentication cannot keep the history growing.
struct HoardServer::CompactorTarget final : compactor::RevGetter, compactor::Compactable {
  explicit CompactorTarget(HoardServer* s) : s(s) {}
  int64_t Rev() override { return s->kv_->Rev(); }
  base::Status Compact(std::stop_token ctx, const compactor::CompactionRequest& req) override {
    pb::CompactionRequest r;
    r.set_revision(req.revision);
    r.set_physical(req.physical);
    Context c(ctx);
    c.as_server = true;
    return s->Compact(c, r).status();
  }
  HoardServer* const s;
};

HoardServer::HoardServer(ServerConfig cfg)
    : cfg_(std::move(cfg)),
      fs_(cfg_.fs ? cfg_.fs : &fileutil::DefaultFileSystem()),
      clock_(cfg_.clock ? *cfg_.clock : base::clock::RealClock::Get()) {
  std::vector<std::string> dirs = {cfg_.data_dir};
  if (!cfg_.dedicated_wal_dir.empty()) dirs.push_back(cfg_.dedicated_wal_dir);
  disk_ = std::make_unique<DiskSpaceGuard>(
      std::move(dirs), cfg_.disk_reserve_bytes,
      cfg_.free_bytes ? cfg_.free_bytes : DiskSpaceGuard::FreeBytes(DiskSpaceGuard::StatvfsFreeBytes),
      std::chrono::milliseconds(100), clock_);
}

HoardServer::~HoardServer() { StopAndJoin(); }

base::Result<std::unique_ptr<HoardServer>> HoardServer::New(ServerConfig cfg) {
  std::unique_ptr<HoardServer> s(new HoardServer(std::move(cfg)));
  UNICORV_RETURN_IF_ERROR(s->Bootstrap());
  return s;
}

base::Status HoardServer::Bootstrap() {
  (void)Metrics();  // registered before the first request
  // Checked before anything is written: a bad retention leaves no files.
  if (cfg_.auto_compaction_retention != 0) {
    compactor_target_ = std::make_unique<CompactorTarget>(this);
    UNICORV_ASSIGN_OR_RETURN(
        compactor_, compactor::Periodic::New(cfg_.auto_compaction_retention, compactor_target_.get(),
                                             compactor_target_.get(),
                                             cfg_.compactor_clock ? cfg_.compactor_clock : &compactor::RealClock()));
  }
  UNICORV_RETURN_IF_ERROR(fileutil::TouchDirAll(*fs_, cfg_.data_dir).WithContext("cannot access data directory"));
  UNICORV_RETURN_IF_ERROR(fileutil::TouchDirAll(*fs_, cfg_.SnapDir()).WithContext("create snapshot directory error"));
  snapshotter_ = std::make_unique<snap::Snapshotter>(cfg_.SnapDir(), *fs_);
  const bool have_wal = wal::Exist(cfg_.WALDir(), *fs_);
  v2store_ = store::New({"/0", "/1"});

  engine_env_ = cfg_.engine_env ? cfg_.engine_env
                                 : mvcc::backend::NewCisternEngineEnv(mvcc::backend::CisternEnvOptions{fs_});
  // A received snapshot's database may be waiting to take the backend's place.
  if (have_wal) {
    auto loaded = snapshotter_->Load();
    if (loaded.ok()) {
      UNICORV_RETURN_IF_ERROR(MoveInSnapshotDB(cfg_, *fs_, *engine_env_, *snapshotter_, loaded->Metadata.Index));
    }
  }
  // Tested before the backend's opening makes the file.
  const bool had_db = fileutil::Exist(*fs_, cfg_.BackendPath());
  // The database is made before the log, so beside a log an empty file is
  // one whose contents went: opened, it would pass for a new database
  // without the members and keys the log's entries build on.
  if (have_wal && had_db && DatabaseFileEmpty(*fs_, cfg_.BackendPath())) {
    return base::FailedPrecondition(fmt::format("database file ({}) of the backend is empty", cfg_.BackendPath()));
  }
  (void)sh_.backend.Swap(std::make_unique<mvcc::backend::Backend>(engine_env_, cfg_.BackendPath(), cfg_.backend));
  WatchBackend(*Backend());

  InstallRaftLogger();
  raft::Config rc;
  rc.Logger = RaftLogger();
  rc.ElectionTick = cfg_.election_ticks;
  rc.HeartbeatTick = 1;
  rc.Storage = &raft_storage_;
  rc.MaxSizePerMsg = 1024 * 1024;
  rc.MaxInflightMsgs = 512;
  rc.CheckQuorum = true;
  wal::Options wo;
  wo.fs = fs_;

  raft::raftpb::Snapshot snapshot;
  if (!have_wal) {
    UNICORV_RETURN_IF_ERROR(cfg_.new_cluster ? cfg_.VerifyBootstrap() : cfg_.VerifyJoinExisting());
    UNICORV_ASSIGN_OR_RETURN(cluster_, membership::RaftCluster::FromURLsMap(cfg_.initial_cluster_token,
                                                                            cfg_.initial_peer_urls_map));
    if (!cfg_.new_cluster) {
      // Joining: the cluster's ID and the members' IDs are those its
      // members report; this member's own was assigned when it was added.
      base::http::Client client(PeerClientOptions());
      auto fetched = GetClusterFromRemotePeers(GetRemotePeerURLs(*cluster_, cfg_.name), client);
      if (!fetched.ok()) return fetched.status().WithContext("cannot fetch cluster info from peer urls");
      std::unique_ptr<membership::RaftCluster> existing = std::move(*fetched);
      UNICORV_RETURN_IF_ERROR(membership::ValidateClusterAndAssignIDs(*cluster_, *existing)
                                  .WithContext("error validating peerURLs " + existing->String()));
      cluster_->SetID(existing->ID());
      joined_members_ = existing->Members();
      // A cluster running a version this binary cannot serve is not joined.
      if (!IsCompatibleWithCluster(*cluster_, cluster_->MemberByName(cfg_.name)->id(), client)) {
        return base::FailedPrecondition("incompatible with current running cluster");
      }
    }
    auto self = cluster_->MemberByName(cfg_.name);
    id_ = self->id();
    if (cfg_.new_cluster) {
      // The other members already know this one with its client URLs: it
      // started before, and its data went.
      base::http::Client client(PeerClientOptions());
      if (IsMemberBootstrapped(*cluster_, cfg_.name, client, std::chrono::seconds(1))) {
        return base::FailedPrecondition(
            fmt::format("member {} has already been bootstrapped", membership::IDString(id_)));
      }
    }
    // Said once the checks passed: a member that bootstraps a new cluster
    // also names the initial cluster it starts.
    cfg_.Print(cfg_.new_cluster);
    cluster_->SetBackend(sh_.backend.Get());
    cluster_->SetStore(v2store_.get());
    auto created = wal::WAL::Create(cfg_.WALDir(), hoardserverpb::EncodeMetadata(id_, cluster_->ID()), wo);
    if (!created.ok()) return created.status().WithContext("create wal error");
    wal_ = std::move(created).value();
    // A joining member learns the configuration from the leader's log.
    std::vector<raft::Peer> peers;
    if (cfg_.new_cluster) {
      for (const auto& m : cluster_->Members()) peers.push_back({m.id(), membership::MemberToJSON(m)});
    }
    rc.ID = id_;
    base::LogInfo("starting member {} in cluster {}", membership::IDString(id_),
                  membership::IDString(cluster_->ID()));
    node_ = raft::StartNode(rc, peers);
    new_node_ = true;
  } else {
    UNICORV_RETURN_IF_ERROR(
        fileutil::IsDirWriteable(*fs_, cfg_.MemberDir()).WithContext("cannot write to member directory"));
    UNICORV_RETURN_IF_ERROR(fileutil::IsDirWriteable(*fs_, cfg_.WALDir()).WithContext("cannot write to WAL directory"));
    if (cfg_.ShouldDiscover()) {
      base::LogWarning("discovery token ignored since a cluster has already been initialized. Valid log found at {}",
                       base::strings::QuoteASCII(cfg_.WALDir()));
    }
    auto loaded = snapshotter_->Load();
    if (loaded.ok()) {
      snapshot = *loaded;
      // Snapshots written before the tree was kept in them carry no data.
      if (snapshot.Data && !snapshot.Data->empty()) {
        base::Status rst = v2store_->Recovery(*snapshot.Data);
        if (!rst.ok()) return rst.WithContext("recovered store from snapshot error");
      }
      base::LogInfo("recovered store from snapshot at index {}", snapshot.Metadata.Index);
    } else if (!base::Is(loaded.status(), snap::kErrNoSnapshot)) {
      return loaded.status();
    }
    cfg_.Print(false);
    wal::walpb::Snapshot walsnap;
    walsnap.Index = snapshot.Metadata.Index;
    walsnap.Term = snapshot.Metadata.Term;
    base::Result<wal::WAL::Contents> contents = base::Internal("unread");
    for (bool repaired = false;;) {
      auto opened = wal::WAL::Open(cfg_.WALDir(), walsnap, wo);
      if (!opened.ok()) return opened.status().WithContext("open wal error");
      wal_ = std::move(opened).value();
      contents = wal_->ReadAll();
      if (contents.ok()) break;
      // A torn tail from a crash mid-write is cut back once; anything else
      // means the log cannot be trusted.
      if (repaired || !base::Is(contents.status(), wal::kErrUnexpectedEOF)) {
        return base::Status(contents.status().code(),
                            fmt::format("read wal error ({}) and cannot be repaired", contents.status().message()));
      }
      (void)wal_->Close();
      wal_.reset();
      if (!wal::Repair(cfg_.WALDir(), *fs_)) {
        return base::DataLoss(fmt::format("WAL error ({}) cannot be repaired", contents.status().message()));
      }
      base::LogInfo("repaired WAL error ({})", contents.status().message());
      repaired = true;
    }
    UNICORV_ASSIGN_OR_RETURN(auto meta, hoardserverpb::DecodeMetadata(contents->metadata));
    id_ = meta.nodeid();
    cluster_ = std::make_unique<membership::RaftCluster>();
    cluster_->SetID(meta.clusterid());
    cluster_->SetBackend(sh_.backend.Get());
    // The backend always holds the membership; a snapshot written before
    // the tree was kept in it would leave the tree without one.
    UNICORV_RETURN_IF_ERROR(cluster_->Recover());
    if (cluster_->IsIDRemoved(id_)) {
      return base::FailedPrecondition(fmt::format(
          "member {} was removed from cluster {} and never rejoins with this identity: remove the data directory {} "
          "and add the member anew",
          membership::IDString(id_), membership::IDString(meta.clusterid()), cfg_.data_dir));
    }
    cluster_->SetStore(v2store_.get());
    if (cfg_.force_new_cluster) {
      UNICORV_RETURN_IF_ERROR(ForceStandalone(id_, meta.clusterid(), cfg_.peer_urls, snapshot, *wal_, *contents));
      // Alone from now on: no quorum to lose, and no other member to wait
      // for before campaigning.
      rc.CheckQuorum = false;
    }
    // The log holds only the entries after the snapshot: without the
    // database they were applied to, what came before is lost.
    if (!had_db && snapshot.Metadata.Index != 0) {
      (void)fs_->Remove(cfg_.BackendPath());
      return base::FailedPrecondition(fmt::format("database file ({}) of the backend is missing", cfg_.BackendPath()));
    }
    if (snapshot.Metadata.Index != 0) UNICORV_RETURN_IF_ERROR(raft_storage_.ApplySnapshot(snapshot));
    raft_storage_.SetHardState(contents->state);
    UNICORV_RETURN_IF_ERROR(raft_storage_.Append(std::move(contents->entries)));
    rc.ID = id_;
    base::LogInfo("restarting member {} in cluster {} at commit index {}", membership::IDString(id_),
                  membership::IDString(meta.clusterid()), contents->state.Commit);
    node_ = raft::RestartNode(rc);
  }
  if (new_node_ || !cfg_.force_new_cluster) AdvanceTicksForElection(*node_, cfg_.election_ticks);
  // Whichever way the member came to be, its directory must take writes.
  UNICORV_RETURN_IF_ERROR(fileutil::TouchDirAll(*fs_, cfg_.MemberDir()).WithContext("cannot access member directory"));

  lease::LessorOptions lo;
  // Leases must outlive an election: at least 1.5 election timeouts.
  lo.min_ttl = (3 * cfg_.ElectionTimeout().count() / 2 + 999) / 1000;
  lessor_ = lease::NewLessor(sh_.backend.Get(), lo);
  kv_ = std::make_unique<mvcc::WatchableStore>(sh_.backend.Get(), lessor_.get(), this);
  lessor_->SetRangeDeleter(kv_.get());
  if (had_db && kv_->ConsistentIndex() < snapshot.Metadata.Index) {
    if (kv_->ConsistentIndex() != 0) {
      return base::FailedPrecondition(fmt::format("database file ({} index {}) does not match with snapshot (index {}).",
                                                  cfg_.BackendPath(), kv_->ConsistentIndex(),
                                                  snapshot.Metadata.Index));
    }
    base::LogWarning("consistent index never saved (snapshot index={})", snapshot.Metadata.Index);
  }
  sh_.consist_index = kv_->ConsistentIndex();
  auto [as, ast] = alarm::AlarmStore::New(this);
  UNICORV_RETURN_IF_ERROR(ast);
  alarm_store_ = std::move(as);
  token_waits_ = std::make_unique<TokenWaits>(sh_.apply_wait, clock_);
  auth_ = auth::NewAuthStore(sh_.backend.Get(), [this](uint64_t index, auth::Deadline deadline, std::stop_token cancel,
                                                       const base::ShareOwner& owner) {
    return WaitTokenIndex(index, deadline, cancel, owner);
  });
  sstats_ = std::make_unique<stats::ServerStats>(cfg_.name, membership::IDString(id_));
  sstats_->Initialize();
  lstats_ = std::make_unique<stats::LeaderStats>(membership::IDString(id_));
  v2cluster_ = std::make_unique<ClusterV2>(cluster_.get(), &capabilities_, [this] { OnClusterVersionSet(); });
  req_id_gen_ = std::make_unique<pkg::idutil::Generator>(
      static_cast<uint16_t>(id_), static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      base::clock::RealClock::Get().Now().time_since_epoch())
                                      .count()));
  capabilities_.Update(cluster_->Version());
  UNICORV_RETURN_IF_ERROR(SetUpTransport());
  lease_client_ = std::make_unique<base::http::Client>(PeerClientOptions());
  BuildStages(snapshot.Metadata);
  return base::OkStatus();
}

base::Status HoardServer::OnStart() {
  if (cfg_.snap_count == 0) {
    const_cast<ServerConfig&>(cfg_).snap_count = 10000;
    base::LogInfo("set snapshot count to default {}", cfg_.snap_count);
  }
  {
    base::WriterLock lock(read_mu_);
    read_notifier_ = std::make_shared<ReadNotifier>();
  }
  applier_->Start();
  auto v = cluster_->Version();
  base::LogInfo("starting server... [version: {}, cluster version: {}]", version::kServerVersion,
                v ? version::Cluster(v->String()) : std::string("to_be_decided"));
  UNICORV_RETURN_IF_ERROR(StartTransport());
  raft_driver_->Start();
  // Counted from here, so that a test's clock moved once Start returned
  // reaches the first sync.
  run_thread_ = std::jthread([this, first_sync = clock_.SteadyNow() + kSyncInterval](std::stop_token) {
    RunLoop(run_stop_.get_token(), first_sync);
  });
  GoAttach([this](std::stop_token) { Publish(); });
  StartVersionMonitor();
  PurgeFiles();
  // Warns as the process nears its descriptor limit; a failing probe ends
  // the watch for good.
  fd_monitor_ = std::make_unique<pkg::wait::Periodic>(
      [](std::stop_token) {
        auto usage = pkg::runtime::FDUsage();
        auto limit = usage.ok() ? pkg::runtime::FDLimit() : base::Result<uint64_t>(usage.status());
        if (!limit.ok()) {
          base::LogError("cannot monitor file descriptor usage ({})", limit.status().message());
          return false;
        }
        if (pkg::runtime::NearFDLimit(*usage, *limit)) {
          base::LogWarning("80% of the file descriptor limit is used [used = {}, limit = {}]", *usage, *limit);
        }
        return true;
      },
      pkg::wait::Periodic::Options{.period = std::chrono::seconds(5)});
  GoAttach([this](std::stop_token st) { LinearizableReadLoop(st); });
  if (compactor_) {
    if (base::Status st = compactor_->Start(); !st.ok()) return st.WithContext("compactor");
  }
  vars_.Publish("raft.status", [this] { return node_->Status().MarshalJSON(); });
  // Read afresh each time: the limit may be raised while the process runs.
  vars_.Publish("file_descriptor_limit", [] {
    auto limit = pkg::runtime::FDLimit();
    return std::to_string(limit.ok() ? *limit : 0);
  });
  return base::OkStatus();
}

void HoardServer::PurgeFiles() {
  // A purge that fails is a storage fault: the directories would grow
  // without bound. The store turns read-only; the process goes on.
  if (cfg_.max_snap_files > 0) {
    purgers_.push_back(fileutil::PurgeFile(*fs_, cfg_.SnapDir(), ".snap", cfg_.max_snap_files, std::chrono::seconds(30),
                                           [this](const base::Status& st) {
                                             OnStorageFault(st.WithContext("failed to purge snap file"), false);
                                           }));
  }
  if (cfg_.max_wal_files > 0) {
    purgers_.push_back(fileutil::PurgeFile(*fs_, cfg_.WALDir(), ".wal", cfg_.max_wal_files, std::chrono::seconds(30),
                                           [this](const base::Status& st) {
                                             OnStorageFault(st.WithContext("failed to purge wal file"), false);
                                           }));
  }
}

std::optional<std::string> HoardServer::LeaderStatsJSON() {
  if (!IsLeader()) return std::nullopt;
  return lstats_->JSON();
}

void HoardServer::OnStopRequested() {
  // The variable must not reach a node that is going away.
  vars_.Publish("raft.status", [] { return std::string("null"); });
  run_stop_.request_stop();
}

base::Status HoardServer::OnStop() {
  if (run_thread_.joinable()) run_thread_.join();
  base::Status st = Shutdown();
  // A fail-stop answers its reason first.
  if (fail_stop_.load()) return StorageFault();
  if (base::Status removed = RemovedError(); !removed.ok()) return removed;
  return st;
}

base::Status HoardServer::StorageFault() const { return sh_.StorageFault(); }

void HoardServer::OnStorageFault(const base::Status& st, bool stop) {
  bool first = false;
  {
    base::MutexLock lock(sh_.fault_mu);
    if (sh_.fault.ok()) {
      sh_.fault = st.WithContext("storage fault");
      first = true;
    }
  }
  if (first) {
    sh_.faulted = true;
    if (stop) {
      base::LogError("{}; stopping the store: the key space refers to writes the backend lost, a restart "
                     "replays them from the log", st.message());
    } else {
      base::LogError("{}; the store is read-only from now on", st.message());
      // A full disk is what the no-space alarm stands for. Raised here, not
      // through the log, which takes no more writes.
      if (st.code() == base::Code::kResourceExhausted) alarm_store_->Activate(id_, alarm::AlarmType::kNoSpace);
    }
    {
      base::MutexLock lock(sh_.read_state_mu);
    }
    sh_.read_state_cv.NotifyAll();
  }
  if (stop) {
    fail_stop_ = true;
    RequestStop();
  }
}

void HoardServer::WatchBackend(mvcc::backend::Backend& be) {
  be.SetFaultHandler([this](const base::Status& st) { OnStorageFault(st, true); });
  // Writes are refused while the backend holds changes it could not save;
  // those already in the log are answered, as the log replays them into the
  // backend after a crash. TriggerSnapshot keeps that log meanwhile.
  be.SetFullDiskHandler([this](const base::Status& st) { disk_->SetBackendFull(!st.ok()); });
  disk_->SetBackendFull(!be.Unsaved().ok());
}

bool HoardServer::GoAttach(std::function<void(std::stop_token)> f) {
  std::vector<Attached> ended;
  {
    base::MutexLock lock(wg_mu_);
    if (stopping_.stop_requested()) {
      base::LogWarning("server has stopped (skipping goAttach)");
      return false;
    }
    // A thread never reaps itself: its flag rises only after its work returned.
    auto done = std::partition(attached_.begin(), attached_.end(),
                               [](const Attached& a) { return !a.finished->load(); });
    std::move(done, attached_.end(), std::back_inserter(ended));
    attached_.erase(done, attached_.end());
    auto finished = std::make_shared<std::atomic<bool>>(false);
    attached_.push_back(Attached{std::jthread([this, f = std::move(f), finished] {
                                   f(stopping_.get_token());
                                   finished->store(true);
                                 }),
                                 finished});
  }
  for (auto& a : ended) a.thread.join();  // already returned: at most a moment
  return true;
}

size_t HoardServer::AttachedForTest() {
  base::MutexLock lock(wg_mu_);
  return attached_.size();
}

// ---- Run loop -----------------------------------------------------

void HoardServer::RunLoop(std::stop_token stop, base::clock::SteadyTime next_sync) {
  auto& expired = lessor_->ExpiredLeasesC();
  while (!stop.stop_requested()) {
    auto leases = expired.RecvFor(std::chrono::milliseconds(100));
    // The transport reports only that the peers count this member removed:
    // it stops for good.
    if (auto err = transport_->ErrorC->TryRecv()) OnRemoved(*err);
    if (clock_.SteadyNow() >= next_sync) {
      next_sync = clock_.SteadyNow() + kSyncInterval;
      // Only the leader expires keys, through the log, so every member drops
      // them at the same point.
      if (IsLeader() && v2store_->HasTTLKeys()) GoAttach([this](std::stop_token st) { SyncV2(st); });
    }
    if (!leases) continue;
    GoAttach([this, leases = std::move(*leases)](std::stop_token st) { RevokeExpired(st, leases); });
  }
}

void HoardServer::RevokeExpired(std::stop_token st, const std::vector<lease::LeasePtr>& leases) {
  // A large expired set is revoked in parallel, but never more than
  // kRevokeSlots proposals at a time.
  struct Slots {
    base::Mutex mu;
    base::CondVar cv;
    int free GUARDED_BY(mu) = kRevokeSlots;
  };
  auto slots = std::make_shared<Slots>();
  std::stop_callback wake(st, [slots] {
    base::MutexLock lock(slots->mu);
    slots->cv.NotifyAll();
  });
  for (const auto& l : leases) {
    {
      base::MutexLock lock(slots->mu);
      slots->cv.Wait(lock, [&]() REQUIRES(slots->mu) { return slots->free > 0 || st.stop_requested(); });
      if (st.stop_requested()) return;
      --slots->free;
    }
    const int64_t id = l->ID();
    auto release = [slots] {
      base::MutexLock lock(slots->mu);
      ++slots->free;
      slots->cv.NotifyAll();
    };
    bool started = GoAttach([this, id, release](std::stop_token s) {
      pb::LeaseRevokeRequest r;
      r.set_id(id);
      Context ctx(s);
      ctx.as_server = true;
      auto res = LeaseRevoke(ctx, r);
      if (!res.ok()) {
        UNICORV_V(2)("failed to revoke lease {:x}: {}", id, res.status().message());
      }
      release();
    });
    if (!started) return;  // stopping
  }
}

base::Status HoardServer::Shutdown() {
  // First, while the request path still works: a compaction in flight ends
  // with its cancelled context and no later sample reads a closed key space.
  if (compactor_) (void)compactor_->Stop();
  std::vector<Attached> attached;
  {
    base::MutexLock lock(wg_mu_);
    stopping_.request_stop();
    attached = std::move(attached_);  // no new ones once stopping
  }
  sh_.lead_cv.NotifyAll();
  applier_->Stop();
  // Answers handed to callers' loops reach into the server: they end here.
  proposer_->CloseHandedAnswers();
  for (auto& a : attached) a.thread.join();
  StopVersionMonitor();
  fd_monitor_.reset();
  purgers_.clear();
  base::Status wal_close = raft_driver_->Stop();
  StopTransport();
  (void)lessor_->Stop();
  base::Status first;
  auto note = [&first](base::Status st, const char* what) {
    if (st.ok()) return;
    base::LogError("{}: {}", what, st.message());
    if (first.ok()) first = st.WithContext(what);
  };
  // A faulted store's closes repeat its fault, which StorageFault reports.
  // The raft loop logged a failed log close as it ended: returned only.
  if (!sh_.Faulted() && !wal_close.ok()) first = wal_close.WithContext("raft close storage error");
  note(kv_->Close(), "closing key space");
  note(auth_->Close(), "closing auth store");
  base::Status be_close = sh_.backend.Get()->Close();
  if (!sh_.Faulted()) note(be_close, "closing backend");
  done_.request_stop();
  return first;
}


// ---- Publication ------------------------------------------------------------

void HoardServer::Publish() {
  std::stop_token stop = stopping_.get_token();
  auto wait_leader = [&] {
    base::MutexLock lock(sh_.lead_mu);
    return sh_.lead_cv.Wait(lock, stop, [&] { return sh_.lead.load() != 0; });
  };
  std::string last_error;
  auto propose_v2 = [&](const std::string& path, const std::string& val) {
    while (wait_leader()) {
      pb::Request r;
      r.set_id(req_id_gen_->Next());
      r.set_method("PUT");
      r.set_path(path);
      r.set_val(val);
      V2Response res = ProcessV2(Context(raft::Context::WithTimeout(cfg_.ReqTimeout(), stop)), r);
      if (res.ok()) return base::OkStatus();
      if (stop.stop_requested()) return ErrServerStopped();
      // A read-only store refuses at once: retrying would only spin.
      if (sh_.Faulted()) return StorageFault();
      if (res.StoreErr) return res.StoreErr->ToStatus();
      // Said once per cause: a refusal comes back at once, and a full disk
      // refuses every try until space is freed.
      std::string why = res.Err.message();
      if (base::Is(res.Err, kErrNoDiskSpace)) {
        if (std::string short_of = disk_->Shortage(); !short_of.empty()) why += " (" + short_of + ")";
      }
      if (why != last_error) {
        base::LogWarning("publish error: {}", why);
        last_error = std::move(why);
      }
      if (!base::SleepFor(stop, kPublishRetryPause)) return ErrServerStopped();
    }
    return ErrServerStopped();
  };
  base::Status st = propose_v2(membership::MemberAttributesStorePath(id_), AttributesJSON(cfg_.name, cfg_.client_urls));
  if (!st.ok()) {
    if (base::Is(st, kErrServerStopped)) {
      base::LogInfo("aborting publish because server is stopped");
    } else {
      // The member never becomes ready: say why.
      base::LogError("publish error: {}", st.message());
    }
    return;
  }
  base::LogInfo("published {{Name:{} ClientURLs:[{}]}} to cluster {}", cfg_.name, fmt::join(cfg_.client_urls, " "),
                membership::IDString(cluster_->ID()));
  // The request path's capabilities follow the cluster version, which the
  // leader decides from every member's version: served only once known.
  if (!WaitClusterVersion(stop)) return;
  ready_.Notify();
}

base::clock::SteadyTime HoardServer::TokenWaitEnd(auth::Deadline deadline) {
  auto limit = clock_.SteadyNow() + cfg_.ReqTimeout();
  if (deadline) limit = std::min(limit, OnClock(clock_, *deadline));
  return limit;
}

bool HoardServer::WaitTokenIndex(uint64_t index, auth::Deadline deadline, std::stop_token cancel,
                                 const base::ShareOwner& owner) {
  if (index <= sh_.applied_index.load()) return true;
  if (index > sh_.committed_index.load() + kTokenIndexSlack) return false;
  // A request inside the gate must not hold up the drain.
  return token_waits_->Wait(index, owner, TokenWaitEnd(deadline), {cancel, stopping_.get_token(), StopToken()});
}

bool HoardServer::TokenWaitsFor(const Context& ctx) {
  if (!ctx.auth_token) return false;
  auto index = auth::ParseSimpleTokenIndex(*ctx.auth_token);
  return index && *index > sh_.applied_index.load() && *index <= sh_.committed_index.load() + kTokenIndexSlack;
}

void HoardServer::AwaitTokenIndex(const Context& ctx, std::function<void(base::Status)> then) {
  auto index = ctx.auth_token ? auth::ParseSimpleTokenIndex(*ctx.auth_token) : std::nullopt;
  if (!index) return then(base::OkStatus());
  token_waits_->WaitAsync(*index, ctx.owner, TokenWaitEnd(ctx.deadline()),
                          {ctx.token(), stopping_.get_token(), StopToken()}, [then = std::move(then)](bool applied) {
                            // As the blocking wait's end: a token whose index did not come is refused.
                            then(applied ? base::OkStatus() : auth::ErrAuthBadToken());
                          });
}

}  // namespace unicorv::hoard::hoardserver
