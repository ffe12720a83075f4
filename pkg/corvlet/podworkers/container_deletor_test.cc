#include "pkg/corvlet/podworkers/container_deletor.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "pkg/corvlet/container/testing/unimplemented_runtime.h"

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

// A runtime whose deletions wait while the test holds them, and that keeps
// the IDs it was asked to delete, in order.
class HeldRuntime final : public container::testing::UnimplementedRuntime {
 public:
  base::Status DeleteContainer(const container::ContainerID& id) override {
    base::MutexLock l(mu);
    deleted.push_back(id.ID);
    cv.NotifyAll();
    cv.Wait(l, [this] { return !held; });
    return base::Unavailable("the runtime refuses");  // not looked at
  }
  void Release() {
    base::MutexLock l(mu);
    held = false;
    cv.NotifyAll();
  }
  std::vector<std::string> WaitForDeleted(size_t n) {
    base::MutexLock l(mu);
    cv.Wait(l, [&] { return deleted.size() >= n; });
    return deleted;
  }

  base::Mutex mu;
  base::CondVar cv;
  bool held = true;
  std::vector<std::string> deleted;
};

container::PodStatus ExitedInstances(const std::string& name, int n) {
  container::PodStatus pod;
  for (int i = 0; i < n; ++i) pod.ContainerStatuses.push_back(Status(name + std::to_string(i), name, "exited", i));
  return pod;
}

// The sync loop asks from its own thread: a request never waits for the
// runtime. While one deletion runs, 50 more wait; the rest are dropped
// with a warning each and left to the periodic collection.
TEST(CorvletContainerDeletor, ARequestNeverWaitsAndAFullQueueDropsTheRest) {
  HeldRuntime rt;
  PodContainerDeletor deletor(&rt, 1);
  deletor.DeleteContainersInPod("", ExitedInstances("a", 2), false);
  ASSERT_EQ(rt.WaitForDeleted(1), std::vector<std::string>{"a0"});  // the worker is now held

  base::testing::LogCapture log;
  deletor.DeleteContainersInPod("", ExitedInstances("b", 53), true);
  std::vector<std::string> want{"a0"};
  for (int i = 52; i >= 3; --i) want.push_back("b" + std::to_string(i));
  for (const char* dropped : {"b2", "b1", "b0"}) {
    EXPECT_TRUE(log.Has(std::string("Failed to issue the request to remove container docker://") + dropped))
        << ::testing::PrintToString(log.Lines());
  }
  rt.Release();
  EXPECT_EQ(rt.WaitForDeleted(want.size()), want);
}

// At least the newest instance stays, whatever the setting, unless the
// request asks for all of them (an evicted pod).
TEST(CorvletContainerDeletor, KeepsTheNewestUnlessAllAreToGo) {
  HeldRuntime rt;
  rt.Release();
  PodContainerDeletor deletor(&rt, 0);
  container::PodStatus pod = ExitedInstances("c", 3);
  pod.ContainerStatuses.push_back(Status("c3", "c", "running", 3));
  deletor.DeleteContainersInPod("c2", pod, false);
  EXPECT_EQ(rt.WaitForDeleted(2), (std::vector<std::string>{"c1", "c0"}));
  deletor.DeleteContainersInPod("c2", pod, true);
  EXPECT_EQ(rt.WaitForDeleted(5), (std::vector<std::string>{"c1", "c0", "c2", "c1", "c0"}));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::podworkers
