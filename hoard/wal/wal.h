// The store's write-ahead log: a directory of segment files
// "%016x-%016x.wal" (sequence, index of the first entry it may hold) of
// checksummed frames (codec.h), each preallocated to 64,000,000 bytes.
//
// Use: Create a new log and append; or Open at a snapshot's position, ReadAll
// once, then append. Save makes a batch's entries and hard state durable
// (fdatasync) before it returns, whenever the batch needs it; SaveSnapshot
// marks a snapshot's position before its snapshot file is written;
// ReleaseLockTo lets the purge remove segments a snapshot covers.
//
// After the first failed write, sync or segment change, the log is broken:
// every later Save / SaveSnapshot returns that first error, so a caller never
// sees success on a log that may have lost data. A full disk (a kResourceExhausted
// write or sync of Save) is the exception: everything after the last sync
// is cut off again and the error returned, and the caller may save the same
// batch again once there is room. A disk too full for a whole segment gets
// segments that grow as they are written.
//
// Thread safety: one lock serialises ReadAll, Save, SaveSnapshot,
// ReleaseLockTo and Close. Create, Open and Repair run before any other user.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/pkg/fileutil/fileutil.h"
#include "hoard/raft/raftpb/raft.h"
#include "hoard/wal/codec.h"
#include "hoard/wal/walpb/record.h"

namespace unicorv::hoard::wal {

inline constexpr int64_t kSegmentSizeBytes = 64'000'000;

inline constexpr base::ErrorKind kErrMetadataConflict{base::Code::kDataLoss, "wal: conflicting metadata found"};
inline const base::Status& ErrMetadataConflict() { return base::Sentinel<kErrMetadataConflict>(); }
inline constexpr base::ErrorKind kErrFileNotFound{base::Code::kDataLoss, "wal: file not found"};
inline const base::Status& ErrFileNotFound() { return base::Sentinel<kErrFileNotFound>(); }
inline constexpr base::ErrorKind kErrCRCMismatch{base::Code::kDataLoss, "wal: crc mismatch"};
inline const base::Status& ErrCRCMismatch() { return base::Sentinel<kErrCRCMismatch>(); }
inline constexpr base::ErrorKind kErrSnapshotMismatch{base::Code::kDataLoss, "wal: snapshot mismatch"};
inline const base::Status& ErrSnapshotMismatch() { return base::Sentinel<kErrSnapshotMismatch>(); }
inline constexpr base::ErrorKind kErrSnapshotNotFound{base::Code::kDataLoss, "wal: snapshot not found"};
inline const base::Status& ErrSnapshotNotFound() { return base::Sentinel<kErrSnapshotNotFound>(); }
inline constexpr base::ErrorKind kErrBadWalName{base::Code::kDataLoss, "bad wal name"};
inline const base::Status& ErrBadWalName() { return base::Sentinel<kErrBadWalName>(); }

std::string WalName(uint64_t seq, uint64_t index);
// Parses "%016x-%016x.wal"; ErrBadWalName() without the suffix.
base::Status ParseWalName(std::string_view name, uint64_t* seq, uint64_t* index);

struct Options {
  fileutil::FileSystem* fs = &fileutil::DefaultFileSystem();
  // Preallocation and the size at which Save moves to a new segment. Tests
  // make it small; the on-disk default is fixed.
  int64_t segment_size_bytes = kSegmentSizeBytes;
  // Times each data sync; a sync over 1 s is logged. Tests pass a fake.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class FilePipeline;

class WAL {
 public:
  // Creates the log in `dir` (missing or empty) with `metadata`, through a
  // temporary sibling directory "<dir>.tmp" renamed into place. The log is
  // ready for appending. kAlreadyExists when `dir` holds anything.
  static base::Result<std::unique_ptr<WAL>> Create(const std::string& dir, std::string_view metadata,
                                                   Options opts = {});
  // Opens the segments that may hold entries after `snap`, all locked (a log
  // open elsewhere gives fileutil::ErrLocked()). Only ReadAll and Close may
  // follow.
  static base::Result<std::unique_ptr<WAL>> Open(const std::string& dir, const walpb::Snapshot& snap,
                                                 Options opts = {});

  ~WAL();  // closes if Close was not called; errors are logged

  struct Contents {
    std::string metadata;
    raft::raftpb::HardState state;
    std::vector<raft::raftpb::Entry> entries;  // after the opening index
  };
  // Reads every record from the opening position. ErrUnexpectedEOF() for a
  // torn last segment (see Repair); ErrSnapshotNotFound() when no snapshot
  // record matches the opening position; a DataLoss error for entries that
  // skip an index. On success the log is ready for appending.
  base::Result<Contents> ReadAll();

  // Appends the entries and, unless empty, the hard state; syncs when there
  // are entries or the term or vote changed. REQUIRES: ready for appending.
  base::Status Save(const raft::raftpb::HardState& state, const std::vector<raft::raftpb::Entry>& entries);
  // Appends a snapshot marker and syncs.
  base::Status SaveSnapshot(const walpb::Snapshot& snap);
  // Unlocks the segments before the one that may hold `index` (the tail is
  // always kept), so the purge may remove them.
  base::Status ReleaseLockTo(uint64_t index);
  // Syncs the tail, releases every lock, stops the pipeline and removes its
  // waiting temporary file. A failed sync is returned with the segments
  // still locked and breaks the log: a later Close syncs nothing, releases
  // them and returns that failure.
  base::Status Close();

 private:
  WAL(Options opts, std::string dir);

  base::Status SaveEntry(const raft::raftpb::Entry& e) REQUIRES(mu_);
  base::Status SaveState(const raft::raftpb::HardState& s) REQUIRES(mu_);
  base::Status SaveCrc(uint32_t prev) REQUIRES(mu_);
  base::Status SaveSnapshotLocked(const walpb::Snapshot& snap) REQUIRES(mu_);
  base::Status Cut() REQUIRES(mu_);
  base::Status Sync() REQUIRES(mu_);
  base::Status Fail(base::Status s) REQUIRES(mu_);
  // Fail, except for a full disk: the tail goes back to its last sync.
  base::Status FailOrRollBack(base::Status s) REQUIRES(mu_);
  // Where the last successful sync left the tail (or where appending began).
  base::Status MarkSynced() REQUIRES(mu_);
  fileutil::File* Tail() const REQUIRES(mu_) { return locks_.empty() ? nullptr : locks_.back().get(); }
  base::Status CloseLocked() REQUIRES(mu_);

  const Options opts_;
  const std::string dir_;
  base::Mutex mu_;  // guards everything below
  std::unique_ptr<fileutil::File> dir_file_ GUARDED_BY(mu_);
  std::string metadata_ GUARDED_BY(mu_);
  raft::raftpb::HardState state_ GUARDED_BY(mu_);
  walpb::Snapshot start_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<ioutil::Reader>> readers_ GUARDED_BY(mu_);
  std::unique_ptr<Decoder> decoder_ GUARDED_BY(mu_);
  uint64_t enti_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<Encoder> encoder_ GUARDED_BY(mu_);
  std::vector<fileutil::LockedFile> locks_ GUARDED_BY(mu_);
  std::unique_ptr<FilePipeline> fp_ GUARDED_BY(mu_);
  base::Status broken_ GUARDED_BY(mu_);  // the first append failure; sticky
  struct SyncPoint {
    int64_t offset = 0;
    uint32_t crc = 0;
    raft::raftpb::HardState state;
    uint64_t enti = 0;
  };
  SyncPoint synced_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Cuts a torn last segment back to its last good frame, keeping a copy under
// "<segment>.broken". True when the log needs no repair or was repaired.
bool Repair(const std::string& dir, fileutil::FileSystem& fs = fileutil::DefaultFileSystem());

// True when `dir` can be listed and holds at least one entry.
bool Exist(const std::string& dir, fileutil::FileSystem& fs = fileutil::DefaultFileSystem());

}  // namespace unicorv::hoard::wal
