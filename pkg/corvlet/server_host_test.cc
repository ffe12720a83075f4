#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/server_host.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet {
namespace {

v1::ContainerStatus Status(const std::string& name) {
  v1::ContainerStatus s;
  s.Name = name;
  s.ContainerID = "docker://current";
  return s;
}

v1::ContainerStateTerminated Ended(const std::string& id) {
  v1::ContainerStateTerminated t;
  t.ContainerID = id;
  return t;
}

TEST(ContainerLogStatus, WhichInstanceOrWhyNone) {
  struct Case {
    const char* what;
    v1::ContainerStatus status;
    bool previous;
    std::string id;     // "type://id" when found
    std::string error;  // else
  };
  auto with = [](auto f) {
    v1::ContainerStatus s = Status("c");
    f(s);
    return s;
  };
  std::vector<Case> cases = {
      {"running", with([](auto& s) { s.State.Running = v1::ContainerStateRunning{}; }), false, "docker://current", ""},
      {"terminated", with([](auto& s) { s.State.Terminated = Ended("docker://done"); }), false, "docker://done", ""},
      {"waiting after a crash", with([](auto& s) {
         s.State.Waiting = v1::ContainerStateWaiting{.Reason = "CrashLoopBackOff"};
         s.LastTerminationState.Terminated = Ended("docker://crashed");
       }),
       false, "docker://crashed", ""},
      {"previous", with([](auto& s) {
         s.State.Running = v1::ContainerStateRunning{};
         s.LastTerminationState.Terminated = Ended("docker://before");
       }),
       true, "docker://before", ""},
      {"previous of one never ended", with([](auto& s) { s.State.Running = v1::ContainerStateRunning{}; }), true, "",
       "previous terminated container \"c\" in pod \"web\" not found"},
      {"pull failed", with([](auto& s) { s.State.Waiting = v1::ContainerStateWaiting{.Reason = "ErrImagePull"}; }),
       false, "", "container \"c\" in pod \"web\" is waiting to start: image can't be pulled"},
      {"pull backing off",
       with([](auto& s) { s.State.Waiting = v1::ContainerStateWaiting{.Reason = "ImagePullBackOff"}; }), false, "",
       "container \"c\" in pod \"web\" is waiting to start: trying and failing to pull image"},
      {"creating",
       with([](auto& s) { s.State.Waiting = v1::ContainerStateWaiting{.Reason = "ContainerCreating"}; }), false, "",
       "container \"c\" in pod \"web\" is waiting to start: ContainerCreating"},
      {"no state", Status("c"), false, "", "container \"c\" in pod \"web\" is waiting to start - no logs yet"},
      {"another container", Status("other"), false, "", "container \"c\" in pod \"web\" is not available"},
  };
  for (const auto& c : cases) {
    v1::PodStatus st;
    st.ContainerStatuses = {c.status};
    auto got = ValidateContainerLogStatus("web", st, "c", c.previous);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
      EXPECT_EQ(got->String(), c.id) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.status().message(), c.error) << c.what;
    }
  }
  // An init container is found when no ordinary one has the name.
  v1::PodStatus st;
  st.InitContainerStatuses = {with([](auto& s) { s.State.Terminated = Ended("docker://init"); })};
  EXPECT_EQ(ValidateContainerLogStatus("web", st, "c", false)->String(), "docker://init");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
