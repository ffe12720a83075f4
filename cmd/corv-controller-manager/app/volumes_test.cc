/*
 * Checks the contents and exact order of the two plug-in lists and the loading of recycler
 * templates. The binder's list is built with and without a cloud provider, the attachable list
 * with and without external drivers on disk. Template and driver files are written to temporary
 * directories, so the real loaders run on them. Full name lists are compared, which means that
 * adding or moving a plug-in requires a change here as well.
 */
#include "cmd/corv-controller-manager/app/volumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

#include "pkg/volume/util/testing/bare_cloud.h"

namespace unicorv::cmd::corv_controller_manager::app {
namespace {

namespace volume = ::unicorv::pkg::volume;
namespace fs = std::filesystem;

// Runs in three parts: the binder's list without a cloud under different options, the same list
// for each provider name, and the attachable list with no external drivers.
TEST(VolumePluginListsTest, ControllerListFollowsTheOptions) {
  struct Case {
    std::string name;
    bool provisioning;
    std::string template_file;
    bool ok;
  };
  // The first two cases differ in the provisioning flag alone and must give the same list of
  // names; the third fails before a list exists.
  for (const auto& c : std::vector<Case>{{"single-node defaults", true, "", true},
                                         {"provisioning off", false, "", true},
                                         {"a missing recycler template", true, "/nonexistent/recycler.yaml", false}}) {
    SCOPED_TRACE(c.name);
    pkg::apis::componentconfig::VolumeConfiguration config;
    config.EnableHostPathProvisioning = c.provisioning;
    config.PersistentVolumeRecyclerConfiguration.PodTemplateFilePathHostPath = c.template_file;
    // A null cloud is a valid argument and means that no cloud disk plug-in is added.
    auto plugins = ProbeControllerVolumePlugins(nullptr, config, "/tmp/unused-root");
    ASSERT_EQ(plugins.ok(), c.ok);
    if (!c.ok) {
      // rfind with position 0 matches at the start or not at all, so a result of 0 means "starts
      // with". The text after the path comes from the file loader and is left unchecked.
      EXPECT_EQ(plugins.status().message().rfind("Could not create hostpath recycler pod from file /nonexistent/recycler.yaml", 0),
                0u)
          << plugins.status().message();
      continue;
    }
    std::vector<std::string> names;
    for (const auto& p : *plugins) names.push_back(p->GetPluginName());
    // Azure file directly behind Quobyte, and local between ScaleIO and StorageOS, show that both
    // insertions by name found their anchors instead of falling back to the end.
    EXPECT_EQ(names, (std::vector<std::string>{"corvane.internal/host-path", "corvane.internal/nfs",
                                               "corvane.internal/glusterfs", "corvane.internal/rbd",
                                               "corvane.internal/quobyte", "corvane.internal/azure-file",
                                               "corvane.internal/flocker", "corvane.internal/portworx-volume",
                                               "corvane.internal/scaleio", "corvane.internal/local-volume",
                                               "corvane.internal/storageos"}));
    // Index 0 is the host-path plug-in, because the list is created with it and the later
    // insertions all go behind another entry.
    auto provisionable = std::dynamic_pointer_cast<volume::ProvisionableVolumePlugin>((*plugins)[0]);
    ASSERT_TRUE(provisionable);
    // The provisioning flag does not remove the plug-in or its interface; it decides whether
    // asking for a provisioner succeeds.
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
    // Eleven is the length of the list checked above; a known provider makes it twelve. The name
    // "mesos" matches no disk plug-in, so it stays at eleven and the probe still succeeds.
    ASSERT_EQ(plugins->size(), plugin.empty() ? 11u : 12u);
    if (!plugin.empty()) EXPECT_EQ(plugins->back()->GetPluginName(), plugin);
  }

  pkg::apis::componentconfig::VolumeConfiguration none;
  // A driver directory that does not exist gives no external drivers, and the built-in entries are
  // still returned.
  none.FlexVolumePluginDir = "/nonexistent/flex";
  std::vector<std::string> attachable;
  for (const auto& p : ProbeAttachableVolumePlugins(none)) attachable.push_back(p->GetPluginName());
  EXPECT_EQ(attachable, (std::vector<std::string>{"corvane.internal/aws-ebs", "corvane.internal/gce-pd",
                                                  "corvane.internal/cinder", "corvane.internal/portworx-volume",
                                                  "corvane.internal/vsphere-volume", "corvane.internal/azure-disk",
                                                  "corvane.internal/photon-pd", "corvane.internal/scaleio",
                                                  "corvane.internal/storageos"}));
}

// Every driver directory yields a plug-in, between Cinder and Portworx,
// also a driver that says it does not attach; plain files are no drivers.
TEST(VolumePluginListsTest, AttachableListHoldsEveryFlexDriver) {
  base::testing::TempDir tmp("flex_drivers");
  // Creates one driver the way the probe expects it: a directory named vendor~driver holding an
  // executable named after the part behind the tilde. For "acme~attaching" that is
  // acme~attaching/attaching. The script prints the same answer whatever arguments it is called
  // with.
  auto driver = [&](const std::string& dir, const std::string& init_answer) {
    fs::create_directories(tmp.path() + "/" + dir);
    const std::string exe = tmp.path() + "/" + dir + "/" + dir.substr(dir.find('~') + 1);
    std::ofstream(exe) << "#!/bin/sh\necho '" << init_answer << "'\n";
    // The stream creates a plain file without execute permission; the owner's execute bit has to
    // be added before the script can be run as a driver.
    fs::permissions(exe, fs::perms::owner_all);
  };
  driver("acme~attaching", R"({"status":"Success"})");
  // Answers that it cannot attach, yet is expected in the list below: the probe does not filter on
  // this capability.
  driver("acme~local", R"({"status":"Success","capabilities":{"attach":false}})");
  std::ofstream(tmp.path() + "/README") << "not a driver\n";

  pkg::apis::componentconfig::VolumeConfiguration config;
  config.FlexVolumePluginDir = tmp.path();
  std::vector<std::string> names;
  for (const auto& p : ProbeAttachableVolumePlugins(config)) names.push_back(p->GetPluginName());
  // A directory vendor~driver appears as flexvolume-vendor/driver, so acme~local becomes
  // flexvolume-acme/local. README has no entry.
  EXPECT_EQ(names, (std::vector<std::string>{"corvane.internal/aws-ebs", "corvane.internal/gce-pd",
                                             "corvane.internal/cinder", "flexvolume-acme/attaching",
                                             "flexvolume-acme/local", "corvane.internal/portworx-volume",
                                             "corvane.internal/vsphere-volume", "corvane.internal/azure-disk",
                                             "corvane.internal/photon-pd", "corvane.internal/scaleio",
                                             "corvane.internal/storageos"}));
}

// Loads templates directly first, reusing one config so that each call shows what it leaves
// behind, then goes through the binder's probe to check how the errors are wrapped.
TEST(VolumePluginListsTest, RecyclerTemplateFiles) {
  base::testing::TempDir tmp("recycler_template");
  // Returns the full path, which the expected messages below repeat word for word.
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(tmp.path() + "/" + name) << text;
    return tmp.path() + "/" + name;
  };
  // Declares a volume, as the validation demands, and carries a namespace and image of its own by
  // which the loaded pod is recognised.
  const std::string good = file("scrub.yaml", R"(apiVersion: v1
kind: Pod
metadata:
  name: scrubber
  namespace: scrubbers
spec:
  restartPolicy: Never
  volumes:
  - name: vol
    hostPath:
      path: /replaced
  containers:
  - name: scrub
    image: local/scrubber:1
    command: ["/bin/sh", "-c", "rm -rf /scrub/*"]
    volumeMounts:
    - name: vol
      mountPath: /scrub
)");
  // A readable pod without volumes: it passes the loading step and is refused by the validation,
  // so the error tested is not a parse error.
  const std::string no_volume = file("bare.json", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},
      "spec":{"containers":[{"name":"c","image":"i"}]}})");

  volume::VolumeConfig config;
  ASSERT_TRUE(AttemptToLoadRecycler("", &config).ok());
  // The config was made without a template, so an empty path must leave it without one; the
  // default is set by ProbeControllerVolumePlugins, not by the loader.
  EXPECT_FALSE(config.RecyclerPodTemplate);
  ASSERT_TRUE(AttemptToLoadRecycler(good, &config).ok());
  ASSERT_TRUE(config.RecyclerPodTemplate);
  EXPECT_EQ(config.RecyclerPodTemplate->ObjectMeta.Namespace, "scrubbers");
  EXPECT_EQ(config.RecyclerPodTemplate->Spec.Containers.at(0).Image, "local/scrubber:1");
  // Uses the config that already holds the good template, so that the next check can see whether a
  // refusal overwrites it.
  EXPECT_EQ(AttemptToLoadRecycler(no_volume, &config).message(),
            "pod template file (" + no_volume + "): does not contain any volume(s)");
  EXPECT_EQ(config.RecyclerPodTemplate->Spec.Containers.at(0).Image, "local/scrubber:1") << "a refused file changes nothing";

  // Both files are read, the host-path one first.
  pkg::apis::componentconfig::VolumeConfiguration options;
  options.PersistentVolumeRecyclerConfiguration.PodTemplateFilePathHostPath = good;
  options.PersistentVolumeRecyclerConfiguration.PodTemplateFilePathNFS = good;
  EXPECT_TRUE(ProbeControllerVolumePlugins(nullptr, options, tmp.path()).ok());
  // The host-path file is still good, so the probe gets as far as the NFS one. The path appears
  // twice in the message, once from the probe and once from the loader.
  options.PersistentVolumeRecyclerConfiguration.PodTemplateFilePathNFS = no_volume;
  EXPECT_EQ(ProbeControllerVolumePlugins(nullptr, options, tmp.path()).status().message(),
            "Could not create NFS recycler pod from file " + no_volume + ": pod template file (" + no_volume +
                "): does not contain any volume(s)");
  // Now both files are bad, and the host-path error must win because that file is checked first.
  options.PersistentVolumeRecyclerConfiguration.PodTemplateFilePathHostPath = no_volume;
  EXPECT_THAT(ProbeControllerVolumePlugins(nullptr, options, tmp.path()).status().message(),
              ::testing::StartsWith("Could not create hostpath recycler pod"));
}

}  // namespace
}  // namespace unicorv::cmd::corv_controller_manager::app
