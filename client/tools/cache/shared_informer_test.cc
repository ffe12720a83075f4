#include "base/mutex.h"
#include "client/tools/cache/shared_informer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/testing/log_capture.h"
#include "client/tools/cache/fake_listwatch.h"

namespace unicorv::client::tools::cache {
namespace {

using testing::Armed;
using testing::FakeListWatch;
using testing::FakeWatch;
using testing::MakePod;
using testing::NameOf;
using testing::Record;

std::string Label(const Item& i) {
  if (const auto* t = i.tombstone()) return "tomb(" + t->Key + ")";
  return NameOf(i);
}

// Records "add:a", "update:a", "delete:b"; "update:a=" when old and new are
// the very same object.
class Calls final : public ResourceEventHandler {
 public:
  void OnAdd(const Item& o) override { Note("add:" + Label(o)); }
  void OnUpdate(const Item& o, const Item& n) override { Note("update:" + Label(n) + (o == n ? "=" : "")); }
  void OnDelete(const Item& o) override { Note("delete:" + Label(o)); }
  // The calls once there are `n`, or those that came within the wait limit.
  std::vector<std::string> WaitFor(size_t n) {
    base::MutexLock l(mu_);
    if (!cv_.WaitFor(l, Record::kWaitLimit, [&] { return seen_.size() >= n; })) {
      ADD_FAILURE() << "only " << seen_.size() << " of " << n << " handler calls came";
    }
    return seen_;
  }
  // The calls once `call` is among them, or those that came within the
  // wait limit.
  std::vector<std::string> WaitForCall(const std::string& call) {
    base::MutexLock l(mu_);
    if (!cv_.WaitFor(l, Record::kWaitLimit,
                     [&] { return std::find(seen_.begin(), seen_.end(), call) != seen_.end(); })) {
      ADD_FAILURE() << "no handler call " << call << " came";
    }
    return seen_;
  }

 private:
  void Note(std::string s) {
    base::MutexLock l(mu_);
    seen_.push_back(std::move(s));
    cv_.NotifyAll();
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> seen_;
};

const machinery::reflect::TypeInfo* PodType() { return machinery::reflect::TypeOf<pkg::api::v1::Pod>(); }

// Runs until it goes out of scope; declared after the informer it runs, so
// it stops and joins first.
struct Runner {
  template <typename F>
  void Start(F f) {
    thread = std::thread([this, f] { EXPECT_TRUE(f(stop.get_token()).ok()); });
  }
  ~Runner() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
  std::stop_source stop;
  std::thread thread;
};

class SharedInformerTest : public ::testing::Test {
 protected:
  Record rec_;
  base::clock::FakeClock clock_;
};

TEST_F(SharedInformerTest, KeptCurrentThroughABrokenWatchWithoutLossOrDuplicate) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{MakePod("ns", "a", "1"), MakePod("ns", "b", "2")}, "10");
  auto w1 = std::make_shared<FakeWatch>();
  auto w2 = std::make_shared<FakeWatch>();
  lw->Script(w1);
  lw->Script(w2);

  SharedIndexInformer inf(lw, PodType(), {}, Indexers{{kNamespaceIndex, MetaNamespaceIndexFunc}});
  inf.set_clock(&clock_);
  auto h = std::make_shared<Calls>();
  inf.AddEventHandler(h);
  EXPECT_FALSE(inf.HasSynced());
  Runner run;
  run.Start([&](std::stop_token s) { return inf.Run(s); });
  ASSERT_TRUE(WaitForCacheSync(run.stop.get_token(), {[&] { return inf.HasSynced(); }}));
  // Changes sent before the initial list was handed out would join that
  // list's pending deltas instead: send them after.
  w1->Send(machinery::watch::kAdded, MakePod("ns", "c", "11"));
  w1->Send(machinery::watch::kModified, MakePod("ns", "a", "12"));
  w1->Stop();  // broken mid-stream
  ASSERT_TRUE(rec_.WaitFor("watch call 2", [](Record& r) { return r.watch_versions.size() == 2; }));
  w2->Send(machinery::watch::kDeleted, MakePod("ns", "b", "13"));
  EXPECT_EQ(h->WaitFor(5), (std::vector<std::string>{"add:a", "add:b", "add:c", "update:a", "delete:b"}));
  EXPECT_EQ(rec_.lists, 1);
  EXPECT_EQ(rec_.watch_versions, (std::vector<std::string>{"10", "12"}));
  EXPECT_EQ(*inf.GetIndexer()->IndexKeys(kNamespaceIndex, "ns"), (std::vector<std::string>{"ns/a", "ns/c"}));

  // A late handler first sees the cache, then later changes; the first
  // handler sees nothing of the catch-up.
  auto late = std::make_shared<Calls>();
  inf.AddEventHandler(late);
  auto first = late->WaitFor(2);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"add:a", "add:c"}));
  w2->Send(machinery::watch::kAdded, MakePod("ns", "d", "14"));
  EXPECT_EQ(late->WaitFor(3).back(), "add:d");
  EXPECT_EQ(h->WaitFor(6), (std::vector<std::string>{"add:a", "add:b", "add:c", "update:a", "delete:b", "add:d"}));
  EXPECT_TRUE(base::Is(inf.AddIndexers(Indexers{{"x", MetaNamespaceIndexFunc}}), kErrInformerStarted));
}

// A relist after the watch failed: what the cache holds comes as updates,
// what it lacks as adds, and what vanished meanwhile as deletions of
// tombstones, to every handler.
TEST_F(SharedInformerTest, ARelistAnnouncesWhatChangedWhileNoWatchRan) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{MakePod("ns", "a", "1"), MakePod("ns", "b", "2")}, "10");
  auto w = std::make_shared<FakeWatch>();
  lw->Script(w);
  lw->Script(std::make_shared<FakeWatch>());  // the second run's watch stays open
  SharedIndexInformer inf(lw, PodType(), {}, {});
  inf.set_clock(&clock_);
  auto h = std::make_shared<Calls>();
  auto other = std::make_shared<Calls>();
  inf.AddEventHandler(h);
  inf.AddEventHandler(other);
  Runner run;
  run.Start([&](std::stop_token s) { return inf.Run(s); });
  ASSERT_TRUE(WaitForCacheSync(run.stop.get_token(), {[&] { return inf.HasSynced(); }}));

  lw->SetItems({MakePod("ns", "a", "4"), MakePod("ns", "c", "5")}, "20");
  w->Send(machinery::watch::kError, std::make_shared<const runtime::Object>(runtime::Object::From(metav1::Status{})));
  ASSERT_TRUE(Armed(clock_, 1, "the pause between runs"));
  clock_.Step(std::chrono::seconds(1));
  const std::vector<std::string> want{"add:a", "add:b", "update:a", "add:c", "delete:tomb(ns/b)"};
  EXPECT_EQ(h->WaitFor(5), want);
  EXPECT_EQ(other->WaitFor(5), want);
  // The relist's version is kept before the next watch is asked for.
  ASSERT_TRUE(rec_.WaitFor("watch call 2", [](Record& r) { return r.watch_versions.size() == 2; }));
  EXPECT_EQ(rec_.lists, 2);
  auto keys = inf.GetStore()->ListKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"ns/a", "ns/c"}));
  EXPECT_EQ(inf.LastSyncResourceVersion(), "20");
}

// A relist after the first resync tick still tells every handler what
// changed, also a handler that is never due for a resync: the tick left only
// the due ones to receive what a resync brings.
TEST_F(SharedInformerTest, ARelistReachesHandlersThatAreNotDueForAResync) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{MakePod("ns", "a", "1"), MakePod("ns", "b", "2")}, "10");
  auto w = std::make_shared<FakeWatch>();
  lw->Script(w);
  lw->Script(std::make_shared<FakeWatch>());  // the second run's watch stays open
  SharedIndexInformer inf(lw, PodType(), std::chrono::seconds(30), {});
  inf.set_clock(&clock_);
  auto due = std::make_shared<Calls>();
  auto never = std::make_shared<Calls>();
  inf.AddEventHandler(due);
  inf.AddEventHandlerWithResyncPeriod(never, {});
  Runner run;
  run.Start([&](std::stop_token s) { return inf.Run(s); });
  never->WaitFor(2);
  ASSERT_TRUE(rec_.WaitFor("watch call 1", [](Record& r) { return r.watch_versions.size() == 1; }));
  ASSERT_TRUE(Armed(clock_, 1, "the resync timer"));
  clock_.Step(std::chrono::seconds(30));
  due->WaitFor(4);  // the resync of a and b

  lw->SetItems({MakePod("ns", "a", "4"), MakePod("ns", "c", "5")}, "20");
  w->Send(machinery::watch::kError, std::make_shared<const runtime::Object>(runtime::Object::From(metav1::Status{})));
  // Step past the pause between runs; a step that finds the resync timer
  // still armed only resyncs the due handler again.
  const auto deadline = std::chrono::steady_clock::now() + Record::kWaitLimit;
  while (true) {
    {
      base::MutexLock l(rec_.mu);
      if (rec_.lists == 2) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no relist";
    ASSERT_TRUE(Armed(clock_, 1, "the resync timer or the pause"));
    clock_.Step(std::chrono::seconds(30));
    std::this_thread::yield();
  }
  // Keys come in queue order: a resync on the way may have queued b first.
  auto seen = never->WaitFor(5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2), (std::vector<std::string>{"add:a", "add:b"}));
  std::vector<std::string> news(seen.begin() + 2, seen.end());
  std::sort(news.begin(), news.end());
  EXPECT_EQ(news, (std::vector<std::string>{"add:c", "delete:tomb(ns/b)", "update:a"}));
  for (const std::string& call : news) due->WaitForCall(call);
}

// The controller an informer hands out stands for it: it reports the
// informer's sync, but runs nothing and keeps no resource version.
TEST_F(SharedInformerTest, ItsControllerReportsTheSyncAndRunsNothing) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{MakePod("ns", "a", "1")}, "10");
  lw->Script(std::make_shared<FakeWatch>());
  SharedIndexInformer inf(lw, PodType(), {}, {});
  inf.set_clock(&clock_);
  std::unique_ptr<Controller> c = inf.GetController();
  EXPECT_FALSE(c->HasSynced());
  std::stop_source never;
  EXPECT_TRUE(c->Run(never.get_token()).ok());  // returns at once
  EXPECT_TRUE(c->Start(never.get_token()).ok());
  c->Wait();
  EXPECT_EQ(rec_.lists, 0);
  EXPECT_FALSE(inf.HasSynced());

  Runner run;
  run.Start([&](std::stop_token s) { return inf.Run(s); });
  ASSERT_TRUE(WaitForCacheSync(run.stop.get_token(), {[&] { return c->HasSynced(); }}));
  EXPECT_TRUE(inf.HasSynced());
  EXPECT_EQ(inf.LastSyncResourceVersion(), "10");
  EXPECT_EQ(c->LastSyncResourceVersion(), "");
  EXPECT_TRUE(inf.GetController()->HasSynced());  // a new one, the same answer
  base::MutexLock l(rec_.mu);
  EXPECT_EQ(rec_.lists, 1);
}

// A failed item is put back only with retry_on_error; the shared informer
// runs without it, so a delta list whose cache write failed is dropped:
// put back, the deltas of it already handed out would reach the handlers
// again.
TEST_F(SharedInformerTest, AFailedItemIsPutBackOnlyWhenTheControllerRetries) {
  struct Case {
    bool retry;
    std::vector<std::string> processed;
  };
  for (const Case& c : {Case{false, {"x", "y", "z"}}, Case{true, {"x", "y", "x", "z"}}}) {
    SCOPED_TRACE(c.retry ? "retrying" : "dropping");
    auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{MakePod("ns", "x"), MakePod("ns", "y")}, "10");
    auto w = std::make_shared<FakeWatch>();
    lw->Script(w);
    base::Mutex mu;
    base::CondVar cv;
    std::vector<std::string> processed;
    ControllerConfig config;
    config.queue = std::make_shared<DeltaFIFO>(MetaNamespaceKeyFunc, nullptr);
    config.lister_watcher = lw;
    config.object_type = PodType();
    config.retry_on_error = c.retry;
    config.process = [&](const Item& popped) -> base::Status {
      std::string name = NameOf(popped.deltas()->back().Object);
      base::MutexLock l(mu);
      processed.push_back(name);
      cv.NotifyAll();
      // x fails its first time only.
      if (name == "x" && std::count(processed.begin(), processed.end(), "x") == 1) {
        return base::Internal("cache write failed");
      }
      return base::OkStatus();
    };
    auto controller = NewController(std::move(config), &clock_);
    auto wait_for = [&](const std::string& name) {
      base::MutexLock l(mu);
      EXPECT_TRUE(cv.WaitFor(l, std::chrono::seconds(30), [&] {
        return std::find(processed.begin(), processed.end(), name) != processed.end();
      })) << "timed out waiting for " << name << " to be processed";
    };
    Runner run;
    run.Start([&](std::stop_token s) { return controller->Run(s); });
    wait_for("y");
    // What was put back is processed before z, sent only now.
    w->Send(machinery::watch::kAdded, MakePod("ns", "z", "11"));
    wait_for("z");
    base::MutexLock l(mu);
    EXPECT_EQ(processed, c.processed);
  }
}

TEST_F(SharedInformerTest, ResyncReachesOnlyTheHandlersThatAreDue) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{MakePod("ns", "a", "1")}, "10");
  auto w = std::make_shared<FakeWatch>();
  lw->Script(w);
  SharedIndexInformer inf(lw, PodType(), std::chrono::seconds(30), {});
  inf.set_clock(&clock_);
  auto due = std::make_shared<Calls>();
  auto never = std::make_shared<Calls>();
  inf.AddEventHandler(due);
  inf.AddEventHandlerWithResyncPeriod(never, {});
  Runner run;
  run.Start([&](std::stop_token s) { return inf.Run(s); });
  due->WaitFor(1);
  never->WaitFor(1);
  ASSERT_TRUE(rec_.WaitFor("watch call 1", [](Record& r) { return r.watch_versions.size() == 1; }));
  ASSERT_TRUE(Armed(clock_, 1, "the resync timer"));
  clock_.Step(std::chrono::seconds(30));
  EXPECT_EQ(due->WaitFor(2), (std::vector<std::string>{"add:a", "update:a="}));
  ASSERT_TRUE(Armed(clock_, 1, "the re-armed resync timer"));
  clock_.Step(std::chrono::seconds(30));
  EXPECT_EQ(due->WaitFor(3).back(), "update:a=");
  // Had a resync reached it, it would come before this add.
  w->Send(machinery::watch::kAdded, MakePod("ns", "z", "11"));
  EXPECT_EQ(never->WaitFor(2), (std::vector<std::string>{"add:a", "add:z"}));
}

// Blocks in its first call until released.
class Stuck final : public ResourceEventHandler {
 public:
  void OnAdd(const Item&) override { Block(); }
  void OnUpdate(const Item&, const Item&) override { Block(); }
  void OnDelete(const Item&) override { Block(); }
  void Release() {
    base::MutexLock l(mu_);
    released_ = true;
    cv_.NotifyAll();
  }

 private:
  void Block() {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&] { return released_; });
  }
  base::Mutex mu_;
  base::CondVar cv_;
  bool released_ = false;
};

// Listeners share the delivery threads: many of them each get every change
// in order, more changes than one turn holds, while a handler stuck in its
// first call holds up none of them, nor the informer's stop.
TEST_F(SharedInformerTest, ListenersKeepTheirOrderBesideAStuckOne) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{MakePod("ns", "a", "1")}, "10");
  auto w = std::make_shared<FakeWatch>();
  lw->Script(w);
  SharedIndexInformer inf(lw, PodType(), {}, {});
  auto stuck = std::make_shared<Stuck>();
  inf.AddEventHandler(stuck);
  std::vector<std::shared_ptr<Calls>> calls(100);
  for (auto& c : calls) {
    c = std::make_shared<Calls>();
    inf.AddEventHandler(c);
  }
  Runner run;
  run.Start([&](std::stop_token s) { return inf.Run(s); });
  ASSERT_TRUE(rec_.WaitFor("watch call 1", [](Record& r) { return r.watch_versions.size() == 1; }));
  std::vector<std::string> want{"add:a"};
  for (int i = 0; i < 150; ++i) {
    w->Send(machinery::watch::kModified, MakePod("ns", "a", std::to_string(11 + i)));
    want.push_back("update:a");
  }
  for (auto& c : calls) ASSERT_EQ(c->WaitFor(want.size()), want);
  // The informer's stop waits for the call under way: release it meanwhile.
  std::thread release([&] { stuck->Release(); });
  run.stop.request_stop();
  release.join();
}

// A list longer than one processing turn reaches the cache and the handler
// whole, each object once, before the informer reports synced.
TEST_F(SharedInformerTest, AListLongerThanATurnIsProcessedWhole) {
  std::vector<ObjectRef> pods;
  for (int i = 0; i < 300; ++i) pods.push_back(MakePod("ns", "p" + std::to_string(1000 + i), "1"));
  auto lw = std::make_shared<FakeListWatch>(&rec_, pods, "10");
  lw->Script(std::make_shared<FakeWatch>());
  SharedIndexInformer inf(lw, PodType(), {}, {});
  auto h = std::make_shared<Calls>();
  inf.AddEventHandler(h);
  Runner run;
  run.Start([&](std::stop_token s) { return inf.Run(s); });
  ASSERT_TRUE(WaitForCacheSync(run.stop.get_token(), {[&] { return inf.HasSynced(); }}));
  EXPECT_EQ(inf.GetStore()->List().size(), pods.size());
  auto seen = h->WaitFor(pods.size());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), pods.size());
}

TEST_F(SharedInformerTest, HandlerPeriodsAreCorrected) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{}, "10");
  SharedIndexInformer inf(lw, PodType(), std::chrono::seconds(60), {});
  inf.set_clock(&clock_);
  inf.AddEventHandlerWithResyncPeriod(std::make_shared<Calls>(), std::chrono::seconds(30));
  EXPECT_EQ(inf.resync_check_period(), std::chrono::seconds(30));  // lowered before Run
  inf.AddEventHandlerWithResyncPeriod(std::make_shared<Calls>(), std::chrono::milliseconds(500));
  EXPECT_EQ(inf.resync_check_period(), std::chrono::seconds(1));  // raised to the minimum first
  lw->Script(std::make_shared<FakeWatch>());
  Runner run;
  run.Start([&](std::stop_token s) { return inf.Run(s); });
  ASSERT_TRUE(rec_.WaitFor("watch call 1", [](Record& r) { return r.watch_versions.size() == 1; }));
  inf.AddEventHandlerWithResyncPeriod(std::make_shared<Calls>(), std::chrono::milliseconds(1));
  EXPECT_EQ(inf.resync_check_period(), std::chrono::seconds(1));  // never lowered once running
}

// The corrections are told in the log with the periods in nanoseconds.
TEST_F(SharedInformerTest, HandlerPeriodCorrectionsAreLogged) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{}, "10");
  SharedIndexInformer inf(lw, PodType(), std::chrono::minutes(1), {});
  inf.set_clock(&clock_);
  base::testing::LogCapture logs;
  inf.AddEventHandlerWithResyncPeriod(std::make_shared<Calls>(), std::chrono::milliseconds(500));
  EXPECT_TRUE(logs.Has("resyncPeriod 500000000 is too small. Changing it to the minimum allowed value of 1000000000"))
      << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(inf.resync_check_period(), std::chrono::seconds(1));

  SharedIndexInformer running(lw, PodType(), std::chrono::minutes(1), {});
  running.set_clock(&clock_);
  lw->Script(std::make_shared<FakeWatch>());
  Runner run;
  run.Start([&](std::stop_token s) { return running.Run(s); });
  ASSERT_TRUE(rec_.WaitFor("watch call 1", [](Record& r) { return r.watch_versions.size() == 1; }));
  running.AddEventHandlerWithResyncPeriod(std::make_shared<Calls>(), std::chrono::seconds(10));
  EXPECT_TRUE(logs.Has("resyncPeriod 10000000000 is smaller than resyncCheckPeriod 60000000000 and the informer has "
                       "already started. Changing it to 60000000000"))
      << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(running.resync_check_period(), std::chrono::minutes(1));
}

TEST_F(SharedInformerTest, AnInformerWithoutResyncsRefusesHandlerPeriodsAndSaysSoInDurationText) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{}, "10");
  SharedIndexInformer inf(lw, PodType(), base::clock::Duration::zero(), {});
  base::testing::LogCapture logs;
  inf.AddEventHandlerWithResyncPeriod(std::make_shared<Calls>(), std::chrono::seconds(90));
  EXPECT_EQ(inf.resync_check_period(), base::clock::Duration::zero());
  EXPECT_TRUE(logs.Has("The specified resyncPeriod 1m30s is invalid because this shared informer doesn't support "
                       "resyncing"))
      << ::testing::PrintToString(logs.Lines());
}

TEST_F(SharedInformerTest, AClosedStopSignalIsRefused) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{}, "10");
  SharedIndexInformer inf(lw, PodType(), {}, {});
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(base::Is(inf.Run(stopped.get_token()), kErrAlreadyStopped));
  EXPECT_FALSE(inf.HasSynced());
  // A closed stop still gets its one last pass.
  EXPECT_FALSE(WaitForCacheSync(stopped.get_token(), {[&] { return inf.HasSynced(); }}));
  EXPECT_TRUE(WaitForCacheSync(stopped.get_token(), {[] { return true; }}));

  auto plain = NewInformer(lw, PodType(), {}, std::make_shared<Calls>());
  EXPECT_TRUE(base::Is(plain.controller->Run(stopped.get_token()), kErrAlreadyStopped));
  EXPECT_EQ(rec_.lists, 0);
}

TEST_F(SharedInformerTest, PlainInformerCallsItsHandlerOnTheProcessThread) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{MakePod("ns", "a", "1")}, "10");
  auto w = std::make_shared<FakeWatch>();
  lw->Script(w);
  w->Send(machinery::watch::kModified, MakePod("ns", "a", "11"));
  w->Send(machinery::watch::kDeleted, MakePod("ns", "a", "12"));
  auto h = std::make_shared<Calls>();
  auto inf = NewInformer(lw, PodType(), {}, h, &clock_);
  Runner run;
  run.Start([&](std::stop_token s) { return inf.controller->Run(s); });
  EXPECT_EQ(h->WaitFor(3), (std::vector<std::string>{"add:a", "update:a", "delete:a"}));
  EXPECT_TRUE(inf.store->List().empty());
}

// Every resync period the plain informer hands each cached object to the
// update handler again, the very same object as old and new.
TEST_F(SharedInformerTest, PlainInformerResyncsAtItsPeriod) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{MakePod("ns", "a", "1")}, "10");
  lw->Script(std::make_shared<FakeWatch>());
  auto h = std::make_shared<Calls>();
  auto inf = NewInformer(lw, PodType(), std::chrono::seconds(30), h, &clock_);
  Runner run;
  run.Start([&](std::stop_token s) { return inf.controller->Run(s); });
  h->WaitFor(1);
  ASSERT_TRUE(rec_.WaitFor("watch call 1", [](Record& r) { return r.watch_versions.size() == 1; }));
  ASSERT_TRUE(Armed(clock_, 1, "the resync timer"));
  clock_.Step(std::chrono::seconds(30));
  EXPECT_EQ(h->WaitFor(2), (std::vector<std::string>{"add:a", "update:a="}));
  ASSERT_TRUE(Armed(clock_, 1, "the re-armed resync timer"));
  clock_.Step(std::chrono::seconds(30));
  EXPECT_EQ(h->WaitFor(3).back(), "update:a=");
  EXPECT_TRUE(inf.controller->HasSynced());
}

// Handlers of some kinds of notification alone each get exactly those, in
// order, beside a handler of every kind; a function set once the informer
// runs counts from then on.
TEST_F(SharedInformerTest, AHandlerOfSomeKindsGetsThoseAlone) {
  auto lw = std::make_shared<FakeListWatch>(&rec_, std::vector<ObjectRef>{MakePod("ns", "a", "1"), MakePod("ns", "b", "2")}, "10");
  auto w = std::make_shared<FakeWatch>();
  lw->Script(w);
  SharedIndexInformer inf(lw, PodType(), {}, {});
  inf.set_clock(&clock_);
  auto all = std::make_shared<Calls>();
  inf.AddEventHandler(all);
  enum Set { kAdds = 1, kUpdates = 2, kDeletes = 4 };
  struct Case {
    const char* name;
    int set;
    std::vector<std::string> want;
  } cases[] = {
      {"adds", kAdds, {"add:a", "add:b", "add:c"}},
      {"updates", kUpdates, {"update:a"}},
      {"deletes", kDeletes, {"delete:b"}},
      {"adds and deletes", kAdds | kDeletes, {"add:a", "add:b", "add:c", "delete:b"}},
      {"updates and deletes", kUpdates | kDeletes, {"update:a", "delete:b"}},
  };
  std::vector<std::shared_ptr<Calls>> seen;
  for (const auto& c : cases) {
    auto calls = std::make_shared<Calls>();
    auto h = std::make_shared<ResourceEventHandlerFuncs>();
    if (c.set & kAdds) h->AddFunc = [calls](const Item& o) { calls->OnAdd(o); };
    if (c.set & kUpdates) h->UpdateFunc = [calls](const Item& o, const Item& n) { calls->OnUpdate(o, n); };
    if (c.set & kDeletes) h->DeleteFunc = [calls](const Item& o) { calls->OnDelete(o); };
    inf.AddEventHandler(h);
    seen.push_back(calls);
  }
  // Registered with no function: takes its deletions once it has one.
  auto later = std::make_shared<Calls>();
  auto none = std::make_shared<ResourceEventHandlerFuncs>();
  inf.AddEventHandler(none);
  Runner run;
  run.Start([&](std::stop_token s) { return inf.Run(s); });
  ASSERT_TRUE(WaitForCacheSync(run.stop.get_token(), {[&] { return inf.HasSynced(); }}));
  all->WaitFor(2);
  none->DeleteFunc = [later](const Item& o) { later->OnDelete(o); };
  w->Send(machinery::watch::kAdded, MakePod("ns", "c", "11"));
  w->Send(machinery::watch::kModified, MakePod("ns", "a", "12"));
  w->Send(machinery::watch::kDeleted, MakePod("ns", "b", "13"));
  EXPECT_EQ(all->WaitFor(5), (std::vector<std::string>{"add:a", "add:b", "add:c", "update:a", "delete:b"}));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(seen[i]->WaitForCall(cases[i].want.back()), cases[i].want);
  }
  EXPECT_EQ(later->WaitFor(1), (std::vector<std::string>{"delete:b"}));
}

TEST(FilteringHandlerTest, UpdatesCrossingTheFilter) {
  auto calls = std::make_shared<Calls>();
  FilteringResourceEventHandler f([](const Item& i) { return NameOf(i) != "out"; }, calls);
  ObjectRef in = MakePod("ns", "in"), out = MakePod("ns", "out");
  f.OnUpdate(Item(in), Item(in));    // both pass
  f.OnUpdate(Item(out), Item(in));   // enters
  f.OnUpdate(Item(in), Item(out));   // leaves: the old object is deleted
  f.OnUpdate(Item(out), Item(out));  // neither
  f.OnAdd(Item(out));
  f.OnDelete(Item(in));
  EXPECT_EQ(calls->WaitFor(4), (std::vector<std::string>{"update:in=", "add:in", "delete:in", "delete:in"}));
}

// A stop given before the first poll still gets one pass: caches that synced
// meanwhile count. The checks run in order and stop at the first false.
TEST(WaitForCacheSyncTest, AGivenStopGetsOneLastPass) {
  base::testing::ScopedVerbosity verbose(4);
  struct Case {
    const char* name;
    std::vector<bool> results;
    bool want;
    int calls;
    const char* line;
  } cases[] = {
      {"all pass", {true, true}, true, 2, "caches populated"},
      {"the first fails", {false, true}, false, 1, "stop requested"},
      {"the last fails", {true, false}, false, 2, "stop requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    stop.request_stop();
    int calls = 0;
    std::vector<std::function<bool()>> checks;
    for (bool r : c.results) checks.push_back([&calls, r] { return ++calls, r; });
    base::testing::LogCapture logs;
    EXPECT_EQ(WaitForCacheSync(stop.get_token(), checks), c.want);
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(logs.Has(c.line)) << ::testing::PrintToString(logs.Lines());
  }
}

}  // namespace
}  // namespace unicorv::client::tools::cache
