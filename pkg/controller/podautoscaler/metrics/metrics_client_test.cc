/*
 * Runs the metrics clients against a local HTTPS server that returns canned JSON, and checks both
 * the values they compute and the exact requests they send. Each test that needs the server builds
 * its own FakeAPI, registers answers by path, makes a client from its configuration and then reads
 * back the recorded requests. Answers must be registered before the call that needs them, because
 * an unknown path gets a 404. The sample averaging and the resource naming are tested directly,
 * without a server.
 */
#include "pkg/controller/podautoscaler/metrics/metrics_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/file.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/temp_dir.h"
#include "client/util/cert/cert.h"
#include "metrics/pkg/apis/monitoring/v1/types.h"

namespace unicorv::pkg::controller::podautoscaler::metrics {
namespace {

namespace http = ::unicorv::base::http;
namespace monitoring = ::unicorv::metrics::pkg::apis::monitoring::v1;
namespace custom = ::unicorv::metrics::pkg::client::custom_metrics;
namespace resource_client = ::unicorv::metrics::pkg::client::clientset_generated::metrics::v1alpha1;

// A local HTTPS stand-in for the API server and the metrics APIs behind it:
// canned JSON by path, every request recorded as "path?query".
class FakeAPI {
 public:
  FakeAPI() {
    dir_ = tmp_.path();
    auto pair = client::util::cert::GenerateSelfSignedCertKey("127.0.0.1", {}, {"localhost"});
    EXPECT_TRUE(pair.ok());
    ca_ = pair->cert;
    EXPECT_TRUE(base::WriteFileAtomic(dir_ + "/tls.crt", pair->cert, 0600).ok());
    EXPECT_TRUE(base::WriteFileAtomic(dir_ + "/tls.key", pair->key, 0600).ok());
    http::ServerOptions o;
    o.tls = http::TlsFiles{.cert_file = dir_ + "/tls.crt", .key_file = dir_ + "/tls.key"};
    server_ = std::make_unique<http::testing::TestServer>(
        [this](http::ServerRequest& req, http::ResponseWriter& w) {
          std::string body;
          int status = 404;
          {
            // The lock covers the record and the lookup, which the test body also reaches through
            // Answer and seen. The reply is built from a copy of the body after the lock is
            // released.
            base::MutexLock l(mu_);
            // Requests are recorded before the lookup, so those that end in 404 show up as well.
            // The query stays percent-encoded, and the "?" is there even when the query is empty.
            seen_.push_back(req.path + "?" + req.raw_query);
            // The lookup is by path without the query, so a wrong query still gets its answer and
            // has to be caught through seen().
            if (auto it = answers_.find(req.path); it != answers_.end()) {
              status = 200;
              body = it->second;
            }
          }
          http::Response res{static_cast<boost::beast::http::status>(status), 11};
          res.set(boost::beast::http::field::content_type, "application/json");
          // An unknown path gets a Status object as its body, so the client has a JSON error to
          // decode.
          res.body() = status == 200 ? body : R"({"kind":"Status","apiVersion":"v1","status":"Failure","code":404})";
          (void)w.Send(std::move(res));
        },
        o);
    EXPECT_TRUE(server_->error.ok()) << server_->error.message();
  }
  // The server goes first because its handler uses mu_, answers_ and seen_. These are declared
  // after server_, so the default order would destroy them while the server still existed.
  ~FakeAPI() { server_.reset(); }
  // A second call for the same path replaces the first answer, which lets a test change the reply
  // between two calls of one client.
  void Answer(std::string path, std::string json) {
    base::MutexLock l(mu_);
    answers_[std::move(path)] = std::move(json);
  }
  // Returns a copy taken under the lock, so later requests do not change what a test already
  // holds.
  std::vector<std::string> seen() {
    base::MutexLock l(mu_);
    return seen_;
  }
  client::rest::Config Config() const {
    client::rest::Config c;
    c.Host = "https://" + server_->addr;
    c.CAData = ca_;
    return c;
  }
  std::shared_ptr<client::corvane::Clientset> Clientset() const {
    return *client::corvane::Clientset::NewForConfig(Config());
  }

 private:
  base::testing::TempDir tmp_{"hpa-metrics-test"};
  std::string dir_, ca_;
  std::unique_ptr<http::testing::TestServer> server_;
  base::Mutex mu_;
  std::map<std::string, std::string> answers_ GUARDED_BY(mu_);
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

// Prints as app=web, which appears as app%3Dweb in the recorded queries.
machinery::labels::Selector WebSelector() { return machinery::labels::SelectorFromValidatedSet({{"app", "web"}}); }

// Three pods, of which one yields a cpu value: two-containers gives 100 + 150 = 250. The pod
// no-containers has nothing to sum, and no-cpu is dropped because its container b reports memory
// alone.
constexpr char kPodMetrics[] = R"({"items":[
  {"metadata":{"name":"two-containers"},"timestamp":"2026-01-02T03:04:05Z",
   "containers":[{"name":"a","usage":{"cpu":"100m"}},{"name":"b","usage":{"cpu":"150m","memory":"1Mi"}}]},
  {"metadata":{"name":"no-containers"},"timestamp":"2026-01-02T03:04:05Z","containers":[]},
  {"metadata":{"name":"no-cpu"},"timestamp":"2026-01-02T03:04:05Z",
   "containers":[{"name":"a","usage":{"cpu":"100m"}},{"name":"b","usage":{"memory":"1Mi"}}]}]})";

TEST(GaugeryMetricsClient, ResourceMetricsThroughTheServiceProxy) {
  FakeAPI api;
  // With a scheme and an empty port, the proxy name keeps its trailing colon: http:gaugery: and
  // not http:gaugery.
  const std::string path =
      "/api/v1/namespaces/corv-system/services/http:gaugery:/proxy/apis/metrics/v1alpha1/namespaces/default/pods";
  api.Answer(path, kPodMetrics);
  auto c = NewGaugeryMetricsClient(api.Clientset(), "corv-system", "http", "gaugery", "");
  auto [m, ts, err] = c->GetResourceMetric("cpu", "default", WebSelector());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m, (PodMetricsInfo{{"two-containers", 250}}));
  EXPECT_EQ(ts.FormatRFC3339(), "2026-01-02T03:04:05Z");
  // Comparing the whole vector also proves that the call made a single request.
  EXPECT_EQ(api.seen(), std::vector<std::string>{path + "?labelSelector=app%3Dweb"});

  // Replaces the answer on the same path, so the same client now sees an empty list.
  api.Answer(path, R"({"items":[]})");
  EXPECT_EQ(std::get<2>(c->GetResourceMetric("cpu", "default", WebSelector())).Text(),
            "no metrics returned from gaugery");
  EXPECT_EQ(std::get<2>(c->GetObjectMetric("qps", "default", {})).Text(), "object metrics are not yet supported");

  // The service's proxy name: scheme:name:port, name:port, or the name.
  struct Case {
    std::string scheme, port, name;
  };
  for (const Case& k : {Case{"https", "8443", "https:gaugery:8443"}, Case{"", "8082", "gaugery:8082"},
                        Case{"", "", "gaugery"}}) {
    // A new server for each case answers at one name alone, so a client that built the name
    // differently would get a 404 and return an error.
    FakeAPI other;
    const std::string at = "/api/v1/namespaces/corv-system/services/" + k.name +
                           "/proxy/apis/metrics/v1alpha1/namespaces/default/pods";
    other.Answer(at, kPodMetrics);
    auto named = NewGaugeryMetricsClient(other.Clientset(), "corv-system", k.scheme, "gaugery", k.port);
    EXPECT_FALSE(std::get<2>(named->GetResourceMetric("cpu", "default", WebSelector()))) << k.name;
  }
}

// Covers both requests of GetRawMetric, the window applied to each pod, and the check that the
// number of results equals the number of pods.
TEST(GaugeryMetricsClient, RawMetricsMatchPodsByPosition) {
  FakeAPI api;
  base::clock::FakeClock clock;
  // Fixing the clock makes the start parameter predictable: five minutes before 03:04:05 is
  // 02:59:05, as checked below.
  clock.SetTime(base::clock::Time(std::chrono::seconds(1767323045)));  // 2026-01-02T03:04:05Z
  api.Answer("/api/v1/namespaces/default/pods",
             R"({"kind":"PodList","apiVersion":"v1","items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})");
  // The names a,b stand in the path in the order of the pod list, and the results below are read
  // in that same order.
  const std::string model =
      "/api/v1/namespaces/corv-system/services/http:gaugery:/proxy/api/v1/model/namespaces/default/pod-list/a,b/"
      "metrics/qps";
  // For pod a the newest point is 03:01:30. The point at 03:00:30 is exactly one minute older and
  // therefore out, so 6 alone counts and gives 6000; letting it in would give 5000. Pod b sends an
  // empty result, which still holds its position.
  api.Answer(model, R"({"items":[
      {"metrics":[{"timestamp":"2026-01-02T03:00:00Z","value":2},{"timestamp":"2026-01-02T03:00:30Z","value":4},
                  {"timestamp":"2026-01-02T03:01:30Z","value":6}]},
      {"metrics":[]}]})");
  auto c = NewGaugeryMetricsClient(api.Clientset(), "corv-system", "http", "gaugery", "", &clock);
  auto [m, ts, err] = c->GetRawMetric("qps", "default", WebSelector());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m, (PodMetricsInfo{{"a", 6000}}));  // b had no points
  EXPECT_EQ(ts.FormatRFC3339(), "2026-01-02T03:01:30Z");
  auto seen = api.seen();
  // The first request is the pod list and the second the model query, so index 1 below is the one
  // that carries the start time.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], model + "?start=2026-01-02T02%3A59%3A05Z");

  // One result for two pods cannot be matched by position, so the call must fail rather than
  // credit the value to a guessed pod.
  api.Answer(model, R"({"items":[{"metrics":[{"timestamp":"2026-01-02T03:00:00Z","value":2}]}]})");
  EXPECT_EQ(std::get<2>(c->GetRawMetric("qps", "default", WebSelector())).Text(),
            "requested metrics for 2 pods, got metrics for 1");
}

TEST(CollapseTimeSamples, AveragesTheLastWindow) {
  auto at = [](const char* t) { return *metav1::Time::ParseRFC3339(t); };
  // The expected value is in thousandths. In the second case (1 + 2) * 1000 / 2 is 1500. In the
  // third the integers are the same, so 2000 can only come from the floats 1.5 and 2.5.
  struct Case {
    const char* what;
    std::vector<monitoring::MetricPoint> points;
    int64_t want;
    bool ok;
  } cases[] = {
      {"a point exactly one window old is out",
       {{at("2026-01-01T10:00:00Z"), 2, {}}, {at("2026-01-01T10:00:30Z"), 4, {}}, {at("2026-01-01T10:01:30Z"), 6, {}}},
       6000, true},
      {"integers average within the window",
       {{at("2026-01-01T10:01:00Z"), 1, {}}, {at("2026-01-01T10:01:20Z"), 2, {}}}, 1500, true},
      {"the newest point's float decides",
       {{at("2026-01-01T10:01:00Z"), 1, 1.5}, {at("2026-01-01T10:01:20Z"), 2, 2.5}}, 2000, true},
      {"no points", {}, 0, false},
  };
  for (const auto& c : cases) {
    monitoring::MetricResult r;
    // The points replace an empty list, so the last case leaves the result without any and expects
    // false with a value of 0.
    r.Metrics = c.points;
    auto [v, ts, ok] = CollapseTimeSamples(r, std::chrono::minutes(1));
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(v, c.want) << c.what;
  }
}

// Puts both APIs behind one server, so a single record shows which path each method of the REST
// client uses.
TEST(RESTMetricsClient, ResourceAndCustomMetricsAPIs) {
  FakeAPI api;
  auto resource = resource_client::NewForConfig(api.Config());
  ASSERT_TRUE(resource.ok()) << resource.status().message();
  auto custom_client = custom::NewForConfig(api.Config());
  ASSERT_TRUE(custom_client.ok()) << custom_client.status().message();
  auto c = NewRESTMetricsClient(*resource, *custom_client);

  api.Answer("/apis/metrics/v1alpha1/namespaces/default/pods", kPodMetrics);
  auto [m, ts, err] = c->GetResourceMetric("cpu", "default", WebSelector());
  ASSERT_FALSE(err) << err.Text();
  // The same pods as in the proxy test must give the same map, so both clients follow one rule for
  // incomplete pods.
  EXPECT_EQ(m, (PodMetricsInfo{{"two-containers", 250}}));

  const std::string custom_base = "/apis/custom-metrics.metrics.cvz.internal/v1alpha1";
  // Here values are quantity strings and the items name their pods: "2" becomes 2000 and "500m"
  // becomes 500.
  api.Answer(custom_base + "/namespaces/default/pods/*/qps", R"({"items":[
      {"describedObject":{"kind":"Pod","name":"a"},"metricName":"qps","timestamp":"2026-01-02T03:04:05Z","value":"2"},
      {"describedObject":{"kind":"Pod","name":"b"},"metricName":"qps","timestamp":"2026-01-02T03:04:06Z","value":"500m"}]})");
  auto [raw, raw_ts, raw_err] = c->GetRawMetric("qps", "default", WebSelector());
  ASSERT_FALSE(raw_err) << raw_err.Text();
  EXPECT_EQ(raw, (PodMetricsInfo{{"a", 2000}, {"b", 500}}));
  // The expected time is that of pod a, one second earlier than that of b.
  EXPECT_EQ(raw_ts.FormatRFC3339(), "2026-01-02T03:04:05Z");

  // A namespace's metric is the autoscaler's own namespace's, whatever the reference names.
  api.Answer(custom_base + "/namespaces/prod/metrics/queue", R"({"items":[{"metricName":"queue","value":"7"}]})");
  // The answer is registered under prod, so a client that used the name elsewhere in its path
  // would get a 404 and fail here.
  auto [v, vts, verr] = c->GetObjectMetric("queue", "prod", {"Namespace", "elsewhere", "v1"});
  ASSERT_FALSE(verr) << verr.Text();
  EXPECT_EQ(v, 7000);

  // The kind and API version of the reference become deployments.extensions in the path: the group
  // is kept and the version v1beta1 is left out. The empty list then checks that no result is an
  // error and not a value of 0.
  api.Answer(custom_base + "/namespaces/prod/deployments.extensions/web/rps", R"({"items":[]})");
  EXPECT_EQ(std::get<2>(c->GetObjectMetric("rps", "prod", {"Deployment", "web", "extensions/v1beta1"})).Text(),
            "unable to fetch metrics from API: the custom metrics API server returned 0 results when we asked for "
            "exactly one");
  // Selecting several namespaces by label is refused with this error text.
  EXPECT_EQ((*custom_client)->RootScopedMetrics()->GetForObjects({"", "Namespace"}, WebSelector(), "qps").second.Text(),
            "cannot fetch metrics for multiple namespaces at once");

  auto seen = api.seen();
  // A lower bound is enough, because the object metric calls above add requests of their own. Only
  // the first two are compared.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "/apis/metrics/v1alpha1/namespaces/default/pods?labelSelector=app%3Dweb");
  EXPECT_EQ(seen[1], custom_base + "/namespaces/default/pods/*/qps?labelSelector=app%3Dweb");
}

// Watching uses the same path as listing, so the canned answer is a stream holding one event,
// ended by a newline, instead of a list.
TEST(ResourceMetricsClient, WatchesPodMetrics) {
  FakeAPI api;
  api.Answer("/apis/metrics/v1alpha1/namespaces/default/pods",
             R"({"type":"ADDED","object":{"kind":"PodMetrics","apiVersion":"metrics/v1alpha1",)"
             R"("metadata":{"name":"p","namespace":"default"},"timestamp":"2026-01-02T03:04:05Z","containers":[]}})"
             "\n");
  auto resource = resource_client::NewForConfig(api.Config());
  ASSERT_TRUE(resource.ok()) << resource.status().message();
  auto [w, err] = (*resource)->PodMetricses("default")->Watch(WebSelector());
  ASSERT_FALSE(err) << err.Text();
  auto ev = w->ResultChan().Take();
  // Stops the test here if no event came, since the next line dereferences it.
  ASSERT_TRUE(ev);
  const auto* pm = ev->object->As<::unicorv::metrics::pkg::apis::metrics::PodMetrics>();
  // Checks that the event's object was decoded as PodMetrics before its name is read.
  ASSERT_NE(pm, nullptr);
  EXPECT_EQ(pm->ObjectMeta.Name, "p");
  w->Stop();
  // The path is the same as for a list, so watch=true in the query is what shows that a watch was
  // asked for.
  EXPECT_EQ(api.seen(), std::vector<std::string>{
                            "/apis/metrics/v1alpha1/namespaces/default/pods?labelSelector=app%3Dweb&watch=true"});
}

// Without a group the result is the bare lower-case plural; with one, the group follows after a
// dot. The custom metrics paths in the REST test use the same forms.
TEST(QualResourceForKind, PluralAndGroup) {
  EXPECT_EQ(custom::QualResourceForKind({"", "Pod"}), "pods");
  EXPECT_EQ(custom::QualResourceForKind({"extensions", "Deployment"}), "deployments.extensions");
}

}  // namespace
}  // namespace unicorv::pkg::controller::podautoscaler::metrics
