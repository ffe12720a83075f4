// The file-system seam of the store: every file call of the write-ahead log,
// the snapshot files and the B+tree database file goes through `FileSystem`
// and `File`, so a test can swap in `FaultFileSystem` (fault_fs.h) to fail one
// chosen call, cut a write short, or pull the plug and lose every byte that
// was not synced.
//
// Results: every call returns base::Status / base::Result; operating-system
// failures carry errno's text (base::ErrnoStatus) and its canonical code.
// Two conditions have values of their own because callers act on them:
//   - a lock held by another open file description: ErrLocked();
//   - fallocate not supported by the file system: code kUnimplemented.
//
// Thread safety: a FileSystem may be used from any thread. A File may be used
// from several threads for ReadAt / WriteAt; calls that use the file offset
// (Read, Write, Seek) need one user at a time.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::hoard::pkg::fileutil {

// "fileutil: file already locked": a try-lock met a lock held by another open
// file description. Compare with IsLocked.
inline constexpr base::ErrorKind kErrLocked{base::Code::kUnavailable, "fileutil: file already locked"};
inline const base::Status& ErrLocked() { return base::Sentinel<kErrLocked>(); }
bool IsLocked(const base::Status& s);

// Open flags; combine with |. Exactly one of kReadOnly, kWriteOnly, kReadWrite.
enum OpenFlags : int {
  kReadOnly = 0x1,
  kWriteOnly = 0x2,
  kReadWrite = 0x3,
  kCreate = 0x4,     // create when missing, with the given mode
  kTruncate = 0x8,   // cut an existing file to length 0
  kExclusive = 0x10, // with kCreate: fail with kAlreadyExists when present
  kAppend = 0x20,    // every Write goes to the end
};

enum class Whence { kSet, kCurrent, kEnd };

// A read-only mapping of the start of a file; unmapped when destroyed.
class MappedRegion {
 public:
  virtual ~MappedRegion() = default;
  virtual const char* data() const = 0;
  virtual size_t size() const = 0;
};

// How Map maps.
struct MapOptions {
  // Read the file's pages in while mapping (MAP_POPULATE), so first reads do
  // not fault one page at a time. Advisory: pages past the end of the file
  // stay unread.
  bool populate = false;
  // Further mmap flags (MAP_NORESERVE, MAP_LOCKED, ...), added to the
  // shared mapping's own.
  int flags = 0;
};

// One open file (or directory, from OpenDir). Closed by Close() or, failing
// that, by the destructor (which cannot report an error). Closing releases the
// file's lock.
class File {
 public:
  virtual ~File() = default;

  // The path the file was opened with.
  virtual const std::string& Name() const = 0;

  // Reads up to n bytes at the file offset and advances it; 0 at end of file.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;
  // Reads up to n bytes at `off` (pread); fewer only at end of file.
  virtual base::Result<size_t> ReadAt(void* buf, size_t n, int64_t off) = 0;
  // Writes all n bytes at the file offset and advances it. On error some
  // prefix of the bytes may have reached the file (a short write).
  virtual base::Status Write(const void* buf, size_t n) = 0;
  // Writes all n bytes at `off` (pwrite); the file offset does not move.
  virtual base::Status WriteAt(const void* buf, size_t n, int64_t off) = 0;
  // Writes the buffers back to back from `off` (pwritev), with as few calls
  // as the system allows; the file offset does not move. On error some prefix
  // may have reached the file, as with WriteAt. The default writes each
  // buffer with WriteAt.
  virtual base::Status WriteAtv(std::span<const ::iovec> bufs, int64_t off);
  // Moves the file offset; returns the new offset.
  virtual base::Result<int64_t> Seek(int64_t off, Whence whence) = 0;
  // Sets the file's length (ftruncate); the offset does not move.
  virtual base::Status Truncate(int64_t size) = 0;
  // Reserves blocks for [off, off+len) (fallocate). With keep_size the length
  // stays, else it grows to at least off+len. Unsupported: kUnimplemented;
  // a full disk or quota (ENOSPC, EDQUOT), and only that: kResourceExhausted.
  virtual base::Status Allocate(int64_t off, int64_t len, bool keep_size) = 0;
  // fsync: data and metadata. On a directory handle, makes the directory's
  // entries (creates, renames, removals) durable.
  virtual base::Status Sync() = 0;
  // fdatasync: data and the metadata needed to read it back (the length).
  virtual base::Status DataSync() = 0;
  // The file's current length.
  virtual base::Result<int64_t> Size() = 0;
  // Takes the exclusive lock over the whole file: an open-file-description
  // lock where the kernel has them, else flock. Two opens of one path in one
  // process therefore conflict. With wait=false a held lock gives ErrLocked();
  // with wait=true the call blocks until the lock is free. REQUIRES: opened
  // for writing.
  virtual base::Status Lock(bool wait) = 0;
  // Takes the shared lock over the whole file, of the same kind as Lock: any
  // number of opens may share it, none while one holds the exclusive lock
  // (either way round). Works on read-only opens. A lock this handle already
  // holds is converted. wait as for Lock. The default (for wrappers that do
  // not offer it) is kUnimplemented.
  virtual base::Status LockShared(bool wait);
  // Maps the first `len` bytes read-only (shared). REQUIRES: len > 0.
  virtual base::Result<std::unique_ptr<MappedRegion>> Map(size_t len) = 0;
  // As Map, with options. The default ignores them and calls Map.
  virtual base::Result<std::unique_ptr<MappedRegion>> MapWith(size_t len, const MapOptions& opts);
  // Closes the handle and releases its lock, even while a mapping of the
  // file lives; later calls fail. Idempotent.
  virtual base::Status Close() = 0;
};

struct FileInfo {
  int64_t size = 0;
  bool is_dir = false;
  mode_t mode = 0;  // permission bits only
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` with OpenFlags; `mode` is used when the file is created.
  virtual base::Result<std::unique_ptr<File>> Open(const std::string& path, int flags,
                                                   mode_t mode) = 0;
  // Opens a directory read-only; Sync() on the handle syncs the directory.
  virtual base::Result<std::unique_ptr<File>> OpenDir(const std::string& path) = 0;
  // Creates a new file "<dir>/<prefix><digits>" that did not exist before,
  // opened read-write with mode 0600.
  virtual base::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir,
                                                         std::string_view prefix) = 0;
  // rename(2): replaces `to` atomically. Durable after Sync() of the directory.
  virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty directory.
  virtual base::Status Remove(const std::string& path) = 0;
  // Removes a path and everything below it; a missing path is success.
  virtual base::Status RemoveAll(const std::string& path) = 0;
  // Creates the directory and missing parents with `mode`; existing is fine.
  virtual base::Status MkdirAll(const std::string& path, mode_t mode) = 0;
  // The entry names of a directory, without "." and "..", in no set order.
  virtual base::Result<std::vector<std::string>> ListDir(const std::string& path) = 0;
  // stat(2) of a path; a missing path gives kNotFound.
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
};

// The process's real file system (POSIX calls). Never destroyed.
FileSystem& DefaultFileSystem();

// Path helpers: "a" + "b" -> "a/b"; the parent of "a/b" is "a", of "b" is ".".
std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace unicorv::hoard::pkg::fileutil
