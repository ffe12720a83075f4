// Container start: the resource arithmetic of the container configuration,
// the attempt and log file of a restarted container, the non-root check
// failing the start before anything is created, and runtime refusals.
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/corvruntime/testing/fixture.h"

namespace unicorv::pkg::corvlet::corvruntime::testing {
namespace {

namespace resource = ::unicorv::machinery::api::resource;

TEST_F(ManagerTest, LinuxResourcesFromRequestsAndLimits) {
  struct Case {
    const char* request;  // cpu; "" for none
    const char* limit;    // cpu; "" for none
    const char* memory;   // memory limit; "" for none
    int64_t shares, quota, period, memory_bytes;
  };
  const Case cases[] = {
      {"250m", "", "", 256, 0, 0, 0},
      {"1m", "", "", 2, 0, 0, 0},
      {"", "", "", 2, 0, 0, 0},
      {"", "2", "", 2048, 200000, 100000, 0},
      {"", "5m", "", 5, 1000, 100000, 0},
      {"500m", "1", "64Mi", 512, 100000, 100000, 64 << 20},
      // More than any host has: the largest shares and quota, not a
      // product wrapped past the 64 bits.
      {"", "9P", "", INT64_MAX, INT64_MAX, 100000, 0},
  };
  auto pod = MakePod("res", "Always", {"a"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request) + "/" + c.limit + "/" + c.memory);
    v1::Container ctr = pod.Spec.Containers[0];
    if (*c.request) ctr.Resources.Requests["cpu"] = *resource::ParseQuantity(c.request);
    if (*c.limit) ctr.Resources.Limits["cpu"] = *resource::ParseQuantity(c.limit);
    if (*c.memory) ctr.Resources.Limits["memory"] = *resource::ParseQuantity(c.memory);
    auto r = Manager().Starts().GenerateLinuxContainerConfig(ctr, pod, 0, "").resources();
    EXPECT_EQ(r.cpu_shares(), c.shares);
    EXPECT_EQ(r.cpu_quota(), c.quota);
    EXPECT_EQ(r.cpu_period(), c.period);
    EXPECT_EQ(r.memory_limit_in_bytes(), c.memory_bytes) << "no memory limit leaves the field unset";
  }
}

TEST_F(ManagerTest, RestartedContainerTakesTheNextAttemptAndLogFile) {
  auto pod = MakePod("again", "Always", {"web"});
  container::PodStatus status;
  auto exited = std::make_shared<container::ContainerStatus>();
  exited->Name = "web";
  exited->State = container::kContainerStateExited;
  exited->RestartCount = 3;
  status.ContainerStatuses.push_back(exited);
  rt::PodSandboxConfig sandbox;
  sandbox.mutable_metadata()->set_name("again");
  sandbox.mutable_metadata()->set_namespace_("default");
  sandbox.set_log_directory(dir_.path() + "/pods/again-uid");
  auto sb = runtime_.RunPodSandbox(sandbox);
  ASSERT_TRUE(sb.ok());
  auto out = Manager().Starts().Start(*sb, sandbox, pod.Spec.Containers[0], pod, status, {}, "10.1.0.9");
  ASSERT_TRUE(out.Error.ok()) << out.Message << ": " << out.Error.message();
  auto configs = runtime_.CreatedConfigs();
  ASSERT_EQ(configs.size(), 1u);
  const auto& cfg = configs.begin()->second;
  EXPECT_EQ(cfg.metadata().attempt(), 4u);
  EXPECT_EQ(cfg.log_path(), "web_4.log");
  EXPECT_EQ(cfg.annotations().at("io.corvane.container.restartCount"), "4");
}

TEST_F(ManagerTest, ImageWithoutUserCountsAsRootForTheNonRootCheck) {
  auto pod = MakePod("nonroot", "Always", {"a"});
  pod.Spec.SecurityContext.emplace();
  pod.Spec.SecurityContext->RunAsNonRoot = true;
  auto sb = runtime_.RunPodSandbox({});
  ASSERT_TRUE(sb.ok());
  auto out = Manager().Starts().Start(*sb, {}, pod.Spec.Containers[0], pod, {}, {}, "");
  EXPECT_EQ(out.Message, "Generate Container Config Failed");
  EXPECT_FALSE(out.Error.ok());
  EXPECT_TRUE(runtime_.CreatedConfigs().empty()) << "nothing is created";
  ASSERT_FALSE(recorder_.events.empty());
  EXPECT_EQ(recorder_.events.back().reason, "Failed");
  EXPECT_EQ(recorder_.events.back().message, "Error: " + out.Error.message());

  pod.Spec.SecurityContext->RunAsUser = 1000;
  auto ok = Manager().Starts().Start(*sb, {}, pod.Spec.Containers[0], pod, {}, {}, "");
  EXPECT_TRUE(ok.Error.ok()) << ok.Error.message();
}

// A runtime that refuses the creation or the start: the start reports which
// step failed, the pod's event carries the runtime's text with the
// container's name in place of its ID, and a created container is left for
// the next sync to deal with.
TEST_F(ManagerTest, RuntimeRefusalsNameTheFailedStep) {
  struct Case {
    const char* call;
    const char* message;
    std::vector<std::string> reasons;
    size_t created;
  };
  const Case cases[] = {
      {"CreateContainer", "Create Container Failed", {"Pulled", "Failed"}, 0},
      {"StartContainer", "Start Container Failed", {"Pulled", "Created", "Failed"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto pod = MakePod(std::string("refused-") + (c.created ? "start" : "create"), "Always", {"app"});
    auto sb = runtime_.RunPodSandbox({});
    ASSERT_TRUE(sb.ok());
    const size_t before = runtime_.CreatedConfigs().size();
    // The next container ID the runtime hands out, named in its refusal.
    const std::string id = "container-" + std::to_string(std::stoi(sb->substr(sb->rfind('-') + 1)) + 1);
    runtime_.InjectError(c.call, base::UnknownError(id + " refused: exec format error"));
    recorder_.events.clear();
    runtime_.ClearCalls();
    auto out = Manager().Starts().Start(*sb, {}, pod.Spec.Containers[0], pod, {}, {}, "");
    runtime_.InjectError(c.call, base::OkStatus());
    EXPECT_EQ(out.Message, c.message);
    EXPECT_EQ(out.Error.message(), id + " refused: exec format error") << "the runtime's error, unchanged";
    EXPECT_EQ(recorder_.Reasons(), c.reasons);
    ASSERT_FALSE(recorder_.events.empty());
    EXPECT_EQ(recorder_.events.back().type, "Warning");
    const std::string shown = c.created ? "app" : id;  // before creation there is no ID to replace
    EXPECT_EQ(recorder_.events.back().message, "Error: " + shown + " refused: exec format error");
    EXPECT_EQ(runtime_.CreatedConfigs().size(), before + c.created);
    for (const auto& call : runtime_.Calls()) EXPECT_NE(call, "RemoveContainer") << "a created container stays";
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::corvruntime::testing
