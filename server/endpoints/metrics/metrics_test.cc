/*
 * Checks the metrics by driving instrumented handlers against recorders, or Monitor directly, and
 * searching the registry's text exposition for exact series. The registry is shared by the whole
 * process, so the tests that read it start by clearing the series, and the expected counts of 1
 * depend on that. Time comes from a fake clock that the tests step, which makes the latencies
 * exact. Immediate, detached and later answers have separate tests because they are recorded at
 * different moments.
 */
#include "server/endpoints/metrics/metrics.h"

#include <gtest/gtest.h>

#include "base/http/answer_later_testing.h"
#include "base/http/detach_testing.h"
#include "base/metrics/metrics.h"

namespace unicorv::server::endpoints::metrics {
namespace {

namespace http = base::http;

// An empty ua leaves the header out altogether, which is the case counted as unknown. The result
// is dereferenced without a check, so target has to be one that MakeServerRequest accepts.
http::ServerRequest Req(std::string target, std::string ua = "") {
  http::Request msg;
  msg.method(http::bh::verb::get);
  msg.target(target);
  if (!ua.empty()) msg.set(http::bh::field::user_agent, ua);
  return *http::MakeServerRequest(std::move(msg));
}

TEST(MetricsTest, CountsVerbClientTypeAndCode) {
  Reset();
  base::clock::FakeClock clock;
  auto answer = [&](int code, bool body_only) {
    return [&clock, code, body_only](http::ServerRequest&, http::ResponseWriter& w) {
      // Stepped inside the handler, between the start reading and the recording, so the request
      // lasts 999 microseconds.
      clock.Step(std::chrono::microseconds(999));
      // Streams without headers, so the expected type is empty; the code is the 200 given here,
      // whatever the code argument says.
      if (body_only) {
        (void)w.StartStream(200, {});
        (void)w.WriteChunk("x");
        return;
      }
      http::Response res{static_cast<http::bh::status>(code), 11};
      res.set(http::bh::field::content_type, "application/json");
      (void)w.Send(std::move(res));
    };
  };
  struct Case {
    std::string verb, target, ua;
    int code;
    bool body_only;
    std::string want_verb, want_client, want_type, want_code;
  };
  // The rows must lead to distinct label sets, since each series is expected to stand at exactly
  // 1. Among them are a watch value in upper case, a client name found inside a path, and 599,
  // which CodeText has to format on demand.
  const std::vector<Case> cases = {
      {"LIST", "/api/v1/pods?watch=TRUE", "curl/8.0", 200, false, "WATCH", "curl", "application/json", "200"},
      {"LIST", "/api/v1/pods?watch=1", "", 200, false, "LIST", "unknown", "application/json", "200"},
      {"GET", "/api/v1/pods/a", "Mozilla/5.0 (X11)", 404, false, "GET", "Browser", "application/json", "404"},
      {"GET", "/api/v1/pods/a", "C:\\Tools\\CORVCTL.exe/v1.7", 599, false, "GET", "corvctl", "application/json",
       "599"},
      {"GET", "/api/v1/pods/a", "made-up-client-1234/1.0", 200, true, "GET", "other", "", "200"},
  };
  for (const Case& c : cases) {
    auto h = InstrumentRouteFunc(c.verb, "pods", "", answer(c.code, c.body_only), &clock);
    auto req = Req(c.target, c.ua);
    http::ResponseRecorder w;
    h(req, w);
  }
  // Returns without answering, so the code label is 0 and the type is empty.
  auto never = InstrumentRouteFunc("CONNECT", "pods", "exec", [](http::ServerRequest&, http::ResponseWriter&) {},
                                   &clock);
  auto req = Req("/x");
  http::ResponseRecorder w;
  never(req, w);

  // Labels appear in alphabetical order with le last, whatever order they were declared in, and
  // the searched texts follow that. The 3 expected in the GET bucket comes from the three GET
  // rows.
  std::string text = base::metrics::DefaultRegistry().TextExposition();
  for (const Case& c : cases) {
    std::string series = "apiserver_request_count{client=\"" + c.want_client + "\",code=\"" + c.want_code +
                         "\",contentType=\"" + c.want_type + "\",resource=\"pods\",subresource=\"\",verb=\"" +
                         c.want_verb + "\"} 1";
    EXPECT_NE(text.find(series), std::string::npos) << series << "\n" << text;
  }
  EXPECT_NE(text.find("{client=\"unknown\",code=\"0\",contentType=\"\",resource=\"pods\",subresource=\"exec\","
                      "verb=\"CONNECT\"} 1"),
            std::string::npos);
  // 999 microseconds land in the first bucket.
  EXPECT_NE(text.find("apiserver_request_latencies_bucket{resource=\"pods\",subresource=\"\",verb=\"GET\",le=\"125000\"} 3"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("made-up-client"), std::string::npos);
}

TEST(MetricsTest, ADetachedWatchIsCountedWhenItsStreamEnds) {
  Reset();
  base::clock::FakeClock clock;
  auto h = InstrumentRouteFunc(
      "LIST", "pods", "",
      [](http::ServerRequest&, http::ResponseWriter& w) {
        (void)w.StartStream(200, {});
        // Detached after the stream has started, so the code 200 is already noted when the handler
        // returns.
        ASSERT_TRUE(http::DetachStream(w));
      },
      &clock);
  auto req = Req("/api/v1/pods?watch=true", "curl/8.0");
  http::testing::DetachingRecorder w;
  h(req, w);
  const std::string series =
      "apiserver_request_count{client=\"curl\",code=\"200\",contentType=\"\",resource=\"pods\",subresource=\"\","
      "verb=\"WATCH\"} 1";
  // The handler has returned and its wrapping writer is gone, so only the end callback is left to
  // record the request.
  EXPECT_EQ(base::metrics::DefaultRegistry().TextExposition().find(series), std::string::npos)
      << "counted before the stream ended";
  // Two seconds are 2000000 microseconds, above the 1000000 bound, so that bucket must stay at 0.
  // A latency taken when the handler returned would be 0 and would land in it.
  clock.Step(std::chrono::seconds(2));
  w.stream->Finish();
  const std::string text = base::metrics::DefaultRegistry().TextExposition();
  EXPECT_NE(text.find(series), std::string::npos) << text;
  // Its latency is the stream's: past the 1 s bucket.
  EXPECT_NE(text.find("apiserver_request_latencies_bucket{resource=\"pods\",subresource=\"\",verb=\"WATCH\",le=\"1000000\"} 0"),
            std::string::npos)
      << text;
}

TEST(MetricsTest, AnAnswerMadeLaterIsCountedWithItsCodeWhenItGoes) {
  Reset();
  base::clock::FakeClock clock;
  std::shared_ptr<http::LaterAnswer> later;
  auto h = InstrumentRouteFunc(
      "POST", "configmaps", "",
      [&](http::ServerRequest&, http::ResponseWriter& w) {
        // The handle is kept outside the handler, which returns without having answered.
        later = http::AnswerLater(w);
        ASSERT_TRUE(later);
      },
      &clock);
  auto req = Req("/api/v1/namespaces/a/configmaps", "curl/8.0");
  http::testing::LaterRecorder w;
  h(req, w);
  const std::string series =
      "apiserver_request_count{client=\"curl\",code=\"201\",contentType=\"application/json\","
      "resource=\"configmaps\",subresource=\"\",verb=\"POST\"} 1";
  // Searches for the resource alone, so a premature count under any code, 0 included, fails the
  // test.
  EXPECT_EQ(base::metrics::DefaultRegistry().TextExposition().find("resource=\"configmaps\""), std::string::npos)
      << "counted before the answer went";
  http::Response res{http::bh::status::created, 11};
  res.set(http::bh::field::content_type, "application/json");
  // The end callback has to run before Send returns, as the registry is read straight after.
  ASSERT_TRUE(later->Send(std::move(res)).ok());
  const std::string text = base::metrics::DefaultRegistry().TextExposition();
  EXPECT_NE(text.find(series), std::string::npos) << text;
}

// Latencies are whole microseconds in buckets from 0.125 s doubling to 8 s;
// a slower request falls only in the open last bucket.
TEST(MetricsTest, LatencyBucketBounds) {
  // Monitor does not register the metrics, so without this call the test would find no series when
  // run alone.
  Register();
  Reset();
  base::clock::FakeClock clock;
  struct Case {
    std::string resource;
    std::chrono::microseconds took;
    std::string le;  // the smallest bound that holds it
  };
  // Bounds are inclusive, so 125000 belongs to the bucket of that name. 8500 ms are 8500000
  // microseconds, above the last finite bound of 8000000.
  const std::vector<Case> cases = {
      {"fast", std::chrono::microseconds(999), "125000"},
      {"edge", std::chrono::microseconds(125000), "125000"},
      {"slow", std::chrono::milliseconds(8500), "+Inf"},
  };
  for (const Case& c : cases) {
    // Read anew for each row, because the clock keeps the steps of the earlier ones.
    base::clock::SteadyTime start = clock.SteadyNow();
    clock.Step(c.took);
    Monitor("GET", c.resource, "", "curl", "application/json", 200, start, clock);
  }
  const std::string text = base::metrics::DefaultRegistry().TextExposition();
  auto bucket = [&](const std::string& resource, const std::string& le) {
    return "apiserver_request_latencies_bucket{resource=\"" + resource + "\",subresource=\"\",verb=\"GET\",le=\"" +
           le + "\"} ";
  };
  for (const Case& c : cases) {
    EXPECT_NE(text.find(bucket(c.resource, c.le) + "1"), std::string::npos) << c.resource << "\n" << text;
  }
  // Buckets are cumulative, so the 1 under +Inf would hold for a fast request too; this 0 shows
  // that the slow one passed the finite bounds.
  EXPECT_NE(text.find(bucket("slow", "8000000") + "0"), std::string::npos) << text;
  // There is one observation for this resource, so the sum is its latency and shows the unit.
  EXPECT_NE(text.find("apiserver_request_latencies_sum{resource=\"fast\",subresource=\"\",verb=\"GET\"} 999"),
            std::string::npos)
      << text;
}

TEST(MetricsTest, UserAgentsMapToAFewNames) {
  EXPECT_EQ(CleanUserAgent(""), "unknown");
  EXPECT_EQ(CleanUserAgent("unicorv/v1.7.0 (linux/amd64) corvane/abcdef0/scheduler"), "unicorv");
  EXPECT_EQ(CleanUserAgent("corvctl/v1.7.0 (linux/amd64) corvane/abcdef0"), "corvctl");
  EXPECT_EQ(CleanUserAgent("Python-urllib/3.11"), "Python-urllib");
  // With no slash or space the whole text is the product, and none of it may reach the label.
  EXPECT_EQ(CleanUserAgent(std::string(10000, 'x')), "other");
}

}  // namespace
}  // namespace unicorv::server::endpoints::metrics
