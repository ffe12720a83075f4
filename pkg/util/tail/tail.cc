/*
 * Reads the end of a file in two ways: by a byte limit from a path, or by searching backwards for
 * a line start on a descriptor the caller keeps open. Contents are read with pread at explicit
 * offsets, so an interrupted call is simply repeated. The line search gives back only an offset,
 * no text.
 */
#include "pkg/util/tail/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace unicorv::pkg::util::tail {
namespace {

constexpr int64_t kBlockSize = 1024;

// A short read continues where it stopped; meeting the end early means the file shrank after its
// size was taken.
base::Status ReadFull(int fd, int64_t offset, char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = ::pread(fd, buf + done, len - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::ErrnoStatus(errno, "read");
    if (r == 0) return base::OutOfRange("unexpected end of file");
    done += static_cast<size_t>(r);
  }
  return base::OkStatus();
}

}  // namespace

base::Result<Tail> ReadAtMost(const std::string& path, int64_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::ErrnoStatus(err, "stat " + path);
  }
  Tail out;
  int64_t size = st.st_size;
  if (size == 0) {
    ::close(fd);
    return out;
  }
  // For 10 bytes and a max of 4, reading starts at 6; a negative max counts as 0.
  int64_t start = size - std::min(size, std::max<int64_t>(max, 0));
  out.longer = start > 0;
  std::string buf;
  char chunk[8192];
  int64_t off = start;
  while (true) {
    ssize_t r = ::pread(fd, chunk, sizeof chunk, off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      return base::ErrnoStatus(err, "read " + path);
    }
    if (r == 0) break;
    buf.append(chunk, static_cast<size_t>(r));
    off += r;
  }
  ::close(fd);
  out.data = std::move(buf);
  return out;
}

base::Result<int64_t> FindTailLineStartIndex(int fd, int64_t n) {
  if (n < 0) return int64_t{0};
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return base::ErrnoStatus(errno, "seek");
  int64_t right = size, count = 0, block_start = 0;
  std::vector<char> block;
  // One line end more than n is needed: it closes the line before the wanted ones.
  while (right > 0 && count <= n) {
    block_start = std::max<int64_t>(0, right - kBlockSize);
    block.resize(static_cast<size_t>(right - block_start));
    UNICORV_RETURN_IF_ERROR(ReadFull(fd, block_start, block.data(), block.size()));
    count += std::count(block.begin(), block.end(), '\n');
    right -= kBlockSize;
  }
  // Skip lines of the earliest block read until n remain.
  int64_t offset = block_start;
  size_t pos = 0;
  // With "a\nb\nc\n" and n = 1, count is 3, so two line ends are passed: pos becomes 2, then 4,
  // and 4 is returned.
  while (count > n) {
    auto it = std::find(block.begin() + static_cast<ptrdiff_t>(pos), block.end(), '\n');
    pos = static_cast<size_t>(it - block.begin()) + 1;
    --count;
  }
  return offset + static_cast<int64_t>(pos);
}

}  // namespace unicorv::pkg::util::tail
