/*
 * Writes the first occurrence of a log line at once and counts its repeats under a key of level
 * and text. Tick, run periodically or by a test, goes through the table: a line repeated within
 * its window yields one summary and starts a new window, and a line without repeats is removed.
 * Both paths change the table under the mutex but call the sink after releasing it.
 */
#include "hoard/pkg/logutil/merge_logger.h"

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "hoard/pkg/logutil/duration.h"

namespace unicorv::hoard::pkg::logutil {
namespace {

constexpr std::chrono::seconds kPeriod{1};

// Rounds to the nearest 10 ms: 14 ms gives 10 and 15 ms gives 20. For -3 ms the remainder is
// negative, so down moves to -10 ms and the remainder becomes 7 ms, which rounds up to 0.
std::chrono::system_clock::time_point Round10ms(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  constexpr int64_t step = 10'000'000;
  int64_t r = ns % step;
  int64_t down = ns - r;
  if (r < 0) {  // times before the epoch
    down -= step;
    r += step;
  }
  if (r * 2 >= step) down += step;  // halfway rounds up
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(down)));
}

}  // namespace

Sink ProcessLogSink(std::string package) {
  return [package = std::move(package)](Level level, std::string_view text) {
    switch (level) {
      case Level::kError:
        base::LogError("{}: {}", package, text);
        break;
      case Level::kWarning:
        base::LogWarning("{}: {}", package, text);
        break;
      // Notices have no separate call here and are logged as info.
      case Level::kNotice:
      case Level::kInfo:
        base::LogInfo("{}: {}", package, text);
        break;
    }
  };
}

MergeLogger::MergeLogger(Sink sink) : MergeLogger(std::move(sink), {}, true) {}

// An empty clock selects the real one. Without start_thread, loop_ stays null and ticks must come
// from the caller.
MergeLogger::MergeLogger(Sink sink, Clock clock, bool start_thread)
    : sink_(std::move(sink)), clock_(clock ? std::move(clock) : Clock([] { return base::clock::RealClock::Get().Now(); })) {
  if (start_thread) {
    // Runs on the store's shared loop threads, none held between ticks.
    loop_ = std::make_unique<wait::Periodic>(
        [this](std::stop_token) {
          Tick(clock_());
          return true;
        },
        wait::Periodic::Options{.period = kPeriod, .now = false});
  }
}

MergeLogger::~MergeLogger() = default;

void MergeLogger::Stop() { loop_.reset(); }

void MergeLogger::Merge(Level level, std::string text) {
  {
    base::MutexLock lock(mu_);
    auto key = std::make_pair(level, text);
    auto it = statusm_.find(key);
    if (it != statusm_.end()) {
      ++it->second.count;
      return;
    }
    // Recorded before the sink runs, so the same line arriving from another thread meanwhile
    // counts as a repeat.
    statusm_.emplace(std::move(key), Status{kPeriod, clock_(), 0});
  }
  sink_(level, text);
}

void MergeLogger::Tick(std::chrono::system_clock::time_point now) {
  std::vector<std::pair<Level, std::string>> out;
  {
    base::MutexLock lock(mu_);
    for (auto it = statusm_.begin(); it != statusm_.end();) {
      Status& s = it->second;
      if (s.period.count() == 0 || now < s.start + s.period) {
        ++it;
        continue;
      }
      // A quiet line leaves the table, which keeps it from growing with old texts; its next
      // occurrence is written at once.
      if (s.count == 0) {
        it = statusm_.erase(it);
        continue;
      }
      // Both ends are rounded before subtracting, so the printed time is a multiple of 10 ms.
      auto elapsed = Round10ms(now) - Round10ms(s.start);
      out.emplace_back(it->first.first,
                       fmt::format("{} [merged {} repeated lines in {}]", it->first.second, s.count,
                                   DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
      // The entry stays with a fresh window, so a line that keeps repeating yields further
      // summaries rather than being written in full again.
      s.start = now;
      s.count = 0;
      ++it;
    }
  }
  // Called without the lock, so a slow sink does not hold up threads that are merging lines.
  for (auto& [level, text] : out) sink_(level, text);
}

}  // namespace unicorv::hoard::pkg::logutil
