#include "pkg/corvlet/config/file.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/bounded_file.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/unique_fd.h"
#include "pkg/corvlet/config/common.h"

namespace unicorv::pkg::corvlet::config {
namespace {

namespace fs = std::filesystem;
using base::strings::Quote;

constexpr uint32_t kWatchMask = IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF;

std::string Errno(int e) { return std::strerror(e); }

using Fd = base::UniqueFd;

// A file mode as the operator reads it in a listing: the type letters, then
// the permission bits ("prw-------" for a pipe, "Dcrw-rw-rw-" for a
// character device).
std::string ModeText(mode_t m) {
  std::string out;
  if (S_ISDIR(m)) out += 'd';
  if (S_ISLNK(m)) out += 'L';
  if (S_ISBLK(m) || S_ISCHR(m)) out += 'D';
  if (S_ISFIFO(m)) out += 'p';
  if (S_ISSOCK(m)) out += 'S';
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  if (S_ISCHR(m)) out += 'c';
  if (m & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (m & (1 << (8 - i))) ? rwx[i] : '-';
  return out;
}

}  // namespace

SourceFile::SourceFile(std::string path, std::string node_name, std::chrono::milliseconds period, SendFunc updates,
                       std::stop_token stop)
    : path_(std::move(path)),
      node_name_(std::move(node_name)),
      period_(period),
      updates_(std::move(updates)),
      forward_(stop, std::function<void()>([this] { own_stop_.request_stop(); })) {
  UNICORV_V(1)("Watching path {}", Quote(path_));
  thread_ = std::thread([this] { Run(own_stop_.get_token()); });
}

SourceFile::SourceFile(std::string path, std::string node_name, SendFunc updates)
    : path_(std::move(path)),
      node_name_(std::move(node_name)),
      period_(0),
      updates_(std::move(updates)),
      forward_(std::stop_token(), std::function<void()>([] {})) {}

SourceFile::~SourceFile() {
  own_stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SourceFile::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (auto st = Watch(stop); !st.ok() && !stop.stop_requested()) {
      base::LogError("unable to read config path {}: {}", Quote(path_), st.message());
    }
    if (!base::SleepFor(stop, period_)) return;
  }
}

void SourceFile::SendSet() {
  // Per namespace/name, the pod of the last file in byte order.
  std::map<std::string, const v1::Pod*> by_key;
  for (const auto& [file, e] : by_file_) by_key[e.pod.ObjectMeta.Namespace + "/" + e.pod.ObjectMeta.Name] = &e.pod;
  types::PodUpdate u{.Op = types::PodOperation::SET, .Source = types::kFileSource};
  for (const auto& [key, pod] : by_key) u.Pods.push_back(std::make_shared<v1::Pod>(*pod));
  updates_(std::move(u));
}

base::Status SourceFile::ApplyDefaults(api::Pod* pod, const std::string& file) const {
  return config::ApplyDefaults(pod, file, true, node_name_);
}

base::Result<v1::Pod> SourceFile::ExtractFromFile(const std::string& file) {
  UNICORV_V(3)("Reading config file {}", Quote(file));
  UNICORV_ASSIGN_OR_RETURN(std::string data, base::ReadRegularFile(file, kMaxManifestFileBytes));
  auto defaults = [&](api::Pod* pod) { return ApplyDefaults(pod, file); };
  Decoded<v1::Pod> d = TryDecodeSinglePod(data, defaults);
  if (!d.parsed) {
    return base::InvalidArgument(
        fmt::format("{}: couldn't parse as pod({}), please check config file.\n", file, d.error.message()));
  }
  if (!d.error.ok()) return d.error;
  return std::move(d.value);
}

SourceFile::FileKey SourceFile::FileKey::Of(const struct stat& st) {
  constexpr int64_t kNs = 1'000'000'000;
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * kNs + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * kNs + st.st_ctim.tv_nsec};
}

base::Result<SourceFile::Entry> SourceFile::ReadEntry(const std::string& file) {
  // The key before the read: a change after it shows as another key at the
  // next full read, which then reads the file again.
  Entry e;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) e.key = FileKey::Of(st);
  UNICORV_ASSIGN_OR_RETURN(e.pod, ExtractFromFile(file));
  return e;
}

base::Result<fs::file_status> SourceFile::LookUpPath() {
  std::error_code ec;
  fs::file_status st = fs::status(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    // A path that cannot be looked up (a link loop, no permission) is no
    // missing path: its pods stay until it reads again.
    return base::Internal(ec.message());
  }
  if (!fs::exists(st)) {
    by_file_.clear();
    SendSet();
    return base::NotFound("path does not exist, ignoring");
  }
  return st;
}

base::Status SourceFile::ResetFromPath() {
  UNICORV_ASSIGN_OR_RETURN(fs::file_status st, LookUpPath());
  std::map<std::string, Entry> found;
  if (fs::is_directory(st)) {
    UNICORV_ASSIGN_OR_RETURN(found, ExtractFromDir());
  } else if (!fs::is_regular_file(st)) {
    return base::InvalidArgument("path is not a directory or file");
  } else {
    UNICORV_ASSIGN_OR_RETURN(Entry entry, ReadEntry(path_));
    found[path_] = std::move(entry);
  }
  ReplaceStore(std::move(found));
  return base::OkStatus();
}

base::Result<std::map<std::string, SourceFile::Entry>> SourceFile::ExtractFromDir() {
  std::error_code ec;
  std::map<std::string, Entry> found;
  std::vector<std::string> entries;
  for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    entries.push_back((fs::path(path_) / name).string());
  }
  if (ec) return base::Internal(fmt::format("glob failed: {}", ec.message()));
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    std::error_code eec;
    fs::file_status est = fs::status(e, eec);
    if (eec) {
      UNICORV_V(1)("Can't get metadata for {}: {}", Quote(e), eec.message());
      continue;
    }
    if (fs::is_directory(est)) {
      UNICORV_V(1)("Not recursing into config path {}", Quote(e));
      continue;
    }
    // Said at verbosity 1 as the agent always has; the reader below then
    // refuses it with the warning an operator sees by default.
    if (struct stat now {}; ::stat(e.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
      UNICORV_V(1)("Config path {} is not a directory or file: {}", Quote(e), ModeText(now.st_mode));
    }
    // A file as it was at its last good read keeps its pod unread.
    if (auto known = by_file_.find(e); known != by_file_.end()) {
      struct stat now {};
      if (::stat(e.c_str(), &now) == 0 && S_ISREG(now.st_mode) && known->second.key == FileKey::Of(now)) {
        found[e] = known->second;
        continue;
      }
    }
    // The reader refuses what is no regular file or too large, without
    // waiting on a pipe or reading a device.
    auto entry = ReadEntry(e);
    if (entry.ok()) {
      found[e] = std::move(*entry);
    } else if (base::Is(entry.status(), base::kErrNotRegularFile) ||
               base::Is(entry.status(), base::kErrFileTooLarge)) {
      base::LogWarning("Skipping config path {}: {}", Quote(e), entry.status().message());
    } else {
      UNICORV_V(1)("Can't process config file {}: {}", Quote(e), entry.status().message());
    }
  }
  return found;
}

void SourceFile::ReplaceStore(std::map<std::string, Entry> found) {
  by_file_ = std::move(found);
  SendSet();
}

base::Result<SourceFile::Action> SourceFile::ProcessEvent(const std::string& name, uint32_t mask) {
  // The rule is for the directory's entries: the watched path's own events
  // count even when it is given as "/etc/m/." (its deletion ends the pass).
  std::string base_name = name == path_ ? std::string() : fs::path(name).filename().string();
  if (!base_name.empty() && base_name[0] == '.') {
    UNICORV_V(4)("Ignored pod manifest: {}, because it starts with dots", name);
    return Action::kNone;
  }
  if (mask & IN_ISDIR) {
    UNICORV_V(1)("Not recursing into config path {}", Quote(path_));
    return Action::kNone;
  }
  if (mask & (IN_CREATE | IN_MOVED_TO | IN_MODIFY)) return Action::kRead;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) return Action::kForget;
  if (mask & IN_DELETE_SELF) return base::NotFound("the watched path is deleted");
  return Action::kNone;
}

bool SourceFile::Apply(const std::map<std::string, Action>& actions) {
  bool changed = false;
  for (const auto& [name, action] : actions) {
    if (action == Action::kRead) {
      auto entry = ReadEntry(name);
      if (!entry.ok()) {
        // The file's last good pod stays: an edit in progress removes nothing.
        base::LogError("can't process config file {}: {}", Quote(name), entry.status().message());
        continue;
      }
      by_file_[name] = std::move(*entry);
      changed = true;
    } else if (action == Action::kForget) {
      // Exactly this file's pod goes; a pod another file declares stays.
      changed = by_file_.erase(name) > 0 || changed;
    }
  }
  return changed;
}

base::Status SourceFile::Watch(std::stop_token stop) {
  UNICORV_RETURN_IF_ERROR(LookUpPath().status());
  Fd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd.get() < 0) return base::Internal(fmt::format("unable to create inotify: {}", Errno(errno)));
  if (inotify_add_watch(fd.get(), path_.c_str(), kWatchMask) < 0) {
    return base::Internal(fmt::format("unable to create inotify for path {}: {}", Quote(path_), Errno(errno)));
  }
  if (auto st = ResetFromPath(); !st.ok()) {
    return base::Internal(fmt::format("unable to read config path {}: {}", Quote(path_), st.message()));
  }
  alignas(inotify_event) char buf[16 * 1024];
  while (!stop.stop_requested()) {
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return base::Internal(fmt::format("error while watching {}: {}", Quote(path_), Errno(errno)));
    if (r <= 0) continue;
    // Every event queued by now is one batch: each file read once for it,
    // and one set sent.
    std::map<std::string, Action> actions;
    bool overflow = false;
    // Bounded, so that a directory that never rests still gets its sets.
    for (int reads = 0; reads < 64; ++reads) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return base::Internal(fmt::format("error while watching {}: {}", Quote(path_), Errno(errno)));
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        std::string name = path_;
        if (ev->len > 0) name = (fs::path(path_) / std::string(ev->name)).string();
        auto action = ProcessEvent(name, ev->mask);
        if (!action.ok()) {
          // The changes told before the failing event still count: a file
          // removed just before its directory loses its pod now, not a
          // period later.
          if (Apply(actions)) SendSet();
          return base::Internal(fmt::format("error while processing event ({{Name:{} Mask:{}}}): {}", name,
                                            ev->mask, action.status().message()));
        }
        if (*action != Action::kNone) actions[name] = *action;
      }
      if (n == 0) break;
    }
    if (overflow) {
      // The kernel dropped events: only a full read knows what changed.
      UNICORV_V(1)("Events of config path {} were lost; reading it again", Quote(path_));
      if (auto st = ResetFromPath(); !st.ok()) {
        return base::Internal(fmt::format("unable to read config path {}: {}", Quote(path_), st.message()));
      }
      continue;
    }
    if (Apply(actions)) SendSet();
  }
  return base::Cancelled("stopped");
}

}  // namespace unicorv::pkg::corvlet::config
