/*
 * Drives the condition setters with fixed times and collects the event reasons in a list, so that
 * each test can compare the full sequence at its end. The calls in a test build on one another:
 * each starts from the node the previous one left, so their order and times matter.
 */
#include "pkg/corvlet/nodestatus/conditions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/testing/log_capture.h"

namespace unicorv::pkg::corvlet::nodestatus {
namespace {

// Whole seconds after the epoch, which keeps the expected times and log text exact.
metav1::Time At(int64_t s) { return metav1::Time::Unix(s, 0); }

TEST(CorvletNodeConditions, Ready) {
  v1::Node node;
  std::vector<std::string> events;
  auto ev = [&](const std::string& r) { events.push_back(r); };
  SetReadyCondition(node, {}, At(10), ev);
  ASSERT_EQ(node.Status.Conditions.size(), 1u);
  EXPECT_EQ(node.Status.Conditions[0].Status, "True");
  EXPECT_TRUE(events.empty()) << "appended, no event";
  base::testing::LogCapture logs;
  SetReadyCondition(node, {.runtime_errors = {"container runtime is down"}, .network_errors = {"network state unknown"}},
                    At(20), ev);
  // The whole new condition, its times too.
  EXPECT_TRUE(logs.Has("Node became not ready: {Type:Ready Status:False LastHeartbeatTime:1970-01-01T00:00:20Z "
                       "LastTransitionTime:1970-01-01T00:00:20Z Reason:CorvletNotReady Message:container runtime is down,network state unknown}"))
      << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
  EXPECT_EQ(node.Status.Conditions[0].Message, "container runtime is down,network state unknown");
  EXPECT_EQ(node.Status.Conditions[0].Reason, "CorvletNotReady");
  // Recovery at 30 s: the AppArmor note comes before the warning, and the warning alone does not
  // make the node unready.
  SetReadyCondition(node, {.apparmor_enabled = true, .soft_requirements_error = "no swap accounting"}, At(30), ev);
  EXPECT_EQ(node.Status.Conditions[0].Message,
            "corvlet is posting ready status. AppArmor enabled. WARNING: no swap accounting");
  // Still ready, so the transition stays at 30 s, the heartbeat moves to 40 s and no third event
  // is added.
  SetReadyCondition(node, {}, At(40), ev);
  EXPECT_TRUE(node.Status.Conditions[0].LastTransitionTime.Equal(At(30)));
  EXPECT_TRUE(node.Status.Conditions[0].LastHeartbeatTime.Equal(At(40)));
  EXPECT_EQ(events, (std::vector<std::string>{"NodeNotReady", "NodeReady"}));
}

TEST(CorvletNodeConditions, PressureAndOutOfDisk) {
  v1::Node node;
  // Two entries of one type, to show that the search runs from the back and leaves the earlier
  // duplicate alone.
  node.Status.Conditions = {{.Type = "MemoryPressure", .Status = "False"}, {.Type = "MemoryPressure", .Status = "False"}};
  std::vector<std::string> events;
  auto ev = [&](const std::string& r) { events.push_back(r); };
  SetMemoryPressureCondition(node, true, At(1), ev);
  EXPECT_EQ(node.Status.Conditions[0].Status, "False");
  EXPECT_EQ(node.Status.Conditions[1].Status, "True") << "the last one";
  // The node has no "DiskPressure" yet, so going from the new "Unknown" entry to "False" is a
  // change and fires an event.
  SetDiskPressureCondition(node, false, At(1), ev);
  EXPECT_EQ(node.Status.Conditions.back().Reason, "CorvletHasNoDiskPressure");

  SetOutOfDiskCondition(node, false, At(1), std::chrono::minutes(5), ev);
  EXPECT_EQ(node.Status.Conditions.back().Status, "False") << "a new condition turns False at once";
  // Turning "True" is not damped: 99 seconds after the last change is enough, though the frequency
  // is five minutes.
  SetOutOfDiskCondition(node, true, At(100), std::chrono::minutes(5), ev);
  base::InitLogging();
  ::testing::internal::CaptureStderr();
  // 60 seconds after the change at 100 s, short of the 300 needed, so the status stays and only a
  // log line is written.
  SetOutOfDiskCondition(node, false, At(160), std::chrono::minutes(5), ev);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(node.Status.Conditions.back().Status, "True") << "damped on the way back";
  EXPECT_NE(log.find("Node condition status for OutOfDisk is false, but last transition time is less than 5m0s"),
            std::string::npos)
      << log;
  // Exactly 300 seconds after the change; the limit itself is no longer "less than", so the status
  // flips.
  SetOutOfDiskCondition(node, false, At(400), std::chrono::minutes(5), ev);
  EXPECT_EQ(node.Status.Conditions.back().Status, "False");
  // The damped call at 160 s leaves no event between "NodeOutOfDisk" and the last
  // "NodeHasSufficientDisk".
  EXPECT_EQ(events, (std::vector<std::string>{"NodeHasInsufficientMemory", "NodeHasNoDiskPressure",
                                              "NodeHasSufficientDisk", "NodeOutOfDisk", "NodeHasSufficientDisk"}));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::nodestatus
