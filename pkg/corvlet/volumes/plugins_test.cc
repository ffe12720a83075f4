#include "pkg/corvlet/volumes/plugins.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::volumes {
namespace {

TEST(CorvletVolumePlugins, BuiltInOrder) {
  std::vector<std::string> names;
  // An empty driver directory: no external driver among them.
  base::testing::TempDir drivers;
  for (const auto& p : ProbeVolumePlugins(drivers.path())) names.push_back(p->GetPluginName());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "corvane.internal/aws-ebs", "corvane.internal/empty-dir", "corvane.internal/gce-pd",
                       "corvane.internal/git-repo", "corvane.internal/host-path", "corvane.internal/nfs",
                       "corvane.internal/secret", "corvane.internal/iscsi", "corvane.internal/glusterfs",
                       "corvane.internal/rbd", "corvane.internal/cinder", "corvane.internal/quobyte",
                       "corvane.internal/cephfs", "corvane.internal/downward-api", "corvane.internal/fc",
                       "corvane.internal/flocker", "corvane.internal/azure-file", "corvane.internal/configmap",
                       "corvane.internal/vsphere-volume", "corvane.internal/azure-disk", "corvane.internal/photon-pd", "corvane.internal/projected",
                       "corvane.internal/portworx-volume", "corvane.internal/scaleio",
                       "corvane.internal/local-volume", "corvane.internal/storageos"}));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumes
