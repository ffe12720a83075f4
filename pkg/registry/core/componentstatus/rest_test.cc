// Component statuses probe real loopback servers: healthy, failing and
// unhealthy store answers, and unknown names.
#include "pkg/registry/core/componentstatus/rest.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock/clock.h"
#include "base/http/test_util.h"
#include "base/stop.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::registry::core::componentstatus {
namespace {

namespace http = ::unicorv::base::http;

// Splits the test server's address at its last colon: "host:8080" gives Addr "host" and Port 8080.
// HTTPS stays off and the clock is the real one unless the caller sets it.
Server On(const http::testing::TestServer& ts, std::string path, ValidatorFn v = nullptr) {
  Server s;
  const size_t colon = ts.addr.rfind(':');
  s.Addr = ts.addr.substr(0, colon);
  s.Port = std::stoi(ts.addr.substr(colon + 1));
  s.Path = std::move(path);
  s.Validate = std::move(v);
  return s;
}

TEST(ComponentStatus, ProbesAndReports) {
  http::testing::TestServer ts([](http::ServerRequest& req, http::ResponseWriter& w) {
    http::Response res;
    const std::string target = req.path;
    if (target == "/empty") {
      // A success without a body, which shows that the range above 200 counts as healthy and that
      // the message is then empty.
      res.result(204);
    } else if (target == "/broken") {
      res.result(500);
    } else if (target == "/sick") {
      res.result(200);
      res.body() = R"({"health": "false"})";
    } else {
      res.result(200);
      res.body() = R"({"health": "true"})";
    }
    res.prepare_payload();
    (void)w.Send(std::move(res));
  });
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();

  struct Case {
    std::string path;
    ValidatorFn v;
    std::string status, message, error;
  };
  // Without a validator the status code alone decides. "/sick" answers 200 but its body fails the
  // validator, so the body is the message and the reason is the error. "/broken" reports the code
  // and leaves the error empty.
  for (const Case& c : {
           Case{"/empty", nullptr, "True", "", ""},
           Case{"/broken", nullptr, "False", "HTTP probe failed with statuscode: 500", ""},
           Case{"/sick", HoardHealthCheck, "False", R"({"health": "false"})", "Unhealthy status: false"},
           Case{"/health", HoardHealthCheck, "True", R"({"health": "true"})", ""},
       }) {
    auto s = ComponentStatusOf("x", On(ts, c.path, c.v));
    ASSERT_EQ(s.Conditions.size(), 1u);
    EXPECT_EQ(s.Conditions[0].Type, "Healthy");
    EXPECT_EQ(s.Conditions[0].Status, c.status) << c.path;
    EXPECT_EQ(s.Conditions[0].Message, c.message) << c.path;
    EXPECT_EQ(s.Conditions[0].Error, c.error) << c.path;
  }

  // The map is built anew on each call, as the REST asks for its servers on every read.
  REST r([&] {
    return std::map<std::string, Server>{{"scheduler", On(ts, "/empty")}, {"hoard-0", On(ts, "/health", HoardHealthCheck)}};
  });
  auto [unknown, err] = r.Get({}, "nope", {});
  const auto* st = machinery::api::errors::AsStatusError(err);
  ASSERT_NE(st, nullptr) << err.Text();
  EXPECT_EQ(st->ErrStatus.Code, 404);
  EXPECT_EQ(st->ErrStatus.Message, "Component not found: nope");
  auto [list, lerr] = r.List({}, nullptr);
  ASSERT_FALSE(lerr);
  EXPECT_EQ(list->As<pkg::api::ComponentStatusList>()->Items.size(), 2u);
  auto [one, oerr] = r.Get({}, "scheduler", {});
  ASSERT_FALSE(oerr);
  EXPECT_EQ(one->As<pkg::api::ComponentStatus>()->Conditions[0].Status, "True");

  // Nothing listening: failure, not an error of the request.
  Server closed = On(ts, "/");
  // The connection fails before any header arrives, which counts as failure and so gives "False",
  // not "Unknown".
  closed.Port = 1;
  EXPECT_EQ(ComponentStatusOf("c", closed).Conditions[0].Status, "False");
}

// An answer whose body cannot be read is unknown; one whose body stalls ends
// with the probe's limit instead of holding the request.
TEST(ComponentStatus, BodiesThatNeverComplete) {
  // Declared before the server, so it outlives the handler that waits on it.
  base::Notification release;
  http::testing::TestServer ts([&](http::ServerRequest& req, http::ResponseWriter& w) {
    if (req.path == "/short") {
      // Taking over the connection allows a false length: the header promises 100 bytes, 9 are
      // sent, and the close cuts off the rest.
      auto conn = w.Hijack();
      if (!conn.ok()) return;
      (void)(*conn)->Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"health\"");
      (*conn)->Close();
      return;
    }
    (void)w.StartStream(200, {});
    (void)w.WriteChunk(R"({"health")");
    // Keeps the answer open after its first chunk, so the client gets neither more data nor an
    // end.
    release.Wait();
  });
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();

  auto cut = ComponentStatusOf("hoard-0", On(ts, "/short", HoardHealthCheck));
  EXPECT_EQ(cut.Conditions[0].Status, "Unknown");
  EXPECT_EQ(cut.Conditions[0].Message, "");
  EXPECT_NE(cut.Conditions[0].Error, "");

  base::clock::FakeClock clock;
  Server stalled = On(ts, "/stall", HoardHealthCheck);
  stalled.Clock = &clock;
  pkg::api::ComponentStatus got;
  // The probe blocks, so it runs on its own thread while this one moves the clock.
  std::jthread probe([&] { got = ComponentStatusOf("hoard-0", stalled); });
  // Waits until the probe has set its timer. Stepping earlier would start the 20 seconds from the
  // already advanced time, and the limit would never be reached.
  clock.BlockUntilWaiters(1);
  clock.Step(std::chrono::seconds(20));
  // The join comes before the release, so the probe must end by its limit and not because the
  // server finished. It also makes got safe to read here.
  probe.join();
  release.Notify();
  // The timer is set before the request is opened, so the step can fall before the header ("False"
  // with a message) or within the body ("Unknown" with an error). The checks accept both.
  EXPECT_NE(got.Conditions[0].Status, "True");
  EXPECT_NE(got.Conditions[0].Message + got.Conditions[0].Error, "");
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::componentstatus
