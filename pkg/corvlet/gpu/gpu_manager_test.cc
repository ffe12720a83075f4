/*
 * Runs the GPU manager against a temporary directory of plain files in place of real devices, with
 * the active pods and the engine's device mappings held in fixture fields. Tests edit those fields
 * between allocations to play pods that come and go or containers that survived a restart. They
 * cover device discovery, reuse of a container's earlier GPUs, running out, missing device files
 * and rebuilding the map at the first allocation. The stub and the path mapping are checked at the
 * end.
 */
#include "pkg/corvlet/gpu/gpu_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"

namespace unicorv::pkg::corvlet::gpu {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// A device tree of plain files in a directory of the test's own.
struct Tree {
  // Plain files are enough, since the manager tests only that a path exists and is not a
  // directory.
  explicit Tree(std::initializer_list<const char*> files) {
    for (const char* f : files) std::ofstream(root + "/" + f).put('x');
  }
  std::string P(const std::string& name) const { return root + "/" + name; }
  base::testing::TempDir dir;
  // Declared after dir because it is initialised from it, and members are initialised in the order
  // of declaration.
  std::string root = dir.path();
};

std::shared_ptr<v1::Pod> Pod(const std::string& uid, std::vector<std::pair<std::string, std::string>> containers) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.UID = uid;
  p->ObjectMeta.Name = uid;
  for (const auto& [name, gpus] : containers) {
    v1::Container c;
    c.Name = name;
    // An empty string means no limit entry at all, which is how a container that wants no GPU
    // looks.
    if (!gpus.empty()) c.Resources.Limits[kNvidiaGPUResource] = machinery::api::resource::MustParse(gpus);
    p->Spec.Containers.push_back(c);
  }
  return p;
}

struct Fixture {
  std::vector<std::shared_ptr<const v1::Pod>> active;
  std::map<std::string, Paths> engine;  // container ID -> mapped devices
  std::unique_ptr<GPUManager> m;
  // Both callbacks capture this and read the fields at each call, so a test can change them at any
  // time, but the fixture must stay where it was built.
  explicit Fixture(const std::string& root) {
    auto made = NewNvidiaGPUManager([this] { return active; },
                                    [this](const std::string& id) -> base::Result<Paths> {
                                      auto it = engine.find(id);
                                      // An unknown ID gives an error, which is how tests play a
                                      // container that cannot be inspected.
                                      if (it == engine.end()) return base::NotFound("no such container " + id);
                                      return it->second;
                                    },
                                    root);
    m = std::move(*made);
  }
  int64_t Count() { return m->Capacity()[kNvidiaGPUResource].Value(); }
};

TEST(GPUManager, StartFindsTheDevicesAndAllocates) {
  Tree t{"nvidia0", "nvidia1", "nvidiactl", "nvidia-uvm", "nvidia-uvm-tools", "sda"};
  fs::create_directory(t.P("nvidia7"));  // a directory is no GPU
  Fixture f(t.root);
  const int verbosity = base::Verbosity();
  // The discovery messages are logged at level 2, so they would not be captured at a lower
  // verbosity. The earlier level is put back afterwards, as it is shared by the whole process.
  base::SetVerbosity(2);
  {
    base::testing::LogCapture log;
    ASSERT_TRUE(f.m->Start().ok());
    EXPECT_TRUE(log.Has("Found Nvidia GPU \"nvidia0\""));
    EXPECT_TRUE(log.Has("Found Nvidia GPU \"nvidia1\""));
  }
  base::SetVerbosity(verbosity);
  // Two of the seven entries count: the three control files, the disk and the directory named like
  // a GPU are all left out.
  EXPECT_EQ(f.Count(), 2);
  auto pod = Pod("u1", {{"a", "1"}, {"b", "0.5"}, {"none", ""}});
  f.active = {pod};
  auto a = f.m->AllocateGPU(*pod, pod->Spec.Containers[0]);
  ASSERT_TRUE(a.ok()) << a.status().message();
  // One GPU and three control devices make four. The GPU comes first and the control devices keep
  // a fixed order.
  ASSERT_EQ(a->size(), 4u);
  EXPECT_TRUE((*a)[0] == t.P("nvidia0") || (*a)[0] == t.P("nvidia1")) << (*a)[0];
  EXPECT_EQ(Paths(a->begin() + 1, a->end()), (Paths{t.P("nvidiactl"), t.P("nvidia-uvm"), t.P("nvidia-uvm-tools")}));
  // Half a GPU needs one: the other one.
  auto b = f.m->AllocateGPU(*pod, pod->Spec.Containers[1]);
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_NE((*b)[0], (*a)[0]);
  // No limit: nothing, the manager not asked.
  auto none = f.m->AllocateGPU(*pod, pod->Spec.Containers[2]);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A restarted container gets exactly what it had.
  EXPECT_EQ(*f.m->AllocateGPU(*pod, pod->Spec.Containers[0]), *a);
  // All held: the next one waits for a pod to go.
  auto other = Pod("u2", {{"c", "1"}});
  // The first pod stays in the active list here, so its two GPUs remain held and the request finds
  // none free.
  f.active = {pod, other};
  auto full = f.m->AllocateGPU(*other, other->Spec.Containers[0]);
  EXPECT_EQ(full.status().message(), "requested number of GPUs unavailable. Requested: 1, Available: 0");
  f.active = {other};  // u1 deleted: its GPUs are free at the next allocation
  auto freed = f.m->AllocateGPU(*other, other->Spec.Containers[0]);
  ASSERT_TRUE(freed.ok()) << freed.status().message();
}

// Each row lists the files present, whether Start succeeds, the GPU count and the control devices
// expected after the GPU.
TEST(GPUManager, MissingDevicesTable) {
  struct Case {
    const char* what;
    std::initializer_list<const char*> files;
    bool start_ok;
    int64_t count;
    Paths defaults;  // names
  } cases[] = {
      {"no tools device", {"nvidia0", "nvidiactl", "nvidia-uvm"}, true, 1, {"nvidiactl", "nvidia-uvm"}},
      {"no control device", {"nvidia0", "nvidia-uvm"}, false, 0, {}},
      {"'nvidia' alone counts", {"nvidia", "nvidiactl", "nvidia-uvm"}, true, 1, {"nvidiactl", "nvidia-uvm"}},
  };
  for (const auto& c : cases) {
    Tree t(c.files);
    Fixture f(t.root);
    EXPECT_EQ(f.m->Start().ok(), c.start_ok) << c.what;
    // In the row without "nvidiactl", Start stops before listing, so the count is 0 although
    // "nvidia0" exists, and the allocation then finds no device.
    EXPECT_EQ(f.Count(), c.count) << c.what;
    auto pod = Pod("u", {{"a", "1"}});
    f.active = {pod};
    auto got = f.m->AllocateGPU(*pod, pod->Spec.Containers[0]);
    if (c.count == 0) {
      EXPECT_EQ(got.status().message(), "requested number of GPUs unavailable. Requested: 1, Available: 0") << c.what;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what;
    // The table says nothing about which GPU is handed out, so the first path is taken from the
    // result and only the control devices after it are really compared.
    Paths want{(*got)[0]};
    for (const auto& d : c.defaults) want.push_back(t.P(d));
    EXPECT_EQ(*got, want) << c.what;
  }
}

TEST(GPUManager, FirstAllocationRebuildsFromRunningContainers) {
  Tree t{"nvidia0", "nvidia1", "nvidia2", "nvidiactl", "nvidia-uvm"};
  // The device directory as configured, with a trailing slash or a dot
  // too: the engine reports the clean paths all the same.
  for (const std::string& root : {t.root, t.root + "/", t.root + "/."}) {
    SCOPED_TRACE(root);
    // A new fixture for each spelling of the root, because the map is rebuilt only at a manager's
    // first allocation.
    Fixture f(root);
    ASSERT_TRUE(f.m->Start().ok());
    // After a restart: a running container of an active pod holds nvidia1,
    // one that cannot be inspected holds nothing we know of.
    auto running = Pod("old", {{"gpu", "1"}, {"lost", "1"}});
    for (const auto& [name, id] : {std::pair{"gpu", "docker://abc"}, std::pair{"lost", "docker://gone"}}) {
      v1::ContainerStatus s;
      s.Name = name;
      s.ContainerID = id;
      running->Status.ContainerStatuses.push_back(s);
    }
    // Only "nvidia1" should be recorded from this list; the control device and the disk are mapped
    // as well but are no GPUs.
    f.engine["abc"] = {t.P("nvidia1"), t.P("nvidiactl"), "/dev/sda"};
    auto fresh = Pod("new", {{"a", "2"}, {"b", "2"}});
    f.active = {running, fresh};
    auto a = f.m->AllocateGPU(*fresh, fresh->Spec.Containers[0]);
    ASSERT_TRUE(a.ok()) << a.status().message();
    // With "nvidia1" held, the two free devices are 0 and 2, in sorted order. A root that was not
    // cleaned would miss the match and offer "nvidia1" again.
    EXPECT_EQ(Paths(a->begin(), a->begin() + 2), (Paths{t.P("nvidia0"), t.P("nvidia2")}));
    auto b = f.m->AllocateGPU(*fresh, fresh->Spec.Containers[1]);
    // The new pod's first container now holds both of those, so its second one finds none.
    EXPECT_EQ(b.status().message(), "requested number of GPUs unavailable. Requested: 2, Available: 0");
    // The running container, asking again, finds its own.
    EXPECT_EQ(*f.m->AllocateGPU(*running, running->Spec.Containers[0]),
              (Paths{t.P("nvidia1"), t.P("nvidiactl"), t.P("nvidia-uvm")}));
  }
}

TEST(GPUManager, StubAndConstruction) {
  auto stub = NewStub();
  EXPECT_TRUE(stub->Start().ok());
  EXPECT_TRUE(stub->Capacity().empty());
  auto pod = Pod("u", {{"a", "1"}});
  EXPECT_EQ(stub->AllocateGPU(*pod, pod->Spec.Containers[0]).status().message(), "GPUs are not supported");
  // The missing inspect function is refused at construction, before Start or the device directory
  // comes into play.
  EXPECT_EQ(NewNvidiaGPUManager({}, nullptr).status().message(), "invalid docker client specified");
  // Moving another directory to "/dev" and leaving a path already under "/dev" as it is are the
  // two cases that matter to a container.
  EXPECT_EQ(PathInContainer("/tmp/x/nvidia0", "/tmp/x"), "/dev/nvidia0");
  EXPECT_EQ(PathInContainer("/dev/nvidia0", "/dev"), "/dev/nvidia0");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::gpu
