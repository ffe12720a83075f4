#include "client/tools/cache/reflector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <atomic>
#include <deque>
#include <memory>

#include "base/serial_turns.h"
#include "base/testing/log_capture.h"
#include "base/testing/process_threads.h"
#include "client/tools/cache/fake_listwatch.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::tools::cache {
namespace {

using machinery::watch::Event;
using testing::FakeListWatch;
using testing::FakeWatch;
using testing::MakePod;
using testing::Record;
using testing::Armed;
using testing::NameOf;

class RecordingStore final : public Store {
 public:
  explicit RecordingStore(Record* r) : r_(r) {}
  base::Status Add(const Item& o) override { return Write("Add", o, [&] { return inner_->Add(o); }); }
  base::Status Update(const Item& o) override { return Write("Update", o, [&] { return inner_->Update(o); }); }
  base::Status Delete(const Item& o) override {
    return Write("Delete", o, [&] { return fail_deletes ? base::Internal("delete refused") : inner_->Delete(o); });
  }
  base::Result<std::pair<Item, bool>> Get(const Item& o) const override { return inner_->Get(o); }
  base::Result<std::pair<Item, bool>> GetByKey(const std::string& k) const override { return inner_->GetByKey(k); }
  std::vector<Item> List() const override { return inner_->List(); }
  std::vector<std::string> ListKeys() const override { return inner_->ListKeys(); }
  base::Status Replace(const std::vector<Item>& l, const std::string& rv) override {
    auto s = inner_->Replace(l, rv);
    r_->Note([&](Record& r) { r.writes.push_back("Replace:" + std::to_string(l.size())); });
    return s;
  }
  base::Status Resync() override {
    // Decided before the count a test waits on: a test that changes
    // `fail_resync` once it saw the count changes only later resyncs.
    const bool fail = fail_resync;
    r_->Note([](Record& r) { ++r.resyncs; });
    if (fail) return base::Internal("resync refused");
    return base::OkStatus();
  }
  std::atomic<bool> fail_resync{false};
  std::atomic<bool> fail_deletes{false};

 private:
  base::Status Write(const char* verb, const Item& o, const std::function<base::Status()>& f) {
    auto s = f();
    r_->Note([&](Record& r) { r.writes.push_back(std::string(verb) + ":" + NameOf(o)); });
    return s;
  }
  Record* r_;
  std::shared_ptr<Store> inner_ = NewStore(MetaNamespaceKeyFunc);
};

class ReflectorTest : public ::testing::Test {
 protected:
  std::unique_ptr<Reflector> Make(std::vector<ObjectRef> items, base::clock::Duration resync = {}) {
    lw_ = std::make_shared<FakeListWatch>(&rec_, std::move(items), "10");
    store_ = std::make_shared<RecordingStore>(&rec_);
    auto r = Reflector::New(lw_, machinery::reflect::TypeOf<pkg::api::v1::Pod>(), store_, resync);
    r->set_clock(&clock_);
    return r;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& i : store_->List()) out.push_back(NameOf(i) + "@" + i.object()->As<pkg::api::v1::Pod>()->ObjectMeta.ResourceVersion);
    std::sort(out.begin(), out.end());
    return out;
  }

  Record rec_;
  base::clock::FakeClock clock_;
  std::shared_ptr<FakeListWatch> lw_;
  std::shared_ptr<RecordingStore> store_;
};

TEST_F(ReflectorTest, BrokenWatchResumesFromTheLastVersionWithoutLossOrDuplicate) {
  auto r = Make({MakePod("ns", "a", "1"), MakePod("ns", "b", "2")});
  EXPECT_EQ(r->LastSyncResourceVersion(), "");
  auto w1 = std::make_shared<FakeWatch>();
  auto w2 = std::make_shared<FakeWatch>();
  lw_->Script(w1);
  lw_->Script(w2);
  w1->Send(machinery::watch::kAdded, MakePod("ns", "c", "11"));
  w1->Send(machinery::watch::kModified, MakePod("ns", "a", "12"));
  w1->Stop();  // broken mid-stream, after two events

  std::stop_source stop;
  ASSERT_TRUE(r->RunUntil(stop.get_token()).ok());
  ASSERT_TRUE(rec_.WaitFor("watch call 2", [](Record& r) { return r.watch_versions.size() == 2; }));
  w2->Send(machinery::watch::kDeleted, MakePod("ns", "b", "13"));
  w2->Stop();  // the next watch starts from the delete's version
  ASSERT_TRUE(rec_.WaitFor("watch call 3", [](Record& r) { return r.watch_versions.size() == 3; }));
  EXPECT_EQ(r->LastSyncResourceVersion(), "13");
  stop.request_stop();
  r.reset();  // joins the run loop

  EXPECT_EQ(rec_.lists, 1);
  EXPECT_EQ(rec_.watch_versions, (std::vector<std::string>{"10", "12", "13"}));
  EXPECT_EQ(rec_.writes, (std::vector<std::string>{"Replace:2", "Add:c", "Update:a", "Delete:b"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a@12", "c@11"}));
}

// A watch that tells when the reflector starts reading it: its time is
// counted from then.
class ReadWatch final : public machinery::watch::Interface {
 public:
  explicit ReadWatch(Record* r) : r_(r) {}
  machinery::watch::Queue<Event>& ResultChan() override {
    r_->Note([](Record& r) { ++r.resyncs; });  // counts reads here: no resync in these runs
    return q_;
  }
  void Stop() override { q_.Close(); }

 private:
  Record* r_;
  machinery::watch::Queue<Event> q_{64};
};

// A watch closed within a second with no event ends the run: listed again
// after the pause.
TEST_F(ReflectorTest, AShortEmptyWatchListsAgainAfterThePause) {
  auto r = Make({MakePod("ns", "a", "1")});
  auto short_watch = std::make_shared<FakeWatch>();
  short_watch->Stop();
  lw_->Script(short_watch);
  lw_->Script(std::make_shared<FakeWatch>());
  std::stop_source stop;
  ASSERT_TRUE(r->RunUntil(stop.get_token()).ok());
  ASSERT_TRUE(Armed(clock_, 1, "the pause between runs"));
  EXPECT_EQ(rec_.lists, 1);
  clock_.Step(std::chrono::seconds(1));
  ASSERT_TRUE(rec_.WaitFor("watch call 2", [](Record& r) { return r.watch_versions.size() == 2; }));
  stop.request_stop();
  r.reset();
  EXPECT_EQ(rec_.lists, 2);
}

// One that lasted a second or more is followed by a new watch from the same
// version, without a list.
TEST_F(ReflectorTest, AnEmptyWatchOfTwoSecondsIsFollowedByAWatch) {
  auto r = Make({MakePod("ns", "a", "1")});
  auto long_watch = std::make_shared<ReadWatch>(&rec_);
  lw_->Script(long_watch);
  lw_->Script(std::make_shared<FakeWatch>());
  std::stop_source stop;
  ASSERT_TRUE(r->RunUntil(stop.get_token()).ok());
  ASSERT_TRUE(rec_.WaitFor("the watch read", [](Record& r) { return r.resyncs >= 1; }));
  clock_.Step(std::chrono::seconds(2));
  long_watch->Stop();
  ASSERT_TRUE(rec_.WaitFor("watch call 2", [](Record& r) { return r.watch_versions.size() == 2; }));
  stop.request_stop();
  r.reset();
  EXPECT_EQ(rec_.lists, 1);
  EXPECT_EQ(rec_.watch_versions, (std::vector<std::string>{"10", "10"}));
}

TEST_F(ReflectorTest, EventsOfTheWrongTypeAreSkippedWithoutAdvancingTheVersion) {
  auto r = Make({});
  auto w = std::make_shared<FakeWatch>();
  lw_->Script(w);
  w->Send(machinery::watch::kAdded, std::make_shared<const runtime::Object>(runtime::Object::From(metav1::ObjectMeta{})));
  w->Send(machinery::watch::kAdded, MakePod("ns", "a", "11"));
  std::stop_source stop;
  ASSERT_TRUE(r->RunUntil(stop.get_token()).ok());
  w->Stop();
  ASSERT_TRUE(rec_.WaitFor("watch call 2", [](Record& r) { return r.watch_versions.size() == 2; }));
  stop.request_stop();
  r.reset();
  EXPECT_EQ(rec_.watch_versions, (std::vector<std::string>{"10", "11"}));
  EXPECT_EQ(rec_.writes, (std::vector<std::string>{"Replace:0", "Add:a"}));
}

// A store that refuses a write does not end the watch: the refusal is
// reported, the event's version is taken all the same, and the events after
// it are applied.
TEST_F(ReflectorTest, ARefusedStoreWriteIsReportedAndTheWatchGoesOn) {
  auto r = Make({});
  const std::string name = r->name();
  store_->fail_deletes = true;
  auto w = std::make_shared<FakeWatch>();
  lw_->Script(w);
  lw_->Script(std::make_shared<FakeWatch>());  // the next watch stays open
  w->Send(machinery::watch::kAdded, MakePod("ns", "a", "11"));
  w->Send(machinery::watch::kDeleted, MakePod("ns", "gone", "12"));
  w->Send(machinery::watch::kAdded, MakePod("ns", "b", "13"));
  w->Send(machinery::watch::kDeleted, MakePod("ns", "gone-too", "14"));
  w->Stop();

  base::Mutex mu;
  std::vector<std::string> reported;
  auto& handlers = machinery::util::runtime::ErrorHandlers();
  const auto saved = handlers;
  handlers = {[&](const base::Status& s, const machinery::util::runtime::SourceLocation&) {
    base::MutexLock l(mu);
    reported.push_back(s.message());
  }};
  std::stop_source stop;
  ASSERT_TRUE(r->RunUntil(stop.get_token()).ok());
  ASSERT_TRUE(rec_.WaitFor("watch call 2", [](Record& r) { return r.watch_versions.size() == 2; }));
  stop.request_stop();
  r.reset();
  handlers = saved;

  EXPECT_EQ(rec_.lists, 1);
  // The next watch starts from the last, refused, event's version.
  EXPECT_EQ(rec_.watch_versions, (std::vector<std::string>{"10", "14"}));
  EXPECT_EQ(rec_.writes,
            (std::vector<std::string>{"Replace:0", "Add:a", "Delete:gone", "Add:b", "Delete:gone-too"}));
  base::MutexLock l(mu);
  ASSERT_EQ(reported.size(), 2u) << ::testing::PrintToString(reported);
  for (const std::string& line : reported) {
    EXPECT_TRUE(line.starts_with(name + ": unable to delete watch event object (&Pod{")) << line;
    EXPECT_TRUE(line.ends_with(") from store: delete refused")) << line;
  }
}

TEST_F(ReflectorTest, ErrorEventEndsTheRunAndListsAgainAfterThePeriod) {
  auto r = Make({MakePod("ns", "a", "1")});
  auto w = std::make_shared<FakeWatch>();
  lw_->Script(w);
  lw_->Script(std::make_shared<FakeWatch>());  // the second run's watch stays open
  w->Send(machinery::watch::kError, std::make_shared<const runtime::Object>(runtime::Object::From(metav1::Status{})));
  std::stop_source stop;
  ASSERT_TRUE(r->RunUntil(stop.get_token()).ok());
  ASSERT_TRUE(Armed(clock_, 1, "the pause between runs"));
  clock_.Step(std::chrono::seconds(1));
  ASSERT_TRUE(rec_.WaitFor("watch call 2", [](Record& r) { return r.watch_versions.size() == 2; }));
  EXPECT_EQ(rec_.lists, 2);
  stop.request_stop();
}

TEST_F(ReflectorTest, RefusedWatchRetriesEverySecondUntilStopped) {
  auto r = Make({MakePod("ns", "a", "1")});
  std::stop_source stop;
  ASSERT_TRUE(r->RunUntil(stop.get_token()).ok());  // nothing scripted: every watch is refused
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(rec_.WaitFor("watch call " + std::to_string(i),
                             [&](Record& r) { return static_cast<int>(r.watch_versions.size()) == i; }));
    ASSERT_TRUE(Armed(clock_, 1, "the retry pause"));
    if (i < 3) clock_.Step(std::chrono::seconds(1));
  }
  // Stopped during the retry wait: the loop ends without the clock moving.
  stop.request_stop();
  r.reset();
  EXPECT_EQ(rec_.lists, 1);
  EXPECT_EQ(rec_.watch_versions, (std::vector<std::string>{"10", "10", "10"}));
}

TEST_F(ReflectorTest, ResyncsAtItsPeriodAndRestartsTheTimerWhenDeclined) {
  auto r = Make({}, std::chrono::seconds(30));
  std::atomic<bool> allow{false};
  r->set_should_resync([&] { return allow.load(); });
  lw_->Script(std::make_shared<FakeWatch>());
  std::stop_source stop;
  ASSERT_TRUE(r->RunUntil(stop.get_token()).ok());
  ASSERT_TRUE(rec_.WaitFor("watch call 1", [](Record& r) { return r.watch_versions.size() == 1; }));
  ASSERT_TRUE(Armed(clock_, 1, "the resync timer"));
  clock_.Step(std::chrono::seconds(30));  // declined
  ASSERT_TRUE(Armed(clock_, 1, "the re-armed resync timer"));
  allow = true;
  clock_.Step(std::chrono::seconds(29));
  EXPECT_EQ(rec_.resyncs, 0);
  clock_.Step(std::chrono::seconds(1));
  ASSERT_TRUE(rec_.WaitFor("resync 1", [](Record& r) { return r.resyncs == 1; }));
  ASSERT_TRUE(Armed(clock_, 1, "the re-armed resync timer"));
  clock_.Step(std::chrono::seconds(30));
  ASSERT_TRUE(rec_.WaitFor("resync 2", [](Record& r) { return r.resyncs == 2; }));
  stop.request_stop();
}

// The resync fails while the watch call is still on its way back: the
// watch, once the reflector holds it, ends at once all the same.
TEST_F(ReflectorTest, AResyncThatFailsBeforeTheWatchIsHeldStillEndsIt) {
  auto r = Make({}, std::chrono::seconds(30));
  store_->fail_resync = true;
  lw_->Script(std::make_shared<FakeWatch>());  // stays open: only the resync can end it
  lw_->Script(std::make_shared<FakeWatch>());
  // Shared with the hook: the run may call it once more while the test ends.
  auto first = std::make_shared<std::atomic<bool>>(true);
  lw_->before_watch_answer = [this, first] {
    if (!first->exchange(false)) return;
    ASSERT_TRUE(Armed(clock_, 1, "the resync timer"));
    clock_.Step(std::chrono::seconds(30));
    ASSERT_TRUE(rec_.WaitFor("resync 1", [](Record& r) { return r.resyncs == 1; }));
    store_->fail_resync = false;
  };
  std::stop_source stop;
  ASSERT_TRUE(r->RunUntil(stop.get_token()).ok());
  // Until the resync ran, the one armed timer may still be the resync's:
  // stepping it would move the clock before the pause is armed.
  ASSERT_TRUE(rec_.WaitFor("resync 1", [](Record& r) { return r.resyncs == 1; }));
  ASSERT_TRUE(Armed(clock_, 1, "the pause between runs"));
  clock_.Step(std::chrono::seconds(1));
  ASSERT_TRUE(rec_.WaitFor("watch call 2", [](Record& r) { return r.watch_versions.size() == 2; }));
  EXPECT_EQ(rec_.lists, 2);
  stop.request_stop();
}

TEST_F(ReflectorTest, ItsStartNamesTheResyncPeriodAsASpan) {
  auto r = Make({}, std::chrono::milliseconds(500));
  lw_->Script(std::make_shared<FakeWatch>());
  const int verbosity = base::Verbosity();
  base::SetVerbosity(3);
  base::testing::LogCapture logs;
  std::stop_source stop;
  base::Status started = r->RunUntil(stop.get_token());
  base::SetVerbosity(verbosity);
  ASSERT_TRUE(started.ok());
  auto lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Starting reflector ") && l.find(" (500ms) from ") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  stop.request_stop();
}

TEST_F(ReflectorTest, AFailedResyncEndsTheWatchAndTheNextRunListsAgain) {
  auto r = Make({}, std::chrono::seconds(30));
  store_->fail_resync = true;
  lw_->Script(std::make_shared<FakeWatch>());  // stays open: only the resync can end it
  lw_->Script(std::make_shared<FakeWatch>());
  std::stop_source stop;
  ASSERT_TRUE(r->RunUntil(stop.get_token()).ok());
  ASSERT_TRUE(rec_.WaitFor("watch call 1", [](Record& r) { return r.watch_versions.size() == 1; }));
  ASSERT_TRUE(Armed(clock_, 1, "the resync timer"));
  clock_.Step(std::chrono::seconds(30));
  ASSERT_TRUE(rec_.WaitFor("resync 1", [](Record& r) { return r.resyncs == 1; }));
  store_->fail_resync = false;
  ASSERT_TRUE(Armed(clock_, 1, "the pause between runs, not a re-armed resync"));
  clock_.Step(std::chrono::seconds(1));
  ASSERT_TRUE(rec_.WaitFor("watch call 2", [](Record& r) { return r.watch_versions.size() == 2; }));
  EXPECT_EQ(rec_.lists, 2);
  EXPECT_EQ(rec_.resyncs, 1);
  stop.request_stop();
}

TEST_F(ReflectorTest, NoResyncOutlivesItsRun) {
  // Runs end while their resync timers are armed, and while resyncs are
  // still running; none may touch a run or reflector that is gone.
  for (int round = 0; round < 20; ++round) {
    auto r = Make({}, std::chrono::seconds(30));
    lw_->Script(std::make_shared<FakeWatch>());
    std::stop_source stop;
    ASSERT_TRUE(r->RunUntil(stop.get_token()).ok());
    ASSERT_TRUE(rec_.WaitFor("watch call of round " + std::to_string(round + 1), [&](Record& rec) {
      return rec.watch_versions.size() == static_cast<size_t>(round + 1);
    }));
    ASSERT_TRUE(Armed(clock_, 1, "the resync timer"));
    if (round % 2 == 1) clock_.Step(std::chrono::seconds(30));  // a resync handed over, perhaps not yet run
    stop.request_stop();
    r.reset();
    EXPECT_EQ(clock_.Waiters(), 0u);
  }
  int seen = 0;
  rec_.Note([&](Record& r) { seen = r.resyncs; });
  clock_.Step(std::chrono::minutes(5));
  EXPECT_EQ(rec_.resyncs, seen);
}

TEST_F(ReflectorTest, AClosedStopSignalIsRefused) {
  auto r = Make({});
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(base::Is(r->RunUntil(stop.get_token()), kErrAlreadyStopped));
  std::stop_source fresh;
  ASSERT_TRUE(r->RunUntil(fresh.get_token()).ok());
  EXPECT_FALSE(r->RunUntil(fresh.get_token()).ok());  // one run loop per reflector
  fresh.request_stop();
  r.reset();
  EXPECT_LE(rec_.lists, 1);
}

// Reflectors that watch hold no thread each: a hundred of them, each with
// an open watch, add at most a few shared threads, and each still takes
// its watch's events in order.
TEST(ReflectorThreadsTest, WatchingReflectorsHoldNoThreadEach) {
  constexpr int kReflectors = 100;
  Record rec;
  base::clock::FakeClock clock;
  struct One {
    std::shared_ptr<FakeWatch> w = std::make_shared<FakeWatch>();
    std::shared_ptr<FakeListWatch> lw;
    std::shared_ptr<Store> store = NewStore(MetaNamespaceKeyFunc);
    std::unique_ptr<Reflector> r;
  };
  std::vector<One> all(kReflectors);
  std::stop_source stop;
  const int before = base::testing::ProcessThreads();
  for (int i = 0; i < kReflectors; ++i) {
    One& o = all[i];
    o.lw = std::make_shared<FakeListWatch>(&rec, std::vector<ObjectRef>{}, "10");
    o.lw->Script(o.w);
    o.r = Reflector::New(o.lw, machinery::reflect::TypeOf<pkg::api::v1::Pod>(), o.store, {});
    o.r->set_clock(&clock);
    ASSERT_TRUE(o.r->RunUntil(stop.get_token()).ok());
    // One at a time, so the list steps reuse one waiting thread.
    ASSERT_TRUE(rec.WaitFor("watch call " + std::to_string(i + 1),
                            [&](Record& r) { return static_cast<int>(r.watch_versions.size()) == i + 1; }));
  }
  EXPECT_LT(base::testing::ProcessThreads() - before, 20) << "threads before: " << before;
  for (One& o : all) {
    o.w->Send(machinery::watch::kAdded, MakePod("ns", "a", "11"));
    o.w->Send(machinery::watch::kModified, MakePod("ns", "a", "12"));
  }
  for (int i = 0; i < kReflectors; ++i) {
    One& o = all[i];
    const auto deadline = std::chrono::steady_clock::now() + Record::kWaitLimit;
    while (o.r->LastSyncResourceVersion() != "12" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(o.r->LastSyncResourceVersion(), "12") << "reflector " << i << " within 60 s";
    auto got = o.store->GetByKey("ns/a");
    ASSERT_TRUE(got.ok() && got->second);
    EXPECT_EQ(got->first.object()->As<pkg::api::v1::Pod>()->ObjectMeta.ResourceVersion, "12");
  }
  stop.request_stop();
  all.clear();  // each reflector's watch ends and its loop with it
}

// A full waiting pool whose lists wait on lists of the same pool (an
// informer's list waiting for the cache its server fills from a reflector
// of its own) still completes: each list waits in a Blocking, so once all
// wait the last one finds a thread past the bound.
TEST(ReflectorThreadsTest, ListsThatWaitOnEachOtherPastThePoolsBudgetAllComplete) {
  const size_t n = base::WaitingPoolBudget() + 1;
  base::Mutex mu;
  base::CondVar cv;
  size_t listing = 0, watching = 0;
  auto lw = std::make_shared<ListWatch>(
      [&](const metav1::ListOptions&) -> std::pair<runtime::ObjectPtr, Error> {
        base::MutexLock l(mu);
        ++listing;
        cv.NotifyAll();
        if (!cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu) { return listing >= n; })) {
          return {nullptr, Error(base::DeadlineExceeded("the other lists never started"))};
        }
        pkg::api::v1::PodList list;
        list.ListMeta.ResourceVersion = "10";
        return {runtime::MakeObject(std::move(list)), {}};
      },
      [&](const metav1::ListOptions&) -> std::pair<WatchPtr, Error> {
        base::MutexLock l(mu);
        ++watching;
        cv.NotifyAll();
        return {std::make_shared<FakeWatch>(), {}};
      });
  base::clock::FakeClock clock;
  std::stop_source stop;
  std::vector<std::unique_ptr<Reflector>> all;
  for (size_t i = 0; i < n; ++i) {
    all.push_back(Reflector::New(lw, machinery::reflect::TypeOf<pkg::api::v1::Pod>(), NewStore(MetaNamespaceKeyFunc), {}));
    all.back()->set_clock(&clock);
    ASSERT_TRUE(all.back()->RunUntil(stop.get_token()).ok());
  }
  {
    base::MutexLock l(mu);
    EXPECT_TRUE(cv.WaitFor(l, Record::kWaitLimit, [&]() REQUIRES(mu) { return watching == n; }))
        << watching << " of " << n << " reflectors got past their list";
  }
  stop.request_stop();
  all.clear();
}

TEST(ReflectorNameTest, NamedAfterItsCreator) {
  Reflector in_place(nullptr, nullptr, nullptr, {});
  auto made = Reflector::New(nullptr, nullptr, nullptr, {});
  for (const auto* r : {&in_place, made.get()}) {
    EXPECT_EQ(r->name().rfind("client/tools/cache/reflector_test.cc:", 0), 0u) << r->name();
  }
  EXPECT_EQ(ReflectorName(base::SourceLocation()), "????");
}

}  // namespace
}  // namespace unicorv::client::tools::cache
