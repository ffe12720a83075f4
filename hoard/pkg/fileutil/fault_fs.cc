/*
 * Wraps another file system so that tests can make chosen calls fail or cut the power. Calls pass
 * through Check, which counts them and looks for a matching injected fault, before they reach the
 * real file system. Changes to file contents are logged as Undo records in the Node of their path,
 * and new or changed names in name_ops_. Syncing a file drops its Undo records, and syncing a
 * directory drops the name records made in it. Revert plays back what is left, newest first, so
 * the disk looks as it would after a power cut. One mutex guards this shared state.
 */
#include "hoard/pkg/fileutil/fault_fs.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/mutex.h"

namespace unicorv::hoard::pkg::fileutil {

using base::Result;
using base::Status;

namespace {

// Gives the spellings of a path one key: "/d/./a/" and "/d/a" both become "/d/a". It works on the
// text alone, so symbolic links are not resolved, and the size test keeps "/" whole.
std::string Normalize(const std::string& p) {
  std::string n = std::filesystem::path(p).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

// The character after the prefix must be a slash, or "/a/bc" would count as lying under "/a/b".
bool Under(const std::string& p, const std::string& dir) {
  return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
}

bool AllZero(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

// Calls on a file that was closed normally get this error too, since Close and Kill set the same
// flag.
Status PowerLost(const std::string& name) {
  return base::Unavailable("file " + name + " was lost with the power");
}

}  // namespace

// How to put back one change: the bytes at [off, off + old_len) were `old`
// (or zeros when old is empty and old_zero), and the length was old_size.
struct FaultFileSystem::Undo {
  int64_t off = 0;
  int64_t n = 0;  // bytes written by the change (0 for a length change)
  std::string old;
  // Can be less than n: writing 8 bytes at 6 into a file of 10 overwrites 4, and the other 4 go
  // away when the length returns to 10.
  int64_t old_len = 0;
  // A run of zeros is kept as its length alone, without a copy.
  bool old_zero = false;
  int64_t old_size = 0;
};

// Shared by the files open on one path and by nodes_, so a sync through one handle settles what
// another wrote, and the records outlive the handles.
struct FaultFileSystem::Node {
  std::string path;
  std::vector<Undo> undo;  // since the last sync, oldest first
};

// One open file or directory. It holds a plain pointer to its file system, which must outlive it.
// Operations check the caller's access mode where it matters, then dead_, then the injected
// faults, and then go to the real file.
class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem* fs, std::unique_ptr<File> real, std::shared_ptr<FaultFileSystem::Node> node,
            bool is_dir, bool append)
      : fs_(fs), real_(std::move(real)), node_(std::move(node)), is_dir_(is_dir), append_(append) {}

  // Leaving open_ under the mutex keeps Revert from calling Kill on a destroyed file.
  ~FaultFile() override {
    base::MutexLock l(fs_->mu_);
    fs_->open_.erase(this);
  }

  const std::string& Name() const override { return real_->Name(); }

  void set_access(bool readable, bool writable) {
    readable_ = readable;
    writable_ = writable;
  }

  Result<size_t> Read(void* buf, size_t n) override {
    // Checked here because the real file may be readable when the caller did not ask for it. A
    // refused call is neither counted nor does it use up a fault.
    if (!readable_) return base::ErrnoStatus(EBADF, "read " + Name());
    UNICORV_RETURN_IF_ERROR(Enter(FsOp::kRead));
    return real_->Read(buf, n);
  }
  Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    if (!readable_) return base::ErrnoStatus(EBADF, "pread " + Name());
    UNICORV_RETURN_IF_ERROR(Enter(FsOp::kRead));
    return real_->ReadAt(buf, n, off);
  }

  Status Write(const void* buf, size_t n) override { return DoWrite(buf, n, std::nullopt); }
  Status WriteAt(const void* buf, size_t n, int64_t off) override { return DoWrite(buf, n, off); }
  // One write call as far as faults go: a short fault keeps a prefix of the
  // joined buffers.
  Status WriteAtv(std::span<const ::iovec> bufs, int64_t off) override {
    if (!writable_) return base::ErrnoStatus(EBADF, "pwritev " + Name());
    base::MutexLock l(fs_->mu_);
    if (dead_) return PowerLost(real_->Name());
    auto fault = fs_->Check(FsOp::kWrite, node_->path);
    size_t total = 0;
    for (const ::iovec& b : bufs) total += b.iov_len;
    size_t len = total;
    if (fault) {
      // A fault without short_bytes fails the call before a byte is written.
      if (!fault->short_bytes) return fault->error;
      len = std::min(total, *fault->short_bytes);
    }
    // Trims the buffers to len: with buffers of 4 and 6 bytes and a short fault of 7, the cut
    // holds 4 and 3.
    std::vector<::iovec> cut;
    for (size_t left = len; const ::iovec& b : bufs) {
      if (left == 0) break;
      size_t n = std::min(left, b.iov_len);
      cut.push_back({b.iov_base, n});
      left -= n;
    }
    UNICORV_ASSIGN_OR_RETURN(int64_t size, real_->Size());
    // Must come before the write, while the old bytes can still be read.
    if (len > 0) fs_->RecordChange(*node_, *real_, off, static_cast<int64_t>(len), size, true);
    UNICORV_RETURN_IF_ERROR(real_->WriteAtv(cut, off));
    return fault ? fault->error : Status();
  }

  Result<int64_t> Seek(int64_t off, Whence whence) override {
    UNICORV_RETURN_IF_ERROR(Enter(FsOp::kSeek));
    return real_->Seek(off, whence);
  }

  Status Truncate(int64_t size) override {
    if (!writable_) return base::ErrnoStatus(EINVAL, "truncate " + Name());
    base::MutexLock l(fs_->mu_);
    UNICORV_RETURN_IF_ERROR(EnterLocked(FsOp::kTruncate));
    UNICORV_ASSIGN_OR_RETURN(int64_t cur, real_->Size());
    // Shrinking saves the bytes about to be lost; growing has none to save and records the old
    // length alone. An equal size needs no record.
    if (size < cur) fs_->RecordChange(*node_, *real_, size, 0, cur, false);
    if (size > cur) fs_->RecordChange(*node_, *real_, cur, 0, cur, false);
    return real_->Truncate(size);
  }

  Status Allocate(int64_t off, int64_t len, bool keep_size) override {
    if (!writable_) return base::ErrnoStatus(EBADF, "fallocate " + Name());
    base::MutexLock l(fs_->mu_);
    UNICORV_RETURN_IF_ERROR(EnterLocked(FsOp::kAllocate));
    UNICORV_ASSIGN_OR_RETURN(int64_t cur, real_->Size());
    // With keep_size, or a range inside the file, the length stays as it is and there is nothing
    // to undo. Allocating 4096 bytes from 0 in a file of 100 records the 100 to go back to.
    if (!keep_size && off + len > cur) fs_->RecordChange(*node_, *real_, cur, 0, cur, false);
    return real_->Allocate(off, len, keep_size);
  }

  Status Sync() override { return DoSync(FsOp::kSync); }
  Status DataSync() override { return DoSync(FsOp::kDataSync); }

  Result<int64_t> Size() override {
    UNICORV_RETURN_IF_ERROR(Enter(FsOp::kSize));
    return real_->Size();
  }

  Status Lock(bool wait) override {
    // Not under the mutex: a waiting lock may block for long.
    UNICORV_RETURN_IF_ERROR(Enter(FsOp::kLock));
    return real_->Lock(wait);
  }
  Status LockShared(bool wait) override {
    UNICORV_RETURN_IF_ERROR(Enter(FsOp::kLock));
    return real_->LockShared(wait);
  }

  Result<std::unique_ptr<MappedRegion>> Map(size_t len) override { return MapWith(len, {}); }
  Result<std::unique_ptr<MappedRegion>> MapWith(size_t len, const MapOptions& opts) override {
    UNICORV_RETURN_IF_ERROR(Enter(FsOp::kRead));
    return real_->MapWith(len, opts);
  }

  Status Close() override {
    base::MutexLock l(fs_->mu_);
    // A second Close, or one after the power went, succeeds without being counted.
    if (dead_) return Status();
    dead_ = true;
    auto fault = fs_->Check(FsOp::kClose, node_->path);
    // The real file is closed even when a fault is reported, so an injected error leaks no
    // descriptor. Closing is not syncing: the undo records stay in the node, and unsynced data can
    // still be lost.
    Status s = real_->Close();
    if (fault) return fault->error;
    return s;
  }

  // Called by the file system, under its mutex, when the power goes.
  void Kill() {
    dead_ = true;
    (void)real_->Close();
  }

 private:
  Status Enter(FsOp op) {
    base::MutexLock l(fs_->mu_);
    return EnterLocked(op);
  }
  // For callers that already hold the mutex and go on to change the file under it. A dead file
  // fails before Check, so its calls are not counted.
  Status EnterLocked(FsOp op) REQUIRES(fs_->mu_) {
    if (dead_) return PowerLost(real_->Name());
    if (auto f = fs_->Check(op, node_->path)) return f->error;
    return Status();
  }

  // Serves Write, with no offset, and WriteAt. A short fault writes the first short_bytes bytes
  // and then still reports its error.
  Status DoWrite(const void* buf, size_t n, std::optional<int64_t> at) {
    if (!writable_) return base::ErrnoStatus(EBADF, "write " + Name());
    base::MutexLock l(fs_->mu_);
    if (dead_) return PowerLost(real_->Name());
    auto fault = fs_->Check(FsOp::kWrite, node_->path);
    size_t len = n;
    if (fault) {
      if (!fault->short_bytes) return fault->error;
      len = std::min(n, *fault->short_bytes);
    }
    UNICORV_ASSIGN_OR_RETURN(int64_t size, real_->Size());
    int64_t off;
    if (at) {
      off = *at;
    } else if (append_) {
      off = size;
    } else {
      // Asks the real file directly, so no seek is counted. The position is needed for the undo
      // record; the plain write below uses the file's own.
      UNICORV_ASSIGN_OR_RETURN(off, real_->Seek(0, Whence::kCurrent));
    }
    if (len > 0) fs_->RecordChange(*node_, *real_, off, len, size, true);
    Status s = at ? real_->WriteAt(buf, len, off) : real_->Write(buf, len);
    if (!s.ok()) return s;
    return fault ? fault->error : Status();
  }

  Status DoSync(FsOp op) {
    base::MutexLock l(fs_->mu_);
    UNICORV_RETURN_IF_ERROR(EnterLocked(op));
    Status s = is_dir_ ? real_->Sync() : (op == FsOp::kSync ? real_->Sync() : real_->DataSync());
    // A failed sync keeps the records, so the data is still lost at a power cut.
    if (!s.ok()) return s;
    if (is_dir_) {
      fs_->DirSynced(node_->path);
    } else {
      // Settles the contents but not the name: a new file whose directory was not synced still
      // disappears in Revert.
      node_->undo.clear();
    }
    return Status();
  }

  FaultFileSystem* fs_;
  std::unique_ptr<File> real_;
  std::shared_ptr<FaultFileSystem::Node> node_;
  bool is_dir_;
  bool append_;
  // Set by Close or Kill and guarded by the file system's mutex.
  bool dead_ = false;
  bool readable_ = true;
  bool writable_ = true;
};

FaultFileSystem::FaultFileSystem(FileSystem& base) : base_(base) {}
FaultFileSystem::~FaultFileSystem() = default;

void FaultFileSystem::Inject(Fault fault) {
  base::MutexLock l(mu_);
  faults_.push_back(std::move(fault));
}

void FaultFileSystem::ClearFaults() {
  base::MutexLock l(mu_);
  faults_.clear();
}

int FaultFileSystem::Calls(FsOp op) const {
  base::MutexLock l(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// Needs the mutex. The first fault that fits the call decides, and while it has skips left it lets
// the call pass without looking at later faults. With skip 2 and times 1, two calls pass, the
// third fails and the fault is gone; with times 0 it stays until ClearFaults.
std::optional<Fault> FaultFileSystem::Check(FsOp op, const std::string& path, const std::string& path2) {
  ++calls_[op];
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op) continue;
    if (!it->path_contains.empty() && path.find(it->path_contains) == std::string::npos &&
        path2.find(it->path_contains) == std::string::npos) {
      continue;
    }
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    // Copied first, because the next line may erase the entry.
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

std::shared_ptr<FaultFileSystem::Node> FaultFileSystem::NodeFor(const std::string& path) {
  auto& n = nodes_[path];
  if (!n) {
    n = std::make_shared<Node>();
    n->path = path;
  }
  return n;
}

// Saves what a change is about to destroy, so it must run before the change. A write that starts
// at or past the end overwrites nothing, and the old length is then enough to undo it.
void FaultFileSystem::RecordChange(Node& node, File& real, int64_t off, int64_t n, int64_t size,
                                   bool is_write) {
  Undo u;
  u.off = off;
  u.n = n;
  u.old_size = size;
  // A length change that shrinks the file loses [off, size); a write
  // overwrites [off, min(off+n, size)).
  int64_t end = is_write ? std::min(off + n, size) : size;
  if (end > off) {
    std::string old(end - off, '\0');
    auto r = real.ReadAt(old.data(), old.size(), off);
    if (r.ok()) old.resize(*r);
    u.old_len = static_cast<int64_t>(old.size());
    if (AllZero(old)) {
      u.old_zero = true;
    } else {
      u.old = std::move(old);
    }
  }
  node.undo.push_back(std::move(u));
}

// Rewrites the paths of pending name records after a rename: from "/d/a" to "/d/b", "/d/a/f"
// becomes "/d/b/f". An empty from marks a creation and stays empty.
void FaultFileSystem::MovePrefix(std::vector<NameOp>::iterator begin, std::vector<NameOp>::iterator end,
                                 const std::string& from, const std::string& to) {
  auto move = [&](std::string& p) {
    if (Under(p, from)) p = to + p.substr(from.size());
  };
  for (auto it = begin; it != end; ++it) {
    move(it->dir);
    move(it->to);
    if (!it->from.empty()) move(it->from);
  }
}

void FaultFileSystem::DirSynced(const std::string& dir) {
  // Matches this very directory; names created deeper down wait for a sync of their own directory.
  std::erase_if(name_ops_, [&](const NameOp& op) { return op.dir == dir; });
}

Result<std::unique_ptr<File>> FaultFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  std::string p = Normalize(path);
  base::MutexLock l(mu_);
  if (auto f = Check(FsOp::kOpen, p)) return f->error;
  // Asked of the base file system, so it counts as no Stat call. It tells a creation, which a
  // power cut undoes, from opening an existing file.
  bool existed = base_.Stat(p).ok();
  // The real file is opened readable too, so that the bytes a write
  // overwrites can be saved for a later plug pull.
  int real_flags = (flags & ~kTruncate) | kReadWrite;
  auto opened = base_.Open(path, real_flags, mode);
  // A file that may not be opened both ways is tried again with the caller's own mode.
  if (!opened.ok() && opened.status().code() == base::Code::kPermissionDenied) {
    opened = base_.Open(path, flags & ~kTruncate, mode);
  }
  UNICORV_RETURN_IF_ERROR(opened);
  auto real = std::move(opened).value();
  auto node = NodeFor(p);
  if (!existed) name_ops_.push_back({DirName(p), "", p});
  if ((flags & kTruncate) && existed) {
    UNICORV_ASSIGN_OR_RETURN(int64_t size, real->Size());
    if (size > 0) {
      // Offset 0 as a length change saves the whole old file.
      RecordChange(*node, *real, 0, 0, size, false);
      UNICORV_RETURN_IF_ERROR(real->Truncate(0));
    }
  }
  auto f = std::make_unique<FaultFile>(this, std::move(real), node, false, (flags & kAppend) != 0);
  // The caller's access mode still holds for its calls.
  f->set_access((flags & kReadWrite) != kWriteOnly, (flags & kReadWrite) != kReadOnly);
  open_.insert(f.get());
  return std::unique_ptr<File>(std::move(f));
}

Result<std::unique_ptr<File>> FaultFileSystem::OpenDir(const std::string& path) {
  std::string p = Normalize(path);
  base::MutexLock l(mu_);
  if (auto f = Check(FsOp::kOpen, p)) return f->error;
  UNICORV_ASSIGN_OR_RETURN(auto real, base_.OpenDir(path));
  // Not entered in nodes_, since a directory has no bytes to restore. The path serves fault
  // matching and DirSynced.
  auto node = std::make_shared<Node>();
  node->path = p;
  auto f = std::make_unique<FaultFile>(this, std::move(real), node, true, false);
  open_.insert(f.get());
  return std::unique_ptr<File>(std::move(f));
}

Result<std::unique_ptr<File>> FaultFileSystem::CreateTemp(const std::string& dir, std::string_view prefix) {
  base::MutexLock l(mu_);
  // The final name is not known yet, so faults are matched against the directory.
  if (auto f = Check(FsOp::kOpen, Normalize(dir))) return f->error;
  UNICORV_ASSIGN_OR_RETURN(auto real, base_.CreateTemp(dir, prefix));
  std::string p = Normalize(real->Name());
  auto node = NodeFor(p);
  name_ops_.push_back({DirName(p), "", p});
  auto f = std::make_unique<FaultFile>(this, std::move(real), node, false, false);
  open_.insert(f.get());
  return std::unique_ptr<File>(std::move(f));
}

Status FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  std::string f = Normalize(from), t = Normalize(to);
  base::MutexLock l(mu_);
  if (auto fault = Check(FsOp::kRename, f, t)) return fault->error;
  UNICORV_RETURN_IF_ERROR(base_.Rename(from, to));
  // Move the node of the file, and of everything below it for a directory.
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    const std::string& k = it->first;
    if (k == f || (k.size() > f.size() && k.compare(0, f.size(), f) == 0 && k[f.size()] == '/')) {
      std::string nk = t + k.substr(f.size());
      // Open files share this node, so later faults match them by the new name.
      it->second->path = nk;
      moved.emplace_back(nk, it->second);
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  // Inserted after the walk, so the loop does not add to the map it is going through. A node
  // already at the target name is replaced, as its file was.
  for (auto& [k, n] : moved) nodes_[k] = n;
  // Pending names inside a renamed directory move with it.
  MovePrefix(name_ops_.begin(), name_ops_.end(), f, t);
  // Added after MovePrefix, which would otherwise turn this record's own from into the new name.
  // It is filed under the target's directory, whose sync settles the rename.
  name_ops_.push_back({DirName(t), f, t});
  return Status();
}

Status FaultFileSystem::Remove(const std::string& path) {
  std::string p = Normalize(path);
  base::MutexLock l(mu_);
  if (auto f = Check(FsOp::kRemove, p)) return f->error;
  UNICORV_RETURN_IF_ERROR(base_.Remove(path));
  // Removals are not logged: a power cut does not bring the file back, and its undo records go
  // with the node.
  nodes_.erase(p);
  return Status();
}

Status FaultFileSystem::RemoveAll(const std::string& path) {
  std::string p = Normalize(path);
  base::MutexLock l(mu_);
  if (auto f = Check(FsOp::kRemove, p)) return f->error;
  UNICORV_RETURN_IF_ERROR(base_.RemoveAll(path));
  std::erase_if(nodes_, [&](const auto& kv) {
    const std::string& k = kv.first;
    return k == p || (k.size() > p.size() && k.compare(0, p.size(), p) == 0 && k[p.size()] == '/');
  });
  return Status();
}

Status FaultFileSystem::MkdirAll(const std::string& path, mode_t mode) {
  base::MutexLock l(mu_);
  if (auto f = Check(FsOp::kMkdir, Normalize(path))) return f->error;
  // No name record is made, so new directories survive a power cut.
  return base_.MkdirAll(path, mode);
}

Result<std::vector<std::string>> FaultFileSystem::ListDir(const std::string& path) {
  base::MutexLock l(mu_);
  if (auto f = Check(FsOp::kListDir, Normalize(path))) return f->error;
  return base_.ListDir(path);
}

Result<FileInfo> FaultFileSystem::Stat(const std::string& path) {
  base::MutexLock l(mu_);
  if (auto f = Check(FsOp::kStat, Normalize(path))) return f->error;
  return base_.Stat(path);
}

void FaultFileSystem::PullThePlug() {
  base::MutexLock l(mu_);
  Revert(std::nullopt);
}

// The first `keep` unsynced bytes of this file survive, counted in the order they were written;
// other files lose their unsynced changes whole.
void FaultFileSystem::PullThePlugKeeping(const std::string& path, size_t keep) {
  base::MutexLock l(mu_);
  Revert(Tear{Normalize(path), false, static_cast<int64_t>(keep)});
}

// Here the bound is a position in the file, not an amount written.
void FaultFileSystem::PullThePlugTornAt(const std::string& path, int64_t offset) {
  base::MutexLock l(mu_);
  Revert(Tear{Normalize(path), true, offset});
}

// Needs the mutex. Files are killed first, then contents are restored, then names. Contents come
// before names because nodes_ is keyed by the current names, under which the files must still be
// found.
void FaultFileSystem::Revert(std::optional<Tear> keep) {
  for (FaultFile* f : open_) f->Kill();

  auto apply = [](File& real, const Undo& u, int64_t kept) {
    // Bytes [u.off, u.off + kept) of the change survive.
    int64_t from = u.off + kept;
    int64_t old_end = u.off + u.old_len;
    if (from < old_end) {
      if (u.old_zero) {
        std::string zeros(old_end - from, '\0');
        (void)real.WriteAt(zeros.data(), zeros.size(), from);
      } else {
        (void)real.WriteAt(u.old.data() + kept, old_end - from, from);
      }
    }
    (void)real.Truncate(std::max(u.old_size, kept > 0 ? u.off + kept : u.old_size));
  };

  for (auto& [path, node] : nodes_) {
    if (node->undo.empty()) continue;
    auto real = base_.Open(path, kWriteOnly, 0600);
    if (!real.ok()) continue;
    if (keep && keep->path == path && keep->below_offset) {
      // Every unsynced byte below the offset reached the disk, none above.
      for (size_t i = node->undo.size(); i-- > 0;) {
        const Undo& u = node->undo[i];
        if (u.n == 0) {
          // A length change has no bytes to split, so it is undone whole if it began at or beyond
          // the offset, and otherwise stays.
          if (keep->value <= u.off) apply(**real, u, 0);
          continue;
        }
        // For 50 bytes written at 100, an offset of 120 keeps 20, one of 90 keeps none and one of
        // 200 keeps all 50.
        apply(**real, u, std::clamp<int64_t>(keep->value - u.off, 0, u.n));
      }
      (void)(*real)->Close();
      continue;
    }
    size_t split = 0;        // undo[0, split) survive whole
    int64_t partial = 0;     // bytes of undo[split] that survive
    if (keep && keep->path == path) {
      size_t budget = static_cast<size_t>(keep->value);
      // Spends the budget on the oldest changes first. With writes of 10, 20 and 30 bytes and 15
      // to keep, the first survives whole, split is 1 and partial is 5. A length change costs
      // nothing but needs some budget left, so one that follows the last kept byte is undone.
      while (split < node->undo.size()) {
        const Undo& u = node->undo[split];
        if (static_cast<size_t>(u.n) > budget || (u.n == 0 && budget == 0)) break;
        budget -= u.n;
        ++split;
      }
      if (split < node->undo.size()) partial = std::min<int64_t>(budget, node->undo[split].n);
    }
    // Newest first, so each record meets the file as its change left it; the record at split comes
    // last and keeps its partial bytes.
    for (size_t i = node->undo.size(); i-- > split;) {
      apply(**real, node->undo[i], i == split ? partial : 0);
    }
    (void)(*real)->Close();
  }

  // Undo unsynced creations and renames, newest first.
  for (size_t i = name_ops_.size(); i-- > 0;) {
    NameOp op = name_ops_[i];
    if (op.from.empty()) {
      (void)base_.RemoveAll(op.to);
    } else {
      (void)base_.Rename(op.to, op.from);
      // Older records were rewritten when this rename happened, so they are turned back before
      // their turn. For a file created as "a" and renamed to "b", the creation record names "b"
      // until here and "a" afterwards, which is the name to remove.
      MovePrefix(name_ops_.begin(), name_ops_.begin() + i, op.to, op.from);
    }
  }
  // What is on disk now counts as synced. Killed files may still be destroyed later; erasing them
  // from the empty open_ does nothing.
  name_ops_.clear();
  nodes_.clear();
  open_.clear();
}

}  // namespace unicorv::hoard::pkg::fileutil
