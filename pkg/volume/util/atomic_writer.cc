/*
 * Publishes a set of files in a directory so that readers going through "..data" pass from the old
 * set to the new one in a single step. The files go into a fresh hidden directory, the visible
 * names are links through "..data", and renaming a new link over "..data" switches them all. Write
 * drives the rest: validate, compare with the disk, clear leftovers, write, link, swap, prune.
 * Nothing here locks, and clearing leftovers deletes hidden directories not in use, so a target
 * directory can have only one writer at a time.
 */
#include "pkg/volume/util/atomic_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "base/file.h"
#include "base/list_dir.h"
#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::volume::util {

namespace fs = std::filesystem;

namespace {

// Only ENOENT has a code of its own, so callers can tell a missing path from other failures.
base::Status ErrnoStatus(const std::string& what, int err) {
  if (err == ENOENT) return base::NotFound(fmt::format("{}: {}", what, std::strerror(err)));
  return base::Internal(fmt::format("{}: {}", what, std::strerror(err)));
}

// Brings a key to the form the directory walk reports, so that the two can be compared as strings:
// "a//b/./c/" becomes "a/b/c".
std::string CleanPath(const std::string& key) {
  std::string p = fs::path(key).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::map<std::string, FileProjection> Cleaned(const std::map<std::string, FileProjection>& payload) {
  std::map<std::string, FileProjection> out;
  // Keys that clean to the same path collapse into one and the last in byte order wins: of "a" and
  // "a/", the content of "a/" is kept.
  for (const auto& [k, v] : payload) out[CleanPath(k)] = v;
  return out;
}

// "..<month>98<month>_<dd>_<mm>_<HH>_<MM>_<SS>."
std::string StampPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  // For 5 March, 14:07:09 local time, this gives "..3983_05_03_14_07_09.". Two writes in one
  // second share it, so the random suffix has to tell them apart.
  return fmt::format("..{}98{}_{:02}_{:02}_{:02}_{:02}_{:02}.", tm.tm_mon + 1, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_mon + 1, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "[a b c]": the paths in byte order, as the log lines show them.
std::string ListText(const std::set<std::string>& paths) { return fmt::format("[{}]", fmt::join(paths, " ")); }

// A path that is already gone is no error, and a symbolic link is removed itself, not what it
// points to.
base::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::Internal(fmt::format("remove {}: {}", path, ec.message()));
  return base::OkStatus();
}

}  // namespace

base::Status ValidatePayloadPath(const std::string& path) {
  if (path.empty()) return base::InvalidArgument(fmt::format("invalid path: must not be empty: {}", base::strings::Quote(path)));
  if (path.front() == '/') return base::InvalidArgument(fmt::format("invalid path: must be relative path: {}", path));
  if (path.size() > kMaxPathLength) {
    return base::InvalidArgument(fmt::format("invalid path: must be less than {} characters", kMaxPathLength));
  }
  // The first element that cleaning keeps: "./..data" is written as
  // "..data", one of the writer's own names.
  std::string first;
  bool first_seen = false;
  // Looks at every element between slashes, empty ones included, so ".." is refused wherever it
  // stands, even in "a/../b", which cleaning would turn into a harmless-looking "b".
  for (size_t s = 0;;) {
    size_t c = path.find('/', s);
    std::string seg = path.substr(s, c == std::string::npos ? std::string::npos : c - s);
    if (!first_seen && !seg.empty() && seg != ".") {
      first = seg;
      first_seen = true;
    }
    if (seg == "..") return base::InvalidArgument(fmt::format("invalid path: must not contain '..': {}", path));
    if (seg.size() > kMaxFileNameLength) {
      return base::InvalidArgument(
          fmt::format("invalid path: filenames must be less than {} characters", kMaxFileNameLength));
    }
    if (c == std::string::npos) break;
    s = c + 1;
  }
  // Only the first element matters, since the writer's own names lie at the top level: "..data/x"
  // is refused, "a/..data" passes.
  if (first.starts_with("..") && first.size() > 2) {
    return base::InvalidArgument(fmt::format("invalid path: must not start with '..': {}", path));
  }
  return base::OkStatus();
}

base::Result<AtomicWriter> AtomicWriter::New(std::string target_dir, std::string log_context) {
  struct stat st {};
  // The directory has to exist beforehand, because NewTimestampDir creates just one level inside
  // it.
  if (stat(target_dir.c_str(), &st) != 0 && errno == ENOENT) {
    return ErrnoStatus(fmt::format("stat {}", target_dir), ENOENT);
  }
  return AtomicWriter(std::move(target_dir), std::move(log_context));
}

// Takes what is on disk and subtracts the payload's paths with their parents. If the disk has a,
// a/b and c and the payload is only a/x, the wanted set is a and a/x, and the result is a/b and c.
base::Result<std::set<std::string>> AtomicWriter::PathsToRemove(const std::map<std::string, FileProjection>& payload) {
  std::set<std::string> current;
  std::error_code ec;
  // The iterator does not follow links to directories, so the visible links are listed but not
  // entered.
  fs::recursive_directory_iterator it(target_dir_, fs::directory_options::skip_permission_denied, ec), end;
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Internal(fmt::format("walk {}: {}", target_dir_, ec.message()));
  }
  for (; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::path(it->path()).lexically_relative(target_dir_).string();
    if (rel.starts_with("..")) {
      it.disable_recursion_pending();  // the writer's own names
      continue;
    }
    current.insert(rel);
  }
  // A walk cut short would leave the paths past the failure in place.
  if (ec) return base::Internal(fmt::format("walk {}: {}", target_dir_, ec.message()));
  std::set<std::string> wanted;
  for (const auto& [k, v] : payload) {
    // For "a/b/c" adds a/b/c, a/b and a, so a directory still in use is not pruned. The loop ends
    // because keys are relative: the parent of "/" is "/" again, and ValidatePayload has refused
    // such keys.
    for (fs::path p = k; !p.empty(); p = p.parent_path()) wanted.insert(p.string());
  }
  std::set<std::string> remove;
  for (const auto& p : current) {
    if (!wanted.count(p)) remove.insert(p);
  }
  UNICORV_V(5)("{}: current paths:   {}", target_dir_, ListText(current));
  UNICORV_V(5)("{}: new paths:       {}", target_dir_, ListText(wanted));
  UNICORV_V(5)("{}: paths to remove: {}", target_dir_, ListText(remove));
  return remove;
}

base::Result<bool> AtomicWriter::ShouldWriteFile(const std::string& path, const std::string& content) {
  struct stat st {};
  // lstat looks at the name itself, so this catches a key with no link yet; a link whose target is
  // gone is caught below.
  if (lstat(path.c_str(), &st) != 0) return true;
  // Read through the link; a directory there (a key that was one before)
  // is a read error, not an empty file.
  auto current = base::ReadFile(path);
  if (!current.ok()) {
    // A link left dangling by an interrupted write is repaired by writing.
    if (current.status().code() == base::Code::kNotFound) return true;
    return current.status();
  }
  // Compares content alone; Mode has no part in the decision.
  return *current != content;
}

// One differing file is enough, since the new directory must hold the whole payload anyway.
// Dropped keys do not show up here; PathsToRemove finds those.
base::Result<bool> AtomicWriter::ShouldWritePayload(const std::map<std::string, FileProjection>& payload) {
  for (const auto& [k, v] : payload) {
    UNICORV_ASSIGN_OR_RETURN(bool write, ShouldWriteFile(target_dir_ + "/" + k, v.Data));
    if (write) return true;
  }
  return false;
}

// Leftovers of an interrupted write: a "..data_tmp" link (which would make
// every later swap fail) and hidden directories "..data" does not name.
base::Status AtomicWriter::RemoveLeftovers(const std::string& current) {
  auto names = base::ListDir(target_dir_);
  if (!names.ok()) return names.status();
  for (const std::string& name : *names) {
    // Spares the directory in use, which readers still reach through "..data". `current` is empty
    // before the first write, and then every other hidden name goes.
    if (!name.starts_with("..") || name == kDataDirName || name == current) continue;
    base::LogWarning("{}: removing {} left by an interrupted write", log_context_, name);
    if (auto st = RemoveAll(target_dir_ + "/" + name); !st.ok()) return st;
  }
  return base::OkStatus();
}

base::Result<std::string> AtomicWriter::NewTimestampDir() {
  // One generator for each thread, so it needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string prefix = StampPrefix();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string name = fmt::format("{}{:09}", prefix, rng() % 1000000000);
    const std::string path = target_dir_ + "/" + name;
    // mkdir itself tests whether the name is free, leaving no gap between a check and the
    // creation. A taken name just draws another number.
    if (mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      base::LogError("{}: unable to create new temp directory: {}", log_context_, std::strerror(errno));
      return ErrnoStatus(fmt::format("mkdir {}", path), errno);
    }
    // The mode given to mkdir is cut down by the umask; chmod sets exactly 0755, so other users
    // can read the published files.
    if (chmod(path.c_str(), 0755) != 0) {
      base::LogError("{}: unable to set mode on new temp directory: {}", log_context_, std::strerror(errno));
      return ErrnoStatus(fmt::format("chmod {}", path), errno);
    }
    return path;
  }
  return base::Internal(fmt::format("{}: no free name for a new data directory", log_context_));
}

base::Status AtomicWriter::WritePayloadToDir(const std::map<std::string, FileProjection>& payload,
                                             const std::string& dir) {
  for (const auto& [k, v] : payload) {
    const fs::path full = fs::path(dir) / k;
    std::error_code ec;
    // A key such as "a/b" needs directory a inside the new directory too; existing parents are no
    // error.
    fs::create_directories(full.parent_path(), ec);
    if (ec) {
      base::LogError("{}: unable to create directory {}: {}", log_context_, full.parent_path().string(), ec.message());
      return base::Internal(fmt::format("mkdir {}: {}", full.parent_path().string(), ec.message()));
    }
    int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, v.Mode);
    bool ok = fd >= 0;
    // Saved at once, because the logging and formatting further down may change errno.
    int err = errno;
    if (ok) {
      size_t off = 0;
      // write may take fewer bytes than asked: if 4 of 10 go out, the next call starts at offset 4
      // with 6 left. An interrupted call is repeated at the same offset, and empty data skips the
      // loop and leaves an empty file.
      while (ok && off < v.Data.size()) {
        ssize_t n = ::write(fd, v.Data.data() + off, v.Data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ok = false;
          err = errno;
        } else {
          off += static_cast<size_t>(n);
        }
      }
      // A failed close counts as a failed write, but does not replace an earlier error.
      if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
      }
    }
    if (!ok) {
      base::LogError("{}: unable to write file {} with mode {:o}: {}", log_context_, full.string(), v.Mode,
                     std::strerror(err));
      return ErrnoStatus(fmt::format("write {}", full.string()), err);
    }
    // The mode passed to open is subject to the umask, so the requested one is set again here.
    if (chmod(full.c_str(), static_cast<mode_t>(v.Mode)) != 0) {
      base::LogError("{}: unable to write file {} with mode {:o}: {}", log_context_, full.string(), v.Mode,
                     std::strerror(errno));
    }
  }
  return base::OkStatus();
}

base::Status AtomicWriter::CreateUserVisibleFiles(const std::map<std::string, FileProjection>& payload) {
  for (const auto& [k, v] : payload) {
    std::string target;
    if (auto slash = k.rfind('/'); slash != std::string::npos) {
      const std::string d = k.substr(0, slash + 1);
      // One "../" for each directory level: "a/b/c" has two, giving "../../..data/a/b/c". Being
      // relative, the link still resolves when the whole directory is seen under another path.
      const size_t levels = static_cast<size_t>(std::count(d.begin(), d.end(), '/'));
      std::error_code ec;
      fs::create_directories(target_dir_ + "/" + d, ec);
      if (ec) return base::Internal(fmt::format("mkdir {}: {}", target_dir_ + "/" + d, ec.message()));
      for (size_t i = 0; i < levels; ++i) target += "../";
    }
    target += std::string(kDataDirName) + "/" + k;
    const std::string link = target_dir_ + "/" + k;
    char buf[1];
    // Only the error matters, so one byte of buffer will do. An existing link is kept: it goes
    // through "..data" and so need not change when the data directory does.
    if (readlink(link.c_str(), buf, sizeof buf) < 0 && errno == ENOENT) {
      if (symlink(target.c_str(), link.c_str()) != 0) return ErrnoStatus(fmt::format("symlink {}", link), errno);
    }
  }
  return base::OkStatus();
}

base::Status AtomicWriter::RemoveUserVisiblePaths(const std::set<std::string>& paths) {
  // Goes backwards because a parent sorts before its children: with a and a/b, a/b is removed
  // first, and remove takes a directory only once it is empty.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    const std::string p = target_dir_ + "/" + *it;
    if (::remove(p.c_str()) != 0) {
      base::LogError("{}: error pruning old user-visible path {}: {}", log_context_, *it, std::strerror(errno));
      return ErrnoStatus(fmt::format("remove {}", p), errno);
    }
  }
  return base::OkStatus();
}

base::Result<std::map<std::string, FileProjection>> AtomicWriter::ValidatePayload(
    const std::map<std::string, FileProjection>& payload) {
  for (const auto& [k, v] : payload) {
    // Checks the keys as given, before cleaning, which would fold ".." elements away.
    if (auto st = ValidatePayloadPath(k); !st.ok()) {
      base::LogError("{}: invalid payload: {}", log_context_, st.message());
      return st;
    }
  }
  return Cleaned(payload);
}

base::Status AtomicWriter::Write(const std::map<std::string, FileProjection>& raw) {
  UNICORV_ASSIGN_OR_RETURN(const auto payload, ValidatePayload(raw));

  auto remove = PathsToRemove(payload);
  if (!remove.ok()) {
    base::LogError("{}: error determining user-visible files to remove: {}", log_context_, remove.status().message());
    return remove.status();
  }
  auto should = ShouldWritePayload(payload);
  if (!should.ok()) {
    base::LogError("{}: error determining whether payload should be written to disk: {}", log_context_,
                   should.status().message());
    return should.status();
  }
  // Both conditions are needed. Going from {a, b} to {a} leaves the content of a unchanged, yet b
  // still has to be dropped from the data directory and the visible names.
  if (!*should && remove->empty()) {
    UNICORV_V(4)("{}: no update required for target directory {}", log_context_, target_dir_);
    return base::OkStatus();
  }
  UNICORV_V(4)("{}: write required for target directory {}", log_context_, target_dir_);

  const std::string data_link = target_dir_ + "/" + kDataDirName;
  std::string old_dir;
  {
    char buf[PATH_MAX];
    ssize_t n = readlink(data_link.c_str(), buf, sizeof buf - 1);
    if (n >= 0) {
      // readlink does not end the text with a zero byte, so its length comes from n.
      old_dir.assign(buf, static_cast<size_t>(n));
      // Only a bare hidden name of this directory is ever removed below.
      if (!old_dir.starts_with("..") || old_dir.find('/') != std::string::npos) old_dir.clear();
    } else if (errno != ENOENT) {
      base::LogError("{}: error reading link for data directory: {}", log_context_, std::strerror(errno));
      return ErrnoStatus(fmt::format("readlink {}", data_link), errno);
    }
  }
  // Must come before NewTimestampDir, as the new directory would itself look like a leftover until
  // "..data" names it.
  if (auto st = RemoveLeftovers(old_dir); !st.ok()) return st;

  auto ts_dir = NewTimestampDir();
  if (!ts_dir.ok()) {
    UNICORV_V(4)("{}: error creating new ts data directory: {}", log_context_, ts_dir.status().message());
    return ts_dir.status();
  }
  // On failure the partly filled directory stays, but "..data" does not name it, and
  // RemoveLeftovers clears it in a later write.
  if (auto st = WritePayloadToDir(payload, *ts_dir); !st.ok()) {
    base::LogError("{}: error writing payload to ts data directory {}: {}", log_context_, *ts_dir, st.message());
    return st;
  }
  UNICORV_V(4)("{}: performed write of new data to ts data directory: {}", log_context_, *ts_dir);
  // Links for new keys come before the swap and dangle until then, so their files appear together
  // with the rest of the new data.
  if (auto st = CreateUserVisibleFiles(payload); !st.ok()) {
    base::LogError("{}: error creating visible symlinks in {}: {}", log_context_, target_dir_, st.message());
    return st;
  }

  const std::string tmp_link = target_dir_ + "/" + kNewDataDirName;
  // The link holds only the directory's bare name, which is also the form in which the next write
  // accepts it as old_dir.
  if (symlink(fs::path(*ts_dir).filename().c_str(), tmp_link.c_str()) != 0) {
    int err = errno;
    (void)RemoveAll(*ts_dir);
    base::LogError("{}: error creating symbolic link for atomic update: {}", log_context_, std::strerror(err));
    return ErrnoStatus(fmt::format("symlink {}", tmp_link), err);
  }
  // The actual switch. symlink cannot replace an existing name, but rename does so atomically, so
  // "..data" is never missing and names either the old directory or the new one.
  if (rename(tmp_link.c_str(), data_link.c_str()) != 0) {
    int err = errno;
    ::remove(tmp_link.c_str());
    (void)RemoveAll(*ts_dir);
    base::LogError("{}: error renaming symbolic link for data directory {}: {}", log_context_, tmp_link,
                   std::strerror(err));
    return ErrnoStatus(fmt::format("rename {}", tmp_link), err);
  }

  // Pruned only after the swap; earlier, readers would lose files that still belong to the current
  // set.
  if (auto st = RemoveUserVisiblePaths(*remove); !st.ok()) {
    base::LogError("{}: error removing old visible symlinks: {}", log_context_, st.message());
    return st;
  }
  // Last, since up to the swap readers were still led here. On a first write there is no old
  // directory and old_dir is empty, which must not reach RemoveAll, as the path would then be the
  // target directory itself.
  if (!old_dir.empty()) {
    if (auto st = RemoveAll(target_dir_ + "/" + old_dir); !st.ok()) {
      base::LogError("{}: error removing old data directory {}: {}", log_context_, old_dir, st.message());
      return st;
    }
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::volume::util
