// The member's side of a snapshot upload: only a whole database is kept,
// Raft never sees the message of one that was refused, and one taken is
// installed with every store rebuilt on it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "hoard/alarm/alarms.h"
#include "hoard/hoardserver/server.h"
#include "hoard/hoardserver/stages.h"
#include "hoard/mvcc/backend/cistern_engine.h"
#include "hoard/pkg/fileutil/fault_fs.h"
#include "hoard/pkg/ioutil/ioutil.h"
#include "hoard/rafthttp/protocol.h"
#include "hoard/rafthttp/snapshot_sender.h"

namespace unicorv::hoard::hoardserver {
namespace {

namespace fs = std::filesystem;

// The alarm test's child (the death test runs this binary again) ends with
// _Exit and never removes its fixture's directory. So every directory of
// this process is made below one made here, before any thread starts, and
// removed at the process's exit; the child inherits TMPDIR and makes its
// own below the parent's.
struct TempRoot {
  TempRoot() { ::setenv("TMPDIR", dir.path().c_str(), 1); }
  base::testing::TempDir dir{"hoardserver-snap-root"};
};
const TempRoot temp_root;

class SnapshotReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open()); }
  void Open(pkg::fileutil::FileSystem* fs = nullptr) {
    ServerConfig c;
    c.fs = fs;
    c.data_dir = dir_;
    c.peer_urls = {"http://localhost:2380"};
    c.initial_peer_urls_map = {{"default", {"http://localhost:2380"}}};
    c.tick_ms = 10;
    c.snap_count = 10;
    c.max_snap_files = 0;
    auto s = HoardServer::New(std::move(c));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    s_ = std::move(*s);
    ASSERT_TRUE(s_->Start().ok());
    ASSERT_TRUE(s_->ReadyNotify().WaitFor(std::chrono::seconds(60)));
  }
  void Put(const std::string& k, const std::string& v) {
    pb::PutRequest put;
    put.set_key(k);
    put.set_value(v);
    ASSERT_TRUE(s_->Put(Context::WithTimeout(std::chrono::seconds(30)), put).ok());
  }
  std::string Get(const std::string& k) {
    pb::RangeRequest r;
    r.set_key(k);
    auto got = s_->Range(Context::WithTimeout(std::chrono::seconds(30)), r);
    EXPECT_TRUE(got.ok()) << got.status().ToString();
    return got.ok() && got->kvs_size() == 1 ? got->kvs(0).value() : "<none>";
  }
  std::string BackendBytes() {
    std::ostringstream out;
    auto snap = s_->Backend()->TakeSnapshot();
    EXPECT_TRUE(snap->WriteTo(out).ok());
    EXPECT_TRUE(snap->Close().ok());
    return out.str();
  }
  void TearDown() override {
    if (s_) EXPECT_TRUE(s_->Stop().ok());
    s_.reset();
  }

  // Everything in the snapshot directory but the server's own files.
  std::vector<std::string> Received() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s_->Cfg().SnapDir())) {
      std::string n = e.path().filename().string();
      if (n != "db" && !n.ends_with(".snap")) names.push_back(n);
    }
    return names;
  }

  base::http::ResponseRecorder Upload(const std::string& db) {
    raft::raftpb::Message m;
    m.Type = raft::raftpb::MsgSnap;
    m.From = 0x77;
    m.To = s_->ID();
    m.Term = s_->Term() + 5;
    m.Snapshot.Metadata.Index = s_->AppliedIndex() + 100;
    m.Snapshot.Metadata.Term = m.Term;
    m.Snapshot.Metadata.ConfState.Nodes = {s_->ID()};
    auto reader = pkg::ioutil::NewStringReadCloser(db);
    auto body = rafthttp::CreateSnapBody(m, *reader, static_cast<int64_t>(db.size()));
    EXPECT_TRUE(body.ok());
    base::http::Request req{base::http::bh::verb::post, "/raft/snapshot", 11};
    req.set(rafthttp::kHeaderFrom, "77");
    req.set(rafthttp::kHeaderServerVersion, std::string(version::kServerVersion));
    req.set(rafthttp::kHeaderMinClusterVersion, std::string(version::kMinimumClusterVersion));
    req.set(rafthttp::kHeaderClusterID, membership::IDString(s_->ClusterID()));
    req.body() = std::move(*body);
    auto sr = base::http::MakeServerRequest(std::move(req));
    EXPECT_TRUE(sr.ok());
    base::http::ResponseRecorder w;
    s_->RaftHandler()(*sr, w);
    return w;
  }

  // First: it outlives the server's threads.
  base::testing::LogCapture log_;
  base::testing::TempDir tmp_{"hoardserver-snap"};
  std::string dir_ = tmp_.path();
  // For the tests that fail the disk under a running server: it outlives it.
  pkg::fileutil::FaultFileSystem ffs_;
  std::unique_ptr<HoardServer> s_;
};

TEST_F(SnapshotReceiveTest, OnlyAWholeDatabaseIsKept) {
  Put("k", "v");
  const std::string db = BackendBytes();
  const uint64_t term = s_->Term();

  struct Case {
    const char* name;
    std::string db;
  } cases[] = {
      {"empty", ""},
      {"cut short", db.substr(0, db.size() / 2)},
      {"not a database", std::string(db.size(), 'x')},
  };
  for (const auto& c : cases) {
    auto w = Upload(c.db);
    EXPECT_EQ(w.status, 500) << c.name << ": " << w.body;
    EXPECT_NE(w.body.find("failed to save KV snapshot"), std::string::npos) << c.name << ": " << w.body;
    EXPECT_TRUE(Received().empty()) << c.name;
  }
  // Raft never saw the messages: their higher term would have ended this
  // member's leadership.
  EXPECT_EQ(s_->Term(), term);
  EXPECT_EQ(s_->Leader(), s_->ID());
}

// A member stopped after it saved a received snapshot but before it moved
// the snapshot's database in: its log holds nothing below the snapshot, so
// only that database has the writes up to it. The next start moves it in.
TEST_F(SnapshotReceiveTest, ADatabaseSavedButNotMovedInIsMovedInAtTheNextStart) {
  Put("a", "1");
  const std::string stale = BackendBytes();
  for (int i = 0; i < 30; ++i) Put("b", std::to_string(i));  // snapshots past "b"
  ASSERT_TRUE(s_->Stop().ok());
  const std::string snap_dir = s_->Cfg().SnapDir(), db = s_->Cfg().BackendPath();
  s_.reset();
  uint64_t index = 0;
  for (const auto& e : fs::directory_iterator(snap_dir)) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".snap")) index = std::max<uint64_t>(index, std::stoull(n.substr(17, 16), nullptr, 16));
  }
  ASSERT_GT(index, 20u);
  // The state as the snapshot left it, waiting under its name; in the
  // backend's place, a database from before it.
  fs::rename(db, fs::path(snap_dir) / snap::DBName(index));
  std::ofstream(db, std::ios::binary) << stale;

  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(Get("a"), "1");
  EXPECT_EQ(Get("b"), "29");
  EXPECT_TRUE(Received().empty());
}

// A snapshot directory that cannot be listed may hold the received
// database: that is an error, not "none to move in", which would leave the
// backend from before the snapshot in place.
TEST(MoveInSnapshotDBTest, AnUnreadableDirectoryIsAnErrorNotAMissingDatabase) {
  base::testing::TempDir tmp{"hoardserver-move-in"};
  ServerConfig c;
  c.data_dir = tmp.path();
  fs::create_directories(c.SnapDir());
  pkg::fileutil::FaultFileSystem ffs;
  snap::Snapshotter snapshotter(c.SnapDir(), ffs);
  auto env = mvcc::backend::NewCisternEngineEnv({.fs = &ffs});

  auto none = MoveInSnapshotDB(c, ffs, *env, snapshotter, 5);
  ASSERT_TRUE(none.ok()) << none.status().ToString();
  EXPECT_FALSE(*none);

  ffs.Inject({.op = pkg::fileutil::FsOp::kListDir, .path_contains = "/snap", .times = -1});
  auto failed = MoveInSnapshotDB(c, ffs, *env, snapshotter, 5);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "get database snapshot file path error: injected I/O error");
}

// Whether a received snapshot has its database is read from the snapshot
// directory: a listing that fails says so, not that the database is missing.
TEST_F(SnapshotReceiveTest, AnUnreadableDirectoryIsNotTakenForAMissingDatabase) {
  Put("k", "v");
  const std::string db = BackendBytes();
  ASSERT_TRUE(s_->Stop().ok());
  s_.reset();
  ASSERT_NO_FATAL_FAILURE(Open(&ffs_));
  ffs_.Inject({.op = pkg::fileutil::FsOp::kListDir, .path_contains = "/snap", .times = -1});
  auto w = Upload(db);
  ASSERT_EQ(w.status, 204) << w.body;
  ASSERT_TRUE(log_.WaitForMatch([](const std::string& l) { return l.find("received snapshot at index") != l.npos; },
                                std::chrono::seconds(60)));
  const std::string fault = s_->StorageFault().ToString();
  EXPECT_NE(fault.find("injected I/O error"), std::string::npos) << fault;
  EXPECT_EQ(fault.find("has no database"), std::string::npos) << fault;
  ffs_.ClearFaults();
}

TEST_F(SnapshotReceiveTest, ATakenDatabaseIsInstalledStoreByStore) {
  Put("k", "v");
  const uint64_t index = s_->AppliedIndex() + 100, term = s_->Term() + 5;
  auto w = Upload(BackendBytes());
  ASSERT_EQ(w.status, 204) << w.body;
  const std::string applied = fmt::format("finished applying incoming snapshot at index {}", index);
  ASSERT_TRUE(log_.WaitFor(applied, std::chrono::seconds(60)));
  // The lessor before the key space, whose leased keys it attaches; the
  // alarms once the new backend is in place.
  std::vector<std::string> want = {fmt::format("applying snapshot at index {}...", index),
                                   "recovering lessor...",
                                   "finished recovering lessor",
                                   "restoring mvcc store...",
                                   "finished restoring mvcc store",
                                   "recovering alarms...",
                                   "finished recovering alarms",
                                   "recovering auth store...",
                                   "finished recovering auth store",
                                   "recovering store v2...",
                                   "finished recovering store v2",
                                   "recovering cluster configuration...",
                                   "finished recovering cluster configuration",
                                   "removing old peers from network...",
                                   "finished removing old peers from network",
                                   "adding peers from new cluster configuration into network...",
                                   "finished adding peers from new cluster configuration into network...",
                                   "closing old backend...",
                                   "finished closing old backend",
                                   applied};
  std::vector<std::string> got;
  for (const auto& line : log_.Lines()) {
    if (std::find(want.begin(), want.end(), line) != want.end()) got.push_back(line);
  }
  EXPECT_EQ(got, want);
  EXPECT_GE(s_->AppliedIndex(), index);
  // The snapshot's sender, which led, is gone: a read is answered once
  // this member, the only voter, leads again.
  ASSERT_TRUE(log_.WaitFor(fmt::format("{:x} became leader at term {}", s_->ID(), term + 1), std::chrono::seconds(60)));
  EXPECT_EQ(Get("k"), "v");
}

// Without its alarms a member would take the writes a raised alarm refuses:
// it does not go on.
TEST_F(SnapshotReceiveTest, AlarmsThatDoNotRestoreEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& tx = s_->Backend()->batch_tx();
        tx.Lock();
        tx.UnsafePut(alarm::kAlarmBucket, std::string(1, '\0'), "");  // no alarm record
        tx.Unlock();
        s_->Backend()->ForceCommit();
        const uint64_t index = s_->AppliedIndex() + 100;
        auto w = Upload(BackendBytes());
        EXPECT_EQ(w.status, 204) << w.body;
        (void)log_.WaitFor(fmt::format("finished applying incoming snapshot at index {}", index), std::chrono::seconds(60));
      },
      ::testing::ExitedWithCode(255), "restore alarms error: .*cannot decode alarm member");
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
