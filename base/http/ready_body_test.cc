// A streamed answer's rest read without waiting: every framing whole and in
// order across the waits between its pieces, a cut one failing rather than
// ending; and relayed to a detached answer, which frees the handler thread,
// passes the bytes on in order once the client reads, and closes the
// backend when the client leaves.
#include "base/http/ready_body.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/detach.h"
#include "base/http/http.h"
#include "base/http/pool.h"
#include "base/http/ready.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/stop.h"

namespace unicorv::base::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestServer;
using testing::Text;

// A marker compared by content in Run and never sent.
constexpr const char* kClose = "<close>";

// Answers one request with `pieces`, the first at once, each next one when
// the reader asks for it (after a read found nothing); kClose closes.
class ScriptedBackend {
 public:
  // A constructor cannot use ASSERT, so a failed Listen is recorded and leaves -1, on which accept
  // fails and Run returns. The thread starts last, when the members it uses are set.
  explicit ScriptedBackend(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    auto fd = Listen("127.0.0.1:0");
    EXPECT_TRUE(fd.ok()) << fd.status().ToString();
    lfd_ = fd.ok() ? *fd : -1;
    addr = LocalAddress(lfd_);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedBackend() {
    {
      base::MutexLock l(mu_);
      // Satisfies every wait still to come, so that Run sends what is left and returns. The
      // shutdown below covers the case where no client ever connected and Run still sits in
      // accept.
      asked_ = pieces_.size();
      cv_.NotifyAll();
    }
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  void Next() {
    base::MutexLock l(mu_);
    ++asked_;
    cv_.NotifyAll();
  }

  std::string addr;

 private:
  void Run() {
    int c = ::accept(lfd_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    for (size_t i = 0; i < pieces_.size(); ++i) {
      {
        base::MutexLock l(mu_);
        // Piece 0 needs no request and piece i needs i calls of Next. Because asked_ is a count, a
        // call made before this thread waits is not lost.
        cv_.Wait(l, [&]() REQUIRES(mu_) { return asked_ >= i; });
      }
      if (pieces_[i] == kClose) break;
      (void)::send(c, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  const std::vector<std::string> pieces_;
  int lfd_ = -1;
  std::thread thread_;
  base::Mutex mu_;
  base::CondVar cv_;
  size_t asked_ GUARDED_BY(mu_) = 0;
};

TEST(ReadyBodyTest, EveryFramingComesWholeAcrossWaitsAndACutOneFails) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string body;
    bool ends;  // else it fails
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In the first case "lo\r\n6" ends within a size line whose line break comes with the next
  // piece. In the cut cases the framing promises more than arrives: a chunk of 3 with only "ab",
  // or 5 bytes of 20. The bytes before the cut must still be delivered, followed by an error.
  const std::vector<Case> cases = {
      {"chunked, split in a chunk and in its size line",
       {chunked + "5\r\nhel", "lo\r\n6", "\r\n world\r\n0\r\n\r\n"}, "hello world", true},
      {"content length", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello", " world"}, "hello world", true},
      {"ended by the close", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", " world", kClose}, "hello world",
       true},
      {"chunked, cut", {chunked + "5\r\nhello\r\n", "3\r\nab", kClose}, "helloab", false},
      {"content length, cut", {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello", kClose}, "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend backend(c.pieces);
    Client client;
    auto stream = client.Open("http://" + backend.addr + "/log", Request{bh::verb::get, "/", 11});
    ASSERT_TRUE(stream.ok()) << stream.status().ToString();
    auto body = TakeReadyBody(**stream);
    ASSERT_TRUE(body);
    EXPECT_FALSE((*stream)->Next().ok()) << "the stream still reads after its body was taken";
    std::string got;
    base::Result<bool> more = true;
    for (;;) {
      more = body->TryNext(got);
      if (more.ok() && *more) continue;
      // Leaves the loop at the end of the body or on a real failure; only kErrWouldBlock goes on
      // to wait.
      if (more.ok() || !base::Is(more.status(), kErrWouldBlock)) break;
      // A new notification for each round, as a WhenReadable callback runs once. The next piece is
      // released only after a try found nothing and the callback is registered, so each released
      // piece has to come through a wake-up.
      base::Notification readable;
      body->WhenReadable([&] { readable.Notify(); });
      backend.Next();
      ASSERT_TRUE(readable.WaitFor(60s)) << "no wake-up after " << got;
    }
    EXPECT_EQ(got, c.body);
    if (c.ends) {
      EXPECT_TRUE(more.ok()) << more.status().ToString();
    } else {
      EXPECT_FALSE(more.ok()) << "a cut answer read as whole";
      EXPECT_FALSE(body->TryNext(got).ok()) << "a failed body read again";
    }
  }
}

// "/relay" relays the backend's "/stream" from the loops; "/ping" answers.
// The front server has one handler thread.
struct Relayer {
  // The handler captures this object, so a Relayer has to be declared before the server that runs
  // the handler and thus outlive it.
  std::string backend;
  Handler Handle() {
    // With a single thread, a relay that kept it would block every other request, which is what
    // the ping checks.
    HandlerPool pool = testing::OneThreadPool(16);
    return WithHandlerPool(
        [this](ServerRequest& r, ResponseWriter& w) {
          if (r.path != "/relay") {
            (void)w.Send(Text(200, "pong"));
            return;
          }
          auto stream = client.Open(backend, Request{bh::verb::get, "/", 11});
          ASSERT_TRUE(stream.ok()) << stream.status().ToString();
          ASSERT_TRUE(w.StartStream(200, {}).ok());
          auto out = DetachStream(w);
          ASSERT_TRUE(out);
          // The stream is a local that ends with this handler. Taking its body lets the reading go
          // on afterwards.
          auto body = TakeReadyBody(**stream);
          ASSERT_TRUE(body);
          // Returns once the relay is set up; the copying continues on the connections' loops.
          // Passing r.gone closes the backend's body when the client leaves.
          RelayBody(std::move(body), std::move(out), r.gone);
        },
        pool);
  }
  Client client{ClientOptions{}};
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Each block of 4096 bytes is shifted by one more letter, so that lost or swapped neighbouring
  // blocks show: the blocks at 0, 4096 and 8192 begin with 'a', 'v' and 'q'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(ReadyBodyTest, ARelayHoldsNoHandlerThreadAndPassesTheBodyInOrder) {
  constexpr size_t kBytes = 8 << 20, kPart = 64 << 10;
  const std::string want = Pattern(kBytes);
  TestServer backend([&](ServerRequest&, ResponseWriter& w) {
    if (!w.StartStream(200, {}).ok()) return;
    // 8 MiB in parts of 64 KiB makes 128 chunks.
    for (size_t off = 0; off < kBytes; off += kPart) {
      if (!w.WriteChunk(std::string_view(want).substr(off, kPart)).ok()) return;
    }
  });
  ASSERT_TRUE(backend.error.ok()) << backend.error.ToString();
  Relayer relayer{backend.Url("/stream")};
  TestServer front(relayer.Handle());
  ASSERT_TRUE(front.error.ok()) << front.error.ToString();
  RawConn slow(front.addr);
  // Nothing is read from this connection until the ping was answered, so the relayed answer has to
  // wait for its reader meanwhile.
  slow.Write("GET /relay HTTP/1.1\r\nHost: h\r\n\r\n");
  // Its one handler thread is free while the relay waits for the reader.
  RawConn other(front.addr);
  other.Write("GET /ping HTTP/1.1\r\nHost: h\r\n\r\n");
  // If the relay held the only handler thread until its body was passed on, this read would wait
  // for a client that is itself not reading yet.
  EXPECT_EQ(other.Read().body(), "pong");
  auto res = slow.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body().size(), want.size());
  // Compared inside EXPECT_TRUE so that a mismatch prints the message and not two strings of 8
  // MiB.
  EXPECT_TRUE(res.body() == want) << "the relayed body differs";
}

TEST(ReadyBodyTest, AClientLeavingClosesTheBackend) {
  base::Notification backend_gone;
  // Declared outside the handler and before the server, so the handler's references stay valid
  // while the server runs. Being declared after backend_gone, the callback is also destroyed
  // before the notification it uses.
  std::optional<std::stop_callback<std::function<void()>>> on_gone;
  TestServer backend([&](ServerRequest& r, ResponseWriter& w) {
    if (!w.StartStream(200, {}).ok()) return;
    // Registered before the first chunk is written, so the callback is in place by the time the
    // client sees "first" and leaves.
    on_gone.emplace(r.gone, [&] { backend_gone.Notify(); });
    (void)w.WriteChunk("first");
    // Nothing more until the relay lets go.
    (void)backend_gone.WaitFor(120s);
  });
  ASSERT_TRUE(backend.error.ok()) << backend.error.ToString();
  Relayer relayer{backend.Url("/stream")};
  TestServer front(relayer.Handle());
  ASSERT_TRUE(front.error.ok()) << front.error.ToString();
  {
    // The inner scope ends this connection in the middle of the answer. Waiting for "first" makes
    // sure that the relay was running by then. The text is gathered over several reads, as it may
    // arrive in pieces.
    RawConn c(front.addr);
    c.Write("GET /relay HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string got;
    while (got.find("first") == std::string::npos) {
      std::string part = c.ReadSome();
      ASSERT_FALSE(part.empty()) << "the relay ended before its first bytes: " << got;
      got += part;
    }
  }
  // The limit is shorter than the handler's own 120 s, so a backend connection that stays open
  // fails here while its handler still waits.
  EXPECT_TRUE(backend_gone.WaitFor(60s)) << "the backend's connection outlived the client's";
}

}  // namespace
}  // namespace unicorv::base::http
