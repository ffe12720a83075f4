// The Raft driver, the second stage of a write: one thread that ticks the
// node on the server's clock, saves each Ready's entries in the log
// (waiting for space on a full disk), sends the messages and hands the
// committed entries to the applier host once they are durable.
//
// The leader sends before its own log write, so its sync runs while the
// followers write the same entries; every other member sends only after the
// write, so none acknowledges or votes for entries it has not made durable.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "hoard/hoardserver/disk_space.h"
#include "hoard/hoardserver/membership/cluster.h"
#include "hoard/hoardserver/stages.h"
#include "hoard/hoardserver/timeout_detector.h"
#include "hoard/raft/node.h"
#include "hoard/raft/storage.h"
#include "hoard/snap/snapshotter.h"
#include "hoard/wal/wal.h"

namespace unicorv::hoard::rafthttp {
class Transport;
}  // namespace unicorv::hoard::rafthttp

namespace unicorv::hoard::hoardserver {

class Applier;

class RaftDriver {
 public:
  // Not owned; everything outlives the driver. `on_soft_state`: called on
  // the Raft thread with every new soft state, before the leader it names
  // is announced.
  struct Deps {
    const ServerConfig* cfg;
    base::clock::Clock* clock;
    Shared* shared;
    StageHost* host;
    Applier* applier;
    raft::Node* node;
    raft::MemoryStorage* raft_storage;
    wal::WAL* wal;
    snap::Snapshotter* snapshotter;
    DiskSpaceGuard* disk;
    rafthttp::Transport* transport;
    membership::RaftCluster* cluster;
    std::function<void(const raft::SoftState&)> on_soft_state;
  };
  explicit RaftDriver(Deps d);
  ~RaftDriver();

  void Start();
  // Ends the loop, stops the node and closes the log; answers the close's
  // error.
  base::Status Stop();

 private:
  void Loop(std::stop_token stop);
  // Saves a batch in the log; on a full disk waits for space and saves it
  // again (the log cut off what it had half written), while new writes are
  // refused.
  base::Status SaveToLog(const raft::raftpb::HardState& state, const std::vector<raft::Entry>& entries,
                         std::stop_token stop);
  // A snapshot the leader sent, durable before the log records past it.
  base::Status SaveReceivedSnapshot(const raft::raftpb::Snapshot& snap);
  // Sends a Ready's messages. The snapshots among them are taken out and
  // left in `snaps`.
  void SendToPeers(std::vector<raft::raftpb::Message>& msgs, std::vector<raft::raftpb::Message>& snaps);

  const ServerConfig& cfg_;
  base::clock::Clock& clock_;
  Shared& sh_;
  StageHost* const host_;
  Applier* const applier_;
  raft::Node* const node_;
  raft::MemoryStorage* const raft_storage_;
  wal::WAL* const wal_;
  snap::Snapshotter* const snapshotter_;
  DiskSpaceGuard* const disk_;
  rafthttp::Transport* const transport_;
  membership::RaftCluster* const cluster_;
  const std::function<void(const raft::SoftState&)> on_soft_state_;
  // The leader's heartbeats to each member, at most two ticks apart.
  TimeoutDetector heartbeats_;
  base::Status wal_close_;  // the Raft thread's, read once it has ended
  std::jthread thread_;
};

}  // namespace unicorv::hoard::hoardserver
