#include "pkg/controller/volume/attachdetach/cache/actual_state_of_world.h"

#include <gtest/gtest.h>

#include <set>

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

// A report record is made only for a volume attached to the node, and a
// detach of a volume already out of the set changes no record.
TEST(ActualStateOfWorldTest, ReportSetsChangeOnlyForAttachedVolumes) {
  ActualStateOfWorld asw;
  using Report = std::map<std::string, std::vector<v1::AttachedVolume>>;
  asw.AddVolumeToReportAsAttached("vol", "node");  // not attached there: nothing
  asw.SetNodeStatusUpdateNeeded("node");           // logged, no record made
  EXPECT_TRUE(asw.GetVolumesToReportAttached().empty());

  ASSERT_TRUE(asw.MarkVolumeAsAttached("vol", nullptr, "node", "/dev/sdb").ok());
  ASSERT_TRUE(asw.MarkVolumeAsAttached("other", nullptr, "node", "/dev/sdc").ok());
  asw.GetVolumesToReportAttached();
  // A failed detach leaves the volume attached and puts it back in the set.
  ASSERT_TRUE(asw.RemoveVolumeFromReportAsAttached("vol", "node").ok());
  EXPECT_FALSE(asw.RemoveVolumeFromReportAsAttached("vol", "node").ok());
  EXPECT_EQ(asw.GetVolumesToReportAttached(), (Report{{"node", {{"other", "/dev/sdc"}}}}));
  asw.AddVolumeToReportAsAttached("vol", "node");
  EXPECT_EQ(asw.GetVolumesToReportAttached(), (Report{{"node", {{"other", "/dev/sdc"}, {"vol", "/dev/sdb"}}}}));
  asw.AddVolumeToReportAsAttached("vol", "node");  // already there: no flag
  EXPECT_TRUE(asw.GetVolumesToReportAttached().empty());

  ASSERT_TRUE(asw.RemoveVolumeFromReportAsAttached("vol", "node").ok());
  asw.GetVolumesToReportAttached();
  asw.MarkVolumeAsDetached("vol", "node");  // already out of the set
  EXPECT_FALSE(asw.VolumeNodeExists("vol", "node"));
  EXPECT_TRUE(asw.GetVolumesToReportAttached().empty());
  EXPECT_FALSE(asw.MarkVolumeAsAttached("", nullptr, "node", "").ok());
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

// The spec of an attached volume is the last one given, for all its nodes:
// a later attach without spec clears it. An unknown volume has no nodes (an
// empty list, not none).
TEST(ActualStateOfWorldTest, TheLastSpecGivenHoldsForEveryNode) {
  ActualStateOfWorld asw;
  EXPECT_TRUE(asw.GetNodesForVolume("vol").empty());
  v1::Volume disk;
  disk.Name = "disk";
  auto spec = std::make_shared<const pkg::volume::Spec>(pkg::volume::NewSpecFromVolume(disk));
  ASSERT_TRUE(asw.MarkVolumeAsAttached("vol", spec, "a", "/dev/sdb").ok());
  ASSERT_TRUE(asw.MarkVolumeAsAttached("vol", spec, "b", "/dev/sdb").ok());
  for (const auto& v : asw.GetAttachedVolumes()) EXPECT_EQ(v.VolumeSpec, spec) << v.NodeName;
  ASSERT_TRUE(asw.MarkVolumeAsAttached("vol", nullptr, "b", "/dev/sdb").ok());
  auto all = asw.GetAttachedVolumes();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& v : all) EXPECT_EQ(v.VolumeSpec, nullptr) << v.NodeName;
  auto nodes = asw.GetNodesForVolume("vol");
  EXPECT_EQ(std::set<std::string>(nodes.begin(), nodes.end()), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace unicorv::pkg::controller::volume::attachdetach::cache
