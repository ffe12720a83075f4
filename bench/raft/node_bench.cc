// Proposals through one Raft node over a memory storage, with an application
// thread that persists each ready batch into the storage and advances; the
// single member commits each batch at once. Counters report the mean number of
// entries per batch, the group commit the node's batching gives.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "hoard/raft/node.h"

namespace unicorv::hoard::raft {
namespace {

class QuietLogger : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
  void Error(std::string_view) override {}
  void WriteFatal(std::string_view m) override { std::fprintf(stderr, "%.*s\n", int(m.size()), m.data()); }
  void WritePanic(std::string_view m) override { std::fprintf(stderr, "%.*s\n", int(m.size()), m.data()); }
  bool DebugEnabled() const override { return false; }
};

struct Cluster {
  QuietLogger logger;
  MemoryStorage storage;
  std::unique_ptr<Node> node;
  std::atomic<uint64_t> batches{0};
  std::atomic<uint64_t> entries{0};
  std::jthread app;

  Cluster() {
    Config c;
    c.ID = 1;
    c.ElectionTick = 10;
    c.HeartbeatTick = 1;
    c.Storage = &storage;
    c.MaxSizePerMsg = 1 << 20;
    c.MaxInflightMsgs = 512;
    c.CheckQuorum = true;
    c.Logger = &logger;
    node = StartNode(c, {Peer{.ID = 1}});
    app = std::jthread([this](std::stop_token st) { Loop(st); });
    // A campaign waits until the bootstrap configuration is applied.
    while (node->Status().Applied < 1) std::this_thread::yield();
    (void)node->Campaign(Context());
    while (node->Status().RaftState != StateLeader) std::this_thread::yield();
  }

  ~Cluster() {
    app.request_stop();
    app.join();
    node->Stop();
  }

  void Loop(std::stop_token st) {
    uint64_t compacted = 0;
    while (!st.stop_requested()) {
      auto rd = node->Ready(Context(st));
      if (!rd.ok()) return;
      if (!IsEmptyHardState(rd->HardState)) storage.SetHardState(rd->HardState);
      (void)storage.Append(std::move(rd->Entries));
      for (const Entry& e : rd->CommittedEntries) {
        if (e.Type != raftpb::EntryConfChange) continue;
        raftpb::ConfChange cc;
        if (cc.Unmarshal(e.Data.value_or("")).ok()) node->ApplyConfChange(cc);
      }
      if (!rd->CommittedEntries.empty()) {
        batches.fetch_add(1, std::memory_order_relaxed);
        entries.fetch_add(rd->CommittedEntries.size(), std::memory_order_relaxed);
        uint64_t applied = rd->CommittedEntries.back().Index;
        // Keep the retained log short, as the store does with snapshots.
        if (applied > compacted + 10000) {
          (void)storage.Compact(applied);
          compacted = applied;
        }
      }
      node->Advance();
    }
  }
};

Cluster* cluster = nullptr;

void BM_Propose(benchmark::State& state) {
  if (state.thread_index() == 0) cluster = new Cluster();
  std::string payload(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    base::Status s = cluster->node->Propose(Context(), payload);
    if (!s.ok()) state.SkipWithError(s.ToString().c_str());
  }
  if (state.thread_index() == 0) {
    uint64_t b = cluster->batches.load();
    state.counters["entries_per_batch"] = b ? double(cluster->entries.load()) / double(b) : 0;
    state.SetItemsProcessed(state.iterations() * state.threads());
    delete cluster;
    cluster = nullptr;
  }
}
BENCHMARK(BM_Propose)->Arg(128)->Arg(4096)->Threads(1)->Threads(16)->Threads(256)->UseRealTime();

}  // namespace
}  // namespace unicorv::hoard::raft

BENCHMARK_MAIN();
