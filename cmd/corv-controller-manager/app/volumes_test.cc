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
    std::vector<std::string> names;
    for (const auto& p : *plugins) names.push_back(p->GetPluginName());
    EXPECT_EQ(names, (std::vector<std::string>{"corvane.internal/host-path", "corvane.internal/nfs",
                                               "corvane.internal/glusterfs", "corvane.internal/rbd",
                                               "corvane.internal/quobyte", "corvane.internal/flocker",
                                               "corvane.internal/portworx-volume", "corvane.internal/scaleio",
                                               "corvane.internal/storageos", "corvane.internal/azure-file"}));
    auto provisionable = std::dynamic_pointer_cast<volume::ProvisionableVolumePlugin>((*plugins)[0]);
    ASSERT_TRUE(provisionable);
    EXPECT_EQ(provisionable->NewProvisioner({}).ok(), c.provisioning);
    EXPECT_TRUE(std::dynamic_pointer_cast<volume::RecyclableVolumePlugin>((*plugins)[0]));  // either way
  }
  // A configured cloud adds its own disk plug-in at the end, and only that.
  for (const auto& [provider, plugin] : std::vector<std::pair<std::string, std::string>>{
           {"aws", "corvane.internal/aws-ebs"}, {"gce", "corvane.internal/gce-pd"},
           {"openstack", "corvane.internal/cinder"}, {"vsphere", "corvane.internal/vsphere-volume"},
           {"photon", "corvane.internal/photon-pd"}, {"azure", "corvane.internal/azure-disk"}, {"mesos", ""}}) {
    SCOPED_TRACE(provider);
    pkg::volume::util::testing::BareCloud<> cloud(provider);
    auto plugins = ProbeControllerVolumePlugins(&cloud, {}, "/tmp/unused-root");
    ASSERT_TRUE(plugins.ok());
    ASSERT_EQ(plugins->size(), plugin.empty() ? 10u : 11u);
    if (!plugin.empty()) EXPECT_EQ(plugins->back()->GetPluginName(), plugin);
  }

  pkg::apis::componentconfig::VolumeConfiguration none;
  none.FlexVolumePluginDir = "/nonexistent/flex";
  std::vector<std::string> attachable;
  for (const auto& p : ProbeAttachableVolumePlugins(none)) attachable.push_back(p->GetPluginName());
  EXPECT_EQ(attachable, (std::vector<std::string>{"corvane.internal/aws-ebs", "corvane.internal/gce-pd",
                                                  "corvane.internal/cinder", "corvane.internal/vsphere-volume",
                                                  "corvane.internal/photon-pd", "corvane.internal/azure-disk",
                                                  "corvane.internal/scaleio",
                                                  "corvane.internal/storageos"}));
}

}  // namespace
}  // namespace unicorv::cmd::corv_controller_manager::app
