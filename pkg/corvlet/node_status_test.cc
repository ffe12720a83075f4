#include "pkg/corvlet/node_status.h"

#include <gtest/gtest.h>

#include "pkg/corvlet/corvlet.h"

namespace unicorv::pkg::corvlet {
namespace {

namespace sc = statscollector;

// A collector that can tell nothing: the status falls back to its defaults.
class SilentStats final : public sc::Interface {
 public:
  base::Result<sc::ContainerInfo> ContainerInfo(const std::string&, const sc::ContainerInfoRequest&) override {
    return None();
  }
  base::Result<std::map<std::string, sc::ContainerInfoV2>> ContainerInfoV2(const std::string&,
                                                                           const sc::RequestOptions&) override {
    return None();
  }
  base::Result<sc::ContainerInfo> DockerContainer(const std::string&, const sc::ContainerInfoRequest&) override {
    return None();
  }
  base::Result<bool> HasDedicatedImageFs() override { return None(); }
  base::Result<sc::FsInfo> ImagesFsInfo() override { return None(); }
  base::Result<sc::MachineInfo> MachineInfo() override { return None(); }
  base::Result<sc::FsInfo> RootFsInfo() override { return None(); }
  base::Status Start(std::stop_token) override { return base::OkStatus(); }
  std::pair<std::map<std::string, sc::ContainerInfo>, base::Status> SubcontainerInfo(
      const std::string&, const sc::ContainerInfoRequest&) override {
    return {{}, None()};
  }
  base::Result<sc::VersionInfo> VersionInfo() override { return None(); }
  base::Result<std::shared_ptr<sc::EventChannel>> WatchEvents(const sc::EventRequest&) override { return None(); }

 private:
  static base::Status None() { return base::Unavailable("no statistics here"); }
};

std::string ReadyMessage(std::function<bool()> apparmor) {
  CorvletConfiguration config;
  CorvletDeps deps;
  NodeOptions node;
  node.NodeName = "node1";
  node.NodeIP = "10.0.0.7";
  SilentStats stats;
  MachineRecords machine([&]() -> sc::Interface& { return stats; });
  NodeStatusKeeper keeper(config, deps, node, machine,
                          {.Runtime = [] { return static_cast<PodRuntime*>(nullptr); },
                           .Volumes = [] { return static_cast<volumes::AgentVolumes*>(nullptr); },
                           .Stats = [&]() -> sc::Interface& { return stats; },
                           .RuntimeErrors = [] { return std::vector<std::string>{}; },
                           .NetworkErrors = [] { return std::vector<std::string>{}; },
                           .AppArmorEnabled = std::move(apparmor)});
  std::shared_ptr<const v1::Node> n = keeper.ToRegister();
  for (const auto& c : n->Status.Conditions) {
    if (c.Type == "Ready") return c.Status + " " + c.Message;
  }
  return "no Ready condition";
}

TEST(NodeStatus, TheReadyMessageSaysWhetherTheHostEnforcesAppArmor) {
  EXPECT_EQ(ReadyMessage([] { return true; }), "True corvlet is posting ready status. AppArmor enabled");
  EXPECT_EQ(ReadyMessage([] { return false; }), "True corvlet is posting ready status");
  EXPECT_EQ(ReadyMessage(nullptr), "True corvlet is posting ready status");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
