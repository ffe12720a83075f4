/*
 * Writes a changed configuration back by comparing it with a freshly loaded starting one and
 * rewriting just the files that hold the differences. ModifyConfig is the locked entry point: it
 * takes a lock file for each listed file, lets Modify compare and write, then releases the locks.
 * Current context, preferences and map entries each pick their target file by their own rule, but
 * all end in WriteToFile, which encodes the config and replaces the file. The persister reaches
 * the same path by loading, altering one user's provider settings and calling ModifyConfig.
 */
#include "client/tools/clientcmd/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/file.h"
#include "client/tools/clientcmd/api/v1/codec.h"

namespace unicorv::client::tools::clientcmd {
namespace {

namespace fs = std::filesystem;

// Makes the directories above `path`, never `path` itself: "a/b/config" makes "a", then "a/b". A
// bare file name has no parent and needs nothing.
base::Status MakeDirs(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) return base::OkStatus();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return base::OkStatus();
  fs::path sofar;
  for (const auto& part : fs::path(dir)) {
    sofar /= part;
    // EEXIST is accepted because a parent may already exist or another process may make it
    // meanwhile. It also covers a plain file in that place, which then fails at the next component
    // or at the later write.
    if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return base::ErrnoStatus(errno, "mkdir " + sofar.string());
  }
  return base::OkStatus();
}

// An empty path or a missing file reads as a new config, so the first write can create the file.
// Any other load error is passed on, which stops callers from overwriting a file they could not
// read.
base::Result<api::Config> GetConfigFromFile(const std::string& path) {
  if (path.empty()) return api::NewConfig();
  auto c = LoadFromFile(path);
  if (!c.ok() && IsNotExist(c.status())) return api::NewConfig();
  return c;
}

std::string Destination(const ConfigAccess& access, const std::string& origin) {
  return origin.empty() ? access.GetDefaultFilename() : origin;
}

// Setting a name and clearing it choose their file differently. An explicit file takes both;
// without one, a name goes to the default file, while clearing has to search for a file that sets
// one.
base::Status WriteCurrentContext(const ConfigAccess& access, const std::string& name) {
  UNICORV_ASSIGN_OR_RETURN(api::Config start, access.GetStartingConfig());
  if (start.CurrentContext == name) return base::OkStatus();
  if (access.IsExplicitFile() || !name.empty()) {
    std::string file = access.IsExplicitFile() ? access.GetExplicitFile() : access.GetDefaultFilename();
    UNICORV_ASSIGN_OR_RETURN(api::Config c, GetConfigFromFile(file));
    c.CurrentContext = name;
    return WriteToFile(c, file);
  }
  // Clearing changes the first listed file that sets a context and stops there; files after it
  // keep theirs. Missing files are skipped, so clearing creates none.
  for (const auto& file : access.GetLoadingPrecedence()) {
    struct stat st;
    if (file.empty() || ::stat(file.c_str(), &st) != 0) continue;
    UNICORV_ASSIGN_OR_RETURN(api::Config c, GetConfigFromFile(file));
    if (c.CurrentContext.empty()) continue;
    c.CurrentContext.clear();
    return WriteToFile(c, file);
  }
  return base::NotFound("no config found to write context");
}

// Replaces the whole preferences value in one file: the explicit one, or the first listed file
// whose own value differs from `prefs`. A missing listed file compares as a new config, so it can
// be created here.
base::Status WritePreferences(const ConfigAccess& access, const api::Preferences& prefs) {
  UNICORV_ASSIGN_OR_RETURN(api::Config start, access.GetStartingConfig());
  if (start.Preferences == prefs) return base::OkStatus();
  if (access.IsExplicitFile()) {
    UNICORV_ASSIGN_OR_RETURN(api::Config c, GetConfigFromFile(access.GetExplicitFile()));
    c.Preferences = prefs;
    return WriteToFile(c, access.GetExplicitFile());
  }
  for (const auto& file : access.GetLoadingPrecedence()) {
    if (file.empty()) continue;  // an empty list item names no file to write
    UNICORV_ASSIGN_OR_RETURN(api::Config c, GetConfigFromFile(file));
    if (c.Preferences == prefs) continue;
    c.Preferences = prefs;
    return WriteToFile(c, file);
  }
  return base::NotFound("no config found to write preferences");
}

// Stores each entry that is new or differs from its counterpart in `start`, one write per entry.
// Null entries are skipped.
template <typename T>
base::Status WriteChanged(const ConfigAccess& access, const std::map<std::string, std::shared_ptr<T>>& now,
                          const std::map<std::string, std::shared_ptr<T>>& start,
                          std::map<std::string, std::shared_ptr<T>> api::Config::*table,
                          base::Status (*relativize)(T&)) {
  for (const auto& [name, entry] : now) {
    if (!entry) continue;
    auto it = start.find(name);
    if (it != start.end() && it->second && *it->second == *entry) continue;
    std::string dest = Destination(access, entry->LocationOfOrigin);
    // Read again for each entry, since an earlier turn of the loop may have rewritten the same
    // file and its change must be kept.
    UNICORV_ASSIGN_OR_RETURN(api::Config file, GetConfigFromFile(dest));
    // Works on a copy so that the caller's config stays as it was. The origin is set before
    // `relativize` runs, so a new entry already names its destination by then.
    auto copy = std::make_shared<T>(*entry);
    copy->LocationOfOrigin = dest;
    if (relativize) UNICORV_RETURN_IF_ERROR(relativize(*copy));
    (file.*table)[name] = std::move(copy);
    UNICORV_RETURN_IF_ERROR(WriteToFile(file, dest));
  }
  return base::OkStatus();
}

// Erases names found in `start` but not in `now`. The origin comes from the starting entry, as the
// new config no longer has one; a name still present with a null entry does not count as removed.
template <typename T>
base::Status WriteRemoved(const ConfigAccess& access, const std::map<std::string, std::shared_ptr<T>>& now,
                          const std::map<std::string, std::shared_ptr<T>>& start,
                          std::map<std::string, std::shared_ptr<T>> api::Config::*table) {
  for (const auto& [name, entry] : start) {
    if (now.contains(name)) continue;
    std::string dest = Destination(access, entry ? entry->LocationOfOrigin : "");
    UNICORV_ASSIGN_OR_RETURN(api::Config file, GetConfigFromFile(dest));
    (file.*table).erase(name);
    UNICORV_RETURN_IF_ERROR(WriteToFile(file, dest));
  }
  return base::OkStatus();
}

base::Status RelativizeCluster(api::Cluster& c) { return RelativizeClusterLocalPaths(c); }
base::Status RelativizeUser(api::AuthInfo& u) { return RelativizeAuthInfoLocalPaths(u); }

// Expects the caller to hold the locks. The first error ends the run, and files written before it
// stay written.
base::Status Modify(const ConfigAccess& access, const api::Config& config, bool relativize) {
  UNICORV_ASSIGN_OR_RETURN(api::Config start, access.GetStartingConfig());
  if (start == config) return base::OkStatus();
  if (start.CurrentContext != config.CurrentContext) {
    UNICORV_RETURN_IF_ERROR(WriteCurrentContext(access, config.CurrentContext));
  }
  if (!(start.Preferences == config.Preferences)) {
    UNICORV_RETURN_IF_ERROR(WritePreferences(access, config.Preferences));
  }
  UNICORV_RETURN_IF_ERROR(WriteChanged<api::Cluster>(access, config.Clusters, start.Clusters, &api::Config::Clusters,
                                                     relativize ? &RelativizeCluster : nullptr));
  UNICORV_RETURN_IF_ERROR(
      WriteChanged<api::Context>(access, config.Contexts, start.Contexts, &api::Config::Contexts, nullptr));
  UNICORV_RETURN_IF_ERROR(WriteChanged<api::AuthInfo>(access, config.AuthInfos, start.AuthInfos,
                                                      &api::Config::AuthInfos, relativize ? &RelativizeUser : nullptr));
  UNICORV_RETURN_IF_ERROR(WriteRemoved<api::Cluster>(access, config.Clusters, start.Clusters, &api::Config::Clusters));
  UNICORV_RETURN_IF_ERROR(WriteRemoved<api::Context>(access, config.Contexts, start.Contexts, &api::Config::Contexts));
  UNICORV_RETURN_IF_ERROR(
      WriteRemoved<api::AuthInfo>(access, config.AuthInfos, start.AuthInfos, &api::Config::AuthInfos));
  return base::OkStatus();
}

class Persister final : public AuthProviderConfigPersister {
 public:
  Persister(std::shared_ptr<ConfigAccess> access, std::string user, LockOptions lock)
      : access_(std::move(access)), user_(std::move(user)), lock_(lock) {}

  base::Status Persist(const std::map<std::string, std::string>& settings) override {
    UNICORV_ASSIGN_OR_RETURN(api::Config config, access_->GetStartingConfig());
    auto it = config.AuthInfos.find(user_);
    if (it == config.AuthInfos.end() || !it->second || !it->second->AuthProvider) return base::OkStatus();
    // Replaces the whole map, so a key absent from `settings` is dropped.
    it->second->AuthProvider->Config = settings;
    // A write that did not happen is reported: each plug-in decides what
    // that means for the values it refreshed (one logs it and goes on, one
    // keeps its old settings and refreshes again, one fails the request but
    // keeps its token cached).
    return ModifyConfig(*access_, config, false, lock_);
  }

 private:
  std::shared_ptr<ConfigAccess> access_;
  std::string user_;
  LockOptions lock_;
};

}  // namespace

base::Status ModifyConfig(const ConfigAccess& access, const api::Config& config, bool relativize,
                          const LockOptions& lock) {
  // Locks in sorted order so that two writers cannot each hold one the
  // other waits for; the access's own order is left as it is.
  std::vector<std::string> files = access.GetLoadingPrecedence();
  // Sorting also brings duplicates together, as std::unique drops just adjacent ones. A file
  // listed twice would otherwise wait on its own lock until the timeout. {b, "", a, b} becomes {a,
  // b}.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  files.erase(std::remove(files.begin(), files.end(), std::string()), files.end());
  std::vector<std::string> held;
  base::Status result;
  for (const auto& f : files) {
    result = LockFile(f, lock);
    if (!result.ok()) break;
    held.push_back(f);
  }
  if (result.ok()) result = Modify(access, config, relativize);
  // Releases just the locks taken here, so after a failed LockFile the other writer's lock stays.
  // A failed unlock does not alter the result.
  for (auto it = held.rbegin(); it != held.rend(); ++it) (void)UnlockFile(*it);
  return result;
}

std::shared_ptr<AuthProviderConfigPersister> NewPersister(std::shared_ptr<ConfigAccess> access, std::string user,
                                                         LockOptions lock) {
  return std::make_shared<Persister>(std::move(access), std::move(user), lock);
}

base::Result<std::string> Write(const api::Config& config) { return api::v1::Encode(config); }

base::Status WriteToFile(const api::Config& config, const std::string& given) {
  // Encoding comes first, so a config that cannot be encoded leaves the disk untouched.
  UNICORV_ASSIGN_OR_RETURN(std::string data, Write(config));
  // Replacing a link would cut it: write where it points.
  std::string path = given;
  std::error_code ec;
  if (fs::is_symlink(given, ec)) {
    fs::path target = fs::read_symlink(given, ec);
    // A relative target counts from the link's own directory: "/d/config" pointing to
    // "dotfiles/config" gives "/d/dotfiles/config".
    if (!ec) path = (target.is_absolute() ? target : fs::path(given).parent_path() / target).string();
  }
  UNICORV_RETURN_IF_ERROR(MakeDirs(path));
  int mode = 0600;
  struct stat st;
  // The mask drops the file type bits: 0100640 becomes 0640.
  if (::stat(path.c_str(), &st) == 0) mode = static_cast<int>(st.st_mode & 07777);
  return base::WriteFileAtomic(path, data, mode);
}

// The lock is the existence of the ".lock" file, not an open descriptor: O_CREAT with O_EXCL lets
// one creator succeed. Directories are made first so that a file not yet written can be locked
// too.
base::Status LockFile(const std::string& path, const LockOptions& options) {
  UNICORV_RETURN_IF_ERROR(MakeDirs(path));
  std::string lock = path + ".lock";
  // The deadline uses the steady clock, so setting the system time does not change the wait. The
  // age of a lock needs the system clock, which file times follow.
  auto deadline = base::clock::RealClock::Get().SteadyNow() + options.wait;
  auto pause = std::chrono::milliseconds(5);
  while (true) {
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (fd >= 0) {
      ::close(fd);
      return base::OkStatus();
    }
    if (errno != EEXIST) return base::ErrnoStatus(errno, "open " + lock);
    // A lock older than any write takes was left by a writer that died.
    struct stat st;
    if (::stat(lock.c_str(), &st) == 0) {
      auto age = base::clock::RealClock::Get().Now() - std::chrono::system_clock::from_time_t(st.st_mtime);
      if (age > options.stale_after) {
        // Only the very file judged stale is removed, not a fresh lock
        // another writer made after taking the stale one over.
        struct stat again;
        // Removing a stale lock does not grant it: `continue` goes back to compete at open. It
        // also passes over the deadline check, so a stale lock can be taken over even with a wait
        // of zero.
        bool same = ::stat(lock.c_str(), &again) == 0 && again.st_ino == st.st_ino && again.st_mtime == st.st_mtime;
        // One that cannot be removed (another user's, a directory) is
        // waited for as a held one, not tried again at once for ever.
        if (!same || ::unlink(lock.c_str()) == 0 || errno == ENOENT) continue;
      }
    }
    if (base::clock::RealClock::Get().SteadyNow() >= deadline) {
      return base::Status(kErrLockTimeout, fmt::format("timed out waiting for lock file {}", lock));
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 5, 10, 20, 40, 80, then 100 ms each.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// Call only after LockFile succeeded for the same path, since the file is removed by name, whoever
// made it. A lock file already gone is an error.
base::Status UnlockFile(const std::string& path) {
  std::string lock = path + ".lock";
  if (::unlink(lock.c_str()) != 0) return base::ErrnoStatus(errno, "remove " + lock);
  return base::OkStatus();
}

}  // namespace unicorv::client::tools::clientcmd
