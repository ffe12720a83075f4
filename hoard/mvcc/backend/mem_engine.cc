// The in-memory engine: a copy-on-write map of buckets per named file.

#include <map>
#include <mutex>

#include "base/mutex.h"
#include "hoard/mvcc/backend/engine.h"

namespace unicorv::hoard::mvcc::backend {
namespace {

using Bucket = std::map<std::string, std::string, std::less<>>;
using State = std::map<std::string, std::shared_ptr<const Bucket>, std::less<>>;
constexpr int64_t kPage = 4096;

// Counts the bytes WriteTo emits before padding, so the two must change together: 8 for the file
// header, then 8 plus the name per bucket and 8 plus key and value per pair. One bucket "key"
// holding a=bc gives 8 + 11 + 11 = 30.
int64_t SerializedSize(const State& s) {
  int64_t n = 8;
  for (const auto& [name, b] : s) {
    n += 8 + static_cast<int64_t>(name.size());
    for (const auto& [k, v] : *b) n += 8 + static_cast<int64_t>(k.size() + v.size());
  }
  return n;
}

// Writes the low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void Put32(std::ostream& out, uint32_t v) {
  char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.write(b, 4);
}

// Shared by the env, its engines and their transactions, so it lives on for those still holding it
// after its name is removed.
struct MemFile {
  base::Mutex mu;
  // Never null, and replaced whole by Commit, so a snapshot taken earlier keeps its own map.
  std::shared_ptr<const State> committed = std::make_shared<const State>();
  int64_t high_water GUARDED_BY(mu) = 0;
};

// Works on a private copy of the bucket map. Reads and writes both go to work_, so a transaction
// sees its own changes, and transactions begun after Commit publishes the map see them too.
class MemTx : public EngineTx {
 public:
  MemTx(std::shared_ptr<MemFile> f, bool writable) : file_(std::move(f)), writable_(writable) {
    base::MutexLock lock(file_->mu);
    base_ = file_->committed;
    // Copies names and pointers only; bucket contents stay shared until Mutable clones them.
    work_ = *base_;
  }
  base::Status CreateBucket(std::string_view name) override {
    if (!writable_) return base::FailedPrecondition("tx not writable");
    if (work_.count(name)) return base::AlreadyExists("bucket already exists");
    work_.emplace(std::string(name), std::make_shared<const Bucket>());
    return base::OkStatus();
  }
  bool HasBucket(std::string_view name) override { return work_.count(name) != 0; }
  base::Status Put(std::string_view bucket, std::string_view key, std::string_view value,
                   double) override {
    Bucket* b = Mutable(bucket);
    if (b == nullptr) return base::NotFound("bucket not found");
    b->insert_or_assign(std::string(key), std::string(value));
    return base::OkStatus();
  }
  base::Status Delete(std::string_view bucket, std::string_view key) override {
    Bucket* b = Mutable(bucket);
    if (b == nullptr) return base::NotFound("bucket not found");
    auto it = b->find(key);
    if (it != b->end()) b->erase(it);
    return base::OkStatus();
  }
  std::optional<std::string> Get(std::string_view bucket, std::string_view key) override {
    auto it = work_.find(bucket);
    if (it == work_.end()) return std::nullopt;
    auto kv = it->second->find(key);
    if (kv == it->second->end()) return std::nullopt;
    return kv->second;
  }
  void Scan(std::string_view bucket, std::string_view from,
            const std::function<bool(std::string_view, std::string_view)>& visit) override {
    auto it = work_.find(bucket);
    if (it == work_.end()) return;
    for (auto kv = it->second->lower_bound(from); kv != it->second->end(); ++kv) {
      if (!visit(kv->first, kv->second)) return;
    }
  }
  std::vector<std::pair<std::string, bool>> TopLevelNames() override {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& [n, b] : work_) out.emplace_back(n, true);
    return out;
  }
  int64_t Size() override {
    // Rounds up to whole pages and adds two: 30 bytes make 1 + 2 = 3 pages, 12288 bytes. The lock
    // is taken afterwards, as work_ is private to this transaction.
    int64_t pages = (SerializedSize(work_) + kPage - 1) / kPage + 2;
    base::MutexLock lock(file_->mu);
    // Counted in pages. The largest size seen by a call is kept, so deleting data does not shrink
    // the result.
    file_->high_water = std::max(file_->high_water, pages);
    return file_->high_water * kPage;
  }
  base::Status Commit() override {
    if (!writable_) return base::FailedPrecondition("tx not writable");
    base::MutexLock lock(file_->mu);
    file_->committed = std::make_shared<const State>(work_);
    return base::OkStatus();
  }
  // Nothing to undo: uncommitted changes live only in this transaction and go with it.
  base::Status Rollback() override { return base::OkStatus(); }
  base::Result<int64_t> WriteTo(std::ostream& out) override {
    Put32(out, 0x6d656d31);
    Put32(out, static_cast<uint32_t>(work_.size()));
    for (const auto& [name, b] : work_) {
      Put32(out, static_cast<uint32_t>(name.size()));
      Put32(out, static_cast<uint32_t>(b->size()));
      out.write(name.data(), static_cast<std::streamsize>(name.size()));
      for (const auto& [k, v] : *b) {
        Put32(out, static_cast<uint32_t>(k.size()));
        Put32(out, static_cast<uint32_t>(v.size()));
        out << k << v;
      }
    }
    // Pad to Size(), as a page file would be.
    int64_t n = SerializedSize(work_);
    // Size() takes the file's lock itself, so it must not be held here. Its result is never below
    // n, so the loop ends with n equal to it.
    int64_t size = Size();
    for (; n < size; ++n) out.put('\0');
    if (!out) return base::Internal("write failed");
    return n;
  }

 private:
  // Gives the bucket for writing, cloning it on the transaction's first write to it. Null covers
  // both a read-only transaction and an unknown name, so Put and Delete answer NotFound for
  // either.
  Bucket* Mutable(std::string_view name) {
    if (!writable_) return nullptr;
    auto it = work_.find(name);
    if (it == work_.end()) return nullptr;
    auto& own = owned_[it->first];
    if (!own) {
      own = std::make_shared<Bucket>(*it->second);
      // The map now points at the clone, so later reads see what is written through it.
      it->second = own;
    }
    return own.get();
  }

  std::shared_ptr<MemFile> file_;
  bool writable_;
  std::shared_ptr<const State> base_;
  State work_;
  std::map<std::string, std::shared_ptr<Bucket>, std::less<>> owned_;
};

class MemEngine : public Engine {
 public:
  explicit MemEngine(std::shared_ptr<MemFile> f) : file_(std::move(f)) {}
  base::Result<std::unique_ptr<EngineTx>> Begin(bool writable) override {
    return std::unique_ptr<EngineTx>(std::make_unique<MemTx>(file_, writable));
  }
  base::Status Close() override { return base::OkStatus(); }

 private:
  std::shared_ptr<MemFile> file_;
};

class MemEnv : public EngineEnv {
 public:
  base::Result<std::unique_ptr<Engine>> Open(const std::string& path) override {
    base::MutexLock lock(mu_);
    // The first open of a path creates an empty file; later ones share the same state.
    auto& f = files_[path];
    if (!f) f = std::make_shared<MemFile>();
    return std::unique_ptr<Engine>(std::make_unique<MemEngine>(f));
  }
  bool Exists(const std::string& path) override {
    base::MutexLock lock(mu_);
    return files_.count(path) != 0;
  }
  base::Status Remove(const std::string& path) override {
    base::MutexLock lock(mu_);
    files_.erase(path);
    return base::OkStatus();
  }
  base::Status Rename(const std::string& from, const std::string& to) override {
    base::MutexLock lock(mu_);
    auto it = files_.find(from);
    if (it == files_.end()) return base::NotFound("rename " + from + ": no such file");
    files_[to] = it->second;
    files_.erase(it);
    return base::OkStatus();
  }
  base::Status SyncDir(const std::string&) override { return base::OkStatus(); }

 private:
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<MemFile>> files_ GUARDED_BY(mu_);
};

}  // namespace

// Each call makes a separate env with its own set of files.
std::shared_ptr<EngineEnv> NewMemEngineEnv() { return std::make_shared<MemEnv>(); }

}  // namespace unicorv::hoard::mvcc::backend
