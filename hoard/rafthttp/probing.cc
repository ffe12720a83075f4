/*
 * Keeps two threads for each probed peer: Probe sends the requests and writes the result into the
 * target's status, and MonitorProbingStatus copies that status from time to time and hands it to
 * CheckProbeStatus for logs and metrics. The answering side is NewHealthHandler, whose Now field
 * ParseRFC3339 reads back for the clock difference. The map of targets has one mutex and each
 * target its own for the status; where both are held, the map's is taken first. Destroying a
 * target joins its threads, which is done with the map unlocked.
 */
#include "hoard/rafthttp/probing.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "hoard/hoardserver/stats/stats.h"
#include "hoard/pkg/logutil/duration.h"
#include "hoard/rafthttp/metrics.h"
#include "hoard/rafthttp/protocol.h"

namespace unicorv::hoard::rafthttp {
namespace {

constexpr auto kMonitorUnhealthy = std::chrono::seconds(5);
constexpr auto kMonitorHealthy = std::chrono::seconds(30);
constexpr auto kMaxClockDiff = std::chrono::seconds(1);
// The shortest wait for a probe's answer, whatever the interval.
constexpr std::chrono::milliseconds kMinProbeAnswerTime{1000};

}  // namespace

// Takes 19 fixed characters, an optional fraction, then the zone, which must end the text. For a
// time of 12:00:00.25+02:00 the fraction 25 is padded to 250000000 ns, the offset is 7200 s, and
// the result is 10:00:00.25 UTC.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h,
                                   &mi, &sec) != 6) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (digits < 9) {
        frac_ns = frac_ns * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    for (; digits < 9; ++digits) frac_ns *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = std::atoi(std::string(s.substr(i + 1, 2)).c_str());
    int om = std::atoi(std::string(s.substr(i + 4, 2)).c_str());
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the offset of a zone ahead of UTC is subtracted to get the
  // true instant.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  // A peer's clock is its own: a time more than ~126 years from 1970 would
  // overflow the nanoseconds here or in the difference from ours.
  constexpr int64_t kLimit = 4'000'000'000;
  // 4e9 s is 4e18 ns and an int64 holds about 9.2e18, which leaves room for the subtraction in
  // Probe.
  if (secs < -kLimit || secs > kLimit) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(frac_ns)));
}

base::http::Handler NewHealthHandler() {
  return [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    base::http::Response res{base::http::bh::status::ok, 11};
    res.set(base::http::bh::field::content_type, "application/json");
    res.body() = "{\"OK\":true,\"Now\":\"" + hoardserver::stats::RFC3339Nano(base::clock::RealClock::Get().Now()) + "\"}\n";
    (void)w.Send(std::move(res));
  };
}

// The threads are declared last and so destroyed first: each jthread requests a stop and joins
// while the other members still exist. id and urls are set before the threads start and not
// changed afterwards, so they are read without the lock.
struct Prober::Target {
  std::string id;
  std::vector<std::string> urls;
  base::Mutex mu;
  ProbeStatus status GUARDED_BY(mu);
  std::jthread prober;
  std::jthread monitor;
};

std::chrono::seconds CheckProbeStatus(const std::string& id, const ProbeStatus& s) {
  std::chrono::seconds next = kMonitorHealthy;
  if (!s.healthy) {
    base::LogWarning("health check for peer {} could not connect: {}", id, s.last_error);
    next = kMonitorUnhealthy;
  }
  if (s.clock_diff > kMaxClockDiff) {
    base::LogWarning("the clock difference against peer {} is too high [{} > {}]", id,
                     pkg::logutil::DurationString(s.clock_diff), pkg::logutil::DurationString(kMaxClockDiff));
  }
  Metrics().round_trip_time->With({id})->Observe(std::chrono::duration<double>(s.srtt).count());
  return next;
}

// The first look 5 s after the peer was added, then as each look says;
// ends when the target is removed.
void Prober::MonitorProbingStatus(Target& t, std::stop_token stop) {
  // At the default interval the first probe goes out after 4 s; until its result is in, the status
  // reads unhealthy.
  std::chrono::seconds next = kMonitorUnhealthy;
  while (base::SleepFor(stop, next)) {
    ProbeStatus s;
    {
      base::MutexLock lock(t.mu);
      s = t.status;
    }
    next = CheckProbeStatus(t.id, s);
  }
}

Prober::Prober(base::http::Client* client, std::chrono::milliseconds interval) : client_(client), interval_(interval) {}

Prober::~Prober() { RemoveAll(); }

void Prober::AddPeer(const std::string& id, std::vector<std::string> urls) {
  auto t = std::make_unique<Target>();
  t->id = id;
  for (auto& u : urls) t->urls.push_back(DialURL(u + std::string(kProbingPrefix)));
  Target* tp = t.get();
  tp->prober = std::jthread([this, tp](std::stop_token stop) { Probe(*tp, stop); });
  tp->monitor = std::jthread([tp](std::stop_token stop) { MonitorProbingStatus(*tp, stop); });
  // Declared outside the locked block, so a replaced target is joined after mu_ is released;
  // joining under it would hold up other callers while a probe winds down.
  std::unique_ptr<Target> old;
  {
    base::MutexLock lock(mu_);
    old = std::move(targets_[id]);
    targets_[id] = std::move(t);
  }
}

void AddPeerToProber(Prober& p, const std::string& id, const std::vector<std::string>& urls) {
  p.AddPeer(id, urls);
  if (!p.Status(id)) base::LogError("failed to add peer {} into prober", id);
}

void Prober::Remove(const std::string& id) {
  std::unique_ptr<Target> t;
  {
    base::MutexLock lock(mu_);
    auto it = targets_.find(id);
    if (it == targets_.end()) return;
    t = std::move(it->second);
    targets_.erase(it);
  }
  t.reset();  // stops and joins both threads, outside the lock
}

void Prober::RemoveAll() {
  // Outlives the lock below, so the threads are joined on return, with mu_ free.
  std::map<std::string, std::unique_ptr<Target>> all;
  {
    base::MutexLock lock(mu_);
    all.swap(targets_);
  }
}

std::optional<ProbeStatus> Prober::Status(const std::string& id) {
  // Holding mu_ throughout keeps Remove from freeing the target meanwhile. The threads take only
  // the target's own mutex, so this nesting cannot deadlock with them.
  base::MutexLock lock(mu_);
  auto it = targets_.find(id);
  if (it == targets_.end()) return std::nullopt;
  base::MutexLock tl(it->second->mu);
  return it->second->status;
}

void Prober::Probe(Target& t, std::stop_token stop) {
  size_t next = 0;
  while (base::SleepFor(stop, interval_)) {
    if (t.urls.empty()) return;
    const std::string& url = t.urls[next % t.urls.size()];
    auto start = base::clock::RealClock::Get().SteadyNow();
    base::http::Request req{base::http::bh::verb::get, "/", 11};
    // A peer that takes the connection and never answers fails this probe,
    // so the next one goes to its next URL instead of waiting for ever.
    const auto answer_within = std::max<std::chrono::milliseconds>(interval_, kMinProbeAnswerTime);
    // Ends the request for either reason, removal of the target or the timer. The timer's copy
    // shares the same stop state, so firing late, after this round is over, touches nothing that
    // has gone.
    std::stop_source bound;
    std::stop_callback on_stop(stop, [&bound] { bound.request_stop(); });
    auto timer = base::clock::RealClock::Get().AfterFunc(answer_within, [bound]() mutable { bound.request_stop(); });
    auto res = client_->Do(url, std::move(req), bound.get_token());
    timer->Stop();
    auto rtt = base::clock::RealClock::Get().SteadyNow() - start;
    std::string err;
    std::optional<std::chrono::system_clock::time_point> now_remote;
    // Both reasons set bound; only an unset stop tells that it was the timer.
    if (!res.ok() && bound.stop_requested() && !stop.stop_requested()) {
      err = fmt::format("no answer within {}", pkg::logutil::DurationString(answer_within));
    } else if (!res.ok()) {
      err = res.status().message();
    } else if (res->result_int() != 200) {
      err = fmt::format("unexpected status {}", res->result_int());
    } else {
      rapidjson::Document doc;
      doc.Parse(res->body().data(), res->body().size());
      // Each check guards the next, since RapidJSON asserts on a missing member or a wrong type.
      if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("OK") || !doc["OK"].IsBool() ||
          !doc["OK"].GetBool()) {
        err = "bad health answer";
      } else if (doc.HasMember("Now") && doc["Now"].IsString()) {
        now_remote = ParseRFC3339(doc["Now"].GetString());
      }
    }
    base::MutexLock lock(t.mu);
    if (!err.empty()) {
      // srtt and clock_diff keep the values of the last good probe, and the monitor goes on
      // recording that srtt.
      t.status.healthy = false;
      t.status.last_error = err;
      ++next;  // try the next URL
      continue;
    }
    t.status.healthy = true;
    t.status.last_error.clear();
    // A new sample weighs one eighth. From zero, a first trip of 80 ms gives 10 ms and a second
    // one 18.75 ms.
    t.status.srtt = t.status.srtt * 7 / 8 + std::chrono::duration_cast<std::chrono::nanoseconds>(rtt) / 8;
    // An answer without a readable time still counts as healthy and leaves the old difference.
    // Half the round trip is taken off because the peer read its clock about midway: with equal
    // clocks and a steady 40 ms trip, 20 ms minus 20 ms is 0.
    if (now_remote) {
      t.status.clock_diff = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock::RealClock::Get().Now() -
                                                                                 *now_remote) -
                            t.status.srtt / 2;
    }
  }
}

}  // namespace unicorv::hoard::rafthttp
