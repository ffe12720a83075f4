#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/log_capture.h"
#include "machinery/util/framer/io.h"
#include "machinery/util/wait/wait.h"
#include "machinery/watch/mux.h"
#include "machinery/watch/stream_watcher.h"
#include "machinery/watch/until.h"

namespace unicorv::machinery::watch {
namespace {

// Events are told apart by their type text; objects are not needed here.
std::vector<std::string> Drain(Interface& w) {
  std::vector<std::string> out;
  while (auto e = w.ResultChan().Take()) out.push_back(e->type);
  return out;
}

TEST(Queue, HandOverWaitsForReaderAndAbandonReleasesWriter) {
  Queue<int> q(0);
  EXPECT_FALSE(q.TryPut(1));  // no reader waiting
  std::thread reader([&] { EXPECT_EQ(q.Take(), 7); });
  EXPECT_TRUE(q.Put(7));
  reader.join();
  std::thread writer([&] { EXPECT_FALSE(q.Put(8)); });
  q.Abandon();
  writer.join();
  EXPECT_EQ(q.TryTake(), std::nullopt);  // the abandoned item was withdrawn
}

// A reader told by the ready callback: it learns of items queued before
// and after it subscribed and of the end, and a hand-over (capacity 0)
// completes once the told reader takes the item.
TEST(Queue, ReadyCallbackTellsOfItemsAndTheEndAndTryNextNeverWaits) {
  for (size_t capacity : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(capacity);
    Queue<int> q(capacity);
    std::atomic<int> told{0};
    bool ended = true;
    EXPECT_EQ(q.TryNext(&ended), std::nullopt);
    EXPECT_FALSE(ended);
    if (capacity > 0) EXPECT_TRUE(q.Put(1));
    q.SetOnReady([&] { ++told; });
    EXPECT_EQ(told.load(), capacity > 0 ? 1 : 0);  // told at once of what waits
    if (capacity > 0) EXPECT_EQ(q.TryNext(&ended), 1);
    // A told reader on another thread takes each item as it is told.
    std::atomic<bool> done{false};
    std::vector<int> got;
    std::thread reader([&] {
      int seen = -1;  // a first look, then one after each call
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done && std::chrono::steady_clock::now() < deadline) {
        if (told.load() == seen) {
          std::this_thread::yield();
          continue;
        }
        seen = told.load();
        bool end = false;
        while (auto v = q.TryNext(&end)) got.push_back(*v);
        if (end) done = true;
      }
    });
    EXPECT_TRUE(q.Put(2));  // with capacity 0: returns once the reader took it
    EXPECT_TRUE(q.Put(3));
    q.Close();
    reader.join();
    EXPECT_TRUE(done) << "the reader was not told of the end within 30 s";
    EXPECT_EQ(got, (std::vector<int>{2, 3}));
    const int before = told.load();
    q.SetOnReady(nullptr);
    q.Close();  // closing again tells no one
    EXPECT_EQ(told.load(), before);
    EXPECT_EQ(q.TryNext(&ended), std::nullopt);
    EXPECT_TRUE(ended);
  }
}

TEST(Broadcaster, WatcherSeesOnlyEventsAfterRegistrationInOrder) {
  Broadcaster b(10, FullChannelBehavior::kWaitWhenFull);
  auto early = b.Watch();
  b.Action("e1", nullptr);
  auto late = b.Watch();
  b.Action("e2", nullptr);
  b.Action("e3", nullptr);
  b.Shutdown();
  EXPECT_EQ(Drain(*early), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(Drain(*late), (std::vector<std::string>{"e2", "e3"}));
}

TEST(Broadcaster, WatchWithPrefixGetsPrefixFirstAndRoomForIt) {
  Broadcaster b(2, FullChannelBehavior::kWaitWhenFull);
  std::vector<Event> prefix;
  for (int i = 0; i < 5; ++i) prefix.push_back({"p" + std::to_string(i), nullptr});
  auto w = b.WatchWithPrefix(prefix);
  EXPECT_EQ(w->ResultChan().capacity(), 6u);
  b.Action("after", nullptr);
  b.Shutdown();
  EXPECT_EQ(Drain(*w), (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "after"}));
}

TEST(Broadcaster, WatchWithAnEmptyPrefixStillHasRoomForOne) {
  // Only Watch keeps the bare queue length: a hand-over queue when it is 0.
  Broadcaster b(0, FullChannelBehavior::kDropWhenFull);
  auto bare = b.Watch();
  auto prefixed = b.WatchWithPrefix({});
  EXPECT_EQ(bare->ResultChan().capacity(), 0u);
  EXPECT_EQ(prefixed->ResultChan().capacity(), 1u);
  b.Action("e", nullptr);
  b.Shutdown();
  EXPECT_EQ(Drain(*prefixed), (std::vector<std::string>{"e"}));
  EXPECT_EQ(b.DroppedEvents(), 1u);  // the bare watcher had no reader waiting
}

TEST(Broadcaster, DropWhenFullMissesAndCountsOnlyForTheFullWatcher) {
  Broadcaster b(1, FullChannelBehavior::kDropWhenFull);
  auto idle = b.Watch();
  auto busy = b.Watch();
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    b.Action("e" + std::to_string(i), nullptr);
    got.push_back(busy->ResultChan().Take()->type);
  }
  b.Shutdown();
  EXPECT_EQ(got, (std::vector<std::string>{"e0", "e1", "e2"}));
  EXPECT_EQ(Drain(*idle), (std::vector<std::string>{"e0"}));
  EXPECT_EQ(b.DroppedEvents(), 2u);
}

TEST(Broadcaster, StopOfFullWatcherLetsDeliveryContinue) {
  Broadcaster b(1, FullChannelBehavior::kWaitWhenFull);
  auto stuck = b.Watch();
  auto reader = b.Watch();
  b.Action("e0", nullptr);
  b.Action("e1", nullptr);  // stuck's queue is full: delivery waits on it
  EXPECT_EQ(reader->ResultChan().Take()->type, "e0");
  stuck->Stop();
  EXPECT_EQ(reader->ResultChan().Take()->type, "e1");
  // The event queued before Stop stays readable, then the queue ends.
  EXPECT_EQ(Drain(*stuck), (std::vector<std::string>{"e0"}));
  stuck->Stop();
  b.Shutdown();
  reader->Stop();  // after Shutdown: nothing left to remove
  EXPECT_TRUE(reader->ResultChan().closed());
}

TEST(Broadcaster, WatchAfterShutdownHasEnded) {
  Broadcaster b(1, FullChannelBehavior::kWaitWhenFull);
  b.Shutdown();
  auto w = b.Watch();
  EXPECT_EQ(w->ResultChan().Take(), std::nullopt);
}

// A watcher's stop acts once and keeps what it was given readable; a
// shutdown ends every watcher's queue, and a stop after it finds nothing.
TEST(Broadcaster, StopsOfWatchersBeforeAndAfterShutdown) {
  Broadcaster b(2, FullChannelBehavior::kWaitWhenFull);
  auto stopped = b.Watch();
  auto kept = b.Watch();
  b.Action("e0", nullptr);
  (void)b.Watch();  // registered after e0 was delivered
  stopped->Stop();
  stopped->Stop();
  b.Action("e1", nullptr);
  b.Shutdown();
  EXPECT_TRUE(kept->ResultChan().closed());
  kept->Stop();
  kept->Stop();
  EXPECT_EQ(Drain(*stopped), (std::vector<std::string>{"e0"}));
  EXPECT_EQ(Drain(*kept), (std::vector<std::string>{"e0", "e1"}));
}

// A watcher that never reads holds up the delivery of what was accepted, so
// the stop waits for it; new events are refused meanwhile.
TEST(Broadcaster, StopWaitsForAcceptedEventsAndRefusesNewOnes) {
  Broadcaster b(1, FullChannelBehavior::kWaitWhenFull);
  auto w = b.Watch();
  b.Action("e0", nullptr);
  b.Action("e1", nullptr);  // waits for room in w's queue
  b.RequestStop();
  b.Action("late", nullptr);
  EXPECT_EQ(b.Wait(std::chrono::milliseconds(1)).code(), base::Code::kDeadlineExceeded);
  EXPECT_EQ(b.Watch()->ResultChan().Take(), std::nullopt);
  EXPECT_EQ(Drain(*w), (std::vector<std::string>{"e0", "e1"}));
  EXPECT_TRUE(b.Wait(base::Service::Clock::time_point::max()).ok());
  EXPECT_TRUE(b.Stop().ok());  // a second stop is harmless
}

// A decoder fed by the test; Close makes a waiting Decode fail.
class FakeDecoder : public Decoder {
 public:
  explicit FakeDecoder(Queue<DecodedEvent>* in) : in_(in) {}
  void Close() override {
    closes++;
    in_->Close();
  }
  DecodedEvent Decode() override {
    auto e = in_->Take();
    if (!e) return {{}, nullptr, base::Unavailable("use of closed network connection")};
    return *e;
  }
  static inline std::atomic<int> closes{0};

 private:
  Queue<DecodedEvent>* in_;
};

TEST(StreamWatcher, EndOfStreamClosesWithoutError) {
  Queue<DecodedEvent> in(10);
  in.Put({"ADDED", nullptr, {}});
  in.Put({"", nullptr, util::framer::Eof()});
  int reports = 0;
  auto w = NewStreamWatcher(std::make_unique<FakeDecoder>(&in), [&](const base::Status&) {
    ++reports;
    return nullptr;
  });
  EXPECT_EQ(Drain(*w), (std::vector<std::string>{"ADDED"}));
  EXPECT_EQ(reports, 0);
}

TEST(StreamWatcher, DecodeErrorBecomesOneErrorEvent) {
  for (base::Status err : {base::InvalidArgument("bad frame"), util::framer::UnexpectedEof()}) {
    Queue<DecodedEvent> in(10);
    in.Put({"MODIFIED", nullptr, {}});
    in.Put({"", nullptr, err});
    base::Status reported;
    auto w = NewStreamWatcher(std::make_unique<FakeDecoder>(&in), [&](const base::Status& s) {
      reported = s;
      return nullptr;
    });
    EXPECT_EQ(Drain(*w), (std::vector<std::string>{"MODIFIED", "ERROR"}));
    EXPECT_EQ(reported, err);
  }
}

TEST(StreamWatcher, StopWhileConsumerDoesNotReadNeverBlocks) {
  Queue<DecodedEvent> in(10);
  in.Put({"ADDED", nullptr, {}});
  in.Put({"ADDED", nullptr, {}});
  int reports = 0;
  FakeDecoder::closes = 0;
  {
    auto w = NewStreamWatcher(std::make_unique<FakeDecoder>(&in), [&](const base::Status&) {
      ++reports;
      return nullptr;
    });
    // The receive thread holds an event nobody takes; Stop must release it.
    w->Stop();
    w->Stop();
    while (w->ResultChan().Take()) {
    }
  }  // the destructor joins the receive thread
  EXPECT_EQ(FakeDecoder::closes, 1);
  EXPECT_EQ(reports, 0);  // the error caused by Stop is not reported
}

// The lines of a capture that are about the watch stream.
std::vector<std::string> StreamLines(base::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.Lines()) {
    if (l.find("watch stream") != std::string::npos) out.push_back(l);
  }
  return out;
}

// How a broken stream is told to the operator: a peer that went away is
// routine and only shows when asked for, a garbled stream always does, a
// clean end never.
TEST(StreamWatcher, DecodeErrorsAreLoggedByKind) {
  struct Case {
    std::string name;
    base::Status err;
    int verbosity;
    std::vector<std::string> lines;
  };
  const base::Status gone = base::Unavailable("use of closed network connection");
  const std::vector<Case> cases = {
      {"end of the stream", util::framer::Eof(), 10, {}},
      {"cut inside an event, quiet", util::framer::UnexpectedEof(), 0, {}},
      {"cut inside an event",
       util::framer::UnexpectedEof(),
       1,
       {"Unexpected EOF during watch stream event decoding: unexpected EOF"}},
      {"peer went away, quiet", gone, 4, {}},
      {"peer went away",
       gone,
       5,
       {"Unable to decode an event from the watch stream: use of closed network connection"}},
      {"garbled stream", base::InvalidArgument("bad frame"), 0,
       {"Unable to decode an event from the watch stream: bad frame"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::ScopedVerbosity v(c.verbosity);
    base::testing::LogCapture log;
    Queue<DecodedEvent> in(10);
    in.Put({"ADDED", nullptr, {}});
    in.Put({"", nullptr, c.err});
    auto w = NewStreamWatcher(std::make_unique<FakeDecoder>(&in), nullptr);
    EXPECT_EQ(Drain(*w), (std::vector<std::string>{"ADDED"}));  // the queue closes after the line
    EXPECT_EQ(StreamLines(log), c.lines);
  }
  // The error that closing the decoder causes is the watcher's own doing.
  base::testing::ScopedVerbosity v(10);
  base::testing::LogCapture log;
  Queue<DecodedEvent> in(10);
  {
    auto w = NewStreamWatcher(std::make_unique<FakeDecoder>(&in), nullptr);
    w->Stop();
  }  // joins the receive thread
  EXPECT_EQ(StreamLines(log), std::vector<std::string>{});
}

struct UntilCase {
  std::string name;
  std::vector<std::string> events;  // fed before Until runs
  bool close;                       // then the watch ends
  std::vector<std::string> wanted;  // one condition per entry: type equals
  std::optional<std::string> last;
  base::Status status;
};

TEST(Until, Cases) {
  std::vector<UntilCase> cases = {
      {"no conditions", {}, false, {}, std::nullopt, {}},
      {"one event meets all", {"A"}, false, {"A", "A"}, "A", {}},
      {"sequence", {"x", "A", "y", "B"}, false, {"A", "B"}, "B", {}},
      {"closed first", {"x"}, true, {"A"}, "x", ErrWatchClosed()},
      {"condition error", {"boom"}, false, {"A"}, "boom", base::InvalidArgument("boom")},
  };
  for (const UntilCase& c : cases) {
    SCOPED_TRACE(c.name);
    Broadcaster b(10, FullChannelBehavior::kWaitWhenFull);
    auto w = b.Watch();
    for (const auto& e : c.events) b.Action(e, nullptr);
    if (c.close) b.Shutdown();
    std::vector<ConditionFunc> conds;
    for (const auto& want : c.wanted) {
      conds.push_back([want](const Event& e) -> base::Result<bool> {
        if (e.type == "boom") return base::InvalidArgument("boom");
        return e.type == want;
      });
    }
    UntilResult r = Until(std::chrono::nanoseconds(0), *w, conds);
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.last.has_value(), c.last.has_value());
    if (c.last) {
      EXPECT_EQ(r.last->type, *c.last);
    }
    EXPECT_TRUE(w->ResultChan().closed());  // stopped on every path
  }
}

TEST(Until, TimesOutWithLastEvent) {
  Broadcaster b(10, FullChannelBehavior::kWaitWhenFull);
  auto w = b.Watch();
  b.Action("x", nullptr);
  // The broadcaster hands events over on its own thread: the time-out is to
  // start with the event already queued, however busy the machine.
  for (int i = 0; i < 10000 && w->ResultChan().size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(w->ResultChan().size(), 1u);
  UntilResult r = Until(std::chrono::milliseconds(20), *w,
                        {[](const Event& e) -> base::Result<bool> { return false; }});
  // The polling operations' time-out, which callers recognise by its kind.
  EXPECT_TRUE(util::wait::IsConditionTimedOut(r.status)) << r.status.message();
  EXPECT_EQ(r.status.message(), "timed out waiting for the condition");
  ASSERT_TRUE(r.last);
  EXPECT_EQ(r.last->type, "x");
}

TEST(EmptyWatch, EndedFromTheStart) {
  auto w = NewEmptyWatch();
  EXPECT_EQ(w->ResultChan().Take(), std::nullopt);
  w->Stop();
}

}  // namespace
}  // namespace unicorv::machinery::watch
