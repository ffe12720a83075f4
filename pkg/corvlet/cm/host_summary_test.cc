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

}  // namespace
}  // namespace unicorv::pkg::corvlet::cm
