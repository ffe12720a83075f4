/*
 * Checks the snapshot stream from end to end over an in-memory engine whose read transactions can
 * be made to fail. The environment wraps each engine it opens, the engine wraps each transaction
 * it begins, and all three layers refer to one Faults value owned by the test. The test stores a
 * value, takes a snapshot, reads the image to its end, and compares the outcome, the byte count
 * and the log lines with what the fault should lead to.
 */
#include "hoard/hoardserver/snapshot_image.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "base/testing/log_capture.h"
#include "hoard/mvcc/backend/engine.h"

namespace unicorv::hoard::hoardserver {
namespace {

namespace be = mvcc::backend;

struct Faults {
  bool write = false;  // a read transaction's WriteTo fails
  bool close = false;  // a read transaction's Rollback fails
};

// The in-memory engine, with the faults above in its read transactions.
class FaultyTx final : public be::EngineTx {
 public:
  // Keeps the negation of writable, because the faults apply to read transactions only; the
  // backend's write transactions pass through untouched.
  FaultyTx(std::unique_ptr<be::EngineTx> tx, bool writable, const Faults& f)
      : tx_(std::move(tx)), read_only_(!writable), faults_(f) {}
  base::Status CreateBucket(std::string_view name) override { return tx_->CreateBucket(name); }
  bool HasBucket(std::string_view name) override { return tx_->HasBucket(name); }
  base::Status Put(std::string_view b, std::string_view k, std::string_view v, double fill) override {
    return tx_->Put(b, k, v, fill);
  }
  base::Status Delete(std::string_view b, std::string_view k) override { return tx_->Delete(b, k); }
  std::optional<std::string> Get(std::string_view b, std::string_view k) override { return tx_->Get(b, k); }
  void Scan(std::string_view b, std::string_view from,
            const std::function<bool(std::string_view, std::string_view)>& visit) override {
    tx_->Scan(b, from, visit);
  }
  std::vector<std::pair<std::string, bool>> TopLevelNames() override { return tx_->TopLevelNames(); }
  int64_t Size() override { return tx_->Size(); }
  base::Status Commit() override { return tx_->Commit(); }
  // The inner transaction is rolled back first, so it has really ended even when a failure is
  // reported.
  base::Status Rollback() override {
    base::Status s = tx_->Rollback();
    if (read_only_ && faults_.close) return base::Internal("rollback failed");
    return s;
  }
  // The fault strikes before a byte is written, so the reader gets an error and no data.
  base::Result<int64_t> WriteTo(std::ostream& out) override {
    if (read_only_ && faults_.write) return base::Internal("disk read failed");
    return tx_->WriteTo(out);
  }

 private:
  std::unique_ptr<be::EngineTx> tx_;
  const bool read_only_;
  const Faults& faults_;
};

class FaultyEngine final : public be::Engine {
 public:
  FaultyEngine(std::unique_ptr<be::Engine> e, const Faults& f) : e_(std::move(e)), faults_(f) {}
  // An error from the inner engine is passed on as it is; only a transaction that did begin is
  // wrapped.
  base::Result<std::unique_ptr<be::EngineTx>> Begin(bool writable) override {
    UNICORV_ASSIGN_OR_RETURN(auto tx, e_->Begin(writable));
    return std::unique_ptr<be::EngineTx>(std::make_unique<FaultyTx>(std::move(tx), writable, faults_));
  }
  base::Status Close() override { return e_->Close(); }

 private:
  std::unique_ptr<be::Engine> e_;
  // A reference, as in the other wrappers: the Faults value must outlive the backend built over
  // it.
  const Faults& faults_;
};

class FaultyEnv final : public be::EngineEnv {
 public:
  explicit FaultyEnv(const Faults& f) : env_(be::NewMemEngineEnv()), faults_(f) {}
  base::Result<std::unique_ptr<be::Engine>> Open(const std::string& path) override {
    UNICORV_ASSIGN_OR_RETURN(auto e, env_->Open(path));
    return std::unique_ptr<be::Engine>(std::make_unique<FaultyEngine>(std::move(e), faults_));
  }
  bool Exists(const std::string& path) override { return env_->Exists(path); }
  base::Status Remove(const std::string& path) override { return env_->Remove(path); }
  base::Status Rename(const std::string& from, const std::string& to) override { return env_->Rename(from, to); }
  base::Status SyncDir(const std::string& dir) override { return env_->SyncDir(dir); }

 private:
  std::shared_ptr<be::EngineEnv> env_;
  const Faults& faults_;
};

// The follower gets the whole database whenever the write went through,
// whether or not the read transaction then closes cleanly; only a failed
// write fails the stream.
TEST(SnapshotImageTest, TheStreamEndsAsTheWriteDid) {
  struct Case {
    const char* what;
    Faults faults;
    bool whole;
  } cases[] = {
      {"clean", {}, true},
      {"the read transaction fails to close", {.close = true}, true},
      {"the write fails", {.write = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the backend, and so destroyed after it and after the transactions that refer
    // to it.
    Faults faults = c.faults;
    be::BackendOptions opts;
    opts.batch_interval = std::chrono::hours(1);  // commits only when asked
    be::Backend b(std::make_shared<FaultyEnv>(faults), "db", opts);
    auto& tx = b.batch_tx();
    tx.Lock();
    tx.UnsafeCreateBucket("key");
    tx.UnsafePut("key", "a", std::string(10000, 'x'));
    tx.Unlock();
    std::shared_ptr<be::Snapshot> db = b.TakeSnapshot();

    // Capturing starts before the image is made, since its writer logs from a thread of its own.
    base::testing::LogCapture log;
    auto image = NewSnapshotImage(db, 0x2a);
    std::string got;
    base::Status end;
    char buf[4096];
    // Two ways out: an error status is kept in end, while a read of 0 bytes is the regular end and
    // leaves end OK. The 4096-byte buffer makes the 10000-byte value take several reads.
    for (;;) {
      auto n = image->Read(buf, sizeof buf);
      if (!n.ok()) {
        end = n.status();
        break;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    // Closing the reader joins the writing thread, so its log lines are all there before they are
    // checked.
    ASSERT_TRUE(image->Close().ok());
    // Built from the bytes received, so the check also proves that the writer counted as many as
    // the reader got.
    const std::string wrote = fmt::format("wrote database snapshot out [total bytes: {}]", got.size());
    if (c.whole) {
      EXPECT_TRUE(end.ok()) << end.ToString();
      // The image is a whole database file, so it is larger than the stored value alone.
      EXPECT_GT(got.size(), 10000u);
      EXPECT_TRUE(log.Has(wrote)) << ::testing::PrintToString(log.Lines());
    } else {
      EXPECT_EQ(end.message(), "disk read failed");
      EXPECT_FALSE(log.Has(wrote));
      // The member 0x2a appears in hexadecimal, without a prefix.
      EXPECT_TRUE(log.Has("snapshot for 2a: writing out the database: disk read failed"))
          << ::testing::PrintToString(log.Lines());
    }
  }
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
