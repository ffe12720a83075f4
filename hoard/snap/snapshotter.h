// The store's snapshot directory:
//   "%016x-%016x.snap" (term, index)  a raft snapshot in a checksummed envelope
//   "%016x.snap.db" (index)           a received database snapshot, raw bytes
//   "db"                              the store's database, moved in by the server
//   "<name>.broken"                   a raft snapshot file that failed to load
// Raft snapshot files are written to a temporary file, synced, renamed into
// place and the directory synced, so a crash leaves either the whole file or
// none; the caller may release the log segments the snapshot covers once
// SaveSnap has returned success.
//
// Thread safety: a Snapshotter holds only its path; the kinds of file its
// methods touch have distinct names, so they may run on different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/pkg/fileutil/fs.h"
#include "hoard/pkg/ioutil/ioutil.h"
#include "hoard/raft/raftpb/raft.h"

namespace unicorv::hoard::snap {

namespace fileutil = pkg::fileutil;
namespace ioutil = pkg::ioutil;

inline constexpr base::ErrorKind kErrNoSnapshot{base::Code::kNotFound, "snap: no available snapshot"};
inline const base::Status& ErrNoSnapshot() { return base::Sentinel<kErrNoSnapshot>(); }
inline constexpr base::ErrorKind kErrNoDBSnapshot{base::Code::kNotFound, "snap: snapshot file doesn't exist"};
inline const base::Status& ErrNoDBSnapshot() { return base::Sentinel<kErrNoDBSnapshot>(); }
inline constexpr base::ErrorKind kErrEmptySnapshot{base::Code::kDataLoss, "snap: empty snapshot"};
inline const base::Status& ErrEmptySnapshot() { return base::Sentinel<kErrEmptySnapshot>(); }
inline constexpr base::ErrorKind kErrCRCMismatch{base::Code::kDataLoss, "snap: crc mismatch"};
inline const base::Status& ErrCRCMismatch() { return base::Sentinel<kErrCRCMismatch>(); }

// The largest snapshot (raft message and database) a member sends or takes:
// the peer transport's limit and its listeners' body limit.
inline constexpr int64_t kDefaultMaxSnapshotBytes = 512ll << 20;

// The raft snapshot held by the bytes of a snapshot file.
base::Result<raft::raftpb::Snapshot> Decode(std::string_view file);
// Reads and decodes one snapshot file.
base::Result<raft::raftpb::Snapshot> Read(const std::string& path,
                                          fileutil::FileSystem& fs = fileutil::DefaultFileSystem());

class Snapshotter {
 public:
  // REQUIRES: `dir` exists.
  explicit Snapshotter(std::string dir, fileutil::FileSystem& fs = fileutil::DefaultFileSystem());

  // Writes "<term>-<index>.snap" durably (mode 0600). An empty snapshot
  // (index 0) writes nothing.
  base::Status SaveSnap(const raft::raftpb::Snapshot& snapshot);
  // The newest snapshot file that loads; files that are damaged are renamed
  // to "<name>.broken" on the way (a file that cannot be read for another
  // reason is left alone). ErrNoSnapshot() when none loads.
  base::Result<raft::raftpb::Snapshot> Load();

  struct SaveDBResult {
    int64_t bytes = 0;  // copied from the stream
    base::Status status;
  };
  // Checks a synced temporary copy of a database snapshot before it takes
  // its name; an error refuses it.
  using DBCheck = std::function<base::Status(const std::string& path)>;
  // Streams a database snapshot into "<index>.snap.db" through a synced
  // temporary file, which takes that name only once `check` passed; an
  // existing file of that index is kept as it is. More than `max_bytes`
  // (0: no limit) is refused (ResourceExhausted). Nothing refused, or failed
  // before the rename, is left behind; a failed sync of the directory after
  // it is reported with the complete file in place.
  SaveDBResult SaveDBFrom(ioutil::Reader& r, uint64_t index, int64_t max_bytes = 0, const DBCheck& check = {});
  // The path of the database snapshot file of `index`; ErrNoDBSnapshot when
  // there is none.
  base::Result<std::string> DBFilePath(uint64_t index);

 private:
  // Writes one non-empty snapshot file.
  base::Status Save(const raft::raftpb::Snapshot& snapshot);
  base::Result<std::vector<std::string>> SnapNames();

  const std::string dir_;
  fileutil::FileSystem& fs_;
};

std::string SnapName(uint64_t term, uint64_t index);
std::string DBName(uint64_t index);

// A queue with room for one outcome of a snapshot message.
class CloseQueue {
 public:
  // Waits for the outcome: true when the message was sent completely.
  bool Wait();
  // The same, or nothing once `stop` is requested first.
  std::optional<bool> Wait(std::stop_token stop);
  // The outcome, once there is one.
  std::optional<bool> TryGet();

 private:
  friend class Message;
  void Put(bool sent);

  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<bool> sent_ GUARDED_BY(mu_);
};

// A snapshot on its way to a peer: the raft message and the database stream.
// The peer transport closes it once with CloseWithError; the store server
// learns the outcome from CloseNotify.
class Message {
 public:
  Message(raft::raftpb::Message msg, std::unique_ptr<ioutil::ReadCloser> rc, int64_t rc_size);

  raft::raftpb::Message Msg;
  // Delivers exactly the stated size, or fails.
  std::unique_ptr<ioutil::ReadCloser> ReadCloser;
  // The raft message's encoded size plus the database stream's.
  int64_t TotalSize;

  // Closes the stream; the outcome is success only when `err` is OK and the
  // stream closed cleanly (every byte read). Only the first call counts.
  void CloseWithError(const base::Status& err);
  // Shared: the transport destroys the message once it is sent, while its
  // sender may still be waiting for the outcome.
  std::shared_ptr<CloseQueue> CloseNotify() { return close_; }

 private:
  std::shared_ptr<CloseQueue> close_ = std::make_shared<CloseQueue>();
};

std::unique_ptr<Message> NewMessage(raft::raftpb::Message msg, std::unique_ptr<ioutil::ReadCloser> rc,
                                    int64_t rc_size);

}  // namespace unicorv::hoard::snap
