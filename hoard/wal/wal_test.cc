#include "hoard/wal/wal.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/testing/temp_dir.h"
#include "hoard/pkg/fileutil/fault_fs.h"
#include "hoard/wal/metrics.h"

namespace unicorv::hoard::wal {
namespace {

using fileutil::FaultFileSystem;
using fileutil::Fault;
using fileutil::FsOp;
using raft::raftpb::Entry;
using raft::raftpb::HardState;

constexpr int64_t kSmallSegment = 16 * 1024;

std::vector<Entry> Ents(uint64_t from, uint64_t to, uint64_t term = 1, size_t size = 8) {
  std::vector<Entry> out;
  for (uint64_t i = from; i <= to; ++i) {
    out.push_back({.Term = term, .Index = i, .Data = std::string(size, static_cast<char>('a' + i % 26))});
  }
  return out;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() { spdlog::default_logger()->sinks().pop_back(); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class WalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ + "/member/wal";
    std::filesystem::create_directories(root_ + "/member");
    opts_.fs = &fs_;
    opts_.segment_size_bytes = kSmallSegment;
  }

  std::unique_ptr<WAL> MustCreate(std::string_view meta = "meta") {
    auto w = WAL::Create(dir_, meta, opts_);
    EXPECT_TRUE(w.ok()) << w.status().ToString();
    return w.ok() ? std::move(w).value() : nullptr;
  }
  base::Result<WAL::Contents> Reopen(walpb::Snapshot snap = {}, std::unique_ptr<WAL>* keep = nullptr) {
    UNICORV_ASSIGN_OR_RETURN(auto w, WAL::Open(dir_, snap, opts_));
    auto c = w->ReadAll();
    if (keep) *keep = std::move(w);
    return c;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Segments() {
    std::vector<std::string> out;
    for (auto& n : Names()) {
      if (n.ends_with(".wal")) out.push_back(n);
    }
    return out;
  }
  // Writes a segment by hand: a crc record (continuing `crc`) and `recs`.
  void WriteSegment(const std::string& name, std::vector<walpb::Record> recs, uint32_t* crc) {
    std::filesystem::create_directories(dir_);
    auto f = fileutil::DefaultFileSystem().Open(fileutil::JoinPath(dir_, name),
                                                fileutil::kWriteOnly | fileutil::kCreate, 0600);
    ASSERT_TRUE(f.ok());
    auto e = Encoder::ForFile(**f, *crc);
    ASSERT_TRUE(e.ok());
    walpb::Record c{.Type = kCrcType, .Crc = *crc};
    ASSERT_TRUE((*e)->Encode(&c).ok());
    for (auto& r : recs) ASSERT_TRUE((*e)->Encode(&r).ok());
    ASSERT_TRUE((*e)->Flush().ok());
    *crc = (*e)->crc();
  }
  static walpb::Record Rec(int64_t type, std::string data) { return {.Type = type, .Data = std::move(data)}; }
  static walpb::Record SnapRec(uint64_t index, uint64_t term) {
    return Rec(kSnapshotType, walpb::Snapshot{.Index = index, .Term = term}.Marshal());
  }
  static walpb::Record EntRec(uint64_t index, uint64_t term = 1) {
    return Rec(kEntryType, Entry{.Term = term, .Index = index, .Data = "x"}.Marshal());
  }

  ::unicorv::base::testing::TempDir tmp_;
  std::string root_ = tmp_.path(), dir_;
  FaultFileSystem fs_;
  Options opts_;
};

TEST_F(WalTest, CreateLaysOutTheFirstSegment) {
  opts_.segment_size_bytes = kSegmentSizeBytes;
  std::filesystem::create_directories(dir_ + ".tmp/stale");
  auto w = MustCreate("meta");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ + ".tmp"));
  EXPECT_EQ(Names(), std::vector<std::string>{"0000000000000000-0000000000000000.wal"});
  std::string seg = Contents(dir_ + "/0000000000000000-0000000000000000.wal");
  ASSERT_EQ(seg.size(), 64000000u);
  // Starts with the crc record (0); metadata and snapshot follow.
  EXPECT_EQ(seg.substr(0, 16), std::string("\x04\0\0\0\0\0\0\x84\x08\x04\x10\x00\0\0\0\0", 16));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/0000000000000000-0000000000000000.wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto c = Reopen();
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->metadata, "meta");
  EXPECT_TRUE(raft::raftpb::IsEmptyHardState(c->state));
  EXPECT_TRUE(c->entries.empty());

  EXPECT_EQ(WAL::Create(dir_, "m", opts_).status().code(), base::Code::kAlreadyExists);
}

TEST_F(WalTest, PipelineKeepsATemporaryFileReadyAndCloseRemovesIt) {
  auto w = MustCreate();
  // The pipeline prepares its file on its own thread; Close waits for it.
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"0000000000000000-0000000000000000.wal"});
  std::unique_ptr<WAL> open;
  ASSERT_TRUE(Reopen({}, &open).ok());
  // A ReadAll'd log has its next file waiting: a cut takes it at once.
  // The offset checked is what reached the file: the first save's sync
  // pushes it past the segment size, the next save cuts.
  ASSERT_TRUE(open->Save({.Term = 1, .Commit = 1}, Ents(1, 1, 1, kSmallSegment)).ok());
  ASSERT_TRUE(open->Save({.Term = 1, .Commit = 2}, {}).ok());
  EXPECT_EQ(Segments().size(), 2u);
}

TEST_F(WalTest, SavedEntriesAndStateReadBack) {
  auto w = MustCreate();
  ASSERT_TRUE(w->Save({.Term = 1, .Vote = 1, .Commit = 2}, Ents(1, 10)).ok());
  // Entries from 6 rewritten after a leader change.
  ASSERT_TRUE(w->Save({.Term = 2, .Vote = 2, .Commit = 5}, Ents(6, 6, 2)).ok());
  ASSERT_TRUE(w->Close().ok());

  auto c = Reopen();
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  ASSERT_EQ(c->entries.size(), 6u);
  EXPECT_EQ(c->entries.back().Term, 2u);
  EXPECT_EQ(c->state, (HardState{.Term = 2, .Vote = 2, .Commit = 5}));
}

TEST_F(WalTest, SaveSyncsOnlyWhenItMust) {
  auto w = MustCreate();
  int writes = fs_.Calls(FsOp::kWrite), syncs = fs_.Calls(FsOp::kDataSync);
  ASSERT_TRUE(w->Save({}, {}).ok());
  EXPECT_EQ(fs_.Calls(FsOp::kWrite), writes);
  ASSERT_TRUE(w->Save({.Term = 1, .Vote = 1}, {}).ok());
  EXPECT_EQ(fs_.Calls(FsOp::kDataSync), syncs + 1);
  ASSERT_TRUE(w->Save({.Term = 1, .Vote = 1, .Commit = 3}, {}).ok());
  EXPECT_EQ(fs_.Calls(FsOp::kDataSync), syncs + 1);
  ASSERT_TRUE(w->Save({.Term = 1, .Vote = 1, .Commit = 3}, Ents(1, 1)).ok());
  EXPECT_EQ(fs_.Calls(FsOp::kDataSync), syncs + 2);
}

TEST_F(WalTest, SlowSyncIsLogged) {
  LogCapture log;
  // Each sync reads the clock twice; the second reading is `step` later.
  std::chrono::milliseconds step(1000);
  int reads = 0;
  opts_.now = [&] {
    auto t = std::chrono::steady_clock::time_point();
    return ++reads % 2 == 1 ? t : t + step;
  };
  auto w = MustCreate();
  step = std::chrono::milliseconds(1500);
  ASSERT_TRUE(w->Save({.Term = 1, .Commit = 1}, Ents(1, 1)).ok());
  std::string out = log.text();
  EXPECT_NE(out.find("sync duration of 1.5s, expected less than 1s"), std::string::npos) << out;
  // Exactly 1 s does not count.
  EXPECT_EQ(out.find("sync duration of 1s"), std::string::npos) << out;
  // Past a minute the duration reads in minutes and seconds.
  step = std::chrono::milliseconds(65'250);
  ASSERT_TRUE(w->Save({.Term = 1, .Commit = 2}, Ents(2, 2)).ok());
  out = log.text();
  EXPECT_NE(out.find("sync duration of 1m5.25s, expected less than 1s"), std::string::npos) << out;
}

TEST_F(WalTest, EverySyncIsObservedInSeconds) {
  int reads = 0;
  opts_.now = [&] {
    auto t = std::chrono::steady_clock::time_point();
    return ++reads % 2 == 1 ? t : t + std::chrono::milliseconds(3);
  };
  auto w = MustCreate();
  auto before = FsyncDurations().Snapshot();
  ASSERT_TRUE(w->Save({.Term = 1, .Commit = 1}, Ents(1, 1)).ok());
  ASSERT_TRUE(w->Save({.Term = 1, .Commit = 2}, Ents(2, 2)).ok());
  auto after = FsyncDurations().Snapshot();
  EXPECT_EQ(after.count - before.count, 2u);
  // 3 ms lands in the 4 ms bucket, not the 2 ms one.
  ASSERT_EQ(after.buckets.size(), 14u);
  EXPECT_EQ(after.buckets[1].upper_bound, 0.002);
  EXPECT_EQ(after.buckets[1].cumulative_count, before.buckets[1].cumulative_count);
  EXPECT_EQ(after.buckets[2].cumulative_count - before.buckets[2].cumulative_count, 2u);
  EXPECT_EQ(after.buckets[13].upper_bound, 8.192);
  EXPECT_NE(base::metrics::DefaultRegistry().TextExposition().find(
                "# HELP hoard_disk_wal_fsync_duration_seconds The latency distributions of fsync called by wal.\n"
                "# TYPE hoard_disk_wal_fsync_duration_seconds histogram\n"),
            std::string::npos);
}

// The histogram's count as the exposition lists it; 0 while it is not listed.
// Read from the text, so reading it registers nothing.
uint64_t ListedSyncCount() {
  const std::string text = base::metrics::DefaultRegistry().TextExposition();
  const std::string key = "hoard_disk_wal_fsync_duration_seconds_count ";
  size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + key.size()));
}

// A store restarting on the log of an earlier run opens and reads it
// without a sync; the histogram is listed already. Other logs of this
// process may have synced before, so the count is compared with its own
// value before the open.
TEST_F(WalTest, AReopenedLogListsItsSyncHistogramBeforeAnySync) {
  uint32_t crc = 0;
  WriteSegment(WalName(0, 0), {Rec(kMetadataType, "meta"), SnapRec(0, 0), EntRec(1)}, &crc);
  const uint64_t before = ListedSyncCount();
  std::unique_ptr<WAL> w;  // open still: its close would sync
  auto c = Reopen({}, &w);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  ASSERT_EQ(c->entries.size(), 1u);
  const std::string text = base::metrics::DefaultRegistry().TextExposition();
  EXPECT_NE(text.find("# TYPE hoard_disk_wal_fsync_duration_seconds histogram\n"), std::string::npos) << text;
  EXPECT_NE(text.find("hoard_disk_wal_fsync_duration_seconds_count " + std::to_string(before) + "\n"), std::string::npos)
      << text;
}

TEST_F(WalTest, CutStartsTheNextSegment) {
  auto w = MustCreate();
  HardState hs{.Term = 3, .Vote = 1, .Commit = 4};
  ASSERT_TRUE(w->Save(hs, Ents(1, 5, 3, kSmallSegment / 4)).ok());
  ASSERT_EQ(Segments().size(), 1u);
  ASSERT_TRUE(w->Save(hs, Ents(6, 7, 3)).ok());
  auto segs = Segments();
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[1], WalName(1, 8));
  // The old segment was cut to its data (no preallocated tail is left).
  std::string first = Contents(fileutil::JoinPath(dir_, segs[0]));
  EXPECT_LT(first.size(), static_cast<size_t>(kSmallSegment) * 2);
  ASSERT_TRUE(w->Save({.Term = 3, .Vote = 1, .Commit = 6}, Ents(8, 9, 3)).ok());
  ASSERT_TRUE(w->Close().ok());

  // The new segment starts with crc, metadata and the last hard state.
  std::string second = Contents(fileutil::JoinPath(dir_, segs[1]));
  class Str final : public ioutil::Reader {
   public:
    explicit Str(const std::string& s) : s_(s) {}
    base::Result<size_t> Read(void* p, size_t n) override {
      size_t k = std::min(n, s_.size() - pos_);
      std::memcpy(p, s_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    const std::string& s_;
    size_t pos_ = 0;
  } r(second);
  Decoder d({{&r, static_cast<int64_t>(second.size())}});
  std::vector<int64_t> types;
  walpb::Record rec;
  while (d.Decode(&rec).ok()) {
    types.push_back(rec.Type);
    if (rec.Type == kCrcType) d.UpdateCRC(rec.Crc);
    if (rec.Type == kStateType && types.size() == 3) {
      HardState got;
      ASSERT_TRUE(got.Unmarshal(*rec.Data).ok());
      EXPECT_EQ(got, hs);
    }
  }
  EXPECT_EQ(types, (std::vector<int64_t>{kCrcType, kMetadataType, kStateType, kEntryType, kEntryType, kStateType}));

  auto c = Reopen();
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->entries.size(), 9u);
  EXPECT_EQ(c->state.Commit, 6u);
}

TEST_F(WalTest, OpenAtASnapshotReadsOnlyLaterEntries) {
  auto w = MustCreate();
  // A commit-only save after a big batch cuts, so segments start at 100, 200, 300.
  uint64_t commit = 0;
  auto save_and_cut = [&](uint64_t from, uint64_t to) {
    ASSERT_TRUE(w->Save({.Term = 1, .Commit = ++commit}, Ents(from, to, 1, kSmallSegment / 90)).ok());
    ASSERT_TRUE(w->Save({.Term = 1, .Commit = ++commit}, {}).ok());
  };
  save_and_cut(1, 99);
  save_and_cut(100, 199);
  ASSERT_TRUE(w->SaveSnapshot({.Index = 150, .Term = 1}).ok());
  save_and_cut(200, 299);
  EXPECT_EQ(Segments(), (std::vector<std::string>{WalName(0, 0), WalName(1, 100), WalName(2, 200), WalName(3, 300)}));
  // Segments before the one that may hold index 250 can go; 50 frees nothing.
  ASSERT_TRUE(w->ReleaseLockTo(50).ok());
  auto locked = [&](uint64_t seq, uint64_t index) {
    return fileutil::IsLocked(fileutil::TryLockFile(fileutil::DefaultFileSystem(),
                                                    fileutil::JoinPath(dir_, WalName(seq, index)),
                                                    fileutil::kWriteOnly, 0600)
                                  .status());
  };
  EXPECT_TRUE(locked(0, 0));
  ASSERT_TRUE(w->ReleaseLockTo(250).ok());
  EXPECT_FALSE(locked(0, 0));
  EXPECT_FALSE(locked(1, 100));
  EXPECT_TRUE(locked(2, 200));
  ASSERT_TRUE(w->ReleaseLockTo(1000).ok());
  EXPECT_FALSE(locked(2, 200));
  EXPECT_TRUE(locked(3, 300));
  ASSERT_TRUE(w->Close().ok());

  auto c = Reopen({.Index = 150, .Term = 1});
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  ASSERT_EQ(c->entries.size(), 149u);
  EXPECT_EQ(c->entries.front().Index, 151u);

  EXPECT_EQ(Reopen({.Index = 150, .Term = 2}).status(), ErrSnapshotMismatch());
  // No marker at 160: the log cannot vouch for that snapshot.
  EXPECT_EQ(Reopen({.Index = 160, .Term = 1}).status(), ErrSnapshotNotFound());
}

TEST_F(WalTest, OpenNeedsAnUnbrokenRunOfSegments) {
  uint32_t crc = 0;
  std::filesystem::create_directories(dir_);
  EXPECT_EQ(WAL::Open(dir_, {}, opts_).status(), ErrFileNotFound());
  std::ofstream(dir_ + "/notes.txt") << "hi";
  std::ofstream(dir_ + "/0.tmp") << "";
  {
    LogCapture log;
    EXPECT_EQ(WAL::Open(dir_, {}, opts_).status(), ErrFileNotFound());
    EXPECT_NE(log.text().find("ignored file notes.txt in wal"), std::string::npos);
    EXPECT_EQ(log.text().find("0.tmp"), std::string::npos);
  }

  WriteSegment(WalName(0, 0), {Rec(kMetadataType, "m"), SnapRec(0, 0)}, &crc);
  WriteSegment(WalName(1, 10), {}, &crc);
  WriteSegment(WalName(3, 30), {SnapRec(35, 1)}, &crc);
  EXPECT_EQ(WAL::Open(dir_, {}, opts_).status(), ErrFileNotFound());
  EXPECT_EQ(WAL::Open(dir_, {.Index = 15}, opts_).status(), ErrFileNotFound());
  auto w = WAL::Open(dir_, {.Index = 35, .Term = 1}, opts_);
  ASSERT_TRUE(w.ok()) << w.status().ToString();
  // Segment 3 alone: its crc record carries the chain.
  auto c = (*w)->ReadAll();
  EXPECT_TRUE(c.ok()) << c.status().ToString();
}

TEST_F(WalTest, ReadAllRejectsInconsistentLogs) {
  struct Case {
    const char* name;
    std::vector<walpb::Record> recs;
    base::Status want;
  } cases[] = {
      {"conflicting metadata", {Rec(kMetadataType, "a"), SnapRec(0, 0), Rec(kMetadataType, "b")}, ErrMetadataConflict()},
      {"unknown type", {Rec(kMetadataType, "a"), SnapRec(0, 0), Rec(9, "")},
       base::DataLoss("unexpected block type 9")},
      {"index gap", {Rec(kMetadataType, "a"), SnapRec(0, 0), EntRec(1), EntRec(2), EntRec(4)},
       base::DataLoss("wal: entry index 4 skips from 2: the log is corrupted")},
      {"first entry skips", {Rec(kMetadataType, "a"), SnapRec(0, 0), EntRec(2)},
       base::DataLoss("wal: entry index 2 skips from 0: the log is corrupted")},
      {"no snapshot marker", {Rec(kMetadataType, "a"), EntRec(1)}, ErrSnapshotNotFound()},
  };
  for (auto& c : cases) {
    std::filesystem::remove_all(dir_);
    uint32_t crc = 0;
    WriteSegment(WalName(0, 0), c.recs, &crc);
    EXPECT_EQ(Reopen().status(), c.want) << c.name;
  }

  // A crc record that does not continue the chain.
  std::filesystem::remove_all(dir_);
  uint32_t crc = 0;
  WriteSegment(WalName(0, 0), {Rec(kMetadataType, "a"), SnapRec(0, 0)}, &crc);
  uint32_t wrong = crc + 1;
  WriteSegment(WalName(1, 1), {}, &wrong);
  EXPECT_EQ(Reopen().status(), ErrCRCMismatch());
}

TEST_F(WalTest, SecondOpenIsRefusedWhileTheFirstHoldsTheLog) {
  MustCreate().reset();
  std::unique_ptr<WAL> first;
  ASSERT_TRUE(Reopen({}, &first).ok());
  auto second = WAL::Open(dir_, {}, opts_);
  EXPECT_TRUE(fileutil::IsLocked(second.status()));
  ASSERT_TRUE(first->Close().ok());
  EXPECT_TRUE(Reopen().ok());
}

TEST_F(WalTest, RepairCutsATornTail) {
  auto w = MustCreate();
  ASSERT_TRUE(w->Save({.Term = 1, .Commit = 1}, Ents(1, 3)).ok());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_TRUE(Repair(dir_, fs_));  // clean: nothing to do
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + WalName(0, 0) + ".broken"));

  // Cut the file in the middle of the last frame.
  std::string path = dir_ + "/" + WalName(0, 0);
  std::string before = Contents(path);
  size_t end = before.find_last_not_of('\0');
  std::filesystem::resize_file(path, end - 3);
  std::string torn = Contents(path);
  EXPECT_EQ(Reopen().status(), ErrUnexpectedEOF());

  EXPECT_TRUE(Repair(dir_, fs_));
  EXPECT_EQ(Contents(path + ".broken"), torn);
  auto c = Reopen();
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->entries.size(), 3u);  // the torn record was the hard state
  EXPECT_EQ(c->state.Commit, 0u);
}

// A repair that cannot keep its backup copy leaves the segment as it was, so
// nothing is cut that no copy holds.
TEST_F(WalTest, FailedRepairSaysWhyAndKeepsTheSegmentWhenItCannotCopyIt) {
  const std::string path = dir_ + "/" + WalName(0, 0);
  struct Case {
    Fault fault;
    const char* line;
    bool segment_kept;
  } cases[] = {
      {{.op = FsOp::kOpen, .path_contains = ".broken"}, "failed to create backup file", true},
      {{.op = FsOp::kWrite, .path_contains = ".broken"}, "failed to copy file", true},
      {{.op = FsOp::kTruncate, .path_contains = WalName(0, 0)}, "failed to truncate file", true},
      {{.op = FsOp::kSync, .path_contains = WalName(0, 0)}, "failed to sync file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs_.ClearFaults();
    std::filesystem::remove_all(dir_);
    auto w = MustCreate();
    ASSERT_TRUE(w->Save({.Term = 1, .Commit = 1}, Ents(1, 3)).ok());
    ASSERT_TRUE(w->Close().ok());
    w.reset();
    std::filesystem::resize_file(path, Contents(path).find_last_not_of('\0') - 3);
    const std::string torn = Contents(path);

    LogCapture log;
    fs_.Inject(c.fault);
    EXPECT_FALSE(Repair(dir_, fs_));
    EXPECT_NE(log.text().find("could not repair " + path + ", " + c.line), std::string::npos) << log.text();
    if (c.segment_kept) EXPECT_EQ(Contents(path), torn);
  }
}

TEST_F(WalTest, AFailedWriteOrSyncBreaksTheLogForGood) {
  struct Case {
    const char* name;
    fileutil::Fault fault;
  } cases[] = {
      {"sync", {.op = FsOp::kDataSync}},
      {"short write", {.op = FsOp::kWrite, .short_bytes = 100}},
      {"write", {.op = FsOp::kWrite}},
      // The save below crosses the segment size, so it also cuts.
      {"cut rename", {.op = FsOp::kRename, .path_contains = ".tmp"}},
      {"cut directory sync", {.op = FsOp::kSync}},
      {"cut relock", {.op = FsOp::kOpen, .path_contains = WalName(1, 4)}},
  };
  for (auto& c : cases) {
    std::filesystem::remove_all(dir_);
    auto w = MustCreate();
    ASSERT_TRUE(w->Save({.Term = 1, .Commit = 1}, Ents(1, 2)).ok());
    fs_.Inject(c.fault);
    EXPECT_FALSE(w->Save({.Term = 1, .Commit = 2}, Ents(3, 3, 1, 200000)).ok()) << c.name;
    fs_.ClearFaults();
    EXPECT_FALSE(w->Save({.Term = 1, .Commit = 2}, Ents(3, 3)).ok()) << c.name;
    EXPECT_FALSE(w->SaveSnapshot({.Index = 2, .Term = 1}).ok()) << c.name;
    EXPECT_FALSE(w->Close().ok()) << c.name;
    auto back = Reopen();
    if (!back.ok() && back.status() == ErrUnexpectedEOF()) {
      ASSERT_TRUE(Repair(dir_, fs_)) << c.name;
      back = Reopen();
    }
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.status().ToString();
    ASSERT_GE(back->entries.size(), 2u) << c.name;
  }
}

// A close whose sync failed never passes later: the retry (a second Close,
// or the destructor's) does not sync again to report success over what
// the failed sync may have lost, and lets the segments go.
TEST_F(WalTest, ACloseWhoseSyncFailedFailsAgainAndReleasesTheLog) {
  auto w = MustCreate();
  ASSERT_TRUE(w->Save({.Term = 1, .Commit = 1}, Ents(1, 2)).ok());
  fs_.Inject({.op = FsOp::kDataSync});
  EXPECT_FALSE(w->Close().ok());
  fs_.ClearFaults();
  EXPECT_FALSE(w->Close().ok());
  auto back = Reopen();
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(back->entries.size(), 2u);
}

// A full disk breaks nothing: a write or sync that fails for want of space
// cuts the segment back to its last sync, and the same batch saves once
// there is room; a power loss then keeps every acknowledged save.
TEST_F(WalTest, AFullDiskLetsTheSameBatchBeSavedAgainOnceThereIsRoom) {
  const base::Status enospc = base::ErrnoStatus(ENOSPC, "no room");
  struct Case {
    const char* name;
    fileutil::Fault fault;
  } cases[] = {
      {"append", {.op = FsOp::kWrite, .path_contains = ".wal", .times = -1, .error = enospc, .short_bytes = 100}},
      {"fsync", {.op = FsOp::kDataSync, .path_contains = ".wal", .times = -1, .error = enospc}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    fs_.ClearFaults();
    auto w = MustCreate();
    ASSERT_TRUE(w->Save({.Term = 1, .Commit = 1}, Ents(1, 2)).ok());
    // A state-only save is not synced: it goes back with the cut as well.
    ASSERT_TRUE(w->Save({.Term = 1, .Commit = 2}, {}).ok());
    fs_.Inject(c.fault);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(w->Save({.Term = 1, .Commit = 2}, Ents(3, 4, 1, 3000)).code(), base::Code::kResourceExhausted);
    }
    fs_.ClearFaults();
    ASSERT_TRUE(w->Save({.Term = 1, .Commit = 3}, Ents(3, 4, 1, 3000)).ok());
    ASSERT_TRUE(w->Save({.Term = 1, .Commit = 4}, Ents(5, 5)).ok());
    fs_.PullThePlug();
    w.reset();
    auto back = Reopen();
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    auto want = Ents(1, 2);
    for (auto& e : Ents(3, 4, 1, 3000)) want.push_back(e);
    want.push_back(Ents(5, 5)[0]);
    EXPECT_EQ(back->entries, want);
    EXPECT_EQ(back->state.Commit, 4u);
  }
}

// A disk without room for whole segments: the log is created and cut all
// the same, with segments that grow as they are written.
TEST_F(WalTest, SegmentsGrowAsWrittenWhenTheyCannotBeReserved) {
  fs_.Inject({.op = FsOp::kAllocate, .times = -1, .error = base::ErrnoStatus(ENOSPC, "fallocate")});
  auto w = MustCreate();
  ASSERT_EQ(Segments().size(), 1u);
  EXPECT_LT(std::filesystem::file_size(dir_ + "/" + Segments()[0]), static_cast<uintmax_t>(kSmallSegment));
  for (uint64_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(w->Save({.Term = 1, .Commit = i * 4}, Ents(i * 4 + 1, i * 4 + 4, 1, kSmallSegment / 3)).ok());
  }
  EXPECT_GE(Segments().size(), 3u);
  ASSERT_TRUE(w->Close().ok());
  fs_.ClearFaults();
  auto back = Reopen();
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(back->entries, Ents(1, 24, 1, kSmallSegment / 3));
}

// Acknowledged saves survive a power loss; a save whose sync failed may
// survive in part, torn at any sector, and reopening then gives the
// acknowledged state (after at most one repair) and never a crash.
TEST_F(WalTest, PowerLossKeepsEveryAcknowledgedSave) {
  // The batch that fails to sync spans roughly bytes 1,500 to 4,700 of the
  // segment; tear it at every sector boundary, and before and after it.
  for (int64_t torn_at = 0; torn_at <= 6144; torn_at += 512) {
    SCOPED_TRACE(torn_at);
    std::filesystem::remove_all(dir_);
    fs_.ClearFaults();
    auto w = MustCreate();
    ASSERT_TRUE(w->Save({.Term = 1, .Vote = 1, .Commit = 1}, Ents(1, 4, 1, 300)).ok());
    fs_.Inject({.op = FsOp::kDataSync});
    ASSERT_FALSE(w->Save({.Term = 1, .Vote = 1, .Commit = 4}, Ents(5, 5, 1, 3000)).ok());
    fs_.PullThePlugTornAt(dir_ + "/" + WalName(0, 0), torn_at);
    w.reset();

    auto back = Reopen();
    if (!back.ok()) {
      ASSERT_EQ(back.status(), ErrUnexpectedEOF());
      ASSERT_TRUE(Repair(dir_, fs_));
      back = Reopen();
    }
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    ASSERT_GE(back->entries.size(), 4u);
    EXPECT_EQ(back->entries, (back->entries.size() == 4 ? Ents(1, 4, 1, 300) : [] {
      auto e = Ents(1, 4, 1, 300);
      auto more = Ents(5, 5, 1, 3000);
      e.insert(e.end(), more.begin(), more.end());
      return e;
    }()));
    // The log takes appends again after the loss.
    std::unique_ptr<WAL> again;
    ASSERT_TRUE(Reopen({}, &again).ok());
    ASSERT_TRUE(again->Save({.Term = 2, .Vote = 1, .Commit = 4}, Ents(5, 6, 2)).ok());
  }
}

TEST_F(WalTest, PowerLossAfterCutsKeepsEverySegment) {
  auto w = MustCreate();
  for (uint64_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(w->Save({.Term = 1, .Commit = i * 10}, Ents(i * 10 + 1, i * 10 + 10, 1, kSmallSegment / 8)).ok());
  }
  ASSERT_GE(Segments().size(), 3u);
  fs_.PullThePlug();
  w.reset();
  auto back = Reopen();
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(back->entries.size(), 60u);
  EXPECT_EQ(back->state.Commit, 50u);
}

}  // namespace
}  // namespace unicorv::hoard::wal
