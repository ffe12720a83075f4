/*
 * Reports what the process's threads are doing, from the stat files under /proc/self/task.
 * ThreadStates takes one pass over them, FormatThreads prints such a pass, and TraceThreads
 * repeats it at an interval and sums up the states seen per thread. CPU times stay in clock ticks
 * until they are printed.
 */
#include "base/profiler/threads.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <map>

#include "base/file.h"

namespace unicorv::base::profiler {
namespace {

uint64_t TicksToMillis(uint64_t ticks) {
  static const long hz = sysconf(_SC_CLK_TCK);
  // At 100 ticks per second, 7 ticks become 70 ms; if the rate is unknown the result is 0.
  return hz > 0 ? ticks * 1000 / static_cast<uint64_t>(hz) : 0;
}

// "tid (name) S ppid ... utime stime ..."; the name may hold spaces and parentheses.
bool ParseStat(std::string_view stat, ThreadState& t) {
  // Searching for the last ')' keeps names with parentheses whole: "12 (my (x) t) S 1" gives the
  // name "my (x) t".
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  t.name = std::string(stat.substr(open + 1, close - open - 1));
  std::string_view rest = stat.substr(close + 1);
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t sp = rest.find(' ');
    if (!rest.empty()) fields.push_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp);
  }
  // fields[0] is the state (stat field 3); utime and stime are fields 14 and 15.
  if (fields.size() < 13 || fields[0].empty()) return false;
  t.state = fields[0][0];
  uint64_t utime = 0, stime = 0;
  // Field N of the file sits at fields[N - 3], as the id and name are already cut off; 14 and 15
  // become 11 and 12.
  std::from_chars(fields[11].data(), fields[11].data() + fields[11].size(), utime);
  std::from_chars(fields[12].data(), fields[12].data() + fields[12].size(), stime);
  t.cpu_ticks = utime + stime;
  return true;
}

}  // namespace

std::vector<ThreadState> ThreadStates() {
  std::vector<ThreadState> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    ThreadState t;
    std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), t.tid);
    // Skips "." and "..", which are not numbers.
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    auto stat = base::ReadFile(fmt::format("/proc/self/task/{}/stat", t.tid));
    if (stat.ok() && ParseStat(*stat, t)) out.push_back(std::move(t));  // a thread that ended is skipped
  }
  closedir(dir);
  return out;
}

std::string FormatThreads(const std::vector<ThreadState>& threads) {
  std::string out = fmt::format("# {} threads: tid state cpu_ms name\n", threads.size());
  for (const auto& t : threads) out += fmt::format("{} {} {} {}\n", t.tid, t.state, TicksToMillis(t.cpu_ticks), t.name);
  return out;
}

std::string TraceThreads(base::clock::Duration d, base::clock::Duration interval, std::stop_token stop,
                         base::clock::Clock& clock) {
  struct Seen {
    std::string name;
    std::map<char, uint64_t> states;
    uint64_t first_ticks = 0, last_ticks = 0;
  };
  std::map<int, Seen> seen;
  uint64_t samples = 0;
  auto start = clock.SteadyNow();
  auto deadline = start + d;
  while (true) {
    // Threads may start or end between passes, so one may be missing from some samples; its row is
    // kept after it ends.
    for (auto& t : ThreadStates()) {
      auto [it, fresh] = seen.try_emplace(t.tid);
      if (fresh) {
        it->second.name = t.name;
        // The baseline is taken once, so the CPU time printed covers only the trace. A thread seen
        // a single time shows 0.
        it->second.first_ticks = t.cpu_ticks;
      }
      it->second.states[t.state]++;
      it->second.last_ticks = t.cpu_ticks;
    }
    ++samples;
    auto now = clock.SteadyNow();
    if (now >= deadline || stop.stop_requested()) break;
    // The last sleep is cut to the time left: with 4 ms to go and a 10 ms interval it asks for 4
    // ms. A false result ends the trace with what was gathered.
    if (!clock.Sleep(std::min<base::clock::Duration>(interval, deadline - now), stop)) break;
  }
  // Measured rather than copied from d, since a stop can end the trace early.
  auto span = std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow() - start);
  std::string out = fmt::format(
      "# thread states over {} ms, {} samples every {} ms\n"
      "# tid samples running sleeping disk other cpu_ms name\n",
      span.count(), samples, std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
  for (const auto& entry : seen) {
    const Seen& s = entry.second;
    uint64_t total = 0, other = 0;
    for (const auto& [state, n] : s.states) {
      // The total is this thread's own sample count, which is lower than the header's when it
      // lived for only part of the trace.
      total += n;
      if (state != 'R' && state != 'S' && state != 'D') other += n;
    }
    auto count = [&](char c) {
      auto it = s.states.find(c);
      return it == s.states.end() ? uint64_t{0} : it->second;
    };
    out += fmt::format("{} {} {} {} {} {} {} {}\n", entry.first, total, count('R'), count('S'), count('D'), other,
                       TicksToMillis(s.last_ticks - s.first_ticks), s.name);
  }
  return out;
}

}  // namespace unicorv::base::profiler
