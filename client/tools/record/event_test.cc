/*
 * Runs a real EventBroadcaster with its recorders and watchers against scripted sinks and
 * collecting handlers, and calls RecordEvent directly for the write decisions. Events are
 * published on the test thread and arrive on pool threads, so the helpers guard what they gather
 * with a mutex and let a test wait for a count. Tests of sleeps and of the drain time use a
 * FakeClock and wait until something sleeps on it before they step it. Where a test must show that
 * nothing more arrives, it calls Shutdown first and counts afterwards.
 */
#include "client/tools/record/event.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/v1/register.h"
#include "pkg/api/v1/types.h"

namespace unicorv::client::tools::record {
namespace {

using namespace std::chrono_literals;
namespace runtime = machinery::runtime;
namespace errors = machinery::api::errors;
namespace v1 = pkg::api::v1;

runtime::Scheme& Scheme() {
  static runtime::Scheme* s = [] {
    // Held by a static pointer and never deleted, so it outlives every recorder made from it, as
    // NewRecorder demands. The function-local static is initialised once, even when threads race
    // to the first call.
    auto* scheme = new runtime::Scheme();
    EXPECT_TRUE(v1::AddToScheme(scheme).ok());
    return scheme;
  }();
  return *s;
}

// The UID is derived from the name, "web-1" giving "u-web-1", so a test can tell which pod an
// event refers to. The namespace is "shop" for every pod, which sets it apart from the "default"
// that events of objects without a namespace get.
runtime::Object Pod(const std::string& name) {
  v1::Pod p;
  p.TypeMeta = {"Pod", "v1"};
  p.ObjectMeta.Name = name;
  p.ObjectMeta.Namespace = "shop";
  p.ObjectMeta.UID = "u-" + name;
  return runtime::Object::From(p);
}

// Collects what a watcher hands over.
struct Collected {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<api::Event> events;
  // Runs as the watcher's handler on a pool thread, while the test thread may be inside WaitFor.
  void Add(const api::Event& e) {
    base::MutexLock l(mu);
    events.push_back(e);
    cv.NotifyAll();
  }
  // Returns a copy of everything collected so far, which can be more than n. WaitFor(0) returns at
  // once and serves as a locked snapshot after a Shutdown.
  std::vector<api::Event> WaitFor(size_t n) {
    base::MutexLock l(mu);
    if (!cv.WaitFor(l, std::chrono::seconds(60), [&] { return events.size() >= n; })) {
      // Records a failure without ending the test, and the short list is still returned. A caller
      // that indexes into the result has to assert its size first.
      ADD_FAILURE() << "waited 60 s for " << n << " events, got " << events.size();
    }
    return events;
  }
};

TEST(Recorder, BuildsEventsAndDropsUnsupportedTypes) {
  // The odd nanosecond shows up in the event's name: 1500000000000000001 ns is 14d1120d7b160001 in
  // hex, the suffix expected below. A name built from whole seconds or microseconds would end in
  // 0000.
  base::clock::FakeClock clock(base::clock::Time(1500000000s + 1ns));
  EventBroadcaster b({.clock = &clock});
  Collected got;
  b.StartEventWatcher([&](const api::Event& e) { got.Add(e); });
  auto r = b.NewRecorder(&Scheme(), {.Component = "scheduler", .Host = "h1"});

  // The type is matched with its case, so "normal" is not "Normal". Four events are recorded in
  // this test and three arrive.
  r->Eventf(Pod("web-1"), "normal", "Scheduled", "lower case type");  // dropped
  r->Eventf(Pod("web-1"), "Normal", "Scheduled", "assigned {} to {}", "web-1", "node-1");
  v1::Node node;
  node.TypeMeta = {"Node", "v1"};
  node.ObjectMeta.Name = "node-1";
  r->Event(runtime::Object::From(node), "Warning", "Rebooted", "node rebooted");
  const base::clock::Time hour_ago = clock.Now() - 1h;
  r->PastEventf(Pod("web-2"), hour_ago, "Normal", "Pulled", "image {}", "nginx");

  auto events = got.WaitFor(3);
  // Fatal on purpose of the indexing below: events[0] to events[2] exist only if this holds.
  ASSERT_EQ(events.size(), 3u);
  const api::Event& e = events[0];
  EXPECT_EQ(e.ObjectMeta.Name, "web-1.14d1120d7b160001");
  EXPECT_EQ(e.ObjectMeta.Namespace, "shop");
  EXPECT_EQ(e.Message, "assigned web-1 to node-1");
  EXPECT_EQ(e.Reason, "Scheduled");
  EXPECT_EQ(e.Type, "Normal");
  EXPECT_EQ(e.Count, 1);
  EXPECT_EQ(e.Source.Component, "scheduler");
  EXPECT_EQ(e.InvolvedObject.Kind, "Pod");
  EXPECT_EQ(e.InvolvedObject.UID, "u-web-1");
  // The fake clock has not moved since the event was recorded, so Now still gives the event's own
  // time.
  EXPECT_EQ(e.FirstTimestamp, ToAPITime(clock.Now()));
  EXPECT_EQ(e.LastTimestamp, e.FirstTimestamp);

  EXPECT_EQ(events[1].ObjectMeta.Namespace, "default");  // a node has none
  EXPECT_EQ(events[1].InvolvedObject.Namespace, "");

  // A past event keeps its own time.
  EXPECT_EQ(events[2].FirstTimestamp, ToAPITime(hour_ago));
  EXPECT_EQ(events[2].LastTimestamp, ToAPITime(hour_ago));
  b.Shutdown();
  // The watcher has ended by now, so the vector is read without its mutex. A fourth event, such as
  // the one with the unsupported type, would show up in this count.
  EXPECT_EQ(got.events.size(), 3u);
}

TEST(Recorder, LoggingWatcherFormatsEachEvent) {
  EventBroadcaster b;
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> lines;
  b.StartLogging([&](const std::string& line) {
    base::MutexLock l(mu);
    lines.push_back(line);
    cv.NotifyAll();
  });
  b.NewRecorder(&Scheme(), {})->Event(Pod("web"), "Warning", "Failed", "pull failed");
  base::MutexLock l(mu);
  // The handler runs on another thread, so the line may come before or after this wait begins; the
  // predicate covers both. The lock is then kept while the line is checked.
  cv.Wait(l, [&] { return !lines.empty(); });
  EXPECT_NE(lines[0].find("type: 'Warning' reason: 'Failed' pull failed"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].starts_with("Event(ObjectReference{Kind:\"Pod\", Namespace:\"")) << lines[0];
  EXPECT_NE(lines[0].find(", Name:\"web\", "), std::string::npos) << lines[0];
}

// A sink whose answers a test scripts; it counts calls and wakes waiters.
class FakeSink final : public EventSink {
 public:
  struct Call {
    std::string verb;
    api::Event event;
  };
  // Called with the sink's mutex held, so an answer must not call back into the sink. Set it
  // before the sink is handed to a broadcaster, since the assignment itself takes no lock.
  std::function<Error(const std::string& verb)> answer = [](const std::string&) { return Error(); };

  std::pair<api::Event, Error> Create(const api::Event& e) override { return Record("create", e); }
  std::pair<api::Event, Error> Update(const api::Event& e) override { return Record("update", e); }
  std::pair<api::Event, Error> Patch(const api::Event& e, const std::string&) override { return Record("patch", e); }

  // Has no time limit, unlike Collected's: a call that never comes hangs the test instead of
  // failing it.
  std::vector<Call> WaitFor(size_t n) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  // Logs the event as it was sent, then returns a copy with version "42" in the role of the stored
  // one. The copy is returned even beside an error. The lock is held to the end, so a waiter sees
  // a call only after its answer has been worked out.
  std::pair<api::Event, Error> Record(const std::string& verb, const api::Event& e) {
    base::MutexLock l(mu_);
    calls_.push_back({verb, e});
    cv_.NotifyAll();
    api::Event stored = e;
    stored.ObjectMeta.ResourceVersion = "42";
    return {stored, answer(verb)};
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Call> calls_;
};

// Stands for a server that answered with a refusal. A plain base::Unavailable, as other tests use,
// stands for one that could not be reached, and RecordEvent treats the two differently.
Error WithCode(int code, const std::string& reason) {
  machinery::apis::meta::v1::Status s;
  s.Code = code;
  s.Reason = reason;
  s.Message = reason;
  return errors::ToError(std::make_shared<errors::StatusError>(s));
}

// Reads the kernel's count of this process's threads from the "Threads:" line, whose label is 8
// characters long; stoi skips the blanks after it. Gives -1 when no such line can be read.
int ProcessThreads() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Broadcasters with watchers hold no thread while idle, and each delivers to
// its own watchers only, every event once, through Shutdown.
TEST(EventBroadcaster, IdleBroadcastersHoldNoThreadAndDeliverTheirOwn) {
  constexpr int kBroadcasters = 20;
  const int before = ProcessThreads();
  std::vector<std::unique_ptr<EventBroadcaster>> bs;
  std::vector<std::unique_ptr<Collected>> got;
  for (int i = 0; i < kBroadcasters; ++i) {
    bs.push_back(std::make_unique<EventBroadcaster>());
    for (int w = 0; w < 2; ++w) {
      // Each Collected is allocated on its own because the handlers keep its address, which must
      // stay put while the vector grows.
      got.push_back(std::make_unique<Collected>());
      bs.back()->StartEventWatcher([c = got.back().get()](const api::Event& e) { c->Add(e); });
    }
  }
  // One thread for each broadcaster would add 20 and fail. The bound is not zero because the
  // shared pool may start threads of its own in the meantime.
  EXPECT_LT(ProcessThreads() - before, kBroadcasters);
  for (int i = 0; i < kBroadcasters; ++i) {
    bs[i]->NewRecorder(&Scheme(), {})->Event(Pod("web-" + std::to_string(i)), "Normal", "Started", "started");
  }
  for (int i = 0; i < kBroadcasters; ++i) bs[i]->Shutdown();  // handles what was published
  for (size_t w = 0; w < got.size(); ++w) {
    auto events = got[w]->WaitFor(0);
    ASSERT_EQ(events.size(), 1u) << "watcher " << w;
    // Watchers were added in pairs, so numbers 2i and 2i+1 belong to broadcaster i: watcher 7 must
    // have seen "web-3". Together with the count of one this rules out both cross-delivery and
    // duplicates.
    EXPECT_EQ(events[0].InvolvedObject.Name, "web-" + std::to_string(w / 2));
  }
}

// A stopped watcher gets nothing more; the others go on.
TEST(EventBroadcaster, StoppedWatcherGetsNothingMore) {
  EventBroadcaster b;
  Collected kept, stopped;
  b.StartEventWatcher([&](const api::Event& e) { kept.Add(e); });
  auto w = b.StartEventWatcher([&](const api::Event& e) { stopped.Add(e); });
  auto r = b.NewRecorder(&Scheme(), {});
  r->Event(Pod("a"), "Normal", "Started", "first");
  kept.WaitFor(1);
  // Stop drops what a watcher still holds, so the first event must have been handled before Stop
  // is called, or the count of 1 below could be 0.
  stopped.WaitFor(1);
  w->Stop();
  r->Event(Pod("a"), "Normal", "Started", "second");
  // Has the kept watcher handle the second event before the counts are taken, so no wait for it is
  // needed.
  b.Shutdown();
  EXPECT_EQ(kept.WaitFor(0).size(), 2u);
  EXPECT_EQ(stopped.WaitFor(0).size(), 1u);
}

// A watcher whose handler is held up keeps the 1000 events queued behind
// the one in hand and misses the rest; the other watchers get every event.
TEST(EventBroadcaster, AFullWatcherQueueDropsForThatWatcherOnly) {
  EventBroadcaster b;
  base::Mutex mu;
  base::CondVar cv;
  bool entered = false, released = false;
  Collected slow, quick;
  b.StartEventWatcher([&](const api::Event& e) {
    {
      // The lock covers only the gate and is released before the event is stored. Once released is
      // true it stays so, and the later events pass without waiting.
      base::MutexLock l(mu);
      entered = true;
      cv.NotifyAll();
      cv.Wait(l, [&] { return released; });
    }
    slow.Add(e);
  });
  b.StartEventWatcher([&](const api::Event& e) { quick.Add(e); });
  auto r = b.NewRecorder(&Scheme(), {});
  r->Event(Pod("a"), "Normal", "Started", "0");
  {
    base::MutexLock l(mu);
    // Without this wait event 0 might still sit in the watcher's queue and take one of its 1000
    // places, and the expected total would be off by one.
    cv.Wait(l, [&] { return entered; });  // event 0 is in hand
  }
  constexpr int kEvents = 1500;
  // In steps the publishing queue holds, so that only the watcher's own
  // queue can drop.
  for (int i = 1; i < kEvents; i += 100) {
    for (int j = i; j < std::min(i + 100, kEvents); ++j) r->Event(Pod("a"), "Normal", "Started", std::to_string(j));
    // Event 0 counts too: after the first step, events 1 to 100, quick must hold 101. The last
    // step sends 1401 to 1499 and waits for 1500.
    quick.WaitFor(std::min(i + 100, kEvents));
  }
  {
    base::MutexLock l(mu);
    released = true;
    cv.NotifyAll();
  }
  // One event in hand and 1000 queued make 1001, messages "0" to "1000"; the other 499 were
  // missed. Waiting for them before Shutdown keeps its drain time, 2 s on the real clock here,
  // from cutting the backlog short.
  auto got = slow.WaitFor(size_t{kMaxQueuedEvents} + 1);
  b.Shutdown();
  got = slow.WaitFor(0);
  ASSERT_EQ(got.size(), size_t{kMaxQueuedEvents} + 1);
  // Messages in unbroken order from 0 show that a full queue turns away the newest events and
  // keeps those it already has.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Message, std::to_string(i));
  EXPECT_EQ(quick.WaitFor(0).size(), size_t{kEvents});
}

TEST(RecordToSink, UnreachableServerIsTriedTwelveTimes) {
  base::clock::FakeClock clock;
  EventBroadcaster b({.clock = &clock});
  auto sink = std::make_shared<FakeSink>();
  sink->answer = [](const std::string&) { return Error(base::Unavailable("connection refused")); };
  b.StartRecordingToSink(sink);
  b.NewRecorder(&Scheme(), {})->Event(Pod("web"), "Normal", "Started", "started");
  // Covers attempts 1 to 11, each followed by a sleep. The twelfth is the last and is checked
  // after the loop, as no sleep follows it.
  for (size_t attempt = 1; attempt < kMaxTriesPerEvent; attempt++) {
    // Must come before the step: time moved before the watcher is asleep would not count towards
    // its sleep, and the next attempt would never come.
    clock.BlockUntilWaiters(1);  // sleeping after this attempt
    EXPECT_EQ(sink->WaitFor(attempt).size(), attempt);
    clock.Step(10s);  // a whole sleep covers the random first one too
  }
  EXPECT_EQ(sink->WaitFor(kMaxTriesPerEvent).size(), size_t{kMaxTriesPerEvent});
  b.Shutdown();
  EXPECT_EQ(sink->WaitFor(0).size(), size_t{kMaxTriesPerEvent});  // no further attempt
}

TEST(RecordToSink, ShutdownCutsTheSleepShort) {
  base::clock::FakeClock clock;
  EventBroadcaster b({.clock = &clock});
  auto sink = std::make_shared<FakeSink>();
  sink->answer = [](const std::string&) { return Error(base::Unavailable("connection refused")); };
  b.StartRecordingToSink(sink);
  b.NewRecorder(&Scheme(), {})->Event(Pod("web"), "Normal", "Started", "started");
  // Once something sleeps on the clock the first attempt has failed, so Shutdown meets the watcher
  // between two attempts.
  clock.BlockUntilWaiters(1);
  b.Shutdown();  // returns without the clock moving
  // The event is given up when its sleep is cut short; a second attempt would make this 2.
  EXPECT_EQ(sink->WaitFor(0).size(), 1u);
}

// Each write waits until the test lets it through.
class GatedSink final : public EventSink {
 public:
  std::pair<api::Event, Error> Create(const api::Event& e) override { return Pass(e); }
  std::pair<api::Event, Error> Update(const api::Event& e) override { return Pass(e); }
  std::pair<api::Event, Error> Patch(const api::Event& e, const std::string&) override { return Pass(e); }
  // Permits add up and are not lost when no write is waiting yet, so Let may be called before the
  // writes it is meant for.
  void Let(size_t n) {
    base::MutexLock l(mu_);
    let_ += n;
    cv_.NotifyAll();
  }
  void WaitEntered(size_t n) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return entered_ >= n; });
  }
  size_t entered() {
    base::MutexLock l(mu_);
    return entered_;
  }

 private:
  // Counts the write as entered before it waits, so WaitEntered can see a write that is still
  // held. Each write uses up one permit, and all waits share one condition variable, hence
  // NotifyAll.
  std::pair<api::Event, Error> Pass(const api::Event& e) {
    base::MutexLock l(mu_);
    ++entered_;
    cv_.NotifyAll();
    cv_.Wait(l, [&]() REQUIRES(mu_) { return let_ > passed_; });
    ++passed_;
    return {e, Error()};
  }
  base::Mutex mu_;
  base::CondVar cv_;
  size_t entered_ GUARDED_BY(mu_) = 0, let_ GUARDED_BY(mu_) = 0, passed_ GUARDED_BY(mu_) = 0;
};

// A sink that writes slowly (a rate-limited client) holds a stopping
// process up no longer than the drain time: what is still queued then is
// dropped, and the write in hand finishes.
TEST(RecordToSink, ShutdownDrainsForItsTimeThenDropsTheRest) {
  base::clock::FakeClock clock;
  EventBroadcaster b({.clock = &clock, .drain = 2s});
  auto sink = std::make_shared<GatedSink>();
  b.StartRecordingToSink(sink);
  auto r = b.NewRecorder(&Scheme(), {});
  for (int i = 0; i < 50; ++i) r->Event(Pod("web-" + std::to_string(i)), "Normal", "Started", "started");
  // Shutdown blocks while a write is held at the gate, so it needs its own thread for the test to
  // go on and move the clock.
  std::thread stopping([&] { b.Shutdown(); });
  sink->Let(2);
  // Two writes have passed and the third is held, so 47 events are still waiting when the drain
  // time runs out.
  sink->WaitEntered(3);
  clock.BlockUntilWaiters(1);  // the drain's time runs
  clock.Step(2s);
  // These permits would be enough for all 47 remaining events. That entered stays at 3 is
  // therefore due to the shutdown and not to the gate.
  sink->Let(1000);  // the write in hand ends; nothing else is written
  stopping.join();
  EXPECT_EQ(sink->entered(), 3u);
}

TEST(RecordEvent, AnswersDecideCreateAndRetry) {
  // One scripted answer and what RecordEvent must make of it: the calls in order, and whether it
  // is finished with the event. Any answer from the server finishes it, even a 500; only the
  // transport failure returns false, which leaves the event to be tried again. A 404 to a patch
  // leads to a create in the same call.
  struct Case {
    const char* name;
    bool update_existing;
    std::function<Error(const std::string&)> answer;
    std::vector<std::string> verbs;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"created", false, [](const std::string&) { return Error(); }, {"create"}, true},
      {"already exists", false, [](const std::string&) { return WithCode(409, "AlreadyExists"); }, {"create"}, true},
      {"server error on create", false, [](const std::string&) { return WithCode(500, "InternalError"); },
       {"create"}, true},
      {"transport failure", false, [](const std::string&) { return Error(base::Unavailable("refused")); },
       {"create"}, false},
      {"patched", true, [](const std::string&) { return Error(); }, {"patch"}, true},
      {"patch of a gone event", true,
       [](const std::string& verb) { return verb == "patch" ? WithCode(404, "NotFound") : Error(); },
       {"patch", "create"}, true},
      {"patch refused with 500", true, [](const std::string&) { return WithCode(500, "InternalError"); }, {"patch"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSink sink;
    sink.answer = c.answer;
    base::clock::FakeClock clock;
    EventCorrelator correlator(&clock);
    api::Event e;
    e.ObjectMeta.Name = "web.1";
    e.ObjectMeta.ResourceVersion = "5";
    e.Message = "m";
    e.Count = c.update_existing ? 2 : 1;
    EXPECT_EQ(internal::RecordEvent(sink, e, "{}", c.update_existing, correlator), c.finished);
    auto calls = sink.WaitFor(0);
    std::vector<std::string> verbs;
    for (const auto& call : calls) verbs.push_back(call.verb);
    EXPECT_EQ(verbs, c.verbs);
    for (const auto& call : calls) {
      // The event goes in with version "5", so an empty version here shows that RecordEvent clears
      // it before creating, also when it falls back from a patch.
      if (call.verb == "create") EXPECT_EQ(call.event.ObjectMeta.ResourceVersion, "");
    }
  }
}

TEST(RecordToSink, RepeatIsWrittenAsAPatchOfTheStoredEvent) {
  base::clock::FakeClock clock;
  EventBroadcaster b({.clock = &clock});
  auto sink = std::make_shared<FakeSink>();
  b.StartRecordingToSink(sink);
  auto r = b.NewRecorder(&Scheme(), {});
  r->Event(Pod("web"), "Normal", "Started", "started");
  auto first = sink->WaitFor(1);
  r->Event(Pod("web"), "Normal", "Started", "started");
  auto calls = sink->WaitFor(2);
  EXPECT_EQ(calls[0].verb, "create");
  EXPECT_EQ(calls[1].verb, "patch");
  EXPECT_EQ(calls[1].event.ObjectMeta.Name, calls[0].event.ObjectMeta.Name);
  // "42" exists only in the event FakeSink returned from the create, so the patch was built from
  // the server's answer and not from the event first sent.
  EXPECT_EQ(calls[1].event.ObjectMeta.ResourceVersion, "42");  // as the server stored it
  EXPECT_EQ(calls[1].event.Count, 2);
}

}  // namespace
}  // namespace unicorv::client::tools::record
