// GlusterFS: volumes of a GlusterFS cluster mounted onto pod directories
// from the servers of an endpoints object, and volumes provisioned through
// a Heketi service, each with a group ID unique in its storage class
// (minmax.h).
//
// Provisioning publishes the servers through an endpoints object and a
// service "glusterfs-dynamic-<claim>" of the claim's namespace; an object
// of that name that does not carry this claim's label is never taken over.
// The group ID goes back to its table only once the Heketi volume is gone.
//
// Thread safety: the plug-in's group-ID tables are locked; mounters,
// provisioners and deleters serve one operation.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::glusterfs {

inline constexpr char kPluginName[] = "corvane.internal/glusterfs";
inline constexpr char kGidAnnotation[] = "pv.beta.corvane.internal/gid";
inline constexpr char kProvisionedForLabel[] = "gluster.corvane.internal/provisioned-for-pvc";
inline constexpr char kDynamicPrefix[] = "glusterfs-dynamic-";
inline constexpr int kDefaultGidMin = 2000;
inline constexpr int kDefaultGidMax = 2147483647;

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(std::shared_ptr<pkg::util::exec::Interface> runner = nullptr);

// The Heketi durability of new volumes.
struct Durability {
  std::string type;  // "none", "replicate" or "disperse"
  int replica = 0, data = 0, redundancy = 0;
  bool operator==(const Durability&) const = default;
};

// A storage class's parameters after parsing.
struct ProvisionerConfig {
  std::string url, user, user_key, secret_namespace, secret_name, secret_value, cluster_id;
  int gid_min = kDefaultGidMin, gid_max = kDefaultGidMax;
  Durability volume_type;
};
base::Result<ProvisionerConfig> ParseClassParameters(const std::map<std::string, std::string>& params,
                                                     VolumeHost* host);

// The last two lines of the mount program's log for the pod, as an error
// ("\n<line>\n<line>\n"); OK for an empty log.
base::Status ReadGlusterLog(const std::string& path, const std::string& pod_name);

}  // namespace unicorv::pkg::volume::glusterfs
