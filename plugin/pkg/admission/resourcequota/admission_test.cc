#include "plugin/pkg/admission/resourcequota/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "pkg/quota/resources.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::resourcequota {
namespace {

namespace apierrors = machinery::api::errors;
using machinery::api::resource::MustParse;
using machinery::runtime::MakeObject;
using sadmission::AttributesRecord;
using sadmission::Error;
using sadmission::Operation;

quota::ResourceList RL(std::initializer_list<std::pair<const char*, const char*>> items) {
  quota::ResourceList out;
  for (auto [k, v] : items) out[k] = MustParse(v);
  return out;
}

// Quotas by name with a resourceVersion each; UpdateStatus is a
// compare-and-swap on it.
class FakeQuotaStore : public listers::QuotaStore {
 public:
  void Put(api::ResourceQuota q) {
    base::MutexLock l(mu_);
    q.ObjectMeta.ResourceVersion = std::to_string(++version_);
    quotas_[q.ObjectMeta.Name] = std::move(q);
  }
  api::ResourceQuota Read(const std::string& name) {
    base::MutexLock l(mu_);
    return quotas_.at(name);
  }
  listers::Got<std::vector<api::ResourceQuota>> List(const sadmission::request::Context&,
                                                     const std::string& ns) override {
    base::MutexLock l(mu_);
    std::vector<api::ResourceQuota> out;
    for (const auto& [name, q] : quotas_) {
      if (q.ObjectMeta.Namespace == ns) out.push_back(q);
    }
    return {out, {}};
  }
  listers::Got<api::ResourceQuota> UpdateStatus(const sadmission::request::Context&,
                                                const api::ResourceQuota& q) override {
    base::MutexLock l(mu_);
    ++writes_;
    auto& stored = quotas_.at(q.ObjectMeta.Name);
    if (conflicts_left_[q.ObjectMeta.Name] > 0 || stored.ObjectMeta.ResourceVersion != q.ObjectMeta.ResourceVersion) {
      --conflicts_left_[q.ObjectMeta.Name];
      ++conflicts_;
      return {{}, apierrors::ToError(apierrors::NewConflict({"", "resourcequotas"}, q.ObjectMeta.Name,
                                                            Error(base::Aborted("the object has been modified"))))};
    }
    stored.Status = q.Status;
    stored.ObjectMeta.ResourceVersion = std::to_string(++version_);
    return {stored, {}};
  }
  // The next `n` writes of the quota conflict regardless of version.
  void ConflictNext(const std::string& name, int n) {
    base::MutexLock l(mu_);
    conflicts_left_[name] = n;
  }
  int conflicts() {
    base::MutexLock l(mu_);
    return conflicts_;
  }

 private:
  base::Mutex mu_;
  std::map<std::string, api::ResourceQuota> quotas_ GUARDED_BY(mu_);
  std::map<std::string, int> conflicts_left_ GUARDED_BY(mu_);
  int64_t version_ GUARDED_BY(mu_) = 0;
  int writes_ GUARDED_BY(mu_) = 0;
  int conflicts_ GUARDED_BY(mu_) = 0;
};

// A cache that only sees the store when told to: it lags behind every
// write made after the last Snapshot.
class LaggingLister : public listers::QuotaLister {
 public:
  explicit LaggingLister(std::shared_ptr<FakeQuotaStore> store) : store_(std::move(store)) {}
  void Snapshot() {
    auto got = store_->List(sadmission::request::Context(), "team");
    base::MutexLock l(mu_);
    seen_ = got.value;
  }
  listers::Got<std::vector<api::ResourceQuota>> List(const std::string& ns) const override {
    base::MutexLock l(mu_);
    std::vector<api::ResourceQuota> out;
    for (const auto& q : seen_) {
      if (q.ObjectMeta.Namespace == ns) out.push_back(q);
    }
    return {out, {}};
  }

 private:
  std::shared_ptr<FakeQuotaStore> store_;
  mutable base::Mutex mu_;
  std::vector<api::ResourceQuota> seen_ GUARDED_BY(mu_);
};

// A store that answers every live read with an error.
class DownStore : public FakeQuotaStore {
 public:
  listers::Got<std::vector<api::ResourceQuota>> List(const sadmission::request::Context&,
                                                     const std::string&) override {
    return {{}, Error(base::Unavailable("store down"))};
  }
};

api::ResourceQuota Quota(const std::string& name, quota::ResourceList hard, quota::ResourceList used,
                         std::vector<std::string> scopes = {}) {
  api::ResourceQuota q;
  q.ObjectMeta.Name = name;
  q.ObjectMeta.Namespace = "team";
  q.Spec.Hard = std::move(hard);
  q.Spec.Scopes = std::move(scopes);
  q.Status.Hard = q.Spec.Hard;
  q.Status.Used = std::move(used);
  return q;
}

api::Pod Pod(const std::string& name, quota::ResourceList requests = {}) {
  api::Pod p;
  p.ObjectMeta.Name = name;
  p.ObjectMeta.Namespace = "team";
  api::Container c;
  c.Name = "app";
  c.Resources.Requests = std::move(requests);
  p.Spec.Containers = {c};
  return p;
}

AttributesRecord CreatePod(const api::Pod& p, const std::string& subresource = "") {
  return AttributesRecord({"", "v1", "Pod"}, "team", p.ObjectMeta.Name, {"", "v1", "pods"}, subresource,
                          Operation::kCreate, MakeObject(p), nullptr, nullptr);
}

class QuotaTest : public ::testing::Test {
 protected:
  QuotaTest() : store_(std::make_shared<FakeQuotaStore>()) { plugin_.SetQuotaStore(store_); }
  Error Admit(const AttributesRecord& a) { return plugin_.Admit(sadmission::request::Context(), a); }

  std::shared_ptr<FakeQuotaStore> store_;
  QuotaAdmission plugin_;
};

TEST_F(QuotaTest, ConcurrentCreatesNeverPassTheHardLimit) {
  store_->Put(Quota("pods", RL({{"pods", "5"}}), RL({{"pods", "0"}})));
  std::atomic<int> admitted = 0, refused = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        Error err = Admit(CreatePod(Pod("p" + std::to_string(i))));
        if (!err) {
          ++admitted;
        } else {
          EXPECT_TRUE(apierrors::IsForbidden(err)) << err.Text();
          ++refused;
        }
      });
    }
  }
  EXPECT_EQ(admitted, 5);
  EXPECT_EQ(refused, 11);
  EXPECT_TRUE(quota::Equals(store_->Read("pods").Status.Used, RL({{"pods", "5"}})));
  // They took turns on the quota instead of racing to a conflict.
  EXPECT_EQ(store_->conflicts(), 0);
}

// A store whose status writes of one quota wait until let go.
class HeldStore : public FakeQuotaStore {
 public:
  explicit HeldStore(std::string held) : held_(std::move(held)) {}
  listers::Got<api::ResourceQuota> UpdateStatus(const sadmission::request::Context& ctx,
                                                const api::ResourceQuota& q) override {
    if (q.ObjectMeta.Name == held_) {
      base::MutexLock l(mu_);
      waiting_ = true;
      cv_.NotifyAll();
      cv_.Wait(l, [&]() REQUIRES(mu_) { return let_go_; });
    }
    return FakeQuotaStore::UpdateStatus(ctx, q);
  }
  void AwaitWriter() {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return waiting_; });
  }
  void LetGo() {
    base::MutexLock l(mu_);
    let_go_ = true;
    cv_.NotifyAll();
  }

 private:
  const std::string held_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool waiting_ GUARDED_BY(mu_) = false;
  bool let_go_ GUARDED_BY(mu_) = false;
};

// A charge stuck on one quota holds up nothing but charges of that quota.
TEST(QuotaPlugin, ChargesOfOtherQuotasDoNotWait) {
  auto store = std::make_shared<HeldStore>("slow");
  QuotaAdmission plugin;
  plugin.SetQuotaStore(store);
  store->Put(Quota("slow", RL({{"pods", "9"}}), RL({{"pods", "0"}})));
  auto other = Quota("quick", RL({{"pods", "9"}}), RL({{"pods", "0"}}));
  other.ObjectMeta.Namespace = "other";
  store->Put(other);
  std::jthread stuck([&] { EXPECT_FALSE(plugin.Admit(sadmission::request::Context(), CreatePod(Pod("a")))); });
  store->AwaitWriter();
  auto elsewhere = Pod("b");
  elsewhere.ObjectMeta.Namespace = "other";
  EXPECT_FALSE(plugin.Admit(sadmission::request::Context(),
                            AttributesRecord({"", "v1", "Pod"}, "other", "b", {"", "v1", "pods"}, "", Operation::kCreate,
                                             MakeObject(elsewhere), nullptr, nullptr)));
  EXPECT_TRUE(quota::Equals(store->Read("quick").Status.Used, RL({{"pods", "1"}})));
  store->LetGo();
  stuck.join();
  EXPECT_TRUE(quota::Equals(store->Read("slow").Status.Used, RL({{"pods", "1"}})));
}

// A create waiting for a quota's turn waits no longer than its request.
TEST(QuotaPlugin, AWaitForAQuotasTurnEndsWithTheRequest) {
  auto store = std::make_shared<HeldStore>("slow");
  QuotaAdmission plugin;
  plugin.SetQuotaStore(store);
  store->Put(Quota("slow", RL({{"pods", "9"}}), RL({{"pods", "0"}})));
  std::jthread stuck([&] { EXPECT_FALSE(plugin.Admit(sadmission::request::Context(), CreatePod(Pod("a")))); });
  store->AwaitWriter();
  auto [ctx, cancel] = sadmission::request::WithTimeout(sadmission::request::Context(), std::chrono::milliseconds(100));
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return plugin.Admit(ctx, CreatePod(Pod("b"))); });
  // A guard against a wait that never ends, not a measure of it.
  const bool ended = waiting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  store->LetGo();
  EXPECT_TRUE(ended) << "the wait for the quota's turn outlived its request";
  const Error err = waiting.get();
  ASSERT_NE(err.status(), nullptr) << err.Text();
  EXPECT_EQ(err.status()->code(), base::Code::kDeadlineExceeded) << err.Text();
  stuck.join();
  // Only the create that had the turn was charged.
  EXPECT_TRUE(quota::Equals(store->Read("slow").Status.Used, RL({{"pods", "1"}})));
}

// Work posted to it waits until the test runs it.
class QueuedExecutor : public base::Executor {
 public:
  void Post(std::function<void()> f) override {
    base::MutexLock l(mu_);
    posted_.push_back(std::move(f));
  }
  // Runs what was posted, and what that posts, until nothing is left.
  int RunAll() {
    int n = 0;
    for (;;) {
      std::function<void()> f;
      {
        base::MutexLock l(mu_);
        if (posted_.empty()) return n;
        f = std::move(posted_.front());
        posted_.erase(posted_.begin());
      }
      f();
      ++n;
    }
  }
  size_t size() {
    base::MutexLock l(mu_);
    return posted_.size();
  }

 private:
  base::Mutex mu_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
};

// Creates asked later wait for their quota's turn holding no thread: each
// call returns at once while the charge whose turn it is writes, each
// charge goes on on the executor once the turn is passed on, and a wait
// whose request ends first is answered with its end, charging nothing.
TEST(QuotaPlugin, CreatesAskedLaterWaitForTheirTurnWithNoThread) {
  auto store = std::make_shared<HeldStore>("slow");
  QuotaAdmission plugin;
  plugin.SetQuotaStore(store);
  store->Put(Quota("slow", RL({{"pods", "9"}}), RL({{"pods", "0"}})));
  auto exec = std::make_shared<QueuedExecutor>();
  base::Mutex mu;
  std::map<std::string, Error> answers;
  auto ask = [&](const sadmission::request::Context& ctx, const std::string& name) {
    plugin.AdmitLater(ctx, std::make_shared<AttributesRecord>(CreatePod(Pod(name))), exec, [&, name](Error err) {
      base::MutexLock l(mu);
      answers.emplace(name, std::move(err));
    });
  };
  auto answered = [&] {
    base::MutexLock l(mu);
    return answers;
  };
  // The first has the turn at once and writes on its caller's thread.
  std::jthread first([&] { ask(sadmission::request::Context(), "first"); });
  store->AwaitWriter();
  for (const char* name : {"a", "b", "c"}) ask(sadmission::request::Context(), name);
  auto [ended, cancel] = sadmission::request::WithCancel(sadmission::request::Context());
  ask(ended, "ended");
  EXPECT_TRUE(answered().empty());
  cancel();
  EXPECT_EQ(exec->RunAll(), 1);  // the ended wait's answer
  ASSERT_EQ(answered().count("ended"), 1u);
  EXPECT_TRUE(answered().at("ended"));
  store->LetGo();
  first.join();
  // Each turn given back passes to the next wait, on the executor.
  EXPECT_EQ(exec->RunAll(), 3);
  const auto got = answered();
  ASSERT_EQ(got.size(), 5u);
  for (const char* name : {"first", "a", "b", "c"}) EXPECT_FALSE(got.at(name)) << name << ": " << got.at(name).Text();
  EXPECT_TRUE(quota::Equals(store->Read("slow").Status.Used, RL({{"pods", "4"}})));
  EXPECT_EQ(store->conflicts(), 0);
}

TEST_F(QuotaTest, Decisions) {
  store_->Put(Quota("compute", RL({{"pods", "3"}, {"requests.cpu", "1"}}), RL({{"pods", "1"}, {"requests.cpu", "600m"}})));
  store_->Put(Quota("besteffort", RL({{"pods", "5"}}), RL({{"pods", "1"}}), {"BestEffort"}));
  struct Case {
    const char* what;
    AttributesRecord attrs;
    std::string error;  // empty: admitted
  };
  std::vector<Case> cases = {
      {"within the limits", CreatePod(Pod("a", RL({{"cpu", "300m"}}))), ""},
      {"past the cpu limit", CreatePod(Pod("b", RL({{"cpu", "500m"}}))),
       R"(pods "b" is forbidden: exceeded quota: compute, requested: requests.cpu=500m, used: requests.cpu=900m, limited: requests.cpu=1)"},
      {"no cpu request under a cpu quota", CreatePod(Pod("c")),
       R"(pods "c" is forbidden: failed quota: compute: must specify requests.cpu)"},
      {"a negative request would lower the usage", CreatePod(Pod("n", RL({{"cpu", "-500m"}}))),
       R"(pods "n" is forbidden: failed quota: compute: spec.containers[0].resources.requests[cpu]: Invalid value: "-500m": must be greater than or equal to 0)"},
      {"a subresource is not charged", CreatePod(Pod("d"), "status"), ""},
      {"an uncounted kind",
       AttributesRecord({"", "v1", "Endpoints"}, "team", "e", {"", "v1", "endpoints"}, "", Operation::kCreate,
                        MakeObject(api::Endpoints()), nullptr, nullptr),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = Admit(c.attrs);
    EXPECT_EQ(err.Text(), c.error);
  }
  // Only the admitted pod was charged; the refused best-effort pod charged
  // neither quota.
  EXPECT_TRUE(quota::Equals(store_->Read("compute").Status.Used, RL({{"pods", "2"}, {"requests.cpu", "900m"}})));
  EXPECT_TRUE(quota::Equals(store_->Read("besteffort").Status.Used, RL({{"pods", "1"}})));
}

TEST_F(QuotaTest, UnknownUsageIsRefusedWithoutALister) {
  store_->Put(Quota("fresh", RL({{"pods", "2"}}), {}));
  EXPECT_EQ(Admit(CreatePod(Pod("a"))).Text(), R"(pods "a" is forbidden: status unknown for quota: fresh)");
}

// An object's cost is counted once a quota covers it: a namespace without
// one admits an object its evaluator could not count, one with a quota
// refuses it and charges nothing.
TEST_F(QuotaTest, TheCostIsCountedWhereAQuotaCoversTheObject) {
  const AttributesRecord uncountable({"", "v1", "Pod"}, "team", "x", {"", "v1", "pods"}, "", Operation::kCreate,
                                     MakeObject(api::Endpoints()), nullptr, nullptr);
  EXPECT_FALSE(Admit(uncountable));
  store_->Put(Quota("pods", RL({{"pods", "5"}}), RL({{"pods", "1"}})));
  EXPECT_TRUE(apierrors::IsInternalError(Admit(uncountable)));
  EXPECT_TRUE(quota::Equals(store_->Read("pods").Status.Used, RL({{"pods", "1"}})));
  EXPECT_FALSE(Admit(CreatePod(Pod("a"))));
  EXPECT_TRUE(quota::Equals(store_->Read("pods").Status.Used, RL({{"pods", "2"}})));
}

TEST_F(QuotaTest, ServiceUpdatesAreChargedByTheirDifference) {
  store_->Put(Quota("lb", RL({{"services.loadbalancers", "1"}}), RL({{"services.loadbalancers", "1"}})));
  api::Service old;
  old.ObjectMeta.Name = "web";
  old.Spec.Type = "ClusterIP";
  api::Service now = old;
  now.Spec.Type = "LoadBalancer";
  auto update = [&](const api::Service& from, const api::Service& to) {
    return Admit(AttributesRecord({"", "v1", "Service"}, "team", "web", {"", "v1", "services"}, "",
                                  Operation::kUpdate, MakeObject(to), MakeObject(from), nullptr));
  };
  EXPECT_TRUE(apierrors::IsForbidden(update(old, now)));
  EXPECT_FALSE(update(now, old));  // giving one back is never refused
  EXPECT_FALSE(update(old, old));
}

TEST_F(QuotaTest, AConflictRetriesOnlyTheQuotaThatConflicted) {
  store_->Put(Quota("a", RL({{"pods", "9"}}), RL({{"pods", "0"}})));
  store_->Put(Quota("b", RL({{"pods", "9"}}), RL({{"pods", "0"}})));
  store_->ConflictNext("b", 2);
  EXPECT_FALSE(Admit(CreatePod(Pod("x"))));
  EXPECT_EQ(store_->conflicts(), 2);
  EXPECT_TRUE(quota::Equals(store_->Read("a").Status.Used, RL({{"pods", "1"}})));
  EXPECT_TRUE(quota::Equals(store_->Read("b").Status.Used, RL({{"pods", "1"}})));

  // "a" never takes the write: the refusal gives "b" its share back.
  store_->ConflictNext("a", kMaxAttempts + 1);
  Error err = Admit(CreatePod(Pod("y")));
  EXPECT_TRUE(apierrors::IsInternalError(err)) << err.Text();
  EXPECT_TRUE(quota::Equals(store_->Read("a").Status.Used, RL({{"pods", "1"}})));
  EXPECT_TRUE(quota::Equals(store_->Read("b").Status.Used, RL({{"pods", "1"}})));
}

// Writes refused after admission (storage, a later plugin) give their
// charge back, also while other creates race for the same quota.
TEST_F(QuotaTest, RevertedWritesFreeTheirShare) {
  store_->Put(Quota("pods", RL({{"pods", "5"}, {"requests.cpu", "2"}}), RL({{"pods", "0"}, {"requests.cpu", "0"}})));
  std::atomic<int> kept = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        auto a = CreatePod(Pod("p" + std::to_string(i), RL({{"cpu", "100m"}})));
        if (Admit(a)) return;
        if (i % 2 == 0) {
          plugin_.Revert(sadmission::request::Context(), a);  // the store refused it
        } else {
          ++kept;
        }
      });
    }
  }
  const auto used = store_->Read("pods").Status.Used;
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, 5);
  EXPECT_EQ(used.at("pods").Value(), kept.load());
  EXPECT_EQ(used.at("requests.cpu").MilliValue(), 100 * kept.load());

  // Never below zero, and nothing for what is not charged.
  store_->Put(Quota("pods", RL({{"pods", "5"}, {"requests.cpu", "2"}}), RL({{"pods", "0"}, {"requests.cpu", "0"}})));
  plugin_.Revert(sadmission::request::Context(), CreatePod(Pod("x", RL({{"cpu", "100m"}}))));
  EXPECT_TRUE(quota::Equals(store_->Read("pods").Status.Used, RL({{"pods", "0"}, {"requests.cpu", "0"}})));
  plugin_.Revert(sadmission::request::Context(), CreatePod(Pod("x"), "status"));
  EXPECT_TRUE(quota::Equals(store_->Read("pods").Status.Used, RL({{"pods", "0"}, {"requests.cpu", "0"}})));
}

// The first read comes from the cache; a stale copy there costs a conflict
// and a live re-read, never a charge too many or too few.
TEST_F(QuotaTest, ALaggingCacheStillChargesExactlyOnce) {
  auto cache = std::make_shared<LaggingLister>(store_);
  plugin_.SetQuotaLister(cache, [] { return true; });
  store_->Put(Quota("pods", RL({{"pods", "20"}}), RL({{"pods", "0"}})));
  cache->Snapshot();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Admit(CreatePod(Pod("s" + std::to_string(i)))));
  EXPECT_TRUE(quota::Equals(store_->Read("pods").Status.Used, RL({{"pods", "3"}})));
  // Written elsewhere behind the cache's back: the plugin's own copy is
  // stale too, and the conflict sends it to the store.
  auto q = store_->Read("pods");
  q.Status.Used = RL({{"pods", "10"}});
  store_->Put(q);
  std::atomic<int> admitted = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        if (!Admit(CreatePod(Pod("c" + std::to_string(i))))) ++admitted;
      });
    }
  }
  EXPECT_EQ(admitted, 10);
  EXPECT_TRUE(quota::Equals(store_->Read("pods").Status.Used, RL({{"pods", "20"}})));
}

TEST(QuotaPlugin, ANamespaceWithoutQuotasInTheSyncedCacheNeedsNoLiveRead) {
  auto store = std::make_shared<DownStore>();
  auto cache = std::make_shared<LaggingLister>(store);
  QuotaAdmission plugin;
  plugin.SetQuotaStore(store);
  bool synced = false;
  plugin.SetQuotaLister(cache, [&] { return synced; });
  // Before the cache synced the live read is the truth, and it fails.
  EXPECT_TRUE(apierrors::IsInternalError(plugin.Admit(sadmission::request::Context(), CreatePod(Pod("a")))));
  synced = true;
  EXPECT_FALSE(plugin.Admit(sadmission::request::Context(), CreatePod(Pod("a"))));
}

// A store that counts its live reads.
class CountingStore : public FakeQuotaStore {
 public:
  listers::Got<std::vector<api::ResourceQuota>> List(const sadmission::request::Context& ctx,
                                                     const std::string& ns) override {
    ++lists;
    return FakeQuotaStore::List(ctx, ns);
  }
  std::atomic<int> lists = 0;
};

// A refused write in a namespace whose synced cache names no quota for it
// has nothing to give back and reads nothing live; one the cache names a
// quota for gives its share back from the store's copy.
TEST(QuotaPlugin, ARevertReadsTheStoreOnlyForQuotasTheCacheNames) {
  auto store = std::make_shared<CountingStore>();
  auto cache = std::make_shared<LaggingLister>(store);
  QuotaAdmission plugin;
  plugin.SetQuotaStore(store);
  plugin.SetQuotaLister(cache, [] { return true; });
  plugin.Revert(sadmission::request::Context(), CreatePod(Pod("a")));
  EXPECT_EQ(store->lists, 0);
  store->Put(Quota("pods", RL({{"pods", "5"}}), RL({{"pods", "1"}})));
  cache->Snapshot();
  const int before = store->lists;
  plugin.Revert(sadmission::request::Context(), CreatePod(Pod("b")));
  EXPECT_GT(store->lists, before);
  EXPECT_TRUE(quota::Equals(store->Read("pods").Status.Used, RL({{"pods", "0"}})));
}

TEST(QuotaPlugin, ValidateNeedsAStore) {
  QuotaAdmission plugin;
  EXPECT_EQ(plugin.Validate().Text(), "missing quota store");
  auto sources = std::make_shared<listers::Sources>();
  sources->quotas = std::make_shared<FakeQuotaStore>();
  plugin.SetInternalCorvInformerFactory(sources);
  EXPECT_FALSE(plugin.Validate());
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::resourcequota
