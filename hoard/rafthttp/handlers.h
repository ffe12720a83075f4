// The receiving side of the peer protocol: the pipeline handler (POST
// "/raft"), the snapshot handler (POST "/raft/snapshot") and the stream
// handler (GET "/raft/stream/<type>/<sender>").
//
// Every request's versions and cluster ID are checked first. A sender is
// registered as a remote only when the server knows it as a member and its
// "X-PeerURLs" parse as peer URLs; otherwise the request is refused with 400
// and nothing is dialled.
//
// Thread safety: handlers run concurrently, one request per server thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "hoard/rafthttp/peer.h"
#include "hoard/rafthttp/raft.h"
#include "hoard/snap/snapshotter.h"

namespace unicorv::hoard::rafthttp {

// What the handlers need of the transport.
class PeerRegistry {
 public:
  virtual ~PeerRegistry() = default;
  // Adds a remote for a sender. Errors: the URLs do not parse.
  virtual base::Status AddRemote(types::ID id, const std::vector<std::string>& urls) = 0;
  virtual std::shared_ptr<Peer> Get(types::ID id) = 0;
  // Whether `id` is a member of the cluster (a request may make a remote
  // only for one).
  virtual bool IsMember(types::ID id) = 0;
};

// How long a peer connection's single read may wait for bytes.
inline constexpr std::chrono::milliseconds kPeerConnReadTimeout{5000};

base::http::Handler NewPipelineHandler(PeerRegistry* tr, Raft* r, types::ID cid);
// A body over `max_bytes` is refused with 413; the database part is kept
// (through a synced temporary file) only once `check` passed, and the
// message reaches Raft only once the database is kept. A body its server
// left unread (WithStreamedSnapshots) goes from the connection to the file
// without being held, each read waiting at most `read_timeout`; the answer
// then closes the connection.
base::http::Handler NewSnapshotHandler(PeerRegistry* tr, Raft* r, snap::Snapshotter* snapshotter, types::ID cid,
                                       int64_t max_bytes = snap::kDefaultMaxSnapshotBytes,
                                       snap::Snapshotter::DBCheck check = {},
                                       std::chrono::milliseconds read_timeout = kPeerConnReadTimeout);
// The peer listener's handler: every body is read before `peer` runs, but
// the snapshot path's, which its handler streams, and the pipeline's, which
// its handler reads after its checks (a body it cannot read is answered 400
// "error reading raft message" and counted as a failure of the sender's
// address).
base::http::Handler WithStreamedSnapshots(base::http::Handler peer);
base::http::Handler NewStreamHandler(PeerRegistry* tr, Raft* r, types::ID id, types::ID cid);

}  // namespace unicorv::hoard::rafthttp
