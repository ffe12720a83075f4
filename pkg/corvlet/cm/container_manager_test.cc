#include "pkg/corvlet/cm/container_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/file.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/cm/test_cgroup.h"
#include "pkg/corvlet/testing/fake_recorder.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

namespace fs = std::filesystem;
using machinery::api::resource::ParseQuantity;

class FakeMachine final : public MachineInfoProvider {
 public:
  base::Result<Machine> MachineInfo() override { return Machine{.NumCores = 4, .MemoryCapacity = 8LL << 30}; }
  base::Result<FsCapacity> RootFsInfo() override {
    if (root_failures-- > 0) return base::Unavailable("disk not ready");
    return FsCapacity{.Capacity = 100LL << 30};
  }
  base::Result<FsCapacity> ImagesFsInfo() override { return FsCapacity{.Capacity = 50LL << 30}; }
  base::Result<bool> HasDedicatedImageFs() override { return dedicated; }
  std::atomic<int> root_failures = 0;
  bool dedicated = false;
};

std::string Read(const std::string& p) {
  auto r = base::ReadFile(p);
  std::string s = r.ok() ? *r : "";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

template <typename F>
void Eventually(const char* what, F f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!f()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    files_.Swaps = dir_ + "/swaps";
    Write(files_.Swaps, "Filename\tType\tSize\tUsed\tPriority\n");
    // Every tunable at its expected value but one, which is only warned of.
    for (const auto& t : ExpectedKernelTunables()) {
      fs::create_directories(fs::path(dir_ + "/sys/" + t.path).parent_path());
      Write(dir_ + "/sys/" + t.path, std::to_string(std::string(t.path) == "vm/overcommit_memory" ? 0 : t.expected));
    }
  }
  static void Write(const std::string& p, const std::string& s) { std::ofstream(p) << s; }
  // Every controller the manager needs at a mount point of the test's own,
  // the process at the root of each.
  void MountFakeHierarchies() {
    std::string mounts;
    int id = 40;
    for (const char* c : {"cpu,cpuacct", "cpuset", "memory"}) {
      fs::create_directories(dir_ + "/cg/" + c);
      mounts += fmt::format("{} 30 0:{} / {}/cg/{} rw - cgroup cgroup rw,{}\n", id, id, dir_, c, c);
      ++id;
    }
    Write(dir_ + "/mountinfo", mounts);
    Write(dir_ + "/cgroup", "3:cpu,cpuacct:/\n2:cpuset:/\n1:memory:/\n");
    files_.Mountinfo = dir_ + "/mountinfo";
    files_.SelfCgroup = dir_ + "/cgroup";
  }
  NodeConfig Config(std::string root, bool per_qos) {
    NodeConfig c;
    c.CgroupRoot = std::move(root);
    c.CgroupsPerQOS = per_qos;
    c.KernelTunablesRoot = dir_ + "/sys";
    c.NodeAllocatable.EnforceNodeAllocatable = per_qos ? std::vector<std::string>{"pods"} : std::vector<std::string>{};
    return c;
  }
  base::testing::TempDir tmp_{"corvlet-cm"};
  std::string dir_ = tmp_.path();
  // No process of the host is looked at or given a score.
  static std::shared_ptr<const SystemHost> QuietHost() {
    SystemHost h;
    h.ProcRoot = "/nonexistent";
    h.SelfPid = [] { return 1; };
    h.ApplyOOMScoreAdj = [](int, int) { return base::OkStatus(); };
    h.PidOf = [](const std::string&) { return std::vector<int>{}; };
    h.DockerPidFile = "/nonexistent/docker.pid";
    return std::make_shared<const SystemHost>(h);
  }
  HostFiles files_{.System = QuietHost()};
  std::shared_ptr<FakeMachine> machine_ = std::make_shared<FakeMachine>();
};

TEST_F(Files, ConstructionFailuresAndSwap) {
  // A host with every controller at a fake mount point.
  std::string mounts;
  int id = 40;
  for (const char* c : {"cpu,cpuacct", "cpuset", "memory"}) {
    std::string dir = dir_ + "/cg/" + c;
    fs::create_directories(dir);
    mounts += fmt::format("{} 30 0:{} / {} rw - cgroup cgroup rw,{}\n", id, id, dir, c);
    ++id;
  }
  Write(dir_ + "/mountinfo", mounts);
  Write(dir_ + "/cgroup", "3:cpu,cpuacct:/\n2:cpuset:/\n1:memory:/\n");
  files_.Mountinfo = dir_ + "/mountinfo";
  files_.SelfCgroup = dir_ + "/cgroup";

  struct Case {
    std::string root;
    bool per_qos, swap, fail_swap;
    std::string error;  // empty: built
    std::string cgroup_root;
  } cases[] = {
      {"", true, false, false, "cgroups-per-qos was specified and cgroup-root was not specified", ""},
      {"/nosuch", true, false, false, "cgroup-root \"/nosuch\" doesn't exist", ""},
      {"/", true, false, false, "", "/corvpods"},
      {"/", false, false, false, "", "/"},
      {"/", true, true, false, "", "/corvpods"},
      {"/", true, true, true, "Running with swap on is not supported", ""},
  };
  for (const auto& c : cases) {
    Write(files_.Swaps, std::string("Filename\tType\n") + (c.swap ? "/swapfile\tfile\n" : ""));
    auto m = ContainerManager::New(Config(c.root, c.per_qos), machine_, c.fail_swap, nullptr, files_);
    if (!c.error.empty()) {
      ASSERT_FALSE(m.ok()) << c.root;
      EXPECT_NE(m.status().message().find(c.error), std::string::npos) << m.status().message();
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ((*m)->CgroupRoot(), c.cgroup_root);
    auto cap = (*m)->GetCapacity();
    EXPECT_EQ(cap.size(), 2u);
    EXPECT_EQ(cap["cpu"].MilliValue(), 4000);
    EXPECT_EQ(cap["memory"].Value(), 8LL << 30);
  }

  // The whole configuration is logged as it was given.
  {
    NodeConfig c = Config("/", true);
    c.RuntimeCgroupsName = "/rt";
    c.CorvletCgroupsName = "/agent";
    c.CgroupDriver = "SystemD";
    c.NodeAllocatable.SystemReservedCgroupName = "/sys-reserved";
    c.NodeAllocatable.SystemReserved = ResourceList{{"memory", *ParseQuantity("1Gi")}};
    auto hundred = std::make_shared<const machinery::api::resource::Quantity>(*ParseQuantity("100Mi"));
    c.NodeAllocatable.HardEvictionThresholds = {{.signal = "memory.available", .value = {.quantity = hundred}}};
    c.ExperimentalQOSReserved = {{"memory", 50}};
    base::testing::LogCapture log;
    ASSERT_TRUE(ContainerManager::New(c, machine_, false, nullptr, files_).ok());
    EXPECT_TRUE(log.Has(
        "Creating Container Manager object based on Node Config: {RuntimeCgroupsName:/rt SystemCgroupsName: "
        "CorvletCgroupsName:/agent ContainerRuntime:docker CgroupsPerQOS:true CgroupRoot:/ CgroupDriver:SystemD "
        "ProtectKernelDefaults:false NodeAllocatableConfig:{CorvReservedCgroupName: "
        "SystemReservedCgroupName:/sys-reserved EnforceNodeAllocatable:[pods] CorvReserved:<nil> "
        "SystemReserved:map[memory:1Gi] HardEvictionThresholds:[threshold(signal=memory.available, "
        "operator=LessThan, value={100Mi 0}, gracePeriod=0s)]} ExperimentalQOSReserved:map[memory:50]}"))
        << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  }

  // No cpuset hierarchy: the start fails naming it alone; no CFS quota
  // file: the start succeeds and reports the soft requirement.
  Write(dir_ + "/mountinfo", fmt::format("40 30 0:40 / {0}/cg/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                                         "42 30 0:42 / {0}/cg/memory rw - cgroup cgroup rw,memory\n",
                                         dir_));
  Write(files_.Swaps, "Filename\n");
  auto m = ContainerManager::New(Config("/", false), machine_, false, nullptr, files_);
  ASSERT_TRUE(m.ok()) << m.status().message();
  std::stop_source stop;
  EXPECT_EQ((*m)->Start(v1::Node{}, {}, stop.get_token()).message(),
            "system validation failed - Following Cgroup subsystem not mounted: [cpuset]");
  Write(dir_ + "/mountinfo", mounts);
  m = ContainerManager::New(Config("/", false), machine_, false, nullptr, files_);
  ASSERT_TRUE(m.ok());
  Write(dir_ + "/cg/cpu,cpuacct/cpu.cfs_period_us", "100000");
  machine_->root_failures = 2;
  machine_->dedicated = true;
  ASSERT_TRUE((*m)->Start(v1::Node{}, {}, stop.get_token()).ok());
  EXPECT_EQ((*m)->Status().SoftRequirements, kCPUHardcappingUnsupported);
  // The storage entries come once the root file system answers.
  Eventually("the scratch capacity", [&] { return (*m)->GetCapacity().contains(kScratchResource); });
  EXPECT_EQ((*m)->GetCapacity()[kOverlayResource].Value(), 50LL << 30);
  EXPECT_EQ((*m)->SystemCgroupsLimit()["cpu"].MilliValue(), 0);
  // Only warned of: the tunables are left as they were.
  EXPECT_EQ(Read(dir_ + "/sys/vm/overcommit_memory"), "0");
}

// The host's machine information: the image file system's capacity is
// reported once the engine's data root is named and lies on a file system
// of its own ("/proc" stands in for one: only looked at), never while the
// images are taken to share the agent's root.
TEST_F(Files, TheEnginesDataRootOnItsOwnFileSystemAddsTheImageCapacity) {
  MountFakeHierarchies();
  Write(dir_ + "/meminfo", "MemTotal:        8000000 kB\nMemFree:         100 kB\n");
  fs::create_directories(dir_ + "/root");
  for (const std::string& engine_root : {std::string(), dir_ + "/root", std::string("/proc")}) {
    SCOPED_TRACE(engine_root);
    std::shared_ptr<MachineInfoProvider> host = NewHostMachineInfo(dir_ + "/root", dir_ + "/root", dir_ + "/meminfo");
    auto m = ContainerManager::New(Config("/", false), host, false, nullptr, files_);
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ((*m)->GetCapacity()["memory"].Value(), 8000000LL * 1024);
    (*m)->SetImagesDir(engine_root);
    std::stop_source stop;
    ASSERT_TRUE((*m)->Start(v1::Node{}, {}, stop.get_token()).ok());
    Eventually("the scratch capacity", [&] { return (*m)->GetCapacity().contains(kScratchResource); });
    EXPECT_EQ((*m)->GetCapacity().contains(kOverlayResource), engine_root == "/proc");
    stop.request_stop();
  }
}

// A reserved cgroup is only updated, never made: a missing one fails the
// start with a warning on the node; an existing one gets the reserved
// limits, each attempt logged. Without the QoS hierarchy and with the root
// "/" the pods cgroup is left alone.
TEST_F(Files, ReservedCgroupsEnforcedOnlyWhenTheyExist) {
  MountFakeHierarchies();
  files_.System = QuietHost();
  NodeConfig c = Config("/", false);
  c.NodeAllocatable.EnforceNodeAllocatable = {"system-reserved", "corv-reserved"};
  c.NodeAllocatable.SystemReservedCgroupName = "/sysres";
  c.NodeAllocatable.SystemReserved = ResourceList{{"memory", *ParseQuantity("1Gi")}, {"cpu", *ParseQuantity("500m")}};
  c.NodeAllocatable.CorvReservedCgroupName = "/corvres";
  c.NodeAllocatable.CorvReserved = ResourceList{{"memory", *ParseQuantity("256Mi")}};
  v1::Node node;
  node.ObjectMeta.Name = "node-1";

  for (bool exists : {false, true}) {
    if (exists) {
      // As the kernel makes them: the directories with their files.
      for (const char* cg : {"sysres", "corvres"}) {
        for (const char* sub : {"cpu,cpuacct", "cpuset", "memory"}) fs::create_directories(dir_ + "/cg/" + sub + "/" + cg);
        Write(dir_ + "/cg/memory/" + cg + "/memory.limit_in_bytes", "");
        Write(dir_ + "/cg/cpu,cpuacct/" + cg + "/cpu.shares", "");
      }
    }
    auto rec = std::make_shared<testing::FakeRecorder>();
    auto m = ContainerManager::New(c, machine_, false, rec, files_);
    ASSERT_TRUE(m.ok()) << m.status().message();
    std::stop_source stop;
    base::testing::ScopedVerbosity v(2);
    base::testing::LogCapture log;
    base::Status st = (*m)->Start(node, {}, stop.get_token());
    stop.request_stop();
    m->reset();
    if (!exists) {
      EXPECT_EQ(st.message(),
                "Failed to enforce System Reserved Cgroup Limits on \"/sysres\": \"/sysres\" cgroup does not exist");
      EXPECT_EQ(rec->events, std::vector<std::string>{
                                 "Warning FailedNodeAllocatableEnforcement Failed to enforce System Reserved Cgroup Limits "
                                 "on \"/sysres\": \"/sysres\" cgroup does not exist"});
      EXPECT_FALSE(fs::exists(dir_ + "/cg/memory/sysres")) << "never made here";
      EXPECT_TRUE(log.Has("Enforcing System reserved on cgroup \"/sysres\" with limits: map[cpu:500m memory:1Gi]"))
          << fmt::format("{}", fmt::join(log.Lines(), "\n"));
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(rec->events, (std::vector<std::string>{
                               "Normal NodeAllocatableEnforced Updated limits on system reserved cgroup /sysres",
                               "Normal NodeAllocatableEnforced Updated limits on corv reserved cgroup /corvres"}));
    EXPECT_TRUE(log.Has("Enforcing corv reserved on cgroup \"/corvres\" with limits: map[memory:256Mi]"))
        << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    EXPECT_EQ(Read(dir_ + "/cg/memory/sysres/memory.limit_in_bytes"), std::to_string(1LL << 30));
    EXPECT_EQ(Read(dir_ + "/cg/cpu,cpuacct/sysres/cpu.shares"), "512");
    EXPECT_EQ(Read(dir_ + "/cg/memory/corvres/memory.limit_in_bytes"), std::to_string(256LL << 20));
  }
}

// The start's discovery tasks write the engine daemon's and the agent's
// cgroups into the configuration; an engine daemon found nowhere leaves the
// configured runtime cgroup in place.
TEST_F(Files, DiscoveredCgroupsReplaceTheConfiguredOnes) {
  MountFakeHierarchies();
  // A process table of the test's own: init, the agent (77) and, when
  // running, the engine daemon (55) with its pid file.
  const std::string proc = dir_ + "/proc";
  auto add = [&](int pid, const std::string& cgroup) {
    std::string d = proc + "/" + std::to_string(pid);
    fs::create_directories(d + "/ns");
    fs::create_symlink("pid:[1]", d + "/ns/pid");
    Write(d + "/cgroup", cgroup);
  };
  add(1, "3:cpu,cpuacct:/\n1:memory:/\n");
  add(77, "3:cpu,cpuacct:/agent\n1:memory:/agent\n");
  add(55, "3:cpu,cpuacct:/engine\n1:memory:/engine\n");
  SystemHost h;
  h.ProcRoot = proc;
  h.SelfPid = [] { return 77; };
  h.ApplyOOMScoreAdj = [](int, int) { return base::OkStatus(); };
  h.PidOf = [](const std::string&) { return std::vector<int>{}; };
  files_.System = std::make_shared<const SystemHost>(h);

  for (bool engine : {false, true}) {
    SCOPED_TRACE(engine ? "engine daemon running" : "no engine daemon");
    h.DockerPidFile = engine ? dir_ + "/docker.pid" : dir_ + "/nosuch.pid";
    if (engine) Write(h.DockerPidFile, "55");
    files_.System = std::make_shared<const SystemHost>(h);
    NodeConfig c = Config("/", false);
    c.RuntimeCgroupsName = "/configured";
    auto m = ContainerManager::New(c, machine_, false, nullptr, files_);
    ASSERT_TRUE(m.ok()) << m.status().message();
    std::stop_source stop;
    ASSERT_TRUE((*m)->Start(v1::Node{}, {}, stop.get_token()).ok());
    // The agent's task runs after the engine's: once its name is in, both ran.
    Eventually("the agent's cgroup", [&] { return (*m)->GetNodeConfig().CorvletCgroupsName == "/agent"; });
    EXPECT_EQ((*m)->GetNodeConfig().RuntimeCgroupsName, engine ? "/engine" : "/configured");
    stop.request_stop();
  }
}

// The system containers' loops are left behind only by a start that
// passed: one refused by the node-allocatable check (a reservation summing
// below zero) must not go on moving the agent and rewriting its cgroup.
// Each loop's first pass runs at once and the manager's end waits for it,
// so a started loop has looked up the agent's process by then.
TEST_F(Files, AFailedStartLeavesNoSystemContainerLoops) {
  MountFakeHierarchies();
  struct Case {
    const char* name;
    std::string agent_cgroup;  // empty: the periodic discovery task
    const char* reserved;
    bool starts;
  } cases[] = {
      {"periodic task, valid reservation", "", "1Gi", true},
      {"periodic task, negative reservation", "", "-1Gi", false},
      {"ensure loop, valid reservation", "/agent", "1Gi", true},
      {"ensure loop, negative reservation", "/agent", "-1Gi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto looked = std::make_shared<std::atomic<int>>(0);
    SystemHost h;
    h.ProcRoot = dir_ + "/noproc";
    h.SelfPid = [looked] {
      ++*looked;
      return 77;
    };
    h.ApplyOOMScoreAdj = [](int, int) { return base::OkStatus(); };
    h.PidOf = [](const std::string&) { return std::vector<int>{}; };
    h.DockerPidFile = dir_ + "/nosuch.pid";
    files_.System = std::make_shared<const SystemHost>(h);
    NodeConfig config = Config("/", false);
    config.CorvletCgroupsName = c.agent_cgroup;
    config.NodeAllocatable.SystemReserved = ResourceList{{"memory", *ParseQuantity(c.reserved)}};
    auto m = ContainerManager::New(config, machine_, false, nullptr, files_);
    ASSERT_TRUE(m.ok()) << m.status().message();
    std::stop_source stop;
    base::Status st = (*m)->Start(v1::Node{}, {}, stop.get_token());
    EXPECT_EQ(st.ok(), c.starts) << st.message();
    if (!c.starts) EXPECT_NE(st.message().find("Invalid Node Allocatable configuration"), std::string::npos) << st.message();
    stop.request_stop();
    m->reset();
    EXPECT_EQ(*looked > 0, c.starts) << *looked << " look-ups of the agent's process";
  }
}

// On the host's own cgroup v1 hierarchies, below a root this test makes.
TEST_F(Files, HostPodsCgroupAndQoSTiers) {
  std::string why;
  auto own = TestCgroup::Make("unicorv-cm-test", {"memory", "cpu", "cpuset", "cpuacct"}, &why);
  if (!own) GTEST_SKIP() << why;
  const std::string& root = own->name;
  auto* subs = &own->subsystems;

  NodeConfig c = Config(root, true);
  c.NodeAllocatable.SystemReserved = ResourceList{{"memory", *ParseQuantity("1Gi")}};
  files_ = HostFiles{.Swaps = files_.Swaps, .System = QuietHost()};
  auto m = ContainerManager::New(c, machine_, false, nullptr, files_);
  ASSERT_TRUE(m.ok()) << m.status().message();
  std::stop_source stop;
  std::vector<std::shared_ptr<const v1::Pod>> pods;
  ASSERT_TRUE((*m)->Start(v1::Node{}, [pods] { return pods; }, stop.get_token()).ok());
  std::string mem = subs->MountPoints["memory"] + root + "/corvpods";
  // The pods cgroup is held to the capacity less the reserved memory.
  Eventually("the pods cgroup limit",
             [&] { return Read(mem + "/memory.limit_in_bytes") == std::to_string(7LL << 30); });
  EXPECT_TRUE(fs::is_directory(mem + "/burstable"));
  EXPECT_TRUE(fs::is_directory(mem + "/besteffort"));
  EXPECT_EQ(Read(subs->MountPoints["cpu"] + root + "/corvpods/besteffort/cpu.shares"), "2");
  EXPECT_EQ((*m)->GetNodeAllocatableReservation()["memory"].Value(), 1LL << 30);

  v1::Pod pod;
  pod.ObjectMeta.UID = "u1";
  pod.Spec.Containers.push_back(v1::Container{.Name = "c"});
  auto pcm = (*m)->NewPodContainerManager();
  ASSERT_TRUE(pcm->EnsureExists(pod).ok());
  EXPECT_EQ(pcm->GetPodContainerName(pod).second, root + "/corvpods/besteffort/podu1");
  EXPECT_TRUE(fs::is_directory(mem + "/besteffort/podu1"));
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::cm
