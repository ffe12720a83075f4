// The sync loop's handling of one pod update, on an agent without a pod
// runtime (its syncs only write a status): a full snapshot is refused but
// still marks its source as seen, whatever happens to a mirror pod is an
// update of the static pod it mirrors, housekeeping waits for every source,
// and a closed update queue ends the loop.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/api/install/install.h"
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/pod/mirror_client.h"

namespace unicorv::pkg::corvlet {

class CorvletTestPeer {
 public:
  static void HandleUpdate(Corvlet& k, const types::PodUpdate& u) { k.HandleUpdate(u, std::stop_token{}); }
  // The pod configuration then waits for `source` before all are ready;
  // the source's first (empty) snapshot is sent, as a source starts.
  static void ExpectSource(Corvlet& k, const std::string& source) {
    config::SendFunc send = k.pod_config_->Channel(source);
    ASSERT_TRUE(send(types::PodUpdate{.Op = types::PodOperation::SET, .Source = source}));
  }
  static bool SourcesReady(Corvlet& k) { return k.sources_ready_->AllReady(); }
  // The pod configuration waits for `source`, which has sent nothing yet.
  static config::SendFunc AwaitSource(Corvlet& k, const std::string& source) {
    return k.pod_config_->Channel(source);
  }
  // One turn of the main loop with housekeeping due. The loop's wake-up
  // timer is made beforehand with nothing to do, so that nothing runs after
  // the turn.
  static bool TurnWithHousekeepingDue(Corvlet& k) {
    if (!k.sync_timer_) k.sync_timer_ = k.loop_clock_.AfterFunc(std::chrono::hours(1), [] {});
    k.next_housekeeping_ = k.loop_clock_.SteadyNow() - std::chrono::seconds(1);
    return k.SyncTurn(std::stop_token{});
  }
  // Waits for the next update and handles it, as the loop's turn would.
  static void HandleNextUpdate(Corvlet& k) {
    std::optional<types::PodUpdate> u = k.pod_config_->Updates().Take();
    ASSERT_TRUE(u.has_value());
    k.HandleUpdate(*u, std::stop_token{});
  }
  static void CloseUpdates(Corvlet& k) { k.pod_config_->Close(); }
  static bool LoopEnded(Corvlet& k) { return k.sync_ended_; }
};

namespace {

class SyncLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::install::InstallDefault();
    CorvletConfiguration config;
    config.RootDirectory = dir_.path() + "/root";
    config.SyncFrequency.Duration.nanos = 60'000'000'000;
    NodeOptions node;
    node.NodeName = "node1";
    node.Hostname = "node1";
    node.IPTables.XtablesLock = dir_.path() + "/xtables.lock";
    node.KernelMessages = "";
    auto k = Corvlet::New(config, CorvletDeps{}, node, stop_.get_token());
    ASSERT_TRUE(k.ok()) << k.status().message();
    agent_ = std::move(*k);
  }
  void TearDown() override { stop_.request_stop(); }

  static pod::PodPtr MakePod(const std::string& uid, const std::string& source) {
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = "web";
    p->ObjectMeta.Namespace = "default";
    p->ObjectMeta.UID = uid;
    p->ObjectMeta.Annotations[types::kConfigSourceAnnotationKey] = source;
    p->Spec.NodeName = "node1";
    p->Spec.Containers.push_back(v1::Container{.Name = "app", .Image = "busybox"});
    return p;
  }

  base::testing::TempDir dir_{"corvlet-sync-loop"};
  std::stop_source stop_;
  std::unique_ptr<Corvlet> agent_;
};

TEST_F(SyncLoopTest, ASnapshotIsRefusedButItsSourceIsSeen) {
  CorvletTestPeer::ExpectSource(*agent_, types::kFileSource);
  ASSERT_FALSE(CorvletTestPeer::SourcesReady(*agent_)) << "the loop has not seen the source yet";
  base::testing::LogCapture log;
  CorvletTestPeer::HandleUpdate(*agent_, {.Pods = {MakePod("u1", types::kFileSource)},
                                          .Op = types::PodOperation::SET,
                                          .Source = types::kFileSource});
  EXPECT_TRUE(log.Has("Corvlet does not support snapshot update"));
  EXPECT_TRUE(agent_->PodManager().GetPods().empty()) << "a snapshot changes no pod";
  EXPECT_FALSE(agent_->StatusManager().GetPodStatus("u1"));
  EXPECT_TRUE(CorvletTestPeer::SourcesReady(*agent_)) << "the snapshot's source counts as seen";
}

// Every operation on the mirror pod syncs the static pod it mirrors; the
// removal of the mirror leaves the static pod in place.
TEST_F(SyncLoopTest, AMirrorPodsEventsUpdateItsStaticPod) {
  for (auto op : {types::PodOperation::ADD, types::PodOperation::UPDATE, types::PodOperation::DELETE,
                  types::PodOperation::REMOVE}) {
    SCOPED_TRACE(types::OperationName(op));
    const std::string uid = fmt::format("static-{}", static_cast<int>(op));
    pod::PodPtr static_pod = MakePod(uid, types::kFileSource);
    auto mirror = std::make_shared<v1::Pod>(*static_pod);
    mirror->ObjectMeta.UID = "mirror-" + uid;
    mirror->ObjectMeta.Annotations[types::kConfigSourceAnnotationKey] = types::kApiserverSource;
    mirror->ObjectMeta.Annotations[types::kConfigMirrorAnnotationKey] = pod::GetPodHash(*static_pod);
    agent_->PodManager().AddPod(static_pod);
    if (op != types::PodOperation::ADD) agent_->PodManager().AddPod(mirror);
    ASSERT_FALSE(agent_->StatusManager().GetPodStatus(uid));

    CorvletTestPeer::HandleUpdate(*agent_, {.Pods = {mirror}, .Op = op, .Source = types::kApiserverSource});
    EXPECT_TRUE(agent_->StatusManager().GetPodStatus(uid)) << "the static pod was synced";
    EXPECT_TRUE(agent_->PodManager().GetPodByUID(uid)) << "the static pod stays";
    EXPECT_EQ(agent_->PodManager().GetMirrorPodByPod(*static_pod) != nullptr, op != types::PodOperation::REMOVE);
    agent_->PodManager().DeletePod(static_pod);
  }
}

// Housekeeping forgets what no source asked for, so it waits until every
// source has been heard from: a source not heard from yet may still hold
// the pod. A closed update queue ends the loop, told once.
TEST_F(SyncLoopTest, HousekeepingWaitsForEverySourceAndAClosedQueueEndsTheLoop) {
  config::SendFunc file = CorvletTestPeer::AwaitSource(*agent_, types::kFileSource);
  pod::PodPtr gone = MakePod("gone", types::kFileSource);
  agent_->StatusManager().SetPodStatus(*gone, v1::PodStatus{.Phase = "Running"});
  base::testing::ScopedVerbosity verbose(4);
  base::testing::LogCapture log;

  EXPECT_FALSE(CorvletTestPeer::TurnWithHousekeepingDue(*agent_));
  EXPECT_TRUE(log.Has("SyncLoop (housekeeping, skipped): sources aren't ready yet."));
  EXPECT_TRUE(agent_->StatusManager().GetPodStatus("gone")) << "no housekeeping before the file source is heard";

  ASSERT_TRUE(file(types::PodUpdate{.Op = types::PodOperation::SET, .Source = types::kFileSource}));
  CorvletTestPeer::HandleNextUpdate(*agent_);
  ASSERT_TRUE(CorvletTestPeer::SourcesReady(*agent_));
  EXPECT_FALSE(CorvletTestPeer::TurnWithHousekeepingDue(*agent_));
  EXPECT_FALSE(agent_->StatusManager().GetPodStatus("gone")) << "the status of a pod no source holds goes";

  CorvletTestPeer::CloseUpdates(*agent_);
  EXPECT_FALSE(CorvletTestPeer::TurnWithHousekeepingDue(*agent_));
  EXPECT_TRUE(CorvletTestPeer::LoopEnded(*agent_));
  EXPECT_FALSE(CorvletTestPeer::TurnWithHousekeepingDue(*agent_));
  auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update channel is closed. Exiting the sync loop."), 1);
}

// An Option given to the agent's construction is applied to it, and the
// admit handler it adds refuses what it refuses: the pod's status says why.
TEST(CorvletOptionsTest, AnOptionsAdmitHandlerIsAsked) {
  struct NoWeb final : lifecycle::PodAdmitHandler {
    lifecycle::PodAdmitResult Admit(const lifecycle::PodAdmitAttributes& a) override {
      if (a.Pod->ObjectMeta.Name != "web") return {.Admit = true};
      return {.Admit = false, .Reason = "NoWeb", .Message = "web pods run elsewhere"};
    }
  };
  api::install::InstallDefault();
  base::testing::TempDir dir("corvlet-options");
  CorvletConfiguration config;
  config.RootDirectory = dir.path() + "/root";
  config.SyncFrequency.Duration.nanos = 60'000'000'000;
  NodeOptions node;
  node.NodeName = "node1";
  node.IPTables.XtablesLock = dir.path() + "/xtables.lock";
  node.KernelMessages = "";
  CorvletDeps deps;
  std::vector<std::string> applied;
  deps.Options = {[&](Corvlet& k) { applied.push_back("first " + k.NodeName()); },
                  [&](Corvlet& k) {
                    applied.push_back("second");
                    k.AddPodAdmitHandler(std::make_shared<NoWeb>());
                  }};
  std::stop_source stop;
  auto k = Corvlet::New(config, std::move(deps), node, stop.get_token());
  ASSERT_TRUE(k.ok()) << k.status().message();
  EXPECT_EQ(applied, (std::vector<std::string>{"first node1", "second"}));
  auto pod = [](const std::string& uid, const std::string& name) {
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = name;
    p->ObjectMeta.Namespace = "default";
    p->ObjectMeta.UID = uid;
    p->ObjectMeta.Annotations[types::kConfigSourceAnnotationKey] = types::kFileSource;
    p->Spec.NodeName = "node1";
    p->Spec.Containers.push_back(v1::Container{.Name = "app", .Image = "busybox"});
    return p;
  };
  CorvletTestPeer::HandleUpdate(**k, {.Pods = {pod("u1", "web"), pod("u2", "db")},
                                      .Op = types::PodOperation::ADD,
                                      .Source = types::kFileSource});
  auto refused = (*k)->StatusManager().GetPodStatus("u1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Phase, "Failed");
  EXPECT_EQ(refused->Reason, "NoWeb");
  auto admitted = (*k)->StatusManager().GetPodStatus("u2");
  ASSERT_TRUE(admitted);
  EXPECT_NE(admitted->Phase, "Failed");
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
