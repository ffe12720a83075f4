/*
 * Holds the table of peers and remotes and routes raft messages to them. OnStart checks the TLS
 * files, builds the two HTTP clients and fills ctx_, which every peer and remote then uses through
 * a pointer; only after that does started_ allow additions. mu_ guards the tables and started_.
 * Sends copy the shared_ptr out under the lock and call it after release, so a member removed
 * meanwhile stays alive until the call returns. Stopping follows the same pattern: entries leave
 * the table under the lock and are stopped outside it.
 */
#include "hoard/rafthttp/transport.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "hoard/rafthttp/errors.h"
#include "hoard/pkg/tlsutil/tlsutil.h"
#include "hoard/rafthttp/protocol.h"

namespace unicorv::hoard::rafthttp {

namespace {

// A member's URLs were checked when it joined; a list that does not parse
// here is the caller's fault. The line shows the list as given, brackets
// and all, so an empty list is seen as one.
base::Status BadURLs(const std::vector<std::string>& urls, const base::Status& why) {
  // Logs and returns the parse error unchanged, so callers can return its result directly.
  base::LogError("newURLs [{}] should never fail: {}", fmt::join(urls, " "), why.message());
  return why;
}

}  // namespace

base::http::ClientOptions PipelineClientOptions(const std::optional<base::http::TlsFiles>& tls,
                                                std::chrono::milliseconds dial_timeout) {
  base::http::ClientOptions o;
  o.tls = tls;
  o.dial_timeout = dial_timeout;
  return o;
}

// Starts from the pipeline options, so TLS and dial settings stay the same for both clients.
base::http::ClientOptions StreamClientOptions(const std::optional<base::http::TlsFiles>& tls,
                                              std::chrono::milliseconds dial_timeout,
                                              std::chrono::milliseconds read_timeout) {
  base::http::ClientOptions o = PipelineClientOptions(tls, dial_timeout);
  o.max_idle_per_host = 0;  // a stream connection is never reused
  o.response_header_timeout = read_timeout;
  return o;
}

base::http::ServerOptions PeerListenerOptions() {
  base::http::ServerOptions o;
  o.read_timeout = std::chrono::minutes(5);
  // This limit is what closes a stream whose peer has stopped reading, because a detached ConnSink
  // queues without blocking and would not notice by itself.
  o.write_timeout = std::chrono::seconds(5);
  o.idle_timeout = std::chrono::seconds(5);
  o.per_read_timeout = std::chrono::seconds(5);
  return o;
}

Transport::Transport() = default;

// The stop must run here, while the members and this class's OnStop still exist; in the base
// destructor the virtual call would no longer reach them.
Transport::~Transport() { StopAndJoin(); }

// The public settings are read here once, into the clients and ctx_, so they must be set before
// Start. Any early return leaves started_ false, and AddPeer then keeps refusing.
base::Status Transport::OnStart() {
  base::WriterLock lock(mu_);
  if (raft == nullptr) return base::FailedPrecondition("transport: no raft callbacks");
  // The clients load their TLS files at their first dial; a set that does
  // not load stops the start here instead of failing every send later.
  if (TLSInfo && TLSInfo->cert_file.empty() != TLSInfo->key_file.empty()) {
    return base::InvalidArgument(fmt::format("KeyFile and CertFile must both be present[key: {}, cert: {}]",
                                             TLSInfo->key_file, TLSInfo->cert_file));
  }
  if (TLSInfo && !TLSInfo->cert_file.empty()) {
    UNICORV_RETURN_IF_ERROR(pkg::tlsutil::NewCert(TLSInfo->cert_file, TLSInfo->key_file).status());
  }
  // With insecure_skip_verify set the CA file is not loaded here, so a bad one does not fail the
  // start.
  if (TLSInfo && !TLSInfo->trusted_ca_file.empty() && !TLSInfo->insecure_skip_verify) {
    UNICORV_RETURN_IF_ERROR(pkg::tlsutil::NewCertPool({TLSInfo->trusted_ca_file}).status());
  }
  // A stream's reads wait at most StreamReadTimeout, the wait for its answer too.
  base::http::ClientOptions so = StreamClientOptions(TLSInfo, DialTimeout, StreamReadTimeout);
  so.max_body_bytes = 1 << 20;
  stream_client_ = std::make_unique<base::http::Client>(so);
  base::http::ClientOptions po = PipelineClientOptions(TLSInfo, DialTimeout);
  po.max_idle_per_host = 1024;
  // Answers to posts are empty or short errors.
  po.max_body_bytes = 1 << 20;
  pipeline_client_ = std::make_unique<base::http::Client>(po);
  mlog_ = std::make_unique<pkg::logutil::MergeLogger>(pkg::logutil::ProcessLogSink("rafthttp"));

  ctx_.id = ID;
  ctx_.cluster_id = ClusterID;
  ctx_.urls = URLs;
  ctx_.raft = raft;
  ctx_.errorc = ErrorC.get();
  ctx_.pipeline_client = pipeline_client_.get();
  ctx_.stream_client = stream_client_.get();
  ctx_.mlog = mlog_.get();
  ctx_.max_snapshot_bytes = MaxSnapshotBytes;
  ctx_.stream_read_timeout = StreamReadTimeout;
  ctx_.clock = StreamClock;
  // Probes share the pipeline client, so the client has to be built first.
  prober_ = std::make_unique<Prober>(pipeline_client_.get(), ProbeInterval);
  // Set last: from here AddPeer and AddRemote may hand out &ctx_ and use prober_.
  started_ = true;
  return base::OkStatus();
}

// May be called more than once; each call builds a new mux, and the transport keeps it in muxes_
// for its own lifetime. The raft callbacks, IDs and snapshot settings are passed on as they are at
// this moment, so they must be set before the call.
base::http::Handler Transport::Handler() {
  auto mux = std::make_unique<base::http::Mux>();
  mux->Handle(std::string(kRaftPrefix), NewPipelineHandler(this, raft, ClusterID));
  // The trailing slash registers the stream endpoint as a subtree, since the request path
  // continues below the prefix.
  mux->Handle(std::string(kRaftStreamPrefix) + "/", NewStreamHandler(this, raft, ID, ClusterID));
  mux->Handle(std::string(kRaftSnapshotPrefix), NewSnapshotHandler(this, raft, Snapshotter, ClusterID, MaxSnapshotBytes, CheckSnapshotDB));
  mux->Handle(std::string(kProbingPrefix), NewHealthHandler());
  base::http::Handler h = mux->AsHandler();
  base::WriterLock lock(mu_);
  muxes_.push_back(std::move(mux));
  return h;
}

// Looks each message up separately, so a peer added or removed during a batch affects only the
// messages not yet looked up. An id present in both tables goes to the peer, and an id in neither
// is dropped with no more than a verbose log line.
void Transport::Send(const std::vector<raftpb::Message>& msgs) {
  for (const auto& m : msgs) {
    if (m.To == 0) continue;  // the server's way of saying "do not send"
    std::shared_ptr<Peer> p;
    std::shared_ptr<Remote> g;
    {
      // The lock covers just the lookup. Sending under it would keep AddPeer and RemovePeer
      // waiting for the whole batch.
      base::ReaderLock lock(mu_);
      if (auto it = peers_.find(m.To); it != peers_.end()) p = it->second;
      if (auto it = remotes_.find(m.To); it != remotes_.end()) g = it->second;
    }
    if (p) {
      // Only appends to full peers are counted; the same message to a remote leaves the statistics
      // alone.
      if (m.Type == raftpb::MsgApp && ServerStats != nullptr) ServerStats->SendAppendReq(static_cast<int>(m.Size()));
      p->Send(m);
      continue;
    }
    if (g) {
      g->Send(m);
      continue;
    }
    UNICORV_V(4)("ignored message {} (sent to unknown peer {})", raftpb::ToString(m.Type), types::ID(m.To).String());
  }
}

// Takes ownership of the message. Remotes are not considered: a snapshot for an id that is only a
// remote fails like one for an unknown id.
void Transport::SendSnapshot(std::unique_ptr<snap::Message> m) {
  std::shared_ptr<Peer> p;
  {
    base::WriterLock lock(mu_);
    if (auto it = peers_.find(m->Msg.To); it != peers_.end()) p = it->second;
  }
  if (!p) {
    // Both sides learn of the failure: closing the message ends it for whoever waits on it, and
    // the report tells raft. The message is still owned here, so Msg.To remains readable
    // afterwards.
    m->CloseWithError(ErrUnknownMember());
    raft->ReportSnapshot(m->Msg.To, SnapshotStatus::kFailed);
    return;
  }
  p->SendSnap(std::move(m));
}

// Adding before the start, after the stop, or for an id already known as peer or remote does
// nothing and returns OK. AddPeer differs: it fails when the transport is not running, and it
// accepts an id that is already a remote.
base::Status Transport::AddRemote(types::ID id, const std::vector<std::string>& urls) {
  base::WriterLock lock(mu_);
  if (!started_) return base::OkStatus();
  if (peers_.count(id.value) || remotes_.count(id.value)) return base::OkStatus();
  auto parsed = types::NewURLs(urls);
  if (!parsed.ok()) {
    return BadURLs(urls, parsed.status());
  }
  auto g = std::make_shared<Remote>(&ctx_, std::move(*parsed), id);
  // A remote enters the table only once it has started, so Send never finds one that failed to
  // start.
  UNICORV_RETURN_IF_ERROR(g->Start());
  remotes_[id.value] = std::move(g);
  return base::OkStatus();
}

// Adding an existing peer returns OK and ignores the new URLs; UpdatePeer is the way to change
// them. The write lock is held from the check to the insertion, so two concurrent calls for one id
// cannot both start a peer.
base::Status Transport::AddPeer(types::ID id, const std::vector<std::string>& urls) {
  base::WriterLock lock(mu_);
  if (!started_) {
    base::LogError("transport stopped");
    return base::FailedPrecondition("transport stopped");
  }
  if (peers_.count(id.value)) return base::OkStatus();
  auto parsed = types::NewURLs(urls);
  if (!parsed.ok()) {
    return BadURLs(urls, parsed.status());
  }
  std::shared_ptr<hoardserver::stats::FollowerStats> fs;
  // Without LeaderStats fs stays null, which the stream writer accepts.
  if (LeaderStats != nullptr) fs = LeaderStats->Follower(id.String());
  auto p = std::make_shared<Peer>(&ctx_, std::move(*parsed), id, fs);
  UNICORV_RETURN_IF_ERROR(p->Start());
  peers_[id.value] = std::move(p);
  AddPeerToProber(*prober_, id.String(), urls);
  base::LogInfo("added peer {}", id.String());
  return base::OkStatus();
}

// Requires mu_ held for writing and id present in peers_, as the iterator is not checked. Removes
// the peer from the table, the leader statistics and the prober together, and leaves the stop to
// the caller.
std::shared_ptr<Peer> Transport::TakePeerLocked(types::ID id) {
  auto it = peers_.find(id.value);
  std::shared_ptr<Peer> p = std::move(it->second);
  peers_.erase(it);
  if (LeaderStats != nullptr) LeaderStats->Remove(id.String());
  prober_->Remove(id.String());
  return p;
}

// Peers are stopped after the lock is released: their threads call Raft
// back, and Raft may be sending through this transport at that moment.
static void StopPeers(std::vector<std::shared_ptr<Peer>> peers) {
  // Every stop is requested before the first wait, so they end together.
  for (auto& p : peers) p->RequestStop();
  // Stop waits for the peer. A failed stop is logged and the loop goes on, so one peer cannot keep
  // the rest from being waited for.
  for (auto& p : peers) {
    if (base::Status st = p->Stop(); !st.ok()) base::LogWarning("stopping peer {}: {}", p->id().String(), st.message());
    base::LogInfo("removed peer {}", p->id().String());
  }
}

base::Status Transport::RemovePeer(types::ID id) {
  std::vector<std::shared_ptr<Peer>> gone;
  {
    base::WriterLock lock(mu_);
    if (!peers_.count(id.value)) {
      std::string text = fmt::format("unexpected removal of unknown peer '{}'", id.value);
      base::LogError("{}", text);
      return base::NotFound(text);
    }
    // Once it is out of the table no new Send can find the peer, though a Send that already copied
    // the pointer may still reach it while it stops.
    gone.push_back(TakePeerLocked(id));
  }
  StopPeers(std::move(gone));
  return base::OkStatus();
}

void Transport::RemoveAllPeers() {
  std::vector<std::shared_ptr<Peer>> gone;
  {
    base::WriterLock lock(mu_);
    // The ids are collected first because TakePeerLocked erases from peers_, which would
    // invalidate the iterator of a loop over the map.
    std::vector<uint64_t> ids;
    for (const auto& [id, p] : peers_) ids.push_back(id);
    for (uint64_t id : ids) gone.push_back(TakePeerLocked(types::ID(id)));
  }
  StopPeers(std::move(gone));
}

// An unknown id is ignored and returns OK. The URLs are parsed before anything changes, so a bad
// list leaves both the peer and its probes on the old ones.
base::Status Transport::UpdatePeer(types::ID id, const std::vector<std::string>& urls) {
  base::WriterLock lock(mu_);
  auto it = peers_.find(id.value);
  if (it == peers_.end()) return base::OkStatus();
  auto parsed = types::NewURLs(urls);
  if (!parsed.ok()) {
    return BadURLs(urls, parsed.status());
  }
  it->second->Update(std::move(*parsed));
  // The prober is keyed by id, so the old entry is removed before the new URLs are registered
  // under the same key.
  prober_->Remove(id.String());
  AddPeerToProber(*prober_, id.String(), urls);
  base::LogInfo("updated peer {}", id.String());
  return base::OkStatus();
}

std::chrono::system_clock::time_point Transport::ActiveSince(types::ID id) {
  base::WriterLock lock(mu_);
  auto it = peers_.find(id.value);
  // An unknown peer yields the clock's epoch, the default time_point, so callers can test for that
  // value.
  return it == peers_.end() ? std::chrono::system_clock::time_point{} : it->second->ActiveSince();
}

// The returned pointer keeps the peer object alive but not running: it may be removed and stopped
// while the caller holds it.
std::shared_ptr<Peer> Transport::Get(types::ID id) {
  base::ReaderLock lock(mu_);
  auto it = peers_.find(id.value);
  return it == peers_.end() ? nullptr : it->second;
}

std::vector<types::ID> Transport::PeerIDs() {
  base::ReaderLock lock(mu_);
  std::vector<types::ID> ids;
  for (const auto& [id, p] : peers_) ids.push_back(types::ID(id));
  return ids;
}

std::vector<types::ID> Transport::RemoteIDs() {
  base::ReaderLock lock(mu_);
  std::vector<types::ID> ids;
  for (const auto& [id, g] : remotes_) ids.push_back(types::ID(id));
  return ids;
}

// Pauses whatever is known under the id, peer and remote alike; an unknown id is a no-op. MendPeer
// undoes it.
void Transport::CutPeer(types::ID id) {
  std::shared_ptr<Peer> p;
  std::shared_ptr<Remote> g;
  {
    base::ReaderLock lock(mu_);
    if (auto it = peers_.find(id.value); it != peers_.end()) p = it->second;
    if (auto it = remotes_.find(id.value); it != remotes_.end()) g = it->second;
  }
  if (p) p->Pause();
  if (g) g->Pause();
}

void Transport::MendPeer(types::ID id) {
  std::shared_ptr<Peer> p;
  std::shared_ptr<Remote> g;
  {
    base::ReaderLock lock(mu_);
    if (auto it = peers_.find(id.value); it != peers_.end()) p = it->second;
    if (auto it = remotes_.find(id.value); it != remotes_.end()) g = it->second;
  }
  if (p) p->Resume();
  if (g) g->Resume();
}

// Covers the peers only; remotes keep running, unlike in CutPeer. A peer added later is not paused
// by this call.
void Transport::Pause() {
  base::ReaderLock lock(mu_);
  for (auto& [id, p] : peers_) p->Pause();
}

void Transport::Resume() {
  base::ReaderLock lock(mu_);
  for (auto& [id, p] : peers_) p->Resume();
}

// From here on no peer or remote is added.
void Transport::OnStopRequested() {
  // Taking the write lock waits for an AddPeer or AddRemote in progress, so its entry is already
  // in the table when OnStop swaps the tables out.
  base::WriterLock lock(mu_);
  started_ = false;
}

base::Status Transport::OnStop() {
  std::map<uint64_t, std::shared_ptr<Remote>> remotes;
  std::map<uint64_t, std::shared_ptr<Peer>> peers;
  {
    base::WriterLock lock(mu_);
    // Cleared under the same lock as the swap, so nothing can be added to the emptied tables
    // afterwards.
    started_ = false;
    remotes.swap(remotes_);
    peers.swap(peers_);
  }
  // As in RemovePeer, outside the lock.
  for (auto& [id, g] : remotes) g->RequestStop();
  // Stops are requested from all before the first wait, so the total wait is near that of the
  // slowest one, not the sum.
  for (auto& [id, p] : peers) p->RequestStop();
  for (auto& [id, g] : remotes) (void)g->Stop();
  for (auto& [id, p] : peers) (void)p->Stop();
  // Null when OnStart failed or never ran, as are the clients below.
  if (prober_) prober_->RemoveAll();
  // The pooled connections to the former peers go with them.
  if (pipeline_client_) pipeline_client_->CloseIdleConnections();
  if (stream_client_) stream_client_->CloseIdleConnections();
  return base::OkStatus();
}

}  // namespace unicorv::hoard::rafthttp
