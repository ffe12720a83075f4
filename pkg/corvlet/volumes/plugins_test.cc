#include "pkg/corvlet/volumes/plugins.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "base/testing/temp_dir.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/testing/recording_mounter.h"

namespace unicorv::pkg::corvlet::volumes {
namespace {

// The external drivers come between the built-in ones, at positions 17 and
// on, in the order of their directories' names.
TEST(CorvletVolumePlugins, ExternalDriversAfterFlockerInNameOrder) {
  base::testing::TempDir drivers;
  for (const char* d : {"zeta~store", "acme~nas"}) {
    std::string dir = drivers.path() + "/" + d;
    std::string file = dir + "/" + std::string(d).substr(std::string(d).find('~') + 1);
    std::filesystem::create_directories(dir);
    std::ofstream(file) << "#!/bin/sh\necho '{\"status\":\"Success\",\"capabilities\":{\"attach\":false}}'\n";
    ::chmod(file.c_str(), 0755);
  }
  std::vector<std::string> names;
  for (const auto& p : ProbeVolumePlugins(drivers.path())) names.push_back(p->GetPluginName());
  ASSERT_EQ(names.size(), 28u);
  EXPECT_EQ(names[15], "corvane.internal/flocker");
  EXPECT_EQ(names[16], "flexvolume-acme/nas");
  EXPECT_EQ(names[17], "flexvolume-zeta/store");
  EXPECT_EQ(names[18], "corvane.internal/azure-file");
}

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

// Usage is reported (the volume statistics show it) by the volumes on a
// file system of their own, the node-local empty directory and the secret;
// every other plug-in answers "not supported" and is left out of them.
TEST(CorvletVolumePlugins, OnlyTheirOwnFileSystemsAndNodeLocalVolumesReportUsage) {
  const std::set<std::string> reporting{
      "corvane.internal/aws-ebs",        "corvane.internal/gce-pd",    "corvane.internal/azure-disk",
      "corvane.internal/azure-file",     "corvane.internal/flocker",   "corvane.internal/portworx-volume",
      "corvane.internal/storageos",      "corvane.internal/empty-dir", "corvane.internal/secret"};
  base::testing::TempDir root, drivers;
  volume::testing::RecordingMounter mounter;
  volume::testing::FakeVolumeHost host(root.path(), &mounter);
  ASSERT_TRUE(host.InitPlugins(ProbeVolumePlugins(drivers.path())).ok());
  size_t seen = 0;
  for (const auto& p : ProbeVolumePlugins(drivers.path())) {
    const std::string name = p->GetPluginName();
    SCOPED_TRACE(name);
    auto plugin = host.plugins().FindPluginByName(name);
    ASSERT_TRUE(plugin.ok());
    // The name tells the volume to a plug-in that reads it ("ns.name").
    auto unmounter = (*plugin)->NewUnmounter("default.data", "pod-1");
    ASSERT_TRUE(unmounter.ok()) << unmounter.status().message();
    // Nothing is mounted: a reporting volume fails to measure, for another
    // reason than "not supported".
    auto m = (*unmounter)->GetMetrics();
    EXPECT_EQ(volume::IsNotSupported(m.status()), !reporting.contains(name)) << m.status().message();
    seen += reporting.contains(name);
  }
  EXPECT_EQ(seen, reporting.size());
}

// What each plug-in offers beyond the base operations, as the registry's
// role lookups find it, and its three answers: mount options, bulk
// verification, remount on every sync. An external driver attaches only
// when its driver says it can.
TEST(CorvletVolumePlugins, RolesAndAnswersOfEveryPlugin) {
  base::testing::TempDir root, drivers;
  for (const auto& [dir, attach] : {std::pair{"acme~plain", "false"}, std::pair{"acme~disk", "true"}}) {
    std::string d = drivers.path() + "/" + dir;
    std::string file = d + "/" + std::string(dir).substr(std::string(dir).find('~') + 1);
    std::filesystem::create_directories(d);
    std::ofstream(file) << "#!/bin/sh\necho '{\"status\":\"Success\",\"capabilities\":{\"attach\":" << attach
                        << "}}'\n";
    ::chmod(file.c_str(), 0755);
  }
  // P persistent, R recyclable, D deletable, V provisionable, A attachable;
  // then the mount-option, bulk and remount answers.
  struct Row {
    const char* roles;
    bool mount_options, bulk, remount;
  };
  const Row none{"", false, false, false}, published{"", false, false, true};
  const Row ingress{"PDV", true, false, false}, disk{"PDVA", true, false, false};
  const std::map<std::string, Row> want{
      {"corvane.internal/empty-dir", none},          {"corvane.internal/git-repo", none},
      {"corvane.internal/secret", published},        {"corvane.internal/configmap", published},
      {"corvane.internal/downward-api", published},  {"corvane.internal/projected", published},
      {"corvane.internal/host-path", {"PRDV", false, false, false}},
      {"corvane.internal/nfs", {"PR", true, false, false}},
      {"corvane.internal/local-volume", {"P", false, false, false}},
      {"corvane.internal/iscsi", {"P", true, false, false}},
      {"corvane.internal/fc", {"P", false, false, false}},
      {"corvane.internal/cephfs", {"P", true, false, false}},
      {"flexvolume-acme/plain", {"P", false, false, false}},
      {"flexvolume-acme/disk", {"PA", false, false, false}},
      {"corvane.internal/glusterfs", ingress},       {"corvane.internal/quobyte", ingress},
      {"corvane.internal/rbd", ingress},             {"corvane.internal/azure-file", ingress},
      {"corvane.internal/flocker", {"PDV", false, false, false}},
      {"corvane.internal/portworx-volume", {"PDV", false, false, false}},
      {"corvane.internal/scaleio", {"PDV", false, false, false}},
      {"corvane.internal/storageos", {"PDV", false, false, false}},
      {"corvane.internal/aws-ebs", {"PDVA", true, true, false}},
      {"corvane.internal/gce-pd", disk},             {"corvane.internal/azure-disk", disk},
      {"corvane.internal/cinder", disk},             {"corvane.internal/photon-pd", disk},
      {"corvane.internal/vsphere-volume", disk},
  };
  volume::testing::RecordingMounter mounter;
  volume::testing::FakeVolumeHost host(root.path(), &mounter);
  ASSERT_TRUE(host.InitPlugins(ProbeVolumePlugins(drivers.path())).ok());
  std::set<std::string> seen;
  for (const auto& p : ProbeVolumePlugins(drivers.path())) {
    const std::string name = p->GetPluginName();
    SCOPED_TRACE(name);
    auto plugin = host.plugins().FindPluginByName(name);
    ASSERT_TRUE(plugin.ok());
    std::string roles;
    if (host.plugins().FindPersistentPluginByName(name).ok()) roles += 'P';
    if (std::dynamic_pointer_cast<volume::RecyclableVolumePlugin>(*plugin)) roles += 'R';
    if (host.plugins().FindDeletablePluginByName(name).ok()) roles += 'D';
    if (host.plugins().FindProvisionablePluginByName(name).ok()) roles += 'V';
    auto attachable = host.plugins().FindAttachablePluginByName(name);
    ASSERT_TRUE(attachable.ok());
    if (*attachable) roles += 'A';
    ASSERT_TRUE(want.contains(name));
    const Row& w = want.at(name);
    EXPECT_EQ(roles, w.roles);
    EXPECT_EQ((*plugin)->SupportsMountOption(), w.mount_options);
    EXPECT_EQ((*plugin)->SupportsBulkVolumeVerification(), w.bulk);
    EXPECT_EQ((*plugin)->RequiresRemount(), w.remount);
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), want.size());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumes
