// The storage-fault policy: a failed log write or sync turns the store
// read-only with a sticky error and a failed backend commit stops it, except
// for a full disk, which refuses writes until space is freed.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock/clock.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/lone_member_test.h"
#include "hoard/hoardserver/server.h"
#include "hoard/pkg/fileutil/fault_fs.h"

namespace unicorv::hoard::hoardserver {
namespace {

namespace fs = std::filesystem;
using pkg::fileutil::Fault;
using pkg::fileutil::FaultFileSystem;
using pkg::fileutil::FsOp;

Context Ctx() { return Context::WithTimeout(std::chrono::seconds(30)); }

pb::PutRequest PutOf(const std::string& k, const std::string& v) {
  pb::PutRequest p;
  p.set_key(k);
  p.set_value(v);
  return p;
}

base::Result<std::string> Get(HoardServer& s, const std::string& k, bool serializable) {
  pb::RangeRequest r;
  r.set_key(k);
  r.set_serializable(serializable);
  UNICORV_ASSIGN_OR_RETURN(auto got, s.Range(Ctx(), r));
  if (got.kvs_size() == 0) return base::NotFound(k);
  return got.kvs(0).value();
}

class StorageFaultTest : public ::testing::Test {
 protected:
  // `quiet_backend`: the backend commits only when told to (ForceCommit,
  // a snapshot), so a test decides which commit meets its fault.
  std::unique_ptr<HoardServer> Start(pkg::fileutil::FileSystem* fsys, uint64_t snap_count = 0,
                                     DiskSpaceGuard::FreeBytes free_bytes = nullptr, bool quiet_backend = false,
                                     bool wait_ready = true) {
    ServerConfig c = Config(fsys);
    c.snap_count = snap_count;
    c.free_bytes = std::move(free_bytes);
    c.clock = clock_;
    if (quiet_backend) c.backend.batch_interval = std::chrono::hours(1);
    auto s = HoardServer::New(c);
    EXPECT_TRUE(s.ok()) << s.status().ToString();
    if (!s.ok()) return nullptr;
    EXPECT_TRUE((*s)->Start().ok());
    if (wait_ready) EXPECT_TRUE((*s)->ReadyNotify().WaitFor(std::chrono::seconds(60)));
    return std::move(*s);
  }

  // A lone member of a new cluster in `dir_`.
  ServerConfig Config(pkg::fileutil::FileSystem* fsys) {
    ServerConfig c = LoneMemberConfig(dir_);
    c.fs = fsys;
    return c;
  }

  base::clock::Clock* clock_ = nullptr;  // the next Start's
  ::unicorv::base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(StorageFaultTest, FailedLogSyncTurnsTheStoreReadOnlyWithAStickyError) {
  FaultFileSystem ffs;
  {
    auto s = Start(&ffs);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Put(Ctx(), PutOf("before", "1")).ok());
    EXPECT_TRUE(s->StorageFault().ok());
    ffs.Inject({.op = FsOp::kDataSync, .path_contains = "/wal/", .times = -1,
                .error = base::ErrnoStatus(EIO, "fdatasync")});
    auto failed = s->Put(Ctx(), PutOf("during", "2"));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.status().message().find("Input/output error"), std::string::npos)
        << failed.status().ToString();
    base::Status fault = s->StorageFault();
    EXPECT_NE(fault.message().find("raft save state and entries error: "), std::string::npos) << fault.ToString();
    // Later writes are refused at once with the same error, reads that need
    // no read point still answer.
    ffs.ClearFaults();
    auto later = s->Put(Ctx(), PutOf("after", "3"));
    EXPECT_EQ(later.status().message(), fault.message());
    pb::DeleteRangeRequest d;
    d.set_key("before");
    EXPECT_EQ(s->DeleteRange(Ctx(), d).status().message(), fault.message());
    EXPECT_EQ(Get(*s, "before", true).value(), "1");
    EXPECT_EQ(s->Range(Ctx(), pb::RangeRequest()).status().message(), fault.message());
    EXPECT_FALSE(s->Stopped());
    EXPECT_TRUE(s->Stop().ok());
  }
  // Nothing acknowledged is lost, and the store writes again.
  auto s = Start(nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(Get(*s, "before", false).value(), "1");
  EXPECT_EQ(Get(*s, "after", false).status().code(), base::Code::kNotFound);
  auto put = s->Put(Ctx(), PutOf("after", "3"));
  EXPECT_TRUE(put.ok()) << put.status().ToString();
}

// Writers whose puts share log writes, when a sync fails under them and the
// power goes: each writer's acknowledged puts are a prefix of its puts, in
// its order, and every one of them is there after a restart.
TEST_F(StorageFaultTest, AFailedSyncUnderSharedLogWritesLosesNoAcknowledgedPut) {
  constexpr int kWriters = 16;
  constexpr int kAckedBeforeFault = 400;
  FaultFileSystem ffs;
  std::vector<int> acked(kWriters, 0);
  {
    auto s = Start(&ffs);
    ASSERT_TRUE(s);
    std::atomic<int> total{0};
    std::promise<void> enough;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0;; ++i) {
          auto r = s->Put(Ctx(), PutOf("w" + std::to_string(w) + "/" + std::to_string(i), std::to_string(i)));
          if (!r.ok()) return;
          acked[w] = i + 1;
          if (total.fetch_add(1) + 1 == kAckedBeforeFault) enough.set_value();
        }
      });
    }
    enough.get_future().wait();
    ffs.Inject({.op = FsOp::kDataSync, .path_contains = "/wal/", .times = -1,
                .error = base::ErrnoStatus(EIO, "fdatasync")});
    for (auto& t : writers) t.join();  // each ends at its first refused put: the fault is sticky
    EXPECT_FALSE(s->StorageFault().ok());
    // Only what a sync made durable survives: a put answered before its
    // batch's sync ended would be lost here.
    ffs.PullThePlug();
    (void)s->Stop();
  }
  auto s = Start(nullptr);
  ASSERT_TRUE(s);
  for (int w = 0; w < kWriters; ++w) {
    int64_t last_rev = 0;
    for (int i = 0; i < acked[w]; ++i) {
      pb::RangeRequest r;
      r.set_key("w" + std::to_string(w) + "/" + std::to_string(i));
      auto got = s->Range(Ctx(), r);
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      ASSERT_EQ(got->kvs_size(), 1) << "acknowledged put " << w << "/" << i << " lost";
      EXPECT_EQ(got->kvs(0).value(), std::to_string(i));
      EXPECT_GT(got->kvs(0).mod_revision(), last_rev) << "writer " << w << " put " << i << " out of order";
      last_rev = got->kvs(0).mod_revision();
    }
  }
}

// A disk that fills up: below the reserve writes are refused at once with
// their own error, a log write that meets the full disk waits for space
// instead of failing the store, reads go on throughout, and writes resume
// by themselves once space is freed. Nothing acknowledged is lost. The
// server's clock is a fake: the guard measures when the test moves it, and
// no write times out while the log waits.
TEST_F(StorageFaultTest, AFullDiskRefusesWritesKeepsReadsAndResumesWhenSpaceIsFreed) {
  constexpr auto kMeasured = std::chrono::milliseconds(101);  // the guard's interval, and a little
  FaultFileSystem ffs;
  base::clock::FakeClock clock;
  auto free = std::make_shared<std::atomic<int64_t>>(int64_t{1} << 40);
  std::vector<std::string> refused;
  int tries = 0;
  auto wait_for = [](const char* what, auto cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting for " << what;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  {
    clock_ = &clock;
    auto s = Start(&ffs, 0, [free](const std::string&) -> base::Result<int64_t> { return free->load(); });
    ASSERT_TRUE(s);
    // A write refused at once, before it returned; one the guard let in
    // waits (with the log, on a clock that stands still) and is kept.
    std::vector<std::future<base::Status>> let_in;
    auto refused_put = [&] {
      std::string k = "probe-" + std::to_string(tries++);
      auto got = std::make_shared<std::promise<base::Status>>();
      s->PutAsync(Ctx(), PutOf(k, "x"), [got](base::Result<pb::PutResponse> r) { got->set_value(r.status()); });
      auto answer = got->get_future();
      if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready && answer.get() == ErrNoDiskSpace()) {
        refused.push_back(k);
        return true;
      }
      if (answer.valid()) let_in.push_back(std::move(answer));
      return false;
    };
    ASSERT_TRUE(s->Put(Ctx(), PutOf("before", "1")).ok());

    // Below the reserve, from the guard's next measure on.
    *free = 1 << 20;
    clock.Step(kMeasured);
    EXPECT_TRUE(refused_put());
    EXPECT_EQ(Get(*s, "before", true).value_or("missing"), "1");
    EXPECT_EQ(Get(*s, "before", false).value_or("missing"), "1");
    *free = int64_t{1} << 40;
    clock.Step(kMeasured);
    ASSERT_TRUE(s->Put(Ctx(), PutOf("room", "2")).ok());

    // The disk fills under a write the guard let through: its log sync
    // fails for want of space.
    ffs.Inject({.op = FsOp::kDataSync, .path_contains = "/wal/", .times = -1,
                .error = base::ErrnoStatus(ENOSPC, "fdatasync")});
    std::promise<base::Status> during;
    std::jthread waiting([&] { during.set_value(s->Put(Ctx(), PutOf("during", "3")).status()); });
    // Should a check below end the test early, the stop ends the waiting
    // write before the thread is joined: the server's clock never will.
    struct StopFirst {
      HoardServer* s;
      ~StopFirst() { (void)s->Stop(); }
    } stop_first{s.get()};
    wait_for("writes refused while the log waits", refused_put);
    EXPECT_TRUE(s->StorageFault().ok());
    EXPECT_EQ(Get(*s, "room", true).value_or("missing"), "2");
    ffs.ClearFaults();
    // Answered once the log took its batch, and writes go on from then.
    auto answer = during.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "waiting for the write the log held";
    EXPECT_TRUE(answer.get().ok());
    for (auto& f : let_in) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waiting for a write let in";
      EXPECT_TRUE(f.get().ok());
    }
    ASSERT_TRUE(s->Put(Ctx(), PutOf("after", "4")).ok());
    EXPECT_TRUE(s->StorageFault().ok());
    EXPECT_TRUE(s->Stop().ok());
  }
  clock_ = nullptr;
  auto s = Start(nullptr);
  ASSERT_TRUE(s);
  for (auto [k, v] : {std::pair{"before", "1"}, {"room", "2"}, {"during", "3"}, {"after", "4"}}) {
    EXPECT_EQ(Get(*s, k, false).value_or("missing"), v) << k;
  }
  ASSERT_GE(refused.size(), 2u);
  for (const auto& k : refused) EXPECT_EQ(Get(*s, k, false).status().code(), base::Code::kNotFound) << k;
}

TEST_F(StorageFaultTest, FailedSnapshotSaveTurnsTheStoreReadOnly) {
  FaultFileSystem ffs;
  std::vector<std::string> acked;
  {
    auto s = Start(&ffs, /*snap_count=*/5);
    ASSERT_TRUE(s);
    ffs.Inject({.op = FsOp::kWrite, .path_contains = ".snap", .times = -1});
    for (int i = 0; i < 50 && s->StorageFault().ok(); ++i) {
      std::string k = "k" + std::to_string(i);
      if (s->Put(Ctx(), PutOf(k, "v")).ok()) acked.push_back(k);
    }
    base::Status fault = s->StorageFault();
    EXPECT_NE(fault.message().find("save snapshot error: "), std::string::npos) << fault.ToString();
    EXPECT_EQ(s->Put(Ctx(), PutOf("late", "v")).status().message(), fault.message());
    EXPECT_TRUE(s->Stop().ok());
  }
  ASSERT_FALSE(acked.empty());
  auto s = Start(nullptr);
  ASSERT_TRUE(s);
  for (const auto& k : acked) EXPECT_EQ(Get(*s, k, false).value(), "v") << k;
}

// `n` snapshot files, named by index, left in the snapshot directory (here
// before the first start), and a received database beside them.
std::vector<std::string> PlantSnapshotFiles(const std::string& data_dir, int n) {
  const fs::path snap = fs::path(data_dir) / "member" / "snap";
  fs::create_directories(snap);
  std::vector<std::string> paths;
  for (int i = 1; i <= n; ++i) {
    char name[64];
    snprintf(name, sizeof name, "%016x-%016x.snap", 1, i);
    paths.push_back((snap / name).string());
    std::ofstream(paths.back()) << "old";
  }
  // A received database is never purged, whatever its name ends in.
  std::ofstream((snap / "0000000000000003.snap.db").string()) << "db";
  return paths;
}

TEST_F(StorageFaultTest, OldSnapshotFilesArePurgedAndDatabasesKept) {
  auto planted = PlantSnapshotFiles(dir_, 7);
  base::testing::LogCapture logs;
  auto s = Start(nullptr);
  ASSERT_TRUE(s);
  ASSERT_TRUE(logs.WaitFor("purged file " + planted[1] + " successfully", std::chrono::seconds(60)));
  for (size_t i = 0; i < planted.size(); ++i) EXPECT_EQ(fs::exists(planted[i]), i >= 2) << planted[i];
  const fs::path snap = fs::path(dir_) / "member" / "snap";
  EXPECT_TRUE(fs::exists(snap / "0000000000000003.snap.db"));
  EXPECT_TRUE(fs::exists(snap / "db"));
  EXPECT_TRUE(s->StorageFault().ok()) << s->StorageFault().ToString();
}

// The directory would grow without bound: the store stops taking writes,
// and says why, but keeps serving reads. Failing from the first pass, it
// never gets to publish itself, so it is not waited for.
TEST_F(StorageFaultTest, FailedPurgeTurnsTheStoreReadOnly) {
  auto planted = PlantSnapshotFiles(dir_, 7);
  FaultFileSystem ffs;
  const base::Status injected = base::DataLoss("injected I/O error");
  ffs.Inject({.op = FsOp::kRemove, .path_contains = "0000000000000001-", .times = -1, .error = injected});
  base::testing::LogCapture logs;
  auto s = Start(&ffs, 0, nullptr, false, /*wait_ready=*/false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(logs.WaitFor(injected.WithContext("failed to purge snap file").message() +
                               "; the store is read-only from now on",
                           std::chrono::seconds(60)));
  base::Status fault = s->StorageFault();
  EXPECT_NE(fault.message().find("failed to purge snap file"), std::string::npos) << fault.ToString();
  EXPECT_EQ(s->Put(Ctx(), PutOf("k", "v")).status().message(), fault.message());
  EXPECT_EQ(Get(*s, "k", true).status().code(), base::Code::kNotFound);
  EXPECT_FALSE(s->Stopped());
  for (const auto& p : planted) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(s->Stop().ok());
}

// A store that turned read-only before this member was published ends the
// publication: the member never becomes ready, and the log says why.
TEST_F(StorageFaultTest, APublicationTheStoreRefusesIsReported) {
  {
    auto s = Start(nullptr);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Stop().ok());
  }
  // The restart's own log sync passes; the next, its election's, fails, and
  // every later one: the member leads, and its publication is never written.
  FaultFileSystem ffs;
  ffs.Inject({.op = FsOp::kDataSync, .path_contains = "/wal/", .skip = 1, .times = -1,
              .error = base::ErrnoStatus(EIO, "fdatasync")});
  base::testing::LogCapture logs;
  auto s = Start(&ffs, 0, nullptr, false, /*wait_ready=*/false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(logs.WaitForMatch([](const std::string& l) { return l.starts_with("publish error: "); },
                                std::chrono::seconds(60)));
  base::Status fault = s->StorageFault();
  ASSERT_FALSE(fault.ok());
  EXPECT_TRUE(logs.Has("publish error: " + fault.message()));
  EXPECT_FALSE(s->ReadyNotify().WaitFor(std::chrono::milliseconds(0)));
  EXPECT_TRUE(s->Stop().ok());
}

// A disk below the reserve refuses the publication without ending it: the
// refusal is said once, with what is short, and the member becomes ready
// once there is room again.
TEST_F(StorageFaultTest, APublicationTheDiskRefusesIsTriedAgainOnceThereIsRoom) {
  auto free = std::make_shared<std::atomic<int64_t>>(1 << 20);
  base::testing::LogCapture logs;
  auto s = Start(nullptr, 0, [free](const std::string&) -> base::Result<int64_t> { return free->load(); },
                 false, /*wait_ready=*/false);
  ASSERT_TRUE(s);
  const std::string refused = "publish error: " + ErrNoDiskSpace().message() + " (1048576 bytes free under " + dir_ +
                              ", less than the 16777216 the store keeps in reserve)";
  ASSERT_TRUE(logs.WaitFor(refused, std::chrono::seconds(60)));
  EXPECT_FALSE(s->ReadyNotify().WaitFor(std::chrono::milliseconds(0)));
  *free = int64_t{1} << 40;
  ASSERT_TRUE(s->ReadyNotify().WaitFor(std::chrono::seconds(60)));
  auto lines = logs.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1);
  EXPECT_TRUE(s->Stop().ok());
}

// The member directory is checked itself, also when the log lies elsewhere
// and nothing else would write there.
TEST_F(StorageFaultTest, AMemberDirectoryThatTakesNoWritesFailsTheStart) {
  FaultFileSystem ffs;
  ffs.Inject({.op = FsOp::kOpen, .path_contains = "member/.touch", .times = -1});
  ServerConfig c = Config(&ffs);
  c.dedicated_wal_dir = (fs::path(dir_) / "wal").string();
  auto s = HoardServer::New(c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "cannot access member directory: injected I/O error");
}

// A snapshot directory that cannot be read is not taken for one without
// snapshots: the restart fails with the read's own error.
TEST_F(StorageFaultTest, ARestartThatCannotListItsSnapshotsFailsWithThatError) {
  {
    auto s = Start(nullptr);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Stop().ok());
  }
  FaultFileSystem ffs;
  ffs.Inject({.op = FsOp::kListDir, .path_contains = "member/snap", .times = -1});
  auto s = HoardServer::New(Config(&ffs));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "injected I/O error");
}

TEST_F(StorageFaultTest, FailedBackendCommitStopsTheStore) {
  FaultFileSystem ffs;
  {
    auto s = Start(&ffs, 0, nullptr, /*quiet_backend=*/true);
    ASSERT_TRUE(s);
    // Durable in the log and answered; the backend has not committed it.
    ASSERT_TRUE(s->Put(Ctx(), PutOf("k", "v")).ok());
    ffs.Inject({.op = FsOp::kDataSync, .path_contains = "/snap/db", .times = -1});
    s->Backend()->ForceCommit();
    base::Status stopped = s->Wait(base::Service::Clock::time_point::max());
    EXPECT_NE(stopped.message().find("backend commit"), std::string::npos) << stopped.ToString();
    EXPECT_NE(stopped.message().find("injected I/O error"), std::string::npos) << stopped.ToString();
    EXPECT_EQ(s->StorageFault().message(), stopped.message());
    EXPECT_EQ(s->Put(Ctx(), PutOf("k2", "v")).status(), ErrServerStopped());
  }
  // The log replays what the backend lost.
  auto s = Start(nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(Get(*s, "k", false).value(), "v");
}

// The backend's commits meet a full disk the guard did not see coming.
class BackendFullDiskTest : public StorageFaultTest {
 protected:
  // Starts with a snapshot due every other entry, so one falls due while
  // the backend holds its commit, and fills the disk under the backend:
  // writes are answered until a commit (the snapshot's) fails, then refused.
  std::unique_ptr<HoardServer> StartAndFill() {
    auto s = Start(&ffs_, /*snap_count=*/1, nullptr, /*quiet_backend=*/true);
    if (!s) return nullptr;
    EXPECT_TRUE(s->Put(Ctx(), PutOf("before", "0")).ok());
    s->Backend()->ForceCommit();
    ffs_.Inject({.op = FsOp::kWrite, .path_contains = "/snap/db", .times = -1,
                 .error = base::ErrnoStatus(ENOSPC, "write")});
    for (int i = 0; i < 10; ++i) {
      std::string k = "acked-" + std::to_string(i);
      auto put = s->Put(Ctx(), PutOf(k, "1"));
      if (put.ok()) {
        acked_.push_back(k);
        continue;
      }
      EXPECT_EQ(put.status(), ErrNoDiskSpace()) << put.status().ToString();
      refused_ = k;
      break;
    }
    EXPECT_FALSE(refused_.empty()) << "no write was refused once the backend's commit failed";
    EXPECT_FALSE(acked_.empty());
    EXPECT_EQ(s->Backend()->Unsaved().code(), base::Code::kResourceExhausted);
    return s;
  }
  void ExpectEveryAckedWrite(HoardServer& s) {
    for (bool serializable : {true, false}) {
      EXPECT_EQ(Get(s, "before", serializable).value_or("missing"), "0");
      for (const auto& k : acked_) EXPECT_EQ(Get(s, k, serializable).value_or("missing"), "1") << k;
    }
  }

  FaultFileSystem ffs_;
  std::vector<std::string> acked_;
  std::string refused_;
};

TEST_F(BackendFullDiskTest, WritesAreRefusedReadsGoOnAndTheHeldCommitIsSavedOnceSpaceIsFreed) {
  {
    auto s = StartAndFill();
    ASSERT_TRUE(s);
    ExpectEveryAckedWrite(*s);
    EXPECT_TRUE(s->StorageFault().ok());
    EXPECT_FALSE(s->Stopped());
    pb::DeleteRangeRequest d;
    d.set_key("before");
    EXPECT_EQ(s->DeleteRange(Ctx(), d).status(), ErrNoDiskSpace());

    ffs_.ClearFaults();
    s->Backend()->ForceCommit();  // the commit loop's next round
    EXPECT_TRUE(s->Backend()->Unsaved().ok());
    for (int i = 0; i < 4; ++i) {
      std::string k = "after-" + std::to_string(i);
      auto put = s->Put(Ctx(), PutOf(k, "1"));
      ASSERT_TRUE(put.ok()) << put.status().ToString();
      acked_.push_back(k);
    }
    EXPECT_TRUE(s->Stop().ok());
  }
  auto s = Start(nullptr);
  ASSERT_TRUE(s);
  ExpectEveryAckedWrite(*s);
  EXPECT_EQ(Get(*s, refused_, false).status().code(), base::Code::kNotFound);
}

// Stopped (or crashed) while the backend holds its commit: the backend's
// file ends before the acknowledged writes, and no snapshot moved the log's
// start past them, so the restart replays them from the log.
TEST_F(BackendFullDiskTest, AStopWhileTheBackendHoldsItsCommitLosesNothingAcknowledged) {
  {
    auto s = StartAndFill();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Stop().ok());  // its last commit fails too
  }
  auto s = Start(nullptr);
  ASSERT_TRUE(s);
  ExpectEveryAckedWrite(*s);
  EXPECT_EQ(Get(*s, refused_, false).status().code(), base::Code::kNotFound);
  EXPECT_TRUE(s->Put(Ctx(), PutOf("again", "1")).ok());
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
