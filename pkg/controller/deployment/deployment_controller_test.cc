#include "pkg/controller/deployment/deployment_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/testing/fake_recorder.h"

namespace unicorv::pkg::controller::deployment {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;
using machinery::util::intstr::IntOrString;

// The API server's side of the controller's writes: objects with resource
// versions, a stale write refused with a conflict.
class FakeAPI final : public DeploymentClient {
 public:
  std::pair<Deployment, Error> GetDeployment(const std::string& ns, const std::string& name) override {
    base::MutexLock l(mu_);
    auto it = deployments_.find(ns + "/" + name);
    if (it == deployments_.end()) return {{}, Error(apierrors::NewNotFound({"extensions", "deployments"}, name))};
    return {it->second, {}};
  }
  std::pair<Deployment, Error> UpdateDeploymentStatus(const Deployment& d) override {
    base::MutexLock l(mu_);
    auto& stored = deployments_[d.ObjectMeta.Namespace + "/" + d.ObjectMeta.Name];
    if (stored.ObjectMeta.ResourceVersion != d.ObjectMeta.ResourceVersion) {
      return {{}, Error(apierrors::NewConflict({"extensions", "deployments"}, d.ObjectMeta.Name,
                                               Error(base::Internal("stale resource version"))))};
    }
    stored = d;
    stored.ObjectMeta.ResourceVersion = std::to_string(++version_);
    ++status_writes_;
    std::string reason;
    for (const auto& c : d.Status.Conditions) {
      if (c.Type == util::kProgressing) reason = c.Reason;
    }
    progress_reasons_.push_back(reason);
    return {stored, {}};
  }
  std::pair<Deployment, Error> UpdateDeployment(const Deployment& d) override {
    base::MutexLock l(mu_);
    auto& stored = deployments_[d.ObjectMeta.Namespace + "/" + d.ObjectMeta.Name];
    if (stored.ObjectMeta.ResourceVersion != d.ObjectMeta.ResourceVersion) {
      return {{}, Error(apierrors::NewConflict({"extensions", "deployments"}, d.ObjectMeta.Name,
                                               Error(base::Internal("stale resource version"))))};
    }
    stored = d;
    stored.ObjectMeta.ResourceVersion = std::to_string(++version_);
    return {stored, {}};
  }
  std::pair<ReplicaSet, Error> CreateReplicaSet(const ReplicaSet& rs) override {
    base::MutexLock l(mu_);
    if (refuse_create_) return {{}, refuse_create_};
    auto key = rs.ObjectMeta.Namespace + "/" + rs.ObjectMeta.Name;
    if (sets_.count(key)) return {{}, Error(apierrors::NewAlreadyExists({"extensions", "replicasets"}, rs.ObjectMeta.Name))};
    ReplicaSet s = rs;
    s.ObjectMeta.UID = rs.ObjectMeta.Name + "-uid";
    s.ObjectMeta.ResourceVersion = std::to_string(++version_);
    s.ObjectMeta.CreationTimestamp = metav1::Time::Unix(1000 + version_, 0);
    s.ObjectMeta.Labels = rs.Spec.Template.ObjectMeta.Labels;  // the API's default
    sets_[key] = s;
    return {s, {}};
  }
  std::pair<ReplicaSet, Error> UpdateReplicaSet(const ReplicaSet& rs) override {
    base::MutexLock l(mu_);
    auto it = sets_.find(rs.ObjectMeta.Namespace + "/" + rs.ObjectMeta.Name);
    if (it != sets_.end() && it->second.ObjectMeta.ResourceVersion != rs.ObjectMeta.ResourceVersion) {
      return {{}, Error(apierrors::NewConflict({"extensions", "replicasets"}, rs.ObjectMeta.Name,
                                               Error(base::Internal("stale resource version"))))};
    }
    ReplicaSet s = rs;
    s.ObjectMeta.ResourceVersion = std::to_string(++version_);
    sets_[rs.ObjectMeta.Namespace + "/" + rs.ObjectMeta.Name] = s;
    return {s, {}};
  }
  Error DeleteReplicaSet(const std::string& ns, const std::string& name) override {
    base::MutexLock l(mu_);
    sets_.erase(ns + "/" + name);
    deleted_.push_back(name);
    return {};
  }
  Error PatchReplicaSet(const std::string&, const std::string&, const std::string&) override { return {}; }
  Error PatchPod(const std::string&, const std::string& name, const std::string& patch) override {
    base::MutexLock l(mu_);
    pod_patches_.push_back(name + " " + patch);
    return {};
  }
  // The "Progressing" reason of each status write ("" for none).
  std::vector<std::string> progress_reasons() {
    base::MutexLock l(mu_);
    return progress_reasons_;
  }
  void ClearProgressReasons() {
    base::MutexLock l(mu_);
    progress_reasons_.clear();
  }
  std::vector<std::string> pod_patches() {
    base::MutexLock l(mu_);
    return pod_patches_;
  }

  // Every later replica set creation fails with `err`.
  void RefuseCreates(Error err) {
    base::MutexLock l(mu_);
    refuse_create_ = std::move(err);
  }
  void PutDeployment(const Deployment& d) {
    base::MutexLock l(mu_);
    deployments_[d.ObjectMeta.Namespace + "/" + d.ObjectMeta.Name] = d;
  }
  void PutReplicaSet(const ReplicaSet& rs) {
    base::MutexLock l(mu_);
    sets_[rs.ObjectMeta.Namespace + "/" + rs.ObjectMeta.Name] = rs;
  }
  std::map<std::string, ReplicaSet> sets() {
    base::MutexLock l(mu_);
    return sets_;
  }
  Deployment deployment(const std::string& key) {
    base::MutexLock l(mu_);
    return deployments_[key];
  }
  std::vector<std::string> deleted() {
    base::MutexLock l(mu_);
    return deleted_;
  }

 private:
  base::Mutex mu_;
  int version_ GUARDED_BY(mu_) = 100;
  int status_writes_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Deployment> deployments_ GUARDED_BY(mu_);
  std::map<std::string, ReplicaSet> sets_ GUARDED_BY(mu_);
  std::vector<std::string> deleted_ GUARDED_BY(mu_);
  std::vector<std::string> pod_patches_ GUARDED_BY(mu_);
  std::vector<std::string> progress_reasons_ GUARDED_BY(mu_);
  Error refuse_create_ GUARDED_BY(mu_);
};

class Fixture {
 public:
  Fixture() {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, 0s);
    Options o;
    o.api = api_;
    o.clock = &clock_;
    o.recorder = recorder_;
    controller_ = DeploymentController::New(*factory_, cs_, o);
  }
  template <typename T>
  static cache::ObjectRef Ref(const T& o) {
    return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
  }
  // The deployment as stored, into the cache.
  void PutDeployment(Deployment d) {
    d.ObjectMeta.ResourceVersion = d.ObjectMeta.ResourceVersion.empty() ? "1" : d.ObjectMeta.ResourceVersion;
    api_->PutDeployment(d);
    ASSERT_TRUE(factory_->Extensions().V1beta1().Deployments().Informer()->GetIndexer()->Update(Ref(d)).ok());
  }
  // What the server stores now, into the caches; `status` fills in what the
  // replica set controller would report.
  void Observe(const std::function<void(ReplicaSet*)>& status = {}) {
    auto idx = factory_->Extensions().V1beta1().ReplicaSets().Informer()->GetIndexer();
    for (auto r : idx->List()) ASSERT_TRUE(idx->Delete(r).ok());
    for (auto [key, rs] : api_->sets()) {
      if (status) status(&rs);
      api_->PutReplicaSet(rs);
      ASSERT_TRUE(idx->Update(Ref(rs)).ok());
    }
    Deployment d = api_->deployment("ns/web");
    ASSERT_TRUE(factory_->Extensions().V1beta1().Deployments().Informer()->GetIndexer()->Update(Ref(d)).ok());
  }
  void PutPod(v1::Pod p) {
    ASSERT_TRUE(factory_->Core().V1().Pods().Informer()->GetIndexer()->Update(Ref(p)).ok());
  }
  // The replica sets by their templates' "version" label.
  std::map<std::string, ReplicaSet> ByVersion() {
    std::map<std::string, ReplicaSet> out;
    for (const auto& [k, rs] : api_->sets()) out[rs.Spec.Template.ObjectMeta.Labels.at("version")] = rs;
    return out;
  }

  base::clock::FakeClock clock_;
  std::shared_ptr<testing::FakeRecorder> recorder_ = std::make_shared<testing::FakeRecorder>();
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::shared_ptr<DeploymentController> controller_;
};

IntOrString Int(int32_t v) {
  IntOrString i;
  i.intVal = v;
  return i;
}

Deployment Web(int32_t replicas, std::string version, std::string strategy = util::kRollingUpdateStrategy) {
  Deployment d;
  d.ObjectMeta.Name = "web";
  d.ObjectMeta.Namespace = "ns";
  d.ObjectMeta.UID = "web-uid";
  d.ObjectMeta.Generation = 1;
  d.Spec.Replicas = replicas;
  d.Spec.Selector = metav1::LabelSelector{{{"app", "web"}}, {}};
  d.Spec.Template.ObjectMeta.Labels = {{"app", "web"}, {"version", std::move(version)}};
  d.Spec.Strategy.Type = std::move(strategy);
  if (d.Spec.Strategy.Type == util::kRollingUpdateStrategy) {
    d.Spec.Strategy.RollingUpdate.emplace();
    d.Spec.Strategy.RollingUpdate->MaxSurge = Int(1);
    d.Spec.Strategy.RollingUpdate->MaxUnavailable = Int(0);
  }
  d.Spec.ProgressDeadlineSeconds = 600;
  return d;
}

void Available(ReplicaSet* rs) {
  int32_t n = rs->Spec.Replicas.value_or(1);
  rs->Status.Replicas = rs->Status.ReadyReplicas = rs->Status.AvailableReplicas = n;
  rs->Status.ObservedGeneration = rs->ObjectMeta.Generation;
}
void Unavailable(ReplicaSet* rs) {
  rs->Status.Replicas = rs->Spec.Replicas.value_or(1);
  rs->Status.ReadyReplicas = rs->Status.AvailableReplicas = 0;
}

TEST(DeploymentController, NewDeploymentGetsItsHashedReplicaSet) {
  Fixture f;
  f.PutDeployment(Web(3, "1"));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  auto sets = f.api_->sets();
  ASSERT_EQ(sets.size(), 1u);
  const ReplicaSet& rs = sets.begin()->second;
  std::string hash = rs.Spec.Template.ObjectMeta.Labels.at(util::kPodTemplateHashLabel);
  EXPECT_EQ(rs.ObjectMeta.Name, "web-" + hash);
  EXPECT_EQ(rs.Spec.Selector->MatchLabels.at(util::kPodTemplateHashLabel), hash);
  EXPECT_EQ(rs.Spec.Replicas, 3);
  ASSERT_EQ(rs.ObjectMeta.OwnerReferences.size(), 1u);
  EXPECT_EQ(rs.ObjectMeta.OwnerReferences[0],
            (metav1::OwnerReference{"extensions/v1beta1", "Deployment", "web", "web-uid", true, true}));
  EXPECT_EQ(rs.ObjectMeta.Annotations.at(util::kRevisionAnnotation), "1");
  // Two status writes in one sync (the revision, then the rollout status):
  // the second goes on from what the first stored, so no conflict.
  auto d = f.api_->deployment("ns/web");
  EXPECT_EQ(d.ObjectMeta.Annotations.at(util::kRevisionAnnotation), "1");
  EXPECT_EQ(util::GetDeploymentCondition(d.Status, util::kProgressing)->Reason, util::kNewReplicaSetReason);

  // The pods become available: the rollout is complete.
  f.Observe(Available);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  d = f.api_->deployment("ns/web");
  EXPECT_EQ(d.Status.AvailableReplicas, 3);
  EXPECT_EQ(d.Status.UpdatedReplicas, 3);
  EXPECT_EQ(util::GetDeploymentCondition(d.Status, util::kProgressing)->Reason, util::kNewRSAvailableReason);
  EXPECT_EQ(util::GetDeploymentCondition(d.Status, util::kAvailable)->Status, "True");
}

// A new replica set the server refuses: a warning event says why, under a
// progress deadline the "Progressing" condition does too, and the sync fails
// so the key is retried.
TEST(DeploymentController, ARefusedNewReplicaSetIsReportedAndFailsTheSync) {
  for (bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "with a progress deadline" : "without one");
    Fixture f;
    Deployment d = Web(2, "1");
    if (!deadline) d.Spec.ProgressDeadlineSeconds.reset();
    f.api_->RefuseCreates(Error(apierrors::NewForbidden({"extensions", "replicasets"}, "",
                                                        Error(base::Internal("quota exceeded")))));
    f.PutDeployment(d);
    Error err = f.controller_->Sync("ns/web");
    ASSERT_TRUE(err);
    EXPECT_TRUE(f.api_->sets().empty());
    const std::string name = "web-" + std::to_string(ComputeHash(d.Spec.Template, std::nullopt));
    const std::string msg = "Failed to create new replica set \"" + name + "\": " + err.Text();
    EXPECT_EQ(f.recorder_->events(), std::vector<std::string>{"Warning ReplicaSetCreateError " + msg});
    auto cond = util::GetDeploymentCondition(f.api_->deployment("ns/web").Status, util::kProgressing);
    if (!deadline) {
      EXPECT_FALSE(cond);
      continue;
    }
    ASSERT_TRUE(cond);
    EXPECT_EQ(cond->Status, "False");
    EXPECT_EQ(cond->Reason, util::kFailedRSCreateReason);
    EXPECT_EQ(cond->Message, msg);
  }
}

TEST(DeploymentController, SettingsCopiedToTheNewReplicaSetAreWrittenOnce) {
  Fixture f;
  f.PutDeployment(Web(3, "1"));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  f.Observe(Available);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));

  // The same template with a new minimum ready time and a new annotation:
  // both go to the replica set in the same sync, without a conflict from
  // a second write of the cached copy.
  Deployment d = f.api_->deployment("ns/web");
  d.ObjectMeta.Generation = 2;
  d.Spec.MinReadySeconds = 5;
  d.ObjectMeta.Annotations["team"] = "blue";
  f.PutDeployment(d);
  Error err = f.controller_->Sync("ns/web");
  ASSERT_FALSE(err) << err.Text();
  auto rs = f.ByVersion().at("1");
  EXPECT_EQ(rs.Spec.MinReadySeconds, 5);
  EXPECT_EQ(rs.ObjectMeta.Annotations.at("team"), "blue");
  EXPECT_EQ(f.api_->sets().size(), 1u);
}

TEST(DeploymentController, RollingUpdateKeepsWithinSurgeAndUnavailability) {
  Fixture f;
  f.PutDeployment(Web(3, "1"));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  f.Observe(Available);
  const std::string old_name = f.ByVersion().at("1").ObjectMeta.Name;
  base::testing::ScopedVerbosity v4(4);
  base::testing::LogCapture log;
  f.PutDeployment(Web(3, "2"));

  // Every step: at most 3 + 1 replicas wanted, never fewer than 3 available.
  auto check = [&](const char* when) {
    int32_t wanted = 0, available = 0;
    for (const auto& [k, rs] : f.api_->sets()) {
      wanted += rs.Spec.Replicas.value_or(1);
      available += std::min(rs.Status.AvailableReplicas, rs.Spec.Replicas.value_or(1));
    }
    EXPECT_LE(wanted, 4) << when;
    EXPECT_GE(available, 3) << when;
  };
  // Pods of a grown set come up unavailable; those of a shrunk set go.
  auto pods_starting = [](ReplicaSet* rs) {
    int32_t n = rs->Spec.Replicas.value_or(1);
    rs->Status.Replicas = n;
    rs->Status.ReadyReplicas = rs->Status.AvailableReplicas = std::min(rs->Status.AvailableReplicas, n);
  };
  for (int step = 0; step < 12; ++step) {
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    check("after a sync");
    f.Observe(pods_starting);
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    check("while new pods start");
    f.Observe(Available);
  }
  auto by = f.ByVersion();
  EXPECT_EQ(by.at("1").Spec.Replicas, 0);
  EXPECT_EQ(by.at("2").Spec.Replicas, 3);
  EXPECT_EQ(by.at("2").ObjectMeta.Annotations.at(util::kRevisionAnnotation), "2");
  EXPECT_EQ(f.api_->deployment("ns/web").ObjectMeta.Annotations.at(util::kRevisionAnnotation), "2");
  EXPECT_TRUE(log.Has("Found 3 available pods in old RS ns/" + old_name));
}

// 10 wanted, 3 more allowed, 2 fewer allowed: the new set starts at 3 with
// none of its pods available, so the old set may lose 13 - 8 - 3 = 2 in the
// switch's sync, its unhealthy replicas first, never more than it has.
TEST(DeploymentController, OldReplicasGoWithinTheAvailabilityFloor) {
  struct Case {
    const char* name;
    int32_t old_available;  // of the old set's 10
    int32_t want_old;       // its replicas after the switch
    const char* cleaned;    // the log line's counts, "" for no line
    const char* scaled;
  };
  const Case cases[] = {
      {"all healthy: scaled down to the floor", 10, 8, "0", "2"},
      {"one unhealthy: it goes first, then one healthy", 9, 8, "1", "1"},
      {"half unhealthy: only unhealthy ones go, and only 2", 5, 8, "2", "0"},
      // The clean-up refuses a count that would grow the set; nothing is
      // scaled, and the sync still ends well and writes the status.
      {"more available than wanted", 11, 10, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto web = [](std::string version) {
      Deployment d = Web(10, std::move(version));
      d.Spec.Strategy.RollingUpdate->MaxSurge = Int(3);
      d.Spec.Strategy.RollingUpdate->MaxUnavailable = Int(2);
      return d;
    };
    f.PutDeployment(web("1"));
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    f.Observe([&](ReplicaSet* rs) {
      Available(rs);
      rs->Status.AvailableReplicas = c.old_available;
    });
    base::testing::ScopedVerbosity v4(4);
    base::testing::LogCapture log;
    const size_t writes = f.api_->progress_reasons().size();
    f.PutDeployment(web("2"));
    Error err = f.controller_->Sync("ns/web");
    ASSERT_FALSE(err) << err.Text();
    auto by = f.ByVersion();
    EXPECT_EQ(by.at("2").Spec.Replicas, 3);
    EXPECT_EQ(by.at("1").Spec.Replicas, c.want_old);
    EXPECT_GT(f.api_->progress_reasons().size(), writes);
    if (*c.cleaned) {
      EXPECT_TRUE(log.Has(std::string("Cleaned up unhealthy replicas from old RSes by ") + c.cleaned));
      EXPECT_TRUE(log.Has(std::string("Scaled down old RSes of deployment web by ") + c.scaled));
    } else {
      EXPECT_FALSE(log.Has("Cleaned up unhealthy replicas from old RSes"));
    }
  }
}

// Old sets are emptied oldest first, sets made at one time in name order.
TEST(DeploymentController, OldestOldReplicaSetsGoFirst) {
  for (bool same_time : {false, true}) {
    SCOPED_TRACE(same_time ? "made at one time" : "made one after the other");
    Fixture f;
    auto web = [](std::string version, int32_t surge, int32_t unavailable) {
      Deployment d = Web(4, std::move(version));
      d.Spec.Strategy.RollingUpdate->MaxSurge = Int(surge);
      d.Spec.Strategy.RollingUpdate->MaxUnavailable = Int(unavailable);
      return d;
    };
    // Two old sets of 4, all available: v1, then v2 at once in full.
    f.PutDeployment(web("1", 4, 0));
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    f.Observe(Available);
    f.PutDeployment(web("2", 4, 0));
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    f.Observe([&](ReplicaSet* rs) {
      Available(rs);
      if (same_time) rs->ObjectMeta.CreationTimestamp = metav1::Time::Unix(5000, 0);
    });
    auto before = f.ByVersion();
    ASSERT_EQ(before.at("1").Spec.Replicas, 4);
    ASSERT_EQ(before.at("2").Spec.Replicas, 4);
    std::string first = "1", second = "2";
    if (same_time && before.at("2").ObjectMeta.Name < before.at("1").ObjectMeta.Name) std::swap(first, second);

    // v3 may not grow (no surge room); 8 available, 2 must stay: 6 go.
    f.PutDeployment(web("3", 0, 2));
    Error err = f.controller_->Sync("ns/web");
    ASSERT_FALSE(err) << err.Text();
    auto by = f.ByVersion();
    EXPECT_EQ(by.at("3").Spec.Replicas, 0);
    EXPECT_EQ(by.at(first).Spec.Replicas, 0);
    EXPECT_EQ(by.at(second).Spec.Replicas, 2);
  }
}

TEST(DeploymentController, RecreateWaitsUntilNoOldPodIsLeft) {
  Fixture f;
  f.PutDeployment(Web(2, "1", util::kRecreateStrategy));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  f.Observe(Available);
  auto old_rs = f.ByVersion().at("1");
  f.PutDeployment(Web(2, "2", util::kRecreateStrategy));

  ASSERT_FALSE(f.controller_->Sync("ns/web"));  // old scaled to zero first
  EXPECT_EQ(f.ByVersion().at("1").Spec.Replicas, 0);
  EXPECT_EQ(f.api_->sets().size(), 1u);

  // Its pods are gone from the status but one is still in the cache.
  f.Observe([](ReplicaSet* rs) { rs->Status = {}; });
  v1::Pod pod;
  pod.ObjectMeta.Name = "old-pod";
  pod.ObjectMeta.Namespace = "ns";
  pod.ObjectMeta.Labels = old_rs.Spec.Template.ObjectMeta.Labels;
  pod.ObjectMeta.OwnerReferences = {{"extensions/v1beta1", "ReplicaSet", old_rs.ObjectMeta.Name, old_rs.ObjectMeta.UID, true, true}};
  pod.Status.Phase = "Running";
  f.PutPod(pod);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_EQ(f.api_->sets().size(), 1u);  // no new replica set while it runs
  f.Observe([](ReplicaSet* rs) { rs->Status = {}; });

  pod.Status.Phase = "Succeeded";  // finished, but still there: still waits
  f.PutPod(pod);
  f.Observe([](ReplicaSet* rs) { rs->Status = {}; });
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_EQ(f.api_->sets().size(), 1u);

  ASSERT_TRUE(f.factory_->Core().V1().Pods().Informer()->GetIndexer()->Delete(Fixture::Ref(pod)).ok());
  f.Observe([](ReplicaSet* rs) { rs->Status = {}; });
  Error err = f.controller_->Sync("ns/web");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.ByVersion().at("2").Spec.Replicas, 2);
}

TEST(DeploymentController, ScalesAndCleansUpHistory) {
  Fixture f;
  Deployment d = Web(3, "1");
  d.Spec.RevisionHistoryLimit = 0;
  f.PutDeployment(d);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  f.Observe(Available);
  d.Spec.Replicas = 5;
  d.ObjectMeta.ResourceVersion = f.api_->deployment("ns/web").ObjectMeta.ResourceVersion;
  f.PutDeployment(d);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_EQ(f.ByVersion().at("1").Spec.Replicas, 5);

  // A new template: once the old set is empty, the history limit of 0
  // removes it.
  for (int step = 0; step < 12 && f.api_->deleted().empty(); ++step) {
    f.Observe(Available);
    Deployment cur = Web(5, "2");
    cur.Spec.RevisionHistoryLimit = 0;
    cur.ObjectMeta.ResourceVersion = f.api_->deployment("ns/web").ObjectMeta.ResourceVersion;
    f.PutDeployment(cur);
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
  }
  ASSERT_EQ(f.api_->deleted().size(), 1u);
  EXPECT_EQ(f.api_->sets().size(), 1u);
  EXPECT_EQ(f.ByVersion().count("2"), 1u);
}

// A labelled replica set of the deployment "web", as stored, annotated with
// 10 desired replicas and the given maximum.
void PutSet(Fixture& f, const std::string& version, int32_t replicas, int64_t created, const std::string& revision,
            const std::string& max) {
  ReplicaSet rs;
  rs.ObjectMeta.Name = "web-" + version;
  rs.ObjectMeta.Namespace = "ns";
  rs.ObjectMeta.UID = rs.ObjectMeta.Name + "-uid";
  rs.ObjectMeta.ResourceVersion = "1";
  rs.ObjectMeta.CreationTimestamp = metav1::Time::Unix(created, 0);
  rs.ObjectMeta.OwnerReferences = {{"extensions/v1beta1", "Deployment", "web", "web-uid", true, true}};
  rs.ObjectMeta.Annotations = {{util::kRevisionAnnotation, revision},
                               {util::kDesiredReplicasAnnotation, "10"},
                               {util::kMaxReplicasAnnotation, max}};
  rs.Spec.Replicas = replicas;
  rs.Spec.Template = Web(10, version).Spec.Template;
  rs.Spec.Template.ObjectMeta.Labels[util::kPodTemplateHashLabel] = "h" + version;
  rs.ObjectMeta.Labels = rs.Spec.Template.ObjectMeta.Labels;
  rs.Spec.Selector = metav1::LabelSelector{{{"app", "web"}, {util::kPodTemplateHashLabel, "h" + version}}, {}};
  f.api_->PutReplicaSet(rs);
}

// Three old replica sets, scaled down and observed, under a history limit:
// the oldest beyond the limit go; a negative limit (which the API refuses)
// keeps them all rather than reading as 0.
TEST(DeploymentController, HistoryLimitRemovesOnlyTheOldestBeyondIt) {
  struct Case {
    int32_t limit;
    std::vector<std::string> deleted;
  };
  for (const Case& c : std::vector<Case>{{-1, {}}, {0, {"web-1", "web-2", "web-3"}}, {1, {"web-1", "web-2"}}}) {
    SCOPED_TRACE(c.limit);
    Fixture f;
    for (int v = 1; v <= 3; ++v) PutSet(f, std::to_string(v), 0, 1000 + v, std::to_string(v), "10");
    Deployment d = Web(2, "4");
    d.Spec.RevisionHistoryLimit = c.limit;
    f.PutDeployment(d);
    f.Observe(Available);
    Error err = f.controller_->Sync("ns/web");
    ASSERT_FALSE(err) << err.Text();
    auto deleted = f.api_->deleted();
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, c.deleted);
  }
}

// A new replica set above the deployment's size (its desired-size
// annotation already says so, so this is no scaling event) is brought down
// to that size first; the old set is left for a later sync.
TEST(DeploymentController, ANewReplicaSetAboveTheSizeIsScaledDownFirst) {
  Fixture f;
  PutSet(f, "1", 4, 500, "1", "13");
  PutSet(f, "2", 13, 600, "2", "13");
  f.PutDeployment(Web(10, "2"));
  f.Observe(Available);
  Error err = f.controller_->Sync("ns/web");
  ASSERT_FALSE(err) << err.Text();
  auto sets = f.ByVersion();
  EXPECT_EQ(sets.at("2").Spec.Replicas, 10);
  EXPECT_EQ(sets.at("1").Spec.Replicas, 4);
}

// A paused rolling deployment whose size changes while two replica sets
// are active shares the change by the sets' sizes against the size they
// were annotated with: 8 and 5 of a maximum of 13 grow to 14 and 9 when 20
// with a surge of 3 are wanted (allowed 23), and shrink to 5 and 3 when 5
// are (allowed 8); the larger set goes first either way. Between sets of
// one size the newer goes first: it alone gets a single added replica.
TEST(DeploymentController, PausedScalingIsProportionalToTheActiveSets) {
  Fixture f;
  Deployment d = Web(10, "2");
  d.Spec.Strategy.RollingUpdate->MaxSurge = Int(3);
  d.Spec.Paused = true;
  PutSet(f, "1", 8, 500, "1", "13");
  PutSet(f, "2", 5, 600, "2", "13");
  f.PutDeployment(d);
  struct Step {
    int32_t replicas, old_size, new_size;
    std::string max;
  };
  for (const Step& step : {Step{20, 14, 9, "23"}, Step{5, 5, 3, "8"}}) {
    f.Observe();
    Deployment cur = f.api_->deployment("ns/web");
    cur.Spec.Replicas = step.replicas;
    f.PutDeployment(cur);
    ASSERT_FALSE(f.controller_->Sync("ns/web")) << step.replicas;
    auto sets = f.ByVersion();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets.at("1").Spec.Replicas, step.old_size) << step.replicas;
    EXPECT_EQ(sets.at("2").Spec.Replicas, step.new_size) << step.replicas;
    for (const auto& [version, rs] : sets) {
      EXPECT_EQ(rs.ObjectMeta.Annotations.at(util::kDesiredReplicasAnnotation), std::to_string(step.replicas));
      EXPECT_EQ(rs.ObjectMeta.Annotations.at(util::kMaxReplicasAnnotation), step.max) << version;
    }
  }

  Fixture g;
  Deployment tie = Web(5, "2");
  tie.Spec.Strategy.RollingUpdate->MaxSurge = Int(0);
  tie.Spec.Paused = true;
  PutSet(g, "1", 2, 500, "1", "4");
  PutSet(g, "2", 2, 600, "2", "4");
  g.PutDeployment(tie);
  g.Observe();
  ASSERT_FALSE(g.controller_->Sync("ns/web"));
  EXPECT_EQ(g.ByVersion().at("1").Spec.Replicas, 2);
  EXPECT_EQ(g.ByVersion().at("2").Spec.Replicas, 3);
}

// A paused deployment whose new replica set already carries it all: the
// active old sets go to 0, newest first. A Recreate deployment is not
// spread over its active sets at all.
TEST(DeploymentController, PausedScalingEmptiesOldSetsBehindASaturatedNewOne) {
  struct Case {
    const char* name;
    std::string strategy;
    int32_t new_size;  // the new set "2"; the old sets "0" and "1" hold 2 and 3
    std::map<std::string, int32_t> want;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"saturated", util::kRollingUpdateStrategy, 10, {{"0", 0}, {"1", 0}, {"2", 10}},
       {"Normal ScalingReplicaSet Scaled down replica set web-1 to 0",
        "Normal ScalingReplicaSet Scaled down replica set web-0 to 0"}},
      {"recreate", util::kRecreateStrategy, 4, {{"0", 2}, {"1", 3}, {"2", 4}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Deployment d = Web(10, "2", c.strategy);
    d.Spec.Paused = true;
    PutSet(f, "0", 2, 400, "1", "11");
    PutSet(f, "1", 3, 500, "2", "11");
    PutSet(f, "2", c.new_size, 600, "3", "11");
    f.PutDeployment(d);
    f.Observe(Available);
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    std::map<std::string, int32_t> sizes;
    for (const auto& [version, rs] : f.ByVersion()) sizes[version] = rs.Spec.Replicas.value_or(1);
    EXPECT_EQ(sizes, c.want);
    std::vector<std::string> scaled;
    for (const auto& e : f.recorder_->events()) {
      if (e.find("ScalingReplicaSet") != std::string::npos) scaled.push_back(e);
    }
    EXPECT_EQ(scaled, c.events);
  }
}

TEST(DeploymentController, RollbackToTheRevisionBefore) {
  Fixture f;
  f.PutDeployment(Web(2, "1"));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  f.Observe(Available);
  Deployment d = Web(2, "2");
  d.ObjectMeta.ResourceVersion = f.api_->deployment("ns/web").ObjectMeta.ResourceVersion;
  f.PutDeployment(d);
  for (int step = 0; step < 8; ++step) {
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    f.Observe(Available);
  }
  ASSERT_EQ(f.ByVersion().at("2").Spec.Replicas, 2);

  // Revision 0: the one before the current, here 1.
  d = f.api_->deployment("ns/web");
  d.Spec.RollbackTo.emplace();
  f.PutDeployment(d);
  {
    base::testing::ScopedVerbosity v(4);
    base::testing::LogCapture log;
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    // The template spec rolled back to, in the field form.
    auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Rolling back deployment \"web\" to template spec {Volumes:[] InitContainers:[] Containers:[] RestartPolicy: TerminationGracePeriodSeconds:<nil> ");
    })) << ::testing::PrintToString(lines);
  }
  d = f.api_->deployment("ns/web");
  EXPECT_FALSE(d.Spec.RollbackTo);
  EXPECT_EQ(d.Spec.Template.ObjectMeta.Labels.at("version"), "1");
  EXPECT_EQ(d.Spec.Template.ObjectMeta.Labels.count(util::kPodTemplateHashLabel), 0u);

  // The next syncs roll revision 1's replica set out again, as revision 3.
  for (int step = 0; step < 8; ++step) {
    f.Observe(Available);
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
  }
  auto by = f.ByVersion();
  EXPECT_EQ(by.at("1").Spec.Replicas, 2);
  EXPECT_EQ(by.at("2").Spec.Replicas, 0);
  EXPECT_EQ(by.at("1").ObjectMeta.Annotations.at(util::kRevisionAnnotation), "3");
  EXPECT_EQ(by.at("1").ObjectMeta.Annotations.at(util::kRevisionHistoryAnnotation), "1");

  auto roll_back_to = [&f](int64_t revision) {
    Deployment asked = f.api_->deployment("ns/web");
    asked.Spec.RollbackTo.emplace();
    asked.Spec.RollbackTo->Revision = revision;
    f.PutDeployment(asked);
    return f.controller_->Sync("ns/web");
  };
  // A revision nobody carries: the request is cleared, nothing else changes.
  ASSERT_FALSE(roll_back_to(42));
  EXPECT_FALSE(f.api_->deployment("ns/web").Spec.RollbackTo);
  EXPECT_EQ(f.api_->deployment("ns/web").Spec.Template.ObjectMeta.Labels.at("version"), "1");

  // The current revision: its template is the deployment's, so a warning
  // and the request cleared, but no rollback reported.
  ASSERT_FALSE(roll_back_to(3));
  EXPECT_FALSE(f.api_->deployment("ns/web").Spec.RollbackTo);
  std::vector<std::string> rollbacks;
  for (const auto& e : f.recorder_->events()) {
    if (e.find("Rollback") != std::string::npos) rollbacks.push_back(e);
  }
  EXPECT_EQ(rollbacks, (std::vector<std::string>{
                           "Normal DeploymentRollback Rolled back deployment \"web\" to revision 1",
                           "Warning DeploymentRollbackRevisionNotFound Unable to find the revision to rollback to.",
                           "Warning DeploymentRollbackTemplateUnchanged The rollback revision contains the same "
                           "template as current deployment \"web\"",
                       }));
}

// With one revision there is none before it: the request is dropped with a
// warning and the template stays.
TEST(DeploymentController, RollbackWithoutAnEarlierRevision) {
  Fixture f;
  f.PutDeployment(Web(2, "1"));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  f.Observe(Available);
  Deployment d = f.api_->deployment("ns/web");
  d.Spec.RollbackTo.emplace();
  f.PutDeployment(d);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  d = f.api_->deployment("ns/web");
  EXPECT_FALSE(d.Spec.RollbackTo);
  EXPECT_EQ(d.Spec.Template.ObjectMeta.Labels.at("version"), "1");
  std::vector<std::string> rollbacks;
  for (const auto& e : f.recorder_->events()) {
    if (e.find("Rollback") != std::string::npos) rollbacks.push_back(e);
  }
  EXPECT_EQ(rollbacks,
            std::vector<std::string>{"Warning DeploymentRollbackRevisionNotFound Unable to find last revision."});
}

TEST(DeploymentController, NoProgressPastTheDeadlineIsReported) {
  Fixture f;
  Deployment d = Web(2, "1");
  d.Spec.ProgressDeadlineSeconds = 10;
  f.PutDeployment(d);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  f.Observe([](ReplicaSet* rs) {
    Unavailable(rs);
    rs->Status.Conditions.push_back({"ReplicaFailure", "True", metav1::Time::Unix(5, 0), "FailedCreate", "quota"});
  });
  ASSERT_FALSE(f.controller_->Sync("ns/web"));  // progress: replicas appeared
  auto st = f.api_->deployment("ns/web").Status;
  EXPECT_EQ(util::GetDeploymentCondition(st, util::kProgressing)->Reason, util::kReplicaSetUpdatedReason);
  EXPECT_EQ(util::GetDeploymentCondition(st, util::kReplicaFailure)->Message, "quota");

  f.Observe([](ReplicaSet* rs) {
    Unavailable(rs);
    rs->Status.Conditions.clear();  // the failure is gone
  });
  f.clock_.SetTime(base::clock::Time(std::chrono::hours(24 * 365 * 100)));  // far past the deadline
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  st = f.api_->deployment("ns/web").Status;
  auto c = util::GetDeploymentCondition(st, util::kProgressing);
  EXPECT_EQ(c->Status, "False");
  EXPECT_EQ(c->Reason, util::kTimedOutReason);
  EXPECT_FALSE(util::GetDeploymentCondition(st, util::kReplicaFailure));
}

// The status of the sync that scales the old sets to zero is made from the
// sets as that sync found them: what the deployment still lacks of its
// desired count, not of the counts just written.
TEST(DeploymentController, RecreateScaleDownStatusCountsTheSetsAsFound) {
  struct Case {
    const char* name;
    int32_t available;  // of the old set's 2
    int32_t unavailable;
  };
  for (const Case& c : std::vector<Case>{{"one of two available", 1, 1}, {"none available", 0, 2}, {"all available", 2, 0}}) {
    Fixture f;
    f.PutDeployment(Web(2, "1", util::kRecreateStrategy));
    ASSERT_FALSE(f.controller_->Sync("ns/web")) << c.name;
    f.Observe([&](ReplicaSet* rs) {
      Available(rs);
      rs->Status.ReadyReplicas = rs->Status.AvailableReplicas = c.available;
    });
    f.PutDeployment(Web(2, "2", util::kRecreateStrategy));
    ASSERT_FALSE(f.controller_->Sync("ns/web")) << c.name;
    ASSERT_EQ(f.ByVersion().at("1").Spec.Replicas, 0) << c.name;
    const auto status = f.api_->deployment("ns/web").Status;
    EXPECT_EQ(status.AvailableReplicas, c.available) << c.name;
    EXPECT_EQ(status.UnavailableReplicas, c.unavailable) << c.name;
  }
}

TEST(DeploymentController, WithoutANewReplicaSetTheMessagesNameTheDeployment) {
  Fixture f;
  f.PutDeployment(Web(2, "1", util::kRecreateStrategy));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  f.Observe(Available);
  f.PutDeployment(Web(2, "2", util::kRecreateStrategy));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));  // the old set scaled to zero
  auto progressing = [&] { return util::GetDeploymentCondition(f.api_->deployment("ns/web").Status, util::kProgressing); };
  ASSERT_TRUE(progressing());
  EXPECT_EQ(progressing()->Message, "Deployment \"web\" is progressing.");

  // Its pods are still going: no new replica set, and no progress either.
  f.Observe([](ReplicaSet* rs) { rs->Status.Replicas = 2; });
  f.clock_.SetTime(base::clock::Time(std::chrono::hours(24 * 365 * 100)));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_EQ(f.api_->sets().size(), 1u);
  ASSERT_TRUE(progressing());
  EXPECT_EQ(progressing()->Reason, util::kTimedOutReason);
  EXPECT_EQ(progressing()->Message, "Deployment \"web\" has timed out progressing.");
}

// A rollout once complete is not looked at again while every replica is of
// the new set, also while it is scaled up; without a deadline there is no
// "Progressing" condition and no re-check at all.
TEST(DeploymentController, ACompleteRolloutStaysCompleteAndNoDeadlineMeansNoProgress) {
  Fixture f;
  f.PutDeployment(Web(3, "1"));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  f.Observe(Available);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  auto progressing = [&] { return util::GetDeploymentCondition(f.api_->deployment("ns/web").Status, util::kProgressing); };
  const auto complete = *progressing();
  ASSERT_EQ(complete.Reason, util::kNewRSAvailableReason);

  Deployment d = f.api_->deployment("ns/web");
  d.Spec.Replicas = 5;
  d.ObjectMeta.Generation = 2;
  f.PutDeployment(d);
  f.clock_.Step(10s);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));  // scaled to 5
  f.Observe([](ReplicaSet* rs) {
    rs->Status.Replicas = 5;
    rs->Status.ReadyReplicas = rs->Status.AvailableReplicas = 4;  // more ready than before
    rs->Status.ObservedGeneration = rs->ObjectMeta.Generation;
  });
  f.clock_.Step(10s);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_EQ(f.api_->deployment("ns/web").Status.ReadyReplicas, 4);
  EXPECT_EQ(progressing()->Reason, util::kNewRSAvailableReason);
  EXPECT_EQ(progressing()->LastUpdateTime, complete.LastUpdateTime);

  d = f.api_->deployment("ns/web");
  d.Spec.ProgressDeadlineSeconds.reset();
  f.PutDeployment(d);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_FALSE(progressing());
  f.Observe();
  const size_t timers = f.clock_.Waiters();
  ASSERT_FALSE(f.controller_->Sync("ns/web"));  // nothing changed: nothing written, nothing armed
  EXPECT_EQ(f.clock_.Waiters(), timers);
  EXPECT_EQ(f.controller_->queue()->NumRequeues("ns/web"), 0);
  EXPECT_FALSE(progressing());
}

// The deployment's "ReplicaFailure" is the new replica set's when it has
// one, else the first old set's, and goes when none is left.
TEST(DeploymentController, TheNewReplicaSetsFailureHidesTheOldOnes) {
  Fixture f;
  f.PutDeployment(Web(2, "1"));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  f.Observe(Available);
  f.PutDeployment(Web(2, "2"));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  struct Step {
    const char* new_failure;  // "" for none
    const char* old_failure;
    const char* want;  // "" for no condition
  };
  const Step steps[] = {
      {"quota of the new", "quota of the old", "quota of the new"},
      {"", "quota of the old", "quota of the old"},
      {"", "", ""},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.want);
    f.Observe([&](ReplicaSet* rs) {
      Unavailable(rs);
      rs->Status.Conditions.clear();
      const bool is_new = rs->Spec.Template.ObjectMeta.Labels.at("version") == "2";
      const std::string failure = is_new ? st.new_failure : st.old_failure;
      if (!failure.empty()) {
        // Reasons apart: a condition of the same status and reason is kept as it is.
        rs->Status.Conditions.push_back(
            {"ReplicaFailure", "True", metav1::Time::Unix(5, 0), is_new ? "FailedCreate" : "FailedDelete", failure});
      }
    });
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    auto c = util::GetDeploymentCondition(f.api_->deployment("ns/web").Status, util::kReplicaFailure);
    if (*st.want == '\0') {
      EXPECT_FALSE(c);
    } else {
      ASSERT_TRUE(c);
      EXPECT_EQ(c->Message, st.want);
      EXPECT_EQ(c->LastUpdateTime, metav1::Time::Unix(5, 0));
      EXPECT_EQ(c->LastTransitionTime, metav1::Time::Unix(5, 0));
    }
  }
}

// Observed progress refreshes the condition's update time and keeps its
// transition time; a sync that changes nothing writes nothing and looks at
// the deployment again when its deadline would pass (a second later), or at
// once, rate-limited, when less than a second is left.
TEST(DeploymentController, AStalledRolloutIsLookedAtAgainWhenItsDeadlinePasses) {
  struct Case {
    const char* name;
    base::clock::Duration idle;   // since the last observed progress
    base::clock::Duration comes;  // until the key is back
    int requeues;                 // of the rate limiter
  };
  const Case cases[] = {
      {"minutes left", 180s, 421s, 0},
      {"under a second left", 599500ms, 5ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.clock_.SetTime(base::clock::Time(std::chrono::hours(24 * 365 * 50)));
    f.PutDeployment(Web(2, "1"));  // a deadline of 600 s
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    auto progressing = [&] {
      return *util::GetDeploymentCondition(f.api_->deployment("ns/web").Status, util::kProgressing);
    };
    const auto created = progressing();
    f.clock_.Step(10s);
    f.Observe([](ReplicaSet* rs) { rs->Status.Replicas = 1; });
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    f.clock_.Step(10s);
    f.Observe([](ReplicaSet* rs) { rs->Status.Replicas = 2; });
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    const auto moved = progressing();
    EXPECT_EQ(moved.Reason, util::kReplicaSetUpdatedReason);
    EXPECT_EQ(moved.LastTransitionTime, created.LastTransitionTime);
    EXPECT_NE(moved.LastUpdateTime, created.LastUpdateTime);

    f.clock_.Step(c.idle);
    f.Observe([](ReplicaSet* rs) { rs->Status.Replicas = 2; });
    f.api_->ClearProgressReasons();
    const size_t timers = f.clock_.Waiters();
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    EXPECT_TRUE(f.api_->progress_reasons().empty());
    EXPECT_EQ(f.controller_->queue()->NumRequeues("ns/web"), c.requeues);
    ASSERT_EQ(f.clock_.Waiters(), timers + 1);  // the key's timer
    f.clock_.Step(c.comes - 1ms);
    ASSERT_EQ(f.clock_.Waiters(), timers + 1);  // not due yet
    f.clock_.Step(1ms);
    ASSERT_EQ(f.clock_.Waiters(), timers);  // fired: the key is on its way
    EXPECT_EQ(f.controller_->queue()->Get(), "ns/web");  // waits for the timer's delivery
    f.controller_->queue()->Done("ns/web");
  }
}

// The sync's checks come in a fixed order, and each that applies ends it
// before any replica set is made: a selector of everything, a deployment
// being deleted, a pause (before a rollback), an unknown strategy.
TEST(DeploymentController, EarlyChecksEndTheSyncBeforeAnyReplicaSet) {
  struct Case {
    const char* name;
    std::function<void(Deployment*)> change;
    const char* error;    // "" for none
    bool observed;        // the status written with the generation
    const char* event;    // "" for none
  };
  const Case cases[] = {
      {"selecting everything", [](Deployment* d) { d->Spec.Selector = metav1::LabelSelector{}; }, "", true,
       "Warning SelectingAll This deployment is selecting all pods. A non-empty selector is required."},
      {"being deleted", [](Deployment* d) { d->ObjectMeta.DeletionTimestamp = metav1::Time::Unix(5, 0); }, "", true,
       ""},
      {"paused with a rollback asked",
       [](Deployment* d) {
         d->Spec.Paused = true;
         d->Spec.RollbackTo.emplace();
       },
       "", true, ""},
      {"unknown strategy", [](Deployment* d) { d->Spec.Strategy.Type = "BlueGreen"; },
       "unexpected deployment strategy type: BlueGreen", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    Deployment d = Web(2, "1");
    d.ObjectMeta.Generation = 3;
    tc.change(&d);
    f.PutDeployment(d);
    Error err = f.controller_->Sync("ns/web");
    EXPECT_EQ(err.Text(), tc.error);
    EXPECT_TRUE(f.api_->sets().empty());
    auto stored = f.api_->deployment("ns/web");
    EXPECT_EQ(stored.Status.ObservedGeneration == 3, tc.observed);
    EXPECT_EQ(stored.Spec.RollbackTo.has_value(), d.Spec.RollbackTo.has_value());  // a paused rollback waits
    auto events = f.recorder_->events();
    EXPECT_EQ(events, *tc.event ? std::vector<std::string>{tc.event} : std::vector<std::string>{});
  }
}

// Recreate waits while an old set reports pods or the cache holds a pod of
// any phase under a set other than the new one.
TEST(DeploymentController, OldPodsRunningCountsEveryOldPod) {
  auto set = [](const char* uid, int32_t status_replicas) {
    auto rs = std::make_shared<ReplicaSet>();
    rs->ObjectMeta.UID = uid;
    rs->Status.Replicas = status_replicas;
    return RSRef(rs);
  };
  auto pod = [](const char* phase) {
    auto p = std::make_shared<v1::Pod>();
    p->Status.Phase = phase;
    return std::shared_ptr<const v1::Pod>(p);
  };
  const RSRef new_rs = set("new", 3);
  const struct {
    const char* name;
    RSRef new_rs;
    std::vector<RSRef> old;
    PodMap pods;
    bool running;
  } cases[] = {
      {"nothing left", new_rs, {set("old", 0)}, {{"new", {pod("Running")}}, {"old", {}}}, false},
      {"an old set still reports a pod", new_rs, {set("old", 1)}, {{"old", {}}}, true},
      {"a finished pod of an old set", new_rs, {set("old", 0)}, {{"old", {pod("Succeeded")}}}, true},
      {"no new set: every pod is old", nullptr, {}, {{"new", {pod("Running")}}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OldPodsRunning(c.new_rs, c.old, c.pods), c.running) << c.name;
  }
}

// The obsolete overlap marker is removed before anything else is looked at;
// when that write fails the sync stops with the reason and makes nothing.
TEST(DeploymentController, ObsoleteOverlapMarkerIsRemovedFirst) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "write refused" : "write accepted");
    Fixture f;
    Deployment d = Web(2, "1");
    d.ObjectMeta.Annotations[util::kOverlapAnnotation] = "other";
    d.ObjectMeta.Annotations["team"] = "blue";
    f.PutDeployment(d);
    if (stale) {
      Deployment moved = d;
      moved.ObjectMeta.ResourceVersion = "2";  // the cache is behind the server
      f.api_->PutDeployment(moved);
    }
    Error err = f.controller_->Sync("ns/web");
    auto stored = f.api_->deployment("ns/web");
    if (stale) {
      EXPECT_TRUE(err.Text().starts_with("couldn't remove obsolete overlap annotation from deployment ns/web: "))
          << err.Text();
      EXPECT_TRUE(f.api_->sets().empty());
      EXPECT_TRUE(stored.ObjectMeta.Annotations.count(util::kOverlapAnnotation));
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_FALSE(stored.ObjectMeta.Annotations.count(util::kOverlapAnnotation));
      EXPECT_EQ(stored.ObjectMeta.Annotations.at("team"), "blue");
      EXPECT_EQ(f.api_->sets().size(), 1u);  // the sync went on with the written object
    }
  }
}

// The informer handlers queue the deployments that a replica set or pod
// event concerns, and nothing else.
TEST(DeploymentController, HandlersQueueTheConcernedDeployments) {
  Fixture f;
  auto drain = [&f] {
    std::vector<std::string> out;
    while (f.controller_->queue()->Len() > 0) {
      auto k = f.controller_->queue()->Get();
      out.push_back(*k);
      f.controller_->queue()->Done(*k);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  Deployment web = Web(1, "1");
  Deployment web2 = web;
  web2.ObjectMeta.Name = "web2";
  web2.ObjectMeta.UID = "web2-uid";
  f.PutDeployment(web);
  f.PutDeployment(web2);
  auto rs_index = f.factory_->Extensions().V1beta1().ReplicaSets().Informer()->GetIndexer();
  auto put_rs = [&](const ReplicaSet& rs) {
    auto ref = Fixture::Ref(rs);
    EXPECT_TRUE(rs_index->Update(ref).ok());
    return ref;
  };
  auto owned_by = [](const Deployment& d) {
    return metav1::OwnerReference{"extensions/v1beta1", "Deployment", d.ObjectMeta.Name, d.ObjectMeta.UID, true, true};
  };
  auto set = [](std::string name, std::map<std::string, std::string> labels, std::string rv) {
    ReplicaSet rs;
    rs.ObjectMeta.Name = name;
    rs.ObjectMeta.Namespace = "ns";
    rs.ObjectMeta.UID = name + "-uid";
    rs.ObjectMeta.Labels = std::move(labels);
    rs.ObjectMeta.ResourceVersion = std::move(rv);
    return rs;
  };

  const int old_v = base::Verbosity();
  base::SetVerbosity(4);
  base::testing::LogCapture log;
  f.controller_->AddDeployment(Fixture::Ref(web));
  EXPECT_EQ(drain(), std::vector<std::string>{"ns/web"});

  // An orphan whose labels came to match both deployments.
  ReplicaSet orphan = set("o", {{"app", "other"}}, "1");
  auto before = put_rs(orphan);
  f.controller_->UpdateReplicaSet(before, before);  // a resync: nothing
  EXPECT_TRUE(drain().empty());
  orphan.ObjectMeta.Labels = {{"app", "web"}};
  orphan.ObjectMeta.ResourceVersion = "2";
  f.controller_->UpdateReplicaSet(before, put_rs(orphan));
  EXPECT_EQ(drain(), (std::vector<std::string>{"ns/web", "ns/web2"}));

  // The controller reference moved from one deployment to the other.
  ReplicaSet moved = set("m", {{"app", "web"}}, "1");
  moved.ObjectMeta.OwnerReferences = {owned_by(web)};
  auto moved_before = put_rs(moved);
  moved.ObjectMeta.OwnerReferences = {owned_by(web2)};
  moved.ObjectMeta.ResourceVersion = "2";
  f.controller_->UpdateReplicaSet(moved_before, put_rs(moved));
  EXPECT_EQ(drain(), (std::vector<std::string>{"ns/web", "ns/web2"}));

  // Created already marked for deletion: only its owner is queued.
  ReplicaSet going = set("g", {{"app", "web"}}, "1");
  going.ObjectMeta.OwnerReferences = {owned_by(web2)};
  going.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(5, 0);
  f.controller_->AddReplicaSet(put_rs(going));
  EXPECT_EQ(drain(), std::vector<std::string>{"ns/web2"});
  base::SetVerbosity(old_v);
  EXPECT_TRUE(log.Has("Adding deployment web"));
  EXPECT_TRUE(log.Has("Orphan ReplicaSet o updated."));
  EXPECT_TRUE(log.Has("user error! more than one deployment is selecting replica set ns/o with labels: "
                      "map[string]string{\"app\":\"web\"}, returning ns/web"))
      << log.Lines().size();

  // A pod deleted under a rolling deployment queues nothing; under a Recreate
  // one only once none of its pods is left.
  auto pod = [](std::string name, const ReplicaSet& rs) {
    v1::Pod p;
    p.ObjectMeta.Name = std::move(name);
    p.ObjectMeta.Namespace = "ns";
    p.ObjectMeta.Labels = {{"app", "web"}};
    p.ObjectMeta.OwnerReferences = {
        {"extensions/v1beta1", "ReplicaSet", rs.ObjectMeta.Name, rs.ObjectMeta.UID, true, true}};
    return p;
  };
  auto pod_index = f.factory_->Core().V1().Pods().Informer()->GetIndexer();
  v1::Pod a = pod("a", moved), b = pod("b", moved);
  f.PutPod(a);
  f.PutPod(b);
  ASSERT_TRUE(pod_index->Delete(Fixture::Ref(a)).ok());
  f.controller_->DeletePod(Fixture::Ref(a));
  EXPECT_TRUE(drain().empty());
  web2.Spec.Strategy = {};
  web2.Spec.Strategy.Type = util::kRecreateStrategy;
  f.PutDeployment(web2);
  f.controller_->DeletePod(Fixture::Ref(a));
  EXPECT_TRUE(drain().empty());  // b is left
  ASSERT_TRUE(pod_index->Delete(Fixture::Ref(b)).ok());
  f.controller_->DeletePod(Fixture::Ref(b));
  EXPECT_EQ(drain(), std::vector<std::string>{"ns/web2"});
}

TEST(DeploymentController, AFailingKeyIsNeverDropped) {
  Fixture f;
  Error err(base::Internal("boom"));
  for (int i = 0; i < kMaxRetries + 5; ++i) f.controller_->HandleErr(err, "ns/web");
  EXPECT_EQ(f.controller_->queue()->NumRequeues("ns/web"), kMaxRetries + 5);
  f.controller_->HandleErr({}, "ns/web");
  EXPECT_EQ(f.controller_->queue()->NumRequeues("ns/web"), 0);
}

}  // namespace
}  // namespace unicorv::pkg::controller::deployment

namespace unicorv::pkg::controller::deployment {
namespace {

// A replica set the deployment "web" adopted from before hashes: two
// replicas, owned, its selector and template for the caller to set.
ReplicaSet AdoptedLegacySet() {
  ReplicaSet legacy;
  legacy.ObjectMeta.Namespace = "ns";
  legacy.ObjectMeta.Name = "legacy";
  legacy.ObjectMeta.UID = "legacy-uid";
  legacy.ObjectMeta.ResourceVersion = "5";
  legacy.ObjectMeta.Labels = {{"app", "web"}};
  legacy.ObjectMeta.OwnerReferences = {{"extensions/v1beta1", "Deployment", "web", "web-uid", true, true}};
  legacy.Spec.Replicas = 2;
  return legacy;
}

TEST(DeploymentController, AdoptedReplicaSetWithoutHashGetsItInStages) {
  Fixture f;
  Deployment d = Web(2, "1");
  f.PutDeployment(d);
  ReplicaSet legacy = AdoptedLegacySet();
  legacy.Spec.Selector = d.Spec.Selector;
  legacy.Spec.Template = d.Spec.Template;
  f.api_->PutReplicaSet(legacy);
  auto put_pods = [&](const std::string& hash) {
    for (auto [name, phase] : {std::pair{"p1", "Running"}, {"p2", "Pending"}, {"done", "Succeeded"}}) {
      v1::Pod p;
      p.ObjectMeta.Namespace = "ns";
      p.ObjectMeta.Name = name;
      p.ObjectMeta.Labels = {{"app", "web"}, {"version", "1"}};
      if (!hash.empty()) p.ObjectMeta.Labels[util::kPodTemplateHashLabel] = hash;
      p.ObjectMeta.OwnerReferences = {{"extensions/v1beta1", "ReplicaSet", "legacy", "legacy-uid", true, true}};
      p.Status.Phase = phase;
      f.PutPod(p);
    }
  };
  put_pods("");
  auto observed = [](int32_t labelled) {
    return [labelled](ReplicaSet* rs) {
      rs->Status.ObservedGeneration = rs->ObjectMeta.Generation;
      rs->Status.FullyLabeledReplicas = labelled;
    };
  };
  f.Observe(observed(0));
  auto stored = [&] { return f.api_->sets().at("ns/legacy"); };
  const std::string key = util::kPodTemplateHashLabel;

  // First the template.
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  ASSERT_EQ(f.api_->sets().count("ns/legacy"), 1u);
  ASSERT_EQ(stored().Spec.Template.ObjectMeta.Labels.count(key), 1u);
  const std::string hash = stored().Spec.Template.ObjectMeta.Labels.at(key);
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(stored().Spec.Selector->MatchLabels.count(key), 0u);
  EXPECT_TRUE(f.api_->pod_patches().empty());
  // Then the active pods, once the template change was seen.
  f.Observe(observed(0));
  {
    const int old_v = base::Verbosity();
    base::SetVerbosity(4);
    base::testing::LogCapture log;
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    base::SetVerbosity(old_v);
    EXPECT_TRUE(log.Has("Observed the update of replica set ns/legacy's pod template with hash " + hash + "."));
    // The start is told as a time.
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(f.clock_.Now().time_since_epoch()).count();
    EXPECT_TRUE(log.Has("Started syncing deployment \"ns/web\" (" + metav1::Time::Unix(0, ns).String() + ")"))
        << ::testing::PrintToString(log.Lines());
  }
  auto patches = f.api_->pod_patches();
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0], "p1 {\"metadata\":{\"labels\":{\"pod-template-hash\":\"" + hash + "\"}}}");
  EXPECT_EQ(patches[1].rfind("p2 ", 0), 0u);
  EXPECT_EQ(stored().Spec.Selector->MatchLabels.count(key), 0u);
  put_pods(hash);
  // Labels and selector only when the replica set controller counts every pod labelled.
  f.Observe(observed(1));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_EQ(stored().Spec.Selector->MatchLabels.count(key), 0u);
  f.Observe(observed(2));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_EQ(stored().Spec.Selector->MatchLabels.at(key), hash);
  EXPECT_EQ(stored().ObjectMeta.Labels.at(key), hash);
  // The labelled set stays the deployment's only one.
  EXPECT_EQ(f.api_->sets().size(), 1u);
}

// While an adopted set is being labelled its selector lacks the hash, so a
// new set made beside it, or a scaled one, would overlap it: the sync stops
// after each stage, and the rollout begins only once the set is labelled.
TEST(DeploymentController, NothingIsCreatedOrScaledWhileASetIsBeingLabelled) {
  Fixture f;
  f.PutDeployment(Web(2, "2"));
  ReplicaSet legacy = AdoptedLegacySet();
  legacy.Spec.Selector = metav1::LabelSelector{{{"app", "web"}}, {}};
  legacy.Spec.Template.ObjectMeta.Labels = {{"app", "web"}, {"version", "1"}};
  f.api_->PutReplicaSet(legacy);
  auto put_pods = [&](const std::string& hash) {
    for (const char* name : {"p1", "p2"}) {
      v1::Pod p;
      p.ObjectMeta.Namespace = "ns";
      p.ObjectMeta.Name = name;
      p.ObjectMeta.Labels = {{"app", "web"}, {"version", "1"}};
      if (!hash.empty()) p.ObjectMeta.Labels[util::kPodTemplateHashLabel] = hash;
      p.ObjectMeta.OwnerReferences = {{"extensions/v1beta1", "ReplicaSet", "legacy", "legacy-uid", true, true}};
      p.Status.Phase = "Running";
      f.PutPod(p);
    }
  };
  put_pods("");
  auto seen = [](int32_t labelled) {
    return [labelled](ReplicaSet* rs) {
      Available(rs);
      rs->Status.FullyLabeledReplicas = labelled;
    };
  };
  f.Observe(seen(0));
  const std::string key = util::kPodTemplateHashLabel;
  auto hash = [&] { return f.api_->sets().at("ns/legacy").Spec.Template.ObjectMeta.Labels.at(key); };
  struct Stage {
    const char* what;
    std::function<void()> before;  // what the caches show first
  } stages[] = {
      {"the template label is written", [] {}},
      {"the pods are labelled", [&] { f.Observe(seen(0)); }},
      {"one pod of two is counted labelled", [&] {
         put_pods(hash());
         f.Observe(seen(1));
       }},
  };
  for (const auto& st : stages) {
    st.before();
    ASSERT_FALSE(f.controller_->Sync("ns/web")) << st.what;
    auto sets = f.api_->sets();
    ASSERT_EQ(sets.size(), 1u) << st.what << ": a set was made beside the one being labelled";
    EXPECT_EQ(sets.at("ns/legacy").Spec.Replicas, 2) << st.what;
    EXPECT_EQ(sets.at("ns/legacy").Spec.Selector->MatchLabels.count(key), 0u) << st.what;
    EXPECT_TRUE(f.recorder_->events().empty()) << st.what;
  }
  EXPECT_EQ(f.api_->pod_patches().size(), 2u);
  // Counted whole: labels and selector, and in the same sync the rollout.
  f.Observe(seen(2));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  auto by = f.ByVersion();
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by.at("1").Spec.Selector->MatchLabels.count(key), 1u);
  EXPECT_EQ(by.at("2").Spec.Selector->MatchLabels.count(key), 1u);
  EXPECT_NE(by.at("1").Spec.Selector->MatchLabels.at(key), by.at("2").Spec.Selector->MatchLabels.at(key));
}

// The name a new replica set would take may already be in use, by a set the
// deployment does not claim. With the same template that set is taken over
// as the new one, quietly: no "Scaled up" event and no "NewReplicaSetCreated"
// condition, only the revision. With another template the hashes collided:
// the collision count grows to 1, the sync fails, and the next sync uses the
// name of the new hash.
TEST(DeploymentController, ANameAlreadyInUseIsTakenOverOrCountedAsACollision) {
  struct Case {
    const char* name;
    const char* template_version;
    bool collides;
  };
  for (const Case& c : {Case{"same template", "1", false}, Case{"other template", "other", true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Deployment d = Web(2, "1");
    const std::string first = "web-" + std::to_string(ComputeHash(d.Spec.Template, std::nullopt));
    ReplicaSet taken;
    taken.ObjectMeta.Namespace = "ns";
    taken.ObjectMeta.Name = first;
    taken.ObjectMeta.UID = "taken-uid";
    taken.ObjectMeta.ResourceVersion = "7";
    taken.ObjectMeta.Labels = {{"owner", "someone-else"}};  // not the deployment's to claim
    taken.Spec.Replicas = 2;
    taken.Spec.Selector = metav1::LabelSelector{{{"owner", "someone-else"}}, {}};
    taken.Spec.Template = Web(2, c.template_version).Spec.Template;
    taken.Spec.Template.ObjectMeta.Labels["owner"] = "someone-else";
    if (!c.collides) taken.Spec.Template.ObjectMeta.Labels.erase("owner");
    f.api_->PutReplicaSet(taken);
    f.PutDeployment(d);
    f.Observe();

    Error err = f.controller_->Sync("ns/web");
    Deployment stored = f.api_->deployment("ns/web");
    for (const auto& e : f.recorder_->events()) EXPECT_EQ(e.find("Scaled up"), std::string::npos) << e;
    if (!c.collides) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(stored.ObjectMeta.Annotations.at(util::kRevisionAnnotation), "1");
      EXPECT_FALSE(stored.Status.CollisionCount.has_value());
      auto cond = util::GetDeploymentCondition(stored.Status, util::kProgressing);
      EXPECT_TRUE(!cond || cond->Reason != util::kNewReplicaSetReason);
      EXPECT_EQ(f.api_->sets().size(), 1u);
      continue;
    }
    EXPECT_TRUE(apierrors::IsAlreadyExists(err)) << err.Text();
    ASSERT_EQ(stored.Status.CollisionCount, std::optional<int64_t>(1));
    EXPECT_EQ(f.api_->sets().size(), 1u);

    f.Observe();
    err = f.controller_->Sync("ns/web");
    ASSERT_FALSE(err) << err.Text();
    const std::string second = "web-" + std::to_string(ComputeHash(d.Spec.Template, 1));
    EXPECT_NE(second, first);
    auto sets = f.api_->sets();
    ASSERT_EQ(sets.count("ns/" + second), 1u);
    EXPECT_EQ(sets.at("ns/" + second).Spec.Replicas, 2);
    EXPECT_EQ(sets.at("ns/" + first).Spec.Template.ObjectMeta.Labels.at("version"), "other");
    EXPECT_EQ(f.api_->deployment("ns/web").Status.CollisionCount, std::optional<int64_t>(1));
  }
}

// The pause state is written only under a progress deadline, and never over
// a reported lack of progress.
TEST(DeploymentController, PauseAndResumeConditions) {
  struct Case {
    const char* name;
    bool deadline;
    const char* reason_before;  // "" for no condition
    bool paused;
    const char* written;        // a reason some status write carries, or ""
    std::vector<std::string> never;  // reasons no status write carries
  };
  const Case cases[] = {
      {"paused", true, "NewReplicaSetAvailable", true, "DeploymentPaused", {"DeploymentResumed"}},
      {"resumed", true, "DeploymentPaused", false, "DeploymentResumed", {}},
      {"still paused", true, "DeploymentPaused", true, "", {"DeploymentResumed"}},
      {"deadline exceeded stays", true, "ProgressDeadlineExceeded", true, "",
       {"DeploymentPaused", "DeploymentResumed"}},
      {"no deadline, paused", false, "", true, "", {"DeploymentPaused", "DeploymentResumed"}},
      {"no deadline, resumed", false, "DeploymentPaused", false, "", {"DeploymentResumed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.PutDeployment(Web(2, "1"));
    ASSERT_FALSE(f.controller_->Sync("ns/web"));
    f.Observe(Available);
    Deployment d = f.api_->deployment("ns/web");
    if (!c.deadline) d.Spec.ProgressDeadlineSeconds.reset();
    d.Status.Conditions.clear();
    if (*c.reason_before) {
      d.Status.Conditions.push_back(
          util::NewDeploymentCondition(util::kProgressing, "True", c.reason_before, "before", metav1::Time::Unix(5, 0)));
    }
    d.Spec.Paused = c.paused;
    f.PutDeployment(d);
    f.api_->ClearProgressReasons();
    Error err = f.controller_->Sync("ns/web");
    ASSERT_FALSE(err) << err.Text();
    auto reasons = f.api_->progress_reasons();
    if (*c.written) EXPECT_NE(std::find(reasons.begin(), reasons.end(), c.written), reasons.end()) << c.written;
    for (const auto& r : c.never) EXPECT_EQ(std::find(reasons.begin(), reasons.end(), r), reasons.end()) << r;
    auto cond = util::GetDeploymentCondition(f.api_->deployment("ns/web").Status, util::kProgressing);
    if (c.paused && *c.reason_before) {
      ASSERT_TRUE(cond);
      EXPECT_EQ(cond->Reason, *c.written ? c.written : c.reason_before);
    }
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::deployment
