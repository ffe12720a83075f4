#include "server/audit/filters/audit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/http/answer_later_testing.h"
#include "base/http/detach_testing.h"
#include "base/http/hijack_testing.h"
#include "base/http/test_util.h"
#include "base/metrics/metrics.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "server/endpoints/filters/requestinfo.h"
#include "server/plugin/pkg/audit/log/backend.h"

namespace unicorv::server::audit::filters {
namespace {

namespace auditinternal = apis::audit;
namespace request = endpoints::request;

struct RecordingSink : Sink {
  void ProcessEvents(std::span<const auditinternal::Event* const> events) override {
    base::MutexLock l(mu);
    for (const auto* e : events) seen.push_back(*e);
    cv.NotifyAll();
  }
  std::vector<auditinternal::Event> Seen() {
    base::MutexLock l(mu);
    return seen;
  }
  // The events once there are `n` of them (the late ones come from
  // another thread).
  std::vector<auditinternal::Event> SeenAtLeast(size_t n) {
    base::MutexLock l(mu);
    cv.Wait(l, [&]() REQUIRES(mu) { return seen.size() >= n; });
    return seen;
  }
  base::Mutex mu;
  base::CondVar cv;
  std::vector<auditinternal::Event> seen GUARDED_BY(mu);
};

// Records each event and the thread of its call; a call off the thread
// that made the sink waits until the gate opens, as a sink whose peer is
// slow does.
struct GatedSink : RecordingSink {
  void ProcessEvents(std::span<const auditinternal::Event* const> events) override {
    const bool away = std::this_thread::get_id() != maker;
    {
      base::MutexLock l(mu);
      for (size_t i = 0; i < events.size(); ++i) on_maker.push_back(!away);
    }
    RecordingSink::ProcessEvents(events);
    if (away) gate.Wait();
  }
  std::vector<bool> OnMaker() {
    base::MutexLock l(mu);
    return on_maker;
  }
  const std::thread::id maker = std::this_thread::get_id();
  base::Notification gate;
  std::vector<bool> on_maker GUARDED_BY(mu);
};

struct StringWriter : Writer {
  base::Status Write(std::string_view data) override {
    base::MutexLock l(mu);
    text += data;
    cv.NotifyAll();
    return base::OkStatus();
  }
  std::string Text() {
    base::MutexLock l(mu);
    return text;
  }
  // The text once it holds `part` (a late line comes from another thread).
  std::string TextWith(std::string_view part) {
    base::MutexLock l(mu);
    cv.Wait(l, [&]() REQUIRES(mu) { return text.find(part) != std::string::npos; });
    return text;
  }
  base::Mutex mu;
  base::CondVar cv;
  std::string text GUARDED_BY(mu);
};

// A writer whose writes off the thread that made it wait until the gate
// opens, as a file on a slow disk does.
struct GatedWriter : StringWriter {
  base::Status Write(std::string_view data) override {
    const bool away = std::this_thread::get_id() != maker;
    if (away) gate.Wait();
    {
      base::MutexLock l(mu);
      on_maker.push_back(!away);
    }
    return StringWriter::Write(data);
  }
  const std::thread::id maker = std::this_thread::get_id();
  base::Notification gate;
  std::vector<bool> on_maker GUARDED_BY(mu);
};

auditinternal::Policy PolicyAt(std::string level) {
  auditinternal::Policy p;
  auditinternal::PolicyRule r;
  r.Level = std::move(level);
  r.Users = {"alice"};
  p.Rules = {r};
  return p;
}

class AuditFilterTest : public ::testing::Test {
 protected:
  // request context -> request info -> the user "alice" (when asked) -> filter -> handler
  base::http::Handler Chain(base::http::Handler audited, bool with_user = true) {
    auto mapper = mapper_;
    base::http::Handler user = [audited, mapper, with_user](base::http::ServerRequest& r,
                                                            base::http::ResponseWriter& w) {
      if (with_user) {
        auto ctx = mapper->Get(r);
        (void)mapper->Update(r, request::WithUser(*ctx, authentication::user::MakeInfo(
                                                            "alice", "", std::vector<std::string>{"devs"})));
      }
      audited(r, w);
    };
    return request::WithRequestContext(
        endpoints::filters::WithRequestInfo(user, std::make_shared<request::RequestInfoFactory>(), mapper_), mapper_);
  }
  base::http::Handler Audited(base::http::Handler h, const std::string& level) {
    LongRunningCheck watches = [](const base::http::ServerRequest&, const request::RequestInfo& info) {
      return info.Verb == "watch";
    };
    return Chain(WithAudit(std::move(h), mapper_, sink_, policy::NewChecker(PolicyAt(level)), watches));
  }
  base::http::ResponseRecorder Do(const base::http::Handler& h, const std::string& target) {
    auto req = base::http::MakeServerRequest(base::http::Request(base::http::bh::verb::get, target, 11),
                                             {.remote_addr = "127.0.0.1:1234"});
    base::http::ResponseRecorder rec;
    h(*req, rec);
    return rec;
  }
  static base::http::Response Answer(int code) {
    base::http::Response res(static_cast<base::http::bh::status>(code), 11);
    res.body() = "{}";
    return res;
  }

  std::shared_ptr<request::RequestContextMapper> mapper_ = request::NewRequestContextMapper();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(AuditFilterTest, NoneGivesNoEventsAndTheIncomingWriter) {
  base::http::ResponseWriter* seen = nullptr;
  auto h = Audited(
      [&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
        seen = &w;
        (void)w.Send(Answer(200));
      },
      "None");
  auto rec = Do(h, "/api/v1/namespaces/team/pods");
  EXPECT_EQ(seen, static_cast<base::http::ResponseWriter*>(&rec));
  EXPECT_TRUE(sink_->Seen().empty());
  EXPECT_NE(base::metrics::DefaultRegistry().TextExposition().find(R"(apiserver_audit_level_total{level="None"})"),
            std::string::npos);
  // No sink or no checker: the handler itself.
  base::http::Handler plain = [](base::http::ServerRequest&, base::http::ResponseWriter&) {};
  EXPECT_EQ(WithAudit(plain, mapper_, nullptr, policy::NewChecker({}), nullptr).target_type(), plain.target_type());
}

TEST(AuditMetricsTest, ServedByAServerThatDoesNotAudit) {
  // The chain of a server without any audit setting: the legacy filter
  // without a writer. Its counters are still there to be scraped.
  base::http::Handler plain = [](base::http::ServerRequest&, base::http::ResponseWriter&) {};
  (void)WithLegacyAudit(plain, request::NewRequestContextMapper(), nullptr);
  // Other tests of this binary may have counted events already: the series
  // must be there, whatever its value.
  EXPECT_TRUE(std::regex_search(base::metrics::DefaultRegistry().TextExposition(),
                                std::regex("\napiserver_audit_event_total [0-9]+\n")));
}

TEST_F(AuditFilterTest, ShortRequestHasTwoEvents) {
  std::shared_ptr<auditinternal::Event> in_context;
  auto h = Audited(
      [&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
        in_context = mapper_->Get(r)->AuditEvent();
        (void)w.Send(Answer(404));
      },
      "Metadata");
  Do(h, "/api/v1/namespaces/team/pods/web");
  auto events = sink_->Seen();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Stage, "RequestReceived");
  EXPECT_FALSE(events[0].ResponseStatus);
  EXPECT_EQ(events[0].User.Username, "alice");
  EXPECT_EQ(events[0].ObjectRef->Name, "web");
  EXPECT_EQ(events[1].Stage, "ResponseComplete");
  EXPECT_EQ(events[1].ResponseStatus->Code, 404);
  EXPECT_EQ(events[0].AuditID, events[1].AuditID);
  ASSERT_TRUE(in_context);  // handlers reach the event through the context
  EXPECT_EQ(in_context->AuditID, events[0].AuditID);
}

TEST_F(AuditFilterTest, LongRunningRequests) {
  auto watch = Audited(
      [&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
        (void)w.StartStream(200, {});
        EXPECT_EQ(sink_->Seen().size(), 2u);  // ResponseStarted went out with the header
        (void)w.WriteChunk("{}");
        (void)w.WriteChunk("{}");
      },
      "Metadata");
  Do(watch, "/api/v1/namespaces/team/pods?watch=true");
  auto events = sink_->Seen();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].Stage, "ResponseStarted");
  EXPECT_EQ(events[1].ResponseStatus->Code, 200);
  EXPECT_EQ(events[2].Stage, "ResponseComplete");

  // A watch that writes nothing: both later stages say the connection closed early.
  auto silent = Audited([](base::http::ServerRequest&, base::http::ResponseWriter&) {}, "Metadata");
  Do(silent, "/api/v1/pods?watch=true");
  events = sink_->Seen();
  ASSERT_EQ(events.size(), 6u);
  for (int i : {4, 5}) {
    EXPECT_EQ(events[i].ResponseStatus->Code, 200);
    EXPECT_EQ(events[i].ResponseStatus->Message, "Connection closed early");
  }
  EXPECT_EQ(events[4].Stage, "ResponseStarted");
  EXPECT_EQ(events[5].Stage, "ResponseComplete");
}

TEST_F(AuditFilterTest, ADetachedWatchCompletesWhenItsStreamEnds) {
  auto watch = Audited(
      [&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
        (void)w.StartStream(200, {});
        ASSERT_TRUE(base::http::DetachStream(w));
      },
      "Metadata");
  auto req = base::http::MakeServerRequest(
      base::http::Request(base::http::bh::verb::get, "/api/v1/namespaces/team/pods?watch=true", 11),
      {.remote_addr = "127.0.0.1:1234"});
  base::http::testing::DetachingRecorder rec;
  watch(*req, rec);
  // The handler returned; the watch goes on.
  auto events = sink_->Seen();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Stage, "ResponseStarted");
  rec.stream->Finish();
  EXPECT_TRUE(rec.stream->finished());
  events = sink_->SeenAtLeast(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].Stage, "ResponseComplete");
  EXPECT_EQ(events[2].ResponseStatus->Code, 200);
}

// The stages that come once the handler let go of its answer (an answer
// sent later, a stream's end) may come on a connection's event loop: the
// sink gets them on another thread, in order, while the sender goes on.
TEST_F(AuditFilterTest, LateStagesLeaveTheSendersThread) {
  struct Case {
    const char* name;
    bool later;  // else a detached stream
    std::vector<bool> on_sender;  // per event: called on the sender's thread
  };
  const Case cases[] = {
      {"an answer made later", true, {true, false, false}},
      // Its head went out on the handler's own thread.
      {"a stream's end", false, {true, true, false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto gated = std::make_shared<GatedSink>();
    sink_ = gated;
    std::shared_ptr<base::http::LaterAnswer> later;
    auto h = Audited(
        [&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
          if (tc.later) {
            later = base::http::AnswerLater(w);
            ASSERT_TRUE(later);
            return;
          }
          (void)w.StartStream(200, {});
          ASSERT_TRUE(base::http::DetachStream(w));
        },
        "Metadata");
    auto req = base::http::MakeServerRequest(
        base::http::Request(base::http::bh::verb::get, "/api/v1/namespaces/team/pods?watch=true", 11),
        {.remote_addr = "127.0.0.1:1234"});
    base::http::testing::LaterRecorder later_rec;
    base::http::testing::DetachingRecorder detached_rec;
    if (tc.later) {
      h(*req, later_rec);
      ASSERT_TRUE(later->Send(Answer(200)).ok());  // returns while the sink still waits
    } else {
      h(*req, detached_rec);
      detached_rec.stream->Finish();
    }
    gated->gate.Notify();
    auto events = gated->SeenAtLeast(3);
    std::vector<std::string> stages;
    for (const auto& e : events) stages.push_back(e.Stage);
    EXPECT_EQ(stages, (std::vector<std::string>{"RequestReceived", "ResponseStarted", "ResponseComplete"}));
    EXPECT_EQ(gated->OnMaker(), tc.on_sender);
  }
}

// An answer left for later completes its event once it went, with its code,
// for both filters; nothing completes at the handler's return.
TEST_F(AuditFilterTest, AnAnswerMadeLaterCompletesWhenItGoes) {
  std::shared_ptr<base::http::LaterAnswer> later;
  base::http::Handler leaves = [&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    later = base::http::AnswerLater(w);
    ASSERT_TRUE(later);
  };
  // A long-running one (a proxied request, a log stream) also says when
  // its answer started.
  struct Case {
    const char* target;
    std::vector<std::string> stages;
  };
  const Case cases[] = {
      {"/api/v1/namespaces/team/configmaps", {"RequestReceived", "ResponseComplete"}},
      {"/api/v1/namespaces/team/configmaps?watch=true", {"RequestReceived", "ResponseStarted", "ResponseComplete"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    sink_ = std::make_shared<RecordingSink>();
    auto req = base::http::MakeServerRequest(base::http::Request(base::http::bh::verb::get, tc.target, 11),
                                             {.remote_addr = "127.0.0.1:1234"});
    base::http::testing::LaterRecorder rec;
    Audited(leaves, "Metadata")(*req, rec);
    auto events = sink_->Seen();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Stage, "RequestReceived");
    ASSERT_TRUE(later->Send(Answer(201)).ok());
    events = sink_->SeenAtLeast(tc.stages.size());
    std::vector<std::string> stages;
    for (const auto& e : events) stages.push_back(e.Stage);
    EXPECT_EQ(stages, tc.stages);
    for (size_t i = 1; i < events.size(); ++i) {
      ASSERT_TRUE(events[i].ResponseStatus);
      EXPECT_EQ(events[i].ResponseStatus->Code, 201);
    }
  }
  auto req = base::http::MakeServerRequest(
      base::http::Request(base::http::bh::verb::post, "/api/v1/namespaces/team/configmaps", 11),
      {.remote_addr = "127.0.0.1:1234"});
  // The legacy line is written off the sender's thread (a loop's, as it
  // may be): the send returns while the file's write still waits.
  auto out = std::make_shared<GatedWriter>();
  base::http::testing::LaterRecorder rec;
  Chain(WithLegacyAudit(leaves, mapper_, out), /*with_user=*/false)(*req, rec);
  EXPECT_EQ(out->Text().find("response="), std::string::npos) << out->Text();
  ASSERT_TRUE(later->Send(Answer(201)).ok());
  out->gate.Notify();
  out->TextWith("response=\"201\"");
  base::MutexLock l(out->mu);
  EXPECT_EQ(out->on_maker, (std::vector<bool>{true, false})) << "the request's line, then the answer's";
}

TEST_F(AuditFilterTest, FirstAnswerFixesTheCode) {
  auto h = Audited(
      [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
        (void)w.Send(Answer(201));
        (void)w.Send(Answer(500));  // refused by the writer; the code stays
      },
      "Metadata");
  Do(h, "/api/v1/namespaces/team/pods");
  EXPECT_EQ(sink_->Seen().back().ResponseStatus->Code, 201);
}

// Exec, attach and port forwarding take their connection over: both filters
// hand the take-over through and record it as 101.
TEST_F(AuditFilterTest, AnUpgradeTakesItsConnectionOverAndIsRecordedAs101) {
  base::http::Handler upgrade = [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.ok()) << conn.status().message();
  };
  auto run = [](const base::http::Handler& h) {
    auto req = base::http::MakeServerRequest(
        base::http::Request(base::http::bh::verb::post, "/api/v1/namespaces/team/pods/web/exec?command=ls", 11),
        {.remote_addr = "127.0.0.1:1234"});
    base::http::testing::HijackingRecorder rec;
    h(*req, rec);
    return rec.hijacks;
  };
  EXPECT_EQ(run(Audited(upgrade, "Metadata")), 1);
  auto events = sink_->Seen();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Stage, "ResponseComplete");
  EXPECT_EQ(events[1].ResponseStatus->Code, 101);

  auto out = std::make_shared<StringWriter>();
  EXPECT_EQ(run(Chain(WithLegacyAudit(upgrade, mapper_, out), /*with_user=*/false)), 1);
  EXPECT_NE(out->Text().find("response=\"101\"\n"), std::string::npos) << out->Text();

  // A writer that cannot hand its connection over: refused, nothing recorded.
  base::http::Handler refused = [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    EXPECT_FALSE(w.Hijack().ok());
  };
  auto plain = [](const base::http::Handler& h) {
    auto req = base::http::MakeServerRequest(base::http::Request(base::http::bh::verb::get, "/api/v1/pods", 11),
                                             {.remote_addr = "127.0.0.1:1234"});
    base::http::ResponseRecorder rec;
    h(*req, rec);
  };
  plain(Audited(refused, "Metadata"));
  events = sink_->Seen();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].ResponseStatus->Code, 200);  // closed early, never 101
  auto quiet = std::make_shared<StringWriter>();
  plain(Chain(WithLegacyAudit(refused, mapper_, quiet), /*with_user=*/false));
  EXPECT_EQ(quiet->Text().find("response="), std::string::npos) << quiet->Text();
}

TEST_F(AuditFilterTest, PanicIsAuditedAndGoesOn) {
  auto h = Audited([](base::http::ServerRequest&, base::http::ResponseWriter&) { throw std::runtime_error("boom"); },
                   "Metadata");
  EXPECT_THROW(Do(h, "/api/v1/pods"), std::runtime_error);
  auto events = sink_->Seen();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Stage, "Panic");
  EXPECT_EQ(events[1].ResponseStatus->Code, 500);
  EXPECT_EQ(events[1].ResponseStatus->Reason, "InternalError");
  EXPECT_EQ(events[1].ResponseStatus->Message, "APIServer panic'd: boom");
}

TEST_F(AuditFilterTest, WithoutContextOrRequestInfo) {
  auto bare = WithAudit([](base::http::ServerRequest&, base::http::ResponseWriter&) { FAIL(); }, mapper_, sink_,
                        policy::NewChecker(PolicyAt("Metadata")), nullptr);
  auto rec = Do(bare, "/api");
  EXPECT_EQ(rec.status, 500);
  EXPECT_NE(rec.body.find("no context found for request"), std::string::npos) << rec.body;
  auto no_info = request::WithRequestContext(bare, mapper_);
  rec = Do(no_info, "/api");
  EXPECT_EQ(rec.status, 500);
  EXPECT_NE(rec.body.find("failed to parse request"), std::string::npos) << rec.body;
}

TEST_F(AuditFilterTest, LegacyLines) {
  auto out = std::make_shared<StringWriter>();
  auto h = Chain(WithLegacyAudit([](base::http::ServerRequest&,
                                    base::http::ResponseWriter& w) { (void)w.Send(Answer(200)); },
                                 mapper_, out),
                 /*with_user=*/false);
  Do(h, "/api/v1/nodes?limit=1");
  // As a proxy sends it: the line names the path and query only.
  Do(h, "http://example.com/api/v1/nodes?limit=1");
  const std::string text = out->Text();
  const std::regex line(
      R"re(\S+ AUDIT: id="([0-9a-f-]{36})" ip="127.0.0.1" method="GET" user="<none>" groups="<none>" as="<self>" )re"
      R"re(asgroups="<lookup>" namespace="<none>" uri="/api/v1/nodes\?limit=1"\n\S+ AUDIT: id="([0-9a-f-]{36})" )re"
      R"re(response="200"\n)re");
  std::vector<std::smatch> pairs(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
  ASSERT_EQ(pairs.size(), 2u) << text;
  const auto& a = pairs[0];
  const auto& b = pairs[1];
  EXPECT_EQ(a.length(0) + b.length(0), static_cast<std::ptrdiff_t>(text.size())) << text;
  EXPECT_EQ(a[1], a[2]);  // the response line names its request
  EXPECT_EQ(b[1], b[2]);
  EXPECT_NE(a[1], b[1]);  // two requests never share an id
}

// A request from curl through a served chain into the log backend's file.
TEST_F(AuditFilterTest, LogLinesOfARealRequest) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("audit-e2e-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "audit.log").string();
  auto backend = plugin::pkg::audit::log::NewBackend(
      std::make_shared<plugin::pkg::audit::log::RotatingFile>(plugin::pkg::audit::log::RotatingFileOptions{.path = path}));
  base::http::Handler pods = [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    (void)w.Send(Answer(200));
  };
  {
    base::http::testing::TestServer server(
        Chain(WithAudit(pods, mapper_, backend, policy::NewChecker(PolicyAt("Metadata")), nullptr)));
    ASSERT_TRUE(server.error.ok()) << server.error.ToString();
    const std::string cmd = "curl -sS -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer s3cr3t-token' '" +
                            server.Url("/api/v1/namespaces/team/pods/web?pretty=1") + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char code[8] = {};
    ASSERT_NE(std::fgets(code, sizeof code, p), nullptr);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_STREQ(code, "200");
  }
  auto text = base::ReadFile(path);
  fs::remove_all(dir);
  ASSERT_TRUE(text.ok());
  const std::regex pair(
      R"re(\S+ AUDIT: id="([0-9a-f-]{36})" stage="RequestReceived" ip="127.0.0.1" method="get" user="alice" )re"
      R"re(groups="\\"devs\\"" as="<self>" asgroups="<lookup>" namespace="team" )re"
      R"re(uri="/api/v1/namespaces/team/pods/web\?pretty=1" response="<deferred>"\n)re"
      R"re(\S+ AUDIT: id="([0-9a-f-]{36})" stage="ResponseComplete" ip="127.0.0.1" method="get" user="alice" )re"
      R"re(groups="\\"devs\\"" as="<self>" asgroups="<lookup>" namespace="team" )re"
      R"re(uri="/api/v1/namespaces/team/pods/web\?pretty=1" response="200"\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*text, m, pair)) << *text;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(text->find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace unicorv::server::audit::filters
