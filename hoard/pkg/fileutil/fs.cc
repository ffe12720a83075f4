/*
 * Implements the file-system seam with Linux system calls. DefaultFileSystem hands out one shared
 * PosixFileSystem, whose opening calls wrap a descriptor in a PosixFile that owns it until Close.
 * Failed calls become a Status naming the operation and the path, and reads and writes cut off by
 * a signal are retried. All files share lock_kind, so the whole process settles on one sort of
 * lock. The File methods at the end are defaults for implementations that offer only the basic
 * calls.
 */
#include "hoard/pkg/fileutil/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

namespace unicorv::hoard::pkg::fileutil {
namespace {

using base::ErrnoStatus;
using base::Result;
using base::Status;

// Lock kind, chosen at the first lock call and fixed afterwards: 0 unknown,
// 1 open-file-description locks, 2 flock (kernels without OFD locks).
std::atomic<int> lock_kind{0};

int OsFlags(int flags) {
  // Close-on-exec keeps a program started by this process from inheriting the descriptor, and with
  // it a share in the file's lock.
  int f = O_CLOEXEC;
  // kReadWrite is 0x3, both access bits, so it serves as the mask. For kWriteOnly | kCreate (0x6)
  // the masked value is 0x2, giving O_WRONLY, and O_CREAT is added below.
  switch (flags & kReadWrite) {
    case kReadOnly: f |= O_RDONLY; break;
    case kWriteOnly: f |= O_WRONLY; break;
    default: f |= O_RDWR; break;
  }
  if (flags & kCreate) f |= O_CREAT;
  if (flags & kTruncate) f |= O_TRUNC;
  if (flags & kExclusive) f |= O_EXCL;
  if (flags & kAppend) f |= O_APPEND;
  return f;
}

// Owns one mapping and unmaps it on destruction. It keeps no link to the PosixFile, so it may
// outlive the handle; n_ must be the length that was mapped.
class PosixRegion final : public MappedRegion {
 public:
  PosixRegion(void* p, size_t n) : p_(p), n_(n) {}
  ~PosixRegion() override { munmap(p_, n_); }
  const char* data() const override { return static_cast<const char*>(p_); }
  size_t size() const override { return n_; }

 private:
  void* p_;
  size_t n_;
};

// Owns the descriptor; fd_ is -1 once closed, and operations then return Closed(). fd_ and locked_
// are plain members, so Close must not run alongside another call on the same object.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixFile() override { (void)Close(); }

  const std::string& Name() const override { return name_; }

  Result<size_t> Read(void* buf, size_t n) override {
    if (fd_ < 0) return Closed();
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      // A short count goes back as it is, unlike in ReadAt, so a caller that needs all n bytes
      // must loop until it sees 0.
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return ErrnoStatus(errno, "read " + name_);
    }
  }

  Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    if (fd_ < 0) return Closed();
    size_t done = 0;
    // pread may return less than asked before the end of the file, so the loop goes on until n
    // bytes or a zero read. Asking for 100 bytes of a 60-byte file reads 60, then 0, and returns
    // 60.
    while (done < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, off + done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(errno, "pread " + name_);
      }
      if (r == 0) break;
      done += r;
    }
    return done;
  }

  Status Write(const void* buf, size_t n) override {
    if (fd_ < 0) return Closed();
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t r = ::write(fd_, p, n);
      if (r < 0) {
        // A call that fails with EINTR has written nothing, so p and n still describe exactly what
        // is left.
        if (errno == EINTR) continue;
        return ErrnoStatus(errno, "write " + name_);
      }
      p += r;
      n -= r;
    }
    return Status();
  }

  Status WriteAt(const void* buf, size_t n, int64_t off) override {
    if (fd_ < 0) return Closed();
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t r = ::pwrite(fd_, p, n, off);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(errno, "pwrite " + name_);
      }
      p += r;
      n -= r;
      // The offset moves with the pointer: after 60 of 100 bytes at offset 0, the next call writes
      // 40 bytes at 60.
      off += r;
    }
    return Status();
  }
  Status WriteAtv(std::span<const ::iovec> bufs, int64_t off) override {
    if (fd_ < 0) return Closed();
    // A private copy: short writes advance into the slices.
    std::vector<::iovec> v(bufs.begin(), bufs.end());
    size_t first = 0;
    while (first < v.size()) {
      // Skipping empty slices here means that each pwritev has at least one byte to write; a call
      // with nothing but empty slices would return 0 and the loop would not advance.
      if (v[first].iov_len == 0) {
        ++first;
        continue;
      }
      // The kernel rejects more than IOV_MAX slices in a call, so longer lists go out in batches.
      int cnt = static_cast<int>(std::min<size_t>(v.size() - first, IOV_MAX));
      ssize_t r = ::pwritev(fd_, v.data() + first, cnt, off);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(errno, "pwritev " + name_);
      }
      off += r;
      size_t left = static_cast<size_t>(r);
      // Charges the written bytes to the slices in order. With slices of 4, 0 and 6 bytes and r =
      // 7, the first is used up, the empty one is stepped over, and the third keeps its last 3
      // bytes for the next call. r never exceeds what was offered, so first stays in range while
      // bytes are left.
      while (left > 0) {
        size_t n = std::min(left, v[first].iov_len);
        v[first].iov_base = static_cast<char*>(v[first].iov_base) + n;
        v[first].iov_len -= n;
        left -= n;
        if (v[first].iov_len == 0) ++first;
      }
    }
    return Status();
  }

  Result<int64_t> Seek(int64_t off, Whence whence) override {
    if (fd_ < 0) return Closed();
    int w = whence == Whence::kSet ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(fd_, off, w);
    if (r < 0) return ErrnoStatus(errno, "seek " + name_);
    return static_cast<int64_t>(r);
  }

  Status Truncate(int64_t size) override {
    if (fd_ < 0) return Closed();
    if (::ftruncate(fd_, size) != 0) return ErrnoStatus(errno, "truncate " + name_);
    return Status();
  }

  Status Allocate(int64_t off, int64_t len, bool keep_size) override {
    if (fd_ < 0) return Closed();
    // An interrupted call is reported, not retried; the caller decides whether it can do without
    // the reservation.
    if (::fallocate(fd_, keep_size ? FALLOC_FL_KEEP_SIZE : 0, off, len) != 0) {
      // Saved at once, because building the message strings may change errno.
      int e = errno;
      if (e == EOPNOTSUPP) return Status(base::Code::kUnimplemented, "fallocate " + name_ + ": not supported");
      Status s = ErrnoStatus(e, "fallocate " + name_);
      // Out of space means a full disk or quota, which callers answer by
      // growing the file as it is written; a lack of kernel memory is a
      // plain failure.
      if (e == ENOMEM) return Status(base::Code::kInternal, s.message());
      return s;
    }
    return Status();
  }

  Status Sync() override {
    if (fd_ < 0) return Closed();
    if (::fsync(fd_) != 0) return ErrnoStatus(errno, "fsync " + name_);
    return Status();
  }

  Status DataSync() override {
    if (fd_ < 0) return Closed();
    if (::fdatasync(fd_) != 0) return ErrnoStatus(errno, "fdatasync " + name_);
    return Status();
  }

  Result<int64_t> Size() override {
    if (fd_ < 0) return Closed();
    struct stat st;
    // Asks the descriptor, not the path, so the answer still concerns this file after a rename or
    // removal.
    if (::fstat(fd_, &st) != 0) return ErrnoStatus(errno, "stat " + name_);
    return static_cast<int64_t>(st.st_size);
  }

  Status Lock(bool wait) override { return TakeLock(false, wait); }
  Status LockShared(bool wait) override { return TakeLock(true, wait); }

  Result<std::unique_ptr<MappedRegion>> Map(size_t len) override { return MapWith(len, {}); }
  Result<std::unique_ptr<MappedRegion>> MapWith(size_t len, const MapOptions& opts) override {
    if (fd_ < 0) return Closed();
    // The mapping is shared, so later writes to the file show through the region. len may pass the
    // end of the file, but touching a page wholly beyond it raises SIGBUS.
    int flags = MAP_SHARED | (opts.populate ? MAP_POPULATE : 0) | opts.flags;
    void* p = ::mmap(nullptr, len, PROT_READ, flags, fd_, 0);
    // mmap signals failure with MAP_FAILED, which is not a null pointer.
    if (p == MAP_FAILED) return ErrnoStatus(errno, "mmap " + name_);
    return std::unique_ptr<MappedRegion>(std::make_unique<PosixRegion>(p, len));
  }

  Status Close() override {
    if (fd_ < 0) return Status();
    int fd = fd_;
    // Cleared before anything can fail: Linux frees the descriptor even when close reports an
    // error, and a second close could hit an unrelated file that has since received the same
    // number.
    fd_ = -1;
    Status unlocked;
    if (locked_) {
      // A live mapping keeps the open file description, and with it the
      // lock, past close(2); drop the lock explicitly so Close keeps its word.
      locked_ = false;
      // A failed unlock does not stop the close; its status is returned only if close itself
      // succeeds.
      unlocked = Unlock(fd);
    }
    if (::close(fd) != 0) return ErrnoStatus(errno, "close " + name_);
    return unlocked;
  }

 private:
  Status Closed() const { return base::FailedPrecondition("file " + name_ + " is closed"); }

  // Takes or converts the whole-file lock. It tries open-file-description locks unless the process
  // has already settled on flock, and records the kind that worked so that Unlock releases the
  // same one.
  Status TakeLock(bool shared, bool wait) {
    if (fd_ < 0) return Closed();
    int kind = lock_kind.load(std::memory_order_acquire);
    if (kind != 2) {
      // Zeroed l_start and l_len cover the file from its start to its end however far it grows,
      // and open-file-description locks require l_pid to be 0.
      struct flock fl = {};
      fl.l_type = shared ? F_RDLCK : F_WRLCK;
      fl.l_whence = SEEK_SET;
      for (;;) {
        if (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) {
          lock_kind.store(1, std::memory_order_release);
          locked_ = true;
          return Status();
        }
        int e = errno;
        if (e == EINTR && wait) continue;
        // EINVAL means a missing feature only while the kind is undecided; once such a lock has
        // worked, it is a real error and is returned below.
        if (e == EINVAL && kind == 0) break;  // no OFD locks in this kernel
        // POSIX allows either code for a lock held elsewhere.
        if (!wait && (e == EAGAIN || e == EACCES)) return ErrLocked();
        return ErrnoStatus(e, "lock " + name_);
      }
      // Recorded for the whole process, because the two kinds do not exclude each other on a local
      // file system: files locked in different ways would miss the conflict.
      lock_kind.store(2, std::memory_order_release);
    }
    for (;;) {
      if (::flock(fd_, (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB)) == 0) {
        locked_ = true;
        return Status();
      }
      int e = errno;
      if (e == EINTR && wait) continue;
      if (!wait && e == EWOULDBLOCK) return ErrLocked();
      return ErrnoStatus(e, "flock " + name_);
    }
  }

  // Takes the descriptor as an argument because Close has already set fd_ to -1.
  Status Unlock(int fd) const {
    if (lock_kind.load(std::memory_order_acquire) == 1) {
      struct flock fl = {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return ErrnoStatus(errno, "unlock " + name_);
      return Status();
    }
    if (::flock(fd, LOCK_UN) != 0) return ErrnoStatus(errno, "unlock " + name_);
    return Status();
  }

  int fd_;
  std::string name_;
  // Set only after a lock succeeds, so Close makes no unlock call for a handle that never held
  // one.
  bool locked_ = false;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override {
    int fd;
    do {
      fd = ::open(path.c_str(), OsFlags(flags), mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrnoStatus(errno, "open " + path);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
  }

  Result<std::unique_ptr<File>> OpenDir(const std::string& path) override {
    // O_DIRECTORY makes the open fail when the path is not a directory.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoStatus(errno, "open " + path);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
  }

  Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view prefix) override {
    // One generator per thread needs no mutex; each is seeded separately, so threads are unlikely
    // to draw the same names.
    thread_local std::minstd_rand rng{std::random_device{}()};  // small: every thread carries it
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string path = JoinPath(dir, std::string(prefix) + std::to_string(rng() % 10000000000ULL));
      // O_EXCL makes creation itself the test for a free name, so two processes drawing the same
      // number cannot both get the file.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
      // Only a taken name is worth another draw; an error such as a missing directory would come
      // back each time.
      if (errno != EEXIST) return ErrnoStatus(errno, "open " + path);
    }
    return base::AlreadyExists("no free temporary name in " + dir);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoStatus(errno, "rename " + from + " " + to);
    return Status();
  }

  Status Remove(const std::string& path) override {
    if (::remove(path.c_str()) != 0) return ErrnoStatus(errno, "remove " + path);
    return Status();
  }

  Status RemoveAll(const std::string& path) override {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, and a missing path
    // leaves ec clear.
    std::filesystem::remove_all(path, ec);
    if (ec) return ErrnoStatus(ec.value(), "remove " + path);
    return Status();
  }

  Status MkdirAll(const std::string& path, mode_t mode) override {
    if (path.empty()) return base::InvalidArgument("mkdir: empty path");
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one. An existing directory
    // keeps its mode.
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Status();
      return ErrnoStatus(ENOTDIR, "mkdir " + path);
    }
    std::string parent = DirName(path);
    // Parents are made first: for a/b/c with only a present, the recursion stops at a, then
    // creates a/b and a/b/c. The root and the current directory end the climb.
    if (parent != path && parent != "." && parent != "/") {
      UNICORV_RETURN_IF_ERROR(MkdirAll(parent, mode));
    }
    // EEXIST is accepted because another process may create the directory between the stat and
    // this call.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoStatus(errno, "mkdir " + path);
    return Status();
  }

  Result<std::vector<std::string>> ListDir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return ErrnoStatus(errno, "open " + path);
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on error; only an errno cleared beforehand tells
      // them apart.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        // Kept before closedir, which may overwrite errno.
        int err = errno;
        ::closedir(d);
        if (err != 0) return ErrnoStatus(err, "readdir " + path);
        return names;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      // Copies the name, since the next readdir may reuse the entry's memory.
      names.emplace_back(n);
    }
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrnoStatus(errno, "stat " + path);
    return FileInfo{static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode), st.st_mode & 07777};
  }
};

}  // namespace

Status File::WriteAtv(std::span<const ::iovec> bufs, int64_t off) {
  for (const ::iovec& b : bufs) {
    // Buffers of 3 and 4 bytes from offset 5 go to 5 and 8. The first failure stops the loop and
    // leaves the earlier buffers written.
    UNICORV_RETURN_IF_ERROR(WriteAt(b.iov_base, b.iov_len, off));
    off += static_cast<int64_t>(b.iov_len);
  }
  return Status();
}

Status File::LockShared(bool) {
  return base::Unimplemented("shared lock not offered by file " + Name());
}

// Calls Map, while PosixFile's Map calls MapWith. An implementation whose Map forwards to MapWith
// must therefore override MapWith too, or the two would call each other without end.
Result<std::unique_ptr<MappedRegion>> File::MapWith(size_t len, const MapOptions&) { return Map(len); }

bool IsLocked(const Status& s) { return base::Is(s, kErrLocked); }

FileSystem& DefaultFileSystem() {
  // Allocated once and never deleted, so it stays usable by static destructors at exit; the
  // language makes the first call thread-safe.
  static PosixFileSystem* fs = new PosixFileSystem();
  return *fs;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // An empty directory yields the bare name; adding a slash would turn a relative path into one at
  // the root.
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/a" the parent is the root; the substring below would be empty.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  // Trailing slashes are already gone, so "a/b/" gives "b"; "/" alone gives an empty string.
  return std::string(path.substr(slash + 1));
}

}  // namespace unicorv::hoard::pkg::fileutil
