// A watch that tells when it has events, served into a detached answer: the
// handler returns at once, and the events, the time-out, the client leaving
// and a full stream behave as on the handler's own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/http/answer_budget.h"
#include "base/http/conn.h"
#include "base/http/detach_testing.h"
#include "base/http/local_body.h"
#include "base/http/test_util.h"
#include "client/rest/config.h"
#include "client/rest/request.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/watch/notifier.h"
#include "server/endpoints/handlers/encoded_events.h"
#include "server/endpoints/handlers/watch.h"
#include "server/endpoints/testing/pods.h"
#include "server/util/wsstream/test_util.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
namespace watch = machinery::watch;
using http::testing::DetachingRecorder;
using testing::MakePod;
using testing::MakeRequest;

// A watch fed by hand that tells its consumer, as the watch cache's does.
class NotifyingWatch final : public watch::Interface, public watch::Notifier {
 public:
  explicit NotifyingWatch(size_t capacity = 100) : q_(capacity) {}
  watch::Queue<watch::Event>& ResultChan() override { return q_; }
  void Stop() override {
    {
      base::MutexLock l(mu_);
      stopped_ = true;
    }
    q_.Close();
    Ready();
  }
  void SetReady(std::function<void()> ready) override {
    base::MutexLock l(mu_);
    ready_ = std::move(ready);
    if (ready_ && (q_.size() > 0 || q_.closed())) ready_();
  }
  bool Send(std::string type, ObjectPtr obj) {
    if (!q_.TryPut(watch::Event{std::move(type), std::move(obj)})) return false;
    Ready();
    return true;
  }
  bool stopped() const {
    base::MutexLock l(mu_);
    return stopped_;
  }
  void SetLoopSink(std::shared_ptr<watch::LoopSink> sink) override {
    base::MutexLock l(mu_);
    loop_sink_ = std::move(sink);
  }
  std::shared_ptr<watch::LoopSink> loop_sink() const {
    base::MutexLock l(mu_);
    return loop_sink_;
  }
  // As the watch cache hands a group's pass over: on the sink's loop, to
  // the sink at once while nothing is queued, what it does not take
  // queued. Returns once handed.
  void Hand(std::vector<watch::Event> pass) {
    auto sink = loop_sink();
    ASSERT_NE(sink, nullptr);
    std::promise<void> done;
    sink->PostToLoop([&] {
      size_t taken = q_.size() > 0 ? 0 : sink->TakeNow(pass);
      for (size_t i = taken; i < pass.size(); ++i) EXPECT_TRUE(Send(pass[i].type, pass[i].object));
      done.set_value();
    });
    done.get_future().wait();
  }
  void Hand(std::string type, ObjectPtr obj) { Hand({watch::Event{std::move(type), std::move(obj)}}); }

 private:
  void Ready() {
    base::MutexLock l(mu_);
    if (ready_) ready_();
  }
  watch::Queue<watch::Event> q_;
  mutable base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::function<void()> ready_ GUARDED_BY(mu_);
  std::shared_ptr<watch::LoopSink> loop_sink_ GUARDED_BY(mu_);
};

class WatchSinkTest : public ::testing::Test {
 protected:
  // Serves `w` into a detaching writer; the handler must return at once.
  void Serve(const std::shared_ptr<NotifyingWatch>& w, DetachingRecorder& out, const std::string& accept = "",
             base::clock::Duration timeout = {}, std::stop_token gone = {}, const RequestScope* scope = nullptr) {
    http::ServerRequest req =
        MakeRequest({.target = "/api/v1/namespaces/default/pods?watch=1", .accept = accept});
    req.gone = std::move(gone);
    ServeWatch(w, scope ? *scope : scope_, req, out, timeout);
    ASSERT_EQ(out.status, 200) << out.body;
  }
  // The same events served on the handler's own thread: what the sink must
  // write, byte for byte.
  std::string Threaded(const std::vector<std::pair<std::string, ObjectPtr>>& evs, const std::string& accept,
                       const RequestScope* scope = nullptr) {
    class Plain final : public watch::Interface {
     public:
      Plain() : q(100) {}
      watch::Queue<watch::Event>& ResultChan() override { return q; }
      void Stop() override { q.Close(); }
      watch::Queue<watch::Event> q;
    };
    auto p = std::make_shared<Plain>();
    for (const auto& [t, o] : evs) p->q.TryPut(watch::Event{t, o});
    p->q.Close();
    http::ServerRequest req =
        MakeRequest({.target = "/api/v1/namespaces/default/pods?watch=1", .accept = accept});
    http::ResponseRecorder w;
    ServeWatch(p, scope ? *scope : scope_, req, w, {});
    return w.body;
  }
  // Returns once the runs the events sent so far kicked have ended: a mark
  // posted after them has run.
  static void Settled(DetachingRecorder& out) {
    std::promise<void> ran;
    out.stream->Post([&] { ran.set_value(); });
    ran.get_future().wait();
  }
  // Serves `w`: the pod a is written, then `block` (given a's bytes) leaves
  // the stream without room, and the pods bbb and ccc are not written yet.
  // Gives the body before them.
  std::string BbbAndCccWithoutRoom(const std::shared_ptr<NotifyingWatch>& w, DetachingRecorder& out,
                                   const std::function<void(size_t)>& block) {
    Serve(w, out);
    EXPECT_TRUE(w->Send("ADDED", MakePod("a", "default")));
    const std::string first = out.stream->WaitBody(1);
    block(first.size());
    EXPECT_TRUE(w->Send("ADDED", MakePod("bbb", "default")));
    EXPECT_TRUE(w->Send("ADDED", MakePod("ccc", "default")));
    Settled(out);
    EXPECT_EQ(out.stream->body(), first) << "written without room";
    return first;
  }
  // Room again: the pods bbb and ccc written, in that order, after what was
  // written before (`before` bytes). The body then.
  static std::string RoomForBbbThenCcc(DetachingRecorder& out, size_t before) {
    out.stream->set_limit(size_t{1} << 30);
    out.stream->GiveRoom();
    std::string all = out.stream->WaitBody(before + 1);
    const size_t b = all.find("/pods/bbb"), c = all.find("/pods/ccc");
    EXPECT_NE(b, std::string::npos) << all;
    EXPECT_NE(c, std::string::npos) << all;
    EXPECT_LT(b, c);
    return all;
  }
  RequestScope scope_ = testing::PodScope();
};

// The object's bytes go into the event's envelope and back into the
// caller's buffer as they are, not copied: the buffer serves the next event.
TEST_F(WatchSinkTest, AnEventsObjectBytesGoIntoItsEnvelopeAndBackWithoutACopy) {
  // Longer than a string holds in place: its bytes have an address of their own.
  static constexpr const char* kDocument = R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"a"}})";
  // Writes a document with a line break after it, noting where its bytes are.
  class Document final : public runtime::Encoder {
   public:
    base::Status Encode(const runtime::Object&, std::string* out) const override {
      out->append(kDocument).append("\n");
      at = out->data();
      return base::OkStatus();
    }
    mutable const char* at = nullptr;
  };
  // Writes the event's type and bytes, noting where the bytes it got are.
  class Envelope final : public runtime::Encoder {
   public:
    base::Status Encode(const runtime::Object& obj, std::string* out) const override {
      const auto* we = obj.As<machinery::apis::meta::v1::WatchEvent>();
      if (we == nullptr) return base::InvalidArgument("not a watch event");
      at = we->Object.Raw.data.data();
      out->append(we->Type + " " + we->Object.Raw.data);
      return base::OkStatus();
    }
    mutable const char* at = nullptr;
  };
  request::RequestInfo info;
  info.IsResourceRequest = true;
  info.Verb = "watch";
  info.Namespace = "default";
  info.Resource = "pods";
  Document document;
  Envelope envelope;
  std::string buf, out;
  const char* first = nullptr;
  for (const char* type : {"ADDED", "MODIFIED"}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(internal::EncodeEvent(watch::Event{type, MakePod("a", "default")}, info, *scope_.Namer, document,
                                      envelope, &buf, &out));
    EXPECT_EQ(out, std::string(type) + " " + kDocument);
    EXPECT_EQ(envelope.at, document.at) << "the envelope got a copy";
    EXPECT_EQ(buf, kDocument);
    EXPECT_EQ(buf.data(), document.at) << "the buffer did not come back";
    if (first == nullptr) first = document.at;
    EXPECT_EQ(document.at, first) << "the next event got a new buffer";
  }
}

TEST_F(WatchSinkTest, EventsAfterTheHandlerReturnedAreTheThreadedBytes) {
  const std::vector<std::pair<std::string, ObjectPtr>> evs = {{"ADDED", MakePod("a", "default")},
                                                              {"MODIFIED", MakePod("a", "default")},
                                                              {"DELETED", MakePod("a", "default")}};
  for (std::string accept : {"", "application/vnd.corvane.protobuf;stream=watch"}) {
    SCOPED_TRACE(accept);
    const std::string want = Threaded(evs, accept);
    ASSERT_FALSE(want.empty());
    auto w = std::make_shared<NotifyingWatch>();
    DetachingRecorder out;
    Serve(w, out, accept);
    // The handler is back; the events come after.
    EXPECT_TRUE(out.stream->body().empty());
    for (const auto& [t, o] : evs) ASSERT_TRUE(w->Send(t, o));
    EXPECT_EQ(out.stream->WaitBody(want.size()), want);
    EXPECT_FALSE(out.stream->finished());
    // The watch's end finishes the answer.
    w->Stop();
    EXPECT_TRUE(out.stream->WaitFinished());
  }
}

// Watches of one event object share its bytes only where they would write
// the same: another type, another form or another self link is its own.
TEST_F(WatchSinkTest, WatchesOfOneObjectInOtherTypesFormsAndLinksEachWriteTheirOwn) {
  auto pod = MakePod("a", "default");
  const std::vector<std::pair<std::string, ObjectPtr>> evs = {{"ADDED", pod}, {"MODIFIED", pod}, {"DELETED", pod}};
  RequestScope other = scope_;
  auto namer = std::make_shared<ContextBasedNaming>(*dynamic_cast<const ContextBasedNaming*>(scope_.Namer.get()));
  namer->SelfLinkPathPrefix = "/other/namespaces/";
  other.Namer = namer;
  struct Case {
    std::string accept;
    const RequestScope* scope;
  };
  const std::string protobuf = "application/vnd.corvane.protobuf;stream=watch";
  // Two of each, interleaved: the second of a kind shares the first's bytes.
  const std::vector<Case> cases = {{"", nullptr},    {protobuf, nullptr}, {"", &other},
                                   {"", nullptr},    {protobuf, nullptr}, {"", &other}};
  std::vector<std::shared_ptr<NotifyingWatch>> watches;
  std::vector<std::unique_ptr<DetachingRecorder>> outs;
  for (const Case& c : cases) {
    watches.push_back(std::make_shared<NotifyingWatch>());
    outs.push_back(std::make_unique<DetachingRecorder>());
    Serve(watches.back(), *outs.back(), c.accept, {}, {}, c.scope);
  }
  for (const auto& [t, o] : evs) {
    for (auto& w : watches) ASSERT_TRUE(w->Send(t, o));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string want = Threaded(evs, cases[i].accept, cases[i].scope);
    EXPECT_EQ(outs[i]->stream->WaitBody(want.size()), want);
    watches[i]->Stop();
  }
  EXPECT_NE(Threaded(evs, "", &other), Threaded(evs, ""));
}

// Where the framing adds nothing to a value (JSON), every watch of a form
// hands its stream the one shared envelope of each event; a framing that
// does (length-delimited) writes its frames' bytes.
TEST_F(WatchSinkTest, WatchesOfOneFormHandTheirStreamsTheSharedEnvelopesWhereTheFramingAddsNothing) {
  const std::vector<std::pair<std::string, ObjectPtr>> evs = {{"ADDED", MakePod("a", "default")},
                                                              {"MODIFIED", MakePod("b", "default")}};
  const std::string protobuf = "application/vnd.corvane.protobuf;stream=watch";
  const std::vector<std::string> accepts = {"", "", protobuf};
  std::vector<std::shared_ptr<NotifyingWatch>> watches;
  std::vector<std::unique_ptr<DetachingRecorder>> outs;
  for (const std::string& accept : accepts) {
    watches.push_back(std::make_shared<NotifyingWatch>());
    outs.push_back(std::make_unique<DetachingRecorder>());
    Serve(watches.back(), *outs.back(), accept);
  }
  for (const auto& [t, o] : evs) {
    for (auto& w : watches) ASSERT_TRUE(w->Send(t, o));
  }
  for (size_t i = 0; i < accepts.size(); ++i) {
    const std::string want = Threaded(evs, accepts[i]);
    EXPECT_EQ(outs[i]->stream->WaitBody(want.size()), want) << i;
  }
  const auto json = outs[0]->stream->shared();
  EXPECT_EQ(json.size(), evs.size());
  EXPECT_EQ(json, outs[1]->stream->shared()) << "the same envelopes";
  EXPECT_TRUE(outs[2]->stream->shared().empty());
  for (size_t i = 0; i < accepts.size(); ++i) {
    watches[i]->Stop();
    EXPECT_TRUE(outs[i]->stream->WaitFinished());
  }
}

// A watch alone in its form (an informer of this process, say) encodes its
// events itself, past the shared cache; once a second watch of the form
// lives the two share each event's envelope again. The bytes are the same
// throughout.
TEST_F(WatchSinkTest, AWatchAloneInItsFormEncodesItsOwnEventsAndSharesOnceAnotherJoins) {
  auto lone = std::make_shared<NotifyingWatch>();
  DetachingRecorder lone_out;
  Serve(lone, lone_out);
  std::vector<std::pair<std::string, ObjectPtr>> sent;
  auto send = [&](std::vector<NotifyingWatch*> to, const std::string& name) {
    sent.emplace_back("ADDED", MakePod(name, "default"));
    for (auto* w : to) ASSERT_TRUE(w->Send(sent.back().first, sent.back().second));
  };
  const size_t before = internal::SharedLookups();
  send({lone.get()}, "a");
  send({lone.get()}, "b");
  EXPECT_EQ(lone_out.stream->WaitBody(Threaded(sent, "").size()), Threaded(sent, ""));
  EXPECT_EQ(internal::SharedLookups(), before) << "alone: the cache is not asked";

  auto joined = std::make_shared<NotifyingWatch>();
  DetachingRecorder joined_out;
  Serve(joined, joined_out);
  send({lone.get(), joined.get()}, "c");
  EXPECT_EQ(lone_out.stream->WaitBody(Threaded(sent, "").size()), Threaded(sent, ""));
  EXPECT_EQ(joined_out.stream->WaitBody(1), Threaded({sent.back()}, ""));
  EXPECT_GT(internal::SharedLookups(), before);
  ASSERT_FALSE(joined_out.stream->shared().empty());
  EXPECT_EQ(lone_out.stream->shared().back(), joined_out.stream->shared().back()) << "one envelope for both";

  joined->Stop();
  EXPECT_TRUE(joined_out.stream->WaitFinished());
  lone->Stop();
  EXPECT_TRUE(lone_out.stream->WaitFinished());
}

// A form counts its watchers while they live, copies of one once, and is
// told apart by everything its key holds.
TEST(EventFormTest, AFormIsAloneWhileNoOtherWatcherOfItLives) {
  internal::SinkEncoding enc;
  enc.form = "a form no other test uses";
  enc.info.Resource = "pods";
  auto first = std::make_optional(internal::FormOf(enc));
  EXPECT_TRUE(first->Alone());
  const internal::EventForm copy = *first;
  EXPECT_TRUE(copy.Alone()) << "a copy is the same watcher";
  {
    internal::SinkEncoding other = enc;
    other.info.Namespace = "elsewhere";
    const internal::EventForm apart = internal::FormOf(other);
    EXPECT_TRUE(apart.Alone());
    EXPECT_TRUE(first->Alone());
    const internal::EventForm second = internal::FormOf(enc);
    EXPECT_FALSE(second.Alone());
    EXPECT_FALSE(first->Alone());
  }
  EXPECT_TRUE(first->Alone()) << "the second watcher went";
  first.reset();
  EXPECT_TRUE(copy.Alone());
  const internal::EventForm again = internal::FormOf(enc);
  EXPECT_FALSE(again.Alone()) << "the copy still counts";
}

// Each loop drains its watches one after another over the same run of
// events: the run's bytes are found in the shared cache once per loop and
// event, not once per watch.
TEST_F(WatchSinkTest, ALoopsWatchesTakeARunOfEventsFromTheSharedCacheOncePerEvent) {
  std::set<const void*> loops;
  for (int i = 0; i < 1024; ++i) loops.insert(&http::internal::Loops::Get().Next());
  const size_t watches_n = 3 * loops.size();  // each recorder takes the next loop
  auto first = MakePod("a", "default");
  std::vector<std::pair<std::string, ObjectPtr>> evs = {{"ADDED", first}};
  for (int i = 0; i < 24; ++i) evs.emplace_back("MODIFIED", MakePod("p" + std::to_string(i), "default"));
  const std::string want = Threaded(evs, "");
  std::vector<std::shared_ptr<NotifyingWatch>> watches;
  std::vector<std::unique_ptr<DetachingRecorder>> outs;
  for (size_t i = 0; i < watches_n; ++i) {
    watches.push_back(std::make_shared<NotifyingWatch>());
    outs.push_back(std::make_unique<DetachingRecorder>());
    outs.back()->stream->set_limit(0);  // every write fills it
    Serve(watches.back(), *outs.back());
    ASSERT_TRUE(watches.back()->Send("ADDED", first));
    outs.back()->stream->WaitBody(1);
  }
  // Paused: the run waits in every watch's queue until room comes.
  for (auto& w : watches) {
    for (size_t e = 1; e < evs.size(); ++e) ASSERT_TRUE(w->Send(evs[e].first, evs[e].second));
  }
  const size_t before = internal::SharedLookups();
  for (auto& out : outs) {
    out->stream->set_limit(size_t{1} << 30);
    out->stream->GiveRoom();
  }
  for (size_t i = 0; i < watches_n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outs[i]->stream->WaitBody(want.size()), want);
  }
  EXPECT_LE(internal::SharedLookups() - before, (evs.size() - 1) * loops.size()) << watches_n;
  for (size_t i = 0; i < watches_n; ++i) {
    watches[i]->Stop();
    EXPECT_TRUE(outs[i]->stream->WaitFinished());
  }
}

TEST_F(WatchSinkTest, TheClientLeavingAndTheTimeOutStopTheWatch) {
  {
    std::stop_source gone;
    auto w = std::make_shared<NotifyingWatch>();
    DetachingRecorder out;
    Serve(w, out, "", {}, gone.get_token());
    gone.request_stop();
    EXPECT_TRUE(out.stream->WaitFinished()) << "the stream's end after the client left";
    EXPECT_TRUE(w->stopped());
  }
  {
    base::clock::FakeClock clock;
    scope_.Clock = &clock;
    auto w = std::make_shared<NotifyingWatch>();
    DetachingRecorder out;
    Serve(w, out, "", std::chrono::seconds(60));
    clock.BlockUntilWaiters(1);
    clock.Step(std::chrono::seconds(59));
    EXPECT_FALSE(w->stopped());
    clock.Step(std::chrono::seconds(1));
    EXPECT_TRUE(out.stream->WaitFinished()) << "the stream's end after the time-out";
    EXPECT_TRUE(w->stopped());
    EXPECT_EQ(out.stream->body(), "");
  }
}

TEST_F(WatchSinkTest, AFullStreamHoldsTheEventsInTheWatchUntilThereIsRoom) {
  auto w = std::make_shared<NotifyingWatch>();
  DetachingRecorder out;
  out.stream->set_limit(0);  // every write fills it
  Serve(w, out);
  ASSERT_TRUE(w->Send("ADDED", MakePod("a", "default")));
  const std::string first = out.stream->WaitBody(1);
  ASSERT_NE(first.find("\"name\":\"a\""), std::string::npos) << first;
  // Paused: what comes now stays in the watch's queue.
  ASSERT_TRUE(w->Send("ADDED", MakePod("bbb", "default")));
  ASSERT_TRUE(w->Send("ADDED", MakePod("ccc", "default")));
  EXPECT_EQ(w->ResultChan().size(), 2u);
  EXPECT_EQ(out.stream->body(), first);
  RoomForBbbThenCcc(out, first.size());
  // Ended while paused: the answer still finishes.
  out.stream->set_limit(0);
  ASSERT_TRUE(w->Send("ADDED", MakePod("ddd", "default")));
  Settled(out);
  w->Stop();
  EXPECT_TRUE(out.stream->WaitFinished());
}

// Events handed to the sink on its loop are written as queued ones are,
// byte for byte; one without its owner's room waits, and what comes after
// it waits behind it in the watch, until room comes. The end lets go of
// the loop's hand-over.
TEST_F(WatchSinkTest, EventsHandedOnTheLoopAreTheQueuedBytesAndWaitInOrderForRoom) {
  auto w = std::make_shared<NotifyingWatch>();
  DetachingRecorder out;
  Serve(w, out);
  ASSERT_NE(w->loop_sink(), nullptr) << "a stream with a loop of its own takes events there";
  w->Hand("ADDED", MakePod("a", "default"));
  const std::string first = out.stream->WaitBody(1);
  out.stream->set_share(0);
  // A pass of two, then one more: all wait, in order.
  w->Hand({{"ADDED", MakePod("bbb", "default")}, {"DELETED", MakePod("bbb", "default")}});
  w->Hand("MODIFIED", MakePod("ccc", "default"));
  Settled(out);
  EXPECT_EQ(out.stream->body(), first) << "written without room";
  out.stream->GiveShare(size_t{1} << 30);
  std::vector<std::pair<std::string, ObjectPtr>> all = {{"ADDED", MakePod("a", "default")},
                                                         {"ADDED", MakePod("bbb", "default")},
                                                         {"DELETED", MakePod("bbb", "default")},
                                                         {"MODIFIED", MakePod("ccc", "default")}};
  std::string want = Threaded(all, "");
  EXPECT_EQ(out.stream->WaitBody(want.size()), want);
  // With room, a pass of several is written as it comes, by reference.
  const size_t before = out.stream->shared().size();
  w->Hand({{"ADDED", MakePod("ddd", "default")}, {"MODIFIED", MakePod("ddd", "default")}});
  all.emplace_back("ADDED", MakePod("ddd", "default"));
  all.emplace_back("MODIFIED", MakePod("ddd", "default"));
  want = Threaded(all, "");
  EXPECT_EQ(out.stream->WaitBody(want.size()), want);
  EXPECT_EQ(out.stream->shared().size(), before + 2) << "both by reference";
  w->Stop();
  EXPECT_TRUE(out.stream->WaitFinished());
  EXPECT_EQ(w->loop_sink(), nullptr);
}

// The stream found over its room (another writer's bytes, the budget)
// before an event is made into bytes: nothing is written until room comes,
// then that event first and the later ones after it.
TEST_F(WatchSinkTest, AStreamWithoutRoomBeforeTheBytesAreMadeWritesTheEventsInOrderOnceRoomComes) {
  auto w = std::make_shared<NotifyingWatch>();
  DetachingRecorder out;
  // What is unsent is over the limit once it is 0.
  const std::string first = BbbAndCccWithoutRoom(w, out, [&](size_t) { out.stream->set_limit(0); });
  RoomForBbbThenCcc(out, first.size());
  w->Stop();
  EXPECT_TRUE(out.stream->WaitFinished());
}

// Events whose bytes do not fit in their owner's part of the answer budget
// are not queued past it: they wait, in order, for room; a watch that ends
// meanwhile finishes without them.
TEST_F(WatchSinkTest, EventsPastTheOwnersRoomWaitForItInOrder) {
  auto w = std::make_shared<NotifyingWatch>();
  DetachingRecorder out;
  // Room for less than one more event.
  const std::string first = BbbAndCccWithoutRoom(w, out, [&](size_t a) { out.stream->set_share(a / 2); });
  out.stream->GiveShare(size_t{1} << 30);
  const std::string all = RoomForBbbThenCcc(out, first.size());

  out.stream->set_share(0);
  ASSERT_TRUE(w->Send("ADDED", MakePod("ddd", "default")));
  Settled(out);
  w->Stop();
  EXPECT_TRUE(out.stream->WaitFinished());
  EXPECT_EQ(out.stream->body(), all);
}

// Events sent from another thread while the sink writes keep their order,
// and a stop in the middle of the burst still finishes the answer, with
// what was written a whole prefix of what was sent.
TEST_F(WatchSinkTest, ABurstKeepsItsOrderAndAStopDuringItFinishesTheAnswer) {
  constexpr int kEvents = 2000;
  auto w = std::make_shared<NotifyingWatch>(kEvents);
  DetachingRecorder out;
  Serve(w, out);
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      if (!w->Send("ADDED", MakePod("p" + std::to_string(i), "default"))) return;
      if (i == kEvents / 2) w->Stop();  // the client leaves midway
    }
  });
  producer.join();
  ASSERT_TRUE(out.stream->WaitFinished()) << "the answer never finished after the stop";
  const std::string body = out.stream->body();
  size_t at = 0;
  int seen = 0;
  for (size_t next; (next = body.find("\"name\":\"p", at)) != std::string::npos; at = next + 1, ++seen) {
    const std::string want = "\"name\":\"p" + std::to_string(seen) + "\"";
    ASSERT_EQ(body.compare(next, want.size(), want), 0) << "event " << seen << " out of order";
  }
  EXPECT_GT(seen, 0);
  EXPECT_LE(seen, kEvents / 2 + 1);
  EXPECT_TRUE(w->stopped());
}

// The events the sinks share are counted once in the answer budget, at the
// bytes of their encodings; where the budget has no room they are encoded
// for each watch and not kept.
TEST_F(WatchSinkTest, SharedEncodingsAreCountedOnceInTheAnswerBudgetWhichCanRefuseThem) {
  struct Reset {
    ~Reset() { CountEncodedEventsIn(nullptr); }
  } reset;
  auto pod = MakePod("a", "default");
  auto budget = http::NewAnswerBudget(64 << 20, 32 << 20);
  CountEncodedEventsIn(budget);
  std::vector<std::shared_ptr<NotifyingWatch>> watches;
  std::vector<std::unique_ptr<DetachingRecorder>> outs;
  std::string line;
  size_t counted = 0;
  // Two watches of one form (one alone would encode its events itself).
  for (int i = 0; i < 2; ++i) {
    watches.push_back(std::make_shared<NotifyingWatch>());
    outs.push_back(std::make_unique<DetachingRecorder>());
    Serve(watches.back(), *outs.back());
  }
  for (size_t i = 0; i < watches.size(); ++i) {
    ASSERT_TRUE(watches[i]->Send("ADDED", pod));
    line = outs[i]->stream->WaitBody(1);
    ASSERT_NE(line.find("\"name\":\"a\""), std::string::npos) << line;
    // The encoding is counted (the line is its frame), the second watch's
    // too: once.
    if (i == 0) counted = budget->held();
    EXPECT_GT(counted, 0u);
    EXPECT_LE(counted, line.size());
    EXPECT_EQ(budget->held(), counted) << i;
  }

  // A budget whose users' part another user filled keeps nothing; the
  // watch still gets its event.
  auto full = http::NewAnswerBudget(8 << 20, 8 << 20);
  http::AnswerBudget::Charge other(full, http::AnswerOwner{.name = "filler"});
  other.Force(8 << 20);
  CountEncodedEventsIn(full);
  EXPECT_EQ(budget->held(), 0u) << "the cache starts again in the new budget";
  auto w = std::make_shared<NotifyingWatch>();
  DetachingRecorder out;
  Serve(w, out);
  ASSERT_TRUE(w->Send("ADDED", pod));
  EXPECT_EQ(out.stream->WaitBody(line.size()), line);
  EXPECT_EQ(full->held(), size_t{8} << 20);
  for (auto& w : watches) w->Stop();
  w->Stop();
}

// Over a WebSocket the connection's loop serves the watch: the handler
// returns before any event, each event is one message, the watch's end
// closes with 1000, and a client that leaves stops the watch.
TEST_F(WatchSinkTest, OverAWebSocketTheHandlerReturnsAndTheLoopWritesTheEvents) {
  auto w = std::make_shared<NotifyingWatch>();
  std::promise<void> returned;
  std::atomic<bool> returned_once{false};
  http::testing::TestServer server([&](http::ServerRequest& r, http::ResponseWriter& out) {
    ServeWatch(w, scope_, r, out, {});
    if (!returned_once.exchange(true)) returned.set_value();
  });
  ASSERT_TRUE(server.error.ok());
  // Its own hold of the first watch: `w` names later ones below.
  struct StopAtEnd {
    std::shared_ptr<NotifyingWatch> w;
    ~StopAtEnd() { w->Stop(); }
  } stop_at_end{w};
  std::string port = server.addr.substr(server.addr.rfind(':') + 1);
  auto client = std::async(std::launch::async,
                           [&] { return util::wsstream::testing::RunClient(port, "-", "same", "recvall"); });
  ASSERT_EQ(returned.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the handler holds its thread for the watch";
  ASSERT_TRUE(w->Send("ADDED", MakePod("a", "default")));
  ASSERT_TRUE(w->Send("DELETED", MakePod("a", "default")));
  w->Stop();
  std::string out = client.get();
  EXPECT_TRUE(out.starts_with("status 101 -\ntext {\"type\":\"ADDED\",\"object\":{\"kind\":\"Pod\"")) << out;
  EXPECT_NE(out.find("\ntext {\"type\":\"DELETED\""), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("close 1000\n")) << out;

  // What a watch's client sends is dropped: a message it would have to hold
  // whole past a few KB closes the connection at once.
  auto talker = std::make_shared<NotifyingWatch>();
  w = talker;
  EXPECT_EQ(util::wsstream::testing::RunClient(port, "-", "same",
                                               "text:" + std::string(kWatchClientMessageBytes + 1, 'x') + " recv"),
            "status 101 -\nclose 1009\n");

  auto left = std::make_shared<NotifyingWatch>();
  w = left;
  EXPECT_EQ(util::wsstream::testing::RunClient(port, "-", "same", "text:hello"), "status 101 -\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!left->stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(left->stopped()) << "the client left and the watch goes on";
}

// A watch of a server of this process over a real HTTP/2 connection: its
// events, in order, and both ends, whether they came in memory or over the
// connection.
TEST_F(WatchSinkTest, AClientOfThisProcessGetsTheSameEventsInMemory) {
  struct Case {
    const char* content_type;
    bool served_here;
    bool http2 = true;
  };
  for (const Case c : {Case{"application/vnd.corvane.protobuf", true}, Case{"application/json", true},
                       Case{"application/vnd.corvane.protobuf", true, false},
                       Case{"application/vnd.corvane.protobuf", false}}) {
    SCOPED_TRACE(std::string(c.content_type) + (c.served_here ? " served here" : " elsewhere") +
                 (c.http2 ? "" : " over HTTP/1.1"));
    base::Mutex mu;
    std::vector<std::shared_ptr<NotifyingWatch>> watches;
    http::Mux mux;
    mux.Handle("/", [&](http::ServerRequest& req, http::ResponseWriter& w) {
      auto watching = std::make_shared<NotifyingWatch>();
      {
        base::MutexLock l(mu);
        watches.push_back(watching);
      }
      ServeWatch(watching, scope_, req, w, {});
    });
    http::testing::TestPki pki;
    http::testing::TestServer server(mux.AsHandler(), {.tls = pki.ServerFiles(false), .http2 = c.http2});
    ASSERT_TRUE(server.error.ok()) << server.error.ToString();
    int port = std::stoi(server.addr.substr(server.addr.rfind(':') + 1));
    if (c.served_here) http::LocalBodies::ServeAt(port);
    client::rest::Config cfg;
    cfg.Host = "https://" + server.addr;
    cfg.APIPath = "/api";
    cfg.GroupVersion = runtime::GroupVersion("", "v1");
    cfg.ContentType = c.content_type;
    cfg.CAFile = pki.ca.cert_file;
    cfg.NegotiatedSerializer = scope_.Serializer;
    auto rc = client::rest::RESTClientFor(cfg);
    ASSERT_TRUE(rc.ok()) << rc.status().ToString();
    auto open = [&] {
      auto [w, err] = (*rc)->Get().Namespace("default").Resource("pods").Param("watch", "1").Watch();
      EXPECT_FALSE(err) << err.Text();
      base::MutexLock l(mu);
      return std::pair(w, watches.empty() ? nullptr : watches.back());
    };
    uint64_t claimed = http::LocalBodies::Claimed();

    // The server ends the watch after its events.
    auto [w, served] = open();
    ASSERT_TRUE(w && served);
    ASSERT_TRUE(served->Send("ADDED", MakePod("a", "default")));
    ASSERT_TRUE(served->Send("MODIFIED", MakePod("a", "default")));
    ASSERT_TRUE(served->Send("ADDED", MakePod("b", "default")));
    ASSERT_TRUE(served->Send("DELETED", MakePod("a", "default")));
    served->Stop();
    std::vector<std::string> got;
    for (;;) {
      std::optional<watch::Event> ev;
      auto st = w->ResultChan().TakeUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30), &ev);
      ASSERT_NE(st, watch::Queue<watch::Event>::TakeStatus::kTimeout);
      if (st == watch::Queue<watch::Event>::TakeStatus::kClosed) break;
      auto meta = machinery::api::meta::Accessor(*ev->object);
      ASSERT_TRUE(meta.ok());
      got.push_back(ev->type + " " + (*meta)->Name + " " + (*meta)->SelfLink);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"ADDED a /api/v1/namespaces/default/pods/a",
                                             "MODIFIED a /api/v1/namespaces/default/pods/a",
                                             "ADDED b /api/v1/namespaces/default/pods/b",
                                             "DELETED a /api/v1/namespaces/default/pods/a"}));

    // The client leaving ends the server's watch.
    auto [left, open_one] = open();
    ASSERT_TRUE(left && open_one && open_one != served);
    ASSERT_TRUE(open_one->Send("ADDED", MakePod("c", "default")));
    std::optional<watch::Event> first;
    ASSERT_EQ(left->ResultChan().TakeUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30), &first),
              watch::Queue<watch::Event>::TakeStatus::kItem);
    left->Stop();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!open_one->stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(open_one->stopped());

    EXPECT_EQ(http::LocalBodies::Claimed() - claimed, c.served_here ? 2u : 0u);
    if (c.served_here) http::LocalBodies::StopServingAt(port);
  }
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
