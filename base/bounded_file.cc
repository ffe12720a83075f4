/*
 * Opens the path, checks type and size on the open descriptor, then reads until end of file under
 * the limit. The size from fstat serves only as an early refusal and a first buffer size; the
 * bytes actually read decide the result.
 */
#include "base/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace unicorv::base {
namespace {

// There is no case for symbolic links, since the open has already followed them.
const char* TypeName(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // Non-blocking: opening a pipe without a writer, or a device, must not wait.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoStatus(errno, "open " + path);
  struct stat st;
  // Asks the descriptor rather than the path, so the checks hold for the very file being read even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return ErrnoStatus(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Status(kErrNotRegularFile, path + " is " + TypeName(st.st_mode));
  auto too_large = [&](size_t n) {
    return Status(kErrFileTooLarge, path + ": " + std::to_string(n) + " bytes, more than the limit of " +
                                        std::to_string(max_bytes));
  };
  // Comes before the resize, so a huge sparse file is refused without allocating its size.
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large(static_cast<size_t>(st.st_size));
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // One byte past the limit tells a file that grew since the stat.
  for (;;) {
    // Full buffer: either the end is near or the file grew. With 5 bytes and a limit of 64 it
    // becomes min(65, 4096) = 65; if all 65 fill up, the file is too large.
    if (got == out.size()) {
      if (out.size() > max_bytes) return too_large(out.size());
      out.resize(std::min(max_bytes + 1, std::max<size_t>(out.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus(errno, "read " + path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) return too_large(got);
  out.resize(got);
  return out;
}

}  // namespace unicorv::base
