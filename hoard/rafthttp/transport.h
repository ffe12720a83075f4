// The peer transport: carries Raft messages, database snapshots and stream
// connections between the members of a cluster over HTTP. The store server
// owns one, fills its configuration, calls Start, serves Handler() on its
// peer listener, and tells it of every membership change.
//
// For each other member it keeps a Peer (streams, pipeline, snapshot
// sender), for each member of a cluster being joined a Remote (pipeline).
//
// The transport is a base::Service: once a stop is requested it adds no
// peer or remote; its teardown stops every peer and remote and closes the
// connections kept to them, and Wait tells when their threads have ended.
//
// Thread safety: every operation may be called from any thread. Send and
// SendSnapshot never wait on the network. RemovePeer and RemoveAllPeers wait
// for the stopped peers' threads, with the transport lock released.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/mutex.h"
#include "base/service.h"
#include "base/thread_annotations.h"
#include "hoard/hoardserver/stats/stats.h"
#include "hoard/rafthttp/handlers.h"
#include "hoard/rafthttp/peer.h"
#include "hoard/rafthttp/probing.h"
#include "hoard/rafthttp/raft.h"
#include "hoard/snap/snapshotter.h"

namespace unicorv::hoard::rafthttp {

// The client of pipeline posts, snapshot posts and health probes, and of
// the server's own requests to peers: `dial_timeout` to connect, no limit
// of its own on reads or writes.
base::http::ClientOptions PipelineClientOptions(const std::optional<base::http::TlsFiles>& tls,
                                                std::chrono::milliseconds dial_timeout);
// The client of stream connections: as PipelineClientOptions, but the wait
// for an answer is bounded by `read_timeout` and no connection is reused.
base::http::ClientOptions StreamClientOptions(const std::optional<base::http::TlsFiles>& tls,
                                              std::chrono::milliseconds dial_timeout,
                                              std::chrono::milliseconds read_timeout);
// The server on a peer listener: 5 s for each write, for the wait before
// each request and for each wait for more of a request once begun, so a
// peer that stalls is let go long before a request's own limit (5 min).
base::http::ServerOptions PeerListenerOptions();

class Transport final : public PeerRegistry, public base::Service {
 public:
  // Configuration, set before Start.
  std::chrono::milliseconds DialTimeout{1000};
  // Client side of peer connections; none: plain HTTP. Start fails with
  // the loading error of a set whose files do not load.
  std::optional<base::http::TlsFiles> TLSInfo;
  types::ID ID;
  types::URLs URLs;
  types::ID ClusterID;
  Raft* raft = nullptr;
  snap::Snapshotter* Snapshotter = nullptr;
  hoardserver::stats::ServerStats* ServerStats = nullptr;
  hoardserver::stats::LeaderStats* LeaderStats = nullptr;
  std::shared_ptr<ErrorChan> ErrorC;
  // Whether an ID is a member of the cluster; requests from other senders
  // never make a remote. Unset: no request makes one.
  std::function<bool(types::ID)> IsMemberFn;
  // The largest snapshot (message and database) sent or accepted whole; the
  // peer listeners serving Handler() take bodies of this size.
  int64_t MaxSnapshotBytes = snap::kDefaultMaxSnapshotBytes;
  // Checks a received database snapshot before it is kept and its message
  // handed to Raft; unset: every database is taken.
  snap::Snapshotter::DBCheck CheckSnapshotDB;
  std::chrono::milliseconds StreamReadTimeout{5000};
  std::chrono::milliseconds ProbeInterval{4000};
  // The time of the stream heartbeats; null: the real clock.
  base::clock::Clock* StreamClock = nullptr;

  Transport();
  ~Transport() override;  // stops and waits

  // The routing table of "/raft", "/raft/stream/", "/raft/snapshot" and
  // "/raft/probing". The handler keeps a pointer to this transport.
  base::http::Handler Handler();

  void Send(const std::vector<raftpb::Message>& msgs);
  // Hands the snapshot to its peer's sender; without a peer it is closed
  // with ErrUnknownMember() and Raft is told it failed.
  void SendSnapshot(std::unique_ptr<snap::Message> m);

  // Without effect when stopped, when the ID is a peer or remote already.
  // Errors: the URLs do not parse.
  base::Status AddRemote(types::ID id, const std::vector<std::string>& urls) override;
  // Errors: the transport is stopped ("transport stopped"), the URLs do not
  // parse. An existing peer keeps its URLs.
  base::Status AddPeer(types::ID id, const std::vector<std::string>& urls);
  // Errors: no such peer.
  base::Status RemovePeer(types::ID id);
  void RemoveAllPeers();
  base::Status UpdatePeer(types::ID id, const std::vector<std::string>& urls);
  // The zero time for an unknown or inactive member.
  std::chrono::system_clock::time_point ActiveSince(types::ID id);
  std::shared_ptr<Peer> Get(types::ID id) override;
  std::vector<types::ID> PeerIDs();
  std::vector<types::ID> RemoteIDs();
  bool IsMember(types::ID id) override { return IsMemberFn && IsMemberFn(id); }

  void CutPeer(types::ID id);
  void MendPeer(types::ID id);
  void Pause();
  void Resume();

 protected:
  // FailedPrecondition without raft callbacks.
  base::Status OnStart() override;
  void OnStopRequested() override;
  base::Status OnStop() override;

 private:
  std::shared_ptr<Peer> TakePeerLocked(types::ID id) REQUIRES(mu_);

  PeerContext ctx_;
  std::unique_ptr<base::http::Client> stream_client_;
  std::unique_ptr<base::http::Client> pipeline_client_;
  std::unique_ptr<pkg::logutil::MergeLogger> mlog_;
  std::unique_ptr<Prober> prober_;
  base::SharedMutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  std::map<uint64_t, std::shared_ptr<Peer>> peers_ GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<Remote>> remotes_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<base::http::Mux>> muxes_;
};

}  // namespace unicorv::hoard::rafthttp
