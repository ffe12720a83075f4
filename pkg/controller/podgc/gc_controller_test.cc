/*
 * Checks which pods a single collector pass deletes. Fixture writes pods straight into the
 * informer's index, where the controller's lister reads them, and calls GC directly, so no
 * informer or periodic runner has to be started. FakeAPI supplies the node names and records each
 * delete as "namespace/name". Tests compare that record in sorted form when the terminated step's
 * pool may have reordered it.
 */
#include "pkg/controller/podgc/gc_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/mutex.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::controller::podgc {
namespace {

using namespace std::chrono_literals;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// The mutex is needed because the terminated step calls ForceDeletePod from several threads at
// once.
class FakeAPI final : public API {
 public:
  Error ForceDeletePod(const std::string& ns, const std::string& name) override {
    base::MutexLock l(mu_);
    deleted_.push_back(ns + "/" + name);
    return {};
  }
  std::pair<std::vector<std::string>, Error> ListNodeNames() override {
    base::MutexLock l(mu_);
    if (fail_nodes_) return {{}, Error(base::Unavailable("down"))};
    return {nodes_, {}};
  }
  void SetNodes(std::vector<std::string> n, bool fail = false) {
    base::MutexLock l(mu_);
    nodes_ = std::move(n);
    fail_nodes_ = fail;
  }
  std::vector<std::string> Deleted() {
    base::MutexLock l(mu_);
    return deleted_;
  }
  // Pool threads finish in no fixed order, so expectations with several terminated pods compare
  // sorted lists.
  std::vector<std::string> SortedDeleted() {
    auto d = Deleted();
    std::sort(d.begin(), d.end());
    return d;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> nodes_ GUARDED_BY(mu_);
  bool fail_nodes_ GUARDED_BY(mu_) = false;
  std::vector<std::string> deleted_ GUARDED_BY(mu_);
};

struct PodSpec {
  std::string name;
  std::string phase;
  int64_t created = 0;
  std::string node;
  bool terminating = false;
};

class Fixture {
 public:
  explicit Fixture(int threshold) {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, 0s);
    auto pods = factory_->Core().V1().Pods();
    // The sync check is a constant because GC does not consult it; only a run begun through Start
    // hands it on.
    gc_ = std::make_unique<PodGCController>(api_, pods.Lister(), [] { return true; }, threshold);
  }
  void Put(const PodSpec& s) {
    v1::Pod p;
    p.ObjectMeta.Namespace = "ns";
    p.ObjectMeta.Name = s.name;
    // `created` is an offset in seconds, so a larger value means a younger pod.
    p.ObjectMeta.CreationTimestamp = metav1::Time::Unix(1000 + s.created, 0);
    // The time itself is irrelevant: the collector tests only whether the field is set.
    if (s.terminating) p.ObjectMeta.DeletionTimestamp = metav1::Time{};
    p.Spec.NodeName = s.node;
    p.Status.Phase = s.phase;
    auto ref = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(p));
    ASSERT_TRUE(factory_->Core().V1().Pods().Informer()->GetIndexer()->Update(ref).ok());
  }
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::unique_ptr<PodGCController> gc_;
};

// In the first case three pods are terminated and the threshold is 2, so one goes: "b", created at
// 1. The running "d" is older but is not counted. All pods sit on the listed node "n", which keeps
// the orphan step out of the results.
TEST(PodGC, TerminatedPodsBeyondTheThreshold) {
  struct Case {
    std::string name;
    int threshold;
    std::vector<PodSpec> pods;
    std::vector<std::string> want;
  } cases[] = {
      {"oldest beyond the threshold",
       2,
       {{"a", "Succeeded", 3, "n"}, {"b", "Failed", 1, "n"}, {"c", "Succeeded", 2, "n"}, {"d", "Running", 0, "n"}},
       {"ns/b"}},
      {"at the threshold none",
       3,
       {{"a", "Succeeded", 3, "n"}, {"b", "Failed", 1, "n"}, {"c", "Succeeded", 2, "n"}},
       {}},
      {"equal times by name",
       1,
       {{"z", "Failed", 1, "n"}, {"m", "Failed", 1, "n"}, {"a", "Failed", 1, "n"}},
       {"ns/a", "ns/m"}},
      {"empty phase counts, Unknown and Pending never",
       1,
       {{"e", "", 1, "n"}, {"u", "Unknown", 0, "n"}, {"p", "Pending", 0, "n"}, {"s", "Succeeded", 2, "n"}},
       {"ns/e"}},
      {"threshold 0 turns the step off", 0, {{"a", "Failed", 1, "n"}, {"b", "Failed", 2, "n"}}, {}},
  };
  for (const auto& c : cases) {
    Fixture f(c.threshold);
    f.api_->SetNodes({"n"});
    for (const auto& p : c.pods) f.Put(p);
    f.gc_->GC();
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(f.api_->SortedDeleted(), want) << c.name;
  }
}

// No pod here is in a terminated phase and the threshold is high, so only the last two steps
// delete. Both work on the calling thread, orphans first, which makes the unsorted order
// predictable.
TEST(PodGC, OrphanedAndUnscheduledTerminating) {
  Fixture f(12500);
  f.api_->SetNodes({"alive"});
  f.Put({"on-alive", "Running", 0, "alive"});
  f.Put({"on-gone", "Running", 0, "gone"});
  f.Put({"unbound", "Pending", 0, ""});
  f.Put({"unbound-terminating", "Pending", 0, "", true});
  f.Put({"bound-terminating", "Running", 0, "alive", true});
  f.gc_->GC();
  EXPECT_EQ(f.api_->Deleted(), (std::vector<std::string>{"ns/on-gone", "ns/unbound-terminating"}));

  // No node list: nothing counts as orphaned in that pass.
  Fixture g(12500);
  g.api_->SetNodes({}, /*fail=*/true);
  g.Put({"on-gone", "Running", 0, "gone"});
  g.gc_->GC();
  EXPECT_TRUE(g.api_->Deleted().empty());
}

// Two failed pods over a threshold of 1 leave one to delete, the older "old". Its node is not in
// the empty node list, so the orphan step deletes it again from the same snapshot. "new" has no
// node and is not terminating, so it stays.
TEST(PodGC, PodInTwoStepsIsDeletedByEach) {
  Fixture f(1);
  f.api_->SetNodes({});
  f.Put({"old", "Failed", 0, "gone"});
  f.Put({"new", "Failed", 5, ""});
  f.gc_->GC();
  EXPECT_EQ(f.api_->Deleted(), (std::vector<std::string>{"ns/old", "ns/old"}));
}

// 200 pods less the 10 kept gives 190 deletes, p000 to p189. The zero-padded names make text order
// match creation order, so the first and last entries show that the oldest went.
TEST(PodGC, ManyTerminatedPodsGoThroughThePool) {
  Fixture f(10);
  f.api_->SetNodes({"n"});
  for (int i = 0; i < 200; ++i) f.Put({fmt::format("p{:03}", i), "Succeeded", i, "n"});
  f.gc_->GC();
  auto d = f.api_->SortedDeleted();
  ASSERT_EQ(d.size(), 190u);
  EXPECT_EQ(d.front(), "ns/p000");
  EXPECT_EQ(d.back(), "ns/p189");
}

}  // namespace
}  // namespace unicorv::pkg::controller::podgc
