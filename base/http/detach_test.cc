// Answers detached from their handler: the handler thread goes back to the
// pool while the stream stays open, what is written later arrives in order,
// the connection goes on after the end, and a client that leaves fires
// `gone` — over HTTP/1.1 and HTTP/2, with a pool of one handler thread.
#include "base/http/detach.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/http/answer_budget.h"
#include "base/http/answer_later_testing.h"
#include "base/http/detach_testing.h"
#include "base/http/forward_writer.h"
#include "base/http/h2_testing.h"
#include "base/http/http.h"
#include "base/http/pool.h"
#include "base/http/test_util.h"
#include "base/stop.h"
#include "client/rest/http2_transport.h"

namespace unicorv::base::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestPki;
using testing::TestServer;
using testing::Text;
namespace net = boost::asio;
namespace beast = boost::beast;

// "/stream" detaches its answer and hands it to the test; any other path
// answers its path.
struct Detacher {
  base::Mutex mu;
  base::CondVar cv;
  std::shared_ptr<DetachedStream> stream GUARDED_BY(mu);  // the last one
  std::stop_token gone GUARDED_BY(mu);
  std::vector<std::shared_ptr<DetachedStream>> all GUARDED_BY(mu);
  bool returned GUARDED_BY(mu) = false;

  Handler Handle() {
    HandlerPool pool = testing::OneThreadPool(16);
    return WithHandlerPool(
        [this](ServerRequest& r, ResponseWriter& w) {
          if (r.path != "/stream") {
            (void)w.Send(Text(200, r.path));
            return;
          }
          bh::fields h;
          h.set(bh::field::content_type, "text/plain");
          ASSERT_TRUE(w.StartStream(200, h).ok());
          auto s = DetachStream(w);
          ASSERT_TRUE(s);
          EXPECT_FALSE(DetachStream(w)) << "a second detach";
          base::MutexLock l(mu);
          all.push_back(s);
          stream = std::move(s);
          gone = r.gone;
          returned = true;
          cv.NotifyAll();
        },
        pool);
  }
  // The stream once its handler returned.
  std::shared_ptr<DetachedStream> Wait() {
    base::MutexLock l(mu);
    EXPECT_TRUE(cv.WaitFor(l, 60s, [&]() REQUIRES(mu) { return returned; })) << "the handler never returned";
    return stream;
  }
  // The first `n` streams, once their handlers returned.
  std::vector<std::shared_ptr<DetachedStream>> WaitAll(size_t n) {
    base::MutexLock l(mu);
    EXPECT_TRUE(cv.WaitFor(l, 60s, [&]() REQUIRES(mu) { return all.size() >= n; }))
        << "only " << all.size() << " of " << n << " handlers returned";
    return all;
  }
  bool WaitGone() {
    std::stop_token g;
    {
      base::MutexLock l(mu);
      g = gone;
    }
    for (auto deadline = std::chrono::steady_clock::now() + 60s; !g.stop_requested();) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// A writer that can detach but does not say so: it is found by its type.
class QuietDetacher final : public ResponseRecorder, public Detachable {
 public:
  std::shared_ptr<DetachedStream> Detach() override { return stream; }
  std::shared_ptr<testing::FakeStream> stream = std::make_shared<testing::FakeStream>();
};

TEST(DetachTest, WrappersReachTheWriterInsideThatDetachesOrAnswersLater) {
  {
    testing::DetachingRecorder inner;
    ASSERT_TRUE(inner.StartStream(200, {}).ok());
    ForwardWriter middle(inner);
    ForwardWriter outer(static_cast<ResponseWriter&>(middle));  // not a copy of `middle`
    EXPECT_EQ(DetachStream(outer).get(), inner.stream.get());
    EXPECT_EQ(middle.detached().get(), inner.stream.get()) << "each wrapper learns of the detach";
    EXPECT_EQ(AnswerLater(outer), nullptr);
  }
  {
    QuietDetacher inner;
    ForwardWriter outer(inner);
    EXPECT_EQ(DetachStream(outer).get(), inner.stream.get());
  }
  {
    testing::LaterRecorder inner;
    ForwardWriter outer(inner);
    EXPECT_EQ(AnswerLater(outer), inner.later);
    EXPECT_EQ(outer.later(), inner.later);
    EXPECT_EQ(DetachStream(outer), nullptr);
  }
  {
    ResponseRecorder plain;
    ForwardWriter outer(plain);
    EXPECT_EQ(DetachStream(outer), nullptr);
    EXPECT_EQ(AnswerLater(outer), nullptr);
    EXPECT_EQ(AnswerLater(plain), nullptr);
  }
}

TEST(DetachTest, Http1StreamOutlivesItsHandlerAndTheConnectionGoesOn) {
  Detacher d;
  TestServer ts(d.Handle());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawConn a(ts.addr);
  a.Write("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  auto s = d.Wait();
  ASSERT_TRUE(s);
  // The one handler thread is free: another connection is answered.
  RawConn b(ts.addr);
  b.Write("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(b.Read().body(), "/other");
  std::vector<std::string> ended;
  s->OnEnd([&] { ended.push_back("end"); });
  // Written on the loop, sent at once after the post.
  base::Notification posted;
  s->Post([&] {
    EXPECT_TRUE(s->Write("posted,"));
    posted.Notify();
  });
  ASSERT_TRUE(posted.WaitFor(60s)) << "the post never ran";
  EXPECT_TRUE(s->Write("one,"));
  EXPECT_TRUE(s->Write(""));
  EXPECT_TRUE(s->Write(std::string(100000, 'x')));
  s->Finish();
  EXPECT_EQ(ended, std::vector<std::string>{"end"});
  EXPECT_FALSE(s->Write("late"));
  auto res = a.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bh::field::transfer_encoding], "chunked");
  EXPECT_EQ(res.body(), "posted,one," + std::string(100000, 'x'));
  // Kept alive: the next request on the same connection.
  a.Write("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(a.Read().body(), "/after");
}

// Bytes that can wait are queued only within their owner's part of the
// answer budget: past it nothing is queued until the owner has room again,
// which OnRoom tells; plain writes are queued whatever the room.
TEST(DetachTest, Http1BytesThatCanWaitWaitForTheirOwnersRoom) {
  Detacher d;
  auto budget = NewAnswerBudget(1 << 20, 30000);
  TestServer ts(WithAnswerBudget(d.Handle(), budget));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  AnswerBudget::Charge others(budget, AnswerOwner{});  // the unnamed owner's other answers
  others.Force(25000);
  RawConn a(ts.addr);
  a.Write("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  auto s = d.Wait();
  ASSERT_TRUE(s);
  base::Notification room;
  s->OnRoom([&] { room.Notify(); });
  const std::string event(6000, 'e');
  EXPECT_EQ(s->WriteIfFits(event), DetachedStream::Fit::kWaits);
  EXPECT_EQ(budget->held(), 25000u) << "queued past the owner's part";
  others.Give(25000);
  ASSERT_TRUE(room.WaitFor(60s)) << "no word of the room";
  EXPECT_EQ(s->WriteIfFits(event), DetachedStream::Fit::kQueued);
  s->Finish();
  auto res = a.Read();
  EXPECT_EQ(res.body(), event);
}

TEST(DetachTest, Http1ClientLeavingFiresGoneAndFailsWrites) {
  Detacher d;
  TestServer ts(d.Handle());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  auto s = [&] {
    RawConn a(ts.addr);
    a.Write("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    return d.Wait();
  }();  // the client hangs up here
  ASSERT_TRUE(s);
  EXPECT_TRUE(d.WaitGone()) << "gone never fired after the client left";
  // Writes fail once the loop met the closed socket.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s->Write(std::string(4096, 'x'))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writes to a client that left kept succeeding";
    std::this_thread::sleep_for(1ms);
  }
  // What is posted still runs: a holder learns of the end there.
  base::Notification ran;
  s->Post([&] { ran.Notify(); });
  EXPECT_TRUE(ran.WaitFor(60s)) << "a post after the client left never ran";
  s->Finish();
  // The server stops without waiting for anyone (the connection ended).
  EXPECT_TRUE(ts.server->Stop().ok());
}

// The holder of a stream learns of a client that left from OnEnd, whether
// the stream was idle (a quiet follow) or full with what the client never
// read, and later writes fail.
TEST(DetachTest, Http1ClientLeavingEndsTheStreamForItsHolder) {
  for (bool fill : {false, true}) {
    SCOPED_TRACE(fill ? "full with unread bytes" : "idle");
    Detacher d;
    TestServer ts(d.Handle());
    ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
    base::Notification ended;
    {
      RawConn a(ts.addr);
      a.Write("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
      auto s = d.Wait();
      ASSERT_TRUE(s);
      s->OnEnd([&] { ended.Notify(); });
      for (int i = 0; fill && s->Write(std::string(64 << 10, 'x')); ++i) {
        ASSERT_LT(i, 1 << 14) << "the stream never filled";
      }
    }  // the client hangs up here, never having read
    EXPECT_TRUE(ended.WaitFor(60s)) << "the holder never learned that the client left";
    EXPECT_FALSE(d.Wait()->Write("late"));
    EXPECT_TRUE(ts.server->Stop().ok());
  }
}

// A TLS client on a socket of its own, verifying the test's server, that
// can send several records in one write of the socket (so the server reads
// the later ones ahead of the first request's end) and reads answers.
class TlsConn {
 public:
  TlsConn(const std::string& addr, const std::string& ca_file) : ctx_(SSL_CTX_new(TLS_client_method())), conn_(addr) {
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A read that never ends fails the test instead of hanging it.
    timeval limit{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(conn_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, conn_.fd());
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsConn() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  bool connected() const { return connected_; }

  // Each piece a record of its own, all of them in one write.
  void Send(std::initializer_list<std::string_view> records) {
    BIO* sock = SSL_get_wbio(ssl_);
    BIO_up_ref(sock);
    SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem()));
    for (std::string_view r : records) ASSERT_EQ(SSL_write(ssl_, r.data(), static_cast<int>(r.size())), int(r.size()));
    char* p = nullptr;
    long n = BIO_get_mem_data(SSL_get_wbio(ssl_), &p);
    std::string bytes(p, static_cast<size_t>(n));
    SSL_set0_wbio(ssl_, sock);
    conn_.Write(bytes);
  }
  // Reads what comes (kept for Read) until a key update of the server's
  // arrives: true then, false after 60 s without one.
  bool AwaitKeyUpdate() {
    int updates = 0;
    SSL_set_msg_callback_arg(ssl_, &updates);
    SSL_set_msg_callback(ssl_, [](int write_p, int, int type, const void* buf, size_t len, SSL*, void* arg) {
      if (!write_p && type == SSL3_RT_HANDSHAKE && len > 0 && *static_cast<const unsigned char*>(buf) == SSL3_MT_KEY_UPDATE) {
        ++*static_cast<int*>(arg);
      }
    });
    SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);  // a record of no bytes returns
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (updates == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{conn_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const int n = SSL_read(ssl_, buf_.prepare(16 << 10).data(), 16 << 10);
      if (n > 0) {
        buf_.commit(static_cast<size_t>(n));
      } else if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) {
        break;
      }
    }
    SSL_set_msg_callback(ssl_, nullptr);
    SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
    return updates > 0;
  }
  bh::response<bh::string_body> Read() {
    bh::response_parser<bh::string_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.eager(true);
    for (;;) {
      beast::error_code ec;
      const size_t used = p.put(buf_.data(), ec);
      buf_.consume(used);
      if (p.is_done()) break;
      if (ec && ec != bh::error::need_more) {
        ADD_FAILURE() << "answer: " << ec.message();
        break;
      }
      if (used > 0 && buf_.size() > 0) continue;
      int n = SSL_read(ssl_, buf_.prepare(16 << 10).data(), 16 << 10);
      if (n <= 0) {
        ADD_FAILURE() << "the connection ended or stalled before the answer's end";
        break;
      }
      buf_.commit(static_cast<size_t>(n));
    }
    return p.release();
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  RawConn conn_;
  bool connected_ = false;
  beast::flat_buffer buf_;
};

// A detaching server over TLS, its authority for the client.
struct TlsDetacher {
  static ServerOptions Tls(TestPki& pki) {
    ServerOptions o;
    o.tls = pki.ServerFiles(false);
    return o;
  }
  TestPki pki;
  Detacher d;
  TestServer ts{d.Handle(), Tls(pki)};
};

// A TLS connection whose detached answer waits between its writes gives its
// buffers back then, and loses no byte of what it sends nor of a next
// request the client sent ahead, in the first request's record, in a record
// the server read ahead, or while the answer waited; after the answer the
// connection serves its next requests.
TEST(DetachTest, Http1OverTlsWaitingAnswerLosesNothing) {
  enum Ahead { kNone, kSameRecord, kNextRecord, kWhileWaiting };
  for (Ahead ahead : {kNone, kSameRecord, kNextRecord, kWhileWaiting}) {
    SCOPED_TRACE(ahead);
    TlsDetacher t;
    auto& d = t.d;
    ASSERT_TRUE(t.ts.error.ok()) << t.ts.error.ToString();
    TlsConn c(t.ts.addr, t.pki.ca.cert_file);
    ASSERT_TRUE(c.connected());
    const std::string_view watch = "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string_view after = "GET /after HTTP/1.1\r\nHost: h\r\n\r\n";
    if (ahead == kSameRecord) {
      c.Send({std::string(watch) + std::string(after)});
    } else if (ahead == kNextRecord) {
      c.Send({watch, after});
    } else {
      c.Send({watch});
    }
    auto s = d.Wait();
    ASSERT_TRUE(s);
    // Each post runs once the loop's flush before it drained the answer.
    auto on_loop = [&](std::function<void()> f) {
      base::Notification ran;
      s->Post([&] {
        f();
        ran.Notify();
      });
      ASSERT_TRUE(ran.WaitFor(60s)) << "a post never ran";
    };
    std::string want;
    for (int i = 0; i < 3; ++i) {
      const std::string event = "event " + std::to_string(i) + ",";
      want += event;
      on_loop([&] { s->Write(event); });
      on_loop([] {});  // the flush of that write is over
      if (i == 0 && ahead == kWhileWaiting) c.Send({after});
    }
    // More than the socket takes at once, while the client does not read.
    const std::string big(4 << 20, 'x');
    want += big;
    on_loop([&] { s->Write(big); });
    s->Finish();
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.body() == want) << "the answer's " << res.body().size() << " bytes differ from the "
                                    << want.size() << " written";
    if (ahead != kNone) EXPECT_EQ(c.Read().body(), "/after");
    c.Send({"GET /last HTTP/1.1\r\nHost: h\r\n\r\n"});
    EXPECT_EQ(c.Read().body(), "/last");
  }
}

// A detached answer that waits for its first bytes (a watch whose owner's
// part of the budget is full) gives its connection's room back at once, as
// one whose queue drained: its TLS 1.3 session is taken over, which the
// client sees as the server's key update with no bytes written; what comes
// later arrives whole.
TEST(DetachTest, Http1AnswerWaitingForItsFirstBytesGivesItsRoomBack) {
  TlsDetacher t;
  auto& d = t.d;
  ASSERT_TRUE(t.ts.error.ok()) << t.ts.error.ToString();
  TlsConn c(t.ts.addr, t.pki.ca.cert_file);
  ASSERT_TRUE(c.connected());
  c.Send({"GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"});
  auto s = d.Wait();
  ASSERT_TRUE(s);
  EXPECT_TRUE(c.AwaitKeyUpdate()) << "the waiting connection kept the library's session";
  EXPECT_TRUE(s->Write("later,"));
  s->Finish();
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "later,");
}

// An HTTP/2 server over TLS serving a Detacher, and a client of it.
class DetachH2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    h2.Start(d.Handle());
    ASSERT_TRUE(h2.server->error.ok()) << h2.server->error.ToString();
  }
  std::string Url(const std::string& path) { return h2.Url(path); }

  Detacher d;
  testing::H2TestServer h2;  // after what its handler uses: it goes first
  std::shared_ptr<client::rest::HTTPClient>& c = h2.c;
};

TEST_F(DetachH2Test, StreamOutlivesItsHandlerBesideOtherStreams) {
  auto res = c->Do(client::rest::HTTPRequest{.method = "GET", .url = Url("/stream")});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->status, 200);
  auto s = d.Wait();
  ASSERT_TRUE(s);
  // The same connection, the one handler thread: another stream is served.
  auto other = c->Do(client::rest::HTTPRequest{.method = "GET", .url = Url("/other")});
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  EXPECT_EQ(client::rest::ReadAll(*other->body).value_or("?"), "/other");
  // Past the stream's limit Write says so; OnRoom comes once the client read.
  base::Notification room;
  s->OnRoom([&] { room.Notify(); });
  const std::string big(300 << 10, 'y');
  EXPECT_FALSE(s->Write(big));
  std::string got;
  char buf[16 << 10];
  while (got.size() < big.size()) {
    auto r = res->body->Read(buf);
    ASSERT_TRUE(r.status.ok()) << r.status.ToString();
    got.append(buf, r.n);
  }
  EXPECT_TRUE(room.WaitFor(60s)) << "no room after the client read everything";
  EXPECT_TRUE(s->Write("end"));
  s->Finish();
  EXPECT_EQ(client::rest::ReadAll(*res->body).value_or("?"), "end");
  EXPECT_EQ(got, big);
}

// A reset stream ends the answer for its holder (OnEnd), as a hang-up does
// on HTTP/1, and later writes fail; the connection's other streams go on.
TEST_F(DetachH2Test, AResetStreamEndsTheAnswerForItsHolder) {
  base::Notification ended;
  {
    auto res = c->Do(client::rest::HTTPRequest{.method = "GET", .url = Url("/stream")});
    ASSERT_TRUE(res.ok()) << res.status().ToString();
    auto s = d.Wait();
    ASSERT_TRUE(s);
    s->OnEnd([&] { ended.Notify(); });
  }  // the client drops the answer unread: its stream is reset
  EXPECT_TRUE(ended.WaitFor(60s)) << "the holder never learned that the stream went";
  EXPECT_FALSE(d.Wait()->Write("late"));
  auto other = c->Do(client::rest::HTTPRequest{.method = "GET", .url = Url("/other")});
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  EXPECT_EQ(client::rest::ReadAll(*other->body).value_or("?"), "/other");
  d.Wait()->Finish();  // the holder lets go of the stream's place
}

// Posts of the streams of one connection run on its loop, never inside the
// call, each stream's in order, however their posts interleave (closures
// and tasks among them); what they write arrives as written, and each
// knows it runs as posted work (only there). After the connection ended
// they still run.
TEST_F(DetachH2Test, PostsRunOnTheConnectionsLoopInOrderPerStream) {
  constexpr int kStreams = 3, kPosts = 200;
  std::vector<client::rest::HTTPResponse> res;
  for (int i = 0; i < kStreams; ++i) {
    auto r = c->Do(client::rest::HTTPRequest{.method = "GET", .url = Url("/stream")});
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    res.push_back(std::move(*r));
  }
  auto streams = d.WaitAll(kStreams);
  ASSERT_EQ(streams.size(), size_t{kStreams});
  std::atomic<bool> in_call{false}, inline_run{false}, same_thread{false}, unmarked{false};
  const auto test_thread = std::this_thread::get_id();
  std::vector<std::string> want(kStreams);
  for (int k = 0; k < kPosts; ++k) {
    for (int i = 0; i < kStreams; ++i) {
      const std::string piece = std::to_string(k) + ",";
      want[i] += piece;
      in_call = true;
      auto run = [&, s = streams[i].get(), piece] {
        if (in_call.load() && std::this_thread::get_id() == test_thread) inline_run = true;
        if (std::this_thread::get_id() == test_thread) same_thread = true;
        if (!s->InPostedWork()) unmarked = true;
        EXPECT_TRUE(s->Write(piece));
      };
      // Every third post a task, queued as it is, between closures.
      if ((k + i) % 3 == 0) {
        struct Task final : DetachedStream::Task {
          explicit Task(std::function<void()> f) : run(std::move(f)) {}
          void Run() override { run(); }
          std::function<void()> run;
        };
        streams[i]->PostTask(std::make_shared<Task>(std::move(run)));
      } else {
        streams[i]->Post(std::move(run));
      }
      in_call = false;
    }
  }
  // Every stream but the first ends; the first is read as far as written.
  for (int i = 1; i < kStreams; ++i) streams[i]->Post([s = streams[i].get()] { s->Finish(); });
  for (int i = 1; i < kStreams; ++i) {
    EXPECT_EQ(client::rest::ReadAll(*res[i].body).value_or("?"), want[i]) << "stream " << i;
  }
  std::string got;
  char buf[4096];
  while (got.size() < want[0].size()) {
    auto r = res[0].body->Read(buf);
    ASSERT_TRUE(r.status.ok()) << r.status.ToString();
    got.append(buf, r.n);
  }
  EXPECT_EQ(got, want[0]);
  EXPECT_FALSE(inline_run.load()) << "a post ran inside the call";
  EXPECT_FALSE(same_thread.load()) << "a post ran on the poster's thread";
  EXPECT_FALSE(unmarked.load()) << "posted work that did not know it";
  EXPECT_FALSE(streams[0]->InPostedWork()) << "the test's thread runs no posted work";
  // The client gone, the connection ends: a post still runs.
  res.clear();
  c.reset();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (streams[0]->Write("x")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writes after the client left kept succeeding";
    std::this_thread::sleep_for(1ms);
  }
  base::Notification ran;
  streams[0]->Post([&] { ran.Notify(); });
  EXPECT_TRUE(ran.WaitFor(60s)) << "a post after the connection ended never ran";
  streams[0]->Finish();
}

}  // namespace
}  // namespace unicorv::base::http
