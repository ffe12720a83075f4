#include "pkg/corvlet/cm/host_summary.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

TEST(CorvletHostSummary, NodeMemoryAndFileSystems) {
  base::testing::TempDir tmp("corvlet-summary");
  const std::string& dir = tmp.path();
  std::ofstream(dir + "/meminfo") << "MemTotal:       8000 kB\nMemFree:        1000 kB\nMemAvailable:   3000 kB\n";
  HostSummary s({.RootDir = dir, .ImagesDir = dir, .Meminfo = dir + "/meminfo"}, nullptr, nullptr);
  auto got = s.Get();
  ASSERT_TRUE(got.ok()) << got.status().message();
  // available + working set is the capacity the eviction signal uses.
  EXPECT_EQ(*got->Node.Memory->AvailableBytes, 3000u * 1024);
  EXPECT_EQ(*got->Node.Memory->WorkingSetBytes, 5000u * 1024);
  ASSERT_TRUE(got->Node.Fs && got->Node.Runtime && got->Node.Runtime->ImageFs);
  EXPECT_GT(*got->Node.Fs->CapacityBytes, 0u);
  EXPECT_LE(*got->Node.Fs->AvailableBytes, *got->Node.Fs->CapacityBytes);
  EXPECT_GT(*got->Node.Fs->Inodes, 0u);
  EXPECT_EQ(s.HasDedicatedImageFs().value(), false);
  EXPECT_TRUE(got->Pods.empty());

  // A root that is gone fails the summary, saying which.
  HostSummary gone({.RootDir = dir + "/nosuch", .ImagesDir = dir, .Meminfo = dir + "/meminfo"}, nullptr, nullptr);
  EXPECT_NE(gone.Get().status().message().find("nosuch"), std::string::npos);
}

// Disk-pressure ranking reads each pod's containers' log files and its
// volumes' usage.
TEST(CorvletHostSummary, PodLayerLogAndVolumeUsage) {
  base::testing::TempDir tmp("corvlet-summary");
  const std::string& dir = tmp.path();
  std::ofstream(dir + "/meminfo") << "MemTotal:       8000 kB\nMemAvailable:   3000 kB\n";
  tmp.Write("logs/uid-1/app_0.log", std::string(10000, 'x'));
  // As the engine's runtime leaves it: a link to the engine's own file.
  tmp.Write("engine/c1-json.log", std::string(10000, 'y'));
  std::filesystem::create_symlink(dir + "/engine/c1-json.log", dir + "/logs/uid-1/app_1.log");
  tmp.Write("logs/uid-1/application_0.log", "not app's");
  auto pod = std::make_shared<v1::Pod>();
  pod->ObjectMeta.Name = "web";
  pod->ObjectMeta.Namespace = "default";
  pod->ObjectMeta.UID = "uid-1";
  pod->Spec.Containers = {v1::Container{.Name = "app"}, v1::Container{.Name = "idle"}};
  auto quiet = std::make_shared<v1::Pod>(*pod);
  quiet->ObjectMeta.UID = "uid-2";
  std::vector<std::string> asked;
  HostSummary s({.RootDir = dir, .ImagesDir = dir, .Meminfo = dir + "/meminfo", .PodLogsRoot = dir + "/logs"},
                nullptr, [&] { return std::vector<std::shared_ptr<const v1::Pod>>{pod, quiet}; },
                [&](const std::string& uid) {
                  asked.push_back(uid);
                  if (uid != "uid-1") return std::vector<stats::VolumeStat>{};
                  return std::vector<stats::VolumeStat>{{.Fs = {.UsedBytes = 4096, .InodesUsed = 3}, .Name = "data"}};
                },
                [] {
                  // A pod no longer active and a container not in the spec
                  // are not the summary's.
                  return std::map<std::pair<std::string, std::string>, uint64_t>{
                      {{"uid-1", "app"}, 5 << 20}, {{"uid-1", "gone"}, 1}, {{"uid-2", "idle"}, 8192}, {{"uid-3", "app"}, 1}};
                });
  auto got = s.Get();
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->Pods.size(), 2u);
  const auto& ps = got->Pods[0];
  EXPECT_EQ(ps.PodRef.UID, "uid-1");
  ASSERT_EQ(ps.Containers.size(), 2u);
  EXPECT_EQ(ps.Containers[0].Name, "app");
  EXPECT_GE(*ps.Containers[0].Logs->UsedBytes, 20000u);
  EXPECT_EQ(*ps.Containers[0].Logs->InodesUsed, 2u);
  ASSERT_TRUE(ps.Containers[0].Rootfs);
  EXPECT_EQ(ps.Containers[0].Rootfs->UsedBytes, 5u << 20);
  EXPECT_EQ(ps.Containers[1].Name, "idle");  // no log file yet, no layer known
  EXPECT_EQ(*ps.Containers[1].Logs->UsedBytes, 0u);
  EXPECT_FALSE(ps.Containers[1].Rootfs);
  // The second pod has no log directory: its layer alone is measured.
  const auto& quiet_stats = got->Pods[1];
  EXPECT_EQ(quiet_stats.PodRef.UID, "uid-2");
  ASSERT_EQ(quiet_stats.Containers.size(), 1u);
  EXPECT_EQ(quiet_stats.Containers[0].Name, "idle");
  EXPECT_FALSE(quiet_stats.Containers[0].Logs);
  EXPECT_EQ(quiet_stats.Containers[0].Rootfs->UsedBytes, 8192u);
  ASSERT_EQ(ps.VolumeStats.size(), 1u);
  EXPECT_EQ(*ps.VolumeStats[0].Fs.UsedBytes, 4096u);
  EXPECT_EQ(asked, (std::vector<std::string>{"uid-1", "uid-2"}));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::cm
