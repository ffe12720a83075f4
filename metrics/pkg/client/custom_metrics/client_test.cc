/*
 * Runs the custom metrics client against loopback servers and checks the URLs it requests, the
 * errors it returns and the values it decodes. A test with a server starts it, builds a client
 * from its address, makes a call and compares the recorded targets or the decoded result. The fake
 * server's answer length and its list of targets are shared by the request handler and the test
 * body, under one mutex. The format test uses a server that encodes its object anew for each
 * request, and the last two tests need no server.
 */
#include "metrics/pkg/client/custom_metrics/client.h"

#include <gtest/gtest.h>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "metrics/pkg/apis/custom_metrics/v1alpha1/register.h"
#include "metrics/pkg/client/testing/format_server.h"

namespace unicorv::metrics::pkg::client::custom_metrics {
namespace {

namespace bh = base::http::bh;
namespace labels = ::unicorv::machinery::labels;
using base::http::testing::TestServer;

constexpr char kBase[] = "/apis/custom-metrics.metrics.cvz.internal/v1alpha1/";

// Names count from 0 and values from 1: Items(2) holds p0 with "1" and p1 with "2". Items(0) is
// still a valid list, with an empty items array.
std::string Items(int n) {
  std::string items;
  for (int i = 0; i < n; ++i) {
    if (i) items += ",";
    items += R"({"describedObject":{"kind":"Pod","name":"p)" + std::to_string(i) +
             R"("},"metricName":"qps","timestamp":"2026-01-01T00:00:00Z","value":")" + std::to_string(i + 1) + R"("})";
  }
  return R"({"kind":"MetricValueList","apiVersion":"custom-metrics.metrics.cvz.internal/v1alpha1","metadata":{},"items":[)" +
         items + "]}";
}

// Records each request target and answers with a list of the chosen length.
class FakeMetricsServer {
 public:
  FakeMetricsServer()
      : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          base::http::Response res{bh::status::ok, 11};
          {
            // The lock covers recording and building the body only. It is released before the
            // send, so a slow write does not hold up Answer or Take.
            base::MutexLock l(mu_);
            targets_.push_back(std::string(r.msg.target()));
            res.body() = Items(items_);
          }
          res.set(bh::field::content_type, "application/json");
          (void)w.Send(std::move(res));
        }) {}
  std::shared_ptr<CustomMetricsClient> Client() {
    ::unicorv::client::rest::Config c;
    c.Host = server_.Url("");
    c.QPS = -1;
    return *NewForConfig(c);
  }
  // Holds for every later request until the next call; before the first call the list has one
  // item.
  void Answer(int items) {
    base::MutexLock l(mu_);
    items_ = items;
  }
  // Empties the record as it returns it, so a loop can check each case against its own requests
  // alone.
  std::vector<std::string> Take() {
    base::MutexLock l(mu_);
    return std::exchange(targets_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> targets_ GUARDED_BY(mu_);
  int items_ GUARDED_BY(mu_) = 1;
  // Declared last because its handler uses the mutex and both fields above: they are built before
  // the server starts and destroyed after it is gone.
  TestServer server_;
};

TEST(CustomMetricsClient, RequestPaths) {
  FakeMetricsServer s;
  auto c = s.Client();
  auto web = *labels::Parse("app=web");
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string target;
  };
  // Each call keeps only the error, since the path is what counts here. In the targets, %3D is the
  // escaped "=" of the selector app=web, and a selector matching everything leaves out the query
  // altogether.
  std::vector<Case> cases = {
      {"namespaced objects by selector",
       [&] { return c->NamespacedMetrics("default")->GetForObjects({"", "Pod"}, web, "qps").second; },
       "namespaces/default/pods/*/qps?labelSelector=app%3Dweb"},
      {"namespaced objects, no selector",
       [&] { return c->NamespacedMetrics("default")->GetForObjects({"", "Pod"}, labels::Selector::Everything(), "qps").second; },
       "namespaces/default/pods/*/qps"},
      {"namespaced object of a group",
       [&] { return c->NamespacedMetrics("team")->GetForObject({"extensions", "Deployment"}, "web", "qps").second; },
       "namespaces/team/deployments.extensions/web/qps"},
      {"a namespace's own metric",
       [&] { return c->RootScopedMetrics()->GetForObject({"", "Namespace"}, "prod", "qps").second; },
       "namespaces/prod/metrics/qps"},
      {"a namespace gets no special path inside a namespace",
       [&] { return c->NamespacedMetrics("prod")->GetForObject({"", "Namespace"}, "x", "qps").second; },
       "namespaces/prod/namespaces/x/qps"},
      {"cluster-scoped object", [&] { return c->RootScopedMetrics()->GetForObject({"", "Node"}, "n1", "cpu").second; },
       "nodes/n1/cpu"},
      {"cluster-scoped objects by selector",
       [&] { return c->RootScopedMetrics()->GetForObjects({"", "Node"}, web, "cpu").second; },
       "nodes/*/cpu?labelSelector=app%3Dweb"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(k.call());
    // Comparing the whole list also proves that the call sent exactly one request.
    EXPECT_EQ(s.Take(), std::vector<std::string>{kBase + k.target});
  }
}

TEST(CustomMetricsClient, ExactlyOneValueForOneObject) {
  FakeMetricsServer s;
  auto c = s.Client();
  // Tries one count below and one above the single value that GetForObject accepts.
  for (int n : {0, 2}) {
    SCOPED_TRACE(n);
    s.Answer(n);
    auto [v, err] = c->NamespacedMetrics("default")->GetForObject({"", "Pod"}, "p0", "qps");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "the custom metrics API server returned " + std::to_string(n) +
                              " results when we asked for exactly one");
    // A list may hold any number.
    auto [list, lerr] = c->NamespacedMetrics("default")->GetForObjects({"", "Pod"}, labels::Selector::Everything(), "qps");
    EXPECT_FALSE(lerr);
    EXPECT_EQ(list.Items.size(), static_cast<size_t>(n));
  }
  s.Answer(1);
  auto [v, err] = c->NamespacedMetrics("default")->GetForObject({"", "Pod"}, "p0", "qps");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.DescribedObject.Name, "p0");
  EXPECT_EQ(v.MetricName, "qps");
  // Items(1) writes the value "1", which is 1000 in thousandths.
  EXPECT_EQ(v.Value.MilliValue(), 1000);
}

// Answers in the first format of the request's Accept header: the answer is
// read by the format the reply names, not taken for JSON.
TEST(CustomMetricsClient, AnswerReadInTheFormatTheReplyNames) {
  ::unicorv::metrics::pkg::client::testing::FormatServer server(
      ::unicorv::metrics::pkg::apis::custom_metrics::v1alpha1::AddToScheme, Items(1));
  // Must come before any request: the server's handler dereferences the decoded object, which is
  // null if decoding failed.
  ASSERT_TRUE(server.Decoded());
  for (const char* type : server.kContentTypes) {
    SCOPED_TRACE(type);
    auto c = *NewForConfig(server.Config(type));
    auto [v, err] = c->NamespacedMetrics("default")->GetForObject({"", "Pod"}, "p0", "qps");
    // The server answers 406 for a media type it cannot write, so success needs both sides to
    // agree on the format.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(v.DescribedObject.Name, "p0");
    EXPECT_EQ(v.Value.MilliValue(), 1000);
  }
}

TEST(CustomMetricsClient, ManyNamespacesAreRefusedUnsent) {
  FakeMetricsServer s;
  auto [list, err] = s.Client()->RootScopedMetrics()->GetForObjects({"", "Namespace"}, labels::Selector::Everything(), "qps");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cannot fetch metrics for multiple namespaces at once");
  // An empty record shows that the error arose in the client, before anything was sent.
  EXPECT_TRUE(s.Take().empty());
}

TEST(CustomMetricsClient, ResourceNames) {
  struct Case {
    GroupKind kind;
    std::string resource;
  };
  // The expected names are lower-case plurals, with the group appended after a dot unless it is
  // empty. Endpoints is already plural and gains no second "s".
  for (const auto& k : std::vector<Case>{{{"", "Pod"}, "pods"},
                                         {{"extensions", "Deployment"}, "deployments.extensions"},
                                         {{"", "Endpoints"}, "endpoints"},
                                         {{"apps", "StatefulSet"}, "statefulsets.apps"}}) {
    SCOPED_TRACE(k.kind.Kind);
    EXPECT_EQ(QualResourceForKind(k.kind), k.resource);
  }
}

TEST(CustomMetricsClient, ConfigurationIsCopied) {
  ::unicorv::client::rest::Config c;
  c.Host = "http://127.0.0.1:1";
  // Zero and the empty fields are where a client would fill in defaults; the checks below prove
  // that none of them leak back into the caller's configuration.
  c.QPS = 0;
  auto before = c;
  ASSERT_TRUE(NewForConfig(c).ok());
  EXPECT_EQ(c.QPS, before.QPS);
  EXPECT_FALSE(c.RateLimiter);
  EXPECT_TRUE(c.UserAgent.empty());
  EXPECT_TRUE(c.APIPath.empty());
}

}  // namespace
}  // namespace unicorv::metrics::pkg::client::custom_metrics
