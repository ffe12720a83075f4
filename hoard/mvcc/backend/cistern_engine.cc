/*
 * Adapts a Cistern database to the backend's engine interfaces. The env opens a file and hands out
 * an engine that owns the database; the engine's Begin wraps each native transaction in an adapter
 * that looks buckets up by name. A missing bucket is an error for Put and Delete but reads as
 * empty. A transaction ends with one Commit or Rollback, after which the adapter holds nothing and
 * must not be called again.
 */
#include "hoard/mvcc/backend/cistern_engine.h"

#include <sys/mman.h>

#include "hoard/cistern/db.h"
#include "hoard/pkg/fileutil/fs.h"

namespace unicorv::hoard::mvcc::backend {
namespace {

namespace cs = hoard::cistern;
namespace fu = hoard::pkg::fileutil;

class CisternTx : public EngineTx {
 public:
  explicit CisternTx(std::unique_ptr<cs::Tx> tx) : tx_(std::move(tx)) {}
  ~CisternTx() override {
    // tx_ is still set here only when neither Commit nor Rollback ran, so a dropped transaction is
    // rolled back; a destructor has no way to return the status.
    if (tx_) (void)tx_->Rollback();
  }

  base::Status CreateBucket(std::string_view name) override {
    auto r = tx_->CreateBucket(name);
    if (!r.ok()) {
      // Cistern's own error becomes the AlreadyExists code that EngineTx promises, so callers need
      // not know the engine; its message is kept and other failures pass through unchanged.
      if (base::Is(r.status(), cs::kBucketExistsError)) return base::AlreadyExists(r.status().message());
      return r.status();
    }
    return base::OkStatus();
  }
  bool HasBucket(std::string_view name) override { return tx_->Bucket(name) != nullptr; }
  base::Status Put(std::string_view bucket, std::string_view key, std::string_view value,
                   double fill_percent) override {
    cs::Bucket* b = tx_->Bucket(bucket);
    if (b == nullptr) return cs::BucketNotFoundError();
    // A sequential put raises the handle's fill for the rest of the
    // transaction; a plain put leaves it as it is.
    if (fill_percent > b->FillPercent) b->FillPercent = fill_percent;
    return b->Put(key, value);
  }
  base::Status Delete(std::string_view bucket, std::string_view key) override {
    cs::Bucket* b = tx_->Bucket(bucket);
    if (b == nullptr) return cs::BucketNotFoundError();
    return b->Delete(key);
  }
  std::optional<std::string> Get(std::string_view bucket, std::string_view key) override {
    cs::Bucket* b = tx_->Bucket(bucket);
    if (b == nullptr) return std::nullopt;
    auto v = b->Get(key);
    if (!v) return std::nullopt;
    // Copied out, so the result stays valid after the bucket changes or the transaction ends.
    return std::string(*v);
  }
  void Scan(std::string_view bucket, std::string_view from,
            const std::function<bool(std::string_view, std::string_view)>& visit) override {
    cs::Bucket* b = tx_->Bucket(bucket);
    if (b == nullptr) return;
    cs::Cursor c = b->Cursor();
    for (cs::Item it = c.Seek(from); it; it = c.Next()) {
      if (!visit(*it.key, it.value.value_or(std::string_view()))) return;
    }
  }
  void ScanOnce(std::string_view bucket,
                const std::function<bool(std::string_view, std::string_view)>& visit) override {
    // Checked first so that a missing bucket does not start a full read of the database.
    if (tx_->Bucket(bucket) == nullptr) return;
    tx_->DB()->BeginFullRead();
    Scan(bucket, "", visit);
    tx_->DB()->EndFullRead();
  }
  std::vector<std::pair<std::string, bool>> TopLevelNames() override {
    std::vector<std::pair<std::string, bool>> out;
    cs::Cursor c = tx_->Cursor();
    for (cs::Item it = c.First(); it; it = c.Next()) {
      // At the top level an item without a value is a bucket, hence the negation.
      out.emplace_back(std::string(*it.key), !it.value.has_value());
    }
    return out;
  }
  int64_t Size() override { return tx_->Size(); }
  base::Status Commit() override {
    base::Status s = tx_->Commit();
    // Dropped even when the commit failed, so the destructor will not roll back a finished
    // transaction.
    tx_.reset();
    return s;
  }
  base::Status Rollback() override {
    base::Status s = tx_->Rollback();
    tx_.reset();
    return s;
  }
  base::Result<int64_t> WriteTo(std::ostream& out) override {
    return tx_->WriteTo([&](std::string_view bytes) {
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      return out ? base::OkStatus() : base::Internal("snapshot write failed");
    });
  }

 private:
  std::unique_ptr<cs::Tx> tx_;
};

class CisternEngine : public Engine {
 public:
  explicit CisternEngine(std::unique_ptr<cs::DB> db) : db_(std::move(db)) {}
  base::Result<std::unique_ptr<EngineTx>> Begin(bool writable) override {
    UNICORV_ASSIGN_OR_RETURN(auto tx, db_->Begin(writable));
    return std::unique_ptr<EngineTx>(std::make_unique<CisternTx>(std::move(tx)));
  }
  base::Status Close() override { return db_->Close(); }

 private:
  std::unique_ptr<cs::DB> db_;
};

class CisternEnv : public EngineEnv {
 public:
  explicit CisternEnv(CisternEnvOptions o)
      : o_(o), fs_(o.fs != nullptr ? o.fs : &fu::DefaultFileSystem()) {}

  base::Result<std::unique_ptr<Engine>> Open(const std::string& path) override {
    cs::Options opts;
    opts.MmapFlags = MAP_POPULATE;
    opts.InitialMmapSize = o_.initial_mmap_size;
    // The database goes through the same file system as Exists, Remove and Rename, so all of them
    // see the same files.
    opts.FileSystem = fs_;
    UNICORV_ASSIGN_OR_RETURN(auto db, cs::DB::Open(path, 0600, opts));
    return std::unique_ptr<Engine>(std::make_unique<CisternEngine>(std::move(db)));
  }
  // Any Stat error counts as absent.
  bool Exists(const std::string& path) override { return fs_->Stat(path).ok(); }
  base::Status Remove(const std::string& path) override { return fs_->RemoveAll(path); }
  base::Status Rename(const std::string& from, const std::string& to) override {
    return fs_->Rename(from, to);
  }
  base::Status SyncDir(const std::string& dir) override {
    // A rename changes the directory's entries, so it is the directory that gets synced; a failed
    // open, sync or close is returned.
    UNICORV_ASSIGN_OR_RETURN(auto d, fs_->OpenDir(dir));
    UNICORV_RETURN_IF_ERROR(d->Sync());
    return d->Close();
  }

 private:
  CisternEnvOptions o_;
  fu::FileSystem* fs_;
};

}  // namespace

std::shared_ptr<EngineEnv> NewCisternEngineEnv(CisternEnvOptions opts) {
  return std::make_shared<CisternEnv>(opts);
}

}  // namespace unicorv::hoard::mvcc::backend
