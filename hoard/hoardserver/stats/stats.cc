/*
 * Gathers request rates and follower latencies and renders them as JSON. Each append request sent
 * or received goes into a ring of recent requests, from whose oldest and newest entries the rates
 * are worked out when asked for. ServerStats guards its rings and leader state with one mutex and
 * takes a ring's own lock inside it; LeaderStats does the same with its map and each follower's
 * lock. Asking for a rate can change state, since a ring that has gone quiet is emptied by it.
 */
#include "hoard/hoardserver/stats/stats.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "hoard/pkg/logutil/duration.h"
#include "hoard/pkg/types/quote.h"

namespace unicorv::hoard::hoardserver::stats {
namespace {

}  // namespace

Clock SystemClock() {
  return [] { return base::clock::RealClock::Get().Now(); };
}

// Writes the shortest digits that read back as the same value, in plain notation for moderate
// sizes and with an exponent for very small or large ones.
std::string JSONFloat(double v) {
  // Non-finite values have no JSON form; the statistics never produce them.
  if (!std::isfinite(v)) return "0";
  char buf[400];
  double a = std::fabs(v);
  // Zero is kept out, as it is below 1e-6 and would otherwise come out with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof(buf), v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as short as it reads back.
    auto e = s.find('e');
    // to_chars writes at least two exponent digits. 5e-07 loses its zero, while 1e+21 has none to
    // lose; the length check keeps at least one digit after the zero removed.
    if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

// Gives the time in the local zone, with as many fraction digits as it needs.
std::string RFC3339Nano(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before the epoch leave a negative remainder. For -1
  // ns, secs 0 and frac -1 become secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes 005000000 and then .005.
    // The trimming stops because frac is not zero.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so the hours and minutes must come from the absolute value: -12600
  // s gives -03:30.
  off = std::labs(off);
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

StatsQueue::StatsQueue(Clock clock) : clock_(std::move(clock)) {}

// Adds to the ring, overwriting the oldest entry once it is full. back_ then lands on the slot of
// front_, so that entry's size must leave the total before the slot is reused, and front_ moves on
// to the next oldest.
void StatsQueue::Insert(RequestStats p) {
  base::WriterLock lock(rwl_);
  back_ = (back_ + 1) % kQueueCapacity;
  if (size_ == kQueueCapacity) {
    total_req_size_ -= items_[front_].Size;
    front_ = (back_ + 1) % kQueueCapacity;
  } else {
    ++size_;
  }
  items_[back_] = p;
  total_req_size_ += p.Size;
}

// Copies both ends, the count and the total under one lock, so that they belong to the same
// moment. An empty queue leaves w untouched.
bool StatsQueue::FrontAndBack(Window* w) const {
  base::ReaderLock lock(rwl_);
  if (size_ == 0) return false;
  *w = {items_[front_], items_[back_], size_, total_req_size_};
  return true;
}

// Answers requests and bytes per second over the span between the oldest and newest entries. Five
// requests of 100 bytes each over 2 s give 2.5 and 250.
std::pair<double, double> StatsQueue::Rate() {
  Window w;
  if (!FrontAndBack(&w)) return {0, 0};
  // After more than a second without a request the old entries no longer describe the present, so
  // they are dropped and the next window starts afresh.
  if (clock_() - w.back.SendingTime > std::chrono::seconds(1)) {
    Clear();
    return {0, 0};
  }
  auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(w.back.SendingTime - w.front.SendingTime).count();
  // A single entry, or several with the same time, has no span to divide by.
  if (span <= 0) return {0, 0};
  double pr = static_cast<double>(w.size) / static_cast<double>(span) * 1e9;
  double br = static_cast<double>(w.total) / static_cast<double>(span) * 1e9;
  return {pr, br};
}

void StatsQueue::Clear() {
  base::WriterLock lock(rwl_);
  // Insert advances before it writes, so -1 puts the next entry in slot 0, where front_ points.
  // The old items stay in place but are out of reach while size_ is 0.
  back_ = -1;
  front_ = 0;
  size_ = 0;
  total_req_size_ = 0;
}

int StatsQueue::Len() const {
  base::ReaderLock lock(rwl_);
  return size_;
}

int StatsQueue::ReqSize() const {
  base::ReaderLock lock(rwl_);
  return total_req_size_;
}

ServerStats::ServerStats(std::string name, std::string id, Clock clock)
    : clock_(std::move(clock)), name_(std::move(name)), id_(std::move(id)) {
  // The queues exist from construction on, so requests can be recorded before Initialize.
  send_queue_ = std::make_unique<StatsQueue>(clock_);
  recv_queue_ = std::make_unique<StatsQueue>(clock_);
}

// Restarts both clocks and discards the queued requests; the append counters and the leader's name
// are kept.
void ServerStats::Initialize() {
  base::MutexLock lock(mu_);
  TimePoint now = clock_();
  start_time_ = now;
  leader_start_ = now;
  send_queue_ = std::make_unique<StatsQueue>(clock_);
  recv_queue_ = std::make_unique<StatsQueue>(clock_);
}

// An append from a leader means this member is not leading. The leader's start time moves only
// when the name changes, so repeated appends leave its uptime running.
void ServerStats::RecvAppendReq(const std::string& leader, int size) {
  base::MutexLock lock(mu_);
  TimePoint now = clock_();
  leader_ = false;
  if (leader != leader_name_) {
    leader_name_ = leader;
    leader_start_ = now;
  }
  recv_queue_->Insert({now, size});
  ++recv_append_cnt_;
}

void ServerStats::SendAppendReq(int size) {
  base::MutexLock lock(mu_);
  // Only a leader sends appends, so sending one is taken as proof of leading.
  BecomeLeaderLocked();
  send_queue_->Insert({clock_(), size});
  ++send_append_cnt_;
}

void ServerStats::BecomeLeader() {
  base::MutexLock lock(mu_);
  BecomeLeaderLocked();
}

// Callers hold mu_. The early return keeps the start time of a leadership already under way.
void ServerStats::BecomeLeaderLocked() {
  if (leader_) return;
  leader_ = true;
  leader_name_ = id_;
  leader_start_ = clock_();
}

std::pair<double, double> ServerStats::SendRates() {
  base::MutexLock lock(mu_);
  return send_queue_->Rate();
}

std::pair<double, double> ServerStats::RecvRates() {
  base::MutexLock lock(mu_);
  return recv_queue_->Rate();
}

// Holds mu_ throughout, so the state, counters and rates fit together. A rate of zero is left out
// of the object, while the counters are always written.
std::string ServerStats::JSON() {
  base::MutexLock lock(mu_);
  TimePoint now = clock_();
  auto [sp, sb] = send_queue_->Rate();
  auto [rp, rb] = recv_queue_->Rate();
  std::string out = "{\"name\":" + types::JSONString(name_) + ",\"id\":" + types::JSONString(id_) + ",\"state\":" +
                    types::JSONString(leader_ ? "StateLeader" : "StateFollower") + ",\"startTime\":" +
                    types::JSONString(RFC3339Nano(start_time_)) + ",\"leaderInfo\":{\"leader\":" + types::JSONString(leader_name_) +
                    ",\"uptime\":" +
                    types::JSONString(pkg::logutil::DurationString(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now - leader_start_))) +
                    ",\"startTime\":" + types::JSONString(RFC3339Nano(leader_start_)) + "}";
  out += ",\"recvAppendRequestCnt\":" + std::to_string(recv_append_cnt_);
  if (rp != 0) out += ",\"recvPkgRate\":" + JSONFloat(rp);
  if (rb != 0) out += ",\"recvBandwidthRate\":" + JSONFloat(rb);
  out += ",\"sendAppendRequestCnt\":" + std::to_string(send_append_cnt_);
  if (sp != 0) out += ",\"sendPkgRate\":" + JSONFloat(sp);
  if (sb != 0) out += ",\"sendBandwidthRate\":" + JSONFloat(sb);
  out += "}";
  return out;
}

// Updates the figures from running means, without keeping the samples. After 2 ms and 4 ms the
// mean is 3 and the mean square 10, so the variance is 10 - 9 = 1 and the deviation 1.
void FollowerStats::Succ(std::chrono::nanoseconds d) {
  base::MutexLock lock(mu_);
  double sample = static_cast<double>(d.count()) / 1e6;
  // Taken before the increment: n is the number of earlier samples, the weight of the old mean.
  double n = static_cast<double>(counts_.Success);
  counts_.Success++;
  latency_.Current = sample;
  if (sample > latency_.Maximum) latency_.Maximum = sample;
  if (sample < latency_.Minimum) latency_.Minimum = sample;
  latency_.Average = (n * latency_.Average + sample) / (n + 1);
  latency_.averageSquare = (n * latency_.averageSquare + sample * sample) / (n + 1);
  double var = latency_.averageSquare - latency_.Average * latency_.Average;
  // Rounding can make the variance of equal samples a tiny negative number.
  latency_.StandardDeviation = var > 0 ? std::sqrt(var) : 0;
}

// Failures have no latency, so only the count changes.
void FollowerStats::Fail() {
  base::MutexLock lock(mu_);
  counts_.Fail++;
}

FollowerStats::Snapshot FollowerStats::Get() const {
  base::MutexLock lock(mu_);
  return {latency_, counts_};
}

// Creates the entry on first use. The pointer is shared, so a caller may go on using it after
// Remove; a later call for the same id then starts from fresh figures.
std::shared_ptr<FollowerStats> LeaderStats::Follower(const std::string& id) {
  base::MutexLock lock(mu_);
  auto& f = followers_[id];
  if (!f) f = std::make_shared<FollowerStats>();
  return f;
}

void LeaderStats::Remove(const std::string& id) {
  base::MutexLock lock(mu_);
  followers_.erase(id);
}

std::string LeaderStats::JSON() const {
  base::MutexLock lock(mu_);
  std::string out = "{\"leader\":" + types::JSONString(leader_) + ",\"followers\":{";
  bool first = true;
  for (const auto& [id, f] : followers_) {
    // Copies one follower's figures under its own lock, so that its latencies and counts match
    // each other.
    auto s = f->Get();
    if (!first) out += ",";
    first = false;
    out += types::JSONString(id) + ":{\"latency\":{\"current\":" + JSONFloat(s.Latency.Current) +
           ",\"average\":" + JSONFloat(s.Latency.Average) +
           ",\"standardDeviation\":" + JSONFloat(s.Latency.StandardDeviation) +
           ",\"minimum\":" + JSONFloat(s.Latency.Minimum) + ",\"maximum\":" + JSONFloat(s.Latency.Maximum) +
           "},\"counts\":{\"fail\":" + std::to_string(s.Counts.Fail) +
           ",\"success\":" + std::to_string(s.Counts.Success) + "}}";
  }
  out += "}}";
  return out;
}

}  // namespace unicorv::hoard::hoardserver::stats
