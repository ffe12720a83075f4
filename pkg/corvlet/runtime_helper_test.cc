/*
 * Drives the helper through its factory and reads the finished options, so the tests cover how the
 * parts are wired together more than each part's own rules. Directories are real and temporary,
 * while services, config maps and node resources come from small functions. Collaborators a test
 * has no need for are passed as null or empty, which the helper must accept. What the callbacks
 * capture by reference is changed between calls to alter the answer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/api/install/install.h"
#include "pkg/corvlet/pod_runtime.h"

namespace unicorv::pkg::corvlet {
namespace {

// A container asking for a GPU gets the device files of the node's device
// tree (here the test's own) as devices, at their /dev paths inside.
TEST(RuntimeHelper, GPUsReachTheRunOptions) {
  base::testing::TempDir dev;
  // Ordinary files take the place of device nodes, so the test needs neither a GPU nor the right
  // to create devices.
  for (const char* f : {"nvidia0", "nvidiactl", "nvidia-uvm"}) std::ofstream(dev.path() + "/" + f).put('x');
  std::shared_ptr<const v1::Pod> pod;
  // The list of pods is read through a reference to `pod`, which is still null here. It is filled
  // in further down, before the first allocation asks for it.
  auto gpus = gpu::NewNvidiaGPUManager([&] { return std::vector<std::shared_ptr<const v1::Pod>>{pod}; },
                                       [](const std::string&) { return std::vector<std::string>{}; }, dev.path());
  ASSERT_TRUE(gpus.ok());
  ASSERT_TRUE((*gpus)->Start().ok());
  base::testing::TempDir root;
  PodRuntimeOptions o;
  o.RootDirectory = root.path();
  o.GPUDeviceRoot = dev.path();
  dirs::Layout layout(root.path());
  // The manager stays owned by `gpus`; the helper only gets a function that returns the raw
  // pointer.
  auto helper = NewRuntimeHelper(o, &layout, nullptr, {}, nullptr, [&] { return gpus->get(); });

  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.Name = "gpu";
  p->ObjectMeta.Namespace = "default";
  p->ObjectMeta.UID = "u1";
  v1::Container with, without;
  with.Name = "with";
  with.Resources.Limits[gpu::kNvidiaGPUResource] = machinery::api::resource::MustParse("1");
  without.Name = "without";
  p->Spec.Containers = {with, without};
  // From here the manager sees u1 as a pod on the node, which the check on its GPU's being taken
  // depends on.
  pod = p;

  auto got = helper->GenerateRunContainerOptions(*p, with, "");
  ASSERT_TRUE(got.ok()) << got.status().message();
  std::vector<std::string> seen;
  for (const auto& d : got->Options->Devices) seen.push_back(d.PathOnHost + " " + d.PathInContainer + " " + d.Permissions);
  // The order is part of the expectation: the allocated GPU, then the control devices. The host
  // side lies in the temporary directory while the inner side is always below /dev.
  EXPECT_EQ(seen, (std::vector<std::string>{dev.path() + "/nvidia0 /dev/nvidia0 mrw",
                                            dev.path() + "/nvidiactl /dev/nvidiactl mrw",
                                            dev.path() + "/nvidia-uvm /dev/nvidia-uvm mrw"}));
  auto none = helper->GenerateRunContainerOptions(*p, without, "");
  ASSERT_TRUE(none.ok());
  // The limit is looked up on the container passed in, so a neighbour in the same pod that asks
  // for a GPU does not matter.
  EXPECT_TRUE(none->Options->Devices.empty());

  // No free GPU: the container's options fail with the reason.
  auto other = std::make_shared<v1::Pod>(*p);
  // A new UID makes this another pod. The list still returns u1, so the one GPU stays taken and
  // none is available.
  other->ObjectMeta.UID = "u2";
  auto full = helper->GenerateRunContainerOptions(*other, with, "");
  EXPECT_EQ(full.status().message(), "requested number of GPUs unavailable. Requested: 1, Available: 0");
}

// The environment comes from what the agent hands over (services, objects,
// the node); the termination-message directory is made only for a
// container that has a message path, and a directory that cannot be made
// leaves the container without one.
TEST(RuntimeHelper, EnvironmentAndTerminationMessageDirectory) {
  api::install::InstallDefault();
  base::testing::TempDir root;
  PodRuntimeOptions o;
  o.RootDirectory = root.path();
  o.NodeIP = "192.0.2.7";
  dirs::Layout layout(root.path());
  envvars::EnvironmentDeps env;
  env.has_client = true;
  // Service variables take their prefix from the service's name: db gives DB_SERVICE_HOST, checked
  // below.
  env.services = [] {
    v1::Service s;
    s.ObjectMeta.Namespace = "default";
    s.ObjectMeta.Name = "db";
    s.Spec.ClusterIP = "10.0.0.5";
    s.Spec.Ports = {{.Port = 5432}};
    return base::Result<std::vector<v1::Service>>(std::vector<v1::Service>{s});
  };
  env.config_map = [](const std::string& ns, const std::string& name) -> base::Result<v1::ConfigMap> {
    v1::ConfigMap cm;
    // The value is built from the namespace and name asked for, so the variable shows which object
    // was looked up.
    cm.Data = {{"k", ns + "/" + name}};
    return cm;
  };
  // The container sets no memory limit, so limits.memory falls back to this figure. 2Gi divided by
  // the divisor 1Mi gives 2048.
  env.node_allocatable = [] {
    return base::Result<api::ResourceList>(api::ResourceList{{"memory", machinery::api::resource::MustParse("2Gi")}});
  };
  auto helper = NewRuntimeHelper(o, &layout, nullptr, {}, nullptr, {}, env);
  std::filesystem::create_directories(root.path() + "/pods/u1");  // the pod's sync makes it
  v1::Pod pod;
  pod.ObjectMeta.Name = "p";
  pod.ObjectMeta.Namespace = "default";
  pod.ObjectMeta.UID = "u1";
  v1::Container c{.Name = "app", .TerminationMessagePath = "/dev/termination-log"};
  c.Env = {{.Name = "CM", .ValueFrom = v1::EnvVarSource{.ConfigMapKeyRef = v1::ConfigMapKeySelector{{"cm1"}, "k"}}},
           {.Name = "MEM", .ValueFrom = v1::EnvVarSource{.ResourceFieldRef = v1::ResourceFieldSelector{
                                 .Resource = "limits.memory", .Divisor = machinery::api::resource::MustParse("1Mi")}}},
           {.Name = "HOST", .ValueFrom = v1::EnvVarSource{.FieldRef = v1::ObjectFieldSelector{"v1", "status.hostIP"}}}};
  pod.Spec.Containers = {c};
  auto got = helper->GenerateRunContainerOptions(pod, c, "10.1.1.1");
  ASSERT_TRUE(got.ok()) << got.status().message();
  std::map<std::string, std::string> vars;
  for (const auto& e : got->Options->Envs) vars[e.Name] = e.Value;
  EXPECT_EQ(vars["CM"], "default/cm1");
  EXPECT_EQ(vars["MEM"], "2048");
  // env.host_ip was left unset, so this address comes from the fallback the helper builds from
  // NodeIP.
  EXPECT_EQ(vars["HOST"], "192.0.2.7");
  EXPECT_EQ(vars["DB_SERVICE_HOST"], "10.0.0.5");
  const std::string dir = root.path() + "/pods/u1/containers/app";
  EXPECT_EQ(got->Options->PodContainerDir, dir);
  // The exact mode is compared, which holds under any umask because the helper sets it after
  // creation.
  EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms(0750));
  // Its missing parent was made 0750 as well.
  EXPECT_EQ(std::filesystem::status(root.path() + "/pods/u1/containers").permissions() &
                std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  // No termination message path is set, so neither the option nor the directory may appear.
  v1::Container quiet{.Name = "quiet"};
  auto none = helper->GenerateRunContainerOptions(pod, quiet, "");
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_EQ(none->Options->PodContainerDir, "");
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/pods/u1/containers/quiet"));

  // A file where the pod's containers directory belongs.
  std::ofstream(root.path() + "/pods/u1/containers/blocked-by-file").put('x');
  // The slash in the name makes a regular file the parent of the wanted directory. That fails for
  // root too, which a parent closed by its permissions would not.
  v1::Container blocked{.Name = "blocked-by-file/inner", .TerminationMessagePath = "/dev/termination-log"};
  auto failed = helper->GenerateRunContainerOptions(pod, blocked, "");
  // The failure is logged and the options are still returned, with the directory left empty.
  ASSERT_TRUE(failed.ok()) << failed.status().message();
  EXPECT_EQ(failed->Options->PodContainerDir, "");
}

// Only with the defaulting on are containers asked into the host's user
// namespace, and then only for pods that need it.
TEST(RuntimeHelper, HostUserNamespaceWhenThePodNeedsIt) {
  base::testing::TempDir root;
  dirs::Layout layout(root.path());
  // Captured by reference, so one helper can be asked about the same pod with and without a claim.
  bool claim = false;
  auto host_path_claim = [&](const v1::Pod&) { return claim; };
  v1::Container c{.Name = "app"};
  // Every pod starts out the same and differs only by the given change, so a differing answer can
  // be put down to that change.
  auto pod_with = [&](auto change) {
    v1::Pod p;
    p.ObjectMeta.Name = "web";
    p.ObjectMeta.Namespace = "default";
    p.ObjectMeta.UID = "u1";
    p.Spec.Containers = {c};
    change(p);
    return p;
  };
  auto privileged = pod_with([](v1::Pod& p) { p.Spec.Containers[0].SecurityContext = v1::SecurityContext{.Privileged = true}; });
  auto host_net = pod_with([](v1::Pod& p) { p.Spec.HostNetwork = true; });
  auto host_net_ctx = pod_with([](v1::Pod& p) {
    p.Spec.HostNetwork = true;
    p.Spec.SecurityContext = v1::PodSecurityContext{};
  });
  auto plain = pod_with([](v1::Pod&) {});
  // All cases run with the defaulting off and on. Comparing with `on` says that the pod qualifies
  // but is asked in only when the option allows it; the plain false checks must hold both ways.
  for (bool on : {false, true}) {
    PodRuntimeOptions o;
    o.RootDirectory = root.path();
    o.HostUserNamespaceDefaulting = on;
    auto helper = NewRuntimeHelper(o, &layout, nullptr, {}, nullptr, {}, {}, host_path_claim);
    auto asked = [&](const v1::Pod& p) {
      auto got = helper->GenerateRunContainerOptions(p, p.Spec.Containers[0], "");
      EXPECT_TRUE(got.ok()) << got.status().message();
      // The result is tested first so that a failed call is reported by the expectation above and
      // its options are not read.
      return got.ok() && got->Options->EnableHostUserNamespace;
    };
    // Cleared for the first group, so that privileged and host network pods qualify by themselves
    // and the plain pod does not.
    claim = false;
    EXPECT_EQ(asked(privileged), on);
    EXPECT_FALSE(asked(host_net)) << "a host namespace counts only with a pod security context";
    EXPECT_EQ(asked(host_net_ctx), on);
    EXPECT_FALSE(asked(plain));
    // The plain pod is unchanged; only the callback's answer now makes it qualify.
    claim = true;
    EXPECT_EQ(asked(plain), on) << "a claim bound to a host path";
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
