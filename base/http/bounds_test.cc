// Hostile requests: oversized headers and request lines, throwing handlers,
// bodies refused on their header, and the servers' body budget, over
// HTTP/1.1 (raw bytes) and HTTP/2 (curl and the REST client's transport).
// Each case ends with the server still answering.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/file.h"
#include "base/http/body.h"
#include "base/http/body_budget.h"
#include "base/http/bounded_parser.h"
#include "base/http/detach.h"
#include "base/http/h2_session.h"
#include "base/http/http.h"
#include "base/http/pool.h"
#include "base/http/redirect.h"
#include "base/http/test_util.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/testing/temp_dir.h"
#include "client/rest/http2_transport.h"

namespace unicorv::base::http {
namespace {

using testing::RawConn;
using testing::TestPki;
using testing::TestServer;
using testing::Text;

// "<path length> <body length>".
void Sizes(ServerRequest& r, ResponseWriter& w) {
  if (!ReadBody(r, w)) return;
  (void)w.Send(Text(200, std::to_string(r.path.size()) + " " + std::to_string(r.msg.body().size())));
}

// A field line ("Name: value") of exactly `bytes` bytes, without its CRLF.
std::string FieldLine(size_t bytes) { return "X-Pad: " + std::string(bytes - 7, 'a'); }

struct HeaderCase {
  const char* name;
  std::string head;  // the request's header lines after the request line, each ending in CRLF
  std::string target = "/";
  int status;
};

std::vector<HeaderCase> HeaderCases() {
  std::string many_small, too_many;
  for (int i = 0; i < 5000; ++i) many_small += "X-N" + std::to_string(i) + ": v\r\n";
  for (int i = 0; i < 1100; ++i) too_many += "X-N" + std::to_string(i) + ": " + std::string(1000, 'm') + "\r\n";
  return {
      {"a field of 64 KiB - 1", FieldLine(kMaxFieldBytes) + "\r\n", "/", 200},
      {"a field of 64 KiB", FieldLine(kMaxFieldBytes + 1) + "\r\n", "/", 431},
      {"a field of 64 KiB + 1", FieldLine(kMaxFieldBytes + 2) + "\r\n", "/", 431},
      {"a bearer token of 65,000 bytes",
       "Authorization: Bearer " + std::string(65000, 'A') + "\r\n", "/", 200},
      {"a bearer token of 70,000 bytes",
       "Authorization: Bearer " + std::string(70000, 'A') + "\r\n", "/", 431},
      {"a field name of 70,000 bytes", std::string(70000, 'n') + ": v\r\n", "/", 431},
      {"5,000 small fields", many_small, "/", 200},
      {"a header block past 1 MiB", too_many, "/", 431},
      {"a request line of 60 KiB", "", "/" + std::string(60 << 10, 'p'), 200},
      {"a request line past 1 MiB", "", "/" + std::string((1 << 20) + 10, 'p'), 431},
  };
}

TEST(BoundsTest, Http1OversizedHeadersGet431AndTheServerGoesOn) {
  TestServer ts(Sizes);
  ASSERT_TRUE(ts.error.ok());
  for (const auto& c : HeaderCases()) {
    SCOPED_TRACE(c.name);
    {
      RawConn conn(ts.addr);
      conn.Write("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n" + c.head + "\r\n");
      auto res = conn.Read();
      EXPECT_EQ(res.result_int(), c.status) << res.body();
      if (c.status == 200) EXPECT_EQ(res.body(), std::to_string(c.target.size()) + " 0");
      if (c.status != 200) EXPECT_TRUE(conn.ClosedByPeer());
    }
    RawConn next(ts.addr);
    next.Write("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(next.Read().result_int(), 200);
  }
}

// A redirect whose location is too long for a header field is answered 414,
// never a throw out of the field's set (the process would end).
TEST(BoundsTest, ARedirectTooLongForItsFieldIs414) {
  const size_t fits = kMaxFieldBytes - std::string_view("Location: ").size();
  struct Case {
    size_t bytes;
    int status;
  } cases[] = {{10, 302}, {fits, 302}, {fits + 1, 414}, {1 << 20, 414}};
  for (const Case& c : cases) {
    const std::string location = "/" + std::string(c.bytes - 1, 'a');
    Response res = RedirectTo(302, location);
    EXPECT_EQ(res.result_int(), c.status) << c.bytes;
    if (c.status == 302) {
      EXPECT_EQ(std::string(res[bh::field::location]), location) << c.bytes;
    } else {
      EXPECT_EQ(res.body(), "the request's URI is too long to redirect\n") << c.bytes;
      EXPECT_EQ(res.find(bh::field::location), res.end()) << c.bytes;
    }
  }
}

// The answer of the client side: the same limits, as an error, never a
// throw out of the parser.
TEST(BoundsTest, ClientRefusesAnAnswerFieldTooLargeToHold) {
  auto lfd = Listen("127.0.0.1:0");
  ASSERT_TRUE(lfd.ok());
  std::string addr = LocalAddress(*lfd);
  std::thread server([fd = *lfd] {
    for (size_t value : {size_t{100}, size_t{70000}}) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!::read(c, buf, sizeof(buf));
      std::string res = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Big: " + std::string(value, 'b') + "\r\n\r\nok";
      (void)!::write(c, res.data(), res.size());
      ::close(c);
    }
  });
  Client client;
  Request req{bh::verb::get, "/", 11};
  auto small = client.Do("http://" + addr + "/", req);
  ASSERT_TRUE(small.ok()) << small.status().ToString();
  EXPECT_EQ(small->body(), "ok");
  auto big = client.Do("http://" + addr + "/", req);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.status().code(), base::Code::kResourceExhausted) << big.status().ToString();
  server.join();
  ::close(*lfd);
}

TEST(BoundsTest, ThrowingHandlersGet500AndTheServerGoesOn) {
  TestServer ts([](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/std") throw std::runtime_error("handler bug");
    if (r.path == "/int") throw 42;
    if (r.path == "/length") {
      // What a handler copying a too long field into an answer meets.
      Response res = Text(200, "");
      res.set("X-Echo", std::string(70000, 'e'));
      (void)w.Send(std::move(res));
      return;
    }
    if (r.path == "/mid-stream") {
      (void)w.StartStream(200, {});
      (void)w.WriteChunk("partial");
      throw std::logic_error("late bug");
    }
    (void)w.Send(Text(200, "ok"));
  });
  ASSERT_TRUE(ts.error.ok());
  for (const char* path : {"/std", "/int", "/length"}) {
    SCOPED_TRACE(path);
    RawConn c(ts.addr);
    c.Write(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // Begun: the answer is cut, its last chunk never comes.
    RawConn c(ts.addr);
    c.Write("GET /mid-stream HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string all = c.ReadToEnd();
    EXPECT_NE(all.find("partial"), std::string::npos) << all;
    EXPECT_EQ(all.find("0\r\n\r\n"), std::string::npos) << all;
  }
  RawConn c(ts.addr);
  c.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "ok");
}

// Refuses requests without "Authorization: ok" on their header; reads the
// body of the others.
void Guarded(ServerRequest& r, ResponseWriter& w) {
  if (r.msg[bh::field::authorization] != "ok") {
    (void)w.Send(PlainError(401, "Unauthorized"));
    return;
  }
  Sizes(r, w);
}


TEST(BoundsTest, Http1BodyRefusedOnItsHeaderIsNeverRead) {
  TestServer ts(WithBodyPolicy(Guarded, {.defer = true}));
  ASSERT_TRUE(ts.error.ok());
  struct Case {
    const char* name;
    std::string head;  // sent alone: the body never follows
    int status;
    bool closes;
  } unauthenticated[] = {
      {"60 MB announced", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 60000000\r\n\r\n", 401, true},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 401, true},
      {"expecting 100-continue",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 60000000\r\nExpect: 100-continue\r\n\r\n", 401, true},
  };
  for (const auto& c : unauthenticated) {
    SCOPED_TRACE(c.name);
    RawConn conn(ts.addr);
    conn.Write(c.head);
    // The answer comes while the body is still to be sent: nothing waited for it.
    auto res = conn.Read();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  struct Ok {
    const char* name;
    std::string req;
    std::string body_answer;
  } authenticated[] = {
      {"sized", "POST / HTTP/1.1\r\nHost: h\r\nAuthorization: ok\r\nContent-Length: 5\r\n\r\nhello", "1 5"},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nAuthorization: ok\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "1 3"},
      {"no body", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: ok\r\n\r\n", "1 0"},
  };
  RawConn kept(ts.addr);
  for (const auto& c : authenticated) {
    SCOPED_TRACE(c.name);
    kept.Write(c.req);  // one kept-alive connection for all
    auto res = kept.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), c.body_answer);
  }
  // 100 Continue goes out once the handler asks for the body.
  RawConn cont(ts.addr);
  cont.Write("POST / HTTP/1.1\r\nHost: h\r\nAuthorization: ok\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(cont.Read().result_int(), 100);
  cont.Write("ok");
  EXPECT_EQ(cont.Read().body(), "1 2");
}

// A handler thread reading the body while the call's own thread answers
// (what the time-out filter does): the answer waits for the read instead of
// driving the connection from two threads, and goes out once it ends.
TEST(BoundsTest, AnAnswerWhileAnotherThreadReadsTheBodyWaitsForTheRead) {
  Notification reading;
  std::atomic<bool> read_ok{false};
  TestServer ts(WithBodyPolicy(
      [&](ServerRequest& r, ResponseWriter& w) {
        std::thread reader([&] {
          reading.Notify();
          read_ok = ReadBody(r, w);
        });
        reading.Wait();
        (void)w.Send(Text(504, "late"));
        reader.join();
      },
      {.defer = true}));
  ASSERT_TRUE(ts.error.ok());
  RawConn c(ts.addr);
  c.Write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  // Whichever took the connection first, the rest of the body lets both
  // finish; the answer is whole.
  c.Write("cd");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 504);
  EXPECT_EQ(res.body(), "late");
  c.Close();
  ts.server.reset();  // the handler and its reader are done
  EXPECT_TRUE(read_ok.load());
}

TEST(BoundsTest, BodiesPastTheServersBudgetGet429WithRetryAfter) {
  ServerOptions o;
  o.max_body_bytes = 1 << 20;
  Notification holding, release;
  TestServer ts(
      WithBodyPolicy([&](ServerRequest& r, ResponseWriter& w) {
        if (!ReadBody(r, w)) return;
        if (r.path == "/hold") {
          holding.Notify();
          release.Wait();
        }
        (void)w.Send(Text(200, std::to_string(r.msg.body().size())));
      }, {.defer = true, .max_bytes_in_flight = 1 << 20}),
      o);
  ASSERT_TRUE(ts.error.ok());
  const std::string body(1 << 20, 'b');
  auto post = [&](const std::string& path) {
    return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  RawConn first(ts.addr);
  first.Write(post("/hold"));
  holding.Wait();
  {
    // The whole budget is held by a handler: no room within the wait.
    RawConn second(ts.addr);
    second.Write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n");
    auto res = second.Read();
    EXPECT_EQ(res.result_int(), 429);
    EXPECT_EQ(res[bh::field::retry_after], "1");
  }
  release.Notify();
  EXPECT_EQ(first.Read().body(), std::to_string(body.size()));
  RawConn third(ts.addr);
  third.Write(post("/"));
  EXPECT_EQ(third.Read().body(), std::to_string(body.size()));
}

// Bodies the server's admission lets in are read on their connections'
// loops: with one handler thread, bodies still coming leave it free for
// other requests, and their handlers get them whole. An owner's body past
// its share is refused 429 with Retry-After at once; an owner at its share
// leaves the last place of the shared part to an owner with no body under
// way, and past that part one without the reserve is refused the same; an
// owner with the reserve gets in past one owner's share, until the whole
// is held. A body the admission leaves out is the handler's to read, as
// before.
TEST(BoundsTest, AdmittedBodiesAreReadOnTheLoopWithinTheirOwnersShares) {
  struct Asked {
    base::Mutex mu;
    base::CondVar cv;
    int n GUARDED_BY(mu) = 0;
    void Wait(int want) {
      base::MutexLock l(mu);
      cv.Wait(l, [&]() REQUIRES(mu) { return n >= want; });
    }
  } asked;
  HandlerPool one;
  one.bound.max_threads = 1;
  TestServer ts(WithHandlerPool(
      WithBodyPolicy(
          [](ServerRequest& r, ResponseWriter& w) {
            if (!ReadBody(r, w)) return;
            (void)w.Send(Text(200, std::string(r.msg["X-User"]) + ":" + r.msg.body()));
          },
          {.defer = true,
           .admit = [&asked](const ServerRequest& r) -> std::optional<AnswerOwner> {
             std::string user(r.msg["X-User"]);
             {
               base::MutexLock l(asked.mu);
               ++asked.n;
               asked.cv.NotifyAll();
             }
             if (user.empty()) return std::nullopt;
             return AnswerOwner{user, user == "admin"};
           },
           .max_bodies = 7,
           .max_bodies_per_owner = 2,
           .reserved_bodies = 3}),
      one));
  ASSERT_TRUE(ts.error.ok());
  auto post = [](const std::string& user) {
    return "POST / HTTP/1.1\r\nHost: h\r\nX-User: " + user + "\r\nContent-Length: 4\r\n\r\nab";
  };
  // Answered by the one handler thread, after the admissions asked before.
  auto get = [&ts] {
    RawConn c(ts.addr);
    c.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    return c.Read().result_int();
  };
  auto refused = [&ts, &post](const std::string& user) {
    RawConn c(ts.addr);
    c.Write(post(user));
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 429) << user;
    EXPECT_EQ(res[bh::field::retry_after], "1") << user;
  };
  int n = 0;
  RawConn alice1(ts.addr), alice2(ts.addr);
  alice1.Write(post("alice"));
  asked.Wait(++n);
  EXPECT_EQ(get(), 200);
  alice2.Write(post("alice"));
  asked.Wait(++n);
  EXPECT_EQ(get(), 200);
  refused("alice");  // her share
  ++n;
  RawConn dave(ts.addr);
  dave.Write(post("dave"));
  asked.Wait(++n);
  EXPECT_EQ(get(), 200);
  refused("dave");  // within his share, but the part's last place is kept
  ++n;
  RawConn bob(ts.addr);  // for an owner with no body under way
  bob.Write(post("bob"));
  asked.Wait(++n);
  EXPECT_EQ(get(), 200);
  refused("carol");  // the part without the reserve
  ++n;
  std::vector<std::unique_ptr<RawConn>> admin;
  for (int i = 0; i < 3; ++i) {
    admin.push_back(std::make_unique<RawConn>(ts.addr));
    admin.back()->Write(post("admin"));
    asked.Wait(++n);
    EXPECT_EQ(get(), 200);
  }
  refused("admin");  // the whole
  n += 1;
  // Left out: read by its handler.
  {
    RawConn c(ts.addr);
    c.Write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
    asked.Wait(++n);
    c.Write("cd");
    EXPECT_EQ(c.Read().body(), ":abcd");
  }
  alice1.Write("cd");
  EXPECT_EQ(alice1.Read().body(), "alice:abcd");
  for (auto* c : {&bob, &dave}) c->Write("cd");
  EXPECT_EQ(bob.Read().body(), "bob:abcd");
  EXPECT_EQ(dave.Read().body(), "dave:abcd");
  for (auto& c : admin) {
    c->Write("cd");
    EXPECT_EQ(c->Read().body(), "admin:abcd");
  }
  // Her place is back.
  RawConn alice3(ts.addr);
  alice3.Write(post("alice") + "cd");
  EXPECT_EQ(alice3.Read().body(), "alice:abcd");
}

// ---- HTTP/2

class H2BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
    dir_ = tmp_.path();
  }
  ServerOptions Options() {
    ServerOptions o;
    o.tls = pki.ServerFiles(false);
    o.http2 = true;
    return o;
  }
  // curl over HTTP/2 with the header lines in `head` (CRLF-separated) and
  // the URL sent from files; the status code, 0 when no answer came (what
  // curl said is in `curl_said`).
  int CurlStatus(const std::string& url, const std::string& head) {
    std::string file = dir_ + "/head", config = dir_ + "/config", said = dir_ + "/said";
    std::ofstream(file, std::ios::binary) << head;
    std::ofstream(config, std::ios::binary) << "url = \"" << url << "\"\n";
    std::string cmd = "curl -sS -o /dev/null -w '%{http_code}' --max-time 30 --http2 --cacert " + pki.ca.cert_file +
                      " -H @" + file + " -K " + config + " 2>" + said;
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[64];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    curl_said = base::ReadFile(said).value_or("");
    return std::atoi(out.c_str());
  }
  std::string curl_said;
  std::shared_ptr<client::rest::HTTPClient> Client() {
    TlsFiles f;
    f.trusted_ca_pem = *base::ReadFile(pki.ca.cert_file);
    return client::rest::NewTLSTransport({.tls = f});
  }

  TestPki pki;
  base::testing::TempDir tmp_{"h2-bounds"};
  std::string dir_;
};

// An nghttp2 client wired to an H2Session in memory. Unlike curl and the
// REST client's transport, it may send header blocks past 64 KiB.
class MemH2Client {
 public:
  explicit MemH2Client(internal::H2Session& server) : server_(server) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 8 << 20);
    nghttp2_session_client_new2(&c_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(c_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~MemH2Client() { nghttp2_session_del(c_); }

  // A GET with `fields` after the pseudo-header fields; its stream.
  int32_t Get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", path}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NO_INDEX});
    }
    return nghttp2_submit_request(c_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  }
  // A POST whose body never comes: its header goes, the stream stays open.
  int32_t PostWithoutBody(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "h"}, {":path", path}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NO_INDEX});
    }
    nghttp2_data_provider never;
    never.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*,
                             void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    return nghttp2_submit_request(c_, nullptr, nva.data(), nva.size(), &never, nullptr);
  }
  // A POST whose body comes as the test feeds it (Feed) and never ends.
  int32_t PostTrickle(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "h"}, {":path", path}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NO_INDEX});
    }
    nghttp2_data_provider fed;
    fed.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t*, nghttp2_data_source*,
                           void* user) -> ssize_t {
      std::string& bytes = static_cast<MemH2Client*>(user)->feed_[id];
      if (bytes.empty()) return NGHTTP2_ERR_DEFERRED;
      const size_t n = std::min(len, bytes.size());
      std::memcpy(buf, bytes.data(), n);
      bytes.erase(0, n);
      return static_cast<ssize_t>(n);
    };
    return nghttp2_submit_request(c_, nullptr, nva.data(), nva.size(), &fed, nullptr);
  }
  // Sends what the client has, runs what the server has ready with `h` (on
  // a writer that may detach), and takes one send of the server's.
  void Round(const Handler& h) {
    const uint8_t* data;
    for (ssize_t n; (n = nghttp2_session_mem_send(c_, &data)) > 0;) {
      if (!server_.Recv(data, static_cast<size_t>(n)).ok()) server_failed = true;
    }
    for (auto& r : server_.TakeReady()) r->Run(h, [] {});
    TakeOneSend();
  }
  void TakeOneSend() {
    std::string out;
    (void)server_.Send(out, 1 << 20);
    nghttp2_session_mem_recv(c_, reinterpret_cast<const uint8_t*>(out.data()), out.size());
  }
  void Reset(int32_t id) { nghttp2_submit_rst_stream(c_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  void Feed(int32_t id, std::string bytes) {
    feed_[id] += bytes;
    nghttp2_session_resume_data(c_, id);
  }
  // Moves bytes both ways, running the handlers the server has ready,
  // until neither side has more to say or the server's session failed.
  void Pump(const Handler& h) {
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      const uint8_t* data;
      for (ssize_t n; (n = nghttp2_session_mem_send(c_, &data)) > 0;) {
        moved = true;
        if (!server_.Recv(data, static_cast<size_t>(n)).ok()) server_failed = true;
      }
      for (auto& r : server_.TakeReady()) r->Run(h);
      std::string out;
      (void)server_.Send(out, 1 << 20);
      if (!out.empty()) {
        moved = true;
        nghttp2_session_mem_recv(c_, reinterpret_cast<const uint8_t*>(out.data()), out.size());
      }
      if (!moved) return;
    }
  }

  std::map<int32_t, int> status;  // by stream
  // Frames received by stream: H headers, D data, "." the stream's end.
  std::map<int32_t, std::string> frames;
  std::set<int32_t> reset;         // streams the server reset
  bool goaway = false, server_failed = false;

 private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      static_cast<MemH2Client*>(user)->status[f->hd.stream_id] =
          std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<MemH2Client*>(user);
    if (f->hd.stream_id != 0) {
      c->frames[f->hd.stream_id] += f->hd.type == NGHTTP2_HEADERS ? "H" : f->hd.type == NGHTTP2_DATA ? "D" : "?";
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c->frames[f->hd.stream_id] += ".";
    }
    if (f->hd.type == NGHTTP2_GOAWAY) c->goaway = true;
    if (f->hd.type == NGHTTP2_RST_STREAM) c->reset.insert(f->hd.stream_id);
    return 0;
  }

  internal::H2Session& server_;
  nghttp2_session* c_ = nullptr;
  std::map<int32_t, std::string> feed_;  // body bytes not sent yet, by stream
};

TEST(H2SessionBoundsTest, OversizedHeadersGet431OrEndTheSessionAndNothingThrows) {
  std::vector<std::pair<std::string, std::string>> many_small, too_many;
  for (int i = 0; i < 5000; ++i) many_small.emplace_back("x-n" + std::to_string(i), "v");
  for (int i = 0; i < 1100; ++i) too_many.emplace_back("x-n" + std::to_string(i), std::string(1000, 'm'));
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;  // 0: 431, or the session ends
  } cases[] = {
      {"a field of 64 KiB - 1", "/", {{"x-pad", std::string(kMaxFieldBytes - 7, 'a')}}, 200},
      {"a field of 64 KiB", "/", {{"x-pad", std::string(kMaxFieldBytes - 6, 'a')}}, 431},
      // Short enough for HPACK, too long for the message's fields.
      {"a value of 65,534 bytes", "/", {{"x", std::string(65534, 'a')}}, 431},
      {"a bearer token of 70,000 bytes", "/", {{"authorization", "Bearer " + std::string(70000, 'A')}}, 0},
      {"5,000 small fields", "/", many_small, 200},
      // Past nghttp2's count of CONTINUATION frames (a flood guard) the
      // session ends before the header's size is known.
      {"a header block past 1 MiB", "/", too_many, 0},
      {"a path of 60 KiB", "/" + std::string(60 << 10, 'p'), {}, 200},
      {"a path past 1 MiB", "/" + std::string((1 << 20) + 10, 'p'), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    internal::BodyBudget budget(o.max_body_bytes);
    internal::H2Session server(o, {}, base::clock::RealClock::Get(), budget, nullptr, false, [] {});
    MemH2Client client(server);
    int32_t id = client.Get(c.path, c.fields);
    ASSERT_GT(id, 0);
    client.Pump(Sizes);
    if (c.status != 0) {
      EXPECT_EQ(client.status[id], c.status);
      EXPECT_FALSE(client.goaway);
      // The session goes on: the next request on it is answered.
      int32_t next = client.Get("/next", {});
      client.Pump(Sizes);
      EXPECT_EQ(client.status[next], 200);
    } else {
      EXPECT_TRUE(client.status[id] == 431 || client.goaway || client.server_failed) << client.status[id];

    }
    server.EndAll();
  }
}

// One step of a deadline table: the server checks its deadlines now; the
// streams reset by then and the next deadline it reports (seconds after
// `t0`, -1: none) are as the step says.
void ExpectDeadlines(internal::H2Session& server, MemH2Client& client, base::clock::FakeClock& clock,
                     const std::map<std::string, int32_t>& ids, const std::set<std::string>& want_reset, int want_next,
                     std::chrono::steady_clock::time_point t0) {
  client.Pump(Sizes);
  const auto next = server.CheckDeadlines(clock.SteadyNow());
  client.Pump(Sizes);
  std::set<std::string> reset;
  for (const auto& [name, id] : ids) {
    if (client.reset.count(id)) reset.insert(name);
  }
  EXPECT_EQ(reset, want_reset);
  if (want_next < 0) {
    EXPECT_EQ(next, std::chrono::steady_clock::time_point::max());
  } else {
    EXPECT_EQ(next, t0 + std::chrono::seconds(want_next));
  }
}

// Requests whose bodies never come, arriving at different times on one
// connection, each reset when its own read time-out passes, and each step
// told the next one due, however many streams wait without a deadline.
TEST(H2SessionBoundsTest, EachStreamsReadTimeOutFiresOnTimeAmongOthers) {
  using std::chrono::seconds;
  ServerOptions o;
  o.read_timeout = seconds(10);
  internal::BodyBudget budget(o.max_body_bytes);
  base::clock::FakeClock clock;
  internal::H2Session server(o, {}, clock, budget, nullptr, false, [] {});
  MemH2Client client(server);
  const auto t0 = clock.SteadyNow();
  std::map<std::string, int32_t> ids;
  struct Step {
    int at;                 // seconds after the start
    const char* arrives;    // a request that starts now, or null
    std::set<std::string> reset;  // every stream reset by now
    int next;               // the next deadline, seconds after the start
  } steps[] = {
      {0, "a", {}, 10},
      {5, "b", {}, 10},
      {9, nullptr, {}, 10},
      {10, nullptr, {"a"}, 15},
      {12, "c", {"a"}, 15},
      {14, nullptr, {"a"}, 15},
      {15, nullptr, {"a", "b"}, 22},
      {22, nullptr, {"a", "b", "c"}, -1},
      // None was due: a newcomer's deadline is still seen.
      {30, "d", {"a", "b", "c"}, 40},
      {40, nullptr, {"a", "b", "c", "d"}, -1},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at);
    clock.Step(std::chrono::duration_cast<base::clock::Duration>(t0 + seconds(st.at) - clock.SteadyNow()));
    if (st.arrives) ids[st.arrives] = client.PostWithoutBody(std::string("/") + st.arrives);
    ExpectDeadlines(server, client, clock, ids, st.reset, st.next, t0);
  }
  server.EndAll();
}

// The wait for a request's next bytes, stream by stream: bytes that come
// start it again, a stream that stalls is reset long before the request's
// own limit, and the others go on.
TEST(H2SessionBoundsTest, EachStreamsWaitForItsNextBytesStartsAgainWithEachFrame) {
  using std::chrono::seconds;
  ServerOptions o;
  o.read_timeout = seconds(60);
  o.per_read_timeout = seconds(5);
  internal::BodyBudget budget(o.max_body_bytes);
  base::clock::FakeClock clock;
  internal::H2Session server(o, {}, clock, budget, nullptr, false, [] {});
  MemH2Client client(server);
  const auto t0 = clock.SteadyNow();
  std::map<std::string, int32_t> ids;
  struct Step {
    int at;                       // seconds after the start
    const char* arrives;          // a request that starts now, or null
    const char* fed;              // a request that gets more body bytes now, or null
    std::set<std::string> reset;  // every stream reset by now
    int next;                     // the next deadline, seconds after the start
  } steps[] = {
      {0, "a", nullptr, {}, 5},
      {0, "b", nullptr, {}, 5},
      {3, nullptr, "a", {}, 5},
      {5, nullptr, nullptr, {"b"}, 8},
      // The deadline moved later: the step already due looks again.
      {7, nullptr, "a", {"b"}, 8},
      {8, nullptr, nullptr, {"b"}, 12},
      {11, nullptr, nullptr, {"b"}, 12},
      {12, nullptr, nullptr, {"a", "b"}, -1},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at);
    clock.Step(std::chrono::duration_cast<base::clock::Duration>(t0 + seconds(st.at) - clock.SteadyNow()));
    if (st.arrives) ids[st.arrives] = client.PostTrickle(std::string("/") + st.arrives);
    if (st.fed) client.Feed(ids[st.fed], "xyz");
    ExpectDeadlines(server, client, clock, ids, st.reset, st.next, t0);
  }
  EXPECT_FALSE(client.goaway);
  server.EndAll();
}

// A body the server's admission let in is read before its handler within
// the admission's own limit, however long the server's read time-out: its
// stream is reset then, and the connection goes on.
TEST(H2SessionBoundsTest, AnAdmittedBodyHasTheAdmissionsOwnDeadline) {
  using std::chrono::seconds;
  ServerOptions o;
  o.read_timeout = seconds(60);
  internal::BodyBudget budget(o.max_body_bytes);
  internal::BodyAdmission admission([](const ServerRequest&) -> std::optional<AnswerOwner> { return AnswerOwner{"u"}; },
                                    8, 8, 0, std::chrono::milliseconds(3000));
  base::clock::FakeClock clock;
  internal::H2Session server(o, {}, clock, budget, nullptr, true, [] {}, nullptr, &admission);
  MemH2Client client(server);
  const auto t0 = clock.SteadyNow();
  std::map<std::string, int32_t> ids;
  ids["a"] = client.PostTrickle("/a");
  client.Feed(ids["a"], "ab");
  ExpectDeadlines(server, client, clock, ids, {}, 3, t0);
  clock.Step(seconds(2));
  ids["b"] = client.PostTrickle("/b");
  ExpectDeadlines(server, client, clock, ids, {}, 3, t0);
  clock.Step(seconds(1));
  ExpectDeadlines(server, client, clock, ids, {"a"}, 5, t0);
  clock.Step(seconds(2));
  ExpectDeadlines(server, client, clock, ids, {"a", "b"}, -1, t0);
  EXPECT_FALSE(client.goaway);
  server.EndAll();
}

// gRPC calls on a server that hands requests on before their bodies: a
// call reaches its handler only once its first message is whole (or its
// body ended), a message that does not come whole in time (the first one
// counted from the header) resets its stream, and one client certificate's
// streams over all its connections are bounded, a reset one giving its
// place back.
TEST(H2SessionBoundsTest, GrpcCallsWaitForTheirFirstMessageWithoutAHandlerAndEachMessageHasADeadline) {
  using std::chrono::seconds;
  ServerOptions o;
  o.grpc_message_timeout = seconds(5);
  internal::BodyBudget budget(o.max_body_bytes);
  base::clock::FakeClock clock;
  auto shares = std::make_shared<PerKey>(2);
  ConnInfo info;
  info.peer_cert_verified = true;
  info.peer_cert_chain = {"leaf"};
  internal::H2Session server(o, info, clock, budget, nullptr, true, [] {}, shares);
  internal::H2Session other(o, info, clock, budget, nullptr, true, [] {}, shares);
  MemH2Client client(server), second(other);
  std::set<std::string> handled;
  const Handler h = [&](ServerRequest& r, ResponseWriter& w) {
    handled.insert(r.path);
    (void)w.Send(Text(200, "ok"));
  };
  const auto t0 = clock.SteadyNow();
  const std::vector<std::pair<std::string, std::string>> grpc = {{"content-type", "application/grpc"}};
  const int32_t whole = client.PostTrickle("/whole", grpc);
  client.Feed(whole, std::string("\0\0\0\0\2ab", 7));
  client.Pump(h);
  EXPECT_EQ(client.status[whole], 200);
  std::map<std::string, int32_t> ids;
  ids["header only"] = client.PostTrickle("/header-only", grpc);
  ids["part of a message"] = client.PostTrickle("/part", grpc);
  client.Feed(ids["part of a message"], std::string("\0\0\0\0\5ab", 7));
  client.Pump(h);
  EXPECT_EQ(handled, std::set<std::string>{"/whole"});
  // The certificate holds its two places: a third stream, on another
  // connection, is refused at once.
  const int32_t refused = second.PostTrickle("/third", grpc);
  second.Pump(h);
  EXPECT_EQ(second.reset.count(refused), 1u);
  EXPECT_EQ(shares->Count("leaf"), 2u);
  clock.Step(std::chrono::duration_cast<base::clock::Duration>(seconds(3)));
  // More of the message does not move its deadline, nor does the first
  // byte of one whose header came at the start.
  client.Feed(ids["part of a message"], "c");
  client.Feed(ids["header only"], std::string("\0\0\0", 3));
  ExpectDeadlines(server, client, clock, ids, {}, 5, t0);
  clock.Step(std::chrono::duration_cast<base::clock::Duration>(seconds(2)));
  ExpectDeadlines(server, client, clock, ids, {"header only", "part of a message"}, -1, t0);
  EXPECT_EQ(handled, std::set<std::string>{"/whole"});
  EXPECT_EQ(shares->Count("leaf"), 0u);
  // Places given back, the certificate opens streams again.
  const int32_t again = second.PostTrickle("/again", grpc);
  second.Feed(again, std::string("\0\0\0\0\0", 5));
  second.Pump(h);
  EXPECT_EQ(second.status[again], 200);
  EXPECT_FALSE(client.goaway || second.goaway);
  server.EndAll();
  other.EndAll();
}

// A handler that streams its body and answers before the body has come (a
// refusal on its headers): a short rest of declared length is let in and
// dropped, since some clients take a reset while they send as a failure and
// lose the answer; an unbounded or long rest is reset after the answer.
TEST(H2SessionBoundsTest, AStreamedBodyAnsweredEarlyIsDrainedWhenShortAndResetOtherwise) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool reset;
  } cases[] = {
      {"8 bytes declared", {{"content-length", "8"}}, false},
      {"no length declared", {}, true},
      {"2 MiB declared", {{"content-length", std::to_string(2 << 20)}}, true},
  };
  const Handler early = [](ServerRequest& r, ResponseWriter& w) {
    ASSERT_TRUE(StreamBody(r));
    ASSERT_TRUE(w.StartStream(200, {}).ok());
    bh::fields t;
    t.set("x-outcome", "refused");
    (void)SetTrailers(w, std::move(t));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    internal::BodyBudget budget(o.max_body_bytes);
    internal::H2Session server(o, {}, base::clock::RealClock::Get(), budget, nullptr, true, [] {});
    MemH2Client client(server);
    const int32_t id = client.PostTrickle("/", c.fields);
    ASSERT_GT(id, 0);
    client.Pump(early);
    EXPECT_EQ(client.status[id], 200);
    client.Feed(id, "12345678");
    client.Pump(early);
    EXPECT_EQ(client.reset.count(id) == 1, c.reset);
    EXPECT_FALSE(client.goaway);
    server.EndAll();
  }
}

// A held head (HoldHead) leaves with the answer's first bytes or its end,
// in the same send: nothing of the answer goes before. Without it the head
// goes at once; a stream reset while its head is held sends nothing more.
TEST(H2SessionBoundsTest, AHeldHeadLeavesWithTheAnswersFirstBytesOrItsEnd) {
  struct Case {
    const char* name;
    bool hold;
    bool write;       // a message before the end
    bool reset;       // the client resets the stream before the answer
    const char* before;  // frames the client has before the answer is written
    const char* after;   // and after one send of the server's
  } cases[] = {
      {"held, then a message and trailers", true, true, false, "", "HDH."},
      {"held, then trailers alone", true, false, false, "", "HH."},
      {"not held", false, true, false, "H", "HDH."},
      {"held, reset by the client", true, true, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    internal::BodyBudget budget(o.max_body_bytes);
    internal::H2Session server(o, {}, base::clock::RealClock::Get(), budget, nullptr, true, [] {});
    MemH2Client client(server);
    std::shared_ptr<DetachedStream> stream;
    const Handler h = [&](ServerRequest&, ResponseWriter& w) {
      if (c.hold) HoldHead(w);
      ASSERT_TRUE(w.StartStream(200, {}).ok());
      stream = DetachStream(w);
    };
    const int32_t id = client.Get("/", {});
    for (int i = 0; i < 4 && !stream; ++i) client.Round(h);
    ASSERT_TRUE(stream);
    client.TakeOneSend();
    EXPECT_EQ(client.frames[id], c.before);
    if (c.reset) {
      client.Reset(id);
      client.Round(h);
    }
    if (c.write) (void)stream->Write("abc");
    stream->FinishWithTrailers({{"x-end", "1"}});
    client.TakeOneSend();
    EXPECT_EQ(client.frames[id], c.after);
    EXPECT_EQ(client.status.count(id), c.reset ? 0u : 1u);
    EXPECT_FALSE(client.goaway || client.server_failed);
    stream.reset();
    server.EndAll();
  }
}

TEST_F(H2BoundsTest, ThrowingHandlerGets500) {
  TestServer ts(
      [](ServerRequest& r, ResponseWriter& w) {
        if (r.path == "/int") throw 42;
        if (r.path == "/std") throw std::runtime_error("handler bug");
        (void)w.Send(Text(200, "ok"));
      },
      Options());
  ASSERT_TRUE(ts.error.ok());
  EXPECT_EQ(CurlStatus(ts.Url("/int", true), ""), 500);
  EXPECT_EQ(CurlStatus(ts.Url("/std", true), ""), 500);
  EXPECT_EQ(CurlStatus(ts.Url("/", true), ""), 200);
}

// Refused bodies are reset, not read, and give their flow-control window
// back: many of them on one connection, far past its window, leave it
// serving.
TEST_F(H2BoundsTest, BodyRefusedOnItsHeaderIsNotReadAndTheConnectionGoesOn) {
  std::atomic<size_t> read_bytes{0};
  TestServer ts(
      WithBodyPolicy([&](ServerRequest& r, ResponseWriter& w) {
        if (r.msg[bh::field::authorization] != "ok") {
          (void)w.Send(PlainError(401, "Unauthorized"));
          return;
        }
        if (!ReadBody(r, w)) return;
        read_bytes += r.msg.body().size();
        (void)w.Send(Text(200, std::to_string(r.msg.body().size())));
      }, {.defer = true}),
      Options());
  ASSERT_TRUE(ts.error.ok());
  auto c = Client();
  auto big = std::make_shared<const std::string>(8 << 20, 'b');
  for (int i = 0; i < 4; ++i) {
    auto res = c->Do({.method = "POST", .url = ts.Url("/", true), .body = big});
    ASSERT_TRUE(res.ok()) << res.status().ToString();
    EXPECT_EQ(res->status, 401);
    (void)client::rest::ReadAll(*res->body);
  }
  EXPECT_EQ(read_bytes.load(), 0u);
  client::rest::HTTPRequest ok{.method = "POST", .url = ts.Url("/", true), .body = big};
  ok.header.Set("Authorization", "ok");
  auto res = c->Do(ok);
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(client::rest::ReadAll(*res->body).value_or(""), std::to_string(big->size()));
}

}  // namespace
}  // namespace unicorv::base::http
