// How a container of a pod is run, as far as the node agent decides it: the
// pod's host name and domain, the mounts (the volumes with their sub-paths
// and the managed hosts file), the pod's data directories, and whether the
// container needs the host's user namespace.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/dirs/layout.h"

namespace unicorv::pkg::corvlet::runopts {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr char kEtcHostsPath[] = "/etc/hosts";
inline constexpr char kManagedHostsMountName[] = "cvz-managed-etc-hosts";
inline constexpr size_t kHostnameMaxLen = 63;

// A mounted volume as the volume manager hands it over.
class Mounter {
 public:
  virtual ~Mounter() = default;
  virtual base::Result<std::string> GetPath() const = 0;
  struct Attributes {
    bool ReadOnly = false, Managed = false, SupportsSELinux = false;
  };
  virtual Attributes GetAttributes() const = 0;
};
struct VolumeInfo {
  std::shared_ptr<const Mounter> mounter;
  bool SELinuxLabeled = false;  // relabelled already: not asked again
};
using VolumeMap = std::map<std::string, VolumeInfo>;

struct HostNameAndDomain {
  std::string hostname, domain;
};
// The spec's host name (a DNS label) or the pod's name, at most 63
// characters; the domain "<subdomain>.<namespace>.svc.<cluster domain>".
base::Result<HostNameAndDomain> GeneratePodHostNameAndDomain(const v1::Pod& pod, const std::string& cluster_domain);
base::Result<std::string> TruncatePodHostnameIfNeeded(const std::string& pod_name, const std::string& hostname);

std::string HostsFileContent(const std::string& pod_ip, const std::string& hostname, const std::string& domain,
                             const std::vector<v1::HostAlias>& aliases);
// Writes the hosts file whole at `path` (created 0644; an existing one is
// truncated and keeps its mode).
base::Status EnsureHostsFile(const std::string& path, const std::string& pod_ip, const std::string& hostname,
                             const std::string& domain, const std::vector<v1::HostAlias>& aliases);
// Writes <pod dir>/etc-hosts and gives its mount at /etc/hosts.
base::Result<container::Mount> MakeHostsMount(const std::string& pod_dir, const std::string& pod_ip,
                                              const std::string& hostname, const std::string& domain,
                                              const std::vector<v1::HostAlias>& aliases);

// The container's volume mounts in spec order, then the managed hosts file
// unless the pod uses the host network, has no IP yet, or the container
// mounts something at /etc/hosts. A managed volume that supports SELinux
// is relabelled unless labelled already; a mount of a host path that an
// earlier mount of the container relabelled (that path or one above it)
// is not relabelled again.
base::Result<std::vector<container::Mount>> MakeMounts(const v1::Pod& pod, const std::string& pod_dir,
                                                       const v1::Container& container, const std::string& hostname,
                                                       const std::string& domain, const std::string& pod_ip,
                                                       const VolumeMap& volumes);

// The pod, volumes and plug-ins directories, mode 0750.
base::Status MakePodDataDirs(const dirs::Layout& layout, const std::string& uid);

// Privileged containers, host namespaces under a pod security context, host
// path volumes, capabilities the user namespace cannot give, or a claim
// bound to a host path volume (asked of `host_path_claim`, may be null).
bool EnableHostUserNamespace(const v1::Pod& pod, const std::function<bool(const v1::Pod&)>& host_path_claim);

}  // namespace unicorv::pkg::corvlet::runopts
