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
                       "corvane.internal/empty-dir", "corvane.internal/git-repo", "corvane.internal/host-path",
                       "corvane.internal/nfs", "corvane.internal/secret", "corvane.internal/glusterfs",
                       "corvane.internal/quobyte", "corvane.internal/cephfs", "corvane.internal/downward-api",
                       "corvane.internal/flocker", "corvane.internal/configmap", "corvane.internal/projected",
                       "corvane.internal/portworx-volume", "corvane.internal/local-volume"}));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumes
