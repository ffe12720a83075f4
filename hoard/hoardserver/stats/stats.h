// Statistics of the store's Raft traffic, published as JSON by the
// version-2 HTTP API: the member's own view (`ServerStats`: role, leader,
// counts and rates of append messages), the leader's view of its followers
// (`LeaderStats`) and one `FollowerStats` per peer (latency, successes and
// failures of the appends sent to it).
//
// Thread safety: every operation may be called from any thread; each record
// has its own lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace unicorv::hoard::hoardserver::stats {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;
Clock SystemClock();

struct RequestStats {
  TimePoint SendingTime;
  int Size = 0;
};

// A ring of the last 200 appends, for message and byte rates.
class StatsQueue {
 public:
  static constexpr int kQueueCapacity = 200;

  explicit StatsQueue(Clock clock = SystemClock());
  void Insert(RequestStats p);
  // (messages per second, bytes per second) over the ring; (0, 0) for an
  // empty ring and, after clearing it, for one whose newest entry is more
  // than a second old. A ring whose entries share one time gives (0, 0): no
  // span to divide by.
  std::pair<double, double> Rate();
  void Clear();
  int Len() const;
  int ReqSize() const;

 private:
  // The oldest and newest entries with the count and byte total, read in one
  // hold of the lock; false for an empty ring.
  struct Window {
    RequestStats front, back;
    int size = 0;
    int total = 0;
  };
  bool FrontAndBack(Window* w) const;

  Clock clock_;
  mutable base::SharedMutex rwl_;
  std::array<RequestStats, kQueueCapacity> items_ GUARDED_BY(rwl_);
  int size_ GUARDED_BY(rwl_) = 0;
  int front_ GUARDED_BY(rwl_) = 0;
  int back_ GUARDED_BY(rwl_) = -1;
  int total_req_size_ GUARDED_BY(rwl_) = 0;
};

class ServerStats {
 public:
  // `id` is the member ID text (lower-case hexadecimal).
  ServerStats(std::string name, std::string id, Clock clock = SystemClock());

  // Starts the clocks and the rate queues. Called once after construction.
  void Initialize();
  // An append message of `size` bytes arrived from `leader` (its ID text).
  void RecvAppendReq(const std::string& leader, int size);
  // An append message of `size` bytes went to a peer; sending makes this
  // member the leader.
  void SendAppendReq(int size);
  void BecomeLeader();
  std::pair<double, double> SendRates();
  std::pair<double, double> RecvRates();
  // {"name","id","state","startTime","leaderInfo":{"leader","uptime",
  // "startTime"},"recvAppendRequestCnt",["recvPkgRate","recvBandwidthRate",]
  // "sendAppendRequestCnt"[,"sendPkgRate","sendBandwidthRate"]}; rates are
  // left out while 0.
  std::string JSON();

 private:
  void BecomeLeaderLocked() REQUIRES(mu_);

  Clock clock_;
  base::Mutex mu_;
  std::string name_ GUARDED_BY(mu_);
  std::string id_ GUARDED_BY(mu_);
  bool leader_ GUARDED_BY(mu_) = false;
  TimePoint start_time_ GUARDED_BY(mu_);
  std::string leader_name_ GUARDED_BY(mu_);
  TimePoint leader_start_ GUARDED_BY(mu_);
  uint64_t recv_append_cnt_ GUARDED_BY(mu_) = 0;
  uint64_t send_append_cnt_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<StatsQueue> send_queue_ GUARDED_BY(mu_);
  std::unique_ptr<StatsQueue> recv_queue_ GUARDED_BY(mu_);
};

struct LatencyStats {
  double Current = 0;
  double Average = 0;
  double averageSquare = 0;
  double StandardDeviation = 0;
  double Minimum = 9223372036854775808.0;  // 2^63: the first sample replaces it
  double Maximum = 0;
};

struct CountsStats {
  uint64_t Fail = 0;
  uint64_t Success = 0;
};

class FollowerStats {
 public:
  // A successful append that took `d`.
  void Succ(std::chrono::nanoseconds d);
  void Fail();

  struct Snapshot {
    LatencyStats Latency;
    CountsStats Counts;
  };
  Snapshot Get() const;

 private:
  mutable base::Mutex mu_;
  LatencyStats latency_ GUARDED_BY(mu_);
  CountsStats counts_ GUARDED_BY(mu_);
};

class LeaderStats {
 public:
  explicit LeaderStats(std::string leader_id) : leader_(std::move(leader_id)) {}

  // The record of follower `id` (its ID text), created on first use. The
  // record lives as long as this object unless Remove drops it; holders of
  // the shared pointer keep theirs valid.
  std::shared_ptr<FollowerStats> Follower(const std::string& id);
  void Remove(const std::string& id);
  // {"leader":..,"followers":{id:{"latency":{..},"counts":{..}}}} with the
  // followers in ascending ID text order.
  std::string JSON() const;

 private:
  mutable base::Mutex mu_;
  std::string leader_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<FollowerStats>> followers_ GUARDED_BY(mu_);
};

// JSON value forms shared with other statistics writers.
std::string JSONFloat(double v);
std::string RFC3339Nano(TimePoint t);

}  // namespace unicorv::hoard::hoardserver::stats
