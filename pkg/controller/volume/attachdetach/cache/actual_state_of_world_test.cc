#include "pkg/controller/volume/attachdetach/cache/actual_state_of_world.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::controller::volume::attachdetach::cache {
namespace {

using namespace std::chrono_literals;

TEST(ActualStateOfWorldTest, ReportsEachChangeOnce) {
  ActualStateOfWorld asw;
  ASSERT_TRUE(asw.MarkVolumeAsAttached("vol", nullptr, "node", "/dev/sdb").ok());
  EXPECT_TRUE(asw.VolumeNodeExists("vol", "node"));
  ASSERT_EQ(asw.GetAttachedVolumesForNode("node").size(), 1u);
  EXPECT_TRUE(asw.GetAttachedVolumesForNode("node")[0].MountedByNode);
  auto report = asw.GetVolumesToReportAttached();
  EXPECT_EQ(report, (std::map<std::string, std::vector<v1::AttachedVolume>>{{"node", {{"vol", "/dev/sdb"}}}}));
  EXPECT_TRUE(asw.GetVolumesToReportAttached().empty());

  // Detaching the last volume flags the node with an empty list.
  asw.MarkVolumeAsDetached("vol", "node");
  EXPECT_TRUE(asw.GetNodesForVolume("vol").empty());
  EXPECT_EQ(asw.GetVolumesToReportAttached(),
            (std::map<std::string, std::vector<v1::AttachedVolume>>{{"node", {}}}));
  EXPECT_FALSE(asw.RemoveVolumeFromReportAsAttached("vol", "node").ok());
  asw.MarkVolumeAsDetached("never", "node");  // unknown: no change
  EXPECT_TRUE(asw.GetVolumesToReportAttached().empty());
  asw.SetNodeStatusUpdateNeeded("node");
  EXPECT_EQ(asw.GetVolumesToReportAttached().count("node"), 1u);
}

TEST(ActualStateOfWorldTest, MountedFlagFollowsTheNode) {
  struct Step {
    bool mounted, force, want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  for (const auto& c : std::vector<Case>{
           {"an unreported fresh entry stays mounted", {{false, false, true}}},
           {"forced at start-up, it clears", {{false, true, false}}},
           {"after one report in use, a report of not in use clears", {{true, false, true}, {false, false, false}}},
       }) {
    SCOPED_TRACE(c.name);
    ActualStateOfWorld asw;
    ASSERT_TRUE(asw.MarkVolumeAsAttached("vol", nullptr, "node", "").ok());
    for (const auto& s : c.steps) {
      ASSERT_TRUE(asw.SetVolumeMountedByNode("vol", "node", s.mounted, s.force).ok());
      EXPECT_EQ(asw.GetAttachedVolumesForNode("node")[0].MountedByNode, s.want);
    }
  }
  ActualStateOfWorld asw;
  EXPECT_EQ(asw.SetVolumeMountedByNode("vol", "node", true, false).message(),
            "Failed to SetVolumeMountedByNode with error: volume vol is no longer attached to the node \"node\"");
}

TEST(ActualStateOfWorldTest, DetachRequestTimeCountsFromTheFirstRequest) {
  base::clock::FakeClock clock;
  ActualStateOfWorld asw(&clock);
  ASSERT_TRUE(asw.MarkVolumeAsAttached("vol", nullptr, "node", "").ok());
  EXPECT_EQ(*asw.SetDetachRequestTime("vol", "node"), 0s);
  clock.Step(7s);
  EXPECT_EQ(*asw.SetDetachRequestTime("vol", "node"), 7s);
  asw.ResetDetachRequestTime("vol", "node");
  clock.Step(1s);
  EXPECT_EQ(*asw.SetDetachRequestTime("vol", "node"), 0s);
  EXPECT_FALSE(asw.SetDetachRequestTime("vol", "other").ok());
}

}  // namespace
}  // namespace unicorv::pkg::controller::volume::attachdetach::cache
