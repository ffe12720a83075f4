/*
 * Puts together the lists of network volume plug-ins for the node agent, the persistent-volume
 * controller and the attach/detach controller. Each call probes the plug-ins anew, so the lists
 * share no plug-in objects made here, and the caller still has to initialize them.
 */
#include "pkg/volume/netvolumes/netvolumes.h"

#include "pkg/volume/cephfs/cephfs.h"
#include "pkg/volume/flexvolume/flexvolume.h"
#include "pkg/volume/flocker/flocker.h"
#include "pkg/volume/glusterfs/glusterfs.h"
#include "pkg/volume/nfs/nfs.h"
#include "pkg/volume/portworx/portworx.h"
#include "pkg/volume/quobyte/quobyte.h"

namespace unicorv::pkg::volume::netvolumes {

namespace {

std::string FlexDir(const std::string& dir) { return dir.empty() ? flexvolume::kDefaultPluginDir : dir; }

}  // namespace

std::vector<std::shared_ptr<VolumePlugin>> ProbeNetworkVolumePlugins(const std::string& flex_plugin_dir) {
  // The built-in plug-ins come first in a fixed order, followed by however many flexvolume drivers
  // are found. NFS gets no recycler configuration here.
  std::vector<std::shared_ptr<VolumePlugin>> out{nfs::ProbeVolumePlugin(),     glusterfs::ProbeVolumePlugin(),
                                                 quobyte::ProbeVolumePlugin(), cephfs::ProbeVolumePlugin(),
                                                 flocker::ProbeVolumePlugin(), portworx::ProbeVolumePlugin()};
  for (auto& p : flexvolume::ProbeVolumePlugins(FlexDir(flex_plugin_dir))) out.push_back(std::move(p));
  return out;
}

// Differs from the node's list in three ways: NFS takes the caller's configuration, and both
// CephFS and the flexvolume drivers are left out.
std::vector<std::shared_ptr<VolumePlugin>> ProbeControllerNetworkVolumePlugins(VolumeConfig nfs_config) {
  return {nfs::ProbeVolumePlugin(std::move(nfs_config)), glusterfs::ProbeVolumePlugin(), quobyte::ProbeVolumePlugin(),
          flocker::ProbeVolumePlugin(), portworx::ProbeVolumePlugin()};
}

std::vector<std::shared_ptr<VolumePlugin>> ProbeAttachableNetworkVolumePlugins(const std::string& flex_plugin_dir) {
  // Every driver, the ones that do not attach too: the attach/detach
  // controller asks each volume's plug-in whether it attaches.
  return flexvolume::ProbeVolumePlugins(FlexDir(flex_plugin_dir));
}

}  // namespace unicorv::pkg::volume::netvolumes
