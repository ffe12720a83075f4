/*
 * Runs the typed client against local HTTP servers and checks request targets, headers and decoded
 * answers. FakeMetricsServer notes each request, and Take hands the notes over and clears them, so
 * a check sees only what arrived since the last Take. Tests that count requests depend on this
 * draining. The format test uses FormatServer instead, to get the same list in several content
 * types.
 */
#include "metrics/pkg/client/clientset_generated/metrics/v1alpha1/metrics_client.h"

#include <gtest/gtest.h>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "metrics/pkg/apis/metrics/v1alpha1/register.h"
#include "metrics/pkg/client/testing/format_server.h"

namespace unicorv::metrics::pkg::client::clientset_generated::metrics::v1alpha1 {
namespace {

namespace bh = base::http::bh;
namespace labels = ::unicorv::machinery::labels;
using base::http::testing::TestServer;

// Owned strings, so a note stays readable after the handler has returned and its request is gone.
struct Seen {
  std::string target, user_agent, accept;
};

// Records each request and answers every one with `body`.
class FakeMetricsServer {
 public:
  explicit FakeMetricsServer(std::string body)
      : body_(std::move(body)), server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          {
            // Guards against Take running in the test at the same time. The block ends before the
            // reply is sent, so a client that has its answer will find its request already noted.
            base::MutexLock l(mu_);
            seen_.push_back({std::string(r.msg.target()), std::string(r.msg[bh::field::user_agent]),
                             std::string(r.msg[bh::field::accept])});
          }
          base::http::Response res{bh::status::ok, 11};
          res.body() = body_;
          res.set(bh::field::content_type, "application/json");
          (void)w.Send(std::move(res));
        }) {}
  ::unicorv::client::rest::Config Config() {
    ::unicorv::client::rest::Config c;
    c.Host = server_.Url("");
    c.QPS = -1;
    return c;
  }
  std::vector<Seen> Take() {
    base::MutexLock l(mu_);
    // Reading and clearing happen under one lock, so a request lands in exactly one batch.
    return std::exchange(seen_, {});
  }

 private:
  const std::string body_;
  base::Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  // Must stay the last member: it is built after the body, mutex and list that its handler uses,
  // and destroyed before them.
  TestServer server_;
};

// The list names its kind and version while the item inside does not. The quantities test
// suffixes: "250m" is 250 thousandths and "64Mi" is 64 times 2^20.
constexpr char kPodList[] =
    R"({"kind":"PodMetricsList","apiVersion":"metrics/v1alpha1","metadata":{},"items":[{"metadata":{"name":"web-1",)"
    R"("namespace":"default"},"timestamp":"2026-01-01T00:00:00Z","window":"1m0s","containers":[{"name":"app",)"
    R"("usage":{"cpu":"250m","memory":"64Mi"}}]}]})";

TEST(ResourceMetricsClient, PathsAndAnswers) {
  FakeMetricsServer s(kPodList);
  auto c = *NewForConfig(s.Config());
  auto web = *labels::Parse("app=web");
  // Made outside the table below because this call's answer is checked, not only its path.
  auto [list, err] = c->PodMetricses("default")->List(web);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].ObjectMeta.Name, "web-1");
  ASSERT_EQ(list.Items[0].Containers.size(), 1u);
  EXPECT_EQ(list.Items[0].Containers[0].Usage.at("cpu").MilliValue(), 250);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string target;
  };
  // The server answers each of these calls with the same pod list, which does not fit a node or a
  // single pod, so results are dropped and only targets are compared.
  std::vector<Case> cases = {
      {"pods of a namespace", [&] { (void)c->PodMetricses("default")->Get("web-1"); },
       "/apis/metrics/v1alpha1/namespaces/default/pods/web-1"},
      {"pods of every namespace", [&] { (void)c->PodMetricses("")->List(labels::Selector::Everything()); },
       "/apis/metrics/v1alpha1/pods"},
      {"a node", [&] { (void)c->NodeMetricses()->Get("n1"); }, "/apis/metrics/v1alpha1/nodes/n1"},
      {"nodes by selector", [&] { (void)c->NodeMetricses()->List(web); },
       "/apis/metrics/v1alpha1/nodes?labelSelector=app%3Dweb"},
  };
  // Drains the list request made above; otherwise the first case would find two requests instead
  // of one.
  auto first = s.Take();
  ASSERT_EQ(first.size(), 1u);
  // The equals sign inside the selector is escaped as %3D, since it belongs to the parameter's
  // value.
  EXPECT_EQ(first[0].target, "/apis/metrics/v1alpha1/namespaces/default/pods?labelSelector=app%3Dweb");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.call();
    auto seen = s.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, k.target);
  }
}

// A read of one object needs its name: an empty one is refused before any
// request, never sent as a read of the whole collection.
TEST(ResourceMetricsClient, GetWithoutANameSendsNothing) {
  // This server would answer and note a request, so an empty Take at the end proves that none was
  // sent.
  FakeMetricsServer s(kPodList);
  auto c = *NewForConfig(s.Config());
  auto [pod, perr] = c->PodMetricses("default")->Get("");
  auto [node, nerr] = c->NodeMetricses()->Get("");
  for (const Error* err : {&perr, &nerr}) {
    ASSERT_TRUE(*err);
    EXPECT_NE(err->Text().find("resource name may not be empty"), std::string::npos) << err->Text();
  }
  EXPECT_TRUE(s.Take().empty());
}

TEST(ResourceMetricsClient, WatchAsksForAStream) {
  // The empty body carries no events; the test covers only how the watch is opened.
  FakeMetricsServer s("");
  auto c = *NewForConfig(s.Config());
  auto web = *labels::Parse("app=web");
  for (bool pods : {true, false}) {
    SCOPED_TRACE(pods);
    auto [w, err] = pods ? c->PodMetricses("default")->Watch(web) : c->NodeMetricses()->Watch(web);
    ASSERT_FALSE(err) << err.Text();
    // Ends the watch before its request is examined, so no stream is left open for the next round.
    w->Stop();
    auto seen = s.Take();
    ASSERT_EQ(seen.size(), 1u);
    const std::string& t = seen[0].target;
    // The prefix and each parameter are checked apart, so the order of the query parameters does
    // not matter.
    EXPECT_TRUE(t.starts_with(pods ? "/apis/metrics/v1alpha1/namespaces/default/pods?" : "/apis/metrics/v1alpha1/nodes?"))
        << t;
    EXPECT_NE(t.find("watch=true"), std::string::npos) << t;
    EXPECT_NE(t.find("labelSelector=app%3Dweb"), std::string::npos) << t;
  }
}

TEST(ResourceMetricsClient, UserAgentAndContentTypeAreTheConfiguration) {
  FakeMetricsServer s(kPodList);
  auto plain = s.Config();
  (void)(*NewForConfig(plain))->NodeMetricses()->Get("n1");
  auto own = s.Config();
  own.UserAgent = "autoscaler-test/1";
  own.AcceptContentTypes = "application/yaml";
  (void)(*NewForConfig(own))->NodeMetricses()->Get("n1");
  // Both calls waited for their replies, so the notes are in call order: first the plain
  // configuration, then the one with its own user agent and content type.
  auto seen = s.Take();
  ASSERT_EQ(seen.size(), 2u);
  // With no user agent configured, the default one is sent.
  EXPECT_EQ(seen[0].user_agent, ::unicorv::client::rest::DefaultCorvaneUserAgent());
  EXPECT_EQ(seen[1].user_agent, "autoscaler-test/1");
  EXPECT_EQ(seen[1].accept, "application/yaml");
  EXPECT_TRUE(own.APIPath.empty());  // the caller's configuration is not changed
}

// Answers in the first format of the request's Accept header that a
// serializer of the metrics kinds writes: the answer is read by the format
// the reply names, not taken for JSON.
TEST(ResourceMetricsClient, AnswerReadInTheFormatTheReplyNames) {
  ::unicorv::metrics::pkg::client::testing::FormatServer server(
      ::unicorv::metrics::pkg::apis::metrics::v1alpha1::AddToScheme, kPodList);
  ASSERT_TRUE(server.Decoded());
  // The content type is part of the configuration, so each format needs a client of its own.
  for (const char* type : server.kContentTypes) {
    SCOPED_TRACE(type);
    auto c = *NewForConfig(server.Config(type));
    auto [got, err] = c->PodMetricses("default")->List(labels::Selector::Everything());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(got.Items.size(), 1u);
    EXPECT_EQ(got.Items[0].ObjectMeta.Name, "web-1");
    ASSERT_EQ(got.Items[0].Containers.size(), 1u);
    // 64Mi is 64 << 20, or 67108864 bytes, whichever format carried it.
    EXPECT_EQ(got.Items[0].Containers[0].Usage.at("memory").Value(), 64 << 20);
  }
}

}  // namespace
}  // namespace unicorv::metrics::pkg::client::clientset_generated::metrics::v1alpha1
