// The manager over the remote clients and a gRPC server on a unix socket:
// the wire path of a pod's life (sync, restart, exec, kill, errors).
#include "pkg/corvlet/corvruntime/testing/fixture.h"

namespace unicorv::pkg::corvlet::corvruntime::testing {
namespace {

class RemoteManagerTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    over_socket_ = true;
  }
};

TEST_F(RemoteManagerTest, PodLifeOverTheSocket) {
  auto pod = MakePod("wire", "OnFailure", {"app"});
  auto r = Sync(pod);
  ASSERT_TRUE(r.Error().ok()) << r.Error().message();
  EXPECT_EQ(recorder_.Reasons(), (std::vector<std::string>{"Pulled", "Created", "Started"}));
  std::string id = RunningID(pod, "app");
  ASSERT_FALSE(id.empty());

  runtime_.SetExecResult("out\n", "err\n", 3);
  auto exec = Manager().RunInContainer({"fakeruntime", id}, {"sh", "-c", "exit 3"}, 5s);
  ASSERT_FALSE(exec.Err.ok());
  ASSERT_NE(exec.Err.exit, nullptr);
  EXPECT_EQ(exec.Err.exit->ExitStatus(), 3);
  EXPECT_EQ(exec.Output, "out\nerr\n");
  // The caller's time limit reaches the runtime: a command that hangs must
  // not hold a hook or a probe for ever.
  EXPECT_EQ(runtime_.LastExecTimeout(), std::chrono::nanoseconds(5s));

  runtime_.SetContainerExited(id, 1, 1);
  ASSERT_TRUE(Sync(pod).Error().ok());
  auto st = StatusOf(pod);
  ASSERT_EQ(st.ContainerStatuses.size(), 2u);
  EXPECT_EQ(st.ContainerStatuses[0]->RestartCount, 1);

  auto running = container::ConvertPodStatusToRunningPod(Manager().Type(), st);
  EXPECT_TRUE(Manager().KillPod(&pod, running, std::nullopt).ok());
  EXPECT_EQ(StatusOf(pod).IP, "");
}

TEST_F(RemoteManagerTest, RuntimeErrorsReachTheSyncResult) {
  runtime_.InjectError("CreateContainer", base::UnknownError("no space left on device"));
  auto pod = MakePod("full", "Always", {"app"});
  auto r = Sync(pod);
  ASSERT_EQ(r.SyncResults.back()->Action, "StartContainer");
  EXPECT_EQ(r.SyncResults.back()->Message, "Create Container Failed");
  EXPECT_EQ(r.SyncResults.back()->Error.message(), "rpc error: code = 2 desc = no space left on device");
  EXPECT_EQ(recorder_.events.back().message, "Error: no space left on device") << "the event shows the description";

  images_.InjectError("PullImage:missing:latest", base::NotFound("manifest unknown"));
  auto missing = MakePod("missing", "Always", {"app"});
  missing.Spec.Containers[0].Image = "missing";
  auto pulled = Sync(missing);
  EXPECT_TRUE(base::Is(pulled.SyncResults.back()->Error, images::kErrImagePull));
  EXPECT_EQ(pulled.SyncResults.back()->Error.message(), "ErrImagePull") << "the container's waiting reason";
  auto again = Sync(missing);
  EXPECT_EQ(again.SyncResults.back()->Error.message(), "ImagePullBackOff");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::corvruntime::testing
