#include "pkg/unicorv/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace unicorv::pkg::unicorv {
namespace {

base::Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + dir);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::ErrnoStatus(err, "fsync " + dir);
  return base::OkStatus();
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  std::filesystem::path p(std::string(a) + "/" + std::string(b));
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

base::Status MakeDirs(const std::string& dir, int mode) {
  if (dir.empty()) return base::OkStatus();
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return base::ErrnoStatus(errno, "mkdir " + partial);
    }
    pos = next + 1;
  }
  return base::OkStatus();
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  UNICORV_RETURN_IF_ERROR(MakeDirs(dir, 0755));
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + tmp);
  // The umask may have narrowed the mode; keys must end up exactly 0600.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::ErrnoStatus(err, "chmod " + tmp);
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::ErrnoStatus(err, "write " + tmp);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::ErrnoStatus(err, "fsync " + tmp);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::ErrnoStatus(err, "rename " + tmp);
  }
  return SyncDir(dir);
}

bool CanReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::ErrnoStatus(errno ? errno : ENOENT, "open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::ErrnoStatus(EIO, "read " + path);
  return ss.str();
}

}  // namespace unicorv::pkg::unicorv
