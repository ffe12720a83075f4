#include "server/storage/cacher/cache_watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <tuple>

#include "base/testing/log_capture.h"
#include "server/storage/cacher/test_pods.h"

namespace unicorv::server::storage::cacher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::MakePod;
using testing::Ref;

EventPtr AddedIn(const std::string& ns, const std::string& name, uint64_t rv) {
  auto ev = std::make_shared<WatchCacheEvent>();
  ev->Type = std::string(machinery::watch::kAdded);
  ev->Object = Ref(MakePod(ns, name, rv));
  ev->ObjAttrs = std::make_shared<Attrs>(*testing::PodAttrs(const_cast<runtime::Object&>(*ev->Object)));
  ev->Key = "pods/" + ns + "/" + name;
  ev->ResourceVersion = rv;
  return ev;
}

EventPtr Added(const std::string& name, uint64_t rv) { return AddedIn("ns", name, rv); }

size_t ThreadsOfTheProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::shared_ptr<CacheWatcher> NewWatcher(size_t capacity, bool* forgotten = nullptr) {
  return CacheWatcher::New(
      capacity, 0, {}, WatchFilterFunction("pods", EverythingPredicate()),
      [forgotten] {
        if (forgotten) *forgotten = true;
      },
      "Pod", nullptr);
}

TEST(TimeBudgetTest, StartsEmptyGrowsEachSecondUpToItsMaximumAndTakesBackWhatIsLeft) {
  base::clock::FakeClock clock;
  TimeBudget b(&clock);
  struct Step {
    const char* what;
    std::function<void()> act;
    base::clock::Duration want;
  };
  const std::vector<Step> steps = {
      {"new", [] {}, milliseconds(0)},
      {"999 ms later", [&] { clock.Step(milliseconds(999)); }, milliseconds(0)},
      {"one second", [&] { clock.Step(milliseconds(1)); }, milliseconds(50)},
      {"1.5 s more: one tick", [&] { clock.Step(milliseconds(1500)); }, milliseconds(100)},
      {"taken", [&] { EXPECT_EQ(b.TakeAvailable(), milliseconds(100)); }, milliseconds(0)},
      {"half a second after the last tick", [&] { clock.Step(milliseconds(500)); }, milliseconds(50)},
      {"given back", [&] { b.ReturnUnused(milliseconds(30)); }, milliseconds(80)},
      {"negative ignored", [&] { b.ReturnUnused(milliseconds(-20)); }, milliseconds(80)},
      {"given back beyond the maximum", [&] { b.ReturnUnused(seconds(1)); }, milliseconds(100)},
      {"an hour", [&] {
         (void)b.TakeAvailable();
         clock.Step(std::chrono::hours(1));
       },
       milliseconds(100)},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(b.Available(), s.want) << s.what;
  }
}

TEST(CacheWatcherTest, FullQueueIsCutAtOnceWithoutBudget) {
  base::clock::FakeClock clock;
  TimeBudget empty(&clock);
  auto w = NewWatcher(2);
  EXPECT_TRUE(w->Add(Added("a", 1), empty));
  EXPECT_TRUE(w->Add(Added("b", 2), empty));
  EXPECT_FALSE(w->Add(Added("c", 3), empty));
  // Filtered out or at the watch's version: nothing to wait for.
  EXPECT_TRUE(w->Add(Added("d", 0), empty));
}

TEST(CacheWatcherTest, FullQueueWaitsWithinTheBudgetForTheConsumer) {
  base::clock::FakeClock clock;
  // A long budget, so a loaded machine's consumer always makes it.
  TimeBudget budget(&clock, seconds(60), seconds(60));
  clock.Step(seconds(1));
  auto w = NewWatcher(2);
  ASSERT_TRUE(w->Add(Added("a", 1), budget));
  ASSERT_TRUE(w->Add(Added("b", 2), budget));
  // The consumer reads once the dispatcher has taken the budget to wait.
  std::thread consumer([&] {
    while (budget.Available() > base::clock::Duration::zero()) std::this_thread::yield();
    auto first = w->ResultChan().Take();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(testing::NameOf(*first->object), "a");
  });
  EXPECT_TRUE(w->Add(Added("c", 3), budget));
  consumer.join();
  // What the wait did not use is back.
  EXPECT_GT(budget.Available(), seconds(30));
  for (const char* want : {"b", "c"}) {
    auto ev = w->ResultChan().TryTake();
    ASSERT_TRUE(ev.has_value()) << want;
    EXPECT_EQ(testing::NameOf(*ev->object), want);
  }
}

TEST(CacheWatcherTest, StopEndsAWaitWithoutACut) {
  base::clock::FakeClock clock;
  TimeBudget budget(&clock, seconds(60), seconds(60));
  clock.Step(seconds(1));
  bool forgotten = false;
  auto w = NewWatcher(1, &forgotten);
  ASSERT_TRUE(w->Add(Added("a", 1), budget));
  std::thread consumer([&] {
    while (budget.Available() > base::clock::Duration::zero()) std::this_thread::yield();
    w->Stop();
  });
  // Stopped while waiting: not a watcher to cut.
  EXPECT_TRUE(w->Add(Added("b", 2), budget));
  consumer.join();
  EXPECT_TRUE(forgotten);
  EXPECT_EQ(testing::NameOf(*w->ResultChan().Take()->object), "a");
  EXPECT_FALSE(w->ResultChan().Take().has_value());
}

// The hand-over of the initial events is timed as one, from the watch's
// start, and a long one is told with its duration in its own units.
TEST(CacheWatcherTest, ASlowHandOverOfTheInitialEventsIsLoggedWithItsDuration) {
  base::clock::FakeClock clock;
  const int old_v = base::Verbosity();
  base::SetVerbosity(2);
  base::testing::LogCapture log;
  {
    // One fits at once; the consumer takes the others after 1.5 s.
    auto w = CacheWatcher::New(1, 0, {Added("a", 1), Added("b", 2), Added("c", 3)},
                               WatchFilterFunction("pods", EverythingPredicate()), [] {}, "Pod", &clock);
    clock.Step(milliseconds(1500));
    for (const char* want : {"a", "b", "c"}) {
      auto ev = w->ResultChan().Take();
      ASSERT_TRUE(ev.has_value()) << want;
      EXPECT_EQ(testing::NameOf(*ev->object), want);
    }
    w->Stop();
  }  // the pass that handed over the last one has told it: Stop waited for it
  base::SetVerbosity(old_v);
  EXPECT_TRUE(log.Has("processing 3 initEvents of Pod took 1.5s")) << log.Lines().size();
}

// A start with more initial events than the queue holds goes over in passes
// on the delivery pool, each woken by the consumer's taking: unread watches
// hold no thread. Events the dispatcher adds meanwhile come behind the
// start, in order: those that wait beside it, and those it passed by once
// that was full (from the ring, after the backlog).
TEST(CacheWatcherTest, AStartLargerThanTheQueueGoesOverInOrderWithoutAThread) {
  base::clock::FakeClock clock;
  TimeBudget empty(&clock);
  constexpr size_t kCapacity = 10, kWatches = 16;
  // Every fourth event is another namespace's: filtered out, in the start and after.
  auto make = [](uint64_t rv) {
    const std::string name = "p" + std::to_string(rv);
    return rv % 4 == 0 ? AddedIn("other", name, rv) : Added(name, rv);
  };
  std::vector<EventPtr> start;
  for (uint64_t rv = 1; rv <= 40; ++rv) start.push_back(make(rv));
  struct Case {
    const char* what;
    uint64_t later;  // events added after the start, from version 41
  };
  for (const Case& c : std::vector<Case>{
           {"later events wait beside the start", 8},
           {"more than wait beside it: passed by, then from the ring", 40},
       }) {
    std::vector<EventPtr> ring;
    for (uint64_t rv = 41; rv <= 40 + c.later; ++rv) ring.push_back(make(rv));
    CacheWatcher::SinceFunc since = [&ring](uint64_t from, const WatchFilterFunc&) {
      std::vector<EventPtr> out;
      for (const EventPtr& ev : ring) {
        if (ev->ResourceVersion > from) out.push_back(ev);
      }
      return std::pair<std::vector<EventPtr>, Error>{std::move(out), {}};
    };
    const size_t threads = ThreadsOfTheProcess();
    std::vector<std::shared_ptr<CacheWatcher>> watchers;
    for (size_t i = 0; i < kWatches; ++i) {
      watchers.push_back(CacheWatcher::New(kCapacity, 40, start, WatchFilterFunction("pods/ns", EverythingPredicate()),
                                           [] {}, "Pod", &clock, since));
    }
    EXPECT_LE(ThreadsOfTheProcess(), threads) << c.what << ": a thread for an unread watch";
    for (auto& w : watchers) {
      for (const EventPtr& ev : ring) ASSERT_TRUE(w->Add(ev, empty)) << c.what;
      EXPECT_EQ(w->Behind(), c.later > kCapacity) << c.what;
    }
    for (auto& w : watchers) {
      for (const auto* events : {&start, &ring}) {
        for (const EventPtr& want : *events) {
          if (want->Key.starts_with("pods/other/")) continue;
          auto got = w->ResultChan().Take();
          ASSERT_TRUE(got.has_value()) << c.what << ": " << want->Key;
          EXPECT_EQ(got->type, machinery::watch::kAdded) << c.what;
          // The cache's own object, shared: the very bytes it holds.
          ASSERT_EQ(got->object.get(), want->Object.get())
              << c.what << ": want " << want->Key << ", got " << testing::NameOf(*got->object);
        }
      }
      w->Stop();
      EXPECT_FALSE(w->ResultChan().Take().has_value()) << c.what << ": more than was added";
    }
  }
}

// A watch stopped while its start is still going over lets go of what it
// did not hand over at once (the events, and those waiting behind them);
// what was queued stays readable, in order, then the stream ends.
TEST(CacheWatcherTest, AWatchStoppedMidStartLetsItsBacklogGoAtOnce) {
  base::clock::FakeClock clock;
  TimeBudget empty(&clock);
  std::vector<EventPtr> start;
  for (uint64_t rv = 1; rv <= 40; ++rv) start.push_back(Added("p" + std::to_string(rv), rv));
  const EventPtr later = Added("later", 41);
  auto w = CacheWatcher::New(10, 40, start, WatchFilterFunction("pods", EverythingPredicate()), [] {}, "Pod", &clock);
  ASSERT_TRUE(w->Add(later, empty));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(testing::NameOf(*w->ResultChan().Take()->object));
  w->Stop();
  for (const EventPtr& ev : start) EXPECT_EQ(ev.use_count(), 1) << ev->Key << " still held";
  EXPECT_EQ(later.use_count(), 1) << "the event behind the start still held";
  while (auto ev = w->ResultChan().Take()) got.push_back(testing::NameOf(*ev->object));
  ASSERT_GE(got.size(), 10u);
  ASSERT_LT(got.size(), start.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "p" + std::to_string(i + 1));
  w.reset();  // nothing of it left behind (the leak check)
}

// A pass that the queue's room asks for and the pool refuses (stopped, or
// its queue at its cap) ends the watch as a stopped one ends: what was
// queued is read, then the stream ends, and the consumer's Stop lets go of
// its place. Before, the watch waited for a pass that never came.
TEST(CacheWatcherTest, APassThePoolRefusesEndsTheWatch) {
  base::clock::FakeClock clock;
  TimeBudget empty(&clock);
  const EventPtr a = Added("a", 1), b = Added("b", 2);
  CacheWatcher::SinceFunc since = [&](uint64_t from, const WatchFilterFunc&) {
    std::vector<EventPtr> out;
    for (const EventPtr& ev : {a, b}) {
      if (ev->ResourceVersion > from) out.push_back(ev);
    }
    return std::pair<std::vector<EventPtr>, Error>{std::move(out), {}};
  };
  struct Case {
    const char* what;
    std::vector<EventPtr> start;
    bool add;  // the dispatcher hands both over after the start
    const char* logged;
  };
  for (const Case& c : std::vector<Case>{
           {"a start past the queue", {a, b}, false, "no thread for a watcher of Pod to hand over its start"},
           {"a watcher catching up", {}, true, "no thread for a watcher of Pod to catch up on"}}) {
    base::WorkerPool pool({.name = "refusing"});
    bool forgotten = false;
    auto w = CacheWatcher::New(1, 0, c.start, WatchFilterFunction("pods", EverythingPredicate()),
                               [&] { forgotten = true; }, "Pod", &clock, since, std::nullopt, &pool);
    if (c.add) {
      ASSERT_TRUE(w->Add(a, empty)) << c.what;
      // No room and no budget to wait: behind, its first pass queued.
      ASSERT_TRUE(w->Add(b, empty)) << c.what;
      ASSERT_TRUE(w->Behind()) << c.what;
    }
    // The pass that found no room ran; from here the pool refuses.
    pool.Stop();
    base::testing::LogCapture logs;
    auto first = w->ResultChan().TryTake();  // room: the next pass is asked for
    ASSERT_TRUE(first.has_value()) << c.what;
    EXPECT_EQ(testing::NameOf(*first->object), "a") << c.what;
    bool ended = false;
    EXPECT_FALSE(w->ResultChan().TryNext(&ended).has_value()) << c.what;
    EXPECT_TRUE(ended) << c.what << ": the watch waits for a pass that never comes";
    EXPECT_TRUE(logs.Has(c.logged)) << c.what;
    w->Stop();  // the consumer's, at its stream's end
    EXPECT_TRUE(forgotten) << c.what;
  }
}

// A watch without selector terms decides on the key and the uninitialized
// mark without its filter: what each kind of event gives must be what the
// filter gives, for every key, mark and object the event carries.
TEST(CacheWatcherTest, APlainWatchHandsOverWhatItsFilterWould) {
  auto event = [](std::string type, std::string key, bool uninit, std::optional<bool> prev_uninit) {
    auto ev = std::make_shared<WatchCacheEvent>();
    ev->Type = std::move(type);
    ev->Key = std::move(key);
    ev->ResourceVersion = 1;
    ev->Object = Ref(MakePod("ns", "now", 1));
    ev->ObjAttrs = std::make_shared<Attrs>(Attrs{{}, {}, uninit});
    if (prev_uninit) {
      ev->PrevObject = Ref(MakePod("ns", "before", 1));
      ev->PrevObjAttrs = std::make_shared<Attrs>(Attrs{{}, {}, *prev_uninit});
    }
    return ev;
  };
  const std::string added(machinery::watch::kAdded), modified(machinery::watch::kModified),
      deleted(machinery::watch::kDeleted);
  const std::vector<EventPtr> events = {
      event(added, "pods/ns/a", false, std::nullopt),
      event(added, "pods/ns/a", true, std::nullopt),
      event(modified, "pods/ns/a", false, false),
      event(modified, "pods/ns/a", true, false),   // became uninitialized: gone for some
      event(modified, "pods/ns/a", false, true),   // initialized now: new for some
      event(modified, "pods/ns/a", true, true),
      event(deleted, "pods/ns/a", false, false),
      event(deleted, "pods/ns/a", false, true),
      event(added, "pods/ns", false, std::nullopt),        // the prefix itself
      event(added, "pods/nsx/a", false, std::nullopt),     // a longer name, not below it
      event(modified, "pods/other/a", false, false),
  };
  SelectionPredicate all = EverythingPredicate();
  SelectionPredicate initialized_only = EverythingPredicate();
  initialized_only.IncludeUninitialized = false;
  for (const auto& [what, prefix, pred] : std::vector<std::tuple<const char*, std::string, SelectionPredicate>>{
           {"everything", "pods/ns", all},
           {"initialized only", "pods/ns", initialized_only},
           {"prefix with its slash", "pods/ns/", initialized_only},
       }) {
    ASSERT_TRUE(PlainFilterOf(prefix, pred).has_value()) << what;
    for (size_t i = 0; i < events.size(); ++i) {
      auto through_filter = CacheWatcher::New(4, 0, {events[i]}, WatchFilterFunction(prefix, pred), [] {}, "Pod",
                                              nullptr);
      auto plain = CacheWatcher::New(4, 0, {events[i]}, WatchFilterFunction(prefix, pred), [] {}, "Pod", nullptr,
                                     nullptr, PlainFilterOf(prefix, pred));
      auto want = through_filter->ResultChan().TryTake();
      auto got = plain->ResultChan().TryTake();
      ASSERT_EQ(got.has_value(), want.has_value()) << what << ", event " << i;
      if (!want) continue;
      EXPECT_EQ(got->type, want->type) << what << ", event " << i;
      EXPECT_EQ(got->object, want->object) << what << ", event " << i;
    }
  }
  // Terms of either kind leave the decision to the filter.
  SelectionPredicate labelled = EverythingPredicate();
  labelled.Label = *labels::Parse("app=web");
  SelectionPredicate fielded = EverythingPredicate();
  fielded.Field = fields::Selector::HasTerm("spec.nodeName", "n1");
  SelectionPredicate nothing = EverythingPredicate();
  nothing.Label = labels::Selector::Nothing();
  for (const SelectionPredicate* p : {&labelled, &fielded, &nothing}) EXPECT_FALSE(PlainFilterOf("pods", *p));
}

}  // namespace
}  // namespace unicorv::server::storage::cacher
