#include "pkg/controller/volume/persistentvolume/pv_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/clock/clock.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/volume/host_path/host_path.h"
#include "pkg/volume/testing/fake_volume_plugin.h"

namespace unicorv::pkg::controller::volume::persistentvolume {

class ControllerTestPeer {
 public:
  // Back-off of failed operations measured on `clk` instead of the real clock.
  static void UseOperationClock(PersistentVolumeController& c, const base::clock::PassiveClock& clk) {
    c.operations_ = pkg::util::operationmap::NewOperationMap(true, clk);
  }
  static bool VolumeWorker(PersistentVolumeController& c) { return c.VolumeWorker(); }
  static bool ClaimWorker(PersistentVolumeController& c) { return c.ClaimWorker(); }
  static base::Result<std::shared_ptr<pkg::volume::DeletableVolumePlugin>> FindDeletablePlugin(
      PersistentVolumeController& c, const VolumeRef& v) {
    return c.FindDeletablePlugin(v);
  }
  // The plug-in's name ("" for none) and the class's, or "error: " and why.
  static std::string FindProvisionablePlugin(PersistentVolumeController& c, const v1::PersistentVolumeClaim& claim) {
    std::shared_ptr<pkg::volume::ProvisionableVolumePlugin> plugin;
    std::shared_ptr<const storage::StorageClass> cls;
    auto st = c.FindProvisionablePlugin(claim, &plugin, &cls);
    if (!st.ok()) return "error: " + st.message();
    return (plugin ? plugin->GetPluginName() : "") + " " + (cls ? cls->ObjectMeta.Name : "<none>");
  }
};

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace fs = std::filesystem;
using machinery::api::resource::MustParse;

// The server side: stored objects with versions; updates at a stale version
// conflict.
class FakeAPI final : public VolumeAPI {
 public:
  template <typename T>
  static std::string Key(const T& o) {
    return o.ObjectMeta.Namespace + "/" + o.ObjectMeta.Name;
  }
  v1::PersistentVolume Put(v1::PersistentVolume v) {
    base::MutexLock l(mu_);
    v.ObjectMeta.ResourceVersion = std::to_string(++version_);
    return volumes_[v.ObjectMeta.Name] = v;
  }
  v1::PersistentVolumeClaim Put(v1::PersistentVolumeClaim c) {
    base::MutexLock l(mu_);
    c.ObjectMeta.ResourceVersion = std::to_string(++version_);
    return claims_[Key(c)] = c;
  }
  std::optional<v1::PersistentVolume> Volume(const std::string& name) {
    base::MutexLock l(mu_);
    auto it = volumes_.find(name);
    return it == volumes_.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<v1::PersistentVolumeClaim> Claim(const std::string& key) {
    base::MutexLock l(mu_);
    auto it = claims_.find(key);
    return it == claims_.end() ? std::nullopt : std::optional(it->second);
  }
  int claim_gets() {
    base::MutexLock l(mu_);
    return claim_gets_;
  }

  std::pair<v1::PersistentVolume, Error> GetVolume(const std::string& name) override {
    base::MutexLock l(mu_);
    auto it = volumes_.find(name);
    if (it == volumes_.end()) return {{}, NotFound("persistentvolumes", name)};
    return {it->second, {}};
  }
  // The next `n` creations of a volume fail.
  void FailCreates(int n) {
    base::MutexLock l(mu_);
    create_failures_ = n;
  }
  int creates() {
    base::MutexLock l(mu_);
    return creates_;
  }
  std::pair<v1::PersistentVolume, Error> CreateVolume(const v1::PersistentVolume& v) override {
    base::MutexLock l(mu_);
    ++creates_;
    if (create_failures_ > 0) {
      --create_failures_;
      return {{}, Error(base::Unavailable("the store is down"))};
    }
    if (volumes_.count(v.ObjectMeta.Name)) {
      return {{}, Error(apierrors::NewAlreadyExists({"", "persistentvolumes"}, v.ObjectMeta.Name))};
    }
    auto& s = volumes_[v.ObjectMeta.Name] = v;
    s.ObjectMeta.ResourceVersion = std::to_string(++version_);
    s.ObjectMeta.UID = "uid-" + v.ObjectMeta.Name;
    return {s, {}};
  }
  std::pair<v1::PersistentVolume, Error> UpdateVolume(const v1::PersistentVolume& v) override {
    base::MutexLock l(mu_);
    return Write(volumes_, v.ObjectMeta.Name, v);
  }
  std::pair<v1::PersistentVolume, Error> UpdateVolumeStatus(const v1::PersistentVolume& v) override {
    return UpdateVolume(v);
  }
  Error DeleteVolume(const std::string& name, const std::string& uid) override {
    base::MutexLock l(mu_);
    auto it = volumes_.find(name);
    if (it == volumes_.end()) return NotFound("persistentvolumes", name);
    if (it->second.ObjectMeta.UID != uid) {
      return Error(apierrors::NewConflict({"", "persistentvolumes"}, name, Error(base::Aborted("another UID"))));
    }
    volumes_.erase(it);
    return {};
  }
  std::pair<v1::PersistentVolumeClaim, Error> GetClaim(const std::string& ns, const std::string& name) override {
    base::MutexLock l(mu_);
    ++claim_gets_;
    auto it = claims_.find(ns + "/" + name);
    if (it == claims_.end()) return {{}, NotFound("persistentvolumeclaims", name)};
    return {it->second, {}};
  }
  std::pair<v1::PersistentVolumeClaim, Error> UpdateClaim(const v1::PersistentVolumeClaim& c) override {
    base::MutexLock l(mu_);
    return Write(claims_, Key(c), c);
  }
  std::pair<v1::PersistentVolumeClaim, Error> UpdateClaimStatus(const v1::PersistentVolumeClaim& c) override {
    return UpdateClaim(c);
  }

 private:
  static Error NotFound(const char* resource, const std::string& name) {
    return Error(apierrors::NewNotFound({"", resource}, name));
  }
  template <typename T>
  std::pair<T, Error> Write(std::map<std::string, T>& m, const std::string& key, const T& o) REQUIRES(mu_) {
    auto it = m.find(key);
    if (it == m.end()) return {{}, NotFound("objects", key)};
    if (it->second.ObjectMeta.ResourceVersion != o.ObjectMeta.ResourceVersion) {
      return {{}, Error(apierrors::NewConflict({"", "objects"}, key, Error(base::Aborted("modified"))))};
    }
    it->second = o;
    it->second.ObjectMeta.ResourceVersion = std::to_string(++version_);
    return {it->second, {}};
  }

  base::Mutex mu_;
  int64_t version_ GUARDED_BY(mu_) = 100;
  int claim_gets_ GUARDED_BY(mu_) = 0;
  int create_failures_ GUARDED_BY(mu_) = 0;
  int creates_ GUARDED_BY(mu_) = 0;
  std::map<std::string, v1::PersistentVolume> volumes_ GUARDED_BY(mu_);
  std::map<std::string, v1::PersistentVolumeClaim> claims_ GUARDED_BY(mu_);
};

class FakeRecorder final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string& type, const std::string& reason,
             const std::string& message) override {
    base::MutexLock l(mu_);
    events_.push_back(type + " " + reason + " " + message);
  }
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    Event(o, type, reason, message);
  }
  std::vector<std::string> Take() {
    base::MutexLock l(mu_);
    return std::exchange(events_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

// Recycles the volumes whose names start with "scrub": relays one event of
// its pod, then fails while `fail` is set.
class FakeRecycler final : public pkg::volume::testing::FakeVolumePlugin, public pkg::volume::RecyclableVolumePlugin {
 public:
  FakeRecycler() : FakeVolumePlugin("corvane.internal/fake-recycler", "scrub") {}
  base::Status Recycle(const std::string& pv_name, const pkg::volume::Spec&,
                       const pkg::volume::RecycleEventRecorder& recorder) override {
    ++recycles;
    recorder(client::tools::record::kEventTypeNormal, "scrubbing " + pv_name);
    return fail ? base::Internal("disk on fire") : base::OkStatus();
  }
  std::atomic<bool> fail{false};
  std::atomic<int> recycles{0};
};

v1::PersistentVolume Volume(const std::string& name, const std::string& size) {
  v1::PersistentVolume v;
  v.ObjectMeta.Name = name;
  v.ObjectMeta.UID = "uid-" + name;
  v.Spec.Capacity["storage"] = MustParse(size);
  v.Spec.AccessModes = {"ReadWriteOnce"};
  v.Spec.PersistentVolumeReclaimPolicy = "Retain";
  return v;
}

v1::PersistentVolume BoundTo(v1::PersistentVolume v, const std::string& claim, const std::string& uid) {
  v.Spec.ClaimRef = v1::ObjectReference{};
  v.Spec.ClaimRef->Namespace = "ns";
  v.Spec.ClaimRef->Name = claim;
  v.Spec.ClaimRef->UID = uid;
  v.Status.Phase = "Bound";
  return v;
}

v1::PersistentVolumeClaim Claim(const std::string& name, const std::string& size) {
  v1::PersistentVolumeClaim c;
  c.ObjectMeta.Namespace = "ns";
  c.ObjectMeta.Name = name;
  c.ObjectMeta.UID = "uid-" + name;
  c.Spec.AccessModes = {"ReadWriteOnce"};
  c.Spec.Resources.Requests["storage"] = MustParse(size);
  c.Status.Phase = "Pending";
  return c;
}

// The controller with a host-path plug-in rooted in a temporary directory;
// the informers never start: the test stores objects in the controller's
// caches and on the fake server itself.
class Fixture {
 public:
  explicit Fixture(bool provisioning = true, std::vector<std::shared_ptr<pkg::volume::VolumePlugin>> more = {}) {
    dir_ = tmp_.path();
    root_ = dir_ + "/volumes";
    client::rest::Config cfg;
    cfg.Host = "http://127.0.0.1:1";
    cfg.QPS = -1;
    cs_ = *client::corvane::Clientset::NewForConfig(cfg);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, std::chrono::seconds(0));
    ControllerParameters p;
    p.CorvClient = cs_;
    p.InformerFactory = factory_.get();
    p.EventRecorder = recorder_;
    p.EnableDynamicProvisioning = true;
    p.API = api_;
    pkg::volume::VolumeConfig vc;
    vc.ProvisioningEnabled = provisioning;
    p.VolumePlugins = {pkg::volume::host_path::ProbeVolumePlugin(vc, root_)};
    p.VolumePlugins.insert(p.VolumePlugins.end(), more.begin(), more.end());
    auto c = PersistentVolumeController::New(std::move(p));
    EXPECT_TRUE(c.ok()) << c.status().message();
    c_ = *c;
    c_->create_provisioned_pv_interval = std::chrono::milliseconds(1);
  }

  VolumeRef Add(const v1::PersistentVolume& v) {
    auto ref = std::make_shared<const v1::PersistentVolume>(api_->Put(v));
    EXPECT_TRUE(c_->StoreVolumeUpdate(ref).ok());
    return ref;
  }
  ClaimRef Add(const v1::PersistentVolumeClaim& c) {
    auto ref = std::make_shared<const v1::PersistentVolumeClaim>(api_->Put(c));
    EXPECT_TRUE(c_->StoreClaimUpdate(ref).ok());
    return ref;
  }
  void AddClass(const std::string& name, const std::string& provisioner) {
    storage::StorageClass s;
    s.ObjectMeta.Name = name;
    s.Provisioner = provisioner;
    ASSERT_TRUE(factory_->Storage().V1().StorageClasses().Informer()->GetIndexer()->Update(
                    std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(s)))
                    .ok());
  }
  VolumeRef Stored(const std::string& name) {
    auto v = api_->Volume(name);
    return v ? std::make_shared<const v1::PersistentVolume>(*v) : nullptr;
  }
  ClaimRef StoredClaim(const std::string& name) {
    auto c = api_->Claim("ns/" + name);
    return c ? std::make_shared<const v1::PersistentVolumeClaim>(*c) : nullptr;
  }

  base::testing::TempDir tmp_{"pv-controller-test"};
  std::string dir_, root_;
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<PersistentVolumeController> c_;
};

// The volume host a plug-in sees here has no node: no paths, no mounter,
// nothing allocatable, and every service of a node refused in the
// controller's own words.
TEST(PersistentVolumeControllerTest, VolumeHostHasNoNodeOfItsOwn) {
  Fixture f;
  pkg::volume::VolumeHost& host = *f.c_;
  EXPECT_EQ(host.GetHostName(), "");
  EXPECT_EQ(host.GetMounter(), nullptr);
  EXPECT_EQ(host.GetPodVolumeDir("uid", "p", "v"), "");
  auto allocatable = host.GetNodeAllocatable();
  ASSERT_TRUE(allocatable.ok());
  EXPECT_TRUE(allocatable->empty());
  EXPECT_NE(host.GetCorvClient(), nullptr);
  const std::vector<std::pair<base::Status, std::string>> refusals = {
      {host.GetHostIP().status(), "PersistentVolumeController.GetHostIP() is not implemented"},
      {host.GetNodeLabels().status(), "GetNodeLabels() unsupported in PersistentVolumeController"},
      {host.GetSecretFunc()("ns", "s").status(), "GetSecret unsupported in PersistentVolumeController"},
      {host.GetConfigMapFunc()("ns", "c").status(), "GetConfigMap unsupported in PersistentVolumeController"},
      {host.NewWrapperMounter("v", {}, nullptr, {}).status(),
       "PersistentVolumeController.NewWrapperMounter is not implemented"},
      {host.NewWrapperUnmounter("v", {}, "uid").status(),
       "PersistentVolumeController.NewWrapperUnmounter is not implemented"},
  };
  for (const auto& [st, text] : refusals) {
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), text);
  }
}

TEST(PersistentVolumeControllerTest, UnboundClaims) {
  struct Case {
    std::string name;
    std::vector<v1::PersistentVolume> volumes;
    v1::PersistentVolumeClaim claim;
    std::string bound_to;  // empty: stays Pending
    std::vector<std::string> events;
    bool volume_by_controller = true;  // the volume's binding marked as the controller's
  };
  auto named = [](v1::PersistentVolumeClaim c, std::string volume) {
    c.Spec.VolumeName = volume;
    return c;
  };
  for (const auto& c : std::vector<Case>{
           {"a fitting volume is bound", {Volume("small", "1Gi"), Volume("fit", "5Gi")}, Claim("c", "2Gi"), "fit", {}},
           {"nothing fits and no class", {Volume("small", "1Gi")}, Claim("c", "2Gi"), "",
            {"Normal FailedBinding no persistent volumes available for this claim and no storage class is set"}},
           {"the named volume is bound", {Volume("big", "9Gi"), Volume("fit", "3Gi")}, named(Claim("c", "2Gi"), "big"),
            "big", {}},
           {"the named volume is too small", {Volume("small", "1Gi")}, named(Claim("c", "2Gi"), "small"), "",
            {"Warning VolumeMismatch Volume's size is smaller than requested or volume's class does not match with "
             "claim"}},
           {"the named volume does not exist yet", {}, named(Claim("c", "2Gi"), "later"), "", {}},
           {"the named volume belongs to another claim", {BoundTo(Volume("v", "5Gi"), "other", "uid-other")},
            named(Claim("c", "2Gi"), "v"), "", {}},
           // A user's pre-binding by name: the search takes it even over a
           // smaller free volume, and it gets the claim's UID but stays the
           // user's binding.
           {"a volume pre-bound by name is taken", {Volume("small", "3Gi"), BoundTo(Volume("pre", "9Gi"), "c", "")},
            Claim("c", "2Gi"), "pre", {}, false},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& v : c.volumes) f.Add(v);
    auto claim = f.Add(c.claim);
    EXPECT_FALSE(f.c_->SyncClaim(claim));
    auto saved = f.StoredClaim("c");
    EXPECT_EQ(f.recorder_->Take(), c.events);
    if (c.bound_to.empty()) {
      EXPECT_EQ(saved->Status.Phase, "Pending");
      continue;
    }
    EXPECT_EQ(saved->Spec.VolumeName, c.bound_to);
    EXPECT_EQ(saved->Status.Phase, "Bound");
    EXPECT_EQ(saved->Status.Capacity.at("storage"), f.Stored(c.bound_to)->Spec.Capacity.at("storage"));
    EXPECT_TRUE(saved->ObjectMeta.Annotations.count(kAnnBindCompleted));
    // A claim that named its volume was not bound by the controller.
    EXPECT_EQ(saved->ObjectMeta.Annotations.count(kAnnBoundByController), c.claim.Spec.VolumeName.empty() ? 1u : 0u);
    auto v = f.Stored(c.bound_to);
    EXPECT_EQ(v->Status.Phase, "Bound");
    ASSERT_TRUE(v->Spec.ClaimRef);
    EXPECT_EQ(v->Spec.ClaimRef->UID, "uid-c");
    EXPECT_EQ(v->ObjectMeta.Annotations.count(kAnnBoundByController), c.volume_by_controller ? 1u : 0u);
  }
}

TEST(PersistentVolumeControllerTest, BoundClaimLosesItsVolumeOnce) {
  Fixture f;
  auto c = Claim("c", "1Gi");
  c.Spec.VolumeName = "gone";
  c.ObjectMeta.Annotations[kAnnBindCompleted] = "yes";
  c.Status.Phase = "Bound";
  EXPECT_FALSE(f.c_->SyncClaim(f.Add(c)));
  EXPECT_EQ(f.StoredClaim("c")->Status.Phase, "Lost");
  EXPECT_EQ(f.recorder_->Take(), std::vector<std::string>{
                                     "Warning ClaimLost Bound claim has lost its PersistentVolume. Data on the volume "
                                     "is lost!"});
  EXPECT_FALSE(f.c_->SyncClaim(f.StoredClaim("c")));
  EXPECT_TRUE(f.recorder_->Take().empty());
}

// A volume whose claim exists: bound when the claim names it; left for the
// claim's sync when the claim names none; when the claim took another
// volume, a controller's binding is undone, a user's pre-binding kept by
// name, and a provisioned volume of policy Delete released and deleted.
TEST(PersistentVolumeControllerTest, VolumeOfALiveClaim) {
  struct Case {
    std::string name;
    std::string claim_volume;
    bool bound_by_controller;
    bool provisioned;
    std::string phase;  // "gone": the object was deleted
    bool claim_ref;
    std::string ref_uid;
  };
  for (const auto& c : std::vector<Case>{
           {"the claim names it", "v", true, false, "Bound", true, "uid-c"},
           {"the claim names none yet", "", true, false, "Bound", true, "uid-c"},
           {"bound by the controller, the claim took another", "other", true, false, "Available", false, ""},
           {"pre-bound by a user, the claim took another", "other", false, false, "Available", true, ""},
           {"provisioned, the claim took another", "other", true, true, "gone", false, ""},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto claim = Claim("c", "1Gi");
    claim.Spec.VolumeName = c.claim_volume;
    claim.ObjectMeta.Annotations[kAnnBindCompleted] = "yes";
    f.Add(claim);
    auto v = BoundTo(Volume("v", "1Gi"), "c", "uid-c");
    if (c.bound_by_controller) v.ObjectMeta.Annotations[kAnnBoundByController] = "yes";
    if (c.provisioned) {
      v.ObjectMeta.Annotations[kAnnDynamicallyProvisioned] = "corvane.internal/host-path";
      v.Spec.PersistentVolumeReclaimPolicy = "Delete";
      fs::create_directories(f.root_ + "/data");
      v.Spec.PersistentVolumeSource.HostPath = v1::HostPathVolumeSource{f.root_ + "/data"};
    }
    EXPECT_FALSE(f.c_->SyncVolume(f.Add(v)));
    f.c_->WaitForOperations();
    EXPECT_EQ(f.c_->claim_queue()->Len(), c.claim_volume.empty() ? 1 : 0);
    auto stored = f.Stored("v");
    EXPECT_EQ(stored ? stored->Status.Phase : "gone", c.phase);
    if (!stored) continue;
    ASSERT_EQ(stored->Spec.ClaimRef.has_value(), c.claim_ref);
    if (c.claim_ref) {
      EXPECT_EQ(stored->Spec.ClaimRef->Name, "c");
      EXPECT_EQ(stored->Spec.ClaimRef->UID, c.ref_uid);
    }
    EXPECT_EQ(stored->ObjectMeta.Annotations.count(kAnnBoundByController), c.claim_ref && c.bound_by_controller ? 1u : 0u);
  }
}

// Two bound claims name one volume: the one the volume's reference carries
// stays bound, the other is lost, with one event.
TEST(PersistentVolumeControllerTest, MisboundClaimIsLost) {
  Fixture f;
  f.Add(BoundTo(Volume("v", "1Gi"), "c", "uid-c"));
  auto other = Claim("d", "1Gi");
  other.Spec.VolumeName = "v";
  other.ObjectMeta.Annotations[kAnnBindCompleted] = "yes";
  other.Status.Phase = "Bound";
  auto ref = f.Add(other);
  EXPECT_FALSE(f.c_->SyncClaim(ref));
  EXPECT_EQ(f.StoredClaim("d")->Status.Phase, "Lost");
  EXPECT_EQ(f.recorder_->Take(), std::vector<std::string>{"Warning ClaimMisbound Two claims are bound to the same "
                                                          "volume, this one is bound incorrectly"});
  EXPECT_FALSE(f.c_->SyncClaim(f.StoredClaim("d")));
  EXPECT_TRUE(f.recorder_->Take().empty());
  EXPECT_EQ(f.Stored("v")->Spec.ClaimRef->Name, "c");
}

// A claim the cache does not hold may exist all the same (the cache missed
// it): the volume is released only when the server says the claim is gone.
TEST(PersistentVolumeControllerTest, ReleaseOnlyWhenTheServerHasNoClaim) {
  Fixture f;
  auto claim = Claim("c", "1Gi");
  claim.Spec.VolumeName = "v";
  f.api_->Put(claim);  // on the server, not in the cache
  auto v = Volume("v", "1Gi");
  v.Spec.PersistentVolumeReclaimPolicy = "Delete";
  auto vol = f.Add(BoundTo(v, "c", "uid-c"));
  EXPECT_FALSE(f.c_->SyncVolume(vol));
  f.c_->WaitForOperations();
  EXPECT_EQ(f.Stored("v")->Status.Phase, "Bound");
  EXPECT_EQ(f.api_->claim_gets(), 1);
}

// Released volumes by policy: retained or deleted (storage and object); a
// path outside the plug-in's root is never removed or recycled and the volume
// is marked Failed. Recycling by the scrubber pod has its own tests beside the
// host-path recycler.
TEST(PersistentVolumeControllerTest, ReclaimPolicies) {
  struct Case {
    std::string name;
    std::string policy;
    bool inside_root;
    std::string phase;  // "gone": the object was deleted
    bool dir_left;
    bool content_left;
  };
  for (const auto& c : std::vector<Case>{
           {"retain", "Retain", true, "Released", true, true},
           {"delete", "Delete", true, "gone", false, false},
           {"delete outside the root", "Delete", false, "Failed", true, true},
           {"recycle outside the root", "Recycle", false, "Failed", true, true},
           {"unknown policy", "Shred", true, "Failed", true, true},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string dir = c.inside_root ? f.root_ + "/data" : f.dir_ + "/elsewhere";
    fs::create_directories(dir);
    std::ofstream(dir + "/file") << "x";
    auto v = BoundTo(Volume("v", "1Gi"), "c", "uid-c");
    v.Spec.PersistentVolumeReclaimPolicy = c.policy;
    v.Spec.PersistentVolumeSource.HostPath = v1::HostPathVolumeSource{dir};
    v.ObjectMeta.Annotations[kAnnBoundByController] = "yes";
    EXPECT_FALSE(f.c_->SyncVolume(f.Add(v)));  // the claim is gone
    f.c_->WaitForOperations();
    auto stored = f.Stored("v");
    EXPECT_EQ(stored ? stored->Status.Phase : "gone", c.phase);
    EXPECT_EQ(fs::exists(dir), c.dir_left);
    EXPECT_EQ(fs::exists(dir + "/file"), c.content_left);
  }
}

// A recycled volume is available again: a binding the controller made is
// removed, a user's pre-binding kept by name. A failing recycler marks the
// volume Failed and leaves its binding.
TEST(PersistentVolumeControllerTest, RecycledVolumeIsAvailableAgain) {
  struct Case {
    std::string name;
    bool bound_by_controller;
    bool fail;
    std::string phase;
    bool claim_ref;
    std::string last_event;
  };
  for (const auto& c : std::vector<Case>{
           {"bound by the controller", true, false, "Available", false, "Normal VolumeRecycled Volume recycled"},
           {"pre-bound by a user", false, false, "Available", true, "Normal VolumeRecycled Volume recycled"},
           {"the recycler fails", true, true, "Failed", true, "Warning VolumeFailedRecycle Recycle failed: disk on fire"},
       }) {
    SCOPED_TRACE(c.name);
    auto recycler = std::make_shared<FakeRecycler>();
    recycler->fail = c.fail;
    Fixture f(true, {recycler});
    auto v = BoundTo(Volume("scrub", "1Gi"), "c", "uid-c");
    v.Spec.PersistentVolumeReclaimPolicy = "Recycle";
    if (c.bound_by_controller) v.ObjectMeta.Annotations[kAnnBoundByController] = "yes";
    EXPECT_FALSE(f.c_->SyncVolume(f.Add(v)));  // the claim is gone
    f.c_->WaitForOperations();
    EXPECT_EQ(recycler->recycles, 1);
    EXPECT_EQ(f.recorder_->Take(),
              (std::vector<std::string>{"Normal RecyclerPod Recycler pod: scrubbing scrub", c.last_event}));
    auto stored = f.Stored("scrub");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Status.Phase, c.phase);
    ASSERT_EQ(stored->Spec.ClaimRef.has_value(), c.claim_ref);
    if (c.claim_ref) {
      EXPECT_EQ(stored->Spec.ClaimRef->Name, "c");
      EXPECT_EQ(stored->Spec.ClaimRef->UID, c.fail ? "uid-c" : "");
    }
    EXPECT_EQ(stored->ObjectMeta.Annotations.count(kAnnBoundByController), c.fail ? 1u : 0u);
  }
}

// The plug-in that provisioned a released volume deletes it. One named
// outside the internal prefix and served by no local plug-in belongs to an
// external deleter: nothing is deleted. A missing internal one is a failed
// deletion; an empty name is looked up by the volume itself.
TEST(PersistentVolumeControllerTest, DeleterNamedByTheProvisioner) {
  struct Case {
    std::string provisioned_by;
    std::string phase;  // "gone": the object was deleted
    bool dir_left;
    std::string plugin;  // found for the volume; "": none (external), "error"
  };
  for (const auto& c : std::vector<Case>{
           {"corvane.internal/host-path", "gone", false, "corvane.internal/host-path"},
           {"", "gone", false, "corvane.internal/host-path"},
           {"cvz.internal/elsewhere", "Released", true, ""},
           {"corvane.internal/missing", "Failed", true, "error"},
       }) {
    SCOPED_TRACE(c.provisioned_by);
    Fixture f;
    const std::string dir = f.root_ + "/data";
    fs::create_directories(dir);
    auto v = BoundTo(Volume("v", "1Gi"), "c", "uid-c");
    v.Spec.PersistentVolumeReclaimPolicy = "Delete";
    v.Spec.PersistentVolumeSource.HostPath = v1::HostPathVolumeSource{dir};
    v.ObjectMeta.Annotations[kAnnDynamicallyProvisioned] = c.provisioned_by;
    auto plugin = ControllerTestPeer::FindDeletablePlugin(*f.c_, std::make_shared<const v1::PersistentVolume>(v));
    EXPECT_EQ(!plugin.ok() ? "error" : *plugin ? (*plugin)->GetPluginName() : "", c.plugin);
    EXPECT_FALSE(f.c_->SyncVolume(f.Add(v)));  // the claim is gone
    f.c_->WaitForOperations();
    auto stored = f.Stored("v");
    EXPECT_EQ(stored ? stored->Status.Phase : "gone", c.phase);
    EXPECT_EQ(fs::exists(dir), c.dir_left);
  }
}

// A failing delete backs off: the next sync right after it schedules nothing.
TEST(PersistentVolumeControllerTest, FailingDeleteBacksOff) {
  base::clock::FakeClock clock;  // the back-off must not run out while a loaded host is slow
  Fixture f;
  ControllerTestPeer::UseOperationClock(*f.c_, clock);
  std::vector<std::string> scheduled;
  f.c_->set_pre_operation_hook([&](const std::string& name) { scheduled.push_back(name); });
  auto v = BoundTo(Volume("v", "1Gi"), "c", "uid-c");
  v.Spec.PersistentVolumeReclaimPolicy = "Delete";
  v.Spec.PersistentVolumeSource.HostPath = v1::HostPathVolumeSource{"/etc"};
  EXPECT_FALSE(f.c_->SyncVolume(f.Add(v)));
  f.c_->WaitForOperations();
  auto failed = f.Stored("v");
  EXPECT_EQ(failed->Status.Phase, "Failed");
  EXPECT_EQ(f.recorder_->Take(), std::vector<std::string>{"Warning VolumeFailedDelete host_path deleter only supports " +
                                                          f.root_ + "/.+ but received provided /etc"});
  ASSERT_TRUE(f.c_->StoreVolumeUpdate(failed).ok());
  base::testing::ScopedVerbosity verbose(4);
  base::testing::LogCapture log;
  EXPECT_FALSE(f.c_->SyncVolume(failed));  // Failed is not set to Released again
  f.c_->WaitForOperations();
  EXPECT_EQ(scheduled.size(), 2u);
  EXPECT_TRUE(f.recorder_->Take().empty());  // refused by the back-off, nothing ran
  EXPECT_TRUE(log.Has("operation \"delete-v[uid-v]\" postponed due to exponential backoff"));
  EXPECT_EQ(f.Stored("v")->Status.Phase, "Failed");
}

// Deletes nothing: its volumes are still in use wherever they are attached.
class BusyDeleter final : public pkg::volume::testing::FakeVolumePlugin, public pkg::volume::DeletableVolumePlugin {
 public:
  BusyDeleter() : FakeVolumePlugin("corvane.internal/fake-busy", "busy") {}
  base::Result<std::unique_ptr<pkg::volume::Deleter>> NewDeleter(const pkg::volume::Spec&) override {
    struct InUse final : pkg::volume::Deleter {
      std::string GetPath() const override { return {}; }
      base::Result<pkg::volume::Metrics> GetMetrics() override { return pkg::volume::MetricsNil().GetMetrics(); }
      base::Status Delete() override { return pkg::volume::NewDeletedVolumeInUseError("busy is still attached"); }
    };
    return std::unique_ptr<pkg::volume::Deleter>(std::make_unique<InUse>());
  }
};

// A volume still in use is not a failed deletion: a normal event tells why,
// and the volume stays released, its object in place, for a later sync.
TEST(PersistentVolumeControllerTest, DeletionOfAVolumeInUseWaits) {
  Fixture f(true, {std::make_shared<BusyDeleter>()});
  auto v = BoundTo(Volume("busy", "1Gi"), "c", "uid-c");
  v.Spec.PersistentVolumeReclaimPolicy = "Delete";
  EXPECT_FALSE(f.c_->SyncVolume(f.Add(v)));  // the claim is gone
  f.c_->WaitForOperations();
  EXPECT_EQ(f.recorder_->Take(), std::vector<std::string>{"Normal VolumeDelete busy is still attached"});
  auto stored = f.Stored("busy");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status.Phase, "Released");
}

// Deletes its volumes' assets; meanwhile the volume object is deleted and
// made again under the same name, as a user may do while a slow asset
// deletion runs.
class RecreatingDeleter final : public pkg::volume::testing::FakeVolumePlugin,
                                public pkg::volume::DeletableVolumePlugin {
 public:
  explicit RecreatingDeleter(std::function<void()> recreate)
      : FakeVolumePlugin("corvane.internal/fake-recreating", "again"), recreate_(std::move(recreate)) {}
  base::Result<std::unique_ptr<pkg::volume::Deleter>> NewDeleter(const pkg::volume::Spec&) override {
    struct Recreating final : pkg::volume::Deleter {
      explicit Recreating(std::function<void()> f) : recreate(std::move(f)) {}
      std::string GetPath() const override { return {}; }
      base::Result<pkg::volume::Metrics> GetMetrics() override { return pkg::volume::MetricsNil().GetMetrics(); }
      base::Status Delete() override {
        recreate();
        return base::OkStatus();
      }
      std::function<void()> recreate;
    };
    return std::unique_ptr<pkg::volume::Deleter>(std::make_unique<Recreating>(recreate_));
  }

 private:
  std::function<void()> recreate_;
};

// The object removed after its asset is the volume that was judged: one
// made again under the name while the asset went away stays.
TEST(PersistentVolumeControllerTest, DeletionLeavesAVolumeMadeAgainUnderItsName) {
  auto recreate = std::make_shared<std::function<void()>>();
  Fixture f(true, {std::make_shared<RecreatingDeleter>([recreate] { (*recreate)(); })});
  auto v = BoundTo(Volume("again", "1Gi"), "c", "uid-c");
  v.Spec.PersistentVolumeReclaimPolicy = "Delete";
  auto fresh = Volume("again", "2Gi");
  fresh.ObjectMeta.UID = "uid-again-2";
  *recreate = [&] {
    EXPECT_FALSE(f.api_->DeleteVolume("again", "uid-again"));
    f.api_->Put(fresh);
  };
  EXPECT_FALSE(f.c_->SyncVolume(f.Add(v)));  // the claim is gone
  f.c_->WaitForOperations();
  auto stored = f.Stored("again");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ObjectMeta.UID, "uid-again-2");
  EXPECT_TRUE(f.recorder_->Take().empty());
}

// Objects gone from the informers leave the controller's caches once, and
// the partner of each is synced at once: a deleted claim's volume, then that
// deleted volume's claim, which is found already processed.
TEST(PersistentVolumeControllerTest, DeletionsSyncThePartner) {
  Fixture f;
  auto claim = Claim("c", "1Gi");
  claim.Spec.VolumeName = "v";
  f.Add(claim);
  f.Add(BoundTo(Volume("v", "1Gi"), "c", "uid-c"));
  auto& claims = *f.c_->claim_queue();
  auto& volumes = *f.c_->volume_queue();
  claims.Add("ns/c");
  ASSERT_TRUE(ControllerTestPeer::ClaimWorker(*f.c_));
  EXPECT_EQ(claims.Len(), 0);
  ASSERT_EQ(volumes.Len(), 1);
  ASSERT_TRUE(ControllerTestPeer::VolumeWorker(*f.c_));
  ASSERT_EQ(claims.Len(), 1);
  ASSERT_TRUE(ControllerTestPeer::ClaimWorker(*f.c_));
  EXPECT_EQ(volumes.Len(), 0);
  // Both caches are empty now: any version is stored again.
  auto old_claim = claim;
  old_claim.ObjectMeta.ResourceVersion = "1";
  EXPECT_TRUE(*f.c_->StoreClaimUpdate(std::make_shared<const v1::PersistentVolumeClaim>(old_claim)));
  auto old_volume = BoundTo(Volume("v", "1Gi"), "c", "uid-c");
  old_volume.ObjectMeta.ResourceVersion = "1";
  EXPECT_TRUE(*f.c_->StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(old_volume)));
  claims.ShutDown();
  EXPECT_FALSE(ControllerTestPeer::ClaimWorker(*f.c_));
}

// The volume worker reads the name part of its key: a key that is no name
// is dropped, one with a namespace part syncs the volume of its name.
TEST(PersistentVolumeControllerTest, VolumeWorkerReadsTheNameOfItsKey) {
  Fixture f;
  auto v = f.Add(Volume("v", "1Gi"));
  ASSERT_TRUE(f.factory_->Core().V1().PersistentVolumes().Informer()->GetIndexer()->Update(
                  std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(*v)))
                  .ok());
  auto& volumes = *f.c_->volume_queue();
  for (const char* key : {"a/b/c", "ns/v"}) {
    volumes.Add(key);
    ASSERT_TRUE(ControllerTestPeer::VolumeWorker(*f.c_)) << key;
    EXPECT_EQ(volumes.Len(), 0) << key;
  }
  EXPECT_EQ(f.Stored("v")->Status.Phase, "Available");
}

// At start the caches are filled from the informers' lists, so the first
// deliveries of older versions are neither stored nor synced.
TEST(PersistentVolumeControllerTest, StartFillsTheCachesFromTheInformers) {
  Fixture f;
  auto v = Volume("v", "1Gi");
  v.ObjectMeta.ResourceVersion = "7";
  auto c = Claim("c", "1Gi");
  c.ObjectMeta.ResourceVersion = "8";
  ASSERT_TRUE(f.factory_->Core().V1().PersistentVolumes().Informer()->GetIndexer()->Update(
                  std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(v)))
                  .ok());
  ASSERT_TRUE(f.factory_->Core().V1().PersistentVolumeClaims().Informer()->GetIndexer()->Update(
                  std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(c)))
                  .ok());
  ASSERT_TRUE(f.c_->InitializeCaches());
  v.ObjectMeta.ResourceVersion = "6";
  c.ObjectMeta.ResourceVersion = "6";
  EXPECT_FALSE(*f.c_->StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(v)));
  EXPECT_FALSE(*f.c_->StoreClaimUpdate(std::make_shared<const v1::PersistentVolumeClaim>(c)));
  v.ObjectMeta.ResourceVersion = "7";
  EXPECT_TRUE(*f.c_->StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(v)));
}

TEST(PersistentVolumeControllerTest, OnlyNewerVersionsAreStored) {
  Fixture f;
  auto v = Volume("v", "1Gi");
  v.ObjectMeta.ResourceVersion = "5";
  auto ref = std::make_shared<const v1::PersistentVolume>(v);
  EXPECT_TRUE(*f.c_->StoreVolumeUpdate(ref));
  v.ObjectMeta.ResourceVersion = "4";
  EXPECT_FALSE(*f.c_->StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(v)));
  EXPECT_TRUE(*f.c_->StoreVolumeUpdate(ref));  // equal: stored, so a resync syncs again
  v.ObjectMeta.ResourceVersion = "+6";         // a signed decimal
  EXPECT_TRUE(*f.c_->StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(v)));
  v.ObjectMeta.ResourceVersion = "+-7";
  EXPECT_FALSE(f.c_->StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(v)).ok());
  v.ObjectMeta.ResourceVersion = "x";
  auto bad = f.c_->StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(v));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "Error parsing ResourceVersion \"x\" of volume \"v\": parsing \"x\": invalid syntax");
  v.ObjectMeta.ResourceVersion = "99999999999999999999";
  bad = f.c_->StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(v));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "Error parsing ResourceVersion \"99999999999999999999\" of volume \"v\": parsing \"99999999999999999999\": "
            "value out of range");
  // A version holding a quote or a line feed stays on one line, escaped.
  v.ObjectMeta.ResourceVersion = "x\"\n";
  bad = f.c_->StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(v));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "Error parsing ResourceVersion \"x\\\"\\n\" of volume \"v\": parsing \"x\\\"\\n\": invalid syntax");
  // A first version is stored unparsed; a bad one then fails every later
  // store of that key.
  auto w = Volume("w", "1Gi");
  w.ObjectMeta.ResourceVersion = "x";
  EXPECT_TRUE(*f.c_->StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(w)));
  for (const char* next : {"5", "x"}) {
    w.ObjectMeta.ResourceVersion = next;
    bad = f.c_->StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(w));
    ASSERT_FALSE(bad.ok()) << next;
    if (std::string(next) == "5") {
      EXPECT_EQ(bad.status().message(),
                "Error parsing old ResourceVersion \"x\" of volume \"w\": parsing \"x\": invalid syntax");
    }
  }
}

// The class of a claim names the plug-in that provisions for it: one of
// this process's, none for an external provisioner, an error for a class
// that does not exist or an internal provisioner not registered here.
TEST(PersistentVolumeControllerTest, ProvisionablePluginOfAClaim) {
  Fixture f;
  f.AddClass("local", "corvane.internal/host-path");
  f.AddClass("external", "cvz.internal/tinycorv-hostpath");
  f.AddClass("unknown", "corvane.internal/none");
  const std::pair<std::string, std::string> cases[] = {
      {"local", "corvane.internal/host-path local"},
      {"external", " external"},
      {"unknown", "error: no volume plugin matched"},
      {"missing", "error: storageclass.storage.cvz.internal \"missing\" not found"},
  };
  for (const auto& [cls, want] : cases) {
    auto claim = Claim("c", "1Gi");
    claim.Spec.StorageClassName = cls;
    EXPECT_EQ(ControllerTestPeer::FindProvisionablePlugin(*f.c_, claim), want) << cls;
  }
}

TEST(PersistentVolumeControllerTest, Provisioning) {
  struct Case {
    std::string name;
    std::string provisioner;
    bool enabled;
    bool made;
    std::string event;
  };
  for (const auto& c : std::vector<Case>{
           {"host-path", "corvane.internal/host-path", true, true, "Normal ProvisioningSucceeded Successfully "
                                                                   "provisioned volume pvc-uid-c using "
                                                                   "corvane.internal/host-path"},
           {"host-path switched off", "corvane.internal/host-path", false, false,
            "Warning ProvisioningFailed Failed to create provisioner: Provisioning in volume plugin "
            "\"corvane.internal/host-path\" is disabled"},
           {"unknown internal", "corvane.internal/none", true, false,
            "Warning ProvisioningFailed no volume plugin matched"},
           {"external", "cvz.internal/tinycorv-hostpath", true, false,
            "Normal ExternalProvisioning waiting for a volume to be created, either by external provisioner "
            "\"cvz.internal/tinycorv-hostpath\" or manually created by system administrator"},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f(c.enabled);
    f.AddClass("standard", c.provisioner);
    auto claim = Claim("c", "1Gi");
    claim.Spec.StorageClassName = "standard";
    EXPECT_FALSE(f.c_->SyncClaim(f.Add(claim)));
    f.c_->WaitForOperations();
    auto events = f.recorder_->Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], c.event);
    auto v = f.Stored("pvc-uid-c");
    ASSERT_EQ(v != nullptr, c.made);
    if (c.provisioner != "corvane.internal/none" && c.enabled) {
      EXPECT_EQ(f.StoredClaim("c")->ObjectMeta.Annotations.at(kAnnStorageProvisioner), c.provisioner);
    }
    if (!v) continue;
    EXPECT_EQ(v->Status.Phase, "Bound");
    EXPECT_EQ(v->Spec.StorageClassName, "standard");
    EXPECT_EQ(v->Spec.ClaimRef->UID, "uid-c");
    EXPECT_EQ(v->ObjectMeta.Annotations.at(kAnnDynamicallyProvisioned), "corvane.internal/host-path");
    EXPECT_TRUE(fs::is_directory(v->Spec.PersistentVolumeSource.HostPath->Path));
    // Provisioning again while the cache misses the volume finds it saved
    // and makes no second storage.
    f.c_->DeleteVolumeFromCache(v);
    EXPECT_FALSE(f.c_->SyncClaim(f.StoredClaim("c")));
    f.c_->WaitForOperations();
    EXPECT_EQ(f.api_->creates(), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(f.root_), fs::directory_iterator()), 1);
    // The next sync of the claim binds it to the provisioned volume.
    ASSERT_TRUE(f.c_->StoreVolumeUpdate(v).ok());
    EXPECT_FALSE(f.c_->SyncClaim(f.StoredClaim("c")));
    EXPECT_EQ(f.StoredClaim("c")->Spec.VolumeName, "pvc-uid-c");
    EXPECT_EQ(f.StoredClaim("c")->Status.Phase, "Bound");
  }
}

// A provisioned volume is saved in at most five attempts; when all fail,
// the storage made for it is deleted again and the claim is told.
TEST(PersistentVolumeControllerTest, ProvisionedVolumeSaveAttempts) {
  struct Case {
    int failures;
    bool saved;
    std::vector<std::string> events;
  } cases[] = {
      {4, true,
       {"Normal ProvisioningSucceeded Successfully provisioned volume pvc-uid-c using corvane.internal/host-path"}},
      {5, false,
       {"Warning ProvisioningFailed Error creating provisioned PV object for claim ns/c: the store is down. Deleting "
        "the volume."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    Fixture f;
    f.AddClass("standard", "corvane.internal/host-path");
    f.api_->FailCreates(c.failures);
    auto claim = Claim("c", "1Gi");
    claim.Spec.StorageClassName = "standard";
    EXPECT_FALSE(f.c_->SyncClaim(f.Add(claim)));
    f.c_->WaitForOperations();
    EXPECT_EQ(f.api_->creates(), 5);
    EXPECT_EQ(f.recorder_->Take(), c.events);
    EXPECT_EQ(f.Stored("pvc-uid-c") != nullptr, c.saved);
    // The storage stays only with its volume.
    const bool storage = fs::exists(f.root_) && !fs::is_empty(f.root_);
    EXPECT_EQ(storage, c.saved);
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::volume::persistentvolume
