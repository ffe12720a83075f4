#include "pkg/controller/volume/attachdetach/attach_detach_controller.h"

#include <gtest/gtest.h>

#include "pkg/controller/volume/attachdetach/populator/desired_state_of_world_populator.h"
#include "pkg/controller/volume/attachdetach/util/util.h"
#include "pkg/volume/testing/attach_only_plugin.h"
#include "pkg/volume/testing/fake_api_server.h"

namespace unicorv::pkg::controller::volume::attachdetach {
namespace {

namespace volume = ::unicorv::pkg::volume;
using Error = ::unicorv::machinery::util::errors::Error;

class FakeDisks final : public volume::testing::AttachOnlyPlugin {
 public:
  base::Status Init(volume::VolumeHost*) override { return base::OkStatus(); }
  std::string GetPluginName() const override { return "corvane.internal/fake-disk"; }
  bool CanSupport(const volume::Spec& s) const override {
    return s.PersistentVolume && s.PersistentVolume->Spec.PersistentVolumeSource.GCEPersistentDisk;
  }
  base::Result<std::unique_ptr<volume::Attacher>> NewAttacher() override {
    return std::unique_ptr<volume::Attacher>(std::make_unique<Forward>(this));
  }
  base::Result<std::unique_ptr<volume::Detacher>> NewDetacher() override {
    return std::unique_ptr<volume::Detacher>(std::make_unique<Forward>(this));
  }
  base::Result<std::string> GetVolumeName(const volume::Spec& s) const override {
    return s.PersistentVolume->Spec.PersistentVolumeSource.GCEPersistentDisk->PDName;
  }
  base::Result<std::string> Attach(const volume::Spec& s, const std::string& node) {
    return "/dev/" + *GetVolumeName(s);
  }
  base::Status Detach(const std::string&, const std::string&) { return base::OkStatus(); }

 private:
  struct Forward final : volume::testing::AttachOnlyOps {
    explicit Forward(FakeDisks* d) : d(d) {}
    base::Result<std::string> Attach(const volume::Spec& s, const std::string& n) override { return d->Attach(s, n); }
    base::Status Detach(const std::string& v, const std::string& n) override { return d->Detach(v, n); }
    FakeDisks* d;
  };
};

class FakePatcher final : public statusupdater::NodeStatusPatcher {
 public:
  Error PatchStatus(const std::string& node, const std::string& patch) override {
    base::MutexLock l(mu);
    patches[node] = patch;
    return {};
  }
  base::Mutex mu;
  std::map<std::string, std::string> patches GUARDED_BY(mu);
};

class Fixture {
 public:
  Fixture() {
    cs_ = api_.Clientset();
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, std::chrono::seconds(0));
    Parameters p;
    p.Client = cs_;
    p.InformerFactory = factory_.get();
    p.Plugins = {std::make_shared<FakeDisks>()};
    p.Patcher = patcher_;
    p.Recorder = nullptr;
    auto c = AttachDetachController::New(std::move(p));
    EXPECT_TRUE(c.ok()) << c.status().message();
    c_ = *c;
  }
  template <typename T>
  void Put(std::shared_ptr<client::tools::cache::SharedIndexInformer> inf, const T& o) {
    ASSERT_TRUE(inf->GetIndexer()->Update(std::make_shared<const machinery::runtime::Object>(
                                              machinery::runtime::Object::From(o)))
                    .ok());
  }
  v1::Node Node(const std::string& name, bool managed) {
    v1::Node n;
    n.ObjectMeta.Name = name;
    if (managed) n.ObjectMeta.Annotations[kControllerManagedAnnotation] = "false";  // any value manages
    Put(factory_->Core().V1().Nodes().Informer(), n);
    return n;
  }
  std::shared_ptr<const v1::Pod> PodWithClaim(const std::string& name, const std::string& node) {
    v1::PersistentVolume pv;
    pv.ObjectMeta.Name = "pv";
    pv.Spec.AccessModes = {"ReadWriteOnce"};
    pv.Spec.PersistentVolumeSource.GCEPersistentDisk = v1::GCEPersistentDiskVolumeSource{};
    pv.Spec.PersistentVolumeSource.GCEPersistentDisk->PDName = "disk1";
    pv.Spec.ClaimRef = v1::ObjectReference{};
    pv.Spec.ClaimRef->UID = "claim-uid";
    Put(factory_->Core().V1().PersistentVolumes().Informer(), pv);
    v1::PersistentVolumeClaim claim;
    claim.ObjectMeta.Namespace = "ns";
    claim.ObjectMeta.Name = "data";
    claim.ObjectMeta.UID = "claim-uid";
    claim.Spec.VolumeName = "pv";
    claim.Status.Phase = "Bound";
    Put(factory_->Core().V1().PersistentVolumeClaims().Informer(), claim);
    v1::Pod pod;
    pod.ObjectMeta.Namespace = "ns";
    pod.ObjectMeta.Name = name;
    pod.ObjectMeta.UID = name + "-uid";
    pod.Spec.NodeName = node;
    v1::Volume v;
    v.Name = "data";
    v.VolumeSource.PersistentVolumeClaim = v1::PersistentVolumeClaimVolumeSource{"data", false};
    pod.Spec.Volumes = {v};
    Put(factory_->Core().V1().Pods().Informer(), pod);
    return std::make_shared<const v1::Pod>(pod);
  }
  std::map<std::string, std::string> Patches() {
    base::MutexLock l(patcher_->mu);
    return patcher_->patches;
  }

  volume::testing::FakeAPIServer api_;
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<FakePatcher> patcher_ = std::make_shared<FakePatcher>();
  std::shared_ptr<AttachDetachController> c_;
};

constexpr char kUnique[] = "corvane.internal/fake-disk/disk1";

// The volume host a plug-in sees here has no node: no paths, no mounter,
// nothing allocatable, and every service of a node refused in the
// controller's own words.
TEST(AttachDetachControllerTest, VolumeHostHasNoNodeOfItsOwn) {
  Fixture f;
  pkg::volume::VolumeHost& host = *f.c_;
  EXPECT_EQ(host.GetHostName(), "");
  EXPECT_EQ(host.GetMounter(), nullptr);
  EXPECT_EQ(host.GetPluginDir("p"), "");
  auto allocatable = host.GetNodeAllocatable();
  ASSERT_TRUE(allocatable.ok());
  EXPECT_TRUE(allocatable->empty());
  EXPECT_NE(host.GetCorvClient(), nullptr);
  const std::vector<std::pair<base::Status, std::string>> refusals = {
      {host.GetHostIP().status(), "GetHostIP() not supported by Attach/Detach controller's VolumeHost implementation"},
      {host.GetNodeLabels().status(), "GetNodeLabels() unsupported in Attach/Detach controller"},
      {host.GetSecretFunc()("ns", "s").status(), "GetSecret unsupported in attachDetachController"},
      {host.GetConfigMapFunc()("ns", "c").status(), "GetConfigMap unsupported in attachDetachController"},
      {host.NewWrapperMounter("v", {}, nullptr, {}).status(),
       "NewWrapperMounter not supported by Attach/Detach controller's VolumeHost implementation"},
      {host.NewWrapperUnmounter("v", {}, "uid").status(),
       "NewWrapperUnmounter not supported by Attach/Detach controller's VolumeHost implementation"},
  };
  for (const auto& [st, text] : refusals) {
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), text);
  }
}

// A pod on a managed node gets its claim's disk attached and listed in the
// node's status; on an unmanaged node nothing happens.
TEST(AttachDetachControllerTest, AttachesForPodsOfManagedNodes) {
  for (bool managed : {true, false}) {
    SCOPED_TRACE(managed);
    Fixture f;
    f.c_->NodeAdd(f.Node("n", managed));
    f.c_->PodAdd(f.PodWithClaim("web", "n"));
    f.c_->reconciler().Reconcile();
    f.c_->WaitForOperations();  // the attach runs on a thread of its own
    EXPECT_EQ(f.c_->GetActualStateOfWorld().VolumeNodeExists(kUnique, "n"), managed);
    if (!managed) continue;
    f.c_->reconciler().Reconcile();
    EXPECT_EQ(f.Patches()["n"],
              R"({"status":{"volumesAttached":[{"devicePath":"/dev/disk1","name":"corvane.internal/fake-disk/disk1"}]}})");
  }
}

// At start the attached volumes come from node status, and a pod's volume
// gives them their spec.
TEST(AttachDetachControllerTest, StartUpRebuildsBothStates) {
  Fixture f;
  auto node = f.Node("n", true);
  node.Status.VolumesAttached = {{kUnique, "/dev/sdz"}};
  f.Put(f.factory_->Core().V1().Nodes().Informer(), node);
  f.PodWithClaim("web", "n");
  ASSERT_TRUE(f.c_->PopulateActualStateOfWorld().ok());
  ASSERT_TRUE(f.c_->PopulateDesiredStateOfWorld().ok());
  EXPECT_TRUE(f.c_->GetDesiredStateOfWorld().VolumeExists(kUnique, "n"));
  auto attached = f.c_->GetActualStateOfWorld().GetAttachedVolumesForNode("n");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_TRUE(attached[0].VolumeSpec);
  EXPECT_EQ(attached[0].DevicePath, "/dev/sdz");
  EXPECT_FALSE(attached[0].MountedByNode);  // not in use, cleared at start
}

// A volume the node's status lists at start that no pod wants any more has
// no spec: its detach goes by the plug-in and disk names of its unique name.
TEST(AttachDetachControllerTest, AVolumeKnownOnlyFromNodeStatusIsDetached) {
  Fixture f;
  auto node = f.Node("n", true);
  node.Status.VolumesAttached = {{kUnique, "/dev/sdz"}};
  f.Put(f.factory_->Core().V1().Nodes().Informer(), node);
  ASSERT_TRUE(f.c_->PopulateActualStateOfWorld().ok());
  ASSERT_TRUE(f.c_->PopulateDesiredStateOfWorld().ok());
  auto& asw = f.c_->GetActualStateOfWorld();
  ASSERT_TRUE(asw.VolumeNodeExists(kUnique, "n"));
  f.c_->reconciler().Reconcile();
  f.c_->WaitForOperations();
  EXPECT_FALSE(asw.VolumeNodeExists(kUnique, "n"));
}

// The populator drops a pod the pod cache no longer has, and one re-created
// under a new UID.
TEST(AttachDetachControllerTest, PopulatorDropsGonePods) {
  Fixture f;
  f.c_->NodeAdd(f.Node("n", true));
  auto pod = f.PodWithClaim("web", "n");
  f.c_->PodAdd(pod);
  ASSERT_TRUE(f.c_->GetDesiredStateOfWorld().VolumeExists(kUnique, "n"));
  auto recreated = *pod;
  recreated.ObjectMeta.UID = "new-uid";
  f.Put(f.factory_->Core().V1().Pods().Informer(), recreated);
  populator::Options o;
  base::clock::FakeClock clock;
  o.clock = &clock;
  populator::DesiredStateOfWorldPopulator p(o, f.factory_->Core().V1().Pods().Lister(), &f.c_->GetDesiredStateOfWorld(),
                                            &f.c_->plugins(), f.factory_->Core().V1().PersistentVolumeClaims().Lister(),
                                            f.factory_->Core().V1().PersistentVolumes().Lister());
  p.Populate();  // the old UID goes, the first listing adds the new pod
  auto to_add = f.c_->GetDesiredStateOfWorld().GetPodToAdd();
  EXPECT_EQ(to_add.size(), 1u);
  EXPECT_EQ(to_add.count("new-uid"), 1u);

  ASSERT_TRUE(f.factory_->Core().V1().Pods().Informer()->GetIndexer()->Delete(
                  std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(recreated)))
                  .ok());
  p.Populate();  // gone from the cache: removed, and no listing within the retry period
  EXPECT_TRUE(f.c_->GetDesiredStateOfWorld().GetPodToAdd().empty());
  EXPECT_FALSE(f.c_->GetDesiredStateOfWorld().VolumeExists(kUnique, "n"));
}

// A claim resolves to its volume only when both sides name each other; the
// claim source's read-only flag reaches the spec.
TEST(AttachDetachControllerTest, ClaimsResolveOnlyToTheirBoundVolume) {
  struct Case {
    const char* name;
    std::function<void(v1::PersistentVolumeClaim&, v1::PersistentVolume&)> change;
    std::string error;  // empty: resolves
  };
  const std::string prefix = "error processing PVC \"ns\"/\"data\": ";
  std::vector<Case> cases = {
      {"bound", [](auto&, auto&) {}, ""},
      {"pending", [](auto& c, auto&) { c.Status.Phase = "Pending"; },
       prefix + "PVC ns/data has non-bound phase (\"Pending\") or empty pvc.Spec.VolumeName (\"pv\")"},
      {"no volume name", [](auto& c, auto&) { c.Spec.VolumeName.clear(); },
       prefix + "PVC ns/data has non-bound phase (\"Bound\") or empty pvc.Spec.VolumeName (\"\")"},
      {"volume bound again", [](auto&, auto& v) { v.Spec.ClaimRef->UID = "other-claim"; },
       prefix + "found PV object \"pv\" but its pv.Spec.ClaimRef.UID (\"other-claim\") does not point to claim.UID "
                "(\"claim-uid\")"},
      {"volume unbound", [](auto&, auto& v) { v.Spec.ClaimRef.reset(); },
       prefix + "found PV object \"pv\" but it has a nil pv.Spec.ClaimRef indicating it is not yet bound to the claim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto pod = f.PodWithClaim("web", "n");
    auto claims = f.factory_->Core().V1().PersistentVolumeClaims().Lister();
    auto volumes = f.factory_->Core().V1().PersistentVolumes().Lister();
    auto claim = *claims.PersistentVolumeClaims("ns").Get("data").first;
    auto volume = *volumes.Get("pv").first;
    c.change(claim, volume);
    f.Put(f.factory_->Core().V1().PersistentVolumeClaims().Informer(), claim);
    f.Put(f.factory_->Core().V1().PersistentVolumes().Informer(), volume);
    for (bool read_only : {false, true}) {
      auto v = pod->Spec.Volumes[0];
      v.VolumeSource.PersistentVolumeClaim->ReadOnly = read_only;
      auto spec = util::CreateVolumeSpec(v, "ns", claims, volumes);
      if (!c.error.empty()) {
        ASSERT_FALSE(spec.ok());
        EXPECT_EQ(spec.status().message(), c.error);
        continue;
      }
      ASSERT_TRUE(spec.ok()) << spec.status().message();
      ASSERT_TRUE((*spec)->PersistentVolume);
      EXPECT_EQ((*spec)->ReadOnly, read_only);
    }
    if (c.error.empty()) {
      // The two look-ups by themselves: the claim gives its volume and UID,
      // and the volume is taken only for that UID.
      auto bound = util::GetPVCFromCacheExtractPV("ns", "data", claims);
      ASSERT_TRUE(bound.ok()) << bound.status().message();
      EXPECT_EQ(*bound, (std::pair<std::string, std::string>{"pv", "claim-uid"}));
      EXPECT_TRUE(util::GetPVSpecFromCache("pv", false, "claim-uid", volumes).ok());
      EXPECT_FALSE(util::GetPVSpecFromCache("pv", false, "other-claim", volumes).ok());
      auto missing = util::GetPVCFromCacheExtractPV("ns", "gone", claims);
      ASSERT_FALSE(missing.ok());
      EXPECT_TRUE(missing.status().message().starts_with("failed to find PVC ns/gone in PVCInformer cache: "))
          << missing.status().message();
    }
  }
  // A pod may name any claim: its name is quoted with escapes, so the
  // message still shows where the name ends.
  Fixture f;
  auto v = f.PodWithClaim("web", "n")->Spec.Volumes[0];
  v.VolumeSource.PersistentVolumeClaim->ClaimName = "da\"ta";
  auto spec = util::CreateVolumeSpec(v, "ns", f.factory_->Core().V1().PersistentVolumeClaims().Lister(),
                                     f.factory_->Core().V1().PersistentVolumes().Lister());
  ASSERT_FALSE(spec.ok());
  EXPECT_TRUE(spec.status().message().starts_with(
      R"(error processing PVC "ns"/"da\"ta": failed to find PVC ns/da"ta in PVCInformer cache: )"))
      << spec.status().message();
}

// A terminated pod keeps its volumes only on a node that keeps them (the
// annotation's value exactly "true"), and the periodic listing never adds a
// terminated pod's volumes.
TEST(AttachDetachControllerTest, TerminatedPodsKeepVolumesOnlyWhereTheNodeSaysSo) {
  struct Case {
    const char* value;  // null: no annotation
    bool keep;
  };
  for (const Case& c : {Case{"true", true}, Case{nullptr, false}, Case{"True", false}, Case{"yes", false}}) {
    const bool keep = c.keep;
    SCOPED_TRACE(c.value ? c.value : "no annotation");
    Fixture f;
    auto node = f.Node("n", true);
    if (c.value) node.ObjectMeta.Annotations[kKeepTerminatedPodVolumesAnnotation] = c.value;
    f.c_->NodeAdd(node);
    auto pod = f.PodWithClaim("web", "n");
    f.c_->PodAdd(pod);
    ASSERT_TRUE(f.c_->GetDesiredStateOfWorld().VolumeExists(kUnique, "n"));
    auto done = *pod;
    done.Status.Phase = "Succeeded";
    f.Put(f.factory_->Core().V1().Pods().Informer(), done);
    populator::Options o;
    base::clock::FakeClock clock;
    o.clock = &clock;
    populator::DesiredStateOfWorldPopulator p(
        o, f.factory_->Core().V1().Pods().Lister(), &f.c_->GetDesiredStateOfWorld(), &f.c_->plugins(),
        f.factory_->Core().V1().PersistentVolumeClaims().Lister(), f.factory_->Core().V1().PersistentVolumes().Lister());
    p.Populate();
    EXPECT_EQ(f.c_->GetDesiredStateOfWorld().VolumeExists(kUnique, "n"), keep);

    // A finished pod the desired state never had is not added by a listing.
    f.c_->GetDesiredStateOfWorld().DeletePod("web-uid", kUnique, "n");
    clock.Step(std::chrono::minutes(3));
    p.Populate();
    EXPECT_FALSE(f.c_->GetDesiredStateOfWorld().VolumeExists(kUnique, "n"));
  }
}

// A deleted pod's volumes leave its node's wanted set; a node that still
// has volumes to attach stays managed when deleted, and goes once empty.
TEST(AttachDetachControllerTest, DeletionsOfPodsAndNodes) {
  Fixture f;
  auto node = f.Node("n", true);
  f.c_->NodeAdd(node);
  auto pod = f.PodWithClaim("web", "n");
  f.c_->PodAdd(pod);
  auto& dsw = f.c_->GetDesiredStateOfWorld();
  ASSERT_TRUE(dsw.VolumeExists(kUnique, "n"));
  f.c_->NodeDelete(node);
  EXPECT_TRUE(dsw.NodeExists("n"));
  f.c_->PodDelete(pod);
  EXPECT_FALSE(dsw.VolumeExists(kUnique, "n"));
  f.c_->NodeDelete(node);
  EXPECT_FALSE(dsw.NodeExists("n"));
}

// The detach's safety check reads the node from the API server: the node
// cache may lag behind a node that has just started using the volume again,
// and a node the server no longer has holds nothing in use.
TEST(AttachDetachControllerTest, TheDetachSafetyCheckReadsTheNodeFromTheServer) {
  struct Case {
    const char* name;
    std::string server_node;  // "": none
    bool detached;
  } cases[] = {
      {"in use on the server", R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"n"},)"
                               R"("status":{"volumesInUse":["corvane.internal/fake-disk/disk1"]}})",
       false},
      {"unused on the server", R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"n"}})", true},
      {"node gone", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto node = f.Node("n", true);
    f.c_->NodeAdd(node);
    auto pod = f.PodWithClaim("web", "n");
    f.c_->PodAdd(pod);
    f.c_->reconciler().Reconcile();
    f.c_->WaitForOperations();
    auto& asw = f.c_->GetActualStateOfWorld();
    ASSERT_TRUE(asw.VolumeNodeExists(kUnique, "n"));
    // The node's last report in the cache: used once, then no longer.
    for (const auto& in_use : {std::vector<std::string>{kUnique}, std::vector<std::string>{}}) {
      node.Status.VolumesInUse = in_use;
      f.Put(f.factory_->Core().V1().Nodes().Informer(), node);
      f.c_->NodeUpdate(node);
    }
    if (c.server_node.empty()) {
      ASSERT_TRUE(f.factory_->Core().V1().Nodes().Informer()->GetIndexer()->Delete(
                      std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(node)))
                      .ok());
    } else {
      f.api_.Put("/api/v1/nodes/n", c.server_node);
    }
    f.c_->PodDelete(pod);
    f.c_->reconciler().Reconcile();
    f.c_->WaitForOperations();
    EXPECT_EQ(asw.VolumeNodeExists(kUnique, "n"), !c.detached);
  }
}

// The node's volumes in use drive the mounted flag: an update that does not
// list a volume never reported in use leaves attaching's flag; once reported,
// leaving it out clears the flag.
TEST(AttachDetachControllerTest, VolumesInUseFollowNodeUpdates) {
  Fixture f;
  auto node = f.Node("n", true);
  f.c_->NodeAdd(node);
  auto& asw = f.c_->GetActualStateOfWorld();
  ASSERT_TRUE(asw.MarkVolumeAsAttached(kUnique, nullptr, "n", "/dev/disk1").ok());
  auto mounted = [&] {
    auto attached = asw.GetAttachedVolumesForNode("n");
    EXPECT_EQ(attached.size(), 1u);
    return !attached.empty() && attached[0].MountedByNode;
  };
  for (const auto& [in_use, want] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{}, true}, {{kUnique}, true}, {{}, false}, {{kUnique}, true}}) {
    node.Status.VolumesInUse = in_use;
    f.c_->NodeUpdate(node);
    EXPECT_EQ(mounted(), want) << in_use.size();
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::volume::attachdetach
