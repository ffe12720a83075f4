/*
 * Checks the quota controller and the replenishment handlers step by step on the test's own
 * thread. The fixture writes objects straight into informer caches, calls handlers or syncs
 * directly, and then looks at the two queues or at the recorded status writes. The informer
 * factory and the workers are never started, so no server is needed and no timing is involved. The
 * handler tests go without the controller: they feed items to the functions and compare the
 * reports, log lines and errors that come out.
 */
#include "pkg/controller/resourcequota/resource_quota_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/log_capture.h"
#include "machinery/util/runtime/runtime.h"

#include "pkg/quota/evaluator/core/registry.h"

namespace unicorv::pkg::controller::resourcequota {
namespace {

using namespace std::chrono_literals;
using machinery::api::resource::MustParse;

// Wraps a typed object in the shared, constant form the caches and handlers take. The parameter is
// a copy, so a test can go on editing its own object without changing one already stored.
cache::ObjectRef Ref(auto o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(std::move(o)));
}

// Stands in for the API server: it keeps a copy of each quota it is given and reports success. The
// lock lets it be called from several threads, and writes() returns a copy so that callers need
// not hold it.
class RecordingWriter final : public QuotaStatusWriter {
 public:
  Error UpdateStatus(const v1::ResourceQuota& q) override {
    base::MutexLock l(mu_);
    writes_.push_back(q);
    return {};
  }
  std::vector<v1::ResourceQuota> writes() {
    base::MutexLock l(mu_);
    return writes_;
  }

 private:
  base::Mutex mu_;
  std::vector<v1::ResourceQuota> writes_ GUARDED_BY(mu_);
};

v1::ResourceQuota Quota(std::string ns, std::string name, quota::ResourceList hard) {
  v1::ResourceQuota q;
  q.ObjectMeta.Namespace = std::move(ns);
  q.ObjectMeta.Name = std::move(name);
  q.Spec.Hard = std::move(hard);
  return q;
}

// One container, with a CPU request only if cpu is given. The phase decides whether the pod still
// counts towards usage.
v1::Pod Pod(std::string ns, std::string name, std::string phase, std::string cpu = "") {
  v1::Pod p;
  p.ObjectMeta.Namespace = std::move(ns);
  p.ObjectMeta.Name = std::move(name);
  p.Status.Phase = std::move(phase);
  v1::Container c;
  c.Name = "c";
  if (!cpu.empty()) c.Resources.Requests["cpu"] = MustParse(cpu);
  p.Spec.Containers.push_back(c);
  return p;
}

// Caches filled by hand (the factory never starts), the default registry
// over them, and the replenishment handlers on the factory's informers.
class QuotaFixture : public ::testing::Test {
 protected:
  QuotaFixture() {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    // Must exist before the options are filled: the informer, the lister and the evaluators' list
    // functions are all taken from this factory.
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(*client::corvane::Clientset::NewForConfig(c),
                                                                          0s);
    ResourceQuotaControllerOptions o;
    o.Writer = writer_;
    auto rq = factory_->Core().V1().ResourceQuotas();
    o.QuotaInformer = rq.Informer();
    o.QuotaLister = rq.Lister();
    o.ResyncPeriod = [] { return 5min; };
    o.Registry = quota::evaluator::core::NewRegistry(
        [this](const schema::GroupKind& gk) { return InformerListFunc(*factory_, gk); });
    o.ControllerFactory = NewReplenishmentControllerFactory(*factory_);
    o.ReplenishmentResyncPeriod = [] { return 12h; };
    // Endpoints is listed on purpose although it has no handlers, so each fixture also runs the
    // branch in New that logs a refused kind and carries on.
    o.GroupKindsToReplenish = {{"", "Pod"}, {"", "Service"}, {"", "ConfigMap"}, {"", "Endpoints"}};
    controller_ = ResourceQuotaController::New(o);
  }

  // Goes directly to the store behind the lister, past the event handlers, so storing a quota
  // queues nothing by itself.
  cache::ObjectRef PutQuota(const v1::ResourceQuota& q) {
    auto ref = Ref(q);
    EXPECT_TRUE(factory_->Core().V1().ResourceQuotas().Informer()->GetIndexer()->Update(ref).ok());
    return ref;
  }
  void PutPod(const v1::Pod& p) {
    EXPECT_TRUE(factory_->Core().V1().Pods().Informer()->GetIndexer()->Update(Ref(p)).ok());
  }
  // What each queue holds, drained.
  std::vector<std::string> Drain(client::util::workqueue::RateLimitingInterface& q) {
    std::vector<std::string> out;
    // The length is tested first because Get blocks on an empty queue. Done matters as well:
    // without it the key would count as still in progress, and a later Add of the same key would
    // not show up in the queue.
    while (q.Len() > 0) {
      auto k = q.Get();
      out.push_back(*k);
      q.Done(*k);
    }
    return out;
  }

  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  // Declared last and so destroyed first, while the factory its evaluators refer to still exists.
  std::shared_ptr<ResourceQuotaController> controller_;
};

// Each case must land in exactly one queue. The last two differ only in the resource: pods has an
// evaluator that can supply the missing usage, while the widgets resource has none and so gains no
// priority.
TEST_F(QuotaFixture, QuotasWhoseStatusMissesTheirSpecGoToThePriorityQueue) {
  struct Case {
    std::string name;
    quota::ResourceList hard, status_hard, status_used;
    bool priority;
  };
  const auto n = [](std::string v) { return MustParse(v); };
  for (const Case& c : std::vector<Case>{
           {"new quota without status", {{"pods", n("5")}}, {}, {}, true},
           {"status reflects the spec", {{"pods", n("5")}}, {{"pods", n("5")}}, {{"pods", n("1")}}, false},
           {"a computed hard resource without usage", {{"pods", n("5")}}, {{"pods", n("5")}}, {}, true},
           {"an unknown hard resource without usage",
            {{"example.internal/widgets", n("5")}},
            {{"example.internal/widgets", n("5")}},
            {},
            false},
       }) {
    SCOPED_TRACE(c.name);
    auto q = Quota("team", "q", c.hard);
    q.Status.Hard = c.status_hard;
    q.Status.Used = c.status_used;
    controller_->AddQuota(Ref(q));
    // Both queues are emptied in each round; all cases share the key team/q, and a leftover would
    // be merged with the next one.
    auto primary = Drain(*controller_->queue());
    auto priority = Drain(*controller_->missing_usage_queue());
    EXPECT_EQ(priority.size(), c.priority ? 1u : 0u);
    EXPECT_EQ(primary.size(), c.priority ? 0u : 1u);
  }
}

// The first two updates must reach neither queue, hence the summed lengths.
TEST_F(QuotaFixture, OnlySpecChangesQueueAnUpdatedQuota) {
  auto old_q = Quota("team", "q", {{"pods", MustParse("5")}});
  old_q.Status.Hard = old_q.Spec.Hard;
  old_q.Status.Used = {{"pods", MustParse("1")}};
  auto status_only = old_q;
  status_only.Status.Used["pods"] = MustParse("2");
  controller_->UpdateQuota(Ref(old_q), Ref(status_only));
  EXPECT_EQ(controller_->queue()->Len() + controller_->missing_usage_queue()->Len(), 0);
  auto same_value = old_q;
  same_value.Spec.Hard["pods"] = MustParse("5000m");  // equal by value
  controller_->UpdateQuota(Ref(old_q), Ref(same_value));
  EXPECT_EQ(controller_->queue()->Len() + controller_->missing_usage_queue()->Len(), 0);
  // The spec now says 10 while the status still says 5, so the update is passed on to AddQuota,
  // which picks the priority queue.
  auto raised = old_q;
  raised.Spec.Hard["pods"] = MustParse("10");
  controller_->UpdateQuota(Ref(old_q), Ref(raised));
  EXPECT_EQ(Drain(*controller_->missing_usage_queue()), std::vector<std::string>{"team/q"});
}

TEST_F(QuotaFixture, SyncWritesTheUsageOfTheNamespaceMaskedToTheHardLimits) {
  // Only a and b count: 2 pods and 100m + 250m = 350m of CPU. The finished pod and the one in the
  // other namespace request a full CPU each, so counting either by mistake would show clearly.
  PutPod(Pod("team", "a", "Running", "100m"));
  PutPod(Pod("team", "b", "Pending", "250m"));
  PutPod(Pod("team", "done", "Succeeded", "1"));
  PutPod(Pod("other", "x", "Running", "1"));
  auto q = Quota("team", "q", {{"pods", MustParse("5")}, {"requests.cpu", MustParse("2")},
                               {"example.internal/widgets", MustParse("3")}});
  q.ObjectMeta.ResourceVersion = "42";
  q.ObjectMeta.Labels = {{"tier", "a"}};
  // The old status sets up both sides of the merge: widgets is still limited but computed by no
  // evaluator, and gone has usage but no limit in the spec any more.
  q.Status.Hard = {{"pods", MustParse("5")}, {"gone", MustParse("1")}};
  q.Status.Used = {{"example.internal/widgets", MustParse("2")}, {"gone", MustParse("1")}};
  // An Error converts to true when it holds a failure, so false means the sync succeeded.
  ASSERT_FALSE(controller_->SyncResourceQuota(q));
  auto writes = writer_->writes();
  ASSERT_EQ(writes.size(), 1u);
  const auto& w = writes[0];
  EXPECT_EQ(w.ObjectMeta.ResourceVersion, "42");
  EXPECT_EQ(w.ObjectMeta.Labels, q.ObjectMeta.Labels);
  // A status write carries no spec.
  EXPECT_TRUE(w.Spec.Hard.empty());
  EXPECT_TRUE(quota::Equals(w.Status.Hard, q.Spec.Hard));
  // Finished pods and other namespaces do not count; usage charged by
  // admission for a resource no evaluator computes stays; a resource no
  // longer hard is dropped.
  EXPECT_TRUE(quota::Equals(w.Status.Used, {{"pods", MustParse("2")},
                                            {"requests.cpu", MustParse("350m")},
                                            {"example.internal/widgets", MustParse("2")}}))
      << quota::Format(w.Status.Used);

  // Feeds the written status back in, as if the cache had caught up. Limits and recomputed usage
  // now both match, so the count of writes must stay at one.
  auto settled = q;
  settled.Status.Hard = w.Status.Hard;
  settled.Status.Used = w.Status.Used;
  ASSERT_FALSE(controller_->SyncResourceQuota(settled));
  EXPECT_EQ(writer_->writes().size(), 1u);  // nothing changed: no write
}

// The cache holds no such quota, so the lookup reports not found and the sync must end as a
// success, with no write.
TEST_F(QuotaFixture, DeletedQuotaIsNoError) {
  EXPECT_FALSE(controller_->SyncResourceQuotaFromKey("team/gone"));
  EXPECT_TRUE(writer_->writes().empty());
}

TEST_F(QuotaFixture, ReplenishmentQueuesOnlyQuotasTrackingTheKind) {
  // Status.Hard is filled in because ReplenishQuota matches the kind against the status, not the
  // spec; with an empty status neither quota would be found.
  PutQuota([] {
    auto q = Quota("team", "pods", {{"pods", MustParse("5")}});
    q.Status.Hard = q.Spec.Hard;
    return q;
  }());
  PutQuota([] {
    auto q = Quota("team", "maps", {{"configmaps", MustParse("5")}});
    q.Status.Hard = q.Spec.Hard;
    return q;
  }());
  controller_->ReplenishQuota({"", "Pod"}, "team");
  EXPECT_EQ(Drain(*controller_->queue()), std::vector<std::string>{"team/pods"});
  // Two ways to queue nothing: a namespace without quotas, and a kind that neither quota in the
  // namespace tracks.
  controller_->ReplenishQuota({"", "Pod"}, "empty");
  controller_->ReplenishQuota({"", "Endpoints"}, "team");
  EXPECT_EQ(controller_->queue()->Len(), 0);
}

TEST_F(QuotaFixture, KindsWithoutHandlersAreOnlyLogged) {
  // The quota informer, then pods, services and config maps; not endpoints.
  EXPECT_EQ(controller_->informer_synced_count(), 4u);
}

TEST(ReplenishmentHandlers, ReportReleasesOnly) {
  std::vector<std::string> reports;
  ReplenishmentControllerOptions o;
  o.GroupKind = {"", "Pod"};
  // The suffix shows whether the handler passed the object along, which pod updates do and deletes
  // do not.
  o.Replenish = [&](const schema::GroupKind& gk, const std::string& ns, const machinery::runtime::Object* obj) {
    reports.push_back(gk.Kind + " " + ns + (obj ? " with object" : ""));
  };
  auto pod_update = PodReplenishmentUpdateFunc(o);
  struct PodCase {
    std::string from, to;
    bool reports;
  };
  // Only the step from unfinished to finished releases quota. Failed to Succeeded was already
  // released at the first finish, and a pod going back to Running gives nothing back.
  for (const PodCase& c : std::vector<PodCase>{{"Running", "Succeeded", true},
                                               {"Pending", "Failed", true},
                                               {"Running", "Running", false},
                                               {"Failed", "Succeeded", false},
                                               {"Succeeded", "Running", false}}) {
    SCOPED_TRACE(c.from + "->" + c.to);
    reports.clear();
    pod_update(Ref(Pod("team", "p", c.from)), Ref(Pod("team", "p", c.to)));
    EXPECT_EQ(reports, c.reports ? std::vector<std::string>{"Pod team with object"} : std::vector<std::string>{});
  }

  // Each handler is made after the options are set for its kind and used up before they change
  // again, so the results do not depend on whether a handler copies its options.
  o.GroupKind = {"", "Service"};
  auto svc_update = ServiceReplenishmentUpdateFunc(o);
  auto svc = [](std::string type) {
    v1::Service s;
    s.ObjectMeta.Namespace = "team";
    s.Spec.Type = std::move(type);
    return Ref(s);
  };
  struct SvcCase {
    std::string from, to;
    bool reports;
  };
  // A report is due when the quota type changes. ClusterIP to ExternalName changes the service
  // type but neither is a type quota tracks, so nothing is reported.
  for (const SvcCase& c : std::vector<SvcCase>{{"ClusterIP", "NodePort", true},
                                               {"NodePort", "LoadBalancer", true},
                                               {"LoadBalancer", "ClusterIP", true},
                                               {"ClusterIP", "ExternalName", false},
                                               {"NodePort", "NodePort", false}}) {
    SCOPED_TRACE(c.from + "->" + c.to);
    reports.clear();
    svc_update(svc(c.from), svc(c.to));
    EXPECT_EQ(reports.size(), c.reports ? 1u : 0u);
  }

  o.GroupKind = {"", "Pod"};
  o.ResyncPeriod = [] { return base::clock::Duration(90s); };
  auto del = ObjectReplenishmentDeleteFunc(o);
  reports.clear();
  base::testing::LogCapture log;
  // Four deletes, three reports. The finished pod is reported although its finish already was;
  // that costs one more recount and cannot distort usage, which is computed afresh and not
  // subtracted. A tombstone is reported under the namespace of the pod inside it, and the empty
  // one is only logged.
  del(Ref(Pod("team", "running", "Running")));
  del(Ref(Pod("team", "done", "Succeeded")));
  del(cache::Item::Tombstone("elsewhere/p", Ref(Pod("elsewhere", "p", "Running"))));
  del(cache::Item::Tombstone("x/y", cache::Item()));
  EXPECT_EQ(reports, (std::vector<std::string>{"Pod team", "Pod team", "Pod elsewhere"}));
  // The wait until the next resync is told as a duration.
  EXPECT_TRUE(std::ranges::any_of(log.Lines(), [](const std::string& l) {
    return l.starts_with("replenishment controller tombstone contained object that is not a meta ") &&
           l.ends_with(", could take up to 1m30s before quota is replenished");
  })) << ::testing::PrintToString(log.Lines());
}

// A delete whose object, or whose tombstone's object, has no metadata is
// logged with the wait until the next resync and handed to the error
// handler; nothing is reported.
TEST(ReplenishmentHandlers, DeletesWithoutMetadataAreLoggedAndReported) {
  namespace runtime = machinery::util::runtime;
  std::vector<std::string> errors;
  // The error handlers are shared by the whole process. They are put back at the end, because the
  // one installed here refers to a local vector that dies with this test. The loop uses EXPECT and
  // not ASSERT, which would return early and skip that step.
  const auto saved = runtime::ErrorHandlers();
  runtime::ErrorHandlers() = {
      [&](const base::Status& st, const runtime::SourceLocation&) { errors.push_back(std::string(st.message())); }};
  int reports = 0;
  ReplenishmentControllerOptions o;
  o.GroupKind = {"", "Pod"};
  o.ResyncPeriod = [] { return base::clock::Duration(90s); };
  o.Replenish = [&](auto&&...) { ++reports; };
  auto del = ObjectReplenishmentDeleteFunc(o);
  const std::string not_found = "replenishment controller could not get object from tombstone ";
  const std::string not_meta = "replenishment controller tombstone contained object that is not a meta ";
  struct Case {
    const char* name;
    cache::Item item;
    // A reference, so it must be bound to one of the named strings above and not to a temporary.
    const std::string& line;
  };
  for (const Case& c : std::vector<Case>{
           {"object without metadata", Ref(v1::PodList{}), not_found},
           {"nothing at all", cache::Item(), not_found},
           {"tombstone of an object without metadata", cache::Item::Tombstone("x/y", Ref(v1::PodList{})), not_meta},
           {"empty tombstone", cache::Item::Tombstone("x/y", cache::Item()), not_meta}}) {
    SCOPED_TRACE(c.name);
    errors.clear();
    // A fresh capture for each case, so that a line logged for an earlier case cannot satisfy the
    // check below.
    base::testing::LogCapture log;
    del(c.item);
    // Not reset between cases: no case may report anything, so the count has to stay at zero
    // throughout.
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(errors, std::vector<std::string>{"object does not implement the Object interfaces"});
    EXPECT_TRUE(std::ranges::any_of(log.Lines(), [&](const std::string& l) {
      // The 90 second resync period must be printed as 1m30s.
      return l.starts_with(c.line) && l.ends_with(", could take up to 1m30s before quota is replenished");
    })) << ::testing::PrintToString(log.Lines());
  }
  runtime::ErrorHandlers() = saved;
}

// The second case shows that the group counts as well as the kind: Pod is handled in the core
// group but refused in apps, and the message then names the group after a dot.
TEST(ReplenishmentFactory, KindsOutsideTheTableAreRefused) {
  client::rest::Config c;
  c.Host = "http://127.0.0.1:1";
  c.QPS = -1;
  client::informers::SharedInformerFactory factory(*client::corvane::Clientset::NewForConfig(c), 0s);
  auto f = NewReplenishmentControllerFactory(factory);
  for (auto [gk, text] : std::vector<std::pair<schema::GroupKind, std::string>>{
           {{"", "Endpoints"}, "no replenishment controller available for Endpoints"},
           {{"apps", "Pod"}, "no replenishment controller available for Pod.apps"}}) {
    auto r = f->NewController({gk, nullptr, [](auto&&...) {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), text);
  }
  // A kind from the table is accepted, even with no resync period function set.
  EXPECT_TRUE(f->NewController({{"", "Secret"}, nullptr, [](auto&&...) {}}).ok());
}

}  // namespace
}  // namespace unicorv::pkg::controller::resourcequota
