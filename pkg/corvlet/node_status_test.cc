#include "pkg/corvlet/node_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "base/testing/temp_dir.h"
#include "pkg/features/feature_gate.h"
#include "pkg/features/features.h"
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/testing/fake_recorder.h"
#include "pkg/volume/util/testing/bare_cloud.h"

namespace unicorv::pkg::corvlet {
namespace {

namespace sc = statscollector;
using machinery::api::resource::Format;
using machinery::api::resource::Quantity;

// A collector that can tell nothing (but the machine, when given one): the
// status falls back to its defaults.
class SilentStats final : public sc::Interface {
 public:
  explicit SilentStats(std::optional<sc::MachineInfo> machine = std::nullopt) : machine_(std::move(machine)) {}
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
  base::Result<sc::MachineInfo> MachineInfo() override {
    if (machine_) return *machine_;
    return None();
  }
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
  std::optional<sc::MachineInfo> machine_;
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

// The node as the agent would register it, with the machine the collector
// reports.
std::shared_ptr<const v1::Node> RegisteredNode(const CorvletConfiguration& config,
                                               std::optional<sc::MachineInfo> machine_info, CorvletDeps deps = {}) {
  NodeOptions node;
  node.NodeName = "node1";
  node.NodeIP = "10.0.0.7";
  SilentStats stats(std::move(machine_info));
  MachineRecords machine([&]() -> sc::Interface& { return stats; });
  NodeStatusKeeper keeper(config, deps, node, machine,
                          {.Runtime = [] { return static_cast<PodRuntime*>(nullptr); },
                           .Volumes = [] { return static_cast<volumes::AgentVolumes*>(nullptr); },
                           .Stats = [&]() -> sc::Interface& { return stats; },
                           .RuntimeErrors = [] { return std::vector<std::string>{}; },
                           .NetworkErrors = [] { return std::vector<std::string>{}; }});
  return keeper.ToRegister();
}

// cpu in thousandths of the cores, memory in bytes, pods the maximum cut to
// the per-core limit; a collector that cannot tell gives 0, 0 and the
// maximum. With nothing reserved allocatable is the capacity.
TEST(NodeStatus, CapacityFromTheMachineAndThePodLimits) {
  struct Case {
    const char* what;
    std::optional<sc::MachineInfo> machine;
    int32_t pods_per_core;
    std::string cpu, memory, pods;
  };
  const sc::MachineInfo four{.NumCores = 4, .MemoryCapacity = uint64_t{8} << 30, .MachineID = "m-1"};
  const sc::MachineInfo many{.NumCores = 64, .MemoryCapacity = uint64_t{8} << 30, .MachineID = "m-1"};
  for (const auto& c : std::vector<Case>{
           {"per-core limit below the maximum", four, 10, "4", "8Gi", "40"},
           {"no per-core limit", four, 0, "4", "8Gi", "110"},
           {"per-core limit above the maximum", many, 10, "64", "8Gi", "110"},
           {"no machine information", std::nullopt, 10, "0", "0", "110"},
       }) {
    SCOPED_TRACE(c.what);
    CorvletConfiguration config;
    config.MaxPods = 110;
    config.PodsPerCore = c.pods_per_core;
    auto n = RegisteredNode(config, c.machine);
    const auto& cap = n->Status.Capacity;
    ASSERT_TRUE(cap.contains("cpu") && cap.contains("memory") && cap.contains("pods"));
    EXPECT_EQ(cap.at("cpu").String(), c.cpu);
    EXPECT_EQ(cap.at("memory").String(), c.memory);
    EXPECT_EQ(cap.at("pods").String(), c.pods);
    for (const char* r : {"cpu", "memory", "pods"}) {
      ASSERT_TRUE(n->Status.Allocatable.contains(r)) << r;
      EXPECT_EQ(n->Status.Allocatable.at(r).String(), cap.at(r).String()) << r;
    }
    EXPECT_EQ(n->Status.NodeInfo.MachineID, c.machine ? "m-1" : "");
  }
}

// The container manager's view of the node's disks: 100 GiB of root file
// system, 50 GiB of image file system.
class Disks final : public cm::MachineInfoProvider {
 public:
  base::Result<Machine> MachineInfo() override { return Machine{.NumCores = 4, .MemoryCapacity = int64_t{8} << 30}; }
  base::Result<cm::FsCapacity> RootFsInfo() override { return cm::FsCapacity{.Capacity = uint64_t{100} << 30}; }
  base::Result<cm::FsCapacity> ImagesFsInfo() override { return cm::FsCapacity{.Capacity = uint64_t{50} << 30}; }
  base::Result<bool> HasDedicatedImageFs() override { return true; }
};

// A container manager over cgroup hierarchies of the test's own directory,
// its storage capacity taken, keeping `reserved` back.
std::shared_ptr<cm::ContainerManager> TestManager(const base::testing::TempDir& dir,
                                                  std::optional<cm::ResourceList> reserved = std::nullopt) {
  std::string mounts;
  int id = 40;
  for (const char* c : {"cpu,cpuacct", "cpuset", "memory"}) {
    std::filesystem::create_directories(dir.path() + "/cg/" + c);
    mounts += fmt::format("{} 30 0:{} / {}/cg/{} rw - cgroup cgroup rw,{}\n", id, id, dir.path(), c, c);
    ++id;
  }
  std::ofstream(dir.File("mountinfo")) << mounts;
  std::ofstream(dir.File("cgroup")) << "3:cpu,cpuacct:/\n2:cpuset:/\n1:memory:/\n";
  std::ofstream(dir.File("swaps")) << "Filename\tType\tSize\tUsed\tPriority\n";
  cm::NodeConfig config;
  config.CgroupRoot = "/";
  config.KernelTunablesRoot = dir.path() + "/sys";
  config.NodeAllocatable.SystemReserved = std::move(reserved);
  cm::SystemHost host;
  host.ProcRoot = "/nonexistent";
  host.SelfPid = [] { return 1; };
  host.ApplyOOMScoreAdj = [](int, int) { return base::OkStatus(); };
  host.PidOf = [](const std::string&) { return std::vector<int>{}; };
  host.DockerPidFile = "/nonexistent/docker.pid";
  cm::HostFiles files{.Mountinfo = dir.File("mountinfo"),
                      .SelfCgroup = dir.File("cgroup"),
                      .Swaps = dir.File("swaps"),
                      .System = std::make_shared<const cm::SystemHost>(host)};
  auto m = cm::ContainerManager::New(config, std::make_shared<Disks>(), false, nullptr, files);
  EXPECT_TRUE(m.ok()) << m.status().message();
  if (!m.ok()) return nullptr;
  EXPECT_TRUE((*m)->SetFsCapacity().ok());
  return std::move(*m);
}

// With local storage isolation on, the disks join the capacity beside a
// machine the collector knows; a collector that cannot tell leaves them out
// with the machine's own entries at their fall-back.
TEST(NodeStatus, StorageCapacityOnlyBesideAKnownMachine) {
  ASSERT_TRUE(features::ProcessFeatureGate().Set("LocalStorageCapacityIsolation=true").ok());
  const sc::MachineInfo four{.NumCores = 4, .MemoryCapacity = uint64_t{8} << 30, .MachineID = "m-1"};
  for (const auto& machine : {std::optional<sc::MachineInfo>(four), std::optional<sc::MachineInfo>()}) {
    SCOPED_TRACE(machine ? "machine known" : "machine unknown");
    base::testing::TempDir dir("corvlet-storage");
    CorvletDeps deps;
    deps.ContainerManager = TestManager(dir);
    ASSERT_TRUE(deps.ContainerManager);
    CorvletConfiguration config;
    config.MaxPods = 110;
    auto n = RegisteredNode(config, machine, deps);
    const auto& cap = n->Status.Capacity;
    EXPECT_EQ(cap.at("cpu").String(), machine ? "4" : "0");
    for (const auto& [name, want] : {std::pair<std::string, std::string>{cm::kScratchResource, "100Gi"},
                                     {cm::kOverlayResource, "50Gi"}}) {
      EXPECT_EQ(cap.contains(name), machine.has_value()) << name;
      EXPECT_EQ(n->Status.Allocatable.contains(name), machine.has_value()) << name;
      if (machine && cap.contains(name)) {
        EXPECT_EQ(cap.at(name).String(), want) << name;
      }
    }
  }
  ASSERT_TRUE(features::ProcessFeatureGate().Set("LocalStorageCapacityIsolation=false").ok());
}

// Allocatable is the capacity less what the node keeps back, never below
// zero: a reservation larger than the memory leaves none to the pods.
TEST(NodeStatus, AllocatableIsTheCapacityLessTheReservationAtLeastZero) {
  base::testing::TempDir dir("corvlet-reserved");
  CorvletDeps deps;
  deps.ContainerManager = TestManager(
      dir, cm::ResourceList{{"cpu", Quantity::FromMilli(1000, Format::kDecimalSI)},
                            {"memory", Quantity::FromInt(int64_t{16} << 30, Format::kBinarySI)}});
  ASSERT_TRUE(deps.ContainerManager);
  CorvletConfiguration config;
  config.MaxPods = 110;
  auto n = RegisteredNode(config, sc::MachineInfo{.NumCores = 4, .MemoryCapacity = uint64_t{8} << 30}, deps);
  const auto& alloc = n->Status.Allocatable;
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"cpu", "3"}, {"memory", "0"}, {"pods", "110"}}) {
    ASSERT_TRUE(alloc.contains(name)) << name;
    EXPECT_EQ(alloc.at(name).String(), want) << name;
    EXPECT_GE(alloc.at(name).Sign(), 0) << name;
  }
  EXPECT_EQ(n->Status.Capacity.at("memory").String(), "8Gi");
}

TEST(NodeStatus, TheReadyMessageSaysWhetherTheHostEnforcesAppArmor) {
  EXPECT_EQ(ReadyMessage([] { return true; }), "True corvlet is posting ready status. AppArmor enabled");
  EXPECT_EQ(ReadyMessage([] { return false; }), "True corvlet is posting ready status");
  EXPECT_EQ(ReadyMessage(nullptr), "True corvlet is posting ready status");
}


// The node lists its largest images first, so that a cap on their number
// drops the smallest; each image goes by its digests, then its tags.
TEST(NodeStatus, ImagesLargestFirstByAtMostFiveNames) {
  auto sizes = [](const std::vector<v1::ContainerImage>& images) {
    std::vector<int64_t> out;
    for (const auto& i : images) out.push_back(i.SizeBytes);
    return out;
  };
  EXPECT_EQ(sizes(NodeImages({{.ID = "a", .Size = 5}, {.ID = "b", .Size = 20}, {.ID = "c", .Size = 10}})),
            (std::vector<int64_t>{20, 10, 5}));
  std::vector<container::Image> many;
  for (int64_t size = 1; size <= 51; ++size) many.push_back({.ID = std::to_string(size), .Size = size});
  auto listed = sizes(NodeImages(many));
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front(), 51);
  EXPECT_EQ(listed.back(), 2);
  auto named = NodeImages({{.ID = "x",
                            .RepoTags = {"t1", "t2", "t3", "t4"},
                            .RepoDigests = {"d1", "d2"},
                            .Size = 1}});
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].Names, (std::vector<std::string>{"d1", "d2", "t1", "t2", "t3"}));
}

// A cloud that reports the node's addresses as given.
class AddressCloud final : public volume::util::testing::BareCloud<>, public cloudprovider::Instances {
 public:
  explicit AddressCloud(std::vector<api::NodeAddress> addrs) : BareCloud("test"), addrs_(std::move(addrs)) {}
  cloudprovider::Instances* GetInstances() override { return this; }
  base::Status AddSSHKeyToAllInstances(const std::string&, const std::string&) override { return base::OkStatus(); }
  base::Result<cloudprovider::NodeName> CurrentNodeName(const std::string& h) override { return h; }
  base::Result<std::string> ExternalID(const cloudprovider::NodeName& n) override { return n; }
  base::Result<std::string> InstanceID(const cloudprovider::NodeName& n) override { return n; }
  base::Result<std::string> InstanceType(const cloudprovider::NodeName&) override { return std::string(); }
  base::Result<std::string> InstanceTypeByProviderID(const std::string&) override { return std::string(); }
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const cloudprovider::NodeName&) override { return addrs_; }
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string&) override {
    return addrs_;
  }

 private:
  std::vector<api::NodeAddress> addrs_;
};

// Each computation records only what changed: the conditions' first
// statuses, then the spec's unschedulable each time it turns. What no
// source can tell (versions, volumes in use) stays as read.
TEST(NodeStatus, EventsOnTransitionsOnlyAndUntoldPartsAsRead) {
  CorvletConfiguration config;
  auto recorder = std::make_shared<testing::FakeRecorder>();
  CorvletDeps deps;
  deps.Recorder = recorder;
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
                           .NetworkErrors = [] { return std::vector<std::string>{}; }});
  v1::Node n;
  n.ObjectMeta.Name = "node1";
  n.Status.NodeInfo.KernelVersion = "4.9-read";
  n.Status.NodeInfo.CorvletVersion = "v0-read";
  n.Status.VolumesInUse = {"corvane.internal/host-path/v1"};
  auto at = [](int64_t s) { return metav1::Time::Unix(1'700'000'000 + s, 0); };
  auto events = [&] { return std::exchange(recorder->events, {}); };
  auto says = [](const std::string& e) { return "Normal " + e + " Node node1 status is now: " + e; };

  keeper.SetNodeStatusForTest(n, at(0));
  EXPECT_EQ(events(), (std::vector<std::string>{says("NodeHasSufficientDisk"), says("NodeHasSufficientMemory"),
                                                 says("NodeHasNoDiskPressure")}))
      << "new conditions; Ready appended without an event; schedulable as at start";
  keeper.SetNodeStatusForTest(n, at(10));
  EXPECT_TRUE(events().empty());
  struct {
    bool unschedulable;
    std::vector<std::string> want;
  } turns[] = {{true, {says("NodeNotSchedulable")}}, {true, {}}, {false, {says("NodeSchedulable")}}, {false, {}}};
  for (const auto& t : turns) {
    n.Spec.Unschedulable = t.unschedulable;
    keeper.SetNodeStatusForTest(n, at(20));
    EXPECT_EQ(events(), t.want) << t.unschedulable;
  }
  EXPECT_EQ(n.Status.NodeInfo.KernelVersion, "4.9-read");
  EXPECT_EQ(n.Status.NodeInfo.CorvletVersion, "v0-read");
  EXPECT_EQ(n.Status.VolumesInUse, std::vector<std::string>{"corvane.internal/host-path/v1"});
}

// Each computation works on the node as read: an opaque integer resource
// the capacity no longer lists leaves the allocatable, any other entry stays;
// a boot ID that changed since the node was read is a "Rebooted" warning, a
// node read without one is not.
TEST(NodeStatus, GoneOpaqueResourcesAndARebootAsRead) {
  CorvletConfiguration config;
  config.MaxPods = 110;
  auto recorder = std::make_shared<testing::FakeRecorder>();
  CorvletDeps deps;
  deps.Recorder = recorder;
  NodeOptions node;
  node.NodeName = "node1";
  node.NodeIP = "10.0.0.7";
  SilentStats stats(sc::MachineInfo{.NumCores = 4, .MemoryCapacity = uint64_t{8} << 30, .BootID = "boot-2"});
  MachineRecords machine([&]() -> sc::Interface& { return stats; });
  NodeStatusKeeper keeper(config, deps, node, machine,
                          {.Runtime = [] { return static_cast<PodRuntime*>(nullptr); },
                           .Volumes = [] { return static_cast<volumes::AgentVolumes*>(nullptr); },
                           .Stats = [&]() -> sc::Interface& { return stats; },
                           .RuntimeErrors = [] { return std::vector<std::string>{}; },
                           .NetworkErrors = [] { return std::vector<std::string>{}; }});
  const std::string kept = "pod.alpha.corvane.internal/opaque-int-resource-kept";
  const std::string gone = "pod.alpha.corvane.internal/opaque-int-resource-gone";
  const std::string other = "example.com/other";
  auto read = [&](const std::string& boot_id) {
    v1::Node n;
    n.ObjectMeta.Name = "node1";
    n.Status.NodeInfo.BootID = boot_id;
    n.Status.Capacity[kept] = Quantity::FromInt(3, Format::kDecimalSI);
    for (const auto& [name, v] : {std::pair{kept, 3}, std::pair{gone, 5}, std::pair{other, 7}}) {
      n.Status.Allocatable[name] = Quantity::FromInt(v, Format::kDecimalSI);
    }
    return n;
  };
  auto reboots = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::exchange(recorder->events, {})) {
      if (e.find("Rebooted") != std::string::npos) out.push_back(e);
    }
    return out;
  };
  struct {
    const char* boot_id;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"boot-2", {}},
      {"boot-1", {"Warning Rebooted Node node1 has been rebooted, boot id: boot-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boot_id);
    v1::Node n = read(c.boot_id);
    keeper.SetNodeStatusForTest(n, metav1::Time::Unix(1'700'000'000, 0));
    EXPECT_EQ(reboots(), c.want);
    EXPECT_EQ(n.Status.NodeInfo.BootID, "boot-2");
    EXPECT_FALSE(n.Status.Allocatable.contains(gone));
    ASSERT_TRUE(n.Status.Allocatable.contains(kept) && n.Status.Allocatable.contains(other));
    EXPECT_EQ(n.Status.Allocatable.at(kept).String(), "3");
    EXPECT_EQ(n.Status.Allocatable.at(other).String(), "7");
    EXPECT_TRUE(n.Status.Capacity.contains(kept)) << "capacity entries are never removed";
  }
}

// The host address is the node's own: its first internal address, else its
// first external one, as its cloud reports them, whatever their order.
TEST(NodeHostIP, TheNodesInternalAddressFirst) {
  struct Case {
    const char* what;
    std::vector<api::NodeAddress> cloud;  // empty: no cloud
    std::string node_ip;                  // chosen at start
    std::string want, error;
  };
  std::vector<Case> cases = {
      {"no cloud", {}, "10.0.0.9", "10.0.0.9", ""},
      {"external listed first",
       {{"ExternalIP", "203.0.113.9"}, {"InternalIP", "10.0.0.4"}},
       "192.168.1.5",
       "10.0.0.4",
       ""},
      {"external only", {{"Hostname", "vm-4"}, {"ExternalIP", "203.0.113.9"}}, "", "203.0.113.9", ""},
      {"no address of either type",
       {{"InternalDNS", "vm-4.internal"}},
       "",
       "",
       "host IP unknown; known addresses: [{InternalDNS vm-4.internal} {Hostname node1}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::testing::TempDir dir("corvlet-host-ip");
    CorvletConfiguration config;
    config.RootDirectory = dir.path() + "/root";
    config.SyncFrequency.Duration.nanos = 60'000'000'000;
    CorvletDeps deps;
    if (!c.cloud.empty()) deps.Cloud = std::make_shared<AddressCloud>(c.cloud);
    NodeOptions node;
    node.NodeName = "node1";
    node.Hostname = "node1";
    node.NodeIP = c.node_ip;
    node.IPTables.XtablesLock = dir.path() + "/xtables.lock";
    node.KernelMessages = "";
    std::stop_source stop;
    auto k = Corvlet::New(config, std::move(deps), node, stop.get_token());
    ASSERT_TRUE(k.ok()) << k.status().message();
    auto ip = (*k)->HostIPAnyWay();
    if (c.error.empty()) {
      ASSERT_TRUE(ip.ok()) << ip.status().message();
      EXPECT_EQ(*ip, c.want);
    } else {
      ASSERT_FALSE(ip.ok()) << *ip;
      EXPECT_EQ(ip.status().message(), c.error);
    }
    stop.request_stop();
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
