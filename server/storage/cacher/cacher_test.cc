// The Cacher in front of the real version-3 store.
#include "server/storage/cacher/cacher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "base/testing/log_capture.h"
#include "base/testing/process_threads.h"
#include "machinery/apis/meta/v1/types.h"
#include "server/storage/cacher/test_pods.h"
#include "server/storage/hoard3/store.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::storage::cacher {
namespace {

// A kind no core codec knows.
struct NotACoreKind {
  std::string Name;
};
UNICORV_DECLARE_RECORD(NotACoreKind);
UNICORV_RECORD(NotACoreKind, UNICORV_FIELD(Name, "name"))

namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace mwatch = ::unicorv::machinery::watch;
namespace request = ::unicorv::server::endpoints::request;
namespace reflect = ::unicorv::machinery::reflect;
using testing::MakePod;

SelectionPredicate Pred(std::string label, std::string field, std::vector<std::string> index = {}) {
  SelectionPredicate p;
  p.Label = *labels::Parse(label);
  p.Field = *fields::ParseSelector(field);
  p.GetAttrs = testing::PodAttrs;
  p.IndexFields = std::move(index);
  return p;
}

struct Seen {
  std::string type = "<closed>";
  std::string name;
  std::string node;
  uint64_t rv = 0;
  int32_t code = 0;
  std::string message;
};

class CacherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.Started().ok()) << hoard_.Started().ToString();
    client_ = hoard_.NewClient();
    store_ = hoard3::New(client_, storage::testing::CoreProtobufCodec(), "/registry", value::IdentityTransformer());
  }
  void TearDown() override {
    cacher_.reset();
    store_.reset();
    if (client_) (void)client_->Close();
  }

  void StartCacher(int capacity = 100, bool trigger = false, std::shared_ptr<Interface> storage = nullptr) {
    CacherConfig c;
    c.CacheCapacity = capacity;
    c.Storage = storage ? storage : store_;
    c.Type = reflect::TypeOf<api::Pod>();
    c.ResourcePrefix = "pods";
    c.KeyFunc = testing::PodKey;
    c.GetAttrsFunc = testing::PodAttrs;
    if (trigger) c.TriggerPublisherFunc = testing::PodNodeTrigger;
    c.NewListFunc = [] { return runtime::MakeObject(api::PodList{}); };
    c.Codec = storage::testing::CoreProtobufCodec();
    c.Example = runtime::MakeObject(api::Pod{});
    c.Clock = clock_;
    auto made = NewCacherFromConfig(std::move(c));
    ASSERT_TRUE(made.ok()) << made.status().ToString();
    cacher_ = std::move(*made);
    ASSERT_TRUE(cacher_->LastSyncResourceVersion(ctx_).ok());
  }

  uint64_t Create(api::Pod p) {
    std::string key = *testing::PodKey(runtime::Object::From(p));
    auto out = runtime::MakeObject(api::Pod{});
    Error err = cacher_->Create(ctx_, key, runtime::MakeObject(std::move(p)), out, 0);
    EXPECT_FALSE(err) << err.Text();
    return std::stoull(out->As<api::Pod>()->ObjectMeta.ResourceVersion);
  }

  uint64_t Bind(const std::string& ns, const std::string& name, const std::string& node) {
    auto out = runtime::MakeObject(api::Pod{});
    Error err = cacher_->GuaranteedUpdate(
        ctx_, "pods/" + ns + "/" + name, out, false, nullptr,
        SimpleUpdate([&](ObjectPtr cur) -> std::pair<ObjectPtr, Error> {
          cur->As<api::Pod>()->Spec.NodeName = node;
          return {cur, {}};
        }),
        nullptr);
    EXPECT_FALSE(err) << err.Text();
    return std::stoull(out->As<api::Pod>()->ObjectMeta.ResourceVersion);
  }

  // The pods the cache holds at `rv` or later that pass the selectors.
  std::vector<std::string> ListNames(uint64_t rv, const std::string& label = "", const std::string& field = "",
                                     const std::string& key = "pods", uint64_t* list_rv = nullptr) {
    auto list = runtime::MakeObject(api::PodList{});
    Error err = cacher_->List(ctx_, key, std::to_string(rv), Pred(label, field), list);
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> names;
    for (const api::Pod& p : list->As<api::PodList>()->Items) names.push_back(p.ObjectMeta.Name);
    if (list_rv) *list_rv = std::stoull(list->As<api::PodList>()->ListMeta.ResourceVersion);
    return names;
  }

  static Seen Next(const WatchPtr& w) {
    std::optional<mwatch::Event> e;
    auto deadline = base::clock::RealClock::Get().SteadyNow() + std::chrono::seconds(30);
    if (w->ResultChan().TakeUntil(deadline, &e) != mwatch::Queue<mwatch::Event>::TakeStatus::kItem) return {};
    Seen s;
    s.type = e->type;
    if (const api::Pod* p = e->object->As<api::Pod>()) {
      s.name = p->ObjectMeta.Name;
      s.node = p->Spec.NodeName;
      s.rv = p->ObjectMeta.ResourceVersion.empty() ? 0 : std::stoull(p->ObjectMeta.ResourceVersion);
    } else if (const metav1::Status* st = e->object->As<metav1::Status>()) {
      s.code = st->Code;
      s.message = st->Message;
    }
    return s;
  }

  storage::testing::EmbeddedStore hoard_;
  std::shared_ptr<hoard::clientv3::Client> client_;
  std::shared_ptr<Interface> store_;
  std::unique_ptr<Cacher> cacher_;
  Context ctx_;
  base::clock::Clock* clock_ = nullptr;  // null: the real one
};

TEST_F(CacherTest, ListAndGetFromMemoryWithSelectors) {
  StartCacher();
  Create(MakePod("ns", "a", 0, "", {{"app", "web"}}));
  Create(MakePod("ns", "b", 0, "n1", {{"app", "db"}}));
  Create(MakePod("ns2", "c", 0, "n1", {{"app", "web"}}));
  uint64_t last = Create(MakePod("ns", "d", 0, "n2", {{"app", "web"}}));

  uint64_t list_rv = 0;
  EXPECT_EQ(ListNames(last, "", "", "pods", &list_rv), (std::vector<std::string>{"a", "b", "d", "c"}));
  EXPECT_EQ(list_rv, last);
  EXPECT_EQ(ListNames(last, "app=web"), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_EQ(ListNames(last, "app=web", "spec.nodeName=n1"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ListNames(last, "", "", "pods/ns"), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(ListNames(0, "app=db"), (std::vector<std::string>{"b"}));

  // Lists from memory hand out copies: changing one leaves the cache alone.
  auto list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(cacher_->List(ctx_, "pods", "0", EverythingPredicate(), list));
  list->As<api::PodList>()->Items[0].ObjectMeta.Labels["app"] = "changed";
  EXPECT_EQ(ListNames(0, "app=changed"), std::vector<std::string>{});

  auto out = runtime::MakeObject(api::Pod{});
  ASSERT_FALSE(cacher_->Get(ctx_, "pods/ns/b", std::to_string(last), out, false));
  EXPECT_EQ(out->As<api::Pod>()->Spec.NodeName, "n1");
  Error missing = cacher_->Get(ctx_, "pods/ns/zz", "1", out, false);
  EXPECT_TRUE(IsKeyNotFound(missing)) << missing.Text();
  EXPECT_EQ(missing.As<StorageError>()->ResourceVersion, static_cast<int64_t>(last));
  EXPECT_TRUE(out->As<api::Pod>()->ObjectMeta.Name.empty());
  EXPECT_FALSE(cacher_->Get(ctx_, "pods/ns/zz", "1", out, true));
  // No version: the store itself answers.
  ASSERT_FALSE(cacher_->Get(ctx_, "pods/ns/a", "", out, false));
  EXPECT_EQ(out->As<api::Pod>()->ObjectMeta.Name, "a");

  auto one = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(cacher_->GetToList(ctx_, "pods/ns/d", "0", Pred("app=web", ""), one));
  ASSERT_EQ(one->As<api::PodList>()->Items.size(), 1u);
  EXPECT_EQ(one->As<api::PodList>()->ListMeta.ResourceVersion, std::to_string(last));
  EXPECT_FALSE(cacher_->List(ctx_, "pods", "abc", EverythingPredicate(), list).IsNull());
}

TEST_F(CacherTest, SharedListsHandOutTheCachedObjectsThemselves) {
  StartCacher();
  Create(MakePod("ns", "a", 0, "", {{"app", "web"}}));
  Create(MakePod("ns", "b", 0, "", {{"app", "db"}}));
  uint64_t last = Create(MakePod("ns2", "c", 0, "", {{"app", "web"}}));

  auto [cached, err] = cacher_->watch_cache().WaitUntilFreshAndList(last, {});
  ASSERT_FALSE(err) << err.Text();
  auto list = runtime::MakeObject(api::PodList{});
  Cacher::SharedItems shared;
  ASSERT_FALSE(cacher_->ListShared(ctx_, "pods/ns", std::to_string(last), Pred("app=web", ""), list, &shared));
  ASSERT_TRUE(shared.Shared);
  // The very objects and encodings the cache holds, the list only stamped.
  ASSERT_EQ(shared.Items.size(), 1u);
  EXPECT_EQ(shared.Items[0].Object.get(), cached.Items[0].Object.get());
  EXPECT_EQ(shared.Items[0].Encodings.get(), cached.Items[0].Encodings.get());
  EXPECT_TRUE(list->As<api::PodList>()->Items.empty());
  EXPECT_EQ(list->As<api::PodList>()->ListMeta.ResourceVersion, std::to_string(last));

  // Without a version the store lists; every item the cache holds at the
  // item's revision is the cached object.
  list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(cacher_->ListShared(ctx_, "pods", "", EverythingPredicate(), list, &shared));
  ASSERT_TRUE(shared.Shared);
  EXPECT_TRUE(list->As<api::PodList>()->Items.empty());
  EXPECT_EQ(list->As<api::PodList>()->ListMeta.ResourceVersion, std::to_string(last));
  ASSERT_EQ(shared.Items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(shared.Items[i].Object.get(), cached.Items[i].Object.get());
}

TEST_F(CacherTest, ListsWithoutAVersionDecodeWhatTheCacheDoesNotHoldAtTheStoresRevision) {
  StartCacher();
  api::Pod a = MakePod("ns", "a", 0, "", {{"app", "web"}});
  const std::string a_key = *testing::PodKey(runtime::Object::From(a));
  auto stale = runtime::MakeObject(api::Pod{});
  ASSERT_FALSE(cacher_->Create(ctx_, a_key, runtime::MakeObject(a), stale, 0));
  Create(MakePod("ns", "b", 0, "", {{"app", "web"}}));
  Create(MakePod("ns", "c", 0, "", {{"app", "web"}}));
  Create(MakePod("ns", "d", 0, "", {{"app", "db"}}));
  const uint64_t last = Bind("ns", "a", "n1");
  auto [cached, err] = cacher_->watch_cache().WaitUntilFreshAndList(last, {});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(cached.Items.size(), 4u);
  // The cache as a lagging one would be: `a` before its bind, `c` not yet
  // there; `b` and `d` as stored.
  ASSERT_TRUE(cacher_->watch_cache()
                  .Replace({ObjectRef(stale), cached.Items[1].Object, cached.Items[3].Object}, std::to_string(last))
                  .ok());

  auto list = runtime::MakeObject(api::PodList{});
  Cacher::SharedItems shared;
  ASSERT_FALSE(cacher_->ListShared(ctx_, "pods/ns", "", Pred("app=web", ""), list, &shared));
  ASSERT_TRUE(shared.Shared);
  EXPECT_EQ(list->As<api::PodList>()->ListMeta.ResourceVersion, std::to_string(last));
  ASSERT_EQ(shared.Items.size(), 3u);
  // `a` and `c` decoded from the store (no encodings kept with them), `b`
  // the cache's own; `d` left out by the selector.
  const auto* pa = shared.Items[0].Object->As<api::Pod>();
  EXPECT_EQ(pa->ObjectMeta.Name, "a");
  EXPECT_EQ(pa->Spec.NodeName, "n1");
  EXPECT_EQ(pa->ObjectMeta.ResourceVersion, std::to_string(last));
  EXPECT_EQ(shared.Items[0].Encodings, nullptr);
  EXPECT_EQ(shared.Items[1].Object.get(), cached.Items[1].Object.get());
  EXPECT_NE(shared.Items[1].Encodings, nullptr);
  EXPECT_EQ(shared.Items[2].Object->As<api::Pod>()->ObjectMeta.Name, "c");
  EXPECT_EQ(shared.Items[2].Encodings, nullptr);

  // The same items List answers, in its order.
  auto whole = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(cacher_->List(ctx_, "pods/ns", "", Pred("app=web", ""), whole));
  ASSERT_EQ(whole->As<api::PodList>()->Items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(runtime::Object::From(whole->As<api::PodList>()->Items[i]), *shared.Items[i].Object) << i;
  }
}

TEST_F(CacherTest, WatchWithSelectorsFromNowAndFromAVersion) {
  StartCacher();
  uint64_t a = Create(MakePod("ns", "a", 0, "", {{"app", "web"}}));
  Create(MakePod("ns", "b", 0, "", {{"app", "db"}}));
  ListNames(a + 1);  // the cache has both

  auto [w, err] = cacher_->WatchList(ctx_, "pods", "0", Pred("app=web", ""));
  ASSERT_FALSE(err) << err.Text();
  Seen s = Next(w);
  EXPECT_EQ(s.type, "ADDED");
  EXPECT_EQ(s.name, "a");

  auto [from_a, err2] = cacher_->WatchList(ctx_, "pods", std::to_string(a), EverythingPredicate());
  ASSERT_FALSE(err2);
  EXPECT_EQ(Next(from_a).name, "b");  // exactly the changes after a

  uint64_t c = Create(MakePod("ns", "c", 0, "", {{"app", "web"}}));
  s = Next(w);
  EXPECT_EQ(s.type, "ADDED");
  EXPECT_EQ(s.name, "c");
  EXPECT_EQ(s.rv, c);
  EXPECT_EQ(Next(from_a).name, "c");
  Bind("ns", "a", "n1");
  s = Next(w);
  EXPECT_EQ(s.type, "MODIFIED");
  EXPECT_EQ(s.node, "n1");
  auto deleted = runtime::MakeObject(api::Pod{});
  ASSERT_FALSE(cacher_->Delete(ctx_, "pods/ns/c", deleted, nullptr));
  EXPECT_EQ(Next(w).type, "DELETED");
  w->Stop();
  EXPECT_EQ(Next(w).type, "<closed>");

  auto [bad, berr] = cacher_->Watch(ctx_, "pods/ns/a", "abc", EverythingPredicate());
  EXPECT_EQ(bad, nullptr);
  EXPECT_TRUE(IsInvalidError(berr));
}

TEST_F(CacherTest, ObjectsStoredBeforeTheStart) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(store_->Create(ctx_, "pods/ns/p" + std::to_string(i),
                                runtime::MakeObject(MakePod("ns", "p" + std::to_string(i))), nullptr, 0));
  }
  StartCacher();
  auto [w, err] = cacher_->WatchList(ctx_, "pods", "0", EverythingPredicate());
  ASSERT_FALSE(err);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Next(w).type, "ADDED");
  auto out = runtime::MakeObject(api::Pod{});
  // Straight to the store: the cache learns of it through its watch.
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/p1", out, false, nullptr,
                                        SimpleUpdate([&](ObjectPtr cur) -> std::pair<ObjectPtr, Error> {
                                          cur->As<api::Pod>()->ObjectMeta.Labels["x"] = "y";
                                          return {cur, {}};
                                        }),
                                        nullptr));
  Seen s = Next(w);
  EXPECT_EQ(s.type, "MODIFIED");
  EXPECT_EQ(s.name, "p1");
}

TEST_F(CacherTest, WatchOutsideTheWindowIsGone) {
  StartCacher(5);
  std::vector<uint64_t> rvs;
  for (int i = 0; i < 10; ++i) rvs.push_back(Create(MakePod("ns", "p" + std::to_string(i))));
  ListNames(rvs.back());

  // The ring holds the last five events.
  auto [inside, err] = cacher_->WatchList(ctx_, "pods", std::to_string(rvs[4]), EverythingPredicate());
  ASSERT_FALSE(err);
  for (int i = 5; i < 10; ++i) EXPECT_EQ(Next(inside).rv, rvs[i]);

  auto [old, err2] = cacher_->WatchList(ctx_, "pods", std::to_string(rvs[3]), EverythingPredicate());
  ASSERT_FALSE(err2) << err2.Text();
  Seen s = Next(old);
  EXPECT_EQ(s.type, "ERROR");
  EXPECT_EQ(s.code, 410);
  EXPECT_EQ(s.message, "too old resource version: " + std::to_string(rvs[3]) + " (" + std::to_string(rvs[5] - 1) + ")");
  EXPECT_EQ(Next(old).type, "<closed>");
}

TEST_F(CacherTest, SlowWatcherFallsBehindCatchesUpFromTheRingAndIsCutOnlyOnceTheRingMovedOn) {
  StartCacher(100);  // a ring of 100, queues of 10
  auto [slow, e1] = cacher_->WatchList(ctx_, "pods", "0", EverythingPredicate());
  auto [fast, e2] = cacher_->WatchList(ctx_, "pods", "0", EverythingPredicate());
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(cacher_->WatcherCount(), 2u);
  // The reader keeps up: never more than five events wait for it.
  int next = 0;
  auto burst = [&, fast = fast](int pods) {
    const int end = next + pods;
    for (; next < end; next += 5) {
      for (int j = next; j < next + 5; ++j) Create(MakePod("ns", "p" + std::to_string(j)));
      for (int j = next; j < next + 5; ++j) ASSERT_EQ(Next(fast).name, "p" + std::to_string(j));
    }
  };
  burst(60);

  // The one that read nothing fell six queues behind: it gets every event,
  // in order, and stays.
  for (int j = 0; j < 60; ++j) ASSERT_EQ(Next(slow).name, "p" + std::to_string(j));
  EXPECT_EQ(cacher_->WatcherCount(), 2u);
  // Caught up, it takes events from the dispatcher again.
  Create(MakePod("ns", "q"));
  EXPECT_EQ(Next(fast).name, "q");
  EXPECT_EQ(Next(slow).name, "q");

  // Behind by more than the ring holds: what was queued, then the end.
  burst(150);
  size_t got = 0;
  while (Next(slow).type == "ADDED") ++got;
  EXPECT_LT(got, 150u);
  EXPECT_EQ(cacher_->WatcherCount(), 1u);
}

// A loop run by the test: what is posted to it waits until the test runs it.
struct HandLoop {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::function<void()>> posted GUARDED_BY(mu);
  size_t posts GUARDED_BY(mu) = 0;
  void Post(std::function<void()> f) {
    base::MutexLock l(mu);
    posted.push_back(std::move(f));
    ++posts;
    cv.NotifyAll();
  }
  // Runs what is posted until `done` holds (false: 30 s passed first).
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      std::vector<std::function<void()>> run;
      {
        base::MutexLock l(mu);
        if (!cv.WaitUntil(l, deadline, [&]() REQUIRES(mu) { return !posted.empty(); })) return false;
        run.swap(posted);
      }
      for (auto& f : run) f();
    }
    return true;
  }
};

// A consumer writing on a HandLoop: it takes what it is handed, or, held
// back, takes nothing (the watch queues it then).
struct HandSink final : mwatch::LoopSink {
  explicit HandSink(HandLoop* l) : loop(l) {}
  const void* LoopKey() const override { return loop; }
  void PostToLoop(std::function<void()> f) override { loop->Post(std::move(f)); }
  size_t TakeNow(std::span<mwatch::Event> evs) override {
    if (!takes) return 0;
    for (const auto& ev : evs) names.push_back(ev.object->As<api::Pod>()->ObjectMeta.Name);
    return evs.size();
  }
  HandLoop* loop;
  bool takes = true;  // the loop's
  std::vector<std::string> names;  // the loop's
};

// Watchers whose consumers share a loop are handed each event there
// together: once per event, not once per watcher, in order; one held back
// falls behind alone and still gets every event from its queue and the
// ring; one stopped leaves its group, which goes on without it.
TEST_F(CacherTest, WatchersOfOneLoopAreHandedEachEventTogetherAndFallBehindAlone) {
  StartCacher(100);  // a ring of 100, queues of 10
  HandLoop loop;
  std::vector<WatchPtr> watches;
  std::vector<std::shared_ptr<HandSink>> sinks;
  for (int i = 0; i < 4; ++i) {
    auto [w, err] = cacher_->WatchList(ctx_, "pods", "0", EverythingPredicate());
    ASSERT_FALSE(err);
    auto sink = std::make_shared<HandSink>(&loop);
    dynamic_cast<mwatch::Notifier&>(*w).SetLoopSink(sink);
    watches.push_back(w);
    sinks.push_back(sink);
  }
  sinks[3]->takes = false;
  auto [alone, err] = cacher_->WatchList(ctx_, "pods", "0", EverythingPredicate());  // no loop of its own
  ASSERT_FALSE(err);

  constexpr int kPods = 30;  // three queues' worth: the held-back one falls behind
  std::vector<std::string> want;
  for (int j = 0; j < kPods; ++j) {
    want.push_back("p" + std::to_string(j));
    Create(MakePod("ns", want.back()));
  }
  ASSERT_TRUE(loop.RunUntil([&] { return sinks[2]->names.size() >= want.size(); }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sinks[i]->names, want) << i;
  EXPECT_TRUE(sinks[3]->names.empty());
  {
    base::MutexLock l(loop.mu);
    EXPECT_LE(loop.posts, size_t{kPods}) << "a post per event for the loop's watchers, at most";
  }
  for (const std::string& name : want) {
    EXPECT_EQ(Next(alone).name, name);
    EXPECT_EQ(Next(watches[3]).name, name);
  }

  // Stopped, a member leaves at once; the others go on.
  watches[0]->Stop();
  EXPECT_EQ(cacher_->WatcherCount(), 4u);
  Create(MakePod("ns", "after"));
  ASSERT_TRUE(loop.RunUntil([&] { return sinks[2]->names.size() > want.size(); }));
  EXPECT_EQ(sinks[0]->names.size(), want.size());
  EXPECT_EQ(sinks[1]->names.back(), "after");
  EXPECT_EQ(Next(watches[3]).name, "after");
  EXPECT_EQ(Next(alone).name, "after");
}

TEST_F(CacherTest, LargeStartIsHandedOverInOrderThenEventsGoStraightIn) {
  StartCacher(100);  // queues of 10
  uint64_t last = 0;
  for (int i = 0; i < 30; ++i) last = Create(MakePod("ns", "p" + std::to_string(i)));
  ASSERT_EQ(ListNames(last).size(), 30u);  // all in the cache: the start holds 30
  auto [w, err] = cacher_->WatchList(ctx_, "pods", "0", EverythingPredicate());
  ASSERT_FALSE(err);
  // Arriving while the start is still being handed over: they wait beside it.
  for (int i = 30; i < 35; ++i) Create(MakePod("ns", "p" + std::to_string(i)));
  std::vector<std::string> want, got;
  for (int i = 0; i < 35; ++i) want.push_back("p" + std::to_string(i));
  for (int i = 0; i < 35; ++i) got.push_back(Next(w).name);
  std::sort(got.begin(), got.begin() + 30);  // the start comes in key order
  std::sort(want.begin(), want.begin() + 30);
  EXPECT_EQ(got, want);

  // Afterwards every watcher gets the cache's own object, shared.
  auto [other, err2] = cacher_->WatchList(ctx_, "pods/ns", std::to_string(Create(MakePod("ns", "x"))), EverythingPredicate());
  ASSERT_FALSE(err2);
  ASSERT_EQ(Next(w).name, "x");
  Bind("ns", "x", "n1");
  std::optional<mwatch::Event> a, b;
  auto deadline = base::clock::RealClock::Get().SteadyNow() + std::chrono::seconds(30);
  ASSERT_EQ(w->ResultChan().TakeUntil(deadline, &a), mwatch::Queue<mwatch::Event>::TakeStatus::kItem);
  ASSERT_EQ(other->ResultChan().TakeUntil(deadline, &b), mwatch::Queue<mwatch::Event>::TakeStatus::kItem);
  EXPECT_EQ(a->type, "MODIFIED");
  EXPECT_EQ(a->object.get(), b->object.get());
  EXPECT_EQ(cacher_->WatcherCount(), 2u);
}

TEST_F(CacherTest, WatchersByKeySeeTheirKeyAndBelowOnly) {
  StartCacher();
  const uint64_t from = Create(MakePod("ns", "first"));
  struct Case {
    std::string key;
    std::vector<std::string> sees;
  };
  std::vector<Case> cases = {{"pods", {"a", "b"}},   {"pods/", {"a", "b"}}, {"pods/ns", {"a"}},
                             {"pods/ns/", {"a"}},    {"pods/ns/a", {"a"}},  {"pods/n", {}},
                             {"pods/other", {"b"}}};
  std::vector<WatchPtr> ws;
  for (const Case& c : cases) {
    auto [w, err] = cacher_->Watch(ctx_, c.key, std::to_string(from), EverythingPredicate());
    ASSERT_FALSE(err) << c.key;
    ws.push_back(w);
  }
  Create(MakePod("ns", "a"));
  Create(MakePod("other", "b"));
  // Only the root watchers get this one: once they have it, a and b have
  // been handed to every watcher.
  Create(MakePod("zz", "end"));
  for (size_t i : {0, 1}) {
    for (const char* name : {"a", "b", "end"}) EXPECT_EQ(Next(ws[i]).name, name) << cases[i].key;
  }
  for (size_t i = 2; i < cases.size(); ++i) {
    std::vector<std::string> got;
    while (ws[i]->ResultChan().size() > 0) got.push_back(Next(ws[i]).name);
    EXPECT_EQ(got, cases[i].sees) << cases[i].key;
  }
}

TEST_F(CacherTest, WatchersIndexedByNodeName) {
  StartCacher(100, /*trigger=*/true);
  Create(MakePod("ns", "p"));
  ListNames(0);
  const std::vector<std::string> index = {"spec.nodeName"};
  auto [unbound, e1] = cacher_->WatchList(ctx_, "pods", "0", Pred("", "spec.nodeName=", index));
  auto [alpha, e2] = cacher_->WatchList(ctx_, "pods", "0", Pred("", "spec.nodeName=alpha", index));
  auto [beta, e3] = cacher_->WatchList(ctx_, "pods", "0", Pred("", "spec.nodeName=beta", index));
  auto [all, e4] = cacher_->WatchList(ctx_, "pods", "0", EverythingPredicate());
  ASSERT_FALSE(e1 || e2 || e3 || e4);
  EXPECT_EQ(unbound->ResultChan().capacity(), 10u);
  EXPECT_EQ(all->ResultChan().capacity(), 1000u);
  EXPECT_EQ(Next(unbound).type, "ADDED");
  EXPECT_EQ(Next(all).type, "ADDED");

  uint64_t bound = Bind("ns", "p", "alpha");
  Seen s = Next(unbound);
  EXPECT_EQ(s.type, "DELETED");
  EXPECT_EQ(s.node, "");  // the unbound state
  s = Next(alpha);
  EXPECT_EQ(s.type, "ADDED");
  EXPECT_EQ(s.rv, bound);
  EXPECT_EQ(Next(all).type, "MODIFIED");
  // Nothing reached beta: the next thing it sees is a pod of its own.
  Create(MakePod("ns", "q", 0, "beta"));
  s = Next(beta);
  EXPECT_EQ(s.name, "q");
}

TEST_F(CacherTest, StopEndsWatchesAndWaits) {
  StartCacher();
  auto [w, err] = cacher_->WatchList(ctx_, "pods", "0", EverythingPredicate());
  ASSERT_FALSE(err);
  // A read for a version the cache does not reach ends with the request.
  auto [short_ctx, cancel] = request::WithTimeout(ctx_, std::chrono::milliseconds(100));
  auto list = runtime::MakeObject(api::PodList{});
  Error late = cacher_->List(short_ctx, "pods", "1000000", EverythingPredicate(), list);
  EXPECT_TRUE(base::Is(late.ToStatus(), request::kDeadlineExceeded)) << late.Text();

  // The service contract: a request returns at once, the wait sees the end.
  cacher_->RequestStop();
  EXPECT_TRUE(cacher_->Wait(std::chrono::seconds(30)).ok());
  EXPECT_TRUE(cacher_->Stopped());
  EXPECT_EQ(Next(w).type, "<closed>");
  auto [w2, err2] = cacher_->WatchList(ctx_, "pods", "0", EverythingPredicate());
  EXPECT_TRUE(base::Is(err2.ToStatus(), kErrCacherStopped)) << err2.Text();
  // Writes and reads without a version still reach the store.
  Create(MakePod("ns", "after"));
}

// Cached resources hold no thread each while idle (their caching loops and
// dispatchers run in turns on shared threads), and each still serves its
// watchers every change.
TEST_F(CacherTest, IdleCachersHoldNoThreadEach) {
  StartCacher();
  constexpr int kCachers = 30;
  const int before = base::testing::ProcessThreads();
  std::vector<std::unique_ptr<Cacher>> more;
  std::vector<WatchPtr> watches;
  for (int i = 0; i < kCachers; ++i) {
    CacherConfig c;
    c.CacheCapacity = 100;
    c.Storage = store_;
    c.Type = reflect::TypeOf<api::Pod>();
    c.ResourcePrefix = "pods";
    c.KeyFunc = testing::PodKey;
    c.GetAttrsFunc = testing::PodAttrs;
    c.NewListFunc = [] { return runtime::MakeObject(api::PodList{}); };
    auto made = NewCacherFromConfig(std::move(c));
    ASSERT_TRUE(made.ok()) << made.status().ToString();
    ASSERT_TRUE((*made)->LastSyncResourceVersion(ctx_).ok());
    auto [w, err] = (*made)->WatchList(ctx_, "pods", "0", EverythingPredicate());
    ASSERT_FALSE(err) << err.Text();
    more.push_back(std::move(*made));
    watches.push_back(w);
  }
  EXPECT_LT(base::testing::ProcessThreads() - before, 15) << "threads before: " << before;
  Create(MakePod("ns", "seen-by-all"));
  for (int i = 0; i < kCachers; ++i) {
    Seen s = Next(watches[i]);
    EXPECT_EQ(s.type, "ADDED") << "cacher " << i;
    EXPECT_EQ(s.name, "seen-by-all") << "cacher " << i;
  }
  // The stop goes through the threadless loops too: every stream ends.
  for (auto& c : more) c->Stop();
  for (int i = 0; i < kCachers; ++i) EXPECT_EQ(Next(watches[i]).type, "<closed>") << "cacher " << i;
}

// Hands every call to the real store; tests change one call each.
class Forwarding : public Interface {
 public:
  explicit Forwarding(std::shared_ptr<Interface> s) : s_(std::move(s)) {}
  const storage::Versioner& Versioner() const override { return s_->Versioner(); }
  Error Create(const Context& c, const std::string& k, const ObjectPtr& o, const ObjectPtr& out, uint64_t t) override {
    return s_->Create(c, k, o, out, t);
  }
  Error Delete(const Context& c, const std::string& k, const ObjectPtr& out, const Preconditions* p) override {
    return s_->Delete(c, k, out, p);
  }
  Error Get(const Context& c, const std::string& k, const std::string& rv, const ObjectPtr& out, bool i) override {
    return s_->Get(c, k, rv, out, i);
  }
  Error GetToList(const Context& c, const std::string& k, const std::string& rv, const SelectionPredicate& p,
                  const ObjectPtr& l) override {
    return s_->GetToList(c, k, rv, p, l);
  }
  Error List(const Context& c, const std::string& k, const std::string& rv, const SelectionPredicate& p,
             const ObjectPtr& l) override {
    return s_->List(c, k, rv, p, l);
  }
  Error GuaranteedUpdate(const Context& c, const std::string& k, const ObjectPtr& out, bool i, const Preconditions* p,
                         const UpdateFunc& f, const ObjectPtr& s) override {
    return s_->GuaranteedUpdate(c, k, out, i, p, f, s);
  }
  std::pair<WatchPtr, Error> Watch(const Context& c, const std::string& k, const std::string& rv,
                                   const SelectionPredicate& p) override {
    return s_->Watch(c, k, rv, p);
  }
  std::pair<WatchPtr, Error> WatchList(const Context& c, const std::string& k, const std::string& rv,
                                       const SelectionPredicate& p) override {
    return s_->WatchList(c, k, rv, p);
  }

 protected:
  std::shared_ptr<Interface> s_;
};

// The real store, except that every list fails: the cache never gets ready.
class NoLists final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  Error List(const Context&, const std::string&, const std::string&, const SelectionPredicate&,
             const ObjectPtr&) override {
    return base::Unavailable("no lists today");
  }
};

// The real store, but its watches hand nothing on until the gate opens: a
// cache that falls behind.
struct Gate {
  base::Mutex mu;
  base::CondVar cv;
  bool open GUARDED_BY(mu) = false;
  void Open() {
    base::MutexLock l(mu);
    open = true;
    cv.NotifyAll();
  }
  bool Wait(std::stop_token stop) {
    base::MutexLock l(mu);
    return cv.Wait(l, stop, [&]() REQUIRES(mu) { return open; });
  }
};

class HeldWatches final : public Forwarding {
 public:
  HeldWatches(std::shared_ptr<Interface> s, std::shared_ptr<Gate> gate) : Forwarding(std::move(s)), gate_(gate) {}
  std::pair<WatchPtr, Error> WatchList(const Context& c, const std::string& k, const std::string& rv,
                                       const SelectionPredicate& p) override {
    auto [w, err] = s_->WatchList(c, k, rv, p);
    if (err) return {nullptr, err};
    return {std::make_shared<Held>(std::move(w), gate_), {}};
  }

 private:
  class Held final : public mwatch::Interface {
   public:
    Held(WatchPtr inner, std::shared_ptr<Gate> gate) : inner_(std::move(inner)), result_(100) {
      thread_ = std::jthread([this, gate](std::stop_token stop) {
        if (gate->Wait(stop)) {
          while (auto ev = inner_->ResultChan().Take()) {
            if (!result_.Put(std::move(*ev))) break;
          }
        }
        result_.Close();
      });
    }
    ~Held() override {
      Stop();
      thread_.join();
    }
    mwatch::Queue<mwatch::Event>& ResultChan() override { return result_; }
    void Stop() override {
      thread_.request_stop();
      result_.Abandon();
      inner_->Stop();
    }

   private:
    WatchPtr inner_;
    mwatch::Queue<mwatch::Event> result_;
    std::jthread thread_;
  };
  std::shared_ptr<Gate> gate_;
};

TEST_F(CacherTest, ReadsAtZeroAreNeverOlderThanAnAnsweredWrite) {
  auto gate = std::make_shared<Gate>();
  StartCacher(100, false, std::make_shared<HeldWatches>(store_, gate));
  Create(MakePod("ns", "a"));
  uint64_t last = Create(MakePod("ns", "b"));
  Create(MakePod("other", "c"));
  // The cache has none of them: the store answers.
  uint64_t list_rv = 0;
  EXPECT_EQ(ListNames(0, "", "", "pods/ns", &list_rv), (std::vector<std::string>{"a", "b"}));
  EXPECT_GT(list_rv, last);
  auto out = runtime::MakeObject(api::Pod{});
  ASSERT_FALSE(cacher_->Get(ctx_, "pods/ns/b", "0", out, false));
  EXPECT_EQ(out->As<api::Pod>()->ObjectMeta.Name, "b");
  auto one = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(cacher_->GetToList(ctx_, "pods/ns/a", "0", EverythingPredicate(), one));
  EXPECT_EQ(one->As<api::PodList>()->Items.size(), 1u);
  // A version the cache has not reached still waits for it, as before.
  auto [short_ctx, cancel] = request::WithTimeout(ctx_, std::chrono::milliseconds(100));
  Error late = cacher_->List(short_ctx, "pods", std::to_string(last), EverythingPredicate(), one);
  EXPECT_TRUE(base::Is(late.ToStatus(), request::kDeadlineExceeded)) << late.Text();

  // Once caught up, the cache answers again.
  gate->Open();
  EXPECT_EQ(ListNames(last, "", "", "pods/ns"), (std::vector<std::string>{"a", "b"}));
}

// Updates `key` to carry `value` in its "mine" annotation; answers the
// annotation of the first state the update was handed.
std::string FirstSeenUpdating(Cacher& cacher, const Context& ctx, const std::string& key, const std::string& value) {
  auto out = runtime::MakeObject(api::Pod{});
  bool first = true;
  std::string first_seen;
  Error err = cacher.GuaranteedUpdate(ctx, key, out, false, nullptr,
                                      SimpleUpdate([&](ObjectPtr cur) -> std::pair<ObjectPtr, Error> {
                                        auto& notes = cur->As<api::Pod>()->ObjectMeta.Annotations;
                                        if (std::exchange(first, false)) first_seen = notes["mine"];
                                        notes["mine"] = value;
                                        return {cur, {}};
                                      }),
                                      nullptr);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out->As<api::Pod>()->ObjectMeta.Annotations["mine"], value);
  return first_seen;
}

// An update starts from the cached copy only while the cache holds every
// write of its key this Cacher answered: else the copy may lack the caller's
// own last write, and a patch would take that write for another writer's
// change. Writes of other keys the cache lacks leave the copy current.
TEST_F(CacherTest, UpdatesStartFromNoCopyOlderThanAnAnsweredWrite) {
  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/a", runtime::MakeObject(MakePod("ns", "a")), nullptr, 0));
  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/c", runtime::MakeObject(MakePod("ns", "c")), nullptr, 0));
  auto gate = std::make_shared<Gate>();
  StartCacher(100, false, std::make_shared<HeldWatches>(store_, gate));
  EXPECT_EQ(FirstSeenUpdating(*cacher_, ctx_, "pods/ns/a", "1"), "")
      << "the cache's copy, current as nothing was written through it yet";
  // The cache has not seen "1" (its watch is held); the next update must not
  // start from its copy.
  EXPECT_EQ(FirstSeenUpdating(*cacher_, ctx_, "pods/ns/a", "2"), "1");

  // Another writer changed c beside this Cacher, which answered no write of
  // c: the update starts from the cache's copy (without the other writer's
  // change) and, refused by the store, again from the stored state.
  auto out = runtime::MakeObject(api::Pod{});
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/c", out, false, nullptr,
                                        SimpleUpdate([](ObjectPtr cur) -> std::pair<ObjectPtr, Error> {
                                          cur->As<api::Pod>()->ObjectMeta.Annotations["mine"] = "other";
                                          return {cur, {}};
                                        }),
                                        nullptr));
  EXPECT_EQ(FirstSeenUpdating(*cacher_, ctx_, "pods/ns/c", "3"), "");
  // Now c's own answered write is one the cache lacks.
  EXPECT_EQ(FirstSeenUpdating(*cacher_, ctx_, "pods/ns/c", "4"), "3");
  gate->Open();
}

// A list from memory that takes 500 ms or more logs its steps; a quick one
// logs nothing.
TEST_F(CacherTest, SlowListsFromMemoryLogTheirSteps) {
  base::clock::FakeClock clock;
  clock_ = &clock;
  StartCacher();
  const uint64_t rv = Create(MakePod("ns", "a"));
  base::testing::LogCapture log;
  ASSERT_EQ(ListNames(rv), std::vector<std::string>{"a"});
  auto traces = [&] {
    std::vector<std::string> out;
    for (const std::string& l : log.Lines()) {
      if (l.find("cacher") != std::string::npos && l.find(": List") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  EXPECT_TRUE(traces().empty());

  // Each list waits for a version the cache has not seen; the clock moves
  // only once it waits.
  const size_t idle = clock.Waiters();
  size_t seen = 0;
  struct Case {
    std::string what;
    base::clock::Duration step;
    bool write;  // the awaited write arrives
    std::vector<std::string> has, lacks;
  };
  for (const Case& c : std::vector<Case>{
           {"times out", std::chrono::seconds(3), false, {"Ready"}, {"Listed", "Filtered"}},
           {"served late", std::chrono::milliseconds(600), true,
            {"Ready", "Listed 2 items from cache", "Resized result", "Filtered 2 items"}, {}},
       }) {
    SCOPED_TRACE(c.what);
    auto list = runtime::MakeObject(api::PodList{});
    auto listed = std::async(std::launch::async, [&] {
      return cacher_->List(ctx_, "pods", std::to_string(rv + 1), Pred("", ""), list);
    });
    clock.BlockUntilWaiters(idle + 1);
    clock.Step(c.step);
    if (c.write) Create(MakePod("ns", "b"));
    // Another timer armed first let the clock move before the list waited:
    // moved again, the wait ends all the same.
    while (!c.write && listed.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) clock.Step(c.step);
    Error err = listed.get();
    EXPECT_EQ(!err, c.write) << err.Text();
    std::vector<std::string> lines = traces();
    ASSERT_EQ(lines.size(), seen + 1);
    const std::string& line = lines[seen++];
    EXPECT_NE(line.find("END"), std::string::npos) << line;
    for (const auto& want : c.has) EXPECT_NE(line.find(want), std::string::npos) << want << " in " << line;
    for (const auto& not_want : c.lacks) EXPECT_EQ(line.find(not_want), std::string::npos) << not_want << " in " << line;
  }
}

TEST_F(CacherTest, NotReadyWaitsEndWithTheRequest) {
  CacherConfig c;
  c.CacheCapacity = 10;
  c.Storage = std::make_shared<NoLists>(store_);
  c.Type = reflect::TypeOf<api::Pod>();
  c.ResourcePrefix = "pods";
  c.KeyFunc = testing::PodKey;
  c.GetAttrsFunc = testing::PodAttrs;
  c.NewListFunc = [] { return runtime::MakeObject(api::PodList{}); };
  auto made = NewCacherFromConfig(c);
  ASSERT_TRUE(made.ok());
  auto [short_ctx, cancel] = request::WithTimeout(ctx_, std::chrono::milliseconds(100));
  auto [w, err] = (*made)->WatchList(short_ctx, "pods", "0", EverythingPredicate());
  EXPECT_TRUE(base::Is(err.ToStatus(), request::kDeadlineExceeded)) << err.Text();
  auto out = runtime::MakeObject(api::Pod{});
  auto [cancelled, cancel_now] = request::WithCancel(ctx_);
  auto get = std::async(std::launch::async, [&, ctx = cancelled] { return (*made)->Get(ctx, "pods/ns/a", "0", out, false); });
  cancel_now();
  EXPECT_TRUE(base::Is(get.get().ToStatus(), request::kCanceled));
  // Reads at version 0 wait a little for a cache that never fills, then go
  // to the store.
  EXPECT_TRUE(IsKeyNotFound((*made)->Get(ctx_, "pods/ns/a", "0", out, false)));
  // Without a version the store answers, but only once the cache has listed:
  // a version handed out before could be older than the cache's start, and
  // a watch from it would get nothing but "too old".
  for (const auto& [what, call] : std::vector<std::pair<std::string, std::function<Error(const Context&)>>>{
           {"get", [&](const Context& c) { return (*made)->Get(c, "pods/ns/a", "", out, false); }},
           {"list", [&](const Context& c) {
              return (*made)->List(c, "pods", "", EverythingPredicate(), runtime::MakeObject(api::PodList{}));
            }},
           {"create", [&](const Context& c) {
              return (*made)->Create(c, "pods/ns/a", runtime::MakeObject(MakePod("ns", "a")), out, 0);
            }},
           {"delete", [&](const Context& c) { return (*made)->Delete(c, "pods/ns/a", out, nullptr); }},
       }) {
    auto [before_list, cancel_it] = request::WithTimeout(ctx_, std::chrono::milliseconds(100));
    EXPECT_TRUE(base::Is(call(before_list).ToStatus(), request::kDeadlineExceeded)) << what;
  }
  EXPECT_TRUE(IsKeyNotFound(store_->Get(ctx_, "pods/ns/a", "", out, false))) << "the create waited, not stored";

  // A storage codec that cannot write the kind is refused before any thread starts.
  CacherConfig mismatched = c;
  mismatched.Codec = storage::testing::CoreProtobufCodec();
  mismatched.Example = runtime::MakeObject(NotACoreKind{});
  auto refused = NewCacherFromConfig(mismatched);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().message().starts_with("storage codec doesn't seem to match given type: "))
      << refused.status().message();

  c.CacheCapacity = 0;
  auto zero = NewCacherFromConfig(c);
  ASSERT_FALSE(zero.ok());
  EXPECT_TRUE(base::Is(zero.status(), kErrBadCacheSize));
  c.CacheCapacity = -1;
  EXPECT_FALSE(NewCacherFromConfig(c).ok());
}

}  // namespace
}  // namespace unicorv::server::storage::cacher
