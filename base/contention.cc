#include "base/contention.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "base/mutex.h"
#include "base/unwind.h"

namespace unicorv::base::contention {
namespace {

std::atomic<uint64_t> g_dropped{0};

// The table's own lock may be waited for too; a wait met while recording is
// not recorded again.
thread_local bool t_recording = false;

struct Table {
  Mutex mu;
  std::map<std::vector<uintptr_t>, Sample> by_stack GUARDED_BY(mu);
};
Table& TheTable() {
  static Table* t = new Table;  // never destroyed: locks are taken until the process ends
  return *t;
}

constexpr int kMaxDepth = 64;
// Record, and the lock's slow path that called it.
constexpr int kSkipFrames = 2;

void Record(int64_t waited_ns) {
  if (t_recording) return;
  t_recording = true;
  uintptr_t frames[kMaxDepth];
  int n = Unwind(frames, kMaxDepth);
  std::vector<uintptr_t> pcs(frames + std::min(n, kSkipFrames), frames + n);
  Table& t = TheTable();
  {
    MutexLock lock(t.mu);
    auto it = t.by_stack.find(pcs);
    if (it == t.by_stack.end()) {
      if (t.by_stack.size() >= kMaxStacks) {
        g_dropped.fetch_add(1, std::memory_order_relaxed);
      } else {
        it = t.by_stack.emplace(pcs, Sample{.pcs = pcs}).first;
      }
    }
    if (it != t.by_stack.end()) {
      it->second.count++;
      it->second.waited_ns += waited_ns;
    }
  }
  t_recording = false;
}

}  // namespace

void SetEnabled(bool on) {
  // A wait is recorded while its lock is held: the unwinder's first use,
  // which may bind and ready it, is made here instead.
  if (on) WarmUnwinder();
  mutex_internal::g_record_wait.store(on ? &Record : nullptr, std::memory_order_relaxed);
}
bool Enabled() { return mutex_internal::g_record_wait.load(std::memory_order_relaxed) != nullptr; }

std::vector<Sample> Samples() {
  Table& t = TheTable();
  MutexLock lock(t.mu);
  std::vector<Sample> out;
  out.reserve(t.by_stack.size());
  for (const auto& [_, s] : t.by_stack) out.push_back(s);
  return out;
}

uint64_t Dropped() { return g_dropped.load(std::memory_order_relaxed); }

void ResetForTesting() {
  Table& t = TheTable();
  MutexLock lock(t.mu);
  t.by_stack.clear();
  g_dropped.store(0);
}

}  // namespace unicorv::base::contention
