// The node agent's built-in volume plug-ins, in their fixed order, the
// external drivers between Flocker and Azure file. Each is a new instance
// without a host; the agent's volume plug-in registry initialises them.
#include "pkg/corvlet/volumes/plugins.h"

#include "pkg/volume/aws_ebs/aws_ebs.h"
#include "pkg/volume/azure_dd/azure_dd.h"
#include "pkg/volume/azure_file/azure_file.h"
#include "pkg/volume/cephfs/cephfs.h"
#include "pkg/volume/cinder/cinder.h"
#include "pkg/volume/configmap/configmap.h"
#include "pkg/volume/downwardapi/downwardapi.h"
#include "pkg/volume/empty_dir/empty_dir.h"
#include "pkg/volume/fc/fc.h"
#include "pkg/volume/flexvolume/flexvolume.h"
#include "pkg/volume/flocker/flocker.h"
#include "pkg/volume/gce_pd/gce_pd.h"
#include "pkg/volume/git_repo/git_repo.h"
#include "pkg/volume/glusterfs/glusterfs.h"
#include "pkg/volume/host_path/host_path.h"
#include "pkg/volume/iscsi/iscsi.h"
#include "pkg/volume/local/local.h"
#include "pkg/volume/nfs/nfs.h"
#include "pkg/volume/photon_pd/photon_pd.h"
#include "pkg/volume/portworx/portworx.h"
#include "pkg/volume/projected/projected.h"
#include "pkg/volume/quobyte/quobyte.h"
#include "pkg/volume/rbd/rbd.h"
#include "pkg/volume/scaleio/scaleio.h"
#include "pkg/volume/secret/secret.h"
#include "pkg/volume/storageos/storageos.h"
#include "pkg/volume/vsphere_volume/vsphere_volume.h"

namespace unicorv::pkg::corvlet::volumes {

// Each call builds a fresh list, so two calls share no plug-in instances. The order fixes
// positions, not precedence: the registry's search by spec fails when several plug-ins match,
// rather than taking the first. Names must be unique across the whole list, since the registry
// refuses a name registered twice and the host then fails to start up.
std::vector<std::shared_ptr<volume::VolumePlugin>> ProbeVolumePlugins(const std::string& plugin_dir) {
  std::vector<std::shared_ptr<volume::VolumePlugin>> all;
  all.push_back(volume::aws_ebs::ProbeVolumePlugin());
  // Secret, config-map, downward-API, projected and git volumes sit on a wrapped empty-dir, which
  // the host looks up in the registry built from this list. Without this entry that look-up would
  // find no plug-in for them.
  all.push_back(volume::empty_dir::ProbeVolumePlugin());
  all.push_back(volume::gce_pd::ProbeVolumePlugin());
  all.push_back(volume::git_repo::ProbeVolumePlugin());
  // The agent never provisions or deletes host paths: no root for them.
  all.push_back(volume::host_path::ProbeVolumePlugin(volume::VolumeConfig{}, ""));
  // The node never recycles: no recycler pod.
  all.push_back(volume::nfs::ProbeVolumePlugin());
  all.push_back(volume::secret::ProbeVolumePlugin());
  all.push_back(volume::iscsi::ProbeVolumePlugin());
  all.push_back(volume::glusterfs::ProbeVolumePlugin());
  all.push_back(volume::rbd::ProbeVolumePlugin());
  all.push_back(volume::cinder::ProbeVolumePlugin());
  all.push_back(volume::quobyte::ProbeVolumePlugin());
  all.push_back(volume::cephfs::ProbeVolumePlugin());
  all.push_back(volume::downwardapi::ProbeVolumePlugin());
  all.push_back(volume::fc::ProbeVolumePlugin());
  // Flocker is the sixteenth entry, index 15, so the first external driver lands at index 16.
  all.push_back(volume::flocker::ProbeVolumePlugin());
  // One plug-in per external driver below `plugin_dir`.
  for (auto& p : volume::flexvolume::ProbeVolumePlugins(plugin_dir.empty() ? volume::flexvolume::kDefaultPluginDir
                                                                          : plugin_dir)) {
    // The vector being looped over is a temporary that lives until the loop ends, so its pointers
    // can be moved out. A directory without drivers adds nothing.
    all.push_back(std::move(p));
  }
  // From here on positions shift by the number of external drivers: Azure file is at index 16 with
  // none and at 18 with two.
  all.push_back(volume::azure_file::ProbeVolumePlugin());
  all.push_back(volume::configmap::ProbeVolumePlugin());
  all.push_back(volume::vsphere_volume::ProbeVolumePlugin());
  all.push_back(volume::azure_dd::ProbeVolumePlugin());
  all.push_back(volume::photon_pd::ProbeVolumePlugin());
  all.push_back(volume::projected::ProbeVolumePlugin());
  all.push_back(volume::portworx::ProbeVolumePlugin());
  all.push_back(volume::scaleio::ProbeVolumePlugin());
  all.push_back(volume::local::ProbeVolumePlugin());
  all.push_back(volume::storageos::ProbeVolumePlugin());
  // Without external drivers the list holds 26 plug-ins; two drivers make it 28.
  return all;
}

}  // namespace unicorv::pkg::corvlet::volumes
