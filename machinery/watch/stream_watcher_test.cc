// The stream watcher over a source that tells its readiness: decoded in turns
// on the delivery pool, never on a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>

#include "machinery/util/framer/io.h"
#include "machinery/util/runtime/testing/panic_recorder.h"
#include "machinery/watch/stream_watcher.h"

namespace unicorv::machinery::watch {
namespace {

using namespace std::chrono_literals;
namespace framer = util::framer;

constexpr auto kDeadline = 30s;

// The test's side of a ready source: it pushes events, and a push or the end
// wakes the watcher.
struct Feed {
  base::Mutex mu;
  base::CondVar cv;
  std::deque<DecodedEvent> items GUARDED_BY(mu);
  std::function<void()> ready GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  int closes GUARDED_BY(mu) = 0;
  // The first TryDecode waits here until `release` (a turn under way).
  bool hold GUARDED_BY(mu) = false, held GUARDED_BY(mu) = false, release GUARDED_BY(mu) = false;

  void Push(DecodedEvent e) {
    base::MutexLock l(mu);
    items.push_back(std::move(e));
    if (ready) ready();
  }
  size_t Left() {
    base::MutexLock l(mu);
    return items.size();
  }
  void Release() {
    base::MutexLock l(mu);
    release = true;
    cv.NotifyAll();
  }
  bool WaitHeld() {
    base::MutexLock l(mu);
    return cv.WaitUntil(l, std::chrono::steady_clock::now() + kDeadline, [&]() REQUIRES(mu) { return held; });
  }
};

class ReadySource : public Decoder {
 public:
  explicit ReadySource(std::shared_ptr<Feed> f) : f_(std::move(f)) {}
  void Close() override {
    base::MutexLock l(f_->mu);
    f_->closed = true;
    f_->closes++;
    if (f_->ready) f_->ready();
  }
  DecodedEvent Decode() override {
    ADD_FAILURE() << "a source that tells its readiness was read by a receive thread";
    return {"", nullptr, framer::Eof()};
  }
  bool SetOnReady(std::function<void()> ready) override {
    base::MutexLock l(f_->mu);
    f_->ready = std::move(ready);
    if (f_->ready && (!f_->items.empty() || f_->closed)) f_->ready();
    return true;
  }
  std::optional<DecodedEvent> TryDecode() override {
    base::MutexLock l(f_->mu);
    if (f_->hold) {
      f_->hold = false;
      f_->held = true;
      f_->cv.NotifyAll();
      f_->cv.Wait(l, [&]() REQUIRES(f_->mu) { return f_->release; });
    }
    if (f_->closed) return DecodedEvent{"", nullptr, base::Unavailable("use of closed network connection")};
    if (f_->items.empty()) return std::nullopt;
    DecodedEvent e = std::move(f_->items.front());
    f_->items.pop_front();
    return e;
  }

 private:
  std::shared_ptr<Feed> f_;
};

DecodedEvent Ev(std::string type) { return {std::move(type), nullptr, {}}; }

// Takes every event until the end, failing when one does not come in time.
std::vector<std::string> DrainWithin(Interface& w) {
  std::vector<std::string> out;
  for (;;) {
    std::optional<Event> e;
    auto st = w.ResultChan().TakeUntil(std::chrono::steady_clock::now() + kDeadline, &e);
    if (st == Queue<Event>::TakeStatus::kTimeout) {
      ADD_FAILURE() << "no event nor the end within 30 s after " << out.size() << " events";
      return out;
    }
    if (st == Queue<Event>::TakeStatus::kClosed) return out;
    out.push_back(e->type);
  }
}

// A source that hands out one event and then raises a fault; read by a
// receive thread, or in turns when it tells its readiness.
class FaultySource : public Decoder {
 public:
  FaultySource(bool ready, std::atomic<int>* closes) : ready_(ready), closes_(closes) {}
  void Close() override { ++*closes_; }
  DecodedEvent Decode() override { return Next(); }
  bool SetOnReady(std::function<void()> ready) override {
    if (ready_ && ready) ready();
    return ready_;
  }
  std::optional<DecodedEvent> TryDecode() override { return Next(); }

 private:
  DecodedEvent Next() {
    if (sent_++ == 0) return Ev("ADDED");
    throw std::runtime_error("decoder fault");
  }
  const bool ready_;
  std::atomic<int>* closes_;
  int sent_ = 0;  // only the decoding side reads it, one call at a time
};

// With crashing off, a fault while decoding is reported by the crash guard
// and ends the watch as a failure does: the events before it delivered, the
// queue closed, the source closed once; no ERROR event, as it is no decode
// error.
TEST(StreamWatcher, FaultWhileDecodingIsReportedAndEndsTheWatch) {
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "in turns" : "on a receive thread");
    util::runtime::testing::PanicRecorder panics;
    std::atomic<int> closes{0};
    int reports = 0;
    {
      auto w = NewStreamWatcher(std::make_unique<FaultySource>(ready, &closes), [&](const base::Status&) {
        ++reports;
        return nullptr;
      });
      EXPECT_EQ(DrainWithin(*w), std::vector<std::string>{"ADDED"});
    }  // joins the receive thread or waits for the turn under way
    EXPECT_EQ(panics.Texts(), std::vector<std::string>{"decoder fault"});
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(reports, 0);
  }
}

TEST(QueueOffer, QueuesWhileThereIsRoomAndTellsWhenRoomComes) {
  for (size_t capacity : {0u, 2u}) {
    SCOPED_TRACE(capacity);
    Queue<int> q(capacity);
    int told = 0;
    auto room = [&] { ++told; };
    size_t fits = std::max<size_t>(capacity, 1);
    for (size_t i = 0; i < fits; ++i) {
      int v = static_cast<int>(i);
      EXPECT_EQ(q.Offer(v, room), Queue<int>::OfferStatus::kQueued);
    }
    int more = 99;
    EXPECT_EQ(q.Offer(more, room), Queue<int>::OfferStatus::kFull);
    EXPECT_EQ(more, 99);  // left with the caller
    EXPECT_EQ(told, 0);
    EXPECT_EQ(q.TryTake(), 0);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(q.TryTake(), capacity == 0 ? std::nullopt : std::optional<int>(1));
    EXPECT_EQ(told, 1);  // once per full offer
    EXPECT_EQ(q.Offer(more, room), Queue<int>::OfferStatus::kQueued);
    q.Close();  // what was offered stays readable after the end
    EXPECT_EQ(q.Take(), 99);
    EXPECT_EQ(q.Take(), std::nullopt);
    EXPECT_EQ(q.Offer(more, room), Queue<int>::OfferStatus::kGone);
  }
}

TEST(QueueOffer, AbandonTakesBackAHandOverAndTellsTheWriter) {
  Queue<int> q(0);
  int v = 1, w = 2;
  bool told = false;
  EXPECT_EQ(q.Offer(v, [] {}), Queue<int>::OfferStatus::kQueued);
  EXPECT_EQ(q.Offer(w, [&] { told = true; }), Queue<int>::OfferStatus::kFull);
  q.Abandon();
  EXPECT_TRUE(told);
  EXPECT_EQ(q.TryTake(), std::nullopt);  // as a waiting Put's item
  EXPECT_EQ(q.Offer(w, [] {}), Queue<int>::OfferStatus::kGone);
}

TEST(ReadyStreamWatcher, EventsInOrderToBlockingAndToThreadlessReaders) {
  for (bool threadless_reader : {false, true}) {
    SCOPED_TRACE(threadless_reader);
    auto feed = std::make_shared<Feed>();
    auto w = NewStreamWatcher(std::make_unique<ReadySource>(feed));
    constexpr int kN = 500;
    std::thread producer([&] {
      for (int i = 0; i < kN; ++i) feed->Push(Ev("e" + std::to_string(i)));
      feed->Push({"", nullptr, framer::Eof()});
    });
    std::vector<std::string> got;
    if (!threadless_reader) {
      got = DrainWithin(*w);
    } else {
      // The callback runs under the queue's lock: the reader never holds
      // `mu` while it reads.
      base::Mutex mu;
      base::CondVar cv;
      bool told = false;
      w->ResultChan().SetOnReady([&] {
        base::MutexLock l(mu);
        told = true;
        cv.NotifyAll();
      });
      for (bool ended = false; !ended;) {
        while (auto e = w->ResultChan().TryNext(&ended)) got.push_back(e->type);
        if (ended) break;
        base::MutexLock l(mu);
        if (!cv.WaitUntil(l, std::chrono::steady_clock::now() + kDeadline, [&]() REQUIRES(mu) { return told; })) {
          ADD_FAILURE() << "the reader was not told of an event within 30 s after " << got.size();
          break;
        }
        told = false;
      }
      w->ResultChan().SetOnReady(nullptr);
    }
    producer.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(kN));
    for (int i = 0; i < kN; ++i) ASSERT_EQ(got[i], "e" + std::to_string(i));
  }
}

TEST(ReadyStreamWatcher, TheEndOfTheStream) {
  struct Case {
    std::string name;
    base::Status end;
    bool reporter;
    std::vector<std::string> want;
  } cases[] = {
      {"clean end", framer::Eof(), true, {"ADDED"}},
      {"decode error", base::InvalidArgument("bad frame"), true, {"ADDED", "ERROR"}},
      {"cut inside an event", framer::UnexpectedEof(), true, {"ADDED", "ERROR"}},
      {"decode error without a reporter", base::InvalidArgument("bad frame"), false, {"ADDED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = std::make_shared<Feed>();
    feed->Push(Ev("ADDED"));
    feed->Push({"", nullptr, c.end});
    feed->Push(Ev("MODIFIED"));  // never read: the stream is over
    base::Status reported;
    ErrorReporter reporter;
    if (c.reporter) {
      reporter = [&](const base::Status& s) {
        reported = s;
        return nullptr;
      };
    }
    auto w = NewStreamWatcher(std::make_unique<ReadySource>(feed), reporter);
    EXPECT_EQ(DrainWithin(*w), c.want);
    EXPECT_EQ(reported, c.want.size() == 2 ? c.end : base::OkStatus());
    EXPECT_EQ(feed->Left(), 1u);
  }
}

TEST(ReadyStreamWatcher, AConsumerThatDoesNotReadHoldsTheSourceBackAndStopReleasesIt) {
  auto feed = std::make_shared<Feed>();
  constexpr size_t kN = 100;
  for (size_t i = 0; i < kN; ++i) feed->Push(Ev("ADDED"));
  auto w = NewStreamWatcher(std::make_unique<ReadySource>(feed), [](const base::Status&) {
    ADD_FAILURE() << "the error caused by Stop was reported";
    return nullptr;
  });
  std::optional<Event> first;
  ASSERT_EQ(w->ResultChan().TakeUntil(std::chrono::steady_clock::now() + kDeadline, &first),
            Queue<Event>::TakeStatus::kItem);
  // One handed over, one more decoded at most: the rest stays with the source.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (w->ResultChan().size() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(w->ResultChan().size(), 1u) << "the second event was not offered within 30 s";
  EXPECT_GE(feed->Left(), kN - 3);
  w->Stop();
  w->Stop();
  EXPECT_EQ(DrainWithin(*w), std::vector<std::string>{});
  w.reset();
  base::MutexLock l(feed->mu);
  EXPECT_EQ(feed->closes, 1);
  EXPECT_EQ(feed->ready, nullptr);  // the destroyed watcher is told no more
}

TEST(ReadyStreamWatcher, StopAndDestructionDuringATurn) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy);
    auto feed = std::make_shared<Feed>();
    {
      base::MutexLock l(feed->mu);
      feed->hold = true;
    }
    auto w = NewStreamWatcher(std::make_unique<ReadySource>(feed));
    feed->Push(Ev("ADDED"));
    ASSERT_TRUE(feed->WaitHeld()) << "no turn within 30 s";
    w->Stop();  // the turn is under way: Stop does not wait for it
    std::thread gone;
    if (destroy) {
      std::shared_ptr<StreamWatcher> last = std::move(w);
      gone = std::thread([last = std::move(last)]() mutable { last.reset(); });  // waits for the turn
    }
    feed->Release();
    if (destroy) {
      gone.join();
    } else {
      EXPECT_EQ(DrainWithin(*w), std::vector<std::string>{});
    }
  }
}

TEST(ReadyStreamWatcher, ManyAtOnceUnderLoad) {
  constexpr int kWatchers = 64, kEvents = 200;
  std::vector<std::thread> threads;
  std::atomic<int> in_order{0};
  for (int n = 0; n < kWatchers; ++n) {
    threads.emplace_back([&] {
      auto feed = std::make_shared<Feed>();
      auto w = NewStreamWatcher(std::make_unique<ReadySource>(feed));
      std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i) feed->Push(Ev(std::to_string(i)));
        feed->Push({"", nullptr, framer::Eof()});
      });
      std::vector<std::string> got = DrainWithin(*w);
      producer.join();
      bool ok = got.size() == kEvents;
      for (int i = 0; ok && i < kEvents; ++i) ok = got[i] == std::to_string(i);
      if (ok) in_order++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(in_order.load(), kWatchers);
}

}  // namespace
}  // namespace unicorv::machinery::watch
