// Answers made after their handler returned: the handler thread goes back
// to the pool while the answer waits, the answer sent from another thread
// arrives whole, the connection goes on after it, an answer dropped unsent
// is a 500, and a client that leaves ends the answer for its holder —
// over HTTP/1.1 and HTTP/2, with a pool of one handler thread.
#include "base/http/answer_later.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http/answer_budget.h"
#include "base/http/h2_testing.h"
#include "base/http/http.h"
#include "base/http/pool.h"
#include "base/http/test_util.h"
#include "base/stop.h"
#include "base/worker_pool.h"

namespace unicorv::base::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestServer;
using testing::Text;

// "/later" leaves its answer to the test (with the request's body copied
// into `bodies`); any other path answers its path at once.
struct Postponer {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::shared_ptr<LaterAnswer>> all GUARDED_BY(mu);
  std::vector<std::string> bodies GUARDED_BY(mu);

  // "/block" holds its handler thread until Unblock.
  base::Notification blocking, unblocked;

  Handler Handle(HandlerPool pool = testing::OneThreadPool(16)) {
    return WithHandlerPool(
        [this](ServerRequest& r, ResponseWriter& w) {
          if (r.path == "/block") {
            blocking.Notify();
            unblocked.Wait();
          }
          if (r.path != "/later") {
            (void)w.Send(Text(200, r.path));
            return;
          }
          auto later = AnswerLater(w);
          ASSERT_TRUE(later);
          EXPECT_FALSE(AnswerLater(w)) << "a second answer later";
          EXPECT_FALSE(w.Send(Text(200, "now")).ok()) << "the writer answered after its answer was left for later";
          base::MutexLock l(mu);
          all.push_back(std::move(later));
          bodies.push_back(r.msg.body());
          cv.NotifyAll();
        },
        pool);
  }
  // The first `n` answers, once their handlers returned.
  std::vector<std::shared_ptr<LaterAnswer>> Wait(size_t n) {
    base::MutexLock l(mu);
    EXPECT_TRUE(cv.WaitFor(l, 60s, [&]() REQUIRES(mu) { return all.size() >= n; }))
        << "only " << all.size() << " of " << n << " handlers returned";
    return all;
  }
  // Lets go of every answer it holds.
  void Drop() {
    base::MutexLock l(mu);
    all.clear();
  }
};

// Sends `res` from a thread of the server's handlers (Post), as a write's
// continuation does; false when the post never ran.
bool SendPosted(const std::shared_ptr<LaterAnswer>& later, Response res, base::Status* sent = nullptr) {
  base::Notification done;
  const auto test_thread = std::this_thread::get_id();
  later->Post([&, res = std::move(res)]() mutable {
    EXPECT_NE(std::this_thread::get_id(), test_thread);
    EXPECT_NE(base::WorkerPool::Current(), nullptr) << "the post did not run on a handler thread";
    base::Status st = later->Send(std::move(res));
    if (sent) *sent = st;
    done.Notify();
  });
  return done.WaitFor(60s);
}

TEST(AnswerLaterTest, Http1AnswerOutlivesItsHandlerAndTheConnectionGoesOn) {
  Postponer p;
  TestServer ts(p.Handle());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawConn a(ts.addr);
  a.Write("POST /later HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  a.Write("HEAD /later HTTP/1.1\r\nHost: h\r\n\r\n");
  auto later = p.Wait(1)[0];
  // The one handler thread is free: another connection is answered.
  RawConn b(ts.addr);
  b.Write("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(b.Read().body(), "/other");
  {
    base::MutexLock l(p.mu);
    EXPECT_EQ(p.bodies[0], "hello");
    EXPECT_EQ(p.all.size(), 1u) << "the next request on the connection was read before the answer went";
  }
  base::Notification ended;
  later->OnEnd([&] { ended.Notify(); });
  Response made = Text(201, "made");
  made.set("X-Made", "later");
  ASSERT_TRUE(SendPosted(later, std::move(made))) << "the post never ran";
  auto res = a.Read();
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res.body(), "made");
  EXPECT_EQ(res["X-Made"], "later");
  EXPECT_TRUE(res.keep_alive());
  EXPECT_TRUE(ended.WaitFor(60s)) << "the holder never learned that the answer went";
  EXPECT_EQ(later->Send(Text(200, "again")).code(), base::Code::kFailedPrecondition);

  // The next request on the connection, a HEAD: its answer's head alone,
  // with the length of what it stands for; then one dropped unsent.
  auto head = p.Wait(2)[1];
  ASSERT_TRUE(head->Send(Text(200, "twelve bytes")).ok());
  auto hres = a.Read(/*head=*/true);
  EXPECT_EQ(hres.result_int(), 200);
  EXPECT_EQ(hres[bh::field::content_length], "12");
  a.Write("GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
  p.Wait(3);
  later.reset();
  head.reset();
  p.Drop();
  EXPECT_EQ(a.Read().result_int(), 500);
  a.Write("GET /last HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(a.Read().body(), "/last");
}

// Work posted to the handlers that throws fails only its request, as a
// throw out of a handler call does: the answer it held, dropped unsent, is
// a 500, and the server goes on.
TEST(AnswerLaterTest, Http1PostedWorkThatThrowsFailsOnlyItsRequest) {
  Postponer p;
  TestServer ts(p.Handle());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawConn a(ts.addr);
  a.Write("GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
  {
    auto later = p.Wait(1)[0];
    p.Drop();
    later->Post([later] { throw std::runtime_error("posted work threw"); });
  }
  EXPECT_EQ(a.Read().result_int(), 500);
  RawConn b(ts.addr);
  b.Write("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(b.Read().body(), "/other");
}

// Work an answer made later hands back to the handlers while every
// handler thread is busy and the queue full (the caller's line and the
// pool's) waits for a handler thread; run on the connection's loop, it
// would hold every connection there.
TEST(AnswerLaterTest, Http1WorkHandedBackToAFullPoolWaitsForAHandler) {
  Postponer p;
  HandlerPool pool = testing::OneThreadPool(1);
  pool.max_queue_per_key = 1;
  TestServer ts(p.Handle(pool));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawConn a(ts.addr);
  a.Write("GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
  auto later = p.Wait(1)[0];
  RawConn b(ts.addr);
  b.Write("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(p.blocking.WaitFor(60s));
  // Two more of the same caller: one waits, the other finds the line full.
  RawConn c1(ts.addr), c2(ts.addr);
  base::Mutex mu;
  base::CondVar cv;
  std::vector<int> statuses;
  auto read = [&](RawConn& c) {
    const int status = c.Read().result_int();
    base::MutexLock l(mu);
    statuses.push_back(status);
    cv.NotifyAll();
  };
  c1.Write("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  c2.Write("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  std::thread r1([&] { read(c1); }), r2([&] { read(c2); });
  {
    base::MutexLock l(mu);
    ASSERT_TRUE(cv.WaitFor(l, 60s, [&]() REQUIRES(mu) { return !statuses.empty(); }));
    EXPECT_EQ(statuses[0], 429) << "the queue was not full";
  }
  std::atomic<bool> released{false};
  base::Notification ran;
  later->Post([&] {
    EXPECT_TRUE(released.load()) << "the work ran while the one handler thread was busy: on a loop";
    EXPECT_NE(base::WorkerPool::Current(), nullptr) << "the work did not run on a handler thread";
    (void)later->Send(Text(201, "made"));
    ran.Notify();
  });
  released = true;
  p.unblocked.Notify();
  ASSERT_TRUE(ran.WaitFor(60s)) << "the work never ran";
  EXPECT_EQ(a.Read().result_int(), 201);
  EXPECT_EQ(b.Read().body(), "/block");
  r1.join();
  r2.join();
  EXPECT_EQ(statuses.size(), 2u);
}

// An answer made later that streams: its head goes out, its body goes
// through the stream from any thread, OnEnd waits for the stream's end,
// and the body goes chunked (its length was not known when the answer
// began), the connection then serving the next request. A HEAD's answer is
// its head alone, the connection kept.
TEST(AnswerLaterTest, Http1StreamedAnswerIsChunkedAndKeepsItsConnection) {
  Postponer p;
  TestServer ts(p.Handle());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawConn head_only(ts.addr);
  head_only.Write("HEAD /later HTTP/1.1\r\nHost: h\r\n\r\n");
  auto hl = p.Wait(1)[0];
  bh::fields f;
  f.set(bh::field::content_type, "text/plain");
  auto hs = hl->StartStream(200, f);
  ASSERT_TRUE(hs.ok()) << hs.status().ToString();
  EXPECT_FALSE((*hs)->Write("dropped"));
  auto hres = head_only.Read(/*head=*/true);
  EXPECT_EQ(hres.result_int(), 200);
  EXPECT_EQ(hres[bh::field::content_type], "text/plain");
  hs->reset();
  head_only.Write("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(head_only.Read().body(), "/next");

  RawConn a(ts.addr);
  a.Write("GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
  auto later = p.Wait(2)[1];
  base::Notification ended;
  later->OnEnd([&] { ended.Notify(); });
  f.set(bh::field::content_length, "99");  // not the body's: dropped
  auto stream = later->StartStream(203, f);
  ASSERT_TRUE(stream.ok()) << stream.status().ToString();
  EXPECT_EQ(later->Send(Text(200, "again")).code(), base::Code::kFailedPrecondition);
  EXPECT_FALSE(later->StartStream(200, {}).ok());
  std::thread([s = *stream] {
    EXPECT_TRUE(s->Write("first "));
    EXPECT_TRUE(s->Write("second"));
  }).join();
  EXPECT_FALSE(ended.WaitFor(10ms)) << "over before the stream ended";
  stream->reset();  // the last reference: the stream finishes
  EXPECT_TRUE(ended.WaitFor(60s));
  auto res = a.Read();
  EXPECT_EQ(res.result_int(), 203);
  EXPECT_TRUE(res.chunked());
  EXPECT_EQ(res.count(bh::field::content_length), 0u);
  EXPECT_EQ(res.body(), "first second");
  EXPECT_TRUE(res.keep_alive());
  a.Write("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(a.Read().body(), "/after");
}

// A client that leaves ends the answer for its holder (OnEnd) and the
// answer's Send fails; the server goes on.
TEST(AnswerLaterTest, Http1ClientLeavingEndsTheAnswerForItsHolder) {
  Postponer p;
  TestServer ts(p.Handle());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  base::Notification ended;
  std::shared_ptr<LaterAnswer> later;
  {
    RawConn a(ts.addr);
    a.Write("GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
    later = p.Wait(1)[0];
    later->OnEnd([&] { ended.Notify(); });
  }
  EXPECT_TRUE(ended.WaitFor(60s)) << "the holder never learned that the client went";
  base::Status sent;
  ASSERT_TRUE(SendPosted(later, Text(201, "late"), &sent));
  EXPECT_EQ(sent.code(), base::Code::kUnavailable) << sent.ToString();
  RawConn b(ts.addr);
  b.Write("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(b.Read().body(), "/other");
}

// A whole answer made later takes its room in the answer budget as one
// made on its handler's thread does: past its owner's share it is refused
// with 429, and the connection goes on.
TEST(AnswerLaterTest, Http1AnswerPastItsOwnersShareIsRefused) {
  Postponer p;
  auto budget = NewAnswerBudget(1 << 20, 1000);
  TestServer ts(WithAnswerBudget(p.Handle(), budget));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  AnswerBudget::Charge others(budget, AnswerOwner{});  // the unnamed owner's other answers
  others.Force(600);
  RawConn a(ts.addr);
  for (const size_t size : {300, 500}) {
    SCOPED_TRACE(size);
    a.Write("GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
    auto later = p.Wait(1)[0];
    p.Drop();
    ASSERT_TRUE(SendPosted(later, Text(200, std::string(size, 'x'))));
    auto res = a.Read();
    EXPECT_EQ(res.result_int(), size == 300 ? 200 : 429) << res.body().substr(0, 100);
    if (size == 500) EXPECT_EQ(res[bh::field::retry_after], "1");
  }
  a.Write("GET /last HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(a.Read().body(), "/last");
}

// An answer made later may take its connection over instead (an upgrade
// decided once another server answered): the connection is handed over on
// its loop with the bytes the client sent past its request, the answer is
// over for its holder only once that connection closes, and nothing else
// can be answered on it. A client gone before is told.
TEST(AnswerLaterTest, Http1AnswerTakesItsConnectionOver) {
  Postponer p;
  TestServer ts(p.Handle());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  struct Taken {
    base::Notification done;
    base::Result<std::unique_ptr<HijackedConn>> conn = base::Internal("not run");
  };
  auto take = [](const std::shared_ptr<LaterAnswer>& later, Taken& t) {
    later->Hijack([&t](base::Result<std::unique_ptr<HijackedConn>> conn) {
      t.conn = std::move(conn);
      t.done.Notify();
    });
    return t.done.WaitFor(60s);
  };

  RawConn a(ts.addr);
  a.Write("GET /later HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\nahead");
  auto later = p.Wait(1)[0];
  base::Notification ended;
  later->OnEnd([&] { ended.Notify(); });
  Taken t;
  ASSERT_TRUE(take(later, t)) << "the connection was never handed over";
  ASSERT_TRUE(t.conn.ok()) << t.conn.status().ToString();
  auto& conn = *t.conn;
  std::string got;
  char buf[64];
  while (got.size() < 5) {
    auto n = conn->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok() && *n > 0) << "the client's bytes past its request are lost";
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ahead");
  ASSERT_TRUE(conn->Write("HTTP/1.1 101 Switching Protocols\r\n\r\njoined").ok());
  std::string seen;
  while (seen.find("joined") == std::string::npos) {
    std::string more = a.ReadSome();
    ASSERT_FALSE(more.empty()) << seen;
    seen += more;
  }
  EXPECT_EQ(seen, "HTTP/1.1 101 Switching Protocols\r\n\r\njoined");
  EXPECT_EQ(later->Send(Text(200, "again")).code(), base::Code::kFailedPrecondition);
  Taken again;
  ASSERT_TRUE(take(later, again));
  EXPECT_EQ(again.conn.status().code(), base::Code::kFailedPrecondition);
  // A holder that joins late still waits for the close.
  base::Notification ended_late;
  later->OnEnd([&] { ended_late.Notify(); });
  EXPECT_FALSE(ended.WaitFor(10ms)) << "over while its connection is still open";
  conn.reset();
  EXPECT_TRUE(ended.WaitFor(60s)) << "the holder never learned that the connection closed";
  EXPECT_TRUE(ended_late.WaitFor(60s));
  EXPECT_EQ(a.ReadToEnd(), "");

  // The client went before the answer took its connection.
  std::shared_ptr<LaterAnswer> gone;
  base::Notification gone_ended;
  {
    RawConn b(ts.addr);
    b.Write("GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
    gone = p.Wait(2)[1];
    gone->OnEnd([&] { gone_ended.Notify(); });
  }
  ASSERT_TRUE(gone_ended.WaitFor(60s));
  Taken late;
  ASSERT_TRUE(take(gone, late));
  EXPECT_FALSE(late.conn.ok());
  RawConn c(ts.addr);
  c.Write("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "/other");
}

// The connection can be taken over before the handler that left its answer
// for later has returned (the other server answered at once): it is the
// taker's then, and the server counts it out once.
TEST(AnswerLaterTest, AConnectionTakenOverBeforeItsHandlerReturnsIsCountedOutOnce) {
  Handler h = WithHandlerPool(
      [](ServerRequest&, ResponseWriter& w) {
        auto later = AnswerLater(w);
        ASSERT_TRUE(later);
        auto taken = std::make_shared<base::Notification>();
        later->Hijack([taken](base::Result<std::unique_ptr<HijackedConn>> conn) {
          if (conn.ok()) (void)(*conn)->Write("HTTP/1.1 101 Switching Protocols\r\n\r\ntaken");
          taken->Notify();  // the connection closes as `conn` goes
        });
        EXPECT_TRUE(taken->WaitFor(60s)) << "the connection was never handed over";
      },
      testing::OneThreadPool(16));
  TestServer ts(std::move(h));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  for (int i = 0; i < 20; ++i) {
    RawConn a(ts.addr);
    a.Write("GET /early HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n");
    EXPECT_EQ(a.ReadToEnd(), "HTTP/1.1 101 Switching Protocols\r\n\r\ntaken");
  }
  EXPECT_TRUE(ts.server->Stop().ok()) << "the stop waits for connections counted out twice";
}

// An HTTP/2 server over TLS serving a Postponer, and a client of it.
class AnswerLaterH2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    h2.Start(p.Handle());
    ASSERT_TRUE(h2.server->error.ok()) << h2.server->error.ToString();
  }
  std::string Url(const std::string& path) { return h2.Url(path); }
  // A request made on a thread of its own, its answer read whole.
  struct Asked {
    std::thread t;
    base::Result<client::rest::HTTPResponse> res = base::Internal("unanswered");
    std::string body;
    ~Asked() {
      if (t.joinable()) t.join();
    }
  };
  void Ask(Asked& a, client::rest::HTTPRequest req) {
    a.t = std::thread([this, &a, req = std::move(req)] {
      a.res = c->Do(req);
      if (a.res.ok()) a.body = client::rest::ReadAll(*a.res->body).value_or("?");
    });
  }

  Postponer p;
  testing::H2TestServer h2;  // after what its handler uses: it goes first
  std::shared_ptr<client::rest::HTTPClient>& c = h2.c;
};

TEST_F(AnswerLaterH2Test, AnswerOutlivesItsHandlerBesideOtherStreams) {
  Asked made, dropped;
  Ask(made, {.method = "POST", .url = Url("/later"), .body = std::make_shared<const std::string>("hello")});
  auto later = p.Wait(1)[0];
  // The same connection, the one handler thread: another stream is served.
  auto other = c->Do(client::rest::HTTPRequest{.method = "GET", .url = Url("/other")});
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  EXPECT_EQ(client::rest::ReadAll(*other->body).value_or("?"), "/other");
  base::Notification ended;
  later->OnEnd([&] { ended.Notify(); });
  Response res = Text(201, "made");
  res.set("X-Made", "later");
  ASSERT_TRUE(SendPosted(later, std::move(res))) << "the post never ran";
  made.t.join();
  ASSERT_TRUE(made.res.ok()) << made.res.status().ToString();
  EXPECT_EQ(made.res->status, 201);
  EXPECT_EQ(made.body, "made");
  EXPECT_EQ(made.res->header.Get("X-Made"), "later");
  EXPECT_TRUE(ended.WaitFor(60s));
  {
    base::MutexLock l(p.mu);
    EXPECT_EQ(p.bodies[0], "hello");
  }
  Ask(dropped, {.method = "GET", .url = Url("/later")});
  p.Wait(2);
  later.reset();
  p.Drop();
  dropped.t.join();
  ASSERT_TRUE(dropped.res.ok()) << dropped.res.status().ToString();
  EXPECT_EQ(dropped.res->status, 500);
}

// As over HTTP/1: a throw out of posted work is its stream's 500 alone.
TEST_F(AnswerLaterH2Test, PostedWorkThatThrowsFailsOnlyItsStream) {
  Asked failed;
  Ask(failed, {.method = "GET", .url = Url("/later")});
  {
    auto later = p.Wait(1)[0];
    p.Drop();
    later->Post([later] { throw std::runtime_error("posted work threw"); });
  }
  failed.t.join();
  ASSERT_TRUE(failed.res.ok()) << failed.res.status().ToString();
  EXPECT_EQ(failed.res->status, 500);
  auto other = c->Do(client::rest::HTTPRequest{.method = "GET", .url = Url("/other")});
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  EXPECT_EQ(client::rest::ReadAll(*other->body).value_or("?"), "/other");
}

// A streamed answer made later: head and body arrive as written from
// another thread, and the holder's OnEnd waits for the stream's end.
TEST_F(AnswerLaterH2Test, StreamedAnswerGoesOnFromTheStream) {
  Asked asked;
  Ask(asked, {.method = "GET", .url = Url("/later")});
  auto later = p.Wait(1)[0];
  base::Notification ended;
  later->OnEnd([&] { ended.Notify(); });
  bh::fields f;
  f.set("X-Made", "later");
  auto stream = later->StartStream(202, f);
  ASSERT_TRUE(stream.ok()) << stream.status().ToString();
  std::thread([s = *stream] {
    EXPECT_TRUE(s->Write("first "));
    EXPECT_TRUE(s->Write("second"));
  }).join();
  EXPECT_FALSE(ended.WaitFor(10ms)) << "over before the stream ended";
  (*stream)->Finish();
  stream->reset();
  asked.t.join();
  ASSERT_TRUE(asked.res.ok()) << asked.res.status().ToString();
  EXPECT_EQ(asked.res->status, 202);
  EXPECT_EQ(asked.res->header.Get("X-Made"), "later");
  EXPECT_EQ(asked.body, "first second");
  EXPECT_TRUE(ended.WaitFor(60s));
  later.reset();
  p.Drop();
  auto other = c->Do(client::rest::HTTPRequest{.method = "GET", .url = Url("/other")});
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  EXPECT_EQ(client::rest::ReadAll(*other->body).value_or("?"), "/other");
}

// A reset stream ends the answer for its holder, and its Send fails; the
// connection's other streams go on.
TEST_F(AnswerLaterH2Test, AResetStreamEndsTheAnswerForItsHolder) {
  std::stop_source cancel;
  Asked asked;
  Ask(asked, {.method = "GET", .url = Url("/later"), .cancel = cancel.get_token()});
  auto later = p.Wait(1)[0];
  base::Notification ended;
  later->OnEnd([&] { ended.Notify(); });
  cancel.request_stop();
  EXPECT_TRUE(ended.WaitFor(60s)) << "the holder never learned that the stream went";
  asked.t.join();
  EXPECT_FALSE(asked.res.ok() && asked.res->status == 201);
  base::Status sent;
  ASSERT_TRUE(SendPosted(later, Text(201, "late"), &sent));
  EXPECT_EQ(sent.code(), base::Code::kUnavailable) << sent.ToString();
  auto other = c->Do(client::rest::HTTPRequest{.method = "GET", .url = Url("/other")});
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  EXPECT_EQ(client::rest::ReadAll(*other->body).value_or("?"), "/other");
}

}  // namespace
}  // namespace unicorv::base::http
