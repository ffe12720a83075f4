// The node agent's directory tree under its root directory: one directory
// per pod with its volumes, plug-in data and container data, and the
// plug-in data not tied to a pod. The older layout (a pod directly under the
// root, a container directly under the pod) is used while only it exists.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::corvlet::dirs {

inline constexpr char kPodsDirName[] = "pods";
inline constexpr char kVolumesDirName[] = "volumes";
inline constexpr char kPluginsDirName[] = "plugins";
inline constexpr char kContainersDirName[] = "containers";
inline constexpr char kEtcHostsFileName[] = "etc-hosts";

class Layout {
 public:
  explicit Layout(std::string root);

  const std::string& Root() const { return root_; }
  std::string PodsDir() const;
  std::string PluginsDir() const;
  std::string PluginDir(const std::string& plugin) const;
  std::string PodDir(const std::string& uid) const;
  std::string PodVolumesDir(const std::string& uid) const;
  // `plugin_dir` is the escaped plug-in name ("/" as "~").
  std::string PodVolumeDir(const std::string& uid, const std::string& plugin_dir, const std::string& volume) const;
  std::string PodPluginsDir(const std::string& uid) const;
  std::string PodPluginDir(const std::string& uid, const std::string& plugin) const;
  std::string PodContainerDir(const std::string& uid, const std::string& container) const;

  // Every volume directory of the pod on disk: plug-in directory/volume.
  base::Result<std::vector<std::string>> PodVolumePathListFromDisk(const std::string& uid) const;
  // The partial list gathered before a failure, for callers that want it.
  base::Status PodVolumePathListFromDisk(const std::string& uid, std::vector<std::string>* out) const;

 private:
  std::string root_;
};

// The root, pods and plugins directories, each made with its missing
// parents, mode 0750 (less the umask). A directory already there is left as
// it is; anything else in a directory's place is an error, as the pods
// could not be laid out below it.
base::Status MakeDataDirs(const std::string& root);

// "/" joined and cleaned lexically.
std::string JoinPath(const std::string& a, const std::string& b);
// The qualified plug-in name as one directory level.
std::string EscapeQualifiedNameForDisk(std::string name);

}  // namespace unicorv::pkg::corvlet::dirs
