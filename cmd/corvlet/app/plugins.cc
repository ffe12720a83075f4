// The node agent's built-in volume plug-ins, in their fixed order. Each is
// a new instance without a host; the agent's volume plug-in registry
// initialises them. The plug-ins this build does not have keep their place
// in the order as a comment.
#include "cmd/corvlet/app/server.h"
#include "pkg/volume/configmap/configmap.h"
#include "pkg/volume/downwardapi/downwardapi.h"
#include "pkg/volume/empty_dir/empty_dir.h"
#include "pkg/volume/git_repo/git_repo.h"
#include "pkg/volume/host_path/host_path.h"
#include "pkg/volume/local/local.h"
#include "pkg/volume/projected/projected.h"
#include "pkg/volume/secret/secret.h"

namespace unicorv::cmd::corvlet::app {

std::vector<std::shared_ptr<pkg::volume::VolumePlugin>> ProbeVolumePlugins(const std::string& plugin_dir) {
  namespace volume = ::unicorv::pkg::volume;
  std::vector<std::shared_ptr<volume::VolumePlugin>> all;
  // aws-ebs: not built.
  all.push_back(volume::empty_dir::ProbeVolumePlugin());
  // gce-pd: not built.
  all.push_back(volume::git_repo::ProbeVolumePlugin());
  // The agent never provisions or deletes host paths: no root for them.
  all.push_back(volume::host_path::ProbeVolumePlugin(volume::VolumeConfig{}, ""));
  // nfs: not built.
  all.push_back(volume::secret::ProbeVolumePlugin());
  // iscsi, glusterfs, rbd, cinder, quobyte, cephfs: not built.
  all.push_back(volume::downwardapi::ProbeVolumePlugin());
  // fc, flocker, and the external drivers below `plugin_dir`: not built.
  (void)plugin_dir;
  // azure-file: not built.
  all.push_back(volume::configmap::ProbeVolumePlugin());
  // vsphere-volume, azure-disk, photon-pd: not built.
  all.push_back(volume::projected::ProbeVolumePlugin());
  // portworx-volume, scaleio: not built.
  all.push_back(volume::local::ProbeVolumePlugin());
  // storageos: not built.
  return all;
}

}  // namespace unicorv::cmd::corvlet::app
