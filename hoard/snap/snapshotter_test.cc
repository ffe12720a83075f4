/*
 * Tests the snapshot directory, the decoder and the message outcome, using files in a temporary
 * directory. SnapshotterTest gives each test its own directory and a FaultFileSystem, whose
 * injected faults make a chosen write, sync, read, rename or remove fail; the results are then
 * inspected past it with Contents and Names. Plain TEST cases cover Decode and Message, which need
 * no directory. LogCapture is used where a log line is part of the expected behaviour.
 */
#include "hoard/snap/snapshotter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "hoard/pkg/crc/crc.h"
#include "hoard/pkg/fileutil/fault_fs.h"
#include "hoard/pkg/pbutil/wire.h"
#include "hoard/snap/metrics.h"
#include "hoard/snap/snappb/snap.h"

namespace unicorv::hoard::snap {
namespace {

using fileutil::FaultFileSystem;
using fileutil::FsOp;
using raft::raftpb::Snapshot;

Snapshot Snap(uint64_t term, uint64_t index) {
  Snapshot s;
  s.Data = "state machine at " + std::to_string(index);
  s.Metadata.Term = term;
  s.Metadata.Index = index;
  s.Metadata.ConfState.Nodes = {1, 2, 3};
  return s;
}

// Reads through the standard library and not `fs_`, so injected faults do not touch it. A file
// that cannot be opened comes back as an empty string.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An in-memory stream for SaveDBFrom and Message. With `fail_at_end` it hands out the whole string
// first and then fails where it would otherwise report the end, as a connection lost midway does.
class StringReadCloser final : public ioutil::ReadCloser {
 public:
  explicit StringReadCloser(std::string s, bool fail_at_end = false) : s_(std::move(s)), fail_(fail_at_end) {}
  base::Result<size_t> Read(void* p, size_t n) override {
    if (pos_ == s_.size() && fail_) return base::Unavailable("connection reset");
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(p, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Always succeeds, so a refused close in the message test comes from the wrapper that Message
  // puts around the stream.
  base::Status Close() override { return base::Status(); }

 private:
  std::string s_;
  size_t pos_ = 0;
  bool fail_;
};

class SnapshotterTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& n) const { return dir_ + "/" + n; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted for comparison.
    std::sort(out.begin(), out.end());
    return out;
  }

  ::unicorv::base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  FaultFileSystem fs_;
};

TEST_F(SnapshotterTest, SavesTheEnvelopeAndLoadsItBack) {
  Snapshotter s(dir_, fs_);
  Snapshot snap = Snap(2, 31);
  ASSERT_TRUE(s.SaveSnap(snap).ok());
  // Term 2 and index 31, in hex: 31 is 1f.
  EXPECT_EQ(Names(), std::vector<std::string>{"0000000000000002-000000000000001f.snap"});
  std::string file = Contents(Path("0000000000000002-000000000000001f.snap"));
  std::string data = snap.Marshal();
  // The expected bytes are put together by hand and not with the envelope's Marshal, so a mistake
  // shared by its encoder and decoder would still show.
  std::string want = "\x08";
  pkg::pbutil::AppendVarint(&want, pkg::crc::Value(data));
  want += '\x12';
  pkg::pbutil::AppendVarint(&want, data.size());
  want += data;
  EXPECT_EQ(file, want);
  struct stat st;
  ASSERT_EQ(stat(Path("0000000000000002-000000000000001f.snap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = s.Load();
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(*back, snap);

  ASSERT_TRUE(s.SaveSnap(Snapshot()).ok());  // empty: nothing written
  EXPECT_EQ(Names().size(), 1u);
}

TEST_F(SnapshotterTest, SavedSnapshotSurvivesPowerLoss) {
  Snapshotter s(dir_, fs_);
  ASSERT_TRUE(s.SaveSnap(Snap(1, 5)).ok());
  fs_.PullThePlug();
  // Loads through the default file system in a new Snapshotter, so nothing but the files on disk
  // carries over.
  auto back = Snapshotter(dir_).Load();
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(back->Metadata.Index, 5u);
}

TEST_F(SnapshotterTest, FailedSaveLeavesNoFileAndReportsTheError) {
  Snapshotter s(dir_, fs_);
  // The three faults strike in the order Save works: the temporary file's write, its sync, and the
  // rename. Names must be empty after each, which also proves that the temporary file was removed.
  for (FsOp op : {FsOp::kWrite, FsOp::kSync, FsOp::kRename}) {
    fs_.Inject({.op = op});
    EXPECT_FALSE(s.SaveSnap(Snap(1, 5)).ok());
    EXPECT_TRUE(Names().empty());
  }
  // The directory sync fails: the file is in place but the caller must not
  // count on it.
  fs_.Inject({.op = FsOp::kSync, .skip = 1});
  // With one sync skipped, the fault passes over the file's own sync and hits the directory's.
  EXPECT_FALSE(s.SaveSnap(Snap(1, 5)).ok());
}

TEST_F(SnapshotterTest, SaveObservesEncodingAlwaysAndTotalOnlyOnSuccess) {
  Snapshotter s(dir_, fs_);
  auto counts = [] {
    return std::pair{SaveMarshallingDurations().Snapshot().count, SaveTotalDurations().Snapshot().count};
  };
  // The histograms belong to the process and other tests add to them, so the checks compare
  // against this starting point.
  auto before = counts();
  ASSERT_TRUE(s.SaveSnap(Snapshot()).ok());  // empty: no save at all
  EXPECT_EQ(counts(), before);
  ASSERT_TRUE(s.SaveSnap(Snap(1, 5)).ok());
  EXPECT_EQ(counts(), std::pair(before.first + 1, before.second + 1));
  fs_.Inject({.op = FsOp::kWrite});
  ASSERT_FALSE(s.SaveSnap(Snap(1, 6)).ok());
  // Two encodings but one total since `before`: the failed save got as far as encoding and did not
  // reach the last observation.
  EXPECT_EQ(counts(), std::pair(before.first + 2, before.second + 1));

  std::string text = base::metrics::DefaultRegistry().TextExposition();
  for (const char* line :
       {"# HELP hoard_debugging_snap_save_total_duration_seconds The total latency distributions of save called "
        "by snapshot.\n",
        "# HELP hoard_debugging_snap_save_marshalling_duration_seconds The marshalling cost distributions of save "
        "called by snapshot.\n",
        "hoard_debugging_snap_save_total_duration_seconds_bucket{le=\"8.192\"}"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST_F(SnapshotterTest, LoadPicksTheNewestGoodFile) {
  base::testing::LogCapture log;
  // Keeps just the warnings about skipped names, since the capture also holds the errors logged
  // for damaged files.
  auto skipped = [&] {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
      if (l.starts_with("skipped unexpected")) out.push_back(l);
    }
    return out;
  };
  Snapshotter s(dir_, fs_);
  EXPECT_EQ(s.Load().status(), ErrNoSnapshot());
  // The store's database is expected beside the snapshots: no warning.
  std::ofstream(Path("db")) << "x";
  EXPECT_EQ(s.Load().status(), ErrNoSnapshot());
  EXPECT_TRUE(skipped().empty());
  std::ofstream(Path("0000000000000005.snap.db")) << "x";
  EXPECT_EQ(s.Load().status(), ErrNoSnapshot());
  EXPECT_EQ(skipped(), std::vector<std::string>{"skipped unexpected non snapshot file 0000000000000005.snap.db"});

  // Index 255 under term 1 and index 1 under term 2, so that term and index disagree about which
  // is newer.
  ASSERT_TRUE(s.SaveSnap(Snap(1, 0xff)).ok());
  ASSERT_TRUE(s.SaveSnap(Snap(2, 1)).ok());
  // The higher term wins over the higher index.
  EXPECT_EQ(s.Load()->Metadata.Term, 2u);

  // A damaged newest file is set aside and the older one returned.
  std::string newest = Path(SnapName(2, 1));
  std::string bytes = Contents(newest);
  // Data is the last field written, so this flips one bit of it and leaves the envelope's framing
  // whole; the checksum has to catch it.
  bytes.back() ^= 0x01;
  std::ofstream(newest, std::ios::binary | std::ios::trunc) << bytes;
  auto back = s.Load();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Metadata.Index, 0xffu);
  EXPECT_TRUE(std::filesystem::exists(newest + ".broken"));
  EXPECT_FALSE(std::filesystem::exists(newest));
  EXPECT_EQ(s.Load()->Metadata.Index, 0xffu);
  // The set-aside file is no snapshot any more: each listing names it.
  const std::string aside = "skipped unexpected non snapshot file " + SnapName(2, 1) + ".broken";
  const auto lines = skipped();
  EXPECT_NE(std::find(lines.begin(), lines.end(), aside), lines.end());
}

TEST_F(SnapshotterTest, UnreadableFileIsNotMarkedBroken) {
  Snapshotter s(dir_, fs_);
  ASSERT_TRUE(s.SaveSnap(Snap(1, 1)).ok());
  ASSERT_TRUE(s.SaveSnap(Snap(1, 2)).ok());
  // The injected error has the same code as a checksum mismatch, so the file is spared because of
  // where the failure arose and not because of its code.
  fs_.Inject({.op = FsOp::kRead, .path_contains = SnapName(1, 2), .error = base::DataLoss("input/output error")});
  EXPECT_EQ(s.Load()->Metadata.Index, 1u);
  EXPECT_TRUE(std::filesystem::exists(Path(SnapName(1, 2))));
  // The fault was used up by the first load, so the untouched file now reads well.
  EXPECT_EQ(s.Load()->Metadata.Index, 2u);
}

// Each failure on the way is logged with the path and the cause, so an
// operator can tell a bad disk from a damaged file.
TEST_F(SnapshotterTest, FailuresAreLoggedWithTheirCause) {
  Snapshotter s(dir_, fs_);
  ASSERT_TRUE(s.SaveSnap(Snap(1, 1)).ok());
  ASSERT_TRUE(s.SaveSnap(Snap(1, 2)).ok());
  const std::string newest = Path(SnapName(1, 2));
  {
    base::testing::LogCapture log;
    fs_.Inject({.op = FsOp::kRead, .path_contains = SnapName(1, 2), .error = base::DataLoss("input/output error")});
    EXPECT_EQ(s.Load()->Metadata.Index, 1u);
    EXPECT_TRUE(log.Has("cannot read file " + newest + ": input/output error")) << ::testing::PrintToString(log.Lines());
  }
  {
    // A damaged file that cannot be set aside stays; the older one loads.
    std::string bytes = Contents(newest);
    bytes.back() ^= 0x01;
    std::ofstream(newest, std::ios::binary | std::ios::trunc) << bytes;
    base::testing::LogCapture log;
    fs_.Inject({.op = FsOp::kRename, .path_contains = ".broken", .error = base::PermissionDenied("read-only")});
    EXPECT_EQ(s.Load()->Metadata.Index, 1u);
    EXPECT_TRUE(log.Has("cannot rename broken snapshot file " + newest + " to " + newest + ".broken: read-only"))
        << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(std::filesystem::exists(newest));
  }
  {
    base::testing::LogCapture log;
    // Both faults match the temporary name, which is the final one plus ".tmp": the write fails,
    // then the clean-up after it fails too and must be logged once.
    fs_.Inject({.op = FsOp::kWrite, .path_contains = SnapName(1, 3)});
    fs_.Inject({.op = FsOp::kRemove, .path_contains = SnapName(1, 3)});
    EXPECT_FALSE(s.SaveSnap(Snap(1, 3)).ok());
    const auto lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("failed to remove broken snapshot file "); }),
              1)
        << ::testing::PrintToString(lines);
  }
}

TEST(SnapReadTest, DamagedContent) {
  Snapshot snap = Snap(1, 1);
  snappb::Snapshot env;
  env.Data = snap.Marshal();
  env.Crc = pkg::crc::Value(env.Data);
  std::string good = env.Marshal();
  std::string changed = good;
  changed[good.size() - 2] ^= 0x10;
  snappb::Snapshot zero_crc = env;
  // Data stays valid, so the zero alone causes the refusal.
  zero_crc.Crc = 0;
  snappb::Snapshot not_a_snapshot;
  // A lone 0xff is a varint byte that announces another one, so the record cannot be parsed. Its
  // checksum is right, so decoding gets past that test and fails in the raft record.
  not_a_snapshot.Data = "\xff";
  not_a_snapshot.Crc = pkg::crc::Value(not_a_snapshot.Data);

  // The envelope garbage is a Data tag followed by a length of 127 with no bytes behind it.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<base::Status> want;  // nullopt: a decoding error
  } cases[] = {
      {"empty file", "", ErrEmptySnapshot()},
      {"zero crc", zero_crc.Marshal(), ErrEmptySnapshot()},
      {"changed data byte", changed, ErrCRCMismatch()},
      {"envelope garbage", "\x12\x7f", std::nullopt},
      {"record garbage", not_a_snapshot.Marshal(), std::nullopt},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps one case's lines from satisfying the next.
    base::testing::LogCapture log;
    auto r = Decode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.want) {
      EXPECT_EQ(r.status(), *c.want) << c.name;
    } else {
      // The line names the decoder's error in its own words.
      EXPECT_TRUE(log.Has("corrupted snapshot file <bytes>: " + r.status().message()))
          << c.name << ": " << ::testing::PrintToString(log.Lines());
    }
  }
  EXPECT_EQ(*Decode(good), snap);
}

TEST_F(SnapshotterTest, DatabaseSnapshots) {
  Snapshotter s(dir_, fs_);
  // More than the copy buffer of 262144 bytes, so the data takes two reads: 262144 and then 37856.
  StringReadCloser r1(std::string(300000, 'd'));
  auto res = s.SaveDBFrom(r1, 5);
  ASSERT_TRUE(res.status.ok()) << res.status.ToString();
  EXPECT_EQ(res.bytes, 300000);
  EXPECT_EQ(*s.DBFilePath(5), Path("0000000000000005.snap.db"));
  fs_.PullThePlug();
  EXPECT_EQ(Contents(Path("0000000000000005.snap.db")).size(), 300000u);

  // An existing file of the index stays as it is.
  StringReadCloser r2("other");
  res = s.SaveDBFrom(r2, 5);
  EXPECT_TRUE(res.status.ok());
  // Counts what the stream delivered, not the size of the file that was kept.
  EXPECT_EQ(res.bytes, 5);
  EXPECT_EQ(Contents(Path("0000000000000005.snap.db")).size(), 300000u);

  // A stream that fails midway leaves nothing behind.
  StringReadCloser broken("partial", /*fail_at_end=*/true);
  res = s.SaveDBFrom(broken, 6);
  EXPECT_FALSE(res.status.ok());
  EXPECT_EQ(res.bytes, 7);
  EXPECT_EQ(Names(), std::vector<std::string>{"0000000000000005.snap.db"});
  EXPECT_EQ(s.DBFilePath(6).status().message(), "snap: snapshot file doesn't exist");
}

// A save whose directory sync failed left the file under its name; the
// retry that finds it there answers success only once the name is durable.
TEST_F(SnapshotterTest, DatabaseSnapshotRetryAfterFailedDirectorySyncMakesTheNameDurable) {
  Snapshotter s(dir_, fs_);
  fs_.Inject({.op = FsOp::kSync, .skip = 1});  // the file's sync passes, the directory's fails
  StringReadCloser r1(std::string(1000, 'd'));
  ASSERT_FALSE(s.SaveDBFrom(r1, 7).status.ok());
  // Taken after the failed save, so that only the retry's syncs are counted.
  const int syncs = fs_.Calls(FsOp::kSync);
  StringReadCloser r2(std::string(1000, 'd'));
  ASSERT_TRUE(s.SaveDBFrom(r2, 7).status.ok());
  EXPECT_EQ(fs_.Calls(FsOp::kSync), syncs + 2);  // the copy's and the directory's
  fs_.PullThePlug();
  EXPECT_EQ(Contents(Path("0000000000000007.snap.db")).size(), 1000u);
}

TEST(MessageTest, SizeAndCloseOutcome) {
  raft::raftpb::Message m;
  m.Type = raft::raftpb::MsgSnap;
  m.To = 2;
  auto drain = [](Message& msg) {
    char buf[16];
    for (;;) {
      auto n = msg.ReadCloser->Read(buf, sizeof buf);
      if (!n.ok()) return n.status();
      if (*n == 0) return base::Status();
    }
  };
  // One byte short, exact and one byte too long against the stated 100; only the exact stream may
  // succeed.
  for (size_t held : {99, 100, 101}) {
    auto msg = NewMessage(m, std::make_unique<StringReadCloser>(std::string(held, 'x')), 100);
    // Built from the stated size, so the total is the same for all three streams.
    EXPECT_EQ(msg->TotalSize, static_cast<int64_t>(100 + m.Size()));
    base::Status read = drain(*msg);
    EXPECT_EQ(read.ok(), held == 100) << held;
    msg->CloseWithError(read);
    EXPECT_EQ(msg->CloseNotify()->Wait(), held == 100) << held;
  }
  // The transport reports success but stopped early: closing the stream
  // refuses, so the outcome is still a failure.
  {
    auto msg = NewMessage(m, std::make_unique<StringReadCloser>(std::string(100, 'x')), 100);
    char buf[10];
    ASSERT_TRUE(msg->ReadCloser->Read(buf, sizeof buf).ok());
    msg->CloseWithError(base::Status());
    EXPECT_FALSE(msg->CloseNotify()->Wait());
  }
  auto failed = NewMessage(m, std::make_unique<StringReadCloser>(std::string(100, 'x')), 100);
  ASSERT_TRUE(drain(*failed).ok());
  failed->CloseWithError(base::Unavailable("peer went away"));
  // The stream was read in full, so the error passed in must by itself turn the outcome to false.
  // TryGet needs no wait, as the outcome is put before CloseWithError returns.
  EXPECT_EQ(failed->CloseNotify()->TryGet(), false);
}

}  // namespace
}  // namespace unicorv::hoard::snap
