// FaultFileSystem: a FileSystem for tests that forwards to a real one (by
// default the POSIX one, over a test's temporary directory) and can
//   - fail a chosen call (by kind of call, path and how many calls to let
//     through first), optionally letting a write reach the file in part first
//     (a short write);
//   - pull the plug: every byte written since its file's last Sync/DataSync is
//     dropped, every file creation and rename since its directory's last Sync
//     is undone, and every open handle dies (its calls fail, its lock goes);
//     PullThePlugKeeping lets the first bytes of one file's unsynced writes
//     survive, in write order, to imitate a write torn at a sector boundary.
// After a plug the test reopens its store through this (or any) FileSystem
// and sees what a machine would see after a power loss.
//
// What is modelled: data written by Write/WriteAt/WriteAtv, length changes by
// Truncate/Allocate/kTruncate opens, creations (Open with kCreate of a missing
// file, CreateTemp) and renames. Removals and directory creation count as
// durable at once. Memory use grows with the unsynced bytes overwritten.
//
// Thread safety: all calls may come from any thread. REQUIRES: the
// FaultFileSystem outlives every File it opened.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "hoard/pkg/fileutil/fs.h"

namespace unicorv::hoard::pkg::fileutil {

enum class FsOp {
  kOpen, kRead, kWrite, kSeek, kTruncate, kAllocate, kSync, kDataSync, kSize, kLock,
  kClose, kRename, kRemove, kMkdir, kListDir, kStat,
};

struct Fault {
  FsOp op = FsOp::kWrite;
  // Only calls on a path containing this text match; empty matches all. For
  // a rename the source and target paths are both tested.
  std::string path_contains;
  // Matching calls let through before the first failure.
  int skip = 0;
  // Failures to give; -1 fails every later matching call.
  int times = 1;
  base::Status error = base::DataLoss("injected I/O error");
  // kWrite only: this many bytes of the write reach the file before the error.
  std::optional<size_t> short_bytes;
};

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& base = DefaultFileSystem());
  ~FaultFileSystem() override;

  void Inject(Fault fault);
  void ClearFaults();
  // Calls of one kind made so far (failed ones included).
  int Calls(FsOp op) const;

  // Simulated power loss, as described above. Faults stay armed.
  void PullThePlug();
  // As PullThePlug, but the first `keep` bytes written (unsynced) to `path`
  // survive; later writes to it and the rest of the write that crosses `keep`
  // are dropped.
  void PullThePlugKeeping(const std::string& path, size_t keep);
  // As PullThePlug, but the unsynced bytes of `path` below file offset
  // `offset` survive (and none at or above it): a write torn at a sector
  // boundary, since a disk writes a request's sectors in order.
  void PullThePlugTornAt(const std::string& path, int64_t offset);

  base::Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override;
  base::Result<std::unique_ptr<File>> OpenDir(const std::string& path) override;
  base::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir,
                                                 std::string_view prefix) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Status Remove(const std::string& path) override;
  base::Status RemoveAll(const std::string& path) override;
  base::Status MkdirAll(const std::string& path, mode_t mode) override;
  base::Result<std::vector<std::string>> ListDir(const std::string& path) override;
  base::Result<FileInfo> Stat(const std::string& path) override;

 private:
  friend class FaultFile;
  struct Undo;
  struct Node;
  struct NameOp {
    std::string dir;   // the directory whose Sync makes it durable
    std::string from;  // empty for a creation
    std::string to;
  };

  // Returns the armed fault for this call, if any, and counts the call.
  std::optional<Fault> Check(FsOp op, const std::string& path, const std::string& path2 = {}) REQUIRES(mu_);
  std::shared_ptr<Node> NodeFor(const std::string& path) REQUIRES(mu_);
  // Records how to undo a change of [off, off+n) of a file whose length is
  // `size`; reads the bytes about to be overwritten.
  void RecordChange(Node& node, File& real, int64_t off, int64_t n, int64_t size, bool is_write);
  void DirSynced(const std::string& dir) REQUIRES(mu_);
  // Rewrites the paths of pending name changes below `from` to below `to`.
  static void MovePrefix(std::vector<NameOp>::iterator begin, std::vector<NameOp>::iterator end,
                         const std::string& from, const std::string& to);
  struct Tear {
    std::string path;
    bool below_offset;  // else: a prefix of the unsynced bytes in write order
    int64_t value;
  };
  void Revert(std::optional<Tear> keep) REQUIRES(mu_);

  FileSystem& base_;
  mutable base::Mutex mu_;
  std::vector<Fault> faults_ GUARDED_BY(mu_);
  std::map<FsOp, int> calls_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Node>> nodes_ GUARDED_BY(mu_);
  std::vector<NameOp> name_ops_ GUARDED_BY(mu_);
  std::set<class FaultFile*> open_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::pkg::fileutil
