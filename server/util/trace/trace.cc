/*
 * Records timestamped steps against a clock and renders them as a text timeline. Both Step forms
 * end in StepAt, which reads the clock and appends; Text walks the steps in the order they were
 * added, and Log and LogIfLong hand its result to the info log. Durations and dates are formatted
 * only in Text, so a trace that isn't logged pays just for clock reads and stored messages.
 */
#include "server/util/trace/trace.h"

#include <fmt/format.h>

#include <ctime>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::server::util::trace {
namespace {

std::string Dur(base::clock::Duration d) { return machinery::apis::meta::v1::Duration{d.count()}.String(); }

}  // namespace

std::string LongTime(base::clock::Time t) {
  auto since = t.time_since_epoch();
  // Floor, not truncation, keeps nanos non-negative before the epoch: -0.5 s splits into -1 s and
  // 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = secs.count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5 ms gives "005000000", then ".005". The
    // non-zero check above guarantees that the trimming loop stops.
    std::string f = fmt::format("{:09d}", nanos);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // The sign is split off first so that division and remainder see a positive offset: -12600 s
  // prints as "-0330".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, off % 3600 / 60, tm.tm_zone ? tm.tm_zone : "UTC");
  return out;
}

Trace::Trace(std::string name, base::clock::PassiveClock* clock)
    : name_(std::move(name)), clock_(clock ? clock : &base::clock::RealClock::Get()), start_(clock_->Now()) {}

void Trace::Step(std::string msg) { StepAt({}, std::move(msg)); }

// A default `literal` has null data, which is how msg() knows to read `owned`.
void Trace::StepAt(std::string_view literal, std::string owned) {
  if (steps_.empty()) steps_.reserve(6);
  steps_.push_back({clock_->Now(), literal, std::move(owned)});
}

base::clock::Duration Trace::TotalTime() const { return clock_->Since(start_); }

std::string Trace::Text(base::clock::Time end) const {
  std::string out = fmt::format("Trace {} (started {}):\n", base::strings::Quote(name_), LongTime(start_));
  base::clock::Time last = start_;
  for (const auto& s : steps_) {
    out += fmt::format("[{}] [{}] {}\n", Dur(s.time - start_), Dur(s.time - last), s.msg());
    last = s.time;
  }
  out += fmt::format("{} [{}] [{}] END\n", base::strings::Quote(name_), Dur(end - start_), Dur(end - last));
  return out;
}

void Trace::Log() const { base::LogInfo("{}", Text(clock_->Now())); }

void Trace::LogIfLong(base::clock::Duration threshold) const {
  if (TotalTime() >= threshold) Log();
}

}  // namespace unicorv::server::util::trace
