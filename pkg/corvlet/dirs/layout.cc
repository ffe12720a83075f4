#include "pkg/corvlet/dirs/layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/list_dir.h"
#include "base/log.h"
#include "base/strings/file_path.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::dirs {
namespace {

using base::strings::Quote;

bool IsDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Status MakeDataDirs(const std::string& root) {
  for (auto [dir, what] : {std::pair{root, "root"}, std::pair{root + "/" + kPodsDirName, "pods"},
                           std::pair{root + "/" + kPluginsDirName, "plugins"}}) {
    std::string at;
    size_t from = 0;
    while (from <= dir.size()) {
      size_t slash = dir.find('/', from);
      if (slash == std::string::npos) slash = dir.size();
      std::string_view part(dir.data() + from, slash - from);
      from = slash + 1;
      if (part.empty()) continue;
      at += (at.empty() && !dir.starts_with('/')) ? std::string(part) : "/" + std::string(part);
      int err = ::mkdir(at.c_str(), 0750) == 0 ? 0 : errno;
      if (err == EEXIST && !IsDir(at)) err = ENOTDIR;
      if (err == 0 || err == EEXIST) continue;
      return base::Internal(fmt::format("error creating {} directory: mkdir {}: {}", what, at, std::strerror(err)));
    }
  }
  return base::OkStatus();
}

std::string JoinPath(const std::string& a, const std::string& b) { return base::strings::JoinFilePath(a, b); }

std::string EscapeQualifiedNameForDisk(std::string name) {
  for (char& c : name)
    if (c == '/') c = '~';
  return name;
}

Layout::Layout(std::string root) : root_(std::move(root)) {}

std::string Layout::PodsDir() const { return JoinPath(root_, kPodsDirName); }
std::string Layout::PluginsDir() const { return JoinPath(root_, kPluginsDirName); }
std::string Layout::PluginDir(const std::string& plugin) const { return JoinPath(PluginsDir(), plugin); }

std::string Layout::PodDir(const std::string& uid) const {
  std::string old_dir = JoinPath(root_, uid), new_dir = JoinPath(PodsDir(), uid);
  bool old_exists = IsDir(old_dir);
  if (old_exists && !IsDir(new_dir)) return old_dir;
  if (old_exists) base::LogWarning("Data dir for pod {} exists in both old and new form, using new", Quote(uid));
  return new_dir;
}

std::string Layout::PodVolumesDir(const std::string& uid) const { return JoinPath(PodDir(uid), kVolumesDirName); }
std::string Layout::PodVolumeDir(const std::string& uid, const std::string& plugin_dir,
                                 const std::string& volume) const {
  return JoinPath(JoinPath(PodVolumesDir(uid), plugin_dir), volume);
}
std::string Layout::PodPluginsDir(const std::string& uid) const { return JoinPath(PodDir(uid), kPluginsDirName); }
std::string Layout::PodPluginDir(const std::string& uid, const std::string& plugin) const {
  return JoinPath(PodPluginsDir(uid), plugin);
}

std::string Layout::PodContainerDir(const std::string& uid, const std::string& container) const {
  std::string pod = PodDir(uid);
  std::string old_dir = JoinPath(pod, container), new_dir = JoinPath(JoinPath(pod, kContainersDirName), container);
  bool old_exists = IsDir(old_dir);
  if (old_exists && !IsDir(new_dir)) return old_dir;
  if (old_exists)
    base::LogWarning("Data dir for pod {}, container {} exists in both old and new form, using new", Quote(uid),
                     Quote(container));
  return new_dir;
}

base::Status Layout::PodVolumePathListFromDisk(const std::string& uid, std::vector<std::string>* out) const {
  std::string dir = PodVolumesDir(uid);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return base::UnknownError(fmt::format("Error checking if path {} exists: {}", Quote(dir), std::strerror(errno)));
    base::LogWarning("Path {} does not exist", Quote(dir));
    return base::OkStatus();
  }
  auto plugins = base::ListDir(dir);
  if (!plugins.ok()) {
    base::LogError("Could not read directory {}: {}", dir, plugins.status().message());
    return plugins.status();
  }
  for (const auto& p : *plugins) {
    std::string plugin_dir = JoinPath(dir, p);
    auto names = base::ListDir(plugin_dir);
    if (!names.ok())
      return base::UnknownError(fmt::format("Could not read directory {}: {}", plugin_dir, names.status().message()));
    for (const auto& n : *names) out->push_back(JoinPath(plugin_dir, n));
  }
  return base::OkStatus();
}

base::Result<std::vector<std::string>> Layout::PodVolumePathListFromDisk(const std::string& uid) const {
  std::vector<std::string> out;
  UNICORV_RETURN_IF_ERROR(PodVolumePathListFromDisk(uid, &out));
  return out;
}

}  // namespace unicorv::pkg::corvlet::dirs
