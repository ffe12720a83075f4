// Accepting on the event loops: the Serve and StartServing forms, their
// results, the back-off when out of descriptors, and a stop that meets a
// handshake or a request under way.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/http/test_util.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"

// Present only in builds with the undefined-behaviour sanitizer's type checks.
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) __attribute__((weak));

namespace unicorv::base::http {
namespace {

using testing::RawConn;
using testing::TestPki;
using testing::TestServer;

void Hello(ServerRequest& r, ResponseWriter& w) {
  Response res{bh::status::ok, 11};
  res.body() = "hello " + r.path;
  (void)w.Send(std::move(res));
}

Request Get(const std::string& path) { return Request{bh::verb::get, path, 11}; }

// Connections in a listener's queue, not yet accepted.
int Queued(int lfd) {
  tcp_info ti{};
  socklen_t len = sizeof(ti);
  if (::getsockopt(lfd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return -1;
  return static_cast<int>(ti.tcpi_unacked);
}

// Waits (up to a minute) until the listener's queue is empty: the server
// took every connection made so far.
bool AllAccepted(int lfd) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (Queued(lfd) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What StartServing's end reported, once.
struct Ended {
  base::Mutex mu;
  base::CondVar cv;
  int calls GUARDED_BY(mu) = 0;
  base::Status st GUARDED_BY(mu);
  std::function<void(base::Status)> Fn() {
    return [this](base::Status s) {
      base::MutexLock l(mu);
      ++calls;
      st = std::move(s);
      cv.NotifyAll();
    };
  }
  base::Status Wait() {
    base::MutexLock l(mu);
    cv.Wait(l, [&]() REQUIRES(mu) { return calls > 0; });
    return st;
  }
  int Calls() {
    base::MutexLock l(mu);
    return calls;
  }
};

TEST(AcceptTest, StartServingServesSeveralListenersUntilTheStop) {
  auto s = Server::New(Hello);
  ASSERT_TRUE(s.ok());
  auto a = Listen("127.0.0.1:0"), b = Listen("127.0.0.1:0");
  ASSERT_TRUE(a.ok() && b.ok());
  Ended ea, eb;
  ASSERT_TRUE((*s)->StartServing(*a, ea.Fn()).ok());
  ASSERT_TRUE((*s)->StartServing(*b, eb.Fn()).ok());
  Client client;
  for (int lfd : {*a, *b}) {
    for (int i = 0; i < 3; ++i) {
      auto res = client.Do("http://" + LocalAddress(lfd) + "/x", Get("/x"));
      ASSERT_TRUE(res.ok()) << res.status().ToString();
      EXPECT_EQ(res->body(), "hello /x");
    }
  }
  // Many at once, each on a connection of its own, past one accept batch.
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 100; ++i) conns.push_back(std::make_unique<RawConn>(LocalAddress(*a)));
  for (auto& c : conns) c->Write("GET /many HTTP/1.1\r\nHost: h\r\n\r\n");
  for (auto& c : conns) EXPECT_EQ(c->Read().body(), "hello /many");
  conns.clear();
  EXPECT_EQ(ea.Calls(), 0);
  // The stop waits for each listener's end, which it reports once, OK.
  EXPECT_TRUE((*s)->Stop().ok());
  EXPECT_EQ(ea.Calls(), 1);
  EXPECT_EQ(eb.Calls(), 1);
  EXPECT_TRUE(ea.Wait().ok());
  EXPECT_TRUE(eb.Wait().ok());
  // The listeners are the caller's, still open; nothing takes their
  // connections any more.
  EXPECT_GE(::fcntl(*a, F_GETFD), 0);
  RawConn late(LocalAddress(*a));
  late.Write("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  pollfd p{late.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);
  // Once stopping, both forms end at once with OK.
  Ended after;
  EXPECT_TRUE((*s)->StartServing(*a, after.Fn()).ok());
  EXPECT_EQ(after.Calls(), 1);
  EXPECT_TRUE(after.Wait().ok());
  EXPECT_TRUE((*s)->Serve(*a).ok());
  ::close(*a);
  ::close(*b);
}

// A Serving owns its listener: a stop of its token ends the accepts, and
// dropping it waits for the server and closes the listener.
TEST(AcceptTest, ServingStopsWithItsTokenAndClosesItsListener) {
  auto s = Server::New(Hello);
  ASSERT_TRUE(s.ok());
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::stop_source stop;
  Ended ended;
  auto serving = Serving::Start(std::move(*s), *l, ended.Fn(), stop.get_token());
  ASSERT_TRUE(serving.ok()) << serving.status().ToString();
  Client client;
  auto res = client.Do("http://" + LocalAddress(*l) + "/s", Get("/s"));
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->body(), "hello /s");
  stop.request_stop();
  EXPECT_TRUE(ended.Wait().ok());
  EXPECT_TRUE((*serving)->server().StopRequested());
  struct stat before{}, after{};
  ASSERT_EQ(::fstat(*l, &before), 0);  // open until the serving goes
  serving->reset();
  // Closed: the number names nothing, or something else by now.
  EXPECT_TRUE(::fstat(*l, &after) != 0 || after.st_ino != before.st_ino);
}

// Serve blocks until its end: OK after a stop from elsewhere, the failure
// when the socket cannot accept.
TEST(AcceptTest, ServeAnswersTheStopOrTheFailure) {
  struct Case {
    const char* name;
    bool listening;
    bool ok;
  } cases[] = {{"stopped", true, true}, {"not listening", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Server::New(Hello);
    ASSERT_TRUE(s.ok());
    int fd;
    if (c.listening) {
      auto l = Listen("127.0.0.1:0");
      ASSERT_TRUE(l.ok());
      fd = *l;
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
    }
    base::Status st = base::Internal("not returned");
    base::Notification returned;
    std::thread serving([&] {
      st = (*s)->Serve(fd);
      returned.Notify();
    });
    if (c.listening) {
      Client client;
      auto res = client.Do("http://" + LocalAddress(fd) + "/", Get("/"));
      ASSERT_TRUE(res.ok()) << res.status().ToString();
      EXPECT_FALSE(returned.HasBeenNotified());
      (*s)->RequestStop();
    }
    serving.join();
    EXPECT_EQ(st.ok(), c.ok) << st.ToString();
    // A failed listener leaves the server serving its other listeners.
    if (!c.ok) {
      auto l = Listen("127.0.0.1:0");
      ASSERT_TRUE(l.ok());
      ASSERT_TRUE((*s)->StartServing(*l).ok());
      Client client;
      EXPECT_TRUE(client.Do("http://" + LocalAddress(*l) + "/", Get("/")).ok());
      EXPECT_TRUE((*s)->Stop().ok());
      ::close(*l);
    }
    ::close(fd);
  }
}

// The process's open descriptors, and their highest number.
std::pair<int, int> OpenDescriptors() {
  int count = 0, top = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++count;
      top = std::max(top, std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return {count, top};
}

// Waits (up to a minute) until the process holds at most `n` descriptors:
// the server closed its side of the connections the test ended.
bool DescriptorsBackTo(int n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (OpenDescriptors().first > n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Holds the process at its descriptor limit: every new descriptor fails
// with EMFILE until Release (or FreeOne, for one).
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int top = OpenDescriptors().second;
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(top + 1);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::dup(0);
      if (fd < 0) break;
      fill_.push_back(fd);
    }
  }
  ~OutOfDescriptors() { Release(); }
  void FreeOne() {
    ::close(fill_.back());
    fill_.pop_back();
  }
  void Release() {
    for (int fd : fill_) ::close(fd);
    fill_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fill_;
};

// Out of descriptors the accepts wait and try again instead of ending; a
// stop ends the wait.
TEST(AcceptTest, OutOfDescriptorsBacksOffAndServesOnceThereAreSome) {
  // The undefined-behaviour sanitizer probes each dynamic type it has not yet
  // seen through a pipe, and ends the process when it cannot open one; the
  // type a loop meets first while no descriptor is left depends on timing.
  if (&__ubsan_handle_dynamic_type_cache_miss != nullptr) {
    GTEST_SKIP() << "type probes need descriptors under this sanitizer";
  }
  auto s = Server::New(Hello);
  ASSERT_TRUE(s.ok());
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  Ended ended;
  ASSERT_TRUE((*s)->StartServing(*l, ended.Fn()).ok());
  const int before = OpenDescriptors().first;
  {
    Client warm;  // the loops' threads exist before the limit
    ASSERT_TRUE(warm.Do("http://" + LocalAddress(*l) + "/", Get("/")).ok());
  }
  ASSERT_TRUE(AllAccepted(*l));
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof(addr);
  ASSERT_EQ(::getsockname(*l, reinterpret_cast<sockaddr*>(&addr), &addr_len), 0);
  for (bool stop_while_out : {false, true}) {
    SCOPED_TRACE(stop_while_out ? "stopped while out" : "descriptors come back");
    // A descriptor the server frees after the limit would let it accept.
    ASSERT_TRUE(DescriptorsBackTo(before));
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made before the limit
    ASSERT_GE(c, 0);
    OutOfDescriptors out;
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), addr_len), 0);
    const std::string req = "GET /late HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(c, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // Unanswered while no descriptor is left.
    pollfd p{c, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0);
    EXPECT_EQ(ended.Calls(), 0);
    if (stop_while_out) {
      EXPECT_TRUE((*s)->Stop().ok());
      EXPECT_EQ(ended.Calls(), 1);
      EXPECT_TRUE(ended.Wait().ok());
    } else {
      out.Release();
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::recv(c, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<size_t>(n));
      EXPECT_NE(got.find("hello /late"), std::string::npos) << got;
    }
    out.Release();
    ::close(c);
  }
  ::close(*l);
}

// A descriptor freed while the process is out of them lets one connection
// in: it is served on whichever loop it is given, one no connection used
// before included, and the listener goes on accepting.
TEST(AcceptTest, AConnectionTakenWhileOutOfDescriptorsIsServed) {
  if (&__ubsan_handle_dynamic_type_cache_miss != nullptr) {
    GTEST_SKIP() << "type probes need descriptors under this sanitizer";
  }
  auto s = Server::New(Hello);
  ASSERT_TRUE(s.ok());
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE((*s)->StartServing(*l).ok());
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof(addr);
  ASSERT_EQ(::getsockname(*l, reinterpret_cast<sockaddr*>(&addr), &addr_len), 0);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  {
    OutOfDescriptors out;
    out.FreeOne();
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), addr_len), 0);
    const std::string req = "GET /late HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(c, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "no answer: " << got;
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(got.find("hello /late"), std::string::npos) << got;
  }
  ::close(c);
  Client client;
  EXPECT_TRUE(client.Do("http://" + LocalAddress(*l) + "/", Get("/again")).ok());
  EXPECT_TRUE((*s)->Stop().ok());
  ::close(*l);
}

// Whether the server closed `c` (end of stream or reset) within `ms`.
bool Closed(RawConn& c, int ms) {
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char b;
  return ::recv(c.fd(), &b, 1, MSG_DONTWAIT) <= 0;
}

// Waits (up to 30 s) until the server closed all but `left` of `held`,
// dropping those it closed.
bool CutUntil(std::vector<std::unique_ptr<RawConn>>& held, size_t left) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (held.size() > left) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::vector<pollfd> fds;
    for (auto& c : held) fds.push_back({c->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) < 0) return false;
    std::erase_if(held, [](const auto& c) { return Closed(*c, 0); });
  }
  return true;
}

// On a server bound to two connections (of a kind): five that wait, every
// other one with half a header, see three cut, the longest waiters; a
// client dialling after them, the newest, is served and cuts one more.
void ExpectTheOldestCutForANewcomer(TestServer& ts) {
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<RawConn>(ts.addr));
    if (i % 2 == 1) held.back()->Write("GET /half HTTP/1.1\r\nHost: h\r\n");
  }
  // Once three are gone every one left has its place, and the client is the
  // newest (the loops accept in parallel).
  ASSERT_TRUE(CutUntil(held, 2));
  Client client;  // kept, with its connection
  auto res = client.Do(ts.Url("/late"), Get("/late"));
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->body(), "hello /late");
  EXPECT_TRUE(CutUntil(held, 1)) << "the client's connection took no place";
}

// A server of at most two connections ends the ones open longest as more
// come, whether they wait for a request or sent half of one, and a client
// dialling after them is served.
TEST(AcceptTest, ConnectionsPastTheBoundEndTheOldest) {
  ServerOptions o;
  o.max_conns = 2;
  TestServer ts(Hello, o);
  ASSERT_TRUE(ts.error.ok());
  ExpectTheOldestCutForANewcomer(ts);
}

// A bound on connections waiting for a request ends the idle ones that
// waited longest, a half-sent header's too, and never one whose answer
// goes on; a client dialling after them is served.
TEST(AcceptTest, WaitingConnectionsPastTheBoundEndTheOldestAndSparesAnswers) {
  base::Notification release;
  ServerOptions o;
  o.max_waiting_conns = 2;
  TestServer ts(
      [&](ServerRequest& r, ResponseWriter& w) {
        if (r.path != "/stream") return Hello(r, w);
        if (!w.StartStream(200, {}).ok()) return;
        (void)w.WriteChunk("first");
        release.Wait();
      },
      o);
  ASSERT_TRUE(ts.error.ok());
  // The handler ends before the server, however the test ends.
  struct Releaser {
    base::Notification& n;
    ~Releaser() { n.Notify(); }
  } releaser{release};
  RawConn stream(ts.addr);
  stream.Write("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  while (got.find("first") == std::string::npos) {
    std::string more = stream.ReadSome();
    ASSERT_FALSE(more.empty()) << got;
    got += more;
  }
  ExpectTheOldestCutForANewcomer(ts);
  EXPECT_FALSE(Closed(stream, 0)) << "the stream was ended";
}

// A stop ends a connection still in its TLS handshake and one whose
// handler runs, and waits for both.
TEST(AcceptTest, StopEndsAHandshakeAndARequestUnderWay) {
  TestPki pki;
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  o.handshake_timeout = std::chrono::hours(1);
  base::Notification entered;
  std::atomic<bool> saw_gone{false};
  auto s = Server::New(
      [&](ServerRequest& r, ResponseWriter& w) {
        entered.Notify();
        base::Notification gone;
        std::stop_callback cb(r.gone, [&] { gone.Notify(); });
        gone.Wait();
        saw_gone = true;
        (void)w.Send(PlainError(503, "stopping"));
      },
      o);
  ASSERT_TRUE(s.ok());
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE((*s)->StartServing(*l).ok());
  std::thread request([&] {
    ClientOptions co;
    co.tls = pki.ClientFiles(nullptr);
    Client client(co);
    (void)client.Do("https://" + LocalAddress(*l) + "/", Get("/"));
  });
  entered.Wait();
  RawConn half(LocalAddress(*l));
  half.Write(std::string("\x16\x03\x01", 3));  // a handshake begun, never finished
  ASSERT_TRUE(AllAccepted(*l));
  EXPECT_TRUE((*s)->Stop().ok());
  EXPECT_TRUE(saw_gone);
  EXPECT_TRUE(half.ClosedByPeer());
  request.join();
  ::close(*l);
}

}  // namespace
}  // namespace unicorv::base::http
