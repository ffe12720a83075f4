/*
 * Keeps an append-only log as a row of numbered segment files, and creates, replays, extends and
 * repairs it. A log from Create can append at once; one from Open must first go through ReadAll,
 * which checks the records and only then sets up the encoder that Save needs. Save writes entries
 * before the state, syncs when they must be durable, and has Cut start a new segment once the
 * current one is full. After a failure that cannot be rolled back, broken_ makes later saves
 * return that failure.
 */
#include "hoard/wal/wal.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/url.h"
#include "hoard/pkg/logutil/duration.h"
#include "hoard/pkg/pbutil/pbutil.h"
#include "hoard/wal/file_pipeline.h"
#include "hoard/wal/metrics.h"

namespace unicorv::hoard::wal {

using base::Result;
using base::Status;
using fileutil::File;
using fileutil::FileSystem;
using raft::raftpb::Entry;
using raft::raftpb::HardState;

namespace {

constexpr auto kSlowSyncThreshold = std::chrono::seconds(1);

// Sequential reads of a segment file for the decoder.
class FileReader final : public ioutil::Reader {
 public:
  // Borrows the file, which has to stay open for as long as the decoder reads through it.
  explicit FileReader(File& f) : f_(f) {}
  Result<size_t> Read(void* p, size_t n) override { return f_.Read(p, n); }

 private:
  File& f_;
};

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Keeps the order in which ReadDir lists the names. Callers need it ascending; the fixed-width hex
// of WalName makes text order and numeric order the same. Temporary files are passed over
// silently, other strangers with a warning.
Result<std::vector<std::string>> ReadWalNames(FileSystem& fs, const std::string& dir) {
  UNICORV_ASSIGN_OR_RETURN(auto names, fileutil::ReadDir(fs, dir));
  std::vector<std::string> wals;
  for (auto& n : names) {
    uint64_t seq, index;
    if (ParseWalName(n, &seq, &index).ok()) {
      wals.push_back(std::move(n));
    } else if (!(n.size() >= 4 && n.compare(n.size() - 4, 4, ".tmp") == 0)) {
      base::LogWarning("ignored file {} in wal", n);
    }
  }
  if (wals.empty()) return ErrFileNotFound();
  return wals;
}

// The position of the last name whose index is at most `index`.
std::optional<size_t> SearchIndex(const std::vector<std::string>& names, uint64_t index) {
  // With segment indexes 0, 10 and 30, index 25 stops at the second name. Cut names a segment
  // after the next entry due, so entry 26 is to be looked for from there on.
  for (size_t i = names.size(); i-- > 0;) {
    uint64_t seq, cur;
    if (!ParseWalName(names[i], &seq, &cur).ok()) return std::nullopt;
    if (index >= cur) return i;
  }
  return std::nullopt;
}

// Sequence numbers must rise by exactly one. The first may be any number, since older segments can
// be gone.
bool IsValidSeq(const std::vector<std::string>& names) {
  uint64_t last = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    uint64_t seq, index;
    if (!ParseWalName(names[i], &seq, &index).ok()) return false;
    if (i > 0 && last + 1 != seq) return false;
    last = seq;
  }
  return true;
}

}  // namespace

std::string WalName(uint64_t seq, uint64_t index) { return fmt::format("{:016x}-{:016x}.wal", seq, index); }

Status ParseWalName(std::string_view name, uint64_t* seq, uint64_t* index) {
  if (name.size() < 4 || name.substr(name.size() - 4) != ".wal") return ErrBadWalName();
  // 37 is 16 + 1 + 16 + 4. With the digits checked here, std::stoull below cannot throw: 16 hex
  // digits fit in 64 bits.
  if (name.size() != 37 || name[16] != '-' || !IsHex(name.substr(0, 16)) || !IsHex(name.substr(17, 16))) {
    return base::InvalidArgument("bad wal name " + std::string(name) + ": want %016x-%016x.wal");
  }
  *seq = std::stoull(std::string(name.substr(0, 16)), nullptr, 16);
  *index = std::stoull(std::string(name.substr(17, 16)), nullptr, 16);
  return Status();
}

// Anything listed in the directory counts, not just segments; a directory that cannot be listed
// counts as no log.
bool Exist(const std::string& dir, FileSystem& fs) {
  auto names = fileutil::ReadDir(fs, dir);
  return names.ok() && !names->empty();
}

WAL::WAL(Options opts, std::string dir) : opts_(opts), dir_(std::move(dir)) {}

WAL::~WAL() {
  if (Status s = Close(); !s.ok()) base::LogError("wal: closing {}: {}", dir_, s.message());
}

// Builds the log in a temporary directory beside dir and renames it into place, so that a crash
// midway does not leave a half-made log under the final name.
Result<std::unique_ptr<WAL>> WAL::Create(const std::string& dir, std::string_view metadata, Options opts) {
  RegisterMetrics();
  FileSystem& fs = *opts.fs;
  if (Exist(dir, fs)) return base::AlreadyExists("file already exists");
  std::string tmp = base::strings::CleanPath(dir) + ".tmp";
  // Clears what an earlier Create left behind if it stopped before its rename.
  if (fileutil::Exist(fs, tmp)) UNICORV_RETURN_IF_ERROR(fs.RemoveAll(tmp));
  UNICORV_RETURN_IF_ERROR(fileutil::CreateDirAll(fs, tmp));

  std::string p = fileutil::JoinPath(tmp, WalName(0, 0));
  UNICORV_ASSIGN_OR_RETURN(auto f, fileutil::LockFile(fs, p, fileutil::kWriteOnly | fileutil::kCreate,
                                                      fileutil::kPrivateFileMode));
  // The file is new, so its end is offset 0. The encoder takes its starting point from the current
  // offset, so the seek comes before space is added.
  UNICORV_RETURN_IF_ERROR(f->Seek(0, fileutil::Whence::kEnd));
  UNICORV_RETURN_IF_ERROR(fileutil::Preallocate(*f, opts.segment_size_bytes, true));

  std::unique_ptr<WAL> w(new WAL(opts, dir));
  // Not shared yet; held so that every member is seen under its lock.
  base::MutexLock l(w->mu_);
  w->metadata_ = std::string(metadata);
  UNICORV_ASSIGN_OR_RETURN(w->encoder_, Encoder::ForFile(*f, 0));
  // Sync works on Tail(), so the file must be in locks_ before the snapshot record below is saved.
  w->locks_.push_back(std::move(f));
  UNICORV_RETURN_IF_ERROR(w->SaveCrc(0));
  walpb::Record meta{.Type = kMetadataType, .Data = w->metadata_};
  UNICORV_RETURN_IF_ERROR(w->encoder_->Encode(&meta));
  // ReadAll insists on finding the marker of the snapshot it starts from; this one lets the log be
  // opened with an empty snapshot. The call also syncs the records written so far.
  UNICORV_RETURN_IF_ERROR(w->SaveSnapshotLocked(walpb::Snapshot{}));

  // The first segment's name must be durable in the temporary directory
  // before that directory takes the log's name.
  {
    UNICORV_ASSIGN_OR_RETURN(auto tmp_dir, fileutil::OpenDir(fs, tmp));
    UNICORV_RETURN_IF_ERROR(fileutil::Fsync(*tmp_dir));
    UNICORV_RETURN_IF_ERROR(tmp_dir->Close());
  }
  UNICORV_RETURN_IF_ERROR(fs.RemoveAll(dir));
  UNICORV_RETURN_IF_ERROR(fs.Rename(tmp, dir));
  // Started only after the rename, because the pipeline creates its files in dir itself.
  w->fp_ = std::make_unique<FilePipeline>(fs, dir, opts.segment_size_bytes);
  UNICORV_ASSIGN_OR_RETURN(w->dir_file_, fileutil::OpenDir(fs, dir));

  UNICORV_ASSIGN_OR_RETURN(auto parent, fileutil::OpenDir(fs, fileutil::DirName(base::strings::CleanPath(dir))));
  // The rename is a change to the parent directory, and is sure to survive a crash only once that
  // directory is synced.
  UNICORV_RETURN_IF_ERROR(fileutil::Fsync(*parent));
  UNICORV_RETURN_IF_ERROR(parent->Close());
  return w;
}

Result<std::unique_ptr<WAL>> WAL::Open(const std::string& dir, const walpb::Snapshot& snap, Options opts) {
  // A log opened again may not sync for a while: its histogram is listed
  // from the start all the same.
  RegisterMetrics();
  FileSystem& fs = *opts.fs;
  UNICORV_ASSIGN_OR_RETURN(auto names, ReadWalNames(fs, dir));
  auto first = SearchIndex(names, snap.Index);
  if (!first) return ErrFileNotFound();
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(*first));
  // Checked after the older segments are dropped, so a gap among those does not matter.
  if (!IsValidSeq(names)) return ErrFileNotFound();

  std::unique_ptr<WAL> w(new WAL(opts, dir));
  // Declared after w, so an early return releases the lock before ~WAL runs, which takes mu_ again
  // in Close.
  base::MutexLock l(w->mu_);  // not shared yet, as in Create
  std::vector<DecoderInput> inputs;
  for (const auto& n : names) {
    auto f = fileutil::TryLockFile(fs, fileutil::JoinPath(dir, n), fileutil::kReadWrite,
                                   fileutil::kPrivateFileMode);
    if (!f.ok()) {
      // The segments opened so far are closed with the log.
      w->closed_ = true;
      w->locks_.clear();
      return f.status();
    }
    UNICORV_ASSIGN_OR_RETURN(int64_t size, (*f)->Size());
    // The reader refers to the File itself, which locks_ keeps alive from here on.
    w->readers_.push_back(std::make_unique<FileReader>(**f));
    inputs.push_back({w->readers_.back().get(), size});
    w->locks_.push_back(std::move(f).value());
  }
  w->start_ = snap;
  // There is a decoder but no encoder yet, so Save and SaveSnapshot refuse until ReadAll has
  // succeeded.
  w->decoder_ = std::make_unique<Decoder>(std::move(inputs));
  w->fp_ = std::make_unique<FilePipeline>(fs, dir, opts.segment_size_bytes);
  UNICORV_ASSIGN_OR_RETURN(w->dir_file_, fileutil::OpenDir(fs, dir));
  return w;
}

// Works once per Open, since success drops the decoder. It replays every record from the chosen
// segment on, then readies the tail for appending just after the last good frame.
Result<WAL::Contents> WAL::ReadAll() {
  base::MutexLock l(mu_);
  if (!decoder_) return base::FailedPrecondition("wal: ReadAll needs a log just opened with Open");
  Contents c;
  bool have_meta = false;
  bool snapshot_found = false;
  walpb::Record rec;
  Status err;
  for (err = decoder_->Decode(&rec); err.ok(); err = decoder_->Decode(&rec)) {
    // A view into rec, good only until the next Decode resets it, so whatever is kept must be
    // copied or decoded out.
    std::string_view data = rec.Data ? std::string_view(*rec.Data) : std::string_view();
    switch (rec.Type) {
      case kEntryType: {
        Entry e;
        pkg::pbutil::MustUnmarshal(&e, data);
        const uint64_t index = e.Index;
        if (index > start_.Index) {
          // An entry at or below the last one kept replaces it and cuts off
          // all after it (entries rewritten after a leader change).
          uint64_t up = index - start_.Index - 1;
          // With start_.Index 5 and entries 6, 7, 8 kept, a second entry 7 gives up = 1: only 6
          // stays and 7 is appended. With just 6 kept, entry 9 gives up = 3, which is past the one
          // entry held, so 7 and 8 are missing.
          if (up > c.entries.size()) {
            return base::DataLoss(fmt::format("wal: entry index {} skips from {}: the log is corrupted",
                                              index, start_.Index + c.entries.size()));
          }
          c.entries.resize(up);
          c.entries.push_back(std::move(e));
        }
        // Set even for entries the snapshot already covers, so that it follows the last entry
        // read; Cut derives the next segment's name from it.
        enti_ = index;
        break;
      }
      case kStateType:
        pkg::pbutil::MustUnmarshal(&c.state, data);
        break;
      case kMetadataType:
        // Cut repeats the metadata at the head of each new segment, and all copies must agree.
        if (have_meta && c.metadata != data) return ErrMetadataConflict();
        c.metadata = std::string(data);
        have_meta = true;
        break;
      case kCrcType: {
        uint32_t crc = decoder_->LastCRC();
        // 0: the decoder has just started and takes the record's value.
        if (crc != 0 && rec.Crc != crc) return ErrCRCMismatch();
        decoder_->UpdateCRC(rec.Crc);
        break;
      }
      case kSnapshotType: {
        walpb::Snapshot s;
        pkg::pbutil::MustUnmarshal(&s, data);
        // Markers of other snapshots are passed over. The same index under another term belongs to
        // a different history.
        if (s.Index == start_.Index) {
          if (s.Term != start_.Term) return ErrSnapshotMismatch();
          snapshot_found = true;
        }
        break;
      }
      default:
        return base::DataLoss(fmt::format("unexpected block type {}", rec.Type));
    }
  }
  // A torn end comes out here as ErrUnexpectedEOF, the status Repair deals with. encoder_ is still
  // unset, so nothing can be appended after a failed replay.
  if (!base::Is(err, kErrEOF)) return err;
  // Opening at a snapshot whose marker the log does not hold would replay a
  // history the snapshot did not come from.
  if (!snapshot_found) return ErrSnapshotNotFound();

  File* tail = Tail();
  // The encoder and MarkSynced both go by the file's current offset, so this seek decides where
  // the next frame lands.
  UNICORV_RETURN_IF_ERROR(tail->Seek(decoder_->LastValidOffset(), fileutil::Whence::kSet));
  // Bytes of a half-written frame after the last good one must not mix with
  // the frames appended next.
  UNICORV_RETURN_IF_ERROR(fileutil::ZeroToEnd(*tail));

  start_ = walpb::Snapshot{};
  metadata_ = c.metadata;
  UNICORV_ASSIGN_OR_RETURN(encoder_, Encoder::ForFile(*tail, decoder_->LastCRC()));
  // The decoder holds plain pointers to the readers, so it goes first. It had to last until its
  // checksum was handed to the encoder.
  decoder_.reset();
  readers_.clear();
  // Gives a rollback its starting point: if the first Save runs out of space, the file is cut back
  // to the end of the replayed frames.
  UNICORV_RETURN_IF_ERROR(MarkSynced());
  return c;
}

// Keeps the first failure: a later one is returned to its caller but does not replace it.
Status WAL::Fail(Status s) {
  if (broken_.ok()) broken_ = s.WithContext("wal: refused after an earlier write or sync failure");
  return s;
}

// Call only with the page writer flushed. The offset covers bytes already in the file while the
// checksum covers every record encoded, and both must describe the same point.
Status WAL::MarkSynced() {
  UNICORV_ASSIGN_OR_RETURN(int64_t off, Tail()->Seek(0, fileutil::Whence::kCurrent));
  synced_ = SyncPoint{off, encoder_->crc(), state_, enti_};
  return Status();
}

// A full disk is the one failure that leaves the log usable. If the last sync was at 8192 and a
// batch fails at 9000, the file is cut to 8192 and the checksum, state and last index return to
// their values there. The caller still gets the error.
Status WAL::FailOrRollBack(Status s) {
  if (s.code() != base::Code::kResourceExhausted) return Fail(s);
  // Nothing after the last sync was promised to anyone: cut it off (a
  // frame may be half written) and continue from there, so the caller can
  // save the batch again when the disk has room.
  File* tail = Tail();
  Status back = tail->Truncate(synced_.offset);
  if (back.ok()) back = tail->Seek(synced_.offset, fileutil::Whence::kSet).status();
  if (back.ok()) {
    // The old encoder's checksum has already absorbed the failed records, so a new one is started
    // from the synced value.
    auto enc = Encoder::ForFile(*tail, synced_.crc);
    back = enc.status();
    if (enc.ok()) encoder_ = std::move(enc).value();
  }
  if (!back.ok()) {
    return Fail(base::DataLoss(s.message() + "; cutting the log back to its last sync: " + back.message()));
  }
  state_ = synced_.state;
  enti_ = synced_.enti;
  return s;
}

Status WAL::SaveEntry(const Entry& e) {
  walpb::Record rec{.Type = kEntryType, .Data = pkg::pbutil::MustMarshal(e)};
  UNICORV_RETURN_IF_ERROR(encoder_->Encode(&rec));
  enti_ = e.Index;
  return Status();
}

Status WAL::SaveState(const HardState& s) {
  if (raft::raftpb::IsEmptyHardState(s)) return Status();
  state_ = s;
  walpb::Record rec{.Type = kStateType, .Data = pkg::pbutil::MustMarshal(s)};
  return encoder_->Encode(&rec);
}

Status WAL::SaveCrc(uint32_t prev) {
  walpb::Record rec{.Type = kCrcType, .Crc = prev};
  return encoder_->Encode(&rec);
}

Status WAL::Save(const HardState& st, const std::vector<Entry>& entries) {
  base::MutexLock l(mu_);
  if (!encoder_) return base::FailedPrecondition("wal: the log is not open for appending");
  if (!broken_.ok()) return broken_;
  if (raft::raftpb::IsEmptyHardState(st) && entries.empty()) return Status();
  // Must be worked out before SaveState overwrites state_. Without entries, a state that changes
  // neither term nor vote is written but not synced.
  bool must_sync = !entries.empty() || st.Term != state_.Term || st.Vote != state_.Vote;
  for (const auto& e : entries) {
    if (Status s = SaveEntry(e); !s.ok()) return FailOrRollBack(s);
  }
  if (Status s = SaveState(st); !s.ok()) return FailOrRollBack(s);
  // Counts only what the page writer has passed to the file, so the segment size is a threshold
  // for cutting and not a hard cap.
  auto off = Tail()->Seek(0, fileutil::Whence::kCurrent);
  if (!off.ok()) return Fail(off.status());
  if (*off < opts_.segment_size_bytes) {
    if (must_sync) {
      if (Status s = Sync(); !s.ok()) return FailOrRollBack(s);
    }
    return Status();
  }
  // Cut syncs the old segment itself, which covers must_sync on this path. Its failure breaks the
  // log without a rollback, as the switch between files may be half done.
  if (Status s = Cut(); !s.ok()) return Fail(s);
  return Status();
}

Status WAL::SaveSnapshot(const walpb::Snapshot& snap) {
  base::MutexLock l(mu_);
  if (!encoder_) return base::FailedPrecondition("wal: the log is not open for appending");
  if (!broken_.ok()) return broken_;
  if (Status s = SaveSnapshotLocked(snap); !s.ok()) return Fail(s);
  return Status();
}

Status WAL::SaveSnapshotLocked(const walpb::Snapshot& snap) {
  walpb::Record rec{.Type = kSnapshotType, .Data = pkg::pbutil::MustMarshal(snap)};
  UNICORV_RETURN_IF_ERROR(encoder_->Encode(&rec));
  // With enti_ 10 and a snapshot at 50, the next entry due is 51, and a segment cut now must carry
  // that index in its name.
  if (enti_ < snap.Index) enti_ = snap.Index;
  return Sync();
}

// Finishes the current segment and fills the head of the next under its temporary name. The new
// file is renamed only when that head is synced, so a segment name does not appear on an
// unfinished head.
Status WAL::Cut() {
  FileSystem& fs = *opts_.fs;
  UNICORV_ASSIGN_OR_RETURN(int64_t off, Tail()->Seek(0, fileutil::Whence::kCurrent));
  // Drops the preallocated space not used. Bytes the page writer still holds are flushed by the
  // Sync below and land after this offset.
  UNICORV_RETURN_IF_ERROR(Tail()->Truncate(off));
  UNICORV_RETURN_IF_ERROR(Sync());

  uint64_t seq, index;
  // Only the base name is used, since Create opened the first segment under the temporary
  // directory.
  if (Status s = ParseWalName(fileutil::BaseName(Tail()->Name()), &seq, &index); !s.ok()) {
    base::LogFatal("bad wal name {} ({})", Tail()->Name(), s.message());
  }
  // From sequence 4 with enti_ 120, the new name is 0000000000000005-0000000000000079.wal, as 121
  // is 0x79.
  std::string fpath = fileutil::JoinPath(dir_, WalName(seq + 1, enti_ + 1));

  UNICORV_ASSIGN_OR_RETURN(auto next, fp_->Open());
  locks_.push_back(std::move(next));
  // Read before the encoder is replaced, so that the checksum chain runs on into the new segment.
  uint32_t prev = encoder_->crc();
  UNICORV_ASSIGN_OR_RETURN(encoder_, Encoder::ForFile(*Tail(), prev));
  // Checksum, metadata and state are repeated here so that replay can start at this segment
  // without the ones before it.
  UNICORV_RETURN_IF_ERROR(SaveCrc(prev));
  walpb::Record meta{.Type = kMetadataType, .Data = metadata_};
  UNICORV_RETURN_IF_ERROR(encoder_->Encode(&meta));
  UNICORV_RETURN_IF_ERROR(SaveState(state_));
  UNICORV_RETURN_IF_ERROR(Sync());

  UNICORV_ASSIGN_OR_RETURN(off, Tail()->Seek(0, fileutil::Whence::kCurrent));
  UNICORV_RETURN_IF_ERROR(fs.Rename(Tail()->Name(), fpath));
  // Makes the new name durable before any later record relies on it.
  UNICORV_RETURN_IF_ERROR(fileutil::Fsync(*dir_file_));
  // The file is closed and locked again under its final name, because ReleaseLockTo and the next
  // Cut read sequence and index from Name().
  UNICORV_RETURN_IF_ERROR(Tail()->Close());
  UNICORV_ASSIGN_OR_RETURN(auto renamed, fileutil::LockFile(fs, fpath, fileutil::kWriteOnly,
                                                            fileutil::kPrivateFileMode));
  // A newly opened file starts at offset 0, so without this seek the next frame would overwrite
  // the segment's head. The sync point taken above stays right, as the bytes and the offset are
  // the same.
  UNICORV_RETURN_IF_ERROR(renamed->Seek(off, fileutil::Whence::kSet));
  locks_.back() = std::move(renamed);
  prev = encoder_->crc();
  // The previous encoder refers to the file just replaced; this one continues its checksum on the
  // new handle.
  UNICORV_ASSIGN_OR_RETURN(encoder_, Encoder::ForFile(*Tail(), prev));
  base::LogInfo("segmented wal file {} is created", fpath);
  return Status();
}

Status WAL::Sync() {
  // There is no encoder when a log is closed between Open and ReadAll; then nothing is buffered
  // and no sync point is taken.
  if (encoder_) UNICORV_RETURN_IF_ERROR(encoder_->Flush());
  // The clock starts after the flush, so the histogram leaves out the time spent writing buffered
  // bytes. Failed syncs are counted too.
  auto start = opts_.now();
  Status s = fileutil::Fdatasync(*Tail());
  if (s.ok() && encoder_) s = MarkSynced();
  auto took = opts_.now() - start;
  FsyncDurations().Observe(std::chrono::duration<double>(took).count());
  if (took > kSlowSyncThreshold) {
    base::LogWarning("sync duration of {}, expected less than {}",
                     pkg::logutil::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(took)),
                     pkg::logutil::DurationString(kSlowSyncThreshold));
  }
  return s;
}

// Closes the oldest segments, which gives up their locks, but deletes no file. The last segment is
// never released, because k is at most locks_.size() - 1.
Status WAL::ReleaseLockTo(uint64_t index) {
  base::MutexLock l(mu_);
  if (locks_.empty()) return Status();
  std::optional<size_t> smaller;
  for (size_t i = 0; i < locks_.size(); ++i) {
    uint64_t seq, lock_index;
    UNICORV_RETURN_IF_ERROR(ParseWalName(fileutil::BaseName(locks_[i]->Name()), &seq, &lock_index));
    // With segment indexes 0, 10, 20 and 30, index 25 first matches 30 and steps back to 20, so 0
    // and 10 are released. Index 20 matches 20 itself and keeps 10 as well. Index 50 matches none
    // and leaves just the last.
    if (lock_index >= index) {
      smaller = i == 0 ? 0 : i - 1;
      break;
    }
  }
  size_t k = smaller ? *smaller : locks_.size() - 1;
  if (k == 0) return Status();
  for (size_t i = 0; i < k; ++i) {
    if (Status s = locks_[i]->Close(); !s.ok()) base::LogError("failed to unlock during closing wal: {}", s.message());
  }
  locks_.erase(locks_.begin(), locks_.begin() + static_cast<std::ptrdiff_t>(k));
  return Status();
}

Status WAL::Close() {
  base::MutexLock l(mu_);
  return CloseLocked();
}

Status WAL::CloseLocked() {
  if (closed_) return Status();
  if (fp_) {
    (void)fp_->Close();
    fp_.reset();
  }
  // A broken log gets no further writes: what it holds stays as the failure
  // left it, and Close reports the failure. A failed sync here breaks it
  // too: a second sync may pass over what the first lost.
  if (Tail() != nullptr && broken_.ok()) {
    // closed_ is still false on this return. A later Close, such as the destructor's, then skips
    // the sync because broken_ is set, and goes on to release the files.
    if (Status s = Sync(); !s.ok()) return Fail(s);
  }
  closed_ = true;
  for (auto& f : locks_) {
    if (Status s = f->Close(); !s.ok()) base::LogError("failed to unlock during closing wal: {}", s.message());
  }
  locks_.clear();
  encoder_.reset();
  decoder_.reset();
  readers_.clear();
  Status s;
  if (dir_file_) s = dir_file_->Close();
  if (!broken_.ok()) return broken_;
  return s;
}

// Looks at the last segment alone, as only that one can end in a cut-off write. True means the
// segment now ends cleanly, whether or not it had to be cut; any damage other than a torn end
// gives false.
bool Repair(const std::string& dir, FileSystem& fs) {
  auto names = ReadWalNames(fs, dir);
  if (!names.ok()) return false;
  std::string path = fileutil::JoinPath(dir, names->back());
  auto f = fileutil::LockFile(fs, path, fileutil::kReadWrite, fileutil::kPrivateFileMode);
  if (!f.ok()) return false;
  auto size = (*f)->Size();
  if (!size.ok()) return false;
  FileReader reader(**f);
  Decoder d({{&reader, *size}});
  walpb::Record rec;
  for (;;) {
    // Taken before each Decode, so when that call fails this is the end of the last good frame.
    int64_t last_off = d.LastValidOffset();
    Status err = d.Decode(&rec);
    if (err.ok()) {
      if (rec.Type == kCrcType) {
        uint32_t crc = d.LastCRC();
        // The segment is read without its predecessors, so the checksum starts at 0 and the first
        // crc record supplies the value.
        if (crc != 0 && rec.Crc != crc) return false;
        d.UpdateCRC(rec.Crc);
      }
      continue;
    }
    if (base::Is(err, kErrEOF)) return true;
    if (!base::Is(err, kErrUnexpectedEOF)) {
      base::LogError("could not repair error ({})", err.message());
      return false;
    }
    base::LogInfo("repairing {}", path);
    // The whole segment is copied aside before anything is cut from it; if the copy fails, the
    // original is left untouched.
    auto backup = fs.Open(path + ".broken", fileutil::kWriteOnly | fileutil::kCreate | fileutil::kTruncate,
                          fileutil::kPrivateFileMode);
    if (!backup.ok()) {
      base::LogError("could not repair {}, failed to create backup file", path);
      return false;
    }
    // The decoder read through this same handle, so the copy has to go back to the start.
    if (!(*f)->Seek(0, fileutil::Whence::kSet).ok()) {
      base::LogError("could not repair {}, failed to read file", path);
      return false;
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = (*f)->Read(buf.data(), buf.size());
      // Read and write errors both end up in ws, so *n is only used below after a read that
      // succeeded.
      Status ws = n.ok() ? ((*n > 0) ? (*backup)->Write(buf.data(), *n) : Status()) : n.status();
      if (!ws.ok()) {
        base::LogError("could not repair {}, failed to copy file", path);
        return false;
      }
      if (*n == 0) break;
    }
    (void)(*backup)->Close();
    // With the torn frame gone, the next replay reaches the end of the file right after a good
    // frame and sees a clean end.
    if (!(*f)->Truncate(last_off).ok()) {
      base::LogError("could not repair {}, failed to truncate file", path);
      return false;
    }
    if (!fileutil::Fsync(**f).ok()) {
      base::LogError("could not repair {}, failed to sync file", path);
      return false;
    }
    return true;
  }
}

}  // namespace unicorv::hoard::wal
