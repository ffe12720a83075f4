/*
 * Samples call stacks on a CPU-time timer signal and turns them into a binary profile.
 * CollectCPUProfile claims the process-wide busy flag, publishes a preallocated buffer through an
 * atomic pointer and arms the timer, and the signal handler claims slots in that buffer with an
 * atomic counter. After the wait the timer is disarmed, the pointer cleared and the handlers
 * drained; only then are equal stacks counted and written. ParseCPUProfile reads the same words
 * back in host byte order.
 */
#include "base/profiler/cpu.h"

#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "base/file.h"
#include "base/unwind.h"

namespace unicorv::base::profiler {
namespace {

constexpr int kMaxDepth = 64;
constexpr int kPeriodUs = 10000;  // 100 samples per CPU second
// Room for 30 s of 16 busy threads; later samples are dropped.
constexpr size_t kMaxSamples = 48000;

struct Sample {
  uint32_t depth;
  uintptr_t pc[kMaxDepth];
};

struct Buffer {
  // Every slot starts zeroed, so a slot that never received a stack has depth 0 and is skipped
  // when the stacks are counted.
  explicit Buffer(size_t n) : samples(n) {}
  std::vector<Sample> samples;
  // Counts claims, not stored samples: it keeps growing once the buffer is full, so a reader must
  // cap it at samples.size().
  std::atomic<size_t> next{0};
};

// The signal handler's only view of the profile: set while one runs. The
// stopper clears it and waits for handlers inside to leave before reading.
std::atomic<Buffer*> g_buffer{nullptr};
std::atomic<int> g_in_handler{0};
std::atomic<bool> g_busy{false};

uintptr_t InterruptedPC(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void OnProfilingSignal(int, siginfo_t*, void* context) {
  // The interrupted code may be about to read errno, so the handler must leave it as it found it.
  int saved_errno = errno;
  // Counted in before the pointer is read: either the stopper sees this handler and waits, or the
  // handler sees the cleared pointer. The other order could leave it writing to a freed buffer.
  g_in_handler.fetch_add(1);
  if (Buffer* b = g_buffer.load()) {
    size_t i = b->next.fetch_add(1);
    if (i < b->samples.size()) {
      Sample& s = b->samples[i];
      uintptr_t frames[kMaxDepth + 4];
      int n = Unwind(frames, kMaxDepth + 4);
      uintptr_t pc = InterruptedPC(context);
      // Frames up to the signal trampoline are the handler's own; the one
      // after it is the interrupted function.
      int first = n;
      for (int k = 0; k < n; ++k) {
        if (frames[k] == pc) {
          first = k;
          break;
        }
      }
      if (first == n) first = n > 2 ? 2 : n;
      uint32_t depth = 0;
      if (pc != 0) s.pc[depth++] = pc;
      // With frames {a, b, P, Q, R} and pc P, first is 2: P is stored from the context and the
      // copy goes on at index 3, giving P, Q, R.
      for (int k = first + (pc != 0 && first < n ? 1 : 0); k < n && depth < kMaxDepth; ++k) {
        s.pc[depth++] = frames[k];
      }
      s.depth = depth;
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

void SetTimer(int us) {
  itimerval t{};
  t.it_interval.tv_usec = us;
  t.it_value.tv_usec = us;
  setitimer(ITIMER_PROF, &t, nullptr);
}

void PutWord(std::string& out, uint64_t w) { out.append(reinterpret_cast<const char*>(&w), sizeof w); }

}  // namespace

base::Result<std::string> CollectCPUProfile(base::clock::Duration d, std::stop_token stop, base::clock::Clock& clock) {
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return base::Status(kErrProfileInUse);
  // Declared before the buffer, so destroyed after it: the next caller cannot start until this
  // buffer is freed.
  struct Release {
    ~Release() { g_busy.store(false); }
  } release;

  // Never readied inside the handler.
  WarmUnwinder();

  auto buffer = std::make_unique<Buffer>(kMaxSamples);
  struct sigaction sa {};
  sa.sa_sigaction = OnProfilingSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  // Handler and buffer are in place before the timer starts, because the default action of SIGPROF
  // ends the process.
  sigaction(SIGPROF, &sa, &old);
  g_buffer.store(buffer.get());
  SetTimer(kPeriodUs);

  clock.Sleep(d, stop);

  SetTimer(0);
  g_buffer.store(nullptr);
  while (g_in_handler.load() != 0) std::this_thread::yield();
  // A signal already pending finds no buffer and returns; the handler stays
  // installed so it never meets the default action (which ends the process).

  std::map<std::vector<uint64_t>, uint64_t> stacks;
  size_t n = std::min(buffer->next.load(), buffer->samples.size());
  for (size_t i = 0; i < n; ++i) {
    const Sample& s = buffer->samples[i];
    if (s.depth == 0) continue;
    stacks[std::vector<uint64_t>(s.pc, s.pc + s.depth)]++;
  }
  std::string out;
  for (uint64_t w : {0, 3, 0, kPeriodUs, 0}) PutWord(out, w);
  for (const auto& [pcs, count] : stacks) {
    PutWord(out, count);
    PutWord(out, pcs.size());
    for (uint64_t pc : pcs) PutWord(out, pc);
  }
  for (uint64_t w : {0, 1, 0}) PutWord(out, w);
  auto maps = base::ReadFile("/proc/self/maps");
  if (maps.ok()) out += *maps;
  return out;
}

base::Result<ParsedProfile> ParseCPUProfile(std::string_view data) {
  size_t at = 0;
  auto word = [&](uint64_t& w) {
    if (data.size() - at < sizeof w) return false;
    std::memcpy(&w, data.data() + at, sizeof w);
    at += sizeof w;
    return true;
  };
  uint64_t h[5];
  for (auto& w : h) {
    if (!word(w)) return base::InvalidArgument("profile: short header");
  }
  if (h[0] != 0 || h[1] != 3 || h[2] != 0 || h[4] != 0) return base::InvalidArgument("profile: bad header");
  ParsedProfile p;
  p.period_us = h[3];
  while (true) {
    uint64_t count, depth;
    if (!word(count) || !word(depth)) return base::InvalidArgument("profile: no trailer");
    // Collected counts start at 1, so a count of 0 with depth 1 cannot be a real record.
    if (count == 0 && depth == 1) {
      uint64_t zero;
      if (!word(zero) || zero != 0) return base::InvalidArgument("profile: bad trailer");
      break;
    }
    // Dividing the bytes left avoids overflow in depth * 8 and bounds the allocation: a depth of 5
    // with one word left fails, as 5 > 1.
    if (depth > (data.size() - at) / 8) return base::InvalidArgument("profile: record past the end");
    ParsedProfile::Record r{count, std::vector<uint64_t>(depth)};
    for (auto& pc : r.pcs) word(pc);
    p.records.push_back(std::move(r));
  }
  p.maps = std::string(data.substr(at));
  return p;
}

}  // namespace unicorv::base::profiler
