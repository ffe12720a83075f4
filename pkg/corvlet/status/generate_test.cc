/*
 * Runs the two condition generators over tables of cases, each pairing a spec, an optional status
 * list and a phase with the condition expected from them. A single loop per table makes the calls
 * and puts the case's name in each failure. The Ready loop also checks that the transition time
 * stays zero, since the status manager fills it in later.
 */
#include "pkg/corvlet/status/generate.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::status {
namespace {

v1::PodSpec Spec(std::vector<std::string> containers, std::vector<std::string> init = {}) {
  v1::PodSpec s;
  for (auto& n : containers) s.Containers.push_back(v1::Container{.Name = n});
  for (auto& n : init) s.InitContainers.push_back(v1::Container{.Name = n});
  return s;
}

v1::ContainerStatus St(const std::string& name, bool ready) { return {.Name = name, .Ready = ready}; }

// The cases pin down which reason wins. An absent list beats the phase "Succeeded", and a
// container with no status beats "PodCompleted", while one that is merely unready does not. The
// status "extra", which names no container of the spec, is ignored.
TEST(CorvletConditions, Ready) {
  using L = std::vector<v1::ContainerStatus>;
  struct Case {
    const char* what;
    v1::PodSpec spec;
    // Absent and empty differ: nullopt reaches the generator as a null pointer, an empty list as a
    // list in which each container of the spec is unknown.
    std::optional<L> statuses;
    std::string phase, status, reason, message;
  } cases[] = {
      {"absent list", Spec({"a"}), std::nullopt, "Succeeded", "False", "UnknownContainerStatuses", ""},
      {"empty list", Spec({"a", "b"}), L{}, "Running", "False", "ContainersNotReady",
       "containers with unknown status: [a b]"},
      {"completed", Spec({"a"}), L{St("a", false)}, "Succeeded", "False", "PodCompleted", ""},
      {"completed, one unknown", Spec({"a", "b"}), L{St("a", true)}, "Succeeded", "False", "ContainersNotReady",
       "containers with unknown status: [b]"},
      {"unknown and unready", Spec({"web", "db"}), L{St("db", false)}, "Running", "False", "ContainersNotReady",
       "containers with unknown status: [web], containers with unready status: [db]"},
      {"all ready", Spec({"a"}), L{St("a", true), St("extra", false)}, "Running", "True", "", ""},
  };
  for (const auto& c : cases) {
    auto got = GeneratePodReadyCondition(c.spec, c.statuses ? &*c.statuses : nullptr, c.phase);
    EXPECT_EQ(got.Type, "Ready") << c.what;
    EXPECT_EQ(got.Status, c.status) << c.what;
    EXPECT_EQ(got.Reason, c.reason) << c.what;
    EXPECT_EQ(got.Message, c.message) << c.what;
    EXPECT_TRUE(got.LastTransitionTime.IsZero()) << c.what;
  }
}

// Without init containers an absent list does not matter and the condition is "True"; with the
// init container "setup" the same absent list gives "False".
TEST(CorvletConditions, Initialized) {
  using L = std::vector<v1::ContainerStatus>;
  struct Case {
    const char* what;
    v1::PodSpec spec;
    std::optional<L> statuses;
    std::string phase, status, reason, message;
  } cases[] = {
      {"no init, absent", Spec({"a"}), std::nullopt, "Running", "True", "", ""},
      {"no init, completed", Spec({"a"}), L{}, "Succeeded", "True", "PodCompleted", ""},
      {"init, absent", Spec({"a"}, {"setup"}), std::nullopt, "Pending", "False", "UnknownContainerStatuses", ""},
      {"init not ready", Spec({"a"}, {"setup"}), L{St("setup", false)}, "Pending", "False",
       "ContainersNotInitialized", "containers with incomplete status: [setup]"},
      {"init done", Spec({"a"}, {"setup"}), L{St("setup", true)}, "Running", "True", "", ""},
  };
  for (const auto& c : cases) {
    auto got = GeneratePodInitializedCondition(c.spec, c.statuses ? &*c.statuses : nullptr, c.phase);
    EXPECT_EQ(got.Type, "Initialized") << c.what;
    EXPECT_EQ(got.Status, c.status) << c.what;
    EXPECT_EQ(got.Reason, c.reason) << c.what;
    EXPECT_EQ(got.Message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::status
