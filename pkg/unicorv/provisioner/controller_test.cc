#include "pkg/unicorv/provisioner/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "pkg/unicorv/provisioner/claim_lock.h"

namespace unicorv::pkg::unicorv::provisioner {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace cache = ::unicorv::client::tools::cache;
namespace le = ::unicorv::client::tools::leaderelection;

namespace watch = ::unicorv::machinery::watch;

class FakeWatch final : public watch::Interface {
 public:
  watch::Queue<watch::Event>& ResultChan() override { return q_; }
  void Stop() override {
    stopped_ = true;
    q_.Close();
  }
  bool stopped() const { return stopped_; }

 private:
  watch::Queue<watch::Event> q_{16};
  std::atomic<bool> stopped_{false};
};

// One in-memory API server for every controller of a test: resource
// versions, conflicts on stale updates, AlreadyExists on a taken name.
// Its watches carry what the test emits.
class FakeAPI final : public API {
 public:
  // Every claim update is refused as a conflict: no controller can take a
  // claim's lease.
  void RefuseClaimUpdates() {
    base::MutexLock l(mu_);
    refuse_updates_ = true;
  }
  // Until `n` watches are open (at most 30 s); true then.
  bool WaitOpenWatches(size_t n) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return OpenLocked() >= n; });
  }
  size_t OpenWatches() {
    base::MutexLock l(mu_);
    return OpenLocked();
  }
  // `obj` to every open watch of `kind` ("claim", "Warning ProvisioningFailed",
  // "Normal ProvisioningSucceeded").
  template <typename T>
  void Emit(const std::string& kind, std::string_view type, const T& obj) {
    base::MutexLock l(mu_);
    for (auto& [k, w] : watches_) {
      if (k == kind && !w->stopped()) {
        (void)w->ResultChan().TryPut(
            watch::Event{std::string(type), std::make_shared<machinery::runtime::Object>(
                                                machinery::runtime::Object::From(obj))});
      }
    }
  }
  std::pair<std::shared_ptr<watch::Interface>, Error> WatchClaim(const v1::PersistentVolumeClaim&) override {
    return Open("claim");
  }
  std::pair<std::shared_ptr<watch::Interface>, Error> WatchClaimEvents(const v1::PersistentVolumeClaim&,
                                                                       const std::string& type,
                                                                       const std::string& reason) override {
    return Open(type + " " + reason);
  }
  // Opening a watch of `kind` fails with `e` from now on.
  void RefuseWatch(const std::string& kind, Error e) {
    base::MutexLock l(mu_);
    refused_watches_[kind] = std::move(e);
  }

  void PutClaim(v1::PersistentVolumeClaim c) {
    base::MutexLock l(mu_);
    c.ObjectMeta.ResourceVersion = std::to_string(++version_);
    claims_[c.ObjectMeta.Namespace + "/" + c.ObjectMeta.Name] = c;
  }
  void PutVolume(v1::PersistentVolume v) {
    base::MutexLock l(mu_);
    v.ObjectMeta.ResourceVersion = std::to_string(++version_);
    volumes_[v.ObjectMeta.Name] = v;
  }
  std::optional<v1::PersistentVolume> Volume(const std::string& name) {
    base::MutexLock l(mu_);
    auto it = volumes_.find(name);
    return it == volumes_.end() ? std::nullopt : std::optional(it->second);
  }
  int creates() {
    base::MutexLock l(mu_);
    return creates_;
  }
  void FailCreates(Error e) {
    base::MutexLock l(mu_);
    create_err_ = e;
  }
  // Failed creates still store the volume, as a save whose answer was lost.
  void LoseCreateAnswers() {
    base::MutexLock l(mu_);
    lose_create_answers_ = true;
  }
  void FailVolumeGets(Error e) {
    base::MutexLock l(mu_);
    get_err_ = e;
  }

  std::pair<v1::PersistentVolumeClaim, Error> GetClaim(const std::string& ns, const std::string& name) override {
    base::MutexLock l(mu_);
    auto it = claims_.find(ns + "/" + name);
    if (it == claims_.end()) return {{}, Error(apierrors::NewNotFound({"", "persistentvolumeclaims"}, name))};
    return {it->second, {}};
  }
  std::pair<v1::PersistentVolumeClaim, Error> UpdateClaim(const v1::PersistentVolumeClaim& c) override {
    base::MutexLock l(mu_);
    if (refuse_updates_) {
      return {{}, Error(apierrors::NewConflict({"", "persistentvolumeclaims"}, c.ObjectMeta.Name,
                                               Error(base::Aborted("the object has been modified"))))};
    }
    auto it = claims_.find(c.ObjectMeta.Namespace + "/" + c.ObjectMeta.Name);
    if (it == claims_.end()) return {{}, Error(apierrors::NewNotFound({"", "persistentvolumeclaims"}, c.ObjectMeta.Name))};
    if (it->second.ObjectMeta.ResourceVersion != c.ObjectMeta.ResourceVersion) {
      return {{}, Error(apierrors::NewConflict({"", "persistentvolumeclaims"}, c.ObjectMeta.Name,
                                               Error(base::Aborted("the object has been modified"))))};
    }
    it->second = c;
    it->second.ObjectMeta.ResourceVersion = std::to_string(++version_);
    return {it->second, {}};
  }
  std::pair<v1::PersistentVolume, Error> GetVolume(const std::string& name) override {
    base::MutexLock l(mu_);
    if (get_err_) return {{}, get_err_};
    auto it = volumes_.find(name);
    if (it == volumes_.end()) return {{}, Error(apierrors::NewNotFound({"", "persistentvolumes"}, name))};
    return {it->second, {}};
  }
  std::pair<v1::PersistentVolume, Error> CreateVolume(const v1::PersistentVolume& v) override {
    base::MutexLock l(mu_);
    if (create_err_) {
      if (lose_create_answers_) volumes_.emplace(v.ObjectMeta.Name, v);
      return {{}, create_err_};
    }
    if (volumes_.count(v.ObjectMeta.Name)) {
      return {{}, Error(apierrors::NewAlreadyExists({"", "persistentvolumes"}, v.ObjectMeta.Name))};
    }
    ++creates_;
    auto& stored = volumes_[v.ObjectMeta.Name] = v;
    stored.ObjectMeta.ResourceVersion = std::to_string(++version_);
    stored.ObjectMeta.UID = "uid-" + v.ObjectMeta.Name;
    return {stored, {}};
  }
  Error DeleteVolume(const std::string& name) override {
    base::MutexLock l(mu_);
    if (!volumes_.erase(name)) return Error(apierrors::NewNotFound({"", "persistentvolumes"}, name));
    return {};
  }

 private:
  std::pair<std::shared_ptr<watch::Interface>, Error> Open(std::string kind) {
    base::MutexLock l(mu_);
    if (auto it = refused_watches_.find(kind); it != refused_watches_.end()) return {nullptr, it->second};
    auto w = std::make_shared<FakeWatch>();
    watches_.emplace_back(std::move(kind), w);
    cv_.NotifyAll();
    return {w, {}};
  }
  size_t OpenLocked() REQUIRES(mu_) {
    size_t n = 0;
    for (auto& [k, w] : watches_) n += w->stopped() ? 0 : 1;
    return n;
  }

  base::Mutex mu_;
  base::CondVar cv_;
  bool refuse_updates_ GUARDED_BY(mu_) = false;
  std::map<std::string, Error> refused_watches_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<FakeWatch>>> watches_ GUARDED_BY(mu_);
  int64_t version_ GUARDED_BY(mu_) = 0;
  int creates_ GUARDED_BY(mu_) = 0;
  Error create_err_ GUARDED_BY(mu_);
  bool lose_create_answers_ GUARDED_BY(mu_) = false;
  Error get_err_ GUARDED_BY(mu_);
  std::map<std::string, v1::PersistentVolumeClaim> claims_ GUARDED_BY(mu_);
  std::map<std::string, v1::PersistentVolume> volumes_ GUARDED_BY(mu_);
};

// Keeps what is recorded and, once attached to an API, delivers it to that
// API's event watches as the API server would.
class FakeRecorder final : public client::tools::record::EventRecorder {
 public:
  void Attach(FakeAPI* api) {
    base::MutexLock l(mu_);
    api_ = api;
  }
  void Event(const machinery::runtime::Object& o, const std::string& type, const std::string& reason,
             const std::string& message) override {
    FakeAPI* api = nullptr;
    {
      base::MutexLock l(mu_);
      events_.push_back(type + " " + reason + " " + message);
      api = api_;
    }
    const auto* claim = o.As<v1::PersistentVolumeClaim>();
    if (!api || !claim) return;
    v1::Event e;
    e.ObjectMeta.Namespace = claim->ObjectMeta.Namespace;
    e.ObjectMeta.Name = claim->ObjectMeta.Name + "." + std::to_string(events().size());
    e.InvolvedObject.Namespace = claim->ObjectMeta.Namespace;
    e.InvolvedObject.Name = claim->ObjectMeta.Name;
    e.Reason = reason;
    e.Type = type;
    api->Emit(type + " " + reason, watch::kAdded, e);
  }
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    Event(o, type, reason, message);
  }
  std::vector<std::string> events() {
    base::MutexLock l(mu_);
    return events_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
  FakeAPI* api_ GUARDED_BY(mu_) = nullptr;
};

// Counts its calls; makes a volume named as asked.
class FakeProvisioner final : public Provisioner {
 public:
  base::Status Delete(const v1::PersistentVolume& v) override {
    base::MutexLock l(mu_);
    deleted_.push_back(v.ObjectMeta.Name);
    return delete_err_;
  }
  base::Result<v1::PersistentVolume> Provision(const VolumeOptions& o) override {
    base::MutexLock l(mu_);
    ++provisions_;
    if (!provision_err_.ok()) return provision_err_;
    v1::PersistentVolume pv;
    pv.ObjectMeta.Name = o.PVName;
    pv.Spec.PersistentVolumeReclaimPolicy = o.PersistentVolumeReclaimPolicy;
    return pv;
  }
  int provisions() {
    base::MutexLock l(mu_);
    return provisions_;
  }
  std::vector<std::string> deleted() {
    base::MutexLock l(mu_);
    return deleted_;
  }
  void Fail(base::Status provision, base::Status del) {
    base::MutexLock l(mu_);
    provision_err_ = provision;
    delete_err_ = del;
  }

 private:
  base::Mutex mu_;
  int provisions_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> deleted_ GUARDED_BY(mu_);
  base::Status provision_err_ GUARDED_BY(mu_);
  base::Status delete_err_ GUARDED_BY(mu_);
};

template <typename T>
cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

v1::PersistentVolumeClaim Claim(const std::string& uid, std::optional<std::string> cls) {
  v1::PersistentVolumeClaim c;
  c.ObjectMeta.Namespace = "default";
  c.ObjectMeta.Name = "data-" + uid;
  c.ObjectMeta.UID = uid;
  c.Spec.StorageClassName = cls;
  return c;
}

storage::StorageClass Class(const std::string& name, const std::string& provisioner) {
  storage::StorageClass s;
  s.ObjectMeta.Name = name;
  s.Provisioner = provisioner;
  return s;
}

constexpr char kName[] = "cvz.internal/test";

// A controller whose informer caches the test fills by hand (the factory
// never starts).
class Fixture {
 public:
  explicit Fixture(std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>(), ControllerOptions o = Fast())
      : api_(std::move(api)) {
    client::rest::Config cfg;
    cfg.Host = "http://127.0.0.1:1";
    cfg.QPS = -1;
    cs_ = *client::corvane::Clientset::NewForConfig(cfg);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, std::chrono::seconds(0));
    o.recorder = recorder_;
    recorder_->Attach(api_.get());
    c_ = ProvisionController::New(api_, *factory_, kName, plugin_, "v1.7.5", o);
    AddClass(Class("fast", kName));
    AddClass(Class("other", "cvz.internal/elsewhere"));
  }
  static ControllerOptions Fast() {
    ControllerOptions o;
    o.lease_duration = std::chrono::milliseconds(400);
    o.renew_deadline = std::chrono::milliseconds(300);
    o.retry_period = std::chrono::milliseconds(50);
    o.term_limit = std::chrono::seconds(1);
    o.create_retry_count = 2;
    o.create_retry_interval = std::chrono::milliseconds(1);
    return o;
  }
  void AddClass(const storage::StorageClass& s) {
    ASSERT_TRUE(factory_->Storage().V1().StorageClasses().Informer()->GetIndexer()->Update(Ref(s)).ok());
  }
  void AddClaim(const v1::PersistentVolumeClaim& c) {
    ASSERT_TRUE(factory_->Core().V1().PersistentVolumeClaims().Informer()->GetIndexer()->Update(Ref(c)).ok());
  }

  std::shared_ptr<FakeAPI> api_;
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakeProvisioner> plugin_ = std::make_shared<FakeProvisioner>();
  std::shared_ptr<ProvisionController> c_;
};

TEST(ProvisionControllerTest, ServerVersionsBelow1dot5) {
  struct Case {
    std::string text;
    bool before;
  } cases[] = {{"v1.7.5", false}, {"1.7.5", false}, {"v1.4.9", true}, {"1.5.0", false},
               {"1.5.0-alpha.1", true}, {"", true}, {"garbage", true}};
  for (const auto& c : cases) EXPECT_EQ(IsBefore1dot5(c.text), c.before) << c.text;
}

TEST(ProvisionControllerTest, WhichClaimsAreOurs) {
  Fixture f;
  struct Case {
    std::string name;
    v1::PersistentVolumeClaim claim;
    bool want;
  };
  auto annotated = [](v1::PersistentVolumeClaim c, std::string key, std::string value) {
    c.ObjectMeta.Annotations[key] = value;
    return c;
  };
  auto bound = Claim("b", "fast");
  bound.Spec.VolumeName = "pv";
  for (const auto& c : std::vector<Case>{
           {"class names us", Claim("a", "fast"), true},
           {"bound", bound, false},
           {"class names another provisioner", Claim("a", "other"), false},
           {"unknown class", Claim("a", "missing"), false},
           {"no class", Claim("a", std::nullopt), false},
           {"empty class annotation wins over the field", annotated(Claim("a", "fast"), kAnnStorageClass, ""), false},
           {"class annotation wins", annotated(Claim("a", "other"), kAnnStorageClass, "fast"), true},
           {"provisioned-by names us, no class", annotated(Claim("a", std::nullopt), kAnnProvisionedBy, kName), true},
           {"provisioned-by names another", annotated(Claim("a", "fast"), kAnnProvisionedBy, "x"), false},
       }) {
    EXPECT_EQ(f.c_->ShouldProvision(c.claim), c.want) << c.name;
  }
}

// A class name comes from a free-text annotation: the lines that quote it
// escape it, so a quote or a line end in it cannot forge or split a line.
TEST(ProvisionControllerTest, AClassNameIsQuotedWithEscapes) {
  Fixture f;
  base::testing::LogCapture log;
  auto c = Claim("q", std::nullopt);
  c.ObjectMeta.Annotations[kAnnStorageClass] = "odd \"one\"\nnext";
  EXPECT_FALSE(f.c_->ShouldProvision(c));
  EXPECT_TRUE(log.Has("Claim \"default/data-q\": StorageClass \"odd \\\"one\\\"\\nnext\" not found"))
      << ::testing::PrintToString(log.Lines());
}

TEST(ProvisionControllerTest, WhichVolumesAreDeleted) {
  Fixture f;
  ASSERT_FALSE(f.c_->is1dot4());  // "v1.7.5" is read as 1.7.5
  auto pv = [](std::string phase, std::string policy, std::optional<std::string> by) {
    v1::PersistentVolume v;
    v.Status.Phase = phase;
    v.Spec.PersistentVolumeReclaimPolicy = policy;
    if (by) v.ObjectMeta.Annotations[kAnnProvisionedBy] = *by;
    return v;
  };
  EXPECT_TRUE(f.c_->ShouldDelete(pv("Released", "Delete", kName)));
  EXPECT_FALSE(f.c_->ShouldDelete(pv("Failed", "Delete", kName)));
  EXPECT_FALSE(f.c_->ShouldDelete(pv("Bound", "Delete", kName)));
  EXPECT_FALSE(f.c_->ShouldDelete(pv("Released", "Retain", kName)));
  EXPECT_FALSE(f.c_->ShouldDelete(pv("Released", "Delete", "cvz.internal/other")));
  EXPECT_FALSE(f.c_->ShouldDelete(pv("Released", "Delete", std::nullopt)));
}

// Two provisioners answering one name race for one claim: the lease on the
// claim lets one of them make the volume, and the other, once it holds the
// lease, finds the volume there.
TEST(ProvisionControllerTest, TwoProvisionersMakeOneVolume) {
  auto api = std::make_shared<FakeAPI>();
  Fixture a(api), b(api);
  auto claim = Claim("race", "fast");
  api->PutClaim(claim);
  auto stored = api->GetClaim("default", claim.ObjectMeta.Name).first;
  a.AddClaim(stored);
  b.AddClaim(stored);
  std::jthread ta([&] { a.c_->AddClaim(stored); });
  std::jthread tb([&] { b.c_->AddClaim(stored); });
  ta.join();
  tb.join();
  a.c_->WaitForOperations();
  b.c_->WaitForOperations();
  EXPECT_EQ(api->creates(), 1);
  EXPECT_EQ(a.plugin_->provisions() + b.plugin_->provisions(), 1);
  auto pv = api->Volume("pvc-race");
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->ObjectMeta.Annotations.at(kAnnProvisionedBy), kName);
  EXPECT_EQ(pv->ObjectMeta.Annotations.at(kAnnStorageClass), "fast");
  ASSERT_TRUE(pv->Spec.ClaimRef);
  EXPECT_EQ(pv->Spec.ClaimRef->UID, "race");
  auto holder = le::resourcelock::DecodeRecord(
      api->GetClaim("default", claim.ObjectMeta.Name).first.ObjectMeta.Annotations.at(
          le::resourcelock::kLeaderElectionRecordAnnotationKey));
  ASSERT_TRUE(holder.ok());
  EXPECT_TRUE(holder->HolderIdentity == a.c_->identity() || holder->HolderIdentity == b.c_->identity());
}

// A lock operation watches the claim and its provisioning events: the
// claim bound or deleted, or a success event (from any controller), ends
// its election; here no controller can take the lease, so nothing else
// would. Its watches end with it.
TEST(ProvisionControllerTest, TheProvisioningWatchesEndTheElection) {
  Fixture f;
  f.api_->RefuseClaimUpdates();
  auto claim = Claim("w", "fast");
  f.api_->PutClaim(claim);
  auto stored = f.api_->GetClaim("default", claim.ObjectMeta.Name).first;
  f.AddClaim(stored);
  auto bound = stored;
  bound.Spec.VolumeName = "elsewhere";
  v1::Event succeeded;
  succeeded.ObjectMeta.Namespace = "default";
  succeeded.ObjectMeta.Name = "data-w.1";
  succeeded.InvolvedObject.Name = stored.ObjectMeta.Name;
  succeeded.Reason = "ProvisioningSucceeded";
  succeeded.Type = "Normal";
  const std::vector<std::function<void()>> endings = {
      [&] { f.api_->Emit("claim", watch::kModified, bound); },
      [&] { f.api_->Emit("claim", watch::kDeleted, stored); },
      [&] { f.api_->Emit("Normal ProvisioningSucceeded", watch::kAdded, succeeded); },
  };
  for (size_t i = 0; i < endings.size(); ++i) {
    SCOPED_TRACE(i);
    f.c_->AddClaim(stored);
    ASSERT_TRUE(f.api_->WaitOpenWatches(3));
    endings[i]();
    f.c_->WaitForOperations();
    EXPECT_EQ(f.api_->OpenWatches(), 0u);
    EXPECT_EQ(f.plugin_->provisions(), 0);
  }
}

// The leader's election ends with its provisioning's outcome, or at the end
// of its term when no outcome is heard; its lines are the provisioner's own.
TEST(ProvisionControllerTest, TheLeadersElectionEndsWithItsOutcome) {
  struct Case {
    std::string uid;
    base::Status provision;
    bool events_heard;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"f", base::Internal("disk full"), true,
       {"sucessfully acquired lease to provision for pvc default/data-f",
        "stopped trying to renew lease to provision for pvc default/data-f, task failed"}},
      {"s", base::OkStatus(), true,
       {"sucessfully acquired lease to provision for pvc default/data-s",
        "stopped trying to renew lease to provision for pvc default/data-s, task succeeded"}},
      {"t", base::OkStatus(), false,
       {"sucessfully acquired lease to provision for pvc default/data-t",
        "succesfully renewed lease to provision for pvc default/data-t",
        "stopped trying to renew lease to provision for pvc default/data-t, timeout reached"}},
  };
  const int verbosity = base::Verbosity();
  base::SetVerbosity(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    base::testing::LogCapture log;
    Fixture f;
    if (!c.events_heard) f.recorder_->Attach(nullptr);
    f.plugin_->Fail(c.provision, base::OkStatus());
    auto claim = Claim(c.uid, "fast");
    f.api_->PutClaim(claim);
    auto stored = f.api_->GetClaim("default", claim.ObjectMeta.Name).first;
    f.AddClaim(stored);
    f.c_->AddClaim(stored);
    f.c_->WaitForOperations();
    for (const auto& line : c.lines) EXPECT_TRUE(log.Has(line)) << line;
    EXPECT_EQ(f.plugin_->provisions(), 1);
    EXPECT_EQ(f.api_->OpenWatches(), 0u);
  }
  base::SetVerbosity(verbosity);
}

// A watch that cannot be opened is said, with the claim and the error, and
// the watches opened before it are stopped; the leader still provisions.
TEST(ProvisionControllerTest, AWatchThatCannotStartIsSaid) {
  for (const std::string kind : {"claim", "Warning ProvisioningFailed", "Normal ProvisioningSucceeded"}) {
    SCOPED_TRACE(kind);
    base::testing::LogCapture log;
    Fixture f;
    f.api_->RefuseWatch(kind, Error(base::Unavailable("watch refused")));
    auto claim = Claim("w", "fast");
    f.api_->PutClaim(claim);
    auto stored = f.api_->GetClaim("default", claim.ObjectMeta.Name).first;
    f.AddClaim(stored);
    f.c_->AddClaim(stored);
    f.c_->WaitForOperations();
    EXPECT_TRUE(log.Has("cannot start watcher for PVC default/data-w: watch refused"));
    EXPECT_EQ(f.api_->OpenWatches(), 0u);
    EXPECT_EQ(f.plugin_->provisions(), 1);
  }
}

// A create answered AlreadyExists means the volume is live: done, and its
// storage is never cleaned up.
TEST(ProvisionControllerTest, SavingFailuresAndCleanUp) {
  struct Case {
    std::string name;
    Error create_err;
    std::vector<std::string> deleted;
    std::string last_event;
  };
  for (const auto& c : std::vector<Case>{
           {"already exists", Error(apierrors::NewAlreadyExists({"", "persistentvolumes"}, "pvc-s")), {}, ""},
           {"refused", Error(base::Unavailable("down")), {"pvc-s", "pvc-s"} /* the first clean-up fails */,
            "Warning ProvisioningCleanupFailed Error cleaning provisioned volume for claim default/data-s: busy. "
            "Please delete manually."},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.api_->FailCreates(c.create_err);
    f.plugin_->Fail(base::OkStatus(), base::Internal("busy"));
    auto claim = Claim("s", "fast");
    f.api_->PutClaim(claim);
    f.AddClaim(claim);
    f.c_->AddClaim(claim);
    f.c_->WaitForOperations();
    EXPECT_EQ(f.plugin_->deleted(), c.deleted);
    auto events = f.recorder_->events();
    if (c.last_event.empty()) {
      EXPECT_TRUE(events.empty()) << events.front();
    } else {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), c.last_event);
    }
  }
}

// Storage is made only for a volume known to be absent, and removed after
// failed saves only while the volume is known to be absent: a volume that may
// be live keeps its storage.
TEST(ProvisionControllerTest, StorageIsKeptUnlessTheVolumeIsKnownAbsent) {
  {
    SCOPED_TRACE("a save whose answer was lost");
    Fixture f;
    f.api_->FailCreates(Error(base::Unavailable("timed out")));
    f.api_->LoseCreateAnswers();
    auto claim = Claim("l", "fast");
    f.api_->PutClaim(claim);
    f.AddClaim(claim);
    f.c_->AddClaim(claim);
    f.c_->WaitForOperations();
    EXPECT_EQ(f.plugin_->provisions(), 1);
    EXPECT_TRUE(f.plugin_->deleted().empty()) << f.plugin_->deleted().front();
    auto events = f.recorder_->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              "Warning ProvisioningFailed Error creating provisioned PV object for claim default/data-l: timed out. "
              "Deleting the volume.");
  }
  {
    SCOPED_TRACE("the volume cannot be read before provisioning");
    Fixture f;
    f.api_->FailVolumeGets(Error(base::Unavailable("down")));
    auto claim = Claim("g", "fast");
    f.api_->PutClaim(claim);
    f.AddClaim(claim);
    f.c_->AddClaim(claim);
    f.c_->WaitForOperations();
    EXPECT_EQ(f.plugin_->provisions(), 0);
    EXPECT_TRUE(f.recorder_->events().empty()) << f.recorder_->events().front();
  }
}

// Deletion reads the volume again and removes it only while it still is a
// released volume of ours.
TEST(ProvisionControllerTest, DeleteWorksOnTheFreshVolume) {
  Fixture f;
  v1::PersistentVolume pv;
  pv.ObjectMeta.Name = "pvc-x";
  pv.ObjectMeta.UID = "vu";
  pv.ObjectMeta.Annotations[kAnnProvisionedBy] = kName;
  pv.Spec.PersistentVolumeReclaimPolicy = "Delete";
  pv.Status.Phase = "Bound";
  f.api_->PutVolume(pv);
  auto released = pv;
  released.Status.Phase = "Released";
  f.c_->UpdateVolume(released);  // the server still says Bound
  f.c_->WaitForOperations();
  EXPECT_TRUE(f.plugin_->deleted().empty());
  EXPECT_TRUE(f.api_->Volume("pvc-x"));

  f.api_->PutVolume(released);
  f.c_->UpdateVolume(released);
  f.c_->WaitForOperations();
  EXPECT_EQ(f.plugin_->deleted(), std::vector<std::string>{"pvc-x"});
  EXPECT_FALSE(f.api_->Volume("pvc-x"));
}

// What the plug-in answers a deletion decides what is left: removed
// storage takes the volume object with it; a volume that is not the
// plug-in's keeps both, without an event; a failed removal keeps both and
// is told on the volume.
TEST(ProvisionControllerTest, DeletionOutcomes) {
  struct Case {
    std::string name;
    base::Status plugin;
    bool object_kept;
    std::vector<std::string> events;
  };
  for (const auto& c : std::vector<Case>{
           {"removed", base::OkStatus(), false, {}},
           {"not ours", IgnoredError("it was made elsewhere"), true, {}},
           {"failed", base::Internal("disk busy"), true, {"Warning VolumeFailedDelete disk busy"}},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.plugin_->Fail(base::OkStatus(), c.plugin);
    v1::PersistentVolume pv;
    pv.ObjectMeta.Name = "pvc-d";
    pv.ObjectMeta.UID = "vd";
    pv.ObjectMeta.Annotations[kAnnProvisionedBy] = kName;
    pv.Spec.PersistentVolumeReclaimPolicy = "Delete";
    pv.Status.Phase = "Released";
    f.api_->PutVolume(pv);
    f.c_->UpdateVolume(pv);
    f.c_->WaitForOperations();
    EXPECT_EQ(f.plugin_->deleted(), std::vector<std::string>{"pvc-d"});
    EXPECT_EQ(f.api_->Volume("pvc-d").has_value(), c.object_kept);
    EXPECT_EQ(f.recorder_->events(), c.events);
  }
}

// The controller's own recorder sends its events to the API server and
// nowhere else: the fault an event tells of is logged once, by the
// controller.
TEST(ProvisionControllerTest, EventsAreNotLoggedAgain) {
  base::testing::LogCapture log;
  auto api = std::make_shared<FakeAPI>();
  auto plugin = std::make_shared<FakeProvisioner>();
  plugin->Fail(base::OkStatus(), base::Internal("disk busy"));
  client::rest::Config cfg;
  cfg.Host = "http://127.0.0.1:1";
  cfg.QPS = -1;
  auto cs = *client::corvane::Clientset::NewForConfig(cfg);
  client::informers::SharedInformerFactory factory(cs, std::chrono::seconds(0));
  // No recorder and no clientset: the default recording, without a sink.
  auto c = ProvisionController::New(api, factory, kName, plugin, "v1.7.5", Fixture::Fast());

  v1::PersistentVolume pv;
  pv.ObjectMeta.Name = "pvc-busy";
  pv.ObjectMeta.UID = "vb";
  pv.ObjectMeta.Annotations[kAnnProvisionedBy] = kName;
  pv.Spec.PersistentVolumeReclaimPolicy = "Delete";
  pv.Status.Phase = "Released";
  api->PutVolume(pv);
  c->UpdateVolume(pv);
  c->WaitForOperations();
  ASSERT_EQ(plugin->deleted(), std::vector<std::string>{"pvc-busy"});
  EXPECT_TRUE(log.Has("Deletion of volume \"pvc-busy\" failed: disk busy"));
  // Its broadcaster's shutdown hands every recorded event to the watchers
  // before it returns.
  c.reset();
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("VolumeFailedDelete"), std::string::npos) << line;
}

// Failed attempts count per claim until the threshold, from which the claim
// is no longer tried; a successful attempt starts the count again.
TEST(ProvisionControllerTest, FailedAttemptsCountUntilTheThreshold) {
  ControllerOptions o = Fixture::Fast();
  o.failed_retry_threshold = 2;
  Fixture f(std::make_shared<FakeAPI>(), o);
  auto claim = Claim("n", "fast");
  f.api_->PutClaim(claim);
  auto round = [&](base::Status provision) {
    f.plugin_->Fail(provision, base::OkStatus());
    auto stored = f.api_->GetClaim("default", claim.ObjectMeta.Name).first;
    f.AddClaim(stored);
    f.c_->AddClaim(stored);
    f.c_->WaitForOperations();
    return f.c_->ShouldProvision(stored);
  };
  EXPECT_TRUE(round(base::Internal("disk full")));
  EXPECT_TRUE(round(base::OkStatus()));
  ASSERT_FALSE(f.api_->DeleteVolume("pvc-n"));  // gone again: the claim needs one more
  EXPECT_TRUE(round(base::Internal("disk full")));
  EXPECT_EQ(f.plugin_->provisions(), 3);
  base::testing::LogCapture log;
  EXPECT_FALSE(round(base::Internal("disk full")));
  EXPECT_TRUE(log.Has("Exceeded failedRetryThreshold threshold: 2, for claim \"default/data-n\", provisioner will "
                      "not attempt retries for this claim"));
  EXPECT_FALSE(round(base::OkStatus()));
  EXPECT_EQ(f.plugin_->provisions(), 4);
}

// A delivery that changes only the claim's lease (and so its version)
// schedules nothing; the same claim again (a resync) or any other change
// is looked at anew.
TEST(ProvisionControllerTest, AnUpdateOfTheLeaseAloneIsPassedOver) {
  auto leased = [](v1::PersistentVolumeClaim c) {
    c.ObjectMeta.Annotations[le::resourcelock::kLeaderElectionRecordAnnotationKey] = "{\"holderIdentity\":\"x\"}";
    c.ObjectMeta.ResourceVersion = "99";
    return c;
  };
  auto labelled = [](v1::PersistentVolumeClaim c) {
    c.ObjectMeta.Labels["tier"] = "db";
    return c;
  };
  struct Case {
    std::string name;
    std::function<v1::PersistentVolumeClaim(v1::PersistentVolumeClaim)> change;
    int provisions;
  };
  for (const auto& c : std::vector<Case>{
           {"resync", [](v1::PersistentVolumeClaim c) { return c; }, 1},
           {"lease alone", leased, 0},
           {"labels", labelled, 1},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto claim = Claim("l", "fast");
    f.api_->PutClaim(claim);
    auto stored = f.api_->GetClaim("default", claim.ObjectMeta.Name).first;
    f.AddClaim(stored);
    f.c_->UpdateClaim(stored, c.change(stored));
    f.c_->WaitForOperations();
    EXPECT_EQ(f.plugin_->provisions(), c.provisions);
  }
}

TEST(ClaimLockTest, RecordLivesInTheClaim) {
  auto api = std::make_shared<FakeAPI>();
  ProvisionPVCLock lock("default", "data", api, "me");
  EXPECT_EQ(lock.Describe(), "to provision for pvc default/data");
  EXPECT_EQ(lock.Update({}).Text(), "PVC not initialized, call get first");
  EXPECT_EQ(lock.Create({}).Text(), "create not allowed, PVC should already exist");
  EXPECT_TRUE(apierrors::IsNotFound(lock.Get().second));

  auto claim = Claim("u", "fast");
  claim.ObjectMeta.Name = "data";
  api->PutClaim(claim);
  auto [empty, err] = lock.Get();
  ASSERT_FALSE(err);
  EXPECT_EQ(empty, le::resourcelock::LeaderElectionRecord{});
  le::resourcelock::LeaderElectionRecord r;
  r.HolderIdentity = "me";
  r.LeaseDurationSeconds = 15;
  r.LeaderTransitions = 1;
  ASSERT_FALSE(lock.Update(r));
  EXPECT_EQ(lock.Get().first, r);

  // A second writer that read before the first wrote gets a conflict.
  ProvisionPVCLock other("default", "data", api, "other");
  ASSERT_FALSE(other.Get().second);
  ASSERT_FALSE(lock.Update(r));
  EXPECT_TRUE(apierrors::IsConflict(other.Update(r)));
}

// On a fake clock: a holder that keeps renewing keeps the claim; once it
// stops, the lease is taken a lease duration after its last change.
TEST(ClaimLockTest, ElectionHonoursTheLeaseOnAFakeClock) {
  using namespace std::chrono_literals;
  auto api = std::make_shared<FakeAPI>();
  auto claim = Claim("u", "fast");
  claim.ObjectMeta.Name = "data";
  le::resourcelock::LeaderElectionRecord held;
  held.HolderIdentity = "other";
  held.LeaseDurationSeconds = 15;
  held.LeaderTransitions = 3;
  claim.ObjectMeta.Annotations[le::resourcelock::kLeaderElectionRecordAnnotationKey] =
      *le::resourcelock::EncodeRecord(held);
  api->PutClaim(claim);

  base::clock::FakeClock clock;
  std::promise<void> started;
  le::LeaderElectionConfig c;
  c.Lock = std::make_shared<ProvisionPVCLock>("default", "data", api, "me");
  c.LeaseDuration = 15s;
  c.RenewDeadline = 10s;
  c.RetryPeriod = 2s;
  c.Clock = &clock;
  c.Callbacks.OnStartedLeading = [&](std::stop_token) { started.set_value(); };
  auto e = le::LeaderElector::New(std::move(c));
  ASSERT_TRUE(e.ok());
  std::stop_source stop;
  std::jthread run([&] { (*e)->Run(stop.get_token()); });

  // The other holder renews every 5 s for a minute.
  ProvisionPVCLock other("default", "data", api, "other");
  auto holder = [&] { return other.Get().first.HolderIdentity; };
  for (int i = 0; i < 12; ++i) {
    clock.BlockUntilWaiters(1);
    ASSERT_FALSE(other.Get().second);
    held.RenewTime = machinery::apis::meta::v1::Time::Unix(i + 1, 0);
    ASSERT_FALSE(other.Update(held));
    clock.Step(5s);
  }
  clock.BlockUntilWaiters(1);  // the elector has looked at the last renewal
  EXPECT_EQ(holder(), "other");
  // It stops: taken after 15 s of silence, not before.
  base::clock::Duration silent{};
  while (holder() != "me" && silent < 60s) {
    clock.Step(1s);
    silent += 1s;
    clock.BlockUntilWaiters(1);  // the elector sleeps again: its attempt is over
  }
  EXPECT_GE(silent, 15s);
  EXPECT_LT(silent, 60s);
  started.get_future().wait();  // and it leads
  auto r = other.Get().first;
  EXPECT_EQ(r.HolderIdentity, "me");
  EXPECT_EQ(r.LeaderTransitions, 4);
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::unicorv::provisioner
