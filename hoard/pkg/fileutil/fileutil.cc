#include "hoard/pkg/fileutil/fileutil.h"

#include <algorithm>

#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/strings/quote.h"

namespace unicorv::hoard::pkg::fileutil {

using base::Result;
using base::Status;

Result<std::unique_ptr<File>> OpenDir(FileSystem& fs, const std::string& dir) { return fs.OpenDir(dir); }

Status IsDirWriteable(FileSystem& fs, const std::string& dir) {
  std::string f = JoinPath(dir, ".touch");
  {
    UNICORV_ASSIGN_OR_RETURN(auto file, fs.Open(f, kWriteOnly | kCreate | kTruncate, kPrivateFileMode));
    UNICORV_RETURN_IF_ERROR(file->Close());
  }
  return fs.Remove(f);
}

Result<std::vector<std::string>> ReadDir(FileSystem& fs, const std::string& dir) {
  UNICORV_ASSIGN_OR_RETURN(auto names, fs.ListDir(dir));
  std::sort(names.begin(), names.end());
  return names;
}

Status TouchDirAll(FileSystem& fs, const std::string& dir) {
  UNICORV_RETURN_IF_ERROR(fs.MkdirAll(dir, kPrivateDirMode));
  return IsDirWriteable(fs, dir);
}

Status CreateDirAll(FileSystem& fs, const std::string& dir) {
  UNICORV_RETURN_IF_ERROR(TouchDirAll(fs, dir));
  UNICORV_ASSIGN_OR_RETURN(auto names, ReadDir(fs, dir));
  if (!names.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) list += ' ';
      list += base::strings::Quote(names[i]);
    }
    list += ']';
    return base::AlreadyExists("expected " + base::strings::Quote(dir) + " to be empty, got " + list);
  }
  return Status();
}

bool Exist(FileSystem& fs, const std::string& path) { return fs.Stat(path).ok(); }

namespace {
Result<LockedFile> OpenLocked(FileSystem& fs, const std::string& path, int flags, mode_t mode, bool wait) {
  UNICORV_ASSIGN_OR_RETURN(auto f, fs.Open(path, flags, mode));
  Status s = f->Lock(wait);
  if (!s.ok()) {
    (void)f->Close();
    return s;
  }
  return f;
}
}  // namespace

Result<LockedFile> TryLockFile(FileSystem& fs, const std::string& path, int flags, mode_t mode) {
  return OpenLocked(fs, path, flags, mode, false);
}

Result<LockedFile> LockFile(FileSystem& fs, const std::string& path, int flags, mode_t mode) {
  return OpenLocked(fs, path, flags, mode, true);
}

namespace {
// Where fallocate is unsupported or interrupted: set the length; the new part
// is a hole that reads as zeros. Truncation leaves the offset where it was.
Status PreallocExtendTrunc(File& f, int64_t before, int64_t size) {
  if (before >= size) return Status();
  return f.Truncate(size);
}

// Reserves the blocks and raises the length to `size` where it is shorter.
Status PreallocExtend(File& f, int64_t size) {
  UNICORV_ASSIGN_OR_RETURN(int64_t before, f.Size());
  Status s = f.Allocate(0, size, /*keep_size=*/false);
  if (s.code() == base::Code::kResourceExhausted) {
    // A disk too full to reserve it all: the file grows as it is written,
    // and whatever part fallocate took before giving up is given back.
    base::LogWarning("cannot reserve {} bytes for {} ({}); it grows as written instead", size, f.Name(),
                     s.message());
    return f.Truncate(before);
  }
  if (s.code() != base::Code::kUnimplemented && s.code() != base::Code::kUnavailable) return s;
  return PreallocExtendTrunc(f, before, size);
}

// Reserves the blocks and keeps the length; a file system without the call
// is left as it is.
Status PreallocFixed(File& f, int64_t size) {
  Status s = f.Allocate(0, size, /*keep_size=*/true);
  if (s.code() == base::Code::kUnimplemented) return Status();
  return s;
}
}  // namespace

Status Preallocate(File& f, int64_t size, bool extend) {
  if (size == 0) return Status();  // fallocate refuses a zero length
  return extend ? PreallocExtend(f, size) : PreallocFixed(f, size);
}

Status ZeroToEnd(File& f) {
  UNICORV_ASSIGN_OR_RETURN(int64_t off, f.Seek(0, Whence::kCurrent));
  UNICORV_ASSIGN_OR_RETURN(int64_t end, f.Seek(0, Whence::kEnd));
  UNICORV_RETURN_IF_ERROR(f.Truncate(off));
  UNICORV_RETURN_IF_ERROR(Preallocate(f, end, true));
  UNICORV_ASSIGN_OR_RETURN(int64_t back, f.Seek(off, Whence::kSet));
  (void)back;
  return Status();
}

Status Fsync(File& f) { return f.Sync(); }
Status Fdatasync(File& f) { return f.DataSync(); }

Purger::Purger(FileSystem& fs, std::string dir, std::string suffix, unsigned max,
               std::chrono::milliseconds interval, std::function<void(const base::Status&)> on_error)
    : fs_(fs), dir_(std::move(dir)), suffix_(std::move(suffix)), max_(max), interval_(interval),
      on_error_(std::move(on_error)) {}

Purger::~Purger() { Stop(); }

void Purger::Start() {
  task_ = std::make_unique<wait::Periodic>([this](std::stop_token) { return Run(); },
                                           wait::Periodic::Options{.period = interval_});
}

void Purger::Stop() {
  if (!task_) return;
  task_.reset();
  // A started task has made its first pass by the time it is stopped, as
  // when it had a thread of its own: a stop right after the start makes it
  // here if the pool had not yet begun it.
  if (!ran_.load()) (void)Run();
}

std::optional<Status> Purger::Error() const {
  base::MutexLock l(mu_);
  return error_;
}

Status Purger::Pass() {
  base::MutexLock pass(pass_mu_);
  UNICORV_ASSIGN_OR_RETURN(auto all, ReadDir(fs_, dir_));
  std::vector<std::string> names;
  for (auto& n : all) {
    if (n.size() >= suffix_.size() && n.compare(n.size() - suffix_.size(), suffix_.size(), suffix_) == 0) {
      names.push_back(std::move(n));
    }
  }
  size_t i = 0;
  while (names.size() - i > max_) {
    std::string path = JoinPath(dir_, names[i]);
    auto locked = TryLockFile(fs_, path, kWriteOnly, kPrivateFileMode);
    if (!locked.ok()) break;  // still in use (a held log segment): next pass
    UNICORV_RETURN_IF_ERROR(fs_.Remove(path));
    Status s = (*locked)->Close();
    if (!s.ok()) {
      base::LogError("error unlocking {} when purging file ({})", path, s.message());
      return s;
    }
    base::LogInfo("purged file {} successfully", path);
    ++i;
  }
  return Status();
}

bool Purger::Run() {
  ran_ = true;
  Status s = Pass();
  if (s.ok()) return true;
  {
    base::MutexLock l(mu_);
    error_ = s;
  }
  if (on_error_) on_error_(s);
  return false;
}

std::unique_ptr<Purger> PurgeFile(FileSystem& fs, const std::string& dir, const std::string& suffix,
                                  unsigned max, std::chrono::milliseconds interval,
                                  std::function<void(const base::Status&)> on_error) {
  auto p = std::make_unique<Purger>(fs, dir, suffix, max, interval, std::move(on_error));
  p->Start();
  return p;
}

}  // namespace unicorv::hoard::pkg::fileutil
