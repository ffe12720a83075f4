/*
 * Implements the two destinations of the audit log: standard output, and a file that is moved
 * aside when the next write would overfill it. Each Write holds its writer's mutex from start to
 * end, so lines from different threads don't mix. For the file, that lock also covers opening,
 * rotation and pruning, which happen inside the write that needs them.
 */
#include "server/plugin/pkg/audit/log/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/list_dir.h"

namespace unicorv::server::plugin::pkg::audit::log {

namespace fs = std::filesystem;

namespace {

// write may accept only part of the data, so the loop drops what was taken and continues with the
// rest. A call interrupted by a signal is repeated.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Internal(fmt::format("write: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

class Stdout final : public Writer {
 public:
  base::Status Write(std::string_view data) override {
    base::MutexLock l(mu_);
    return WriteAll(STDOUT_FILENO, data);
  }

 private:
  base::Mutex mu_;
};

// "name" and ".ext" of a file name (the extension may be empty).
std::pair<std::string, std::string> SplitExt(const fs::path& p) {
  return {p.stem().string(), p.extension().string()};
}

}  // namespace

std::shared_ptr<Writer> StdoutWriter() {
  // Allocated once and never deleted, so the writer stays usable while other static objects are
  // destroyed at exit.
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<Stdout>());
  return *w;
}

RotatingFile::RotatingFile(RotatingFileOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &base::clock::RealClock::Get()) {}

RotatingFile::~RotatingFile() {
  base::MutexLock l(mu_);
  if (fd_ >= 0) ::close(fd_);
}

base::Status RotatingFile::OpenLocked() {
  fd_ = ::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return base::Internal(fmt::format("open {}: {}", opts_.path, std::strerror(errno)));
  struct stat st {};
  // Starts from the size already on disk, so a file kept across a restart counts toward the limit.
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  return base::OkStatus();
}

base::Status RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // If the rename below fails, the next Write sees -1 and opens the file again instead of using
    // a closed descriptor.
    fd_ = -1;
  }
  const fs::path p(opts_.path);
  auto [stem, ext] = SplitExt(p.filename());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  std::string backup;
  // Two rotations within one millisecond must not overwrite a backup: the
  // later one takes the next free millisecond.
  for (;; ++ms) {
    const time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    backup = (p.parent_path() / fmt::format("{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", stem,
                                            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                            tm.tm_sec, ms % 1000, ext))
                 .string();
    std::error_code exists_ec;
    if (!fs::exists(backup, exists_ec)) break;
  }
  std::error_code ec;
  fs::rename(p, backup, ec);
  // A live file that someone else removed leaves nothing to move, so rotation just carries on with
  // a new one.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Internal(fmt::format("rotate {}: {}", opts_.path, ec.message()));
  }
  PruneLocked();
  return OpenLocked();
}

void RotatingFile::PruneLocked() {
  if (opts_.max_backups <= 0 && opts_.max_age_days <= 0) return;
  const fs::path p(opts_.path);
  auto [stem, ext] = SplitExt(p.filename());
  const std::string prefix = stem + "-";
  std::vector<std::string> backups;  // names sort by time
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  // A listing cut short could make a recent backup look like one past the
  // count: prune nothing this time rather than the wrong one.
  auto names = base::ListDir(dir.string());
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    // The timestamp "2017-07-14T02-40-00.000" is 23 characters, so a backup of audit.log has 6 +
    // 23 + 4 = 33. The live file and unrelated names don't match.
    if (name.size() == prefix.size() + 23 + ext.size() && name.starts_with(prefix) && name.ends_with(ext)) {
      backups.push_back(name);
    }
  }
  std::sort(backups.begin(), backups.end(), std::greater<>());  // newest first
  const auto now = clock_->Now();
  for (size_t i = 0; i < backups.size(); ++i) {
    // With a limit of 2, indexes 0 and 1 stay and everything from 2 on goes.
    bool drop = opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups);
    if (!drop && opts_.max_age_days > 0) {
      struct tm tm {};
      // The first 19 characters are the time without milliseconds. A name that doesn't parse is
      // never dropped for age.
      const std::string stamp = backups[i].substr(prefix.size(), 19);
      if (strptime(stamp.c_str(), "%Y-%m-%dT%H-%M-%S", &tm) != nullptr) {
        const auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
        drop = now - t > std::chrono::hours(24) * opts_.max_age_days;
      }
    }
    std::error_code ec;
    if (drop) fs::remove(dir / backups[i], ec);
  }
}

base::Status RotatingFile::Write(std::string_view data) {
  base::MutexLock l(mu_);
  if (fd_ < 0) {
    if (auto st = OpenLocked(); !st.ok()) return st;
  }
  const int64_t len = static_cast<int64_t>(data.size());
  // At a limit of 1000, 700 + 300 still fits but 900 + 300 rotates first. An empty file takes even
  // an oversized write, since rotating it would gain nothing.
  if (opts_.max_size_bytes > 0 && size_ > 0 && size_ + len > opts_.max_size_bytes) {
    if (auto st = RotateLocked(); !st.ok()) return st;
  }
  if (auto st = WriteAll(fd_, data); !st.ok()) return st;
  size_ += len;
  return base::OkStatus();
}

}  // namespace unicorv::server::plugin::pkg::audit::log
