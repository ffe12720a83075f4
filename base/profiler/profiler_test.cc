/*
 * Tests the profilers against the running test process itself, with real signals, real /proc data
 * and real lock waits. Fake clocks keep the timed collectors from waiting in real time, so a stop
 * token or a zero duration ends them instead. BusyWork and WaitForTheLock are kept out of line
 * because the tests look for their names in captured stacks. The contention samples are global, so
 * their test resets them before and after.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/contention.h"
#include "base/mutex.h"

#include "base/profiler/cpu.h"
#include "base/profiler/handlers.h"
#include "base/profiler/symbolize.h"
#include "base/profiler/threads.h"

namespace unicorv::base::profiler {
namespace {

namespace http = base::http;

// CPU time of the calling thread only, so time spent preempted or asleep does not shorten the work
// done in BusyWork.
std::chrono::nanoseconds ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Not exported: only the program's own symbol table names it.
[[gnu::noinline]] uint64_t BusyWork(std::chrono::nanoseconds cpu) {
  // Volatile forces each addition to be carried out; otherwise the loop could be folded away and
  // leave nothing to sample.
  volatile uint64_t x = 0;
  auto until = ThreadCPU() + cpu;
  while (ThreadCPU() < until) {
    // A long run between clock reads keeps most of the time in this function's own code, where the
    // test expects the innermost frame to be.
    for (int i = 0; i < 10000; ++i) x = x + i;
  }
  return x;
}

TEST(CPUProfile, SamplesABusyThreadInTheLegacyFormatOneAtATime) {
  base::clock::FakeClock clock;
  std::stop_source stop;
  base::Result<std::string> profile = base::Internal("not taken");
  // Nobody advances the fake clock, so this one-hour profile ends only when stop is requested.
  std::thread taker([&] { profile = CollectCPUProfile(std::chrono::hours(1), stop.get_token(), clock); });
  // Waits until the taker is asleep in CollectCPUProfile. By then it holds the busy flag and the
  // timer runs, so the next call must be refused; without this wait that call might win the race.
  clock.BlockUntilWaiters(1);  // sampling
  EXPECT_TRUE(base::Is(CollectCPUProfile(std::chrono::seconds(1), {}, clock).status(), kErrProfileInUse));
  BusyWork(std::chrono::milliseconds(300));  // some 30 samples of CPU time
  stop.request_stop();
  // The join must come before profile is read, as the other thread assigns it.
  taker.join();
  ASSERT_TRUE(profile.ok()) << profile.status().ToString();

  auto parsed = ParseCPUProfile(*profile);
  ASSERT_TRUE(parsed.ok()) << parsed.status().ToString();
  EXPECT_EQ(parsed->period_us, 10000u);
  ASSERT_FALSE(parsed->records.empty());
  bool in_busy_work = false;
  for (const auto& rec : parsed->records) {
    EXPECT_GE(rec.count, 1u);
    ASSERT_FALSE(rec.pcs.empty());
    // Checks the innermost address only, which shows that the handler's own frames were cut off
    // the top of the stack.
    auto name = Symbolize(rec.pcs[0]);
    if (name && name->find("BusyWork") != std::string::npos) in_busy_work = true;
  }
  EXPECT_TRUE(in_busy_work) << "no sample stopped in BusyWork";
  // An executable mapping in the text shows that /proc/self/maps was appended after the trailer.
  EXPECT_NE(parsed->maps.find("r-xp"), std::string::npos);

  // The profiler is free again once the first is done.
  std::stop_source done;
  // With the token already stopped the sleep returns without the fake clock moving.
  done.request_stop();
  EXPECT_TRUE(CollectCPUProfile(std::chrono::hours(1), done.get_token(), clock).ok());
}

TEST(CPUProfile, ParseRefusesBrokenProfiles) {
  auto words = [](std::initializer_list<uint64_t> ws) {
    std::string s;
    for (uint64_t w : ws) s.append(reinterpret_cast<const char*>(&w), sizeof w);
    return s;
  };
  // A header, one record (count 2, depth 1, address 0x10), the trailer 0, 1, 0 and then free text
  // as the maps.
  EXPECT_TRUE(ParseCPUProfile(words({0, 3, 0, 10000, 0, 2, 1, 0x10, 0, 1, 0}) + "maps").ok());
  // In turn: three header words of five, a wrong first word, a depth of 5 with one address left,
  // and a record with no trailer after it.
  for (const std::string& bad : {words({0, 3, 0}), words({1, 3, 0, 10000, 0, 0, 1, 0}),
                                 words({0, 3, 0, 10000, 0, 2, 5, 0x10}), words({0, 3, 0, 10000, 0, 2, 1, 0x10})}) {
    EXPECT_FALSE(ParseCPUProfile(bad).ok());
  }
}

TEST(Symbols, NamesProgramAndLibraryFunctions) {
  auto own = reinterpret_cast<uintptr_t>(&BusyWork);
  auto name = Symbolize(own + 1);  // inside the function, as a return address is
  ASSERT_TRUE(name.has_value());
  EXPECT_NE(name->find("BusyWork"), std::string::npos) << *name;
  auto lib = Symbolize(reinterpret_cast<uintptr_t>(&clock_gettime));
  ASSERT_TRUE(lib.has_value());
  EXPECT_NE(lib->find("clock_gettime"), std::string::npos) << *lib;
  // An address this low belongs to no function in either symbol table.
  EXPECT_FALSE(Symbolize(0x10).has_value());

  // 0x10 has no name and "junk" is not hex, so both are dropped without ending the lookup; the
  // newline after the last address is trimmed. Two equal lines remain.
  std::string asked = fmt::format("{:#x}+0x10+junk+{:#x}\n", own, own);
  std::string line = fmt::format("{:#x} {}\n", own, *Symbolize(own));
  EXPECT_EQ(LookupSymbols(asked), line + line);
}

TEST(Threads, StatesAndTraceNameTheCallingThread) {
  std::string tid = std::to_string(gettid());
  bool seen = false;
  for (const auto& t : ThreadStates()) {
    if (t.tid == gettid()) {
      seen = true;
      // The thread is reading its own stat file at that moment, so it must be running.
      EXPECT_EQ(t.state, 'R');
    }
  }
  EXPECT_TRUE(seen);
  base::clock::FakeClock clock;
  // A zero duration still takes one sample, since the deadline is checked after sampling. The row
  // then reads 1 sample, 1 running, and 0 sleeping, disk and other.
  std::string trace = TraceThreads(std::chrono::seconds(0), std::chrono::milliseconds(10), {}, clock);
  EXPECT_NE(trace.find("\n" + tid + " 1 1 0 0 0 "), std::string::npos) << trace;
}

[[gnu::noinline]] void WaitForTheLock(base::Mutex& mu, std::atomic<int>& tid) {
  // Published before the lock is tried, so that the holder knows which thread to watch.
  tid = gettid();
  base::MutexLock lock(mu);
}

// Holds `mu` until a thread in WaitForTheLock sleeps on it, then lets it in.
void ContendOnce(base::Mutex& mu) {
  std::atomic<int> tid{0};
  mu.Lock();
  std::thread waiter([&] { WaitForTheLock(mu, tid); });
  // Unlocking before the waiter sleeps could let it take the lock with no wait to record. A tid of
  // 0 means that it has not started yet.
  auto asleep = [&] {
    for (const auto& t : ThreadStates()) {
      if (t.tid == tid && t.state == 'S') return true;
    }
    return false;
  };
  while (tid == 0 || !asleep()) std::this_thread::yield();
  mu.Unlock();
  waiter.join();
}

TEST(Contention, AWaitIsRecordedUnderTheWaitersStackOnlyWhileOn) {
  base::contention::ResetForTesting();
  base::Mutex mu;
  ContendOnce(mu);
  EXPECT_TRUE(base::contention::Samples().empty());

  SetBlockProfileRate(1);
  ContendOnce(mu);
  ContendOnce(mu);
  SetBlockProfileRate(0);
  ContendOnce(mu);

  auto samples = base::contention::Samples();
  // Both recorded waits merge into one entry: each waiter's stack begins in its own new thread, so
  // the two call sites of ContendOnce do not tell them apart. The waits before and after the
  // switch was on add nothing to the count of 2.
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].count, 2u);
  EXPECT_GT(samples[0].waited_ns, 0);
  std::string asked;
  // The '+' left at the end is harmless: the lookup stops once nothing follows it.
  for (uintptr_t pc : samples[0].pcs) asked += fmt::format("{:#x}+", pc);
  EXPECT_NE(LookupSymbols(asked).find("WaitForTheLock"), std::string::npos) << LookupSymbols(asked);

  std::string text = BlockProfile();
  EXPECT_TRUE(text.starts_with("--- contention:\ncycles/second=1000000000\nsampling period=1\n")) << text;
  EXPECT_NE(text.find(fmt::format("{} 2 @ {:#x}", samples[0].waited_ns, samples[0].pcs[0])), std::string::npos);
  EXPECT_NE(text.find("[stack]"), std::string::npos);  // the maps follow
  base::contention::ResetForTesting();
}

// Runs a handler directly, without a mux or a socket, and returns what it wrote.
http::ResponseRecorder Call(const http::Handler& h, std::string target, http::bh::verb verb = http::bh::verb::get,
                            std::string body = "") {
  http::Request msg{verb, target, 11};
  msg.body() = std::move(body);
  auto r = http::MakeServerRequest(std::move(msg));
  http::ResponseRecorder rec;
  h(*r, rec);
  return rec;
}

TEST(Handlers, IndexSymbolAndTheirErrors) {
  base::clock::FakeClock clock;
  Handlers h = MakeHandlers(clock);
  struct Case {
    const http::Handler* handler;
    std::string target;
    http::bh::verb verb;
    std::string body;
    int status;
    std::string has;
  };
  auto own = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(&BusyWork));
  // The profile and trace rows use only refused durations, just outside the limits or not a
  // number, so no row starts a collection or waits on the fake clock.
  for (const Case& c : std::vector<Case>{
           {&h.index, "/debug/pprof/", http::bh::verb::get, "", 200, "href=\"/debug/pprof/profile\""},
           {&h.index, "/debug/pprof", http::bh::verb::get, "", 200, "block profile rate"},
           {&h.index, "/debug/pprof/threads", http::bh::verb::get, "", 200, " threads: tid state"},
           {&h.index, "/debug/pprof/block", http::bh::verb::get, "", 200, "--- contention:\n"},
           {&h.index, "/debug/pprof/heap", http::bh::verb::get, "", 404, "Unknown profile"},
           {&h.symbol, "/debug/pprof/symbol", http::bh::verb::get, "", 200, "num_symbols: 1\n"},
           {&h.symbol, "/debug/pprof/symbol", http::bh::verb::post, own, 200, own + " "},
           {&h.symbol, "/debug/pprof/symbol?" + own, http::bh::verb::get, "", 200, "BusyWork"},
           {&h.profile, "/debug/pprof/profile?seconds=0", http::bh::verb::get, "", 400, "from 1 to 300"},
           {&h.profile, "/debug/pprof/profile?seconds=301", http::bh::verb::get, "", 400, "from 1 to 300"},
           {&h.profile, "/debug/pprof/profile?seconds=x", http::bh::verb::get, "", 400, "from 1 to 300"},
           {&h.trace, "/debug/pprof/trace?seconds=61", http::bh::verb::get, "", 400, "from 1 to 60"},
       }) {
    auto rec = Call(*c.handler, c.target, c.verb, c.body);
    EXPECT_EQ(rec.status, c.status) << c.target;
    EXPECT_NE(rec.body.find(c.has), std::string::npos) << c.target << ": " << rec.body;
  }
}

TEST(Handlers, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "::", "10.0.0.1", "", "128.0.0.1", "example.com"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace unicorv::base::profiler
