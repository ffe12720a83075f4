#include "pkg/corvlet/podworkers/container_deletor.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace unicorv::pkg::corvlet::podworkers {
namespace {

container::ContainerStatusPtr Status(const std::string& id, const std::string& name, const std::string& state,
                                     int created) {
  auto s = std::make_shared<container::ContainerStatus>();
  s->ID = {"docker", id};
  s->Name = name;
  s->State = state;
  s->CreatedAt = base::clock::Time(std::chrono::seconds(created));
  return s;
}

TEST(CorvletContainerDeletor, ChoosesTheOldestExitedInstances) {
  container::PodStatus pod;
  pod.ContainerStatuses = {Status("a1", "a", "exited", 1), Status("a3", "a", "exited", 3),
                           Status("a2", "a", "exited", 2), Status("a4", "a", "running", 4),
                           Status("b1", "b", "exited", 1), Status("b2", "b", "exited", 2)};
  struct Case {
    std::string filter;
    int keep;
    std::vector<std::string> want;
  } cases[] = {
      {"a1", 1, {"a2", "a1"}},             // newest exited a3 kept; b untouched
      {"a3", 3, {}},                        // no more candidates than kept
      {"", 1, {"a2", "b2", "a1", "b1"}},    // every container, the newest one kept
      {"", 0, {"a3", "a2", "b2", "a1", "b1"}},  // remove all (an evicted pod)
      {"nosuch", 0, {}},                    // not the pod's: nothing
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& s : GetContainersToDeleteInPod(c.filter, pod, c.keep)) got.push_back(s->ID.ID);
    EXPECT_EQ(got, c.want) << c.filter << " keep " << c.keep;
  }
}

// The warning names the ID as a quoted text, escapes included, so an
// odd ID cannot run into the rest of the line.
TEST(CorvletContainerDeletor, AnUnknownFilterIsWarnedQuoted) {
  container::PodStatus pod;
  pod.ContainerStatuses = {Status("a1", "a", "exited", 1), Status("a2", "a", "exited", 2)};
  base::testing::LogCapture log;
  EXPECT_TRUE(GetContainersToDeleteInPod("x\"y\n", pod, 0).empty());
  EXPECT_TRUE(log.Has("Container \"x\\\"y\\n\" not found in pod's containers")) << ::testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::podworkers
