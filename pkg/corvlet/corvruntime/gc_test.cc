// The container collector's limits, its sandbox sweep and its log sweep,
// over the in-memory runtime with the log directories in a temporary
// directory.
#include <filesystem>
#include <fstream>

#include "pkg/corvlet/corvruntime/testing/fixture.h"

namespace unicorv::pkg::corvlet::corvruntime::testing {
namespace {

namespace fs = std::filesystem;

// Seeds the fixture's in-memory runtime with sandboxes and containers of chosen state and age, and
// reads back the ids that survive a collection. Each test states which pods still exist through
// live_pods_; a uid not in that set stands for a pod that is gone.
class CollectorTest : public ManagerTest {
 protected:
  // Nanoseconds since the epoch, the unit of created_at, so tests derive ages by plain
  // subtraction: Now() - 2000 is two microseconds ago.
  int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count(); }

  void AddSandbox(const std::string& id, const std::string& uid, rt::PodSandboxState state, int64_t created_ns) {
    rt::PodSandboxStatus s;
    s.set_id(id);
    s.set_state(state);
    s.set_created_at(created_ns);
    s.mutable_metadata()->set_uid(uid);
    s.mutable_metadata()->set_name(uid);
    s.mutable_metadata()->set_namespace_("default");
    (*s.mutable_labels())["io.corvane.pod.uid"] = uid;
    runtime_.AddSandbox(s);
  }

  // The state defaults to exited, but a caller can pass another one to get a container that must
  // survive. The sandbox id is passed on without being created here, so most tests name "sb"
  // without adding such a sandbox.
  void AddExited(const std::string& id, const std::string& sandbox, const std::string& uid, const std::string& name,
                 int64_t created_ns, rt::ContainerState state = rt::CONTAINER_EXITED) {
    rt::ContainerStatus s;
    s.set_id(id);
    s.mutable_metadata()->set_name(name);
    s.set_state(state);
    s.set_created_at(created_ns);
    s.mutable_image()->set_image("busybox");
    (*s.mutable_labels())["io.corvane.pod.uid"] = uid;
    (*s.mutable_labels())["io.corvane.container.name"] = name;
    runtime_.AddContainer(sandbox, s);
  }

  // Returns a set by value, so a caller can remove containers while looping over it and compare
  // the outcome without regard to listing order.
  std::set<std::string> Containers() {
    std::set<std::string> out;
    auto list = runtime_.ListContainers(nullptr);
    for (const auto& c : *list) out.insert(c.id());
    return out;
  }

  std::set<std::string> Sandboxes() {
    std::set<std::string> out;
    auto list = runtime_.ListPodSandbox(nullptr);
    for (const auto& s : *list) out.insert(s.id());
    return out;
  }
};

// Leaves the per-name limit off (-1) and the minimum age at 0s, so that the node-wide limit alone
// decides what goes.
TEST_F(CollectorTest, NodeWideLimitSharesBetweenUnitsThenTakesTheOldest) {
  struct Case {
    const char* name;
    int max_containers;
    // The index of an entry is also the pod number: {4, 4, 1} gives pod0 and pod1 four containers
    // each and pod2 one.
    std::vector<int> per_unit;  // dead containers of each unit, one pod each
    size_t remaining;
  };
  // The division is by whole numbers: a limit of 5 over three units gives each a share of 1, so 3
  // containers remain although 5 would be allowed. With a limit of 2 the share is 0, raised to 1,
  // which still leaves 3, and one more has to go by age.
  const Case cases[] = {
      {"a share per unit is enough", 5, {4, 4, 1}, 3},
      {"a share of 0 is raised to 1, then the oldest go", 2, {1, 1, 1}, 2},
      {"a limit of 0 removes every dead container", 0, {2, 3}, 0},
      {"within the limit nothing goes", 10, {4, 4, 1}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runtime is shared by the cases of this test, so leftovers of the previous case would
    // distort the counts.
    for (const auto& id : Containers()) ASSERT_TRUE(runtime_.RemoveContainer(id).ok());
    live_pods_.clear();
    // One millisecond in the past. The largest offset added below is (3 * 10 + 2) * 1000 = 32,000
    // ns, so every container is already older than the minimum age of zero.
    int64_t t = Now() - 1'000'000;
    std::vector<std::string> by_age;  // oldest first
    for (size_t u = 0; u < c.per_unit.size(); ++u) {
      std::string uid = "pod" + std::to_string(u);
      // The pods count as existing; otherwise, with the sources ready, their containers would go
      // as a deleted pod's and the limit would not be tested.
      live_pods_.insert(uid);
      for (int i = 0; i < c.per_unit[u]; ++i) {
        std::string id = uid + "-" + std::to_string(i);
        // Units interleave in age, so the node-wide step must sort them all.
        AddExited(id, "sb", uid, "c", t + (i * 10 + static_cast<int64_t>(u)) * 1000);
      }
    }
    ASSERT_TRUE(Manager().GarbageCollect({0s, -1, c.max_containers}, true, false).ok());
    auto left = Containers();
    EXPECT_EQ(left.size(), c.remaining);
    if (c.max_containers == 2) {
      EXPECT_EQ(left, (std::set<std::string>{"pod1-0", "pod2-0"})) << "pod0-0 is the oldest of all";
    }
  }
}

// Crosses the per-name limit with the two flags over one fixed population, so a difference between
// two cases comes from the policy alone.
TEST_F(CollectorTest, PerNameLimitAndThePodsThatAreGone) {
  struct Case {
    const char* name;
    int max_per_pod_container;
    bool all_ready, evict_non_deleted;
    std::set<std::string> remaining;
  };
  // Always there: "young" (newer than the minimum age) and "run" (running).
  const Case cases[] = {
      {"one per name, sources ready: the oldest two and the gone pod's go", 1, true, false,
       {"live-c-2", "young", "run"}},
      {"one per name, sources not ready: an unknown pod's container stays", 1, false, false,
       {"live-c-2", "gone-c-0", "young", "run"}},
      {"no per-name limit, sources ready: only the gone pod's go", -1, true, false,
       {"live-c-0", "live-c-1", "live-c-2", "young", "run"}},
      {"no limits, sources not ready: nothing goes", -1, false, false,
       {"live-c-0", "live-c-1", "live-c-2", "gone-c-0", "young", "run"}},
      {"evicting live pods too: every old dead container goes", -1, true, true, {"young", "run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& id : Containers()) ASSERT_TRUE(runtime_.RemoveContainer(id).ok());
    live_pods_ = {"live"};
    // Two hours old against a minimum age of one hour, so these containers are eligible while
    // "young", created now, is not.
    const int64_t old = Now() - std::chrono::duration_cast<std::chrono::nanoseconds>(2h).count();
    // A higher index is newer by 1000 ns, which is why a limit of 1 keeps live-c-2.
    for (int i = 0; i < 3; ++i) AddExited("live-c-" + std::to_string(i), "sb", "live", "c", old + i * 1000);
    AddExited("gone-c-0", "sb", "gone", "c", old);
    AddExited("young", "sb", "live", "d", Now());
    // Old and owned by a pod that is gone, so its running state is the one thing that keeps it in
    // the cases that collect such pods.
    AddExited("run", "sb", "gone", "r", old, rt::CONTAINER_RUNNING);
    ASSERT_TRUE(Manager().GarbageCollect({1h, c.max_per_pod_container, -1}, c.all_ready, c.evict_non_deleted).ok());
    EXPECT_EQ(Containers(), c.remaining);
  }
}

// Three passes over one population; each builds on what the previous pass left behind.
TEST_F(CollectorTest, SandboxesGoWhenNotReadyAndUnused) {
  int64_t t = Now();
  live_pods_ = {"live"};
  AddSandbox("live-old", "live", rt::SANDBOX_NOTREADY, t - 2000);
  AddSandbox("live-new", "live", rt::SANDBOX_NOTREADY, t - 1000);
  AddSandbox("gone-old", "gone", rt::SANDBOX_NOTREADY, t - 2000);
  AddSandbox("gone-new", "gone", rt::SANDBOX_NOTREADY, t - 1000);
  // Its pod is not in live_pods_, so readiness alone must protect it. The same holds for "held"
  // below, which is not ready and is protected by its container.
  AddSandbox("gone-ready", "gone-ready", rt::SANDBOX_READY, t - 3000);
  AddSandbox("held", "held", rt::SANDBOX_NOTREADY, t - 3000);
  AddExited("held-c", "held", "held", "c", t);

  // Sandboxes are swept whether or not the pod sources are ready; the
  // minimum age keeps the exited container, and so its sandbox.
  ASSERT_TRUE(Manager().GarbageCollect({1h, -1, -1}, false, false).ok());
  EXPECT_EQ(Sandboxes(), (std::set<std::string>{"live-new", "gone-ready", "held"}));
  EXPECT_TRUE(Containers().count("held-c"));

  // Evicting the pods that still exist takes the live pod's newest as well.
  ASSERT_TRUE(Manager().GarbageCollect({1h, -1, -1}, false, true).ok());
  EXPECT_EQ(Sandboxes(), (std::set<std::string>{"gone-ready", "held"}));

  // A sandbox that cannot be stopped is not removed.
  AddSandbox("stuck", "gone", rt::SANDBOX_NOTREADY, t);
  // The injected failure stays in force until it is replaced by an OK status at the end. The pass
  // itself still reports success: one sandbox that fails to stop does not fail the collection.
  runtime_.InjectError("StopPodSandbox", base::Unavailable("runtime busy"));
  ASSERT_TRUE(Manager().GarbageCollect({1h, -1, -1}, false, false).ok());
  EXPECT_TRUE(Sandboxes().count("stuck"));
  runtime_.InjectError("StopPodSandbox", base::OkStatus());
}

// Works on real files, because the sweep depends on whether a link's target exists on disk.
TEST_F(CollectorTest, LogSweepRemovesDeletedPodsDirectoriesAndDanglingLinks) {
  Manager();
  const std::string pods = dir_.path() + "/pods";
  const std::string links = dir_.path() + "/containers";
  live_pods_ = {"live"};
  fs::create_directories(pods + "/live");
  fs::create_directories(pods + "/gone");
  std::ofstream(pods + "/gone/c_0.log") << "x\n";
  std::ofstream(pods + "/stray") << "not a pod\n";
  std::ofstream(pods + "/live/c_0.log") << "y\n";
  fs::create_symlink(pods + "/live/c_0.log", links + "/live_default_c-1.log");
  // Dangling from the start: the directory "gone" exists but c_9.log was never written. The
  // "other.txt" link dangles too and differs by its extension.
  fs::create_symlink(pods + "/gone/c_9.log", links + "/gone_default_c-2.log");
  fs::create_symlink(pods + "/none", links + "/other.txt");

  ASSERT_TRUE(Manager().GarbageCollect({0s, -1, -1}, false, false).ok());
  EXPECT_TRUE(fs::exists(pods + "/gone")) << "sources not ready: pod directories stay";
  // is_symlink looks at the link itself. exists would follow it and be false for a dangling link
  // even if the sweep had left it in place.
  EXPECT_FALSE(fs::is_symlink(links + "/gone_default_c-2.log")) << "a dangling link always goes";
  EXPECT_TRUE(fs::is_symlink(links + "/live_default_c-1.log"));
  EXPECT_TRUE(fs::is_symlink(links + "/other.txt")) << "only *.log links are swept";

  // The target still exists here, since the first pass kept the directory. The link starts to
  // dangle during the next pass, once "gone" is removed.
  fs::create_symlink(pods + "/gone/c_0.log", links + "/gone_default_c-3.log");
  ASSERT_TRUE(Manager().GarbageCollect({0s, -1, -1}, true, false).ok());
  EXPECT_FALSE(fs::exists(pods + "/gone"));
  EXPECT_FALSE(fs::exists(pods + "/stray")) << "a name that is no known pod counts as deleted";
  EXPECT_TRUE(fs::exists(pods + "/live/c_0.log"));
  // The directory went in the same pass, before the link sweep.
  EXPECT_FALSE(fs::is_symlink(links + "/gone_default_c-3.log"));

  fs::remove_all(pods);
  auto s = Manager().GarbageCollect({0s, -1, -1}, true, false);
  EXPECT_FALSE(s.ok()) << "an unreadable pod log root ends the pass";
  EXPECT_TRUE(s.message().starts_with("failed to read podLogsRootDirectory")) << s.message();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::corvruntime::testing
