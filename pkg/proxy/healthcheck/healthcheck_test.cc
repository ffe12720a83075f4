#include "pkg/proxy/healthcheck/healthcheck.h"

#include <gtest/gtest.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/testing/held_port.h"
#include "base/testing/log_capture.h"

namespace unicorv::pkg::proxy::healthcheck {
namespace {

using namespace std::chrono_literals;

// The checks listen on every address: their ports are held on every address.
constexpr auto kEveryAddress = base::testing::HeldPort::Scope::kEveryAddress;

TEST(HealthzTest, UnhealthyUntilTheFirstSyncThenWithinTheTimeout) {
  base::clock::FakeClock clk;
  HealthzServer hs("127.0.0.1:0", 60s, clk);
  auto [before, body] = hs.Answer();
  EXPECT_EQ(before, 503);
  EXPECT_EQ(body.rfind("{\"lastUpdated\": \"0001-01-01 00:00:00 +0000 UTC\",\"currentTime\": \"", 0), 0u) << body;
  hs.UpdateTimestamp();
  EXPECT_EQ(hs.Answer().first, 200);
  clk.Step(60s);
  EXPECT_EQ(hs.Answer().first, 200);
  clk.Step(1s);
  EXPECT_EQ(hs.Answer().first, 503);
}

TEST(HealthzTest, ServesOnItsAddressAndAnUnusableAddressIsOnlyLogged) {
  HealthzServer bad("0", 60s);
  bad.Run();  // "0" has no port: logged, nothing served
  EXPECT_TRUE(bad.BoundAddress().empty());
  HealthzServer hs("127.0.0.1:0", 60s);
  hs.Run();
  ASSERT_FALSE(hs.BoundAddress().empty());
  hs.UpdateTimestamp();
  base::http::Client c;
  auto res = c.Do("http://" + hs.BoundAddress() + "/healthz", base::http::Request{base::http::bh::verb::get, "/healthz", 11});
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->at(base::http::bh::field::content_type), "application/json");
}

TEST(ServiceHealthTest, BodyAndLocalEndpointCounts) {
  EXPECT_EQ(ServiceBody({"ns", "web"}, 2),
            "{\n\t\"service\": {\n\t\t\"namespace\": \"ns\",\n\t\t\"name\": \"web\"\n\t},\n\t\"localEndpoints\": 2\n}");
  std::string reason, message;
  auto s = NewServer("node1", [&](const ServiceName&, const std::string& r, const std::string& m) {
    reason = r;
    message = m;
  });
  // A port another listener has cannot be listened on: reported, not fatal.
  // The held port keeps it from everyone else once that listener goes.
  base::testing::HeldPort kept(kEveryAddress);
  const int busy = kept.port();
  auto held = base::http::Listen(":" + std::to_string(busy));
  ASSERT_TRUE(held.ok()) << held.status().message();
  ASSERT_TRUE(s->SyncServices({{{"ns", "busy"}, static_cast<uint16_t>(busy)}}).ok());
  EXPECT_EQ(reason, "FailedToStartHealthcheck");
  EXPECT_EQ(message.rfind("node node1 failed to start healthcheck \"ns/busy\" on port " + std::to_string(busy) + ": ", 0),
            0u)
      << message;
  ::close(*held);
  // The failed check was not kept: the next sync opens it once the port is free.
  reason.clear();
  ASSERT_TRUE(s->SyncServices({{{"ns", "busy"}, static_cast<uint16_t>(busy)}}).ok());
  EXPECT_EQ(reason, "");
  {
    base::http::Client c;
    auto r = c.Do("http://127.0.0.1:" + std::to_string(busy) + "/",
                  base::http::Request{base::http::bh::verb::get, "/", 11});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->result_int(), 503);
  }

  // A free port: 503 until local endpoints are reported, then 200.
  base::testing::HeldPort first(kEveryAddress), second(kEveryAddress);
  const int port = first.port();
  ASSERT_TRUE(s->SyncServices({{{"ns", "web"}, static_cast<uint16_t>(port)}}).ok());
  base::http::Client c;
  auto get = [&] {
    return c.Do("http://127.0.0.1:" + std::to_string(port) + "/any", base::http::Request{base::http::bh::verb::get, "/any", 11});
  };
  auto r = get();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->result_int(), 503);
  ASSERT_TRUE(s->SyncEndpoints({{{"ns", "web"}, 2}}).ok());
  r = get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), ServiceBody({"ns", "web"}, 2));
  ASSERT_TRUE(s->SyncEndpoints({}).ok());
  EXPECT_EQ(get()->result_int(), 503);

  // A new port for the same service: closed on the old one and opened on
  // the new one in the same call, with no local endpoints until told.
  ASSERT_TRUE(s->SyncEndpoints({{{"ns", "web"}, 2}}).ok());
  const int port2 = second.port();
  ASSERT_TRUE(s->SyncServices({{{"ns", "web"}, static_cast<uint16_t>(port2)}}).ok());
  EXPECT_FALSE(get().ok()) << "the old port still answers";
  auto moved = c.Do("http://127.0.0.1:" + std::to_string(port2) + "/",
                    base::http::Request{base::http::bh::verb::get, "/", 11});
  ASSERT_TRUE(moved.ok()) << moved.status().message();
  EXPECT_EQ(moved->result_int(), 503);
  ASSERT_TRUE(s->SyncServices({}).ok());
}

TEST(ServiceHealthTest, AClosedCheckSaysSoWithoutAnError) {
  const int was = base::Verbosity();
  base::SetVerbosity(3);
  base::testing::LogCapture log;
  {
    auto s = NewServer("node1", nullptr);
    base::testing::HeldPort p(kEveryAddress);
    ASSERT_TRUE(s->SyncServices({{{"ns", "web"}, p.port()}}).ok());
    ASSERT_TRUE(s->SyncServices({}).ok());
  }
  base::SetVerbosity(was);
  // Serving ended because the check was closed: no error to print after it.
  EXPECT_TRUE(log.Has("Healthcheck \"ns/web\" closed")) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

// A load balancer may probe with any method and path: each gets the
// check's answer. A count for a service without a check is dropped.
TEST(ServiceHealthTest, EveryMethodAndPathGetTheSameAnswer) {
  auto s = NewServer("node1", nullptr);
  base::testing::HeldPort p(kEveryAddress);
  ASSERT_TRUE(s->SyncServices({{{"ns", "web"}, p.port()}}).ok());
  ASSERT_TRUE(s->SyncEndpoints({{{"ns", "web"}, 1}, {{"ns", "other"}, 3}}).ok());
  base::http::Client c;
  for (auto [verb, path] : {std::pair{base::http::bh::verb::get, "/"}, {base::http::bh::verb::post, "/healthz"},
                            {base::http::bh::verb::put, "/a/b?c=d"}, {base::http::bh::verb::delete_, "/x"}}) {
    SCOPED_TRACE(path);
    base::http::Request req{verb, path, 11};
    if (verb == base::http::bh::verb::post) req.body() = "{}";
    req.prepare_payload();
    auto r = c.Do("http://127.0.0.1:" + std::to_string(p.port()) + path, req);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(r->body(), ServiceBody({"ns", "web"}, 1));
    EXPECT_EQ((*r)[base::http::bh::field::content_type], "application/json");
  }
  ASSERT_TRUE(s->SyncServices({}).ok());
}

// A port one check leaves is taken by another within the same sync: the
// old listener is gone before the new one opens.
TEST(ServiceHealthTest, APortLeftByOneCheckIsTakenInTheSameSync) {
  struct Case {
    const char* name;
    // Port index (into the held ports) per service, before and after.
    std::map<std::string, int> before, after;
  };
  for (const auto& c : std::vector<Case>{
           {"handed to a new service", {{"a", 0}}, {{"b", 0}}},
           {"handed over while the old one moves", {{"a", 0}}, {{"a", 1}, {"b", 0}}},
           {"swapped between two services", {{"a", 0}, {"b", 1}}, {{"a", 1}, {"b", 0}}},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> failures;
    auto s = NewServer("node1", [&](const ServiceName& n, const std::string& r, const std::string& m) {
      failures.push_back(n.String() + " " + r + ": " + m);
    });
    base::testing::HeldPort p0(kEveryAddress), p1(kEveryAddress);
    const uint16_t ports[] = {p0.port(), p1.port()};
    auto wanted = [&](const std::map<std::string, int>& m) {
      std::map<ServiceName, uint16_t> out;
      for (const auto& [svc, i] : m) out[{"ns", svc}] = ports[i];
      return out;
    };
    ASSERT_TRUE(s->SyncServices(wanted(c.before)).ok());
    ASSERT_TRUE(s->SyncServices(wanted(c.after)).ok());
    EXPECT_EQ(failures, std::vector<std::string>{});
    base::http::Client client;
    for (const auto& [svc, i] : c.after) {
      auto r = client.Do("http://127.0.0.1:" + std::to_string(ports[i]) + "/",
                         base::http::Request{base::http::bh::verb::get, "/", 11});
      ASSERT_TRUE(r.ok()) << svc << ": " << r.status().message();
      EXPECT_EQ(r->body(), ServiceBody({"ns", svc}, 0)) << svc;
    }
    ASSERT_TRUE(s->SyncServices({}).ok());
  }
}

}  // namespace
}  // namespace unicorv::pkg::proxy::healthcheck
