// Log append + fdatasync of one 1 KB entry per Save, against bare write +
// fdatasync loops on the same file system, and CRC-32C throughput.
// The directory comes from UNICORV_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hoard/pkg/crc/crc.h"
#include "hoard/wal/wal.h"

namespace {

using namespace unicorv::hoard;

std::string TempDir() {
  const char* base = std::getenv("UNICORV_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/wal_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_WalSave1KB(benchmark::State& state) {
  std::string root = TempDir();
  auto w = wal::WAL::Create(root + "/wal", "bench");
  if (!w.ok()) {
    state.SkipWithError(w.status().ToString().c_str());
    return;
  }
  raft::raftpb::Entry e{.Term = 1, .Index = 0, .Data = std::string(1024, 'x')};
  raft::raftpb::HardState hs{.Term = 1, .Vote = 1, .Commit = 0};
  for (auto _ : state) {
    ++e.Index;
    hs.Commit = e.Index;
    if (auto s = (*w)->Save(hs, {e}); !s.ok()) {
      state.SkipWithError(s.ToString().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*w)->Close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_WalSave1KB)->UseRealTime();

// A restart's read of the log: 100,000 entries of 300 bytes with a snapshot
// marked at 95,000, opened at the snapshot and read back whole (the entries
// before it are read, checked and dropped).
void BM_ReadAllAfterSnapshot(benchmark::State& state) {
  std::string root = TempDir();
  const std::string dir = root + "/wal";
  {
    auto w = wal::WAL::Create(dir, "bench");
    if (!w.ok()) {
      state.SkipWithError(w.status().ToString().c_str());
      return;
    }
    raft::raftpb::HardState hs{.Term = 1, .Vote = 1, .Commit = 0};
    std::vector<raft::raftpb::Entry> batch;
    for (uint64_t i = 1; i <= 100000; ++i) {
      batch.push_back({.Term = 1, .Index = i, .Data = std::string(300, 'x')});
      if (batch.size() == 1000) {
        hs.Commit = i;
        if (auto s = (*w)->Save(hs, batch); !s.ok()) state.SkipWithError(s.ToString().c_str());
        batch.clear();
      }
      if (i == 95000) (void)(*w)->SaveSnapshot({.Index = i, .Term = 1});
    }
    (void)(*w)->Close();
  }
  size_t entries = 0;
  for (auto _ : state) {
    auto w = wal::WAL::Open(dir, {.Index = 95000, .Term = 1});
    if (!w.ok()) {
      state.SkipWithError(w.status().ToString().c_str());
      break;
    }
    auto c = (*w)->ReadAll();
    if (!c.ok()) {
      state.SkipWithError(c.status().ToString().c_str());
      break;
    }
    entries = c->entries.size();
    (void)(*w)->Close();
  }
  state.counters["entries_kept"] = static_cast<double>(entries);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ReadAllAfterSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// write(2) of 1 KB at the end of a plain file, then fdatasync.
void BM_BareAppendFdatasync1KB(benchmark::State& state) {
  std::string root = TempDir();
  int fd = ::open((root + "/f").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string buf(1024, 'x');
  for (auto _ : state) {
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write/fdatasync failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_BareAppendFdatasync1KB)->UseRealTime();

// The same into a file preallocated like a log segment.
void BM_BarePreallocatedFdatasync1KB(benchmark::State& state) {
  std::string root = TempDir();
  int fd = ::open((root + "/f").c_str(), O_WRONLY | O_CREAT, 0600);
  if (::fallocate(fd, 0, 0, wal::kSegmentSizeBytes) != 0) {
    state.SkipWithError("fallocate failed");
    return;
  }
  std::string buf(state.range(0), 'x');
  off_t off = 0;
  for (auto _ : state) {
    if (::pwrite(fd, buf.data(), buf.size(), off) != static_cast<ssize_t>(buf.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("pwrite/fdatasync failed");
      break;
    }
    off = (off + buf.size()) % (wal::kSegmentSizeBytes - buf.size());
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  std::filesystem::remove_all(root);
}
// 1024: the entry alone; 1072: the bytes one log Save writes (entry and
// hard-state frames).
BENCHMARK(BM_BarePreallocatedFdatasync1KB)->Arg(1024)->Arg(1072)->UseRealTime();

void BM_Crc32c(benchmark::State& state) {
  std::string data(state.range(0), 'x');
  uint32_t c = 0;
  for (auto _ : state) {
    c = pkg::crc::Update(c, data);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(1024)->Arg(1 << 20);

void BM_Crc32cTable(benchmark::State& state) {
  std::string data(state.range(0), 'x');
  uint32_t c = 0;
  for (auto _ : state) {
    c = pkg::crc::UpdateTableForTest(c, data.data(), data.size());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32cTable)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
