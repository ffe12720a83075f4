/*
 * Tests the URL pod source against a real https server on the loopback address. Each fixture test
 * sets the server's next answer, polls by calling ExtractFromURL or RunOnce itself, and then looks
 * at the returned status, the sets collected in sent_ or the captured log. No polling thread runs
 * in those tests, so every poll happens in the test's own thread and its results are there when
 * the call returns. The last test goes through New, which does start the thread.
 */
#include "pkg/corvlet/config/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "client/util/cert/cert.h"

namespace unicorv::pkg::corvlet::config {
namespace {

constexpr char kPod[] = "apiVersion: v1\nkind: Pod\nmetadata:\n  name: web\nspec:\n  containers:\n"
                        "  - name: c\n    image: busybox\n";

// An https server (self-signed pair: its own CA) answering `status` and `body`.
class ManifestServer {
 public:
  ManifestServer() {
    auto pair = client::util::cert::GenerateSelfSignedCertKey("127.0.0.1", {}, {});
    EXPECT_TRUE(pair.ok());
    ca_ = dir_ + "/ca.crt";
    std::ofstream(ca_) << pair->cert;
    std::ofstream(dir_ + "/tls.key") << pair->key;
    base::http::ServerOptions o;
    o.tls = base::http::TlsFiles{.cert_file = ca_, .key_file = dir_ + "/tls.key"};
    auto srv = base::http::Server::New(
        [this](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
          // The handler runs on the server's side while the test thread calls Answer and seen, so
          // the answer and the record of the request share one lock.
          base::MutexLock lock(mu_);
          seen_ = std::string(req.msg.method_string()) + " " + std::string(req.msg.target()) + " token=" +
                  std::string(req.msg["X-Token"]);
          base::http::Response r{static_cast<base::http::bh::status>(status_), 11};
          r.body() = body_;
          (void)w.Send(std::move(r));
        },
        o);
    EXPECT_TRUE(srv.ok()) << srv.status().message();
    srv_ = std::move(*srv);
    // Port 0 lets the kernel pick a free port, so the URL can be put together only after the
    // listen.
    fd_ = *base::http::Listen("127.0.0.1:0");
    std::string local = base::http::LocalAddress(fd_);
    url_ = "https://" + local + "/pods";
    thread_ = std::thread([this] { (void)srv_->Serve(fd_); });
  }
  ~ManifestServer() {
    // Serve has to return before the join can, and the descriptor is closed last because Serve
    // uses it until then.
    srv_->RequestStop();
    thread_.join();
    ::close(fd_);
  }
  void Answer(int status, std::string body) {
    base::MutexLock lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  const std::string& url() const { return url_; }
  // The method, target and X-Token header of the last request.
  std::string seen() {
    base::MutexLock lock(mu_);
    return seen_;
  }
  const std::string& ca() const { return ca_; }

 private:
  base::testing::TempDir tmp_{"corvlet-url"};
  std::string dir_ = tmp_.path(), ca_, url_;
  int fd_ = -1;
  std::unique_ptr<base::http::Server> srv_;
  std::thread thread_;
  base::Mutex mu_;
  int status_ GUARDED_BY(mu_) = 200;
  std::string body_ GUARDED_BY(mu_);
  std::string seen_ GUARDED_BY(mu_);
};

class CorvletURLSourceTest : public ::testing::Test {
 protected:
  // Uses the constructor rather than New, so no thread starts, the one-hour period plays no part,
  // and sent_ needs no lock. The object is built directly in the caller's variable, which keeps
  // the captured pointers and the immovable members valid.
  SourceURL Source(std::string ca) {
    return SourceURL({server_.url(), {}, std::move(ca), false}, "node1", std::chrono::hours(1),
                     [this](types::PodUpdate u) {
                       sent_.push_back(std::move(u));
                       return true;
                     });
  }
  ManifestServer server_;
  std::vector<types::PodUpdate> sent_;
};

TEST_F(CorvletURLSourceTest, OnePodThenTheSameBodySendsNothing) {
  SourceURL s = Source(server_.ca());
  server_.Answer(200, kPod);
  ASSERT_TRUE(s.ExtractFromURL({}).ok());
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].Pods.size(), 1u);
  EXPECT_EQ(sent_[0].Pods[0]->ObjectMeta.Name, "web-node1");
  EXPECT_EQ(sent_[0].Pods[0]->Spec.NodeName, "node1");
  // Only a file's pod tolerates every NoExecute taint.
  EXPECT_TRUE(sent_[0].Pods[0]->Spec.Tolerations.empty());
  EXPECT_EQ(sent_[0].Source, "http");
  // The body equals data_, so the poll succeeds without decoding or sending.
  ASSERT_TRUE(s.ExtractFromURL({}).ok());
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(CorvletURLSourceTest, GarbageFailsEveryPollAndSendsNothing) {
  SourceURL s = Source(server_.ca());
  server_.Answer(200, "{secret: [unterminated");
  for (int i = 0; i < 3; ++i) {
    base::Status st = s.ExtractFromURL({});
    ASSERT_FALSE(st.ok()) << "poll " << i;
    // The message includes the texts of both decoders' errors, so this also checks that neither of
    // them quotes the body.
    EXPECT_EQ(st.message().find("secret"), std::string::npos) << "the body reached the message: " << st.message();
    EXPECT_TRUE(st.message().starts_with(server_.url() + ": received 22 bytes, but couldn't parse as single ("))
        << st.message();
    EXPECT_TRUE(st.message().ends_with(").\n")) << "the text ends with a line break: " << st.message();
  }
  EXPECT_TRUE(sent_.empty());
  // A list with an invalid item is refused as a whole, every time too.
  server_.Answer(200, R"({"apiVersion":"v1","kind":"PodList","items":[{"metadata":{"name":"x"},"spec":{}}]})");
  // The second call matters: had the refused body been stored in data_, it would match there and
  // the poll would return OK.
  EXPECT_FALSE(s.ExtractFromURL({}).ok());
  EXPECT_FALSE(s.ExtractFromURL({}).ok());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(CorvletURLSourceTest, AnswersThatAreNotManifests) {
  SourceURL s = Source(server_.ca());
  server_.Answer(404, "");
  base::Status st = s.ExtractFromURL({});
  EXPECT_EQ(st.message(), server_.url() + ": 404 Not Found");
  server_.Answer(200, "");
  st = s.ExtractFromURL({});
  EXPECT_EQ(st.message(), "zero-length data received from " + server_.url());
  // The count of one also shows that the 404 sent nothing, although its body was empty too: the
  // status is checked before the body.
  ASSERT_EQ(sent_.size(), 1u);  // an empty set, so the source counts as seen
  EXPECT_TRUE(sent_[0].Pods.empty());
  // One byte above the limit, 10485761 in all. The set count below stays at 1, so an oversized
  // body does not withdraw the pods as an empty one does.
  server_.Answer(200, std::string(kMaxManifestBytes + 1, ' '));
  EXPECT_FALSE(s.ExtractFromURL({}).ok());
  EXPECT_EQ(sent_.size(), 1u);
}

// What each answer sends: an empty answer withdraws the pods, so the same
// manifest coming back afterwards is sent again; a failed request sends
// nothing and leaves the pods sent last in force.
TEST_F(CorvletURLSourceTest, AnEmptyAnswerWithdrawsThePodsUntilTheManifestReturns) {
  SourceURL s = Source(server_.ca());
  struct Poll {
    int status;
    std::string body;
    int pods;  // pods of the SET sent; -1: nothing sent
  };
  // Poll 5 follows a 500, which leaves data_ alone, so kPod still matches and nothing is sent.
  // Polls 6 and 7 each send an empty set, since empty bodies are not compared with data_. They
  // clear it, so kPod is sent again at poll 8.
  const std::vector<Poll> polls = {
      {200, kPod, 1}, {200, "", 0}, {200, kPod, 1}, {200, kPod, -1},
      {500, "", -1},  {200, kPod, -1}, {200, "", 0}, {200, "", 0}, {200, kPod, 1},
  };
  for (size_t i = 0; i < polls.size(); ++i) {
    SCOPED_TRACE(i);
    server_.Answer(polls[i].status, polls[i].body);
    // The status of the poll is ignored because an empty answer returns an error even though it
    // sends a set; the change in this count is what tells.
    const size_t before = sent_.size();
    (void)s.ExtractFromURL({});
    if (polls[i].pods < 0) {
      EXPECT_EQ(sent_.size(), before);
      continue;
    }
    ASSERT_EQ(sent_.size(), before + 1);
    EXPECT_EQ(sent_.back().Pods.size(), static_cast<size_t>(polls[i].pods));
  }
}

TEST_F(CorvletURLSourceTest, AsksForTheURLsPathAndQueryWithTheConfiguredHeader) {
  SourceURL s({server_.url() + "?node=node1", {{"X-Token", "t1"}}, server_.ca(), false}, "node1",
              std::chrono::hours(1), [this](types::PodUpdate u) {
                sent_.push_back(std::move(u));
                return true;
              });
  // Any answer will do here, as the test looks at the request alone.
  server_.Answer(404, "");
  EXPECT_FALSE(s.ExtractFromURL({}).ok());
  EXPECT_EQ(server_.seen(), "GET /pods?node=node1 token=t1");
}

TEST_F(CorvletURLSourceTest, FailureWarningsStopAfterFourAndASuccessSaysSo) {
  SourceURL s = Source(server_.ca());
  server_.Answer(404, "");
  base::testing::LogCapture log;
  // Six failures give four lines: three plain warnings, then the notice. The fifth and sixth go to
  // V(4), which the capture does not see at the verbosity used here.
  for (int i = 0; i < 6; ++i) s.RunOnce({});
  std::string err = server_.url() + ": 404 Not Found";
  std::vector<std::string> want(3, "Failed to read pods from URL: " + err);
  want.push_back("Failed to read pods from URL. Dropping verbosity of this message to V(4): " + err);
  EXPECT_EQ(log.Lines(), want);
  server_.Answer(200, kPod);
  s.RunOnce({});
  want.push_back("Successfully read pods from URL.");
  EXPECT_EQ(log.Lines(), want);
  // The count is back at 0 after the first success, so this poll has no recovery to report.
  s.RunOnce({});  // said once only
  EXPECT_EQ(log.Lines(), want);
}

TEST_F(CorvletURLSourceTest, ServerNotSignedByTheConfiguredCAIsRefused) {
  SourceURL s = Source("");  // the system's roots do not know the test's CA
  server_.Answer(200, kPod);
  EXPECT_FALSE(s.ExtractFromURL({}).ok());
  EXPECT_TRUE(sent_.empty());
}

TEST(CorvletURLSourceNew, PlainHTTPOnlyWhenAllowed) {
  auto send = [](types::PodUpdate) { return true; };
  EXPECT_FALSE(SourceURL::New({"http://127.0.0.1:1/p", {}, "", false}, "n", std::chrono::hours(1), send, {}).ok());
  EXPECT_FALSE(SourceURL::New({"ftp://h/p", {}, "", true}, "n", std::chrono::hours(1), send, {}).ok());
  std::stop_source stop;
  auto s = SourceURL::New({"http://127.0.0.1:1/p", {}, "", true}, "n", std::chrono::hours(1), send, stop.get_token());
  EXPECT_TRUE(s.ok());
  // Reaches the polling thread through the forwarded stop and ends its request or its hour-long
  // sleep; s is then destroyed before stop and joins the thread.
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::config
