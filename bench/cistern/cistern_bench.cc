// Cistern against LMDB (an independent B+tree engine, used only here) on the
// two paths the store leans on: random point reads over 1 M keys, and
// batched write transactions of 10,000 keys each. Both engines run with
// their default durability (data syncs at every commit) on the same disk.
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hoard/cistern/db.h"

namespace {

using namespace unicorv::hoard::cistern;
using unicorv::base::OkStatus;

// Must stay a multiple of the loaders' step of 100,000: each step indexes a full 100,000 keys from
// its start, so a remainder would read past the end of the key vector. At 1,000,000 the load takes
// ten steps, the last covering 900,000 to 999,999.
constexpr int kKeys = 1'000'000;
constexpr int kKeySize = 16;
constexpr int kValueSize = 100;
constexpr int kReadsPerTx = 1000;
constexpr int kBatch = 10'000;

// Made at the first call and the same from then on. The process id in the name keeps runs going on
// at once out of each other's files.
std::string BenchDir() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("cistern-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Each byte is the low 8 bits of one draw, so a 16-byte key takes 16 draws and a given seed always
// yields the same keys. Zero bytes can occur, so a key goes by its length, not by a terminator.
std::string RandomBytes(std::mt19937_64& rng, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Unsorted, with a fixed seed: both engines hold and look up the same keys in every run.
const std::vector<std::string>& Keys() {
  static std::vector<std::string> keys = [] {
    std::mt19937_64 rng(42);
    std::vector<std::string> k(kKeys);
    for (auto& s : k) s = RandomBytes(rng, kKeySize);
    return k;
  }();
  return keys;
}

// The read databases are loaded in key order, as the store's revision keys
// arrive and as defragmentation rewrites a file: Cistern with the fill
// percent the store uses for such inserts (0.9), LMDB with plain puts.
const std::vector<std::string>& SortedKeys() {
  // Sorts a copy, as Keys() must keep its random order. std::string compares bytes as unsigned,
  // which is also LMDB's default key order.
  static std::vector<std::string> keys = [] {
    std::vector<std::string> k = Keys();
    std::sort(k.begin(), k.end());
    return k;
  }();
  return keys;
}

// Unlike assert, this evaluates its argument in every build, so callers may put the work itself
// inside the call.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::abort();
  }
}

void CheckMdb(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "bench: %s: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

Options CisternOptions() {
  Options o;
  // 10 GiB, the same as LMDB's map size below. The shift needs the 64-bit type: 10 << 30 overflows
  // an int.
  o.InitialMmapSize = int64_t{10} << 30;
  return o;
}

// ---- Cistern ----

DB& LoadedCistern() {
  // The library may call a benchmark function several times while it settles the iteration count;
  // the static makes the load happen once, ahead of the timed loop.
  static std::unique_ptr<DB> db = [] {
    std::string path = BenchDir() + "/read.cistern";
    std::filesystem::remove(path);
    auto r = DB::Open(path, 0600, CisternOptions());
    Check(r.ok(), "cistern open");
    std::unique_ptr<DB> d = std::move(r).value();
    const auto& keys = SortedKeys();
    std::string value(kValueSize, 'v');
    for (int start = 0; start < kKeys; start += 100'000) {
      Check(d->Update([&](Tx& tx) {
        auto b = tx.CreateBucketIfNotExists("key");
        if (!b.ok()) return b.status();
        (*b)->FillPercent = 0.9;
        // A failed Put returns its status from the lambda rather than from LoadedCistern, and the
        // Check around Update then ends the process.
        for (int i = start; i < start + 100'000; ++i) UNICORV_RETURN_IF_ERROR((*b)->Put(keys[static_cast<size_t>(i)], value));
        return OkStatus();
      }).ok(), "cistern load");
    }
    return d;
  }();
  return *db;
}

void BM_RandomRead_Cistern(benchmark::State& state) {
  DB& db = LoadedCistern();
  const auto& keys = Keys();
  // The LMDB read uses the same seed, so both engines look up the same sequence of keys.
  std::mt19937_64 rng(7);
  int64_t found = 0;
  for (auto _ : state) {
    // Beginning and ending the transaction are timed too, spread over its 1,000 reads.
    auto tx = db.Begin(false);
    Bucket* b = (*tx)->Bucket("key");
    for (int i = 0; i < kReadsPerTx; ++i) {
      auto v = b->Get(keys[rng() % kKeys]);
      found += v.has_value();
      benchmark::DoNotOptimize(v);
    }
    (void)(*tx)->Rollback();
  }
  // Every key drawn was loaded, so each lookup must hit: 50 iterations must find 50,000. A miss
  // would mean the timing covered failed lookups.
  Check(found == state.iterations() * kReadsPerTx, "cistern reads found every key");
  state.SetItemsProcessed(state.iterations() * kReadsPerTx);
}

// Starts from an empty file at each call and grows it batch by batch; the 100 iterations
// registered below put 1,000,000 keys.
void BM_BatchWrite_Cistern(benchmark::State& state) {
  std::string path = BenchDir() + "/write.cistern";
  std::filesystem::remove(path);
  auto r = DB::Open(path, 0600, CisternOptions());
  Check(r.ok(), "cistern open");
  std::unique_ptr<DB> db = std::move(r).value();
  std::mt19937_64 rng(9);
  std::string value(kValueSize, 'v');
  for (auto _ : state) {
    // Making the keys costs 160,000 random draws a batch, kept out of the measured time.
    state.PauseTiming();
    std::vector<std::string> keys(kBatch);
    for (auto& k : keys) k = RandomBytes(rng, kKeySize);
    state.ResumeTiming();
    Check(db->Update([&](Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("key");
      if (!b.ok()) return b.status();
      for (const auto& k : keys) UNICORV_RETURN_IF_ERROR((*b)->Put(k, value));
      return OkStatus();
    }).ok(), "cistern batch");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  TxStats ts = db->Stats().TxStats;
  // A total for the whole run, while the two times below are divided by the iterations.
  state.counters["written_MiB"] = static_cast<double>(ts.PageAlloc) / (1 << 20);
  // Per commit: the spill (cutting and serialising nodes) and the page and
  // meta writes with their syncs.
  state.counters["spill_ms"] = std::chrono::duration<double, std::milli>(ts.SpillTime).count() / state.iterations();
  state.counters["write_ms"] = std::chrono::duration<double, std::milli>(ts.WriteTime).count() / state.iterations();
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}

// ---- LMDB ----

struct Mdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  // LMDB wants the map size and the database limit set before the environment opens, and a named
  // database needs a limit of at least one. With MDB_NOSUBDIR the path is the data file itself and
  // its lock file is the path plus "-lock", hence the two removals.
  explicit Mdb(const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-lock");
    CheckMdb(mdb_env_create(&env), "mdb_env_create");
    CheckMdb(mdb_env_set_mapsize(env, size_t{10} << 30), "mdb_env_set_mapsize");
    CheckMdb(mdb_env_set_maxdbs(env, 1), "mdb_env_set_maxdbs");
    CheckMdb(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), "mdb_env_open");
    MDB_txn* txn;
    CheckMdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    CheckMdb(mdb_dbi_open(txn, "key", MDB_CREATE, &dbi), "mdb_dbi_open");
    // The handle opened in this transaction can be used by later ones only once it commits.
    CheckMdb(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~Mdb() { mdb_env_close(env); }
  // Puts keys[from, to) in one transaction, so one commit covers them all.
  void PutAll(const std::vector<std::string>& keys, size_t from, size_t to, const std::string& value) {
    MDB_txn* txn;
    CheckMdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    for (size_t i = from; i < to; ++i) {
      // MDB_val holds a non-const pointer, but a put with no flags only reads through it.
      MDB_val k{keys[i].size(), const_cast<char*>(keys[i].data())};
      MDB_val v{value.size(), const_cast<char*>(value.data())};
      CheckMdb(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
    }
    CheckMdb(mdb_txn_commit(txn), "mdb_txn_commit");
  }
};

Mdb& LoadedMdb() {
  static std::unique_ptr<Mdb> db = [] {
    auto d = std::make_unique<Mdb>(BenchDir() + "/read.lmdb");
    std::string value(kValueSize, 'v');
    for (size_t start = 0; start < kKeys; start += 100'000) d->PutAll(SortedKeys(), start, start + 100'000, value);
    return d;
  }();
  return *db;
}

void BM_RandomRead_LMDB(benchmark::State& state) {
  Mdb& db = LoadedMdb();
  const auto& keys = Keys();
  std::mt19937_64 rng(7);
  int64_t found = 0;
  for (auto _ : state) {
    MDB_txn* txn;
    CheckMdb(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    for (int i = 0; i < kReadsPerTx; ++i) {
      const std::string& key = keys[rng() % kKeys];
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
      found += mdb_get(txn, db.dbi, &k, &v) == 0;
      benchmark::DoNotOptimize(v);
    }
    // A read-only transaction has nothing to commit; the abort just ends it. Values point into the
    // map and hold only until then, so v is used before this.
    mdb_txn_abort(txn);
  }
  Check(found == state.iterations() * kReadsPerTx, "lmdb reads found every key");
  state.SetItemsProcessed(state.iterations() * kReadsPerTx);
}

void BM_BatchWrite_LMDB(benchmark::State& state) {
  Mdb db(BenchDir() + "/write.lmdb");
  std::mt19937_64 rng(9);
  std::string value(kValueSize, 'v');
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> keys(kBatch);
    for (auto& k : keys) k = RandomBytes(rng, kKeySize);
    state.ResumeTiming();
    db.PutAll(keys, 0, keys.size(), value);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  MDB_envinfo info;
  mdb_env_info(db.env, &info);
  MDB_stat st;
  mdb_env_stat(db.env, &st);
  // Page numbers start at zero, hence the + 1: a last page of 25,599 with 4,096-byte pages gives
  // 100 MiB.
  state.counters["file_MiB"] = static_cast<double>((info.me_last_pgno + 1) * st.ms_psize) / (1 << 20);
}

// A fixed count of write batches, so both engines end at the same size.
BENCHMARK(BM_RandomRead_Cistern)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RandomRead_LMDB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchWrite_Cistern)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchWrite_LMDB)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The loaded read databases are statics, still open here and closed after main returns; POSIX
  // lets their files be unlinked meanwhile.
  std::filesystem::remove_all(BenchDir());
  return 0;
}
