#include "cmd/corv-controller-manager/app/volumes.h"

#include <gtest/gtest.h>

#include "pkg/volume/util/testing/bare_cloud.h"

namespace unicorv::cmd::corv_controller_manager::app {
namespace {

namespace volume = ::unicorv::pkg::volume;

TEST(VolumePluginListsTest, ControllerListFollowsTheOptions) {
  struct Case {
    std::string name;
    bool provisioning;
    std::string template_file;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"single-node defaults", true, "", true},
                                         {"provisioning off", false, "", true},
                                         {"a recycler template", true, "/etc/recycler.yaml", false}}) {
    SCOPED_TRACE(c.name);
    pkg::apis::componentconfig::VolumeConfiguration config;
    config.EnableHostPathProvisioning = c.provisioning;
    config.PersistentVolumeRecyclerConfiguration.PodTemplateFilePathHostPath = c.template_file;
    auto plugins = ProbeControllerVolumePlugins(nullptr, config, "/tmp/unused-root");
    ASSERT_EQ(plugins.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(plugins.status().message().rfind("Could not create hostpath recycler pod from file /etc/recycler.yaml", 0),
                0u)
          << plugins.status().message();
      continue;
    }
    ASSERT_EQ(plugins->size(), 6u);
    EXPECT_EQ((*plugins)[0]->GetPluginName(), "corvane.internal/host-path");
    EXPECT_EQ((*plugins)[1]->GetPluginName(), "corvane.internal/nfs");
    auto provisionable = std::dynamic_pointer_cast<volume::ProvisionableVolumePlugin>((*plugins)[0]);
    ASSERT_TRUE(provisionable);
    EXPECT_EQ(provisionable->NewProvisioner({}).ok(), c.provisioning);
    EXPECT_TRUE(std::dynamic_pointer_cast<volume::RecyclableVolumePlugin>((*plugins)[0]));  // either way
  }
  // A configured cloud adds its own disk plug-in at the end, and only that.
  for (const auto& [provider, plugin] : std::vector<std::pair<std::string, std::string>>{
           {"aws", "corvane.internal/aws-ebs"}, {"gce", "corvane.internal/gce-pd"},
           {"openstack", "corvane.internal/cinder"}, {"vsphere", "corvane.internal/vsphere-volume"},
           {"photon", "corvane.internal/photon-pd"}, {"mesos", ""}}) {
    SCOPED_TRACE(provider);
    pkg::volume::util::testing::BareCloud<> cloud(provider);
    auto plugins = ProbeControllerVolumePlugins(&cloud, {}, "/tmp/unused-root");
    ASSERT_TRUE(plugins.ok());
    ASSERT_EQ(plugins->size(), plugin.empty() ? 6u : 7u);
    if (!plugin.empty()) EXPECT_EQ(plugins->back()->GetPluginName(), plugin);
  }

  pkg::apis::componentconfig::VolumeConfiguration none;
  none.FlexVolumePluginDir = "/nonexistent/flex";
  auto attachable = ProbeAttachableVolumePlugins(none);
  ASSERT_FALSE(attachable.empty());
  EXPECT_EQ(attachable[0]->GetPluginName(), "corvane.internal/aws-ebs");
  EXPECT_EQ(attachable[1]->GetPluginName(), "corvane.internal/gce-pd");
  EXPECT_EQ(attachable[2]->GetPluginName(), "corvane.internal/cinder");
  EXPECT_EQ(attachable[attachable.size() - 2]->GetPluginName(), "corvane.internal/vsphere-volume");
  EXPECT_EQ(attachable.back()->GetPluginName(), "corvane.internal/photon-pd");
}

}  // namespace
}  // namespace unicorv::cmd::corv_controller_manager::app
