// The serving shape: connections wait on the event loops, handlers run on
// the server's bounded pool.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/conn.h"
#include "base/http/http.h"
#include "base/http/pool.h"
#include "base/http/test_util.h"
#include "base/stop.h"

namespace unicorv::base::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestServer;
using testing::Text;

size_t Threads() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = d ? ::readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) ::closedir(d);
  return n;
}

// A wait armed with a quiet time makes its quiet call once, and its
// time-out still ends the wait after it.
TEST(LoopTest, AQuietWaitCallsOnceAndStillTimesOut) {
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::atomic<int> calls{0};
  base::Notification quiet;
  {
    internal::LoopDeadline d(ioc, base::clock::RealClock::Get());
    d.OnQuiet([&] {
      calls++;
      quiet.Notify();
    });
    d.Arm(fds[0], 2s, 1ms);
    ASSERT_TRUE(quiet.WaitFor(60s));
    EXPECT_FALSE(d.fired());
    pollfd p{fds[1], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);  // the time-out shut the socket down
    char c;
    EXPECT_EQ(::recv(fds[1], &c, 1, 0), 0);
    EXPECT_TRUE(d.fired());
    EXPECT_EQ(calls.load(), 1);
  }
  work.reset();
  loop.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

// Idle kept-alive connections and ones that send half a header cost no
// thread each; the server still answers a new one.
TEST(LoopTest, IdleAndSlowConnectionsHoldNoThread) {
  TestServer ts([](ServerRequest&, ResponseWriter& w) { (void)w.Send(Text(200, "ok")); });
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  std::vector<std::unique_ptr<RawConn>> conns;
  // One request first, so the loops and a pool thread exist.
  conns.push_back(std::make_unique<RawConn>(ts.addr));
  conns.back()->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(conns.back()->Read().result_int(), 200);
  const size_t before = Threads();
  for (int i = 0; i < 300; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.addr));
    if (i % 2 == 0) {
      conns.back()->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_EQ(conns.back()->Read().result_int(), 200) << "connection " << i;
    } else {
      conns.back()->Write("GET /slow HTTP/1.1\r\nHo");  // never finished
    }
  }
  RawConn fresh(ts.addr);
  fresh.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(fresh.Read().result_int(), 200);
  // A few pool threads may have started for the answers; never one each.
  EXPECT_LT(Threads(), before + 40) << "threads grew with the connections";
}

// With every allowed handler thread busy and the queue full (the pool's
// queue and one a thread: the lines' bound), a request is answered 429
// with Retry-After at once; those taken are served once a thread frees.
TEST(LoopTest, FullPoolAnswers429AndServesWhatItTook) {
  Notification release;
  std::atomic<int> entered{0};
  HandlerPool pool;
  pool.bound.keep = pool.bound.max_threads = pool.bound.max_queue = 1;
  TestServer ts(WithHandlerPool(
      [&](ServerRequest&, ResponseWriter& w) {
        ++entered;
        EXPECT_TRUE(release.WaitFor(60s)) << "the test never released the handler";
        (void)w.Send(Text(200, "done"));
      },
      pool));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawConn a(ts.addr), b(ts.addr), c(ts.addr), d(ts.addr);
  a.Write("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (entered.load() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first handler never started";
    std::this_thread::sleep_for(1ms);
  }
  // Two of the next three wait, the other finds the queue full.
  std::vector<RawConn*> next = {&b, &c, &d};
  for (RawConn* conn : next) conn->Write("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  pollfd p[3] = {{b.fd(), POLLIN, 0}, {c.fd(), POLLIN, 0}, {d.fd(), POLLIN, 0}};
  ASSERT_GT(::poll(p, 3, 60000), 0) << "no request was answered while the pool was full";
  size_t refused = 0;
  while (refused < 3 && !(p[refused].revents & POLLIN)) ++refused;
  ASSERT_LT(refused, 3u);
  auto res = next[refused]->Read();
  EXPECT_EQ(res.result_int(), 429);
  EXPECT_EQ(res[bh::field::retry_after], "1");
  EXPECT_EQ(res.body(), "429 Too Many Requests: the server is busy, retry later\n");
  release.Notify();
  EXPECT_EQ(a.Read().body(), "done");
  for (size_t i = 0; i < 3; ++i) {
    if (i != refused) EXPECT_EQ(next[i]->Read().body(), "done") << i;
  }
}

}  // namespace
}  // namespace unicorv::base::http
