#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/pod_runtime.h"

namespace unicorv::pkg::corvlet {
namespace {

// A container asking for a GPU gets the device files of the node's device
// tree (here the test's own) as devices, at their /dev paths inside.
TEST(RuntimeHelper, GPUsReachTheRunOptions) {
  base::testing::TempDir dev;
  for (const char* f : {"nvidia0", "nvidiactl", "nvidia-uvm"}) std::ofstream(dev.path() + "/" + f).put('x');
  std::shared_ptr<const v1::Pod> pod;
  auto gpus = gpu::NewNvidiaGPUManager([&] { return std::vector<std::shared_ptr<const v1::Pod>>{pod}; },
                                       [](const std::string&) { return std::vector<std::string>{}; }, dev.path());
  ASSERT_TRUE(gpus.ok());
  ASSERT_TRUE((*gpus)->Start().ok());
  base::testing::TempDir root;
  PodRuntimeOptions o;
  o.RootDirectory = root.path();
  o.GPUDeviceRoot = dev.path();
  dirs::Layout layout(root.path());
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
  pod = p;

  auto got = helper->GenerateRunContainerOptions(*p, with, "");
  ASSERT_TRUE(got.ok()) << got.status().message();
  std::vector<std::string> seen;
  for (const auto& d : got->Options->Devices) seen.push_back(d.PathOnHost + " " + d.PathInContainer + " " + d.Permissions);
  EXPECT_EQ(seen, (std::vector<std::string>{dev.path() + "/nvidia0 /dev/nvidia0 mrw",
                                            dev.path() + "/nvidiactl /dev/nvidiactl mrw",
                                            dev.path() + "/nvidia-uvm /dev/nvidia-uvm mrw"}));
  auto none = helper->GenerateRunContainerOptions(*p, without, "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Options->Devices.empty());

  // No free GPU: the container's options fail with the reason.
  auto other = std::make_shared<v1::Pod>(*p);
  other->ObjectMeta.UID = "u2";
  auto full = helper->GenerateRunContainerOptions(*other, with, "");
  EXPECT_EQ(full.status().message(), "requested number of GPUs unavailable. Requested: 1, Available: 0");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
