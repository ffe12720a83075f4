/*
 * Drives the server with real HTTPS requests, walks the page helper over small lists, and has the
 * pump finish a long fake sleep.
 */
#include "pkg/cloudprovider/fakecloud/server.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::cloudprovider::fakecloud {
namespace {

namespace bh = base::http::bh;

TEST(FakeCloudServer, ServesHttpsInjectsFaultsAndLogs) {
  // Declared before srv and so destroyed after it, as Start requires of its pki.
  auto pki = Pki::New();
  ASSERT_TRUE(pki.ok()) << pki.status().message();
  auto srv = Server::Start(**pki, [](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    (void)w.Send(Json(200, "{\"path\":\"" + r.path + "\"}"));
  });
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  base::http::ClientOptions o;
  base::http::TlsFiles tls;
  tls.trusted_ca_file = (*pki)->ca_file;
  o.tls = tls;
  base::http::Client client(o);
  (*srv)->Inject({"GET", "/busy", 429, "{}", 2});
  // The fault covers two requests, so the third reaches the handler.
  for (int want : {429, 429, 200}) {
    auto res = client.Do((*srv)->Url() + "/busy/x", base::http::Request{bh::verb::get, "/", 11});
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_EQ(res->result_int(), want);
  }
  // Requests answered by a fault are logged too, hence three and not one.
  EXPECT_EQ((*srv)->Count("GET", "/busy"), 3u);
  EXPECT_EQ((*srv)->Count("POST", "/busy"), 0u);
  // A client that does not trust the test's CA is refused.
  base::http::Client stranger;
  EXPECT_FALSE(stranger.Do((*srv)->Url() + "/", base::http::Request{bh::verb::get, "/", 11}).ok());
}

TEST(FakeCloudServer, PagesCoverEveryItemOnce) {
  struct Case {
    size_t total, size;
    std::vector<size_t> begins;
  };
  // An empty list still has one page, at 0. Four items in twos end without an empty third page,
  // and size 0 moves one item at a time.
  for (const Case& c : {Case{0, 2, {0}}, Case{5, 2, {0, 2, 4}}, Case{4, 2, {0, 2}}, Case{3, 0, {0, 1, 2}}}) {
    std::string token;
    std::vector<size_t> begins;
    size_t seen = 0;
    do {
      PageSpan p = Page(c.total, token, c.size);
      begins.push_back(p.begin);
      seen += p.end - p.begin;
      token = p.next;
    } while (!token.empty());
    EXPECT_EQ(begins, c.begins) << c.total << "/" << c.size;
    EXPECT_EQ(seen, c.total);
  }
}

TEST(FakeCloudServer, ClockPumpEndsWaits) {
  base::clock::FakeClock clock;
  ClockPump pump(clock, std::chrono::seconds(1));
  auto start = clock.Now();
  // The hour needs at least 3600 steps of one second from the pump's thread, without an hour of
  // real waiting.
  EXPECT_TRUE(clock.Sleep(std::chrono::hours(1)));
  EXPECT_GE(clock.Since(start), std::chrono::hours(1));
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::fakecloud
