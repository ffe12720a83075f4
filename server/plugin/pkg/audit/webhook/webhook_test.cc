/*
 * Drives the audit webhook backends through their public factories and checks what reaches the
 * other end. AuditService answers over real HTTP: a test scripts its status codes, hands events to
 * a backend and waits on the recorded posts. Where the network does not matter, small Poster
 * subclasses record or throw instead. Failures are read from a process-wide error counter, so
 * tests compare its value before and after. Queued events are sent only once Run has started the
 * loop, and some tests fill the queue first so that the batch sizes are fixed.
 */
#include "server/plugin/pkg/audit/webhook/webhook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/http/test_util.h"
#include "base/metrics/metrics.h"
#include "base/mutex.h"
#include "base/testing/held_port.h"
#include "machinery/reflect/json.h"

namespace unicorv::server::plugin::pkg::audit::webhook {
namespace {

namespace fs = std::filesystem;
namespace auditinternal = apis::audit;
using namespace std::chrono_literals;

// The audit service: records each posted list and answers with the next
// code of a script (then 200).
class AuditService {
 public:
  AuditService()
      : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); }) {}

  // Replaces whatever is left of an earlier script. Codes are used up one per post, retries
  // included, so a script has to count tries and not events.
  void Script(std::vector<int> codes) {
    base::MutexLock l(mu_);
    codes_.assign(codes.begin(), codes.end());
  }
  // Blocks until n posts arrived (or 30 s passed); the item counts of all.
  std::vector<size_t> WaitPosts(size_t n) {
    base::MutexLock l(mu_);
    // The limit turns a post that never comes into a failed expectation instead of a hung test.
    // The result may then hold fewer than n entries, and it holds more when further posts have
    // already arrived.
    cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return sizes_.size() >= n; });
    return sizes_;
  }
  std::string LastBody() {
    base::MutexLock l(mu_);
    return last_;
  }

  std::string Corvconfig(const fs::path& dir) {
    auto path = dir / "webhook.yaml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a loader.
    std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: audit\n  cluster:\n    server: "
                        << server_.Url("/audit") << "\nusers:\n- name: me\n  user: {}\ncontexts:\n- name: c\n"
                        << "  context:\n    cluster: audit\n    user: me\ncurrent-context: c\n";
    return path.string();
  }

 private:
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    auditinternal::EventList list;
    auto st = machinery::reflect::FromJson(r.msg.body(), &list);
    int code = 200;
    {
      // The lock covers both taking the code and recording the post, so posts arriving at once
      // each get their own code and sizes_ grows by one per post. It is released before the answer
      // is built and sent.
      base::MutexLock l(mu_);
      if (!codes_.empty()) {
        code = codes_.front();
        codes_.pop_front();
      }
      last_ = r.msg.body();
      // A body that does not parse counts as 0 items, so it still wakes a waiter but fails the
      // size checks. Recording comes before the answer: a test woken here cannot assume that the
      // client has seen the code yet.
      sizes_.push_back(st.ok() ? list.Items.size() : 0);
      cv_.NotifyAll();
    }
    const char* reason = code == 500 ? "InternalError" : code == 400 ? "BadRequest" : "";
    base::http::Response res(static_cast<base::http::bh::status>(code), 11);
    // The body is a Status object that agrees with the HTTP code, for example 500 with "Failure"
    // and "InternalError".
    res.body() = fmt::format(R"({{"kind":"Status","apiVersion":"v1","status":"{}",)"
                                                  R"("reason":"{}","code":{}}})",
                                                  code == 200 ? "Success" : "Failure", reason, code);
    // Derives the content length from the body, so it has to come after the body is set.
    res.prepare_payload();
    res.set(base::http::bh::field::content_type, "application/json");
    (void)w.Send(std::move(res));
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<int> codes_ GUARDED_BY(mu_);
  std::vector<size_t> sizes_ GUARDED_BY(mu_);
  std::string last_ GUARDED_BY(mu_);
  // Declared last, so it is built after and destroyed before the mutex, script and records that
  // its handler uses.
  base::http::testing::TestServer server_;
};

class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("audit-webhook-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static auditinternal::Event Event(int i) {
    auditinternal::Event e;
    e.AuditID = "id-" + std::to_string(i);
    e.Level = "Metadata";
    e.Stage = "ResponseComplete";
    e.Verb = "get";
    return e;
  }
  // Reads the counter from the text exposition of the default registry. The series may not exist
  // before the first error, which reads as 0. The offset 46 is the length of the searched text
  // including its trailing space, so stod starts at the number.
  static double Errors() {
    std::string text = base::metrics::DefaultRegistry().TextExposition();
    auto at = text.find(R"(apiserver_audit_error_total{plugin="webhook"} )");
    return at == std::string::npos ? 0 : std::stod(text.substr(at + 46));
  }

  fs::path dir_;
};

TEST_F(WebhookTest, UnknownMode) {
  // No file named "none" exists, yet the error is about the mode: an unknown mode is reported
  // ahead of an unreadable file.
  auto b = NewBackend((dir_ / "none").string(), "async");
  EXPECT_EQ(b.status().message(), R"(webhook mode "async" is not in list of known modes (batch,blocking))");
  EXPECT_FALSE(NewBackend((dir_ / "missing.yaml").string(), "batch").ok());
}

TEST_F(WebhookTest, BlockingPostsEachCall) {
  AuditService svc;
  auto backend = NewBackend(svc.Corvconfig(dir_), "blocking");
  ASSERT_TRUE(backend.ok()) << backend.status().ToString();
  auto a = Event(1), b = Event(2);
  const auditinternal::Event* both[] = {&a, &b};
  (*backend)->ProcessEvents(both);
  EXPECT_EQ(svc.WaitPosts(1), std::vector<size_t>{2});
  std::string body = svc.LastBody();
  EXPECT_TRUE(body.starts_with(R"({"kind":"EventList","apiVersion":"audit.cvz.internal/v1alpha1","metadata":{},"items":[)"))
      << body;
  EXPECT_NE(body.find(R"("auditID":"id-2")"), std::string::npos);

  // A failing service: reported, never thrown at the request.
  const double before = Errors();
  // Only one 500 is scripted, so a second try would get 200 and leave the counter alone. A rise of
  // 2 therefore shows both that the call is posted once and that the failure is counted per event,
  // not per post.
  svc.Script({500});
  (*backend)->ProcessEvents(both);
  EXPECT_EQ(Errors() - before, 2);
}

TEST_F(WebhookTest, BlockingToAnUnreachableServiceReportsAndReturns) {
  base::testing::HeldPort port;  // bound, not listening: connections are refused
  auto path = dir_ / "unreachable.yaml";
  std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: audit\n  cluster:\n    server: "
                      << "http://127.0.0.1:" << port.port() << "/audit\nusers:\n- name: me\n  user: {}\n"
                      << "contexts:\n- name: c\n  context:\n    cluster: audit\n    user: me\ncurrent-context: c\n";
  auto backend = NewBackend(path.string(), "blocking");
  ASSERT_TRUE(backend.ok()) << backend.status().ToString();
  const double before = Errors();
  // Two stages of one request share an audit ID and go out in separate calls. Each call fails with
  // one event, 1 + 1 = 2, so the first refusal does not keep the second from being tried and
  // reported.
  auto received = Event(1), complete = Event(1);
  received.Stage = "RequestReceived";
  const auditinternal::Event* first[] = {&received};
  const auditinternal::Event* second[] = {&complete};
  (*backend)->ProcessEvents(first);
  (*backend)->ProcessEvents(second);
  EXPECT_EQ(Errors() - before, 2);
}

TEST_F(WebhookTest, BatchesBySizeThenByTime) {
  AuditService svc;
  auto poster = LoadWebhook(svc.Corvconfig(dir_));
  ASSERT_TRUE(poster.ok()) << poster.status().ToString();
  base::clock::FakeClock clock;
  auto backend = NewBatchBackend(*poster, {.clock = &clock});
  std::vector<auditinternal::Event> events;
  // 250 events fit the default queue of 1000 and are cut at the default batch size of 100 into
  // 100, 100 and a rest of 50. Queuing them before Run means that the first two batches fill
  // without waiting for the clock.
  for (int i = 0; i < 250; ++i) events.push_back(Event(i));
  std::vector<const auditinternal::Event*> ptrs;
  for (auto& e : events) ptrs.push_back(&e);
  backend->ProcessEvents(ptrs);
  events.clear();  // the backend keeps copies

  std::stop_source stop;
  ASSERT_TRUE(backend->Run(stop.get_token()).ok());
  auto sizes = svc.WaitPosts(2);
  // Sorted because the order in which batches arrive is not part of what is checked.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100}));
  // The rest leaves when its cycle's timer fires.
  clock.BlockUntilWaiters(1);
  // Equals the default max_batch_wait. Stepping before the loop has its timer on the fake clock
  // could leave the 50 events waiting, hence the wait for a waiter first.
  clock.Step(60s);
  sizes = svc.WaitPosts(3);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 100, 100}));
  stop.request_stop();
}

TEST_F(WebhookTest, BatchRetriesInternalErrorsAndRecovers) {
  AuditService svc;
  auto poster = LoadWebhook(svc.Corvconfig(dir_));
  ASSERT_TRUE(poster.ok());
  base::clock::FakeClock clock;
  auto backend = NewBatchBackend(*poster, {.max_batch_size = 1, .clock = &clock});
  std::stop_source stop;
  ASSERT_TRUE(backend->Run(stop.get_token()).ok());

  const double before = Errors();
  // With a batch size of 1 each event is its own post. The first event uses up the five 500s, and
  // the other two meet the 400 and then the default 200: 5 + 1 + 1 = 7 posts.
  svc.Script({500, 500, 500, 500, 500, 400});
  auto e = Event(1);
  const auditinternal::Event* one[] = {&e};
  backend->ProcessEvents(one);  // five tries, then reported
  // Waiting here before queuing more keeps all five 500s with the first event; a later event sent
  // alongside it could otherwise take one.
  EXPECT_EQ(svc.WaitPosts(5).size(), 5u);
  backend->ProcessEvents(one);  // 400: one try, reported
  backend->ProcessEvents(one);  // the loop goes on: delivered
  EXPECT_EQ(svc.WaitPosts(7).size(), 7u);
  stop.request_stop();
  backend.reset();  // joins the loop and the senders
  // Read only after the join, since the service records a post before the sender has handled its
  // answer. One error comes from the exhausted retries and one from the 400.
  EXPECT_EQ(Errors() - before, 2);
}

TEST_F(WebhookTest, CrashInTheSenderIsRecovered) {
  struct Flaky : Poster {
    machinery::util::errors::Error Post(const auditinternal::EventList& list) override {
      // Held to the end of the call, so a waiter that sees the second call also sees its delivery
      // counted. Unwinding from the throw releases it.
      base::MutexLock l(mu);
      ++calls;
      cv.NotifyAll();
      if (calls == 1) throw std::runtime_error("sender blew up");
      delivered += list.Items.size();
      return {};
    }
    base::Mutex mu;
    base::CondVar cv;
    int calls GUARDED_BY(mu) = 0;
    size_t delivered GUARDED_BY(mu) = 0;
  };
  auto poster = std::make_shared<Flaky>();
  auto backend = NewBatchBackend(poster, {.max_batch_size = 1});
  std::stop_source stop;
  ASSERT_TRUE(backend->Run(stop.get_token()).ok());
  auto e = Event(1);
  const auditinternal::Event* one[] = {&e};
  backend->ProcessEvents(one);
  backend->ProcessEvents(one);
  {
    base::MutexLock l(poster->mu);
    poster->cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(poster->mu) { return poster->calls >= 2; });
    EXPECT_EQ(poster->calls, 2);
    // The event whose call threw is not sent again; only the second one is delivered.
    EXPECT_EQ(poster->delivered, 1u);
  }
  stop.request_stop();
}

// A stop that finds events queued ends the cycle with a full batch (or the
// queue empty); the rest of the queue is not sent.
TEST_F(WebhookTest, TheLastBatchAtTheStopTakesWhatIsQueued) {
  struct Counting : Poster {
    machinery::util::errors::Error Post(const auditinternal::EventList& list) override {
      base::MutexLock l(mu);
      sizes.push_back(list.Items.size());
      return {};
    }
    base::Mutex mu;
    std::vector<size_t> sizes GUARDED_BY(mu);
  };
  // One size below the batch limit and one above it: 5 queued gives a single batch of 5, while 150
  // gives a single batch of 100 and leaves 50 unsent.
  for (size_t queued : {5, 150}) {
    auto poster = std::make_shared<Counting>();
    auto backend = NewBatchBackend(poster);
    std::vector<auditinternal::Event> events;
    for (size_t i = 0; i < queued; ++i) events.push_back(Event(static_cast<int>(i)));
    std::vector<const auditinternal::Event*> ptrs;
    for (auto& e : events) ptrs.push_back(&e);
    backend->ProcessEvents(ptrs);
    std::stop_source stop;
    // Requested before Run, so the loop meets the stop in its very first cycle with the whole
    // queue still in place.
    stop.request_stop();
    ASSERT_TRUE(backend->Run(stop.get_token()).ok());
    backend.reset();  // joins the loop and the senders
    base::MutexLock l(poster->mu);
    EXPECT_EQ(poster->sizes, (std::vector<size_t>{std::min<size_t>(queued, 100)})) << queued << " queued";
  }
}

TEST_F(WebhookTest, FullQueueDropsTheRestOfTheCall) {
  struct Never : Poster {
    machinery::util::errors::Error Post(const auditinternal::EventList&) override { return {}; }
  };
  auto backend = NewBatchBackend(std::make_shared<Never>(), {.buffer_size = 2});
  const double before = Errors();
  auto a = Event(1), b = Event(2), c = Event(3), d = Event(4), f = Event(5);
  const auditinternal::Event* first[] = {&a, &b};
  backend->ProcessEvents(first);  // not running: the queue fills
  const auditinternal::Event* three[] = {&c, &d, &f};
  backend->ProcessEvents(three);
  // The first call fits the queue of 2 exactly and reports nothing; all three events of the second
  // are dropped and counted one by one.
  EXPECT_EQ(Errors() - before, 3);
}

}  // namespace
}  // namespace unicorv::server::plugin::pkg::audit::webhook
