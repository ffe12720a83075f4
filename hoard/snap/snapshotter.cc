/*
 * Saves and finds snapshot files in one directory and carries the outcome of sending one to a
 * peer. Save wraps an encoded raft record with its checksum, and Load walks the names from newest
 * to oldest until ReadFile and DecodeFile accept one. Both writers, Save and SaveDBFrom, fill a
 * temporary file first, rename it only after a sync, then sync the directory. Message and
 * CloseQueue are separate from the disk code: CloseWithError closes the stream and puts one
 * result, which waiters read under the queue's mutex.
 */
#include "hoard/snap/snapshotter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "hoard/pkg/crc/crc.h"
#include "hoard/pkg/fileutil/fileutil.h"
#include "hoard/pkg/pbutil/pbutil.h"
#include "hoard/snap/metrics.h"
#include "hoard/snap/snappb/snap.h"

namespace unicorv::hoard::snap {

using base::Result;
using base::Status;
using raft::raftpb::Snapshot;

namespace {

constexpr std::string_view kSnapSuffix = ".snap";

// The size test comes first because the subtraction is unsigned: for "db" and ".snap" it would be
// 2 - 5 and wrap.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Read outcome, telling damage of the file's content from failure to read it.
struct ReadOutcome {
  Result<Snapshot> snap;
  // Has meaning only when `snap` holds an error; LoadSnap renames the file on true.
  bool corrupt;
};

// Checks from the outside in: envelope framing, presence of data, checksum, then the raft record
// itself. Each failure is marked corrupt, since the bytes were already read; `path` serves only
// the log lines.
ReadOutcome DecodeFile(const std::string& path, std::string_view file) {
  if (file.empty()) {
    base::LogError("unexpected empty snapshot");
    return {ErrEmptySnapshot(), true};
  }
  snappb::Snapshot env;
  if (Status s = env.Unmarshal(file); !s.ok()) {
    base::LogError("corrupted snapshot file {}: {}", path, s.message());
    return {s, true};
  }
  // Crc starts at 0 and Data empty, so an envelope that lacks either field ends here, before a
  // checksum is computed.
  if (env.Data.empty() || env.Crc == 0) {
    base::LogError("unexpected empty snapshot");
    return {ErrEmptySnapshot(), true};
  }
  if (pkg::crc::Value(env.Data) != env.Crc) {
    base::LogError("corrupted snapshot file {}: crc mismatch", path);
    return {ErrCRCMismatch(), true};
  }
  Snapshot snap;
  if (Status s = snap.Unmarshal(env.Data); !s.ok()) {
    base::LogError("corrupted snapshot file {}: {}", path, s.message());
    return {s, true};
  }
  return {std::move(snap), false};
}

ReadOutcome ReadFile(fileutil::FileSystem& fs, const std::string& path) {
  auto f = fs.Open(path, fileutil::kReadOnly, 0);
  std::string data;
  Status s = f.status();
  if (s.ok()) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = (*f)->Read(buf.data(), buf.size());
      if (!n.ok()) {
        s = n.status();
        break;
      }
      // A read of zero bytes is the end of the file; a read shorter than the buffer is not.
      if (*n == 0) break;
      data.append(buf.data(), *n);
    }
    (void)(*f)->Close();
  }
  if (!s.ok()) {
    base::LogError("cannot read file {}: {}", path, s.message());
    return {s, false};
  }
  return DecodeFile(path, data);
}

// Sets a file that failed to load aside under "<path>.broken", so that it
// is no longer taken for a snapshot; a failed rename is only logged.
void RenameBroken(fileutil::FileSystem& fs, const std::string& path) {
  std::string broken = path + ".broken";
  if (Status s = fs.Rename(path, broken); !s.ok()) {
    base::LogWarning("cannot rename broken snapshot file {} to {}: {}", path, broken, s.message());
  }
}

// Keeps, in the given order, the names of raft snapshot files; every other
// name but the database's is skipped with a warning.
std::vector<std::string> CheckSuffix(std::vector<std::string> all) {
  std::vector<std::string> names;
  for (auto& n : all) {
    // Names such as "x.snap.tmp", "x.snap.db" and "x.snap.broken" contain the suffix but do not
    // end with it, so they drop out.
    if (EndsWith(n, kSnapSuffix)) {
      names.push_back(std::move(n));
    } else if (n != "db") {
      base::LogWarning("skipped unexpected non snapshot file {}", n);
    }
  }
  return names;
}

// Reads one snapshot file of `dir`. Only a damaged file is set aside; one
// that could not be read (an I/O or permission error) may be fine and stays
// for the next start.
Result<Snapshot> LoadSnap(fileutil::FileSystem& fs, const std::string& dir, const std::string& name) {
  std::string path = fileutil::JoinPath(dir, name);
  ReadOutcome r = ReadFile(fs, path);
  if (!r.snap.ok() && r.corrupt) RenameBroken(fs, path);
  return std::move(r.snap);
}

}  // namespace

// Sixteen hex digits hold any 64-bit value, so the names have equal width and sort as text in
// numeric order, term first: index 9 ("...09") stays below index 16 ("...10").
std::string SnapName(uint64_t term, uint64_t index) { return fmt::format("{:016x}-{:016x}.snap", term, index); }
std::string DBName(uint64_t index) { return fmt::format("{:016x}.snap.db", index); }

Result<Snapshot> Decode(std::string_view file) { return DecodeFile("<bytes>", file).snap; }

Result<Snapshot> Read(const std::string& path, fileutil::FileSystem& fs) { return ReadFile(fs, path).snap; }

Snapshotter::Snapshotter(std::string dir, fileutil::FileSystem& fs) : dir_(std::move(dir)), fs_(fs) {
  RegisterMetrics();
}

Status Snapshotter::SaveSnap(const Snapshot& snapshot) {
  if (raft::raftpb::IsEmptySnap(snapshot)) return Status();
  return Save(snapshot);
}

Status Snapshotter::Save(const Snapshot& snapshot) {
  auto start = base::clock::RealClock::Get().SteadyNow();
  std::string name = SnapName(snapshot.Metadata.Term, snapshot.Metadata.Index);
  snappb::Snapshot env;
  env.Data = pkg::pbutil::MustMarshal(snapshot);
  env.Crc = pkg::crc::Value(env.Data);
  std::string bytes = env.Marshal();
  // Taken before any disk work, so a save that fails later still counts here.
  SaveMarshallingDurations().ObserveSince(start);

  // Whole or absent after a crash: a synced temporary file takes the final
  // name, and the name is made durable before the caller frees log segments.
  std::string path = fileutil::JoinPath(dir_, name);
  std::string tmp = path + ".tmp";
  // Not-found is accepted because the write may have failed before the file existed.
  auto drop_tmp = [&] {
    if (Status rs = fs_.Remove(tmp); !rs.ok() && rs.code() != base::Code::kNotFound) {
      base::LogError("failed to remove broken snapshot file {}", tmp);
    }
  };
  if (Status s = ioutil::WriteAndSyncFile(fs_, tmp, bytes, fileutil::kPrivateFileMode); !s.ok()) {
    drop_tmp();
    return s;
  }
  if (Status s = fs_.Rename(tmp, path); !s.ok()) {
    drop_tmp();
    return s;
  }
  // From here on an error leaves the finished file under its final name, and the total duration
  // goes unrecorded.
  UNICORV_ASSIGN_OR_RETURN(auto dir, fs_.OpenDir(dir_));
  UNICORV_RETURN_IF_ERROR(dir->Sync());
  UNICORV_RETURN_IF_ERROR(dir->Close());
  SaveTotalDurations().ObserveSince(start);
  return Status();
}

Result<std::vector<std::string>> Snapshotter::SnapNames() {
  UNICORV_ASSIGN_OR_RETURN(auto all, fs_.ListDir(dir_));
  std::vector<std::string> names = CheckSuffix(std::move(all));
  if (names.empty()) return ErrNoSnapshot();
  // Descending text order puts the highest term first, then the highest index within it.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

Result<Snapshot> Snapshotter::Load() {
  UNICORV_ASSIGN_OR_RETURN(auto names, SnapNames());
  for (const auto& n : names) {
    // An error is not returned to the caller; the loop falls back to the next older file.
    if (auto snap = LoadSnap(fs_, dir_, n); snap.ok()) return std::move(snap).value();
  }
  return ErrNoSnapshot();
}

Snapshotter::SaveDBResult Snapshotter::SaveDBFrom(ioutil::Reader& r, uint64_t index, int64_t max_bytes,
                                                   const DBCheck& check) {
  // Created in the target directory, so the later rename stays within one file system.
  auto f = fs_.CreateTemp(dir_, "tmp");
  if (!f.ok()) return {0, f.status()};
  std::string tmp = (*f)->Name();
  int64_t copied = 0;
  Status s;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) {
      s = n.status();
      break;
    }
    if (*n == 0) break;
    // Tested before the write: with a limit of 100 and 90 bytes copied, a read of 20 is refused
    // and 90 is reported, while a read of 10 still fits.
    if (max_bytes > 0 && copied + static_cast<int64_t>(*n) > max_bytes) {
      s = base::ResourceExhausted(
          fmt::format("snap: database snapshot exceeds the limit of {} bytes", max_bytes));
      break;
    }
    if (s = (*f)->Write(buf.data(), *n); !s.ok()) break;
    copied += static_cast<int64_t>(*n);
  }
  if (s.ok()) s = (*f)->Sync();
  // Closes even after an error, and the first error is the one kept.
  Status cs = (*f)->Close();
  if (s.ok()) s = cs;
  // Runs after the close, so that the check sees the complete copy at its path.
  if (s.ok() && check) s = check(tmp);
  if (!s.ok()) {
    (void)fs_.Remove(tmp);
    return {copied, s};
  }
  std::string target = fileutil::JoinPath(dir_, DBName(index));
  // With the index already present the new copy is dropped, yet `copied` still reports the bytes
  // taken from the stream.
  const bool kept = fs_.Stat(target).ok();
  if (kept) {
    (void)fs_.Remove(tmp);
  } else if (s = fs_.Rename(tmp, target); !s.ok()) {
    (void)fs_.Remove(tmp);
    return {copied, s};
  }
  // The file counts as saved only once its name is durable too; a file
  // found in place may be one whose save failed at this very sync, so it
  // is synced again before it counts.
  auto dir = fs_.OpenDir(dir_);
  if (!dir.ok()) return {copied, dir.status()};
  if (s = (*dir)->Sync(); !s.ok()) return {copied, s};
  if (!kept) base::LogInfo("saved database snapshot to disk [total bytes: {}]", copied);
  return {copied, Status()};
}

Result<std::string> Snapshotter::DBFilePath(uint64_t index) {
  UNICORV_ASSIGN_OR_RETURN(auto names, fileutil::ReadDir(fs_, dir_));
  std::string want = DBName(index);
  for (const auto& n : names) {
    if (n == want) return fileutil::JoinPath(dir_, n);
  }
  return ErrNoDBSnapshot();
}

// Msg is declared before TotalSize, so it is already built when its Size is taken; `m` has been
// moved from by then.
Message::Message(raft::raftpb::Message m, std::unique_ptr<ioutil::ReadCloser> rc, int64_t rc_size)
    : Msg(std::move(m)),
      ReadCloser(ioutil::NewExactReadCloser(std::move(rc), rc_size)),
      TotalSize(static_cast<int64_t>(Msg.Size()) + rc_size) {}

void Message::CloseWithError(const Status& err) {
  // Closes before looking at `err`, so the stream is closed after a failed send too.
  Status s = ReadCloser->Close();
  close_->Put(err.ok() && s.ok());
}

void CloseQueue::Put(bool sent) {
  base::MutexLock l(mu_);
  if (sent_) return;  // closed once; the first outcome stands
  sent_ = sent;
  cv_.NotifyAll();
}

bool CloseQueue::Wait() {
  base::MutexLock l(mu_);
  // The outcome is never cleared, so a Wait that begins after Put returns at once.
  cv_.Wait(l, [this]() REQUIRES(mu_) { return sent_.has_value(); });
  return *sent_;
}

std::optional<bool> CloseQueue::Wait(std::stop_token stop) {
  base::MutexLock l(mu_);
  if (!cv_.Wait(l, stop, [this]() REQUIRES(mu_) { return sent_.has_value(); })) return std::nullopt;
  return sent_;
}

std::optional<bool> CloseQueue::TryGet() {
  base::MutexLock l(mu_);
  return sent_;
}

std::unique_ptr<Message> NewMessage(raft::raftpb::Message msg, std::unique_ptr<ioutil::ReadCloser> rc,
                                    int64_t rc_size) {
  return std::make_unique<Message>(std::move(msg), std::move(rc), rc_size);
}

}  // namespace unicorv::hoard::snap
