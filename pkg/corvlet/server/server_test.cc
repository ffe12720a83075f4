#include "pkg/corvlet/server/server.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stop_token>
#include <thread>

#include "base/clock/clock.h"
#include "base/http/answer_budget.h"
#include "base/http/answer_later_testing.h"
#include "base/http/detach_testing.h"
#include "base/mutex.h"
#include "base/profiler/handlers.h"
#include "base/testing/log_capture.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/install/install.h"
#include "pkg/corvlet/server/container_metrics.h"
#include "pkg/corvlet/server/log_handler.h"

namespace unicorv::pkg::corvlet::server {
namespace {

namespace http = ::unicorv::base::http;
namespace framer = ::unicorv::machinery::util::framer;
using V = http::bh::verb;

// A runtime call held until Open: where it ran, and whether it ran on the
// thread that called the handler (`handler`), which it then does not hold.
class Gate {
 public:
  void Pass() {
    char name[16] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    base::MutexLock l(mu_);
    threads_.emplace_back(name);
    if (std::this_thread::get_id() == handler) {
      on_handler_ = true;
      return;
    }
    ++held_;
    cv_.NotifyAll();
    cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return open_; });
  }
  // True once `n` calls wait here (false after 30 s).
  bool WaitHeld(int n = 1) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return held_ >= n; });
  }
  void Open() {
    base::MutexLock l(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  bool on_handler() const {
    base::MutexLock l(mu_);
    return on_handler_;
  }
  std::vector<std::string> threads() const {
    base::MutexLock l(mu_);
    return threads_;
  }
  std::thread::id handler = std::this_thread::get_id();

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  int held_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
  bool on_handler_ GUARDED_BY(mu_) = false;
  std::vector<std::string> threads_ GUARDED_BY(mu_);
};

// One pod "web" in "ns" (uid "u1") with the container "app" and the init
// container "setup". What the streaming calls answer is set per test.
class FakeHost final : public HostInterface {
 public:
  base::Result<sc::ContainerInfo> GetContainerInfo(const std::string&, const std::string&, const std::string&,
                                                   const sc::ContainerInfoRequest&) override {
    return sc::ContainerInfo{};
  }
  std::pair<std::map<std::string, sc::ContainerInfoV2>, base::Status> GetContainerInfoV2(
      const std::string&, const sc::RequestOptions&) override {
    return {{{"/", {}}}, base::OkStatus()};
  }
  base::Result<v1::Node> GetNode() override { return v1::Node{}; }
  stats::NodeCgroups GetNodeConfig() override { return {}; }
  std::optional<v1::Pod> GetPodByName(const std::string& ns, const std::string& name) override {
    if (ns != "ns" || name != "web") return std::nullopt;
    v1::Pod p;
    p.ObjectMeta.Name = "web";
    p.ObjectMeta.Namespace = "ns";
    p.ObjectMeta.UID = "u1";
    p.Spec.Containers.push_back({.Name = "app"});
    p.Spec.InitContainers.push_back({.Name = "setup"});
    p.Status.ContainerStatuses.push_back({.Name = "app", .ContainerID = "docker://c0ffee"});
    return p;
  }
  std::vector<v1::Pod> GetPods() override { return {*GetPodByName("ns", "web")}; }
  std::pair<std::map<std::string, sc::ContainerInfo>, base::Status> GetRawContainerInfo(
      const std::string&, const sc::ContainerInfoRequest&, bool) override {
    return {{}, base::OkStatus()};
  }
  base::Result<sc::FsInfo> ImagesFsInfo() override { return sc::FsInfo{}; }
  std::optional<stats::VolumeMap> ListVolumesForPod(const std::string&) override { return std::nullopt; }
  base::Result<sc::FsInfo> RootFsInfo() override { return sc::FsInfo{}; }

  StreamURL GetExec(const std::string& full, const std::string& uid, const std::string& c,
                    const std::vector<std::string>& cmd, const StreamOptions& o) override {
    if (gate) gate->Pass();
    asked = full + "|" + uid + "|" + c;
    for (const auto& a : cmd) asked += "|" + a;
    opts = o;
    return url;
  }
  StreamURL GetAttach(const std::string& full, const std::string& uid, const std::string& c,
                      const StreamOptions& o) override {
    if (gate) gate->Pass();
    asked = full + "|" + uid + "|" + c;
    opts = o;
    return url;
  }
  StreamURL GetPortForward(const std::string& name, const std::string& ns, const std::string& uid,
                           const PortForwardOptions&) override {
    if (gate) gate->Pass();
    asked = name + "|" + ns + "|" + uid;
    return url;
  }
  base::Result<sc::MachineInfo> GetCachedMachineInfo() override { return sc::MachineInfo{.NumCores = 3}; }
  base::Result<sc::VersionInfo> GetVersionInfo() override { return sc::VersionInfo{}; }
  base::Status GetCorvletContainerLogs(const std::string& full, const std::string& c, const v1::PodLogOptions& o,
                                       framer::Writer& out, framer::Writer&) override {
    asked = full + "|" + c;
    log_opts = o;
    if (!log_error.ok()) return log_error;
    log_writes.clear();
    for (const char* line : {"one\n", "two\n", "three\n"}) {
      auto r = out.Write(line);
      log_writes.push_back(std::to_string(r.n) + (r.status.ok() ? "" : " " + r.status.message()));
      if (!r.status.ok()) return r.status;
    }
    return log_error_after;
  }
  // With `in_turns`, the log goes out detached: one line, then the copy
  // waits, holding `hold` until the answer ends.
  base::Result<LogStreamStart> PrepareCorvletContainerLogs(const std::string&, const std::string&,
                                                           const v1::PodLogOptions&) override {
    if (gate) gate->Pass();
    if (!in_turns) return base::Unimplemented("not in turns");
    return LogStreamStart([this](std::shared_ptr<http::DetachedStream> out, std::shared_ptr<void> hold,
                                 const base::ShareOwner&) {
      log_hold = hold;
      out->OnEnd([hold] {});
      (void)out->Write("one\n");
    });
  }
  base::Result<std::vector<v1::Pod>> GetRunningPods() override { return std::vector<v1::Pod>{}; }
  std::chrono::system_clock::time_point LatestLoopEntryTime() override { return loop_entry; }
  std::chrono::milliseconds ResyncInterval() override { return resync; }
  base::Result<std::string> RunInContainer(const std::string& full, const std::string& uid, const std::string& c,
                                           const std::vector<std::string>& cmd) override {
    if (gate) gate->Pass();
    base::MutexLock l(mu);
    asked = full + "|" + uid + "|" + c;
    for (const auto& a : cmd) asked += "|[" + a + "]";
    if (!run_error.ok()) return run_error;
    return std::string("ran");
  }
  void ServeLogs(http::ServerRequest&, http::ResponseWriter& w) override { (void)w.Send(http::PlainError(200, "logs")); }
  std::chrono::milliseconds StreamingConnectionIdleTimeout() override { return std::chrono::hours(4); }

  bool in_turns = false;
  std::shared_ptr<Gate> gate;  // the runtime's calls held there
  base::Mutex mu;              // over `asked` where commands run at once
  base::Status run_error;      // what a command ends with
  std::weak_ptr<void> log_hold;
  std::string asked;
  StreamOptions opts;
  v1::PodLogOptions log_opts;
  base::Status log_error;
  base::Status log_error_after;  // what the log read ends with once it wrote
  std::vector<std::string> log_writes;  // what each log write answered
  StreamURL url = std::optional<std::string>();
  std::chrono::system_clock::time_point loop_entry{};
  std::chrono::milliseconds resync{std::chrono::minutes(1)};
};

struct Answer {
  int status;
  std::string body;
  http::Response head;
};

std::shared_ptr<CorvletAuth> AnyoneByHeader();  // below

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { api::install::InstallDefault(); }

  Answer Call(const Server& s, V method, const std::string& target) {
    auto req = http::MakeServerRequest(http::Request{method, target, 11});
    EXPECT_TRUE(req.ok()) << target;
    http::ResponseRecorder rec;
    s.ServeHTTP(*req, rec);
    auto r = rec.ToResponse();
    return {rec.status, r.body(), r};
  }

  // A streaming request of `who` (the X-Who header of AnyoneByHeader); each
  // exec, attach or port forward gets a fresh one-use URL.
  int CallAs(const Server& s, const std::string& who, const std::string& target, const std::string& group = "") {
    host.url = std::optional<std::string>("/cri/exec/t" + std::to_string(token_++));
    V method = target.starts_with("/containerLogs") ? V::get : V::post;
    auto req = http::MakeServerRequest(http::Request{method, target, 11});
    req->msg.set("X-Who", who);
    if (!group.empty()) req->msg.set("X-Group", group);
    http::ResponseRecorder rec;
    s.ServeHTTP(*req, rec);
    return rec.status;
  }

  // A server with `limits` whose runtime answers every stream at once.
  std::unique_ptr<Server> StreamingServer(std::shared_ptr<StreamLimits> limits) {
    return std::make_unique<Server>(&host, &analyzer,
                                    ServerOptions{.Auth = AnyoneByHeader(),
                                                  .EnableDebuggingHandlers = true,
                                                  .RuntimeStreaming =
                                                      [](http::ServerRequest&, http::ResponseWriter& w,
                                                         std::shared_ptr<void>) {
                                                        (void)w.Send(http::PlainError(200, "stream"));
                                                      },
                                                  .Limits = std::move(limits)});
  }

  // A streaming request the API server relays: from `caller` (by
  // AnyoneByHeader), naming `relayed_for`, known by a verified client
  // certificate of the caller's name when `cert`.
  int CallRelayed(const Server& s, const std::string& caller, const std::string& relayed_for,
                  const std::string& target, bool cert = true) {
    host.url = std::optional<std::string>("/cri/exec/t" + std::to_string(token_++));
    V method = target.starts_with("/containerLogs") ? V::get : V::post;
    auto req = http::MakeServerRequest(http::Request{method, target, 11});
    req->msg.set("X-Who", caller);
    req->msg.set("X-Relayed-For", relayed_for);
    req->conn.tls = true;
    if (cert) req->conn.peer_cert_common_names = {caller};
    http::ResponseRecorder rec;
    s.ServeHTTP(*req, rec);
    return rec.status;
  }

  FakeHost host;
  stats::ResourceAnalyzer analyzer{&host, std::chrono::milliseconds(0), [] { return base::Result<uint64_t>(0); }};
  int token_ = 0;
};

TEST_F(ServerTest, MainListenerRoutes) {
  Server s(&host, &analyzer, {.EnableDebuggingHandlers = true});
  struct Case {
    V method;
    const char* target;
    int status;
    const char* piece;
  } cases[] = {
      {V::get, "/healthz", 200, "ok"},
      {V::get, "/healthz/ping", 200, "ok"},
      {V::get, "/healthz/syncloop", 200, "ok"},
      {V::get, "/pods", 200, R"("kind":"PodList")"},
      {V::get, "/pods/", 200, R"("apiVersion":"v1")"},
      {V::post, "/pods", 405, ""},
      {V::get, "/spec/", 200, R"("num_cores":3)"},
      {V::get, "/stats/summary", 200, "\"node\""},
      {V::get, "/metrics", 200, ""},
      {V::get, "/metrics/cadvisor", 200, "machine_memory_bytes"},
      {V::get, "/runningpods/", 200, R"("items":[])"},
      {V::get, "/logs/anything", 200, "logs"},
      {V::post, "/run/ns/web/app?cmd=ls%20-l%20%20x", 200, "ran"},
      {V::post, "/run/ns/absent/app?cmd=ls", 404, "pod does not exist"},
      {V::get, "/nowhere", 404, ""},
      {V::get, "/debug/pprof/cmdline", 200, ""},
      {V::get, "/debug/pprof/", 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = Call(s, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
    EXPECT_NE(a.body.find(c.piece), std::string::npos) << c.target << ": " << a.body;
  }
  // Blanks split the command one by one: two blanks make an empty argument.
  Call(s, V::post, "/run/ns/web/app?cmd=ls%20-l%20%20x");
  EXPECT_EQ(host.asked, "web_ns||app|[ls]|[-l]|[]|[x]");
}

// Contention profiling turns on the process's lock-wait recording, which
// the profiler routes serve; without the debugging routes it stays off.
TEST_F(ServerTest, ContentionProfilingRecordsLockWaits) {
  base::profiler::SetBlockProfileRate(0);
  Server quiet(&host, &analyzer, {.EnableDebuggingHandlers = false, .EnableContentionProfiling = true});
  EXPECT_EQ(base::profiler::BlockProfileRate(), 0);
  Server s(&host, &analyzer, {.EnableDebuggingHandlers = true, .EnableContentionProfiling = true});
  EXPECT_EQ(base::profiler::BlockProfileRate(), 1);
  Answer a = Call(s, V::get, "/debug/pprof/block");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("--- contention:"), std::string::npos) << a.body;
  base::profiler::SetBlockProfileRate(0);
}

TEST_F(ServerTest, ReadOnlyListenerHasNoDebuggingRoutes) {
  Server s(&host, &analyzer, {});
  for (const char* target : {"/exec/ns/web/app?output=1", "/containerLogs/ns/web/app", "/logs/x", "/configz"}) {
    EXPECT_EQ(Call(s, V::post, target).status, 404) << target;
  }
  EXPECT_EQ(Call(s, V::get, "/pods").status, 200);
}

TEST_F(ServerTest, EveryRoutePassesTheFilter) {
  auto auth = std::make_shared<CorvletAuth>();
  auth->authenticator = std::make_shared<authn::RequestFunc>(
      [](const ::unicorv::server::endpoints::request::Context&, http::ServerRequest&) {
        return authn::Response::NotRecognised();
      });
  Server s(&host, &analyzer, {.Auth = auth, .EnableDebuggingHandlers = true});
  for (const char* target : {"/healthz", "/healthz/syncloop", "/pods", "/stats/summary", "/metrics", "/spec/",
                             "/logs/x", "/containerLogs/ns/web/app", "/configz", "/debug/pprof/", "/nowhere"}) {
    Answer a = Call(s, V::get, target);
    EXPECT_EQ(a.status, 401) << target;
  }
}

TEST(SyncLoopHealth, AllowedGap) {
  FakeHost host;
  auto now = std::chrono::system_clock::now();
  using std::chrono::minutes;
  struct Case {
    minutes resync, since;
    bool healthy;
  } cases[] = {
      {minutes(1), minutes(4), true},  {minutes(1), minutes(6), false},  // 2 min raised to 5
      {minutes(3), minutes(5), true},  {minutes(3), minutes(7), false},  // 6
      {minutes(2), minutes(5), true},                                     // exactly 5
  };
  for (const auto& c : cases) {
    host.resync = c.resync;
    host.loop_entry = now - c.since;
    base::Status st = SyncLoopHealthCheck(host, now);
    EXPECT_EQ(st.ok(), c.healthy) << c.resync.count() << " " << c.since.count();
    if (!st.ok()) EXPECT_EQ(st.message(), "Sync Loop took longer than expected.");
  }
  host.loop_entry = {};
  EXPECT_TRUE(SyncLoopHealthCheck(host, now).ok());  // before the first iteration
}

TEST_F(ServerTest, ContainerLogs) {
  Server s(&host, &analyzer, {.EnableDebuggingHandlers = true});
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/containerLogs/ns/absent/app", 404, "pod \"absent\" does not exist\n"},
      {"/containerLogs/ns/web/other", 404, "container \"other\" not found in pod \"web\"\n"},
      // Names are quoted with escapes: a quote in one stays visible.
      {"/containerLogs/ns/a%22b/app", 404, "pod \"a\\\"b\" does not exist\n"},
      {"/containerLogs/ns/web/o%22x", 404, "container \"o\\\"x\" not found in pod \"web\"\n"},
      {"/containerLogs/ns/web/app?limitBytes=0", 422, R"({"message": "Invalid request."})"},
      {"/containerLogs/ns/web/app?tailLines=-1", 422, R"({"message": "Invalid request."})"},
      {"/containerLogs/ns/web/app?sinceSeconds=0", 422, R"({"message": "Invalid request."})"},
      {"/containerLogs/ns/web/app?sinceSeconds=5&sinceTime=2017-06-01T12:00:00Z", 422,
       R"({"message": "Invalid request."})"},
      {"/containerLogs/ns/web/app?tailLines=many", 400, R"({"message": "Unable to decode query."})"},
      {"/containerLogs/ns/web/app", 200, "one\ntwo\nthree\n"},
      {"/containerLogs/ns/web/setup", 200, "one\ntwo\nthree\n"},  // an init container
      {"/containerLogs/ns/web/app?limitBytes=6", 200, "one\ntw"},
  };
  for (const auto& c : cases) {
    Answer a = Call(s, V::get, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // The write that spends the byte budget already answers the limit, so
  // the copy stops there instead of reading on.
  struct Limit {
    const char* query;
    const char* body;
    std::vector<std::string> writes;
  } limits[] = {
      {"?limitBytes=4", "one\n", {"4 maximum write"}},
      {"?limitBytes=6", "one\ntw", {"4", "2 maximum write"}},
      {"?limitBytes=14", "one\ntwo\nthree\n", {"4", "4", "6 maximum write"}},
      {"?limitBytes=15", "one\ntwo\nthree\n", {"4", "4", "6"}},
  };
  for (const auto& l : limits) {
    Answer a = Call(s, V::get, std::string("/containerLogs/ns/web/app") + l.query);
    EXPECT_EQ(a.status, 200) << l.query;
    EXPECT_EQ(a.body, l.body) << l.query;
    EXPECT_EQ(host.log_writes, l.writes) << l.query;
  }
  struct Tail {
    const char* query;
    std::optional<int64_t> lines;
  } tails[] = {{"?tail=5", 5}, {"?tail=all&tailLines=3", std::nullopt}, {"?tail=&tailLines=3", 3}, {"", std::nullopt}};
  for (const auto& t : tails) {
    ASSERT_EQ(Call(s, V::get, std::string("/containerLogs/ns/web/app") + t.query).status, 200) << t.query;
    EXPECT_EQ(host.log_opts.TailLines, t.lines) << t.query;
  }
  Call(s, V::get, "/containerLogs/ns/web/app?follow=true&timestamps=true");
  EXPECT_TRUE(host.log_opts.Follow && host.log_opts.Timestamps);
  for (const char* no : {"?follow=false", "?follow=0", "?follow=False", "?follow=false&timestamps=true", ""}) {
    Call(s, V::get, std::string("/containerLogs/ns/web/app") + no);
    EXPECT_FALSE(host.log_opts.Follow) << no;
  }
  EXPECT_TRUE(host.log_opts.TypeMeta.Kind.empty());
  EXPECT_EQ(host.asked, "web_ns|app");
  host.log_error = base::InvalidArgument("container \"app\" in pod \"web\" is waiting to start - no logs yet");
  Answer waiting = Call(s, V::get, "/containerLogs/ns/web/app");
  EXPECT_EQ(waiting.status, 400);
  EXPECT_EQ(waiting.body, "container \"app\" in pod \"web\" is waiting to start - no logs yet");  // the text alone
  host.log_error = base::OkStatus();
  // A read that fails once the log began: its text ends the body, past a
  // byte budget too; the budget's own end adds nothing.
  host.log_error_after = base::Unavailable("log file rotated away");
  for (const auto& [query, body] : std::vector<std::pair<std::string, std::string>>{
           {"", "one\ntwo\nthree\nlog file rotated away"},
           {"?limitBytes=15", "one\ntwo\nthree\nlog file rotated away"},
           {"?limitBytes=6", "one\ntw"}}) {
    Answer broken = Call(s, V::get, "/containerLogs/ns/web/app" + query);
    EXPECT_EQ(broken.status, 200) << query;
    EXPECT_EQ(broken.body, body) << query;
  }
  host.log_error_after = base::OkStatus();
}

// A log copied in turns ends once its client is gone, also when only the
// request's `gone` says so (an HTTP/2 reset), and its hold goes with it.
TEST_F(ServerTest, ALogInTurnsEndsWhenItsClientIsGone) {
  Server s(&host, &analyzer, {.EnableDebuggingHandlers = true});
  host.in_turns = true;
  auto req = http::MakeServerRequest(http::Request{V::get, "/containerLogs/ns/web/app?follow=true", 11});
  ASSERT_TRUE(req.ok());
  std::stop_source gone;
  req->gone = gone.get_token();
  http::testing::DetachingRecorder rec;
  s.ServeHTTP(*req, rec);
  EXPECT_EQ(rec.stream->WaitBody(4), "one\n");
  EXPECT_FALSE(rec.stream->finished());
  EXPECT_FALSE(host.log_hold.expired());
  gone.request_stop();
  EXPECT_TRUE(rec.stream->WaitFinished()) << "the stream went on after its client left";
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); !host.log_hold.expired();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the ended stream's hold was kept";
    std::this_thread::yield();
  }
}

// Asking the runtime for a stream's URL, or for the container's status
// before its log, may wait on the engine: the handler returns with its
// answer to come, the ask waits on the lookup pool keeping
// the request's stream place, and its answer (the redirect, the runtime's
// error, the log copied on a handler thread) goes from there.
TEST_F(ServerTest, ALookupTheRuntimeKeepsWaitingHoldsNoHandler) {
  struct Case {
    const char* target;
    StreamURL url;
    base::Status log_error;
    int status;
    const char* location;
    const char* body;
  } cases[] = {
      {"/exec/ns/web/app?command=ls&output=1", std::optional<std::string>("http://x/exec/t1"), {}, 302,
       "http://x/exec/t1?command=ls&output=1", ""},
      {"/attach/ns/web/app?output=1", std::optional<std::string>("http://x/attach/t2"), {}, 302,
       "http://x/attach/t2?output=1", ""},
      {"/portForward/ns/web", std::optional<std::string>("http://x/pf/t3"), {}, 302, "http://x/pf/t3", ""},
      {"/exec/ns/web/app?output=1", base::NotFound("container not found (\"app\")"), {}, 404, "",
       "container not found (\"app\")"},
      {"/exec/ns/web/app?output=1", std::optional<std::string>(), {}, 500, "",
       "streaming methods not supported by runtime"},
      {"/containerLogs/ns/web/app", std::optional<std::string>(), base::InvalidArgument("no log yet"), 400, "",
       "no log yet"},
  };
  for (const auto& c : cases) {
    auto limits = StreamLimits::New();
    auto s = StreamingServer(limits);
    host.gate = std::make_shared<Gate>();
    host.url = c.url;
    host.log_error = c.log_error;
    V method = std::string_view(c.target).starts_with("/containerLogs") ? V::get : V::post;
    auto req = http::MakeServerRequest(http::Request{method, c.target, 11});
    req->msg.set("X-Who", "alice");
    http::testing::LaterRecorder rec;
    s->ServeHTTP(*req, rec);
    ASSERT_FALSE(host.gate->on_handler()) << c.target << ": the handler asked the runtime";
    ASSERT_TRUE(host.gate->WaitHeld()) << c.target;
    EXPECT_FALSE(rec.later->sent()) << c.target;
    EXPECT_EQ(limits->OpenStreams("alice"), 1u) << c.target << ": the waiting ask gave its stream place back";
    EXPECT_EQ(host.gate->threads(), std::vector<std::string>{"stream-lookup"}) << c.target;
    host.gate->Open();
    auto got = rec.later->WaitSent();
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(got->result_int(), c.status) << c.target;
    EXPECT_EQ(std::string((*got)[http::bh::field::location]), c.location) << c.target;
    EXPECT_EQ(got->body(), c.body) << c.target;
    rec.later->Join();
    host.gate = nullptr;
  }
  host.log_error = base::OkStatus();
}

// A command of /run waits on the engine until it ends: it runs on the
// command pool and its answer (the output as JSON, or the error) goes from
// there, the handler returned, the request's stream place kept until then.
TEST_F(ServerTest, ACommandRunningHoldsNoHandler) {
  struct Case {
    base::Status error;
    int status;
    const char* body;
    const char* type;
  } cases[] = {
      {{}, 200, "ran", "application/json"},
      {base::UnknownError("command 'ls' exited with 2: no such file"), 500, "command 'ls' exited with 2: no such file",
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto limits = StreamLimits::New();
    auto s = StreamingServer(limits);
    host.gate = std::make_shared<Gate>();
    host.run_error = c.error;
    auto req = http::MakeServerRequest(http::Request{V::post, "/run/ns/web/app?cmd=ls%20-l", 11});
    req->msg.set("X-Who", "alice");
    http::testing::LaterRecorder rec;
    s->ServeHTTP(*req, rec);
    ASSERT_FALSE(host.gate->on_handler()) << c.body << ": the handler ran the command";
    ASSERT_TRUE(host.gate->WaitHeld()) << c.body;
    EXPECT_FALSE(rec.later->sent()) << c.body;
    EXPECT_EQ(limits->OpenStreams("alice"), 1u) << c.body << ": the running command gave its place back";
    EXPECT_EQ(host.gate->threads(), std::vector<std::string>{"run-command"}) << c.body;
    host.gate->Open();
    auto got = rec.later->WaitSent();
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->result_int(), c.status) << c.body;
    EXPECT_EQ(got->body(), c.body);
    EXPECT_EQ(std::string((*got)[http::bh::field::content_type]), c.type) << c.body;
    rec.later->Join();
    EXPECT_EQ(limits->OpenStreams("alice"), 0u) << c.body << ": the answered command kept its place";
    EXPECT_EQ(host.asked, "web_ns||app|[ls]|[-l]");
    host.gate = nullptr;
  }
  host.run_error = base::OkStatus();
}

// Commands that never end take turns by caller: four callers each with
// more commands than one hold one turn each, and a fifth caller's command
// and an administrator's still run meanwhile; the four's next commands wait
// for their own caller's turn, holding no thread.
TEST_F(ServerTest, FourCallersEndlessCommandsLeaveAFifthAndAnAdministratorTheirs) {
  auto s = StreamingServer(StreamLimits::New());
  host.gate = std::make_shared<Gate>();
  // The port's answer budget, by which the agent knows whom a request is for.
  auto budget = http::NewAnswerBudget(1 << 30, 1 << 26, 1 << 28);
  std::vector<std::unique_ptr<http::testing::LaterRecorder>> recs;
  struct Opener {
    std::shared_ptr<Gate> g;
    ~Opener() { g->Open(); }  // a failed assertion leaves no command held
  } opener{host.gate};
  auto run = [&](const std::string& who, const std::string& group = "") {
    auto req = http::MakeServerRequest(http::Request{V::post, "/run/ns/web/app?cmd=sleep", 11});
    req->msg.set("X-Who", who);
    if (!group.empty()) req->msg.set("X-Group", group);
    recs.push_back(std::make_unique<http::testing::LaterRecorder>());
    http::internal::OwnerScope owner(budget, &*req);
    s->ServeHTTP(*req, *recs.back());
  };
  for (int round = 0; round < 3; ++round) {
    for (int u = 0; u < 4; ++u) run("user" + std::to_string(u));
  }
  ASSERT_FALSE(host.gate->on_handler()) << "a handler ran a command";
  ASSERT_TRUE(host.gate->WaitHeld(4));
  run("fifth");
  run("root", "system:masters");
  ASSERT_TRUE(host.gate->WaitHeld(6)) << "the fifth caller's or the administrator's command waited behind the four";
  // Each of the four runs one command at a time: their others still wait.
  EXPECT_EQ(host.gate->threads().size(), 6u);
  for (const auto& r : recs) EXPECT_FALSE(r->later->sent());
  host.gate->Open();
  for (const auto& r : recs) {
    auto got = r->later->WaitSent();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result_int(), 200);
  }
  EXPECT_EQ(host.gate->threads().size(), recs.size());
  recs.clear();
  host.gate = nullptr;
}

// An ask queued behind its user's earlier one that the runtime keeps
// waiting has a deadline of its own, the runtime's request time-out: it is
// answered as a timed-out ask would be, leaves the queue and gives its
// stream place back, while the earlier one still waits; the user's next
// ask then runs in its turn as before.
// The request line of an answer made later is written when it ends, with
// the status it went out with, not when the handler returned without one.
TEST_F(ServerTest, ALaterAnswersRequestLineHasItsStatus) {
  base::testing::ScopedVerbosity verbose(2);
  struct Case {
    const char* target;
    StreamURL url;
    const char* status;
  } cases[] = {
      {"/exec/ns/web/app?output=1", std::optional<std::string>("http://x/exec/t1"), "302"},
      {"/exec/ns/web/app?output=1&input=1", base::NotFound("container not found (\"app\")"), "404"},
      {"/portForward/ns/web", std::optional<std::string>("http://x/pf/t2"), "302"},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture log;
    auto s = StreamingServer(StreamLimits::New());
    host.url = c.url;
    auto req = http::MakeServerRequest(http::Request{V::post, c.target, 11});
    req->msg.set("X-Who", "alice");
    http::testing::LaterRecorder rec;
    s->ServeHTTP(*req, rec);
    ASSERT_TRUE(rec.later->WaitSent()) << c.target;
    rec.later->Join();
    const std::string head = std::string("POST ") + c.target + ": (";
    EXPECT_TRUE(log.WaitForMatch(
        [&](const std::string& l) {
          return l.starts_with(head) && l.find(std::string(") ") + c.status + " [") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << c.target;
    for (const auto& l : log.Lines()) {
      EXPECT_FALSE(l.starts_with(head) && l.find(") 0 [") != std::string::npos) << l;
    }
  }
}

TEST_F(ServerTest, AnAskQueuedPastTheRuntimeTimeOutIsAnsweredWithItsError) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/exec/ns/web/app?output=1", 500, "rpc error: code = 4 desc = Deadline Exceeded"},
      {"/attach/ns/web/app?output=1", 500, "rpc error: code = 4 desc = Deadline Exceeded"},
      {"/portForward/ns/web", 500, "rpc error: code = 4 desc = Deadline Exceeded"},
      {"/containerLogs/ns/web/app", 400,
       "failed to get container status \"docker://c0ffee\": rpc error: code = 4 desc = Deadline Exceeded"},
      {"/run/ns/web/app?cmd=ls", 500, "rpc error: code = 4 desc = Deadline Exceeded"},
  };
  constexpr auto kDeadline = std::chrono::seconds(5);
  for (const auto& c : cases) {
    base::clock::FakeClock clock;
    auto limits = StreamLimits::New();
    Server s(&host, &analyzer,
             ServerOptions{.Auth = AnyoneByHeader(),
                           .EnableDebuggingHandlers = true,
                           .RuntimeStreaming = [](http::ServerRequest&, http::ResponseWriter& w,
                                                  std::shared_ptr<void>) { (void)w.Send(http::PlainError(200, "s")); },
                           .Limits = limits,
                           .LookupDeadline = kDeadline,
                           .LookupClock = &clock});
    host.gate = std::make_shared<Gate>();
    host.url = std::optional<std::string>("http://x/t");
    host.log_error = base::InvalidArgument("no log yet");
    V method = std::string_view(c.target).starts_with("/containerLogs") ? V::get : V::post;
    auto ask = [&](http::testing::LaterRecorder& rec) {
      auto req = http::MakeServerRequest(http::Request{method, c.target, 11});
      req->msg.set("X-Who", "alice");
      s.ServeHTTP(*req, rec);
    };
    http::testing::LaterRecorder first, queued, next;
    ask(first);
    ASSERT_TRUE(host.gate->WaitHeld()) << c.target;
    ask(queued);
    EXPECT_EQ(limits->OpenStreams("alice"), 2u) << c.target;
    clock.Step(kDeadline - std::chrono::milliseconds(1));
    EXPECT_FALSE(queued.later->sent()) << c.target << ": answered before its deadline";
    clock.Step(std::chrono::milliseconds(1));
    auto got = queued.later->WaitSent();
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(got->result_int(), c.status) << c.target;
    EXPECT_EQ(got->body(), c.body) << c.target;
    EXPECT_FALSE(first.later->sent()) << c.target;
    EXPECT_EQ(limits->OpenStreams("alice"), 1u) << c.target << ": the dropped ask kept its stream place";
    EXPECT_EQ(host.gate->threads().size(), 1u) << c.target << ": the dropped ask reached the runtime";
    // The first ends; the user's next ask takes its turn then, as before.
    host.gate->Open();
    ASSERT_TRUE(first.later->WaitSent()) << c.target;
    ask(next);
    auto after = next.later->WaitSent();
    ASSERT_TRUE(after) << c.target;
    EXPECT_NE(after->body(), c.body) << c.target;
    EXPECT_EQ(host.gate->threads().size(), 2u) << c.target;
    first.later->Join();
    queued.later->Join();
    next.later->Join();
    host.gate = nullptr;
  }
  host.log_error = base::OkStatus();
}

// With no room left to queue an ask for its turn, every streaming route
// answers 429 with the same text and when to ask again, and the request's
// stream place goes with the answer.
TEST_F(ServerTest, AnAskWithNoRoomToQueueIsAnswered429WithRetryAfter) {
  auto limits = StreamLimits::New();
  int refused = 0;  // asks that found no room
  Server s(&host, &analyzer,
           ServerOptions{.Auth = AnyoneByHeader(),
                         .EnableDebuggingHandlers = true,
                         .RuntimeStreaming = [](http::ServerRequest&, http::ResponseWriter& w,
                                                std::shared_ptr<void>) { (void)w.Send(http::PlainError(200, "s")); },
                         .Limits = limits,
                         .Turns = [&refused](const base::ShareOwner&, std::function<void()>,
                                             remotecommand::TurnDeadline) {
                           ++refused;
                           return false;
                         }});
  host.url = std::optional<std::string>("http://x/t");
  for (const char* target :
       {"/exec/ns/web/app?output=1", "/attach/ns/web/app?output=1", "/portForward/ns/web", "/containerLogs/ns/web/app"}) {
    refused = 0;
    V method = std::string_view(target).starts_with("/containerLogs") ? V::get : V::post;
    auto req = http::MakeServerRequest(http::Request{method, target, 11});
    req->msg.set("X-Who", "alice");
    http::testing::LaterRecorder rec;
    s.ServeHTTP(*req, rec);
    auto got = rec.later->WaitSent();
    ASSERT_TRUE(got) << target;
    EXPECT_EQ(refused, 1) << target;
    EXPECT_EQ(got->result_int(), 429) << target;
    EXPECT_EQ(got->body(), "too many streaming requests waiting for the runtime") << target;
    EXPECT_EQ(std::string((*got)[http::bh::field::retry_after]), "60") << target;
    rec.later->Join();
    EXPECT_EQ(limits->OpenStreams("alice"), 0u) << target << ": the refused ask kept its stream place";
  }
}

TEST_F(ServerTest, ExecAttachAndPortForwardAnswers) {
  Server s(&host, &analyzer, {.EnableDebuggingHandlers = true});
  // A URL of the runtime's streaming server: a redirect there.
  host.url = std::optional<std::string>("http://127.0.0.1:1/exec/token");
  Answer a = Call(s, V::post, "/exec/ns/web/u9/app?command=echo&command=hi&output=1&error=1&tty=1");
  EXPECT_EQ(a.status, 302);
  // The client's query goes along: the streaming server waits only for the
  // streams it names.
  EXPECT_EQ(std::string(a.head[http::bh::field::location]),
            "http://127.0.0.1:1/exec/token?command=echo&command=hi&output=1&error=1&tty=1");
  EXPECT_EQ(host.asked, "web_ns|u9|app|echo|hi");
  EXPECT_EQ(host.opts, (StreamOptions{.Stdout = true, .TTY = true}));  // a terminal has no error stream
  EXPECT_EQ(Call(s, V::get, "/attach/ns/web/app?input=1").status, 302);
  EXPECT_EQ(host.asked, "web_ns||app");

  // Error bodies are the error's text alone, with no line feed added.
  struct Case {
    const char* target;
    StreamURL url;
    int status;
    const char* body;
  } cases[] = {
      {"/exec/ns/web/app?command=ls", std::optional<std::string>(), 400,
       "you must specify at least 1 of stdin, stdout, stderr"},
      {"/exec/ns/absent/app?output=1", std::optional<std::string>(), 404, "pod does not exist"},
      {"/exec/ns/web/app?output=1", base::NotFound("container not found (\"app\")"), 404,
       "container not found (\"app\")"},
      {"/exec/ns/web/app?output=1", base::ResourceExhausted("maximum number of in-flight requests exceeded"), 429,
       "maximum number of in-flight requests exceeded"},
      {"/attach/ns/web/app?output=1", base::Internal("engine down"), 500, "engine down"},
      {"/exec/ns/web/app?output=1", std::optional<std::string>(), 500, "streaming methods not supported by runtime"},
      {"/portForward/ns/web/other-uid", std::optional<std::string>("http://x/pf"), 404, "pod not found"},
      {"/portForward/ns/web/u1", std::optional<std::string>("http://x/pf"), 302, ""},
      {"/portForward/ns/web", std::optional<std::string>("http://x/pf"), 302, ""},
  };
  for (const auto& c : cases) {
    host.url = c.url;
    Answer got = Call(s, V::post, c.target);
    EXPECT_EQ(got.status, c.status) << c.target;
    EXPECT_EQ(got.body, c.body) << c.target;
    if (c.status == 429) EXPECT_EQ(std::string(got.head[http::bh::field::retry_after]), "60");
  }
  EXPECT_EQ(host.asked, "web|ns|u1");  // the pod's own UID
}

// The "X-Who" header names the user; everyone may do everything.
std::shared_ptr<CorvletAuth> AnyoneByHeader() {
  auto auth = std::make_shared<CorvletAuth>();
  auth->authenticator = std::make_shared<authn::RequestFunc>(
      [](const ::unicorv::server::endpoints::request::Context&, http::ServerRequest& r) {
        auto it = r.msg.find("X-Who");
        if (it == r.msg.end()) return authn::Response::NotRecognised();
        std::vector<std::string> groups;
        if (auto g = r.msg.find("X-Group"); g != r.msg.end()) groups.emplace_back(g->value());
        return authn::Response::Authenticated(::unicorv::server::authentication::user::MakeInfo(
            std::string(it->value().data(), it->value().size()), "", std::move(groups)));
      });
  auth->attributes = std::make_shared<NodeAuthorizerAttributesGetter>("node1");
  auth->authorizer = authz::MakeAuthorizerFunc(
      [](const ::unicorv::server::endpoints::request::Context&, const authz::Attributes&) {
        return authz::Decision::Allow();
      });
  return auth;
}

// One user who asks for one-use URLs and never uses them fills only its own
// share: it gets 429, everyone else is still served, a URL in use frees its
// place, and streams being served count per user too.
// Options the parser refuses go to the process-wide error handlers as well
// as into the 400 answer.
TEST_F(ServerTest, RefusedStreamOptionsReachTheErrorHandlers) {
  Server s(&host, &analyzer, {.EnableDebuggingHandlers = true});
  std::vector<std::string> handled;
  auto& handlers = machinery::util::runtime::ErrorHandlers();
  const auto saved = handlers;
  handlers = {[&](const base::Status& st, const machinery::util::runtime::SourceLocation&) {
    handled.push_back(st.message());
  }};
  const int exec = Call(s, V::post, "/exec/ns/web/app?command=ls").status;
  const int attach = Call(s, V::post, "/attach/ns/web/app?tty=1&error=1").status;
  handlers = saved;
  EXPECT_EQ(exec, 400);
  EXPECT_EQ(attach, 400);
  EXPECT_EQ(handled, (std::vector<std::string>{"you must specify at least 1 of stdin, stdout, stderr",
                                               "you must specify at least 1 of stdin, stdout, stderr"}));
}

TEST_F(ServerTest, StreamingRequestsAreLimitedPerUser) {
  base::clock::FakeClock clock;
  auto limits = StreamLimits::New(
      {.urls_per_user = 3, .urls_total = 5, .streams_per_user = 2, .streams_total = 3, .urls_kept = 0, .streams_kept = 0},
      clock);
  int served = 0;
  Server s(&host, &analyzer,
           {.Auth = AnyoneByHeader(),
            .EnableDebuggingHandlers = true,
            .RuntimeStreaming = [&](http::ServerRequest&, http::ResponseWriter& w, std::shared_ptr<void>) {
              ++served;
              (void)w.Send(http::PlainError(200, "stream"));
            },
            .Limits = limits});
  auto call = [&](const std::string& who, const std::string& target) { return CallAs(s, who, target); };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("mallory", "/exec/ns/web/app?output=1"), 302);
  EXPECT_EQ(call("mallory", "/exec/ns/web/app?output=1"), 429);
  EXPECT_EQ(call("mallory", "/portForward/ns/web"), 429);
  EXPECT_EQ(call("alice", "/attach/ns/web/app?output=1"), 302);
  EXPECT_EQ(limits->OutstandingURLs("mallory"), 3u);
  // mallory uses one of its URLs: one more may be handed out.
  EXPECT_EQ(call("mallory", "/cri/exec/t0"), 200);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(call("mallory", "/exec/ns/web/app?output=1"), 302);
  // The total: bob gets the last place, then nobody more.
  EXPECT_EQ(call("bob", "/exec/ns/web/app?output=1"), 302);
  EXPECT_EQ(call("carol", "/exec/ns/web/app?output=1"), 429);
  // Unused URLs count until the runtime's tokens expire.
  clock.Step(std::chrono::seconds(61));
  EXPECT_EQ(limits->OutstandingURLs("mallory"), 0u);
  EXPECT_EQ(call("carol", "/exec/ns/web/app?output=1"), 302);

  // Streams: a user's share, then the total.
  auto a1 = limits->OpenStream("alice");
  auto a2 = limits->OpenStream("alice");
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_EQ(call("alice", "/containerLogs/ns/web/app"), 429);
  EXPECT_EQ(call("bob", "/containerLogs/ns/web/app"), 200);
  auto b1 = limits->OpenStream("bob");
  ASSERT_TRUE(b1.ok());
  EXPECT_EQ(call("carol", "/containerLogs/ns/web/app"), 429);
  EXPECT_EQ(call("carol", "/cri/exec/t9"), 429);
  EXPECT_EQ(limits->OpenStreams("bob"), 1u);  // the served request gave its slot back
}

// A runtime session that goes on after its handler returned keeps its
// place in the stream limits until it lets go of it.
TEST_F(ServerTest, ARuntimeSessionKeepsItsStreamPlaceUntilItEnds) {
  auto limits = StreamLimits::New({.streams_per_user = 1, .streams_total = 4, .streams_kept = 0});
  std::shared_ptr<void> session;
  Server s(&host, &analyzer,
           {.Auth = AnyoneByHeader(),
            .EnableDebuggingHandlers = true,
            .RuntimeStreaming =
                [&](http::ServerRequest&, http::ResponseWriter& w, std::shared_ptr<void> hold) {
                  session = std::move(hold);
                  (void)w.Send(http::PlainError(200, "stream"));
                },
            .Limits = limits});
  EXPECT_EQ(CallAs(s, "alice", "/cri/exec/t0"), 200);
  EXPECT_EQ(limits->OpenStreams("alice"), 1u);
  EXPECT_EQ(CallAs(s, "alice", "/cri/exec/t1"), 429);
  session.reset();
  EXPECT_EQ(limits->OpenStreams("alice"), 0u);
  EXPECT_EQ(CallAs(s, "alice", "/cri/exec/t2"), 200);
}

// A runtime that streams through the agent is handed the request's place
// with its exec, attach and port forward: the session keeps it after its
// handler returned, until it ends.
TEST_F(ServerTest, ADirectSessionKeepsItsStreamPlaceUntilItEnds) {
  auto limits = StreamLimits::New({.streams_per_user = 1, .streams_total = 4, .streams_kept = 0});
  std::shared_ptr<void> session;
  auto keep = [&](http::ResponseWriter& w, std::shared_ptr<void> hold) {
    session = std::move(hold);
    (void)w.Send(http::PlainError(200, "stream"));
  };
  DirectStreaming direct;
  direct.Exec = direct.Attach = [&](http::ServerRequest&, http::ResponseWriter& w, const std::string&,
                                    const std::string&, const std::string&, const std::vector<std::string>&,
                                    const StreamOptions&, std::shared_ptr<void> hold) { keep(w, std::move(hold)); };
  direct.PortForward = [&](http::ServerRequest&, http::ResponseWriter& w, const std::string&, const std::string&,
                           const PortForwardOptions&, std::shared_ptr<void> hold) { keep(w, std::move(hold)); };
  Server s(&host, &analyzer,
           {.Auth = AnyoneByHeader(), .EnableDebuggingHandlers = true, .Direct = direct, .Limits = limits});
  auto call = [&](const std::string& target) {
    host.url = std::optional<std::string>();  // no URL: the agent serves the stream
    auto req = http::MakeServerRequest(http::Request{V::post, target, 11});
    req->msg.set("X-Who", "alice");
    http::ResponseRecorder rec;
    s.ServeHTTP(*req, rec);
    return rec.status;
  };
  for (const char* target : {"/exec/ns/web/app?command=cat&input=1&output=1", "/attach/ns/web/app?output=1",
                             "/portForward/ns/web"}) {
    EXPECT_EQ(call(target), 200) << target;
    EXPECT_EQ(limits->OpenStreams("alice"), 1u) << target;
    EXPECT_EQ(call(target), 429) << target;
    session.reset();
    EXPECT_EQ(limits->OpenStreams("alice"), 0u) << target;
  }
}

// What the API server relays comes under its own name: it takes the relay
// share (the total less the direct callers' reserve) however many of its
// users it serves, and direct callers keep their reserve beside it.
TEST_F(ServerTest, TheAPIServersRelaysTakeAShareOfTheirOwn) {
  base::clock::FakeClock clock;
  auto limits = StreamLimits::New({.urls_per_user = 2,
                                   .urls_total = 6,
                                   .streams_per_user = 2,
                                   .streams_total = 6,
                                   .relay_users = {"apiserver"},
                                   .urls_direct_reserve = 2,
                                   .streams_direct_reserve = 2,
                                   .urls_kept = 0,
                                   .streams_kept = 0},
                                  clock);
  auto server = StreamingServer(limits);
  const Server& s = *server;
  // Four relayed follows, twice a user's share, are held.
  std::vector<StreamLimits::StreamSlot> relayed;
  for (int i = 0; i < 4; ++i) {
    auto slot = limits->OpenStream("apiserver");
    ASSERT_TRUE(slot.ok()) << i << ": " << slot.status().ToString();
    relayed.push_back(std::move(*slot));
  }
  EXPECT_EQ(limits->OpenStreams("apiserver"), 4u);
  EXPECT_EQ(CallAs(s, "apiserver", "/containerLogs/ns/web/app"), 429) << "the relay share is used up";
  // Direct callers have the reserve, each within its own share.
  auto a = limits->OpenStream("alice");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(CallAs(s, "bob", "/containerLogs/ns/web/app"), 200);
  auto b = limits->OpenStream("bob");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(CallAs(s, "carol", "/containerLogs/ns/web/app"), 429) << "the total";
  relayed.pop_back();
  EXPECT_EQ(CallAs(s, "apiserver", "/containerLogs/ns/web/app"), 200);

  // One-use URLs alike: four relayed, then the relay share is used up; the
  // direct callers' reserve is still there.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(CallAs(s, "apiserver", "/exec/ns/web/app?output=1"), 302) << i;
  EXPECT_EQ(CallAs(s, "apiserver", "/portForward/ns/web"), 429);
  EXPECT_EQ(CallAs(s, "alice", "/exec/ns/web/app?output=1"), 302);
  EXPECT_EQ(CallAs(s, "alice", "/attach/ns/web/app?output=1"), 302);
  EXPECT_EQ(CallAs(s, "alice", "/attach/ns/web/app?output=1"), 429) << "alice's own share";
  EXPECT_EQ(limits->OutstandingURLs("apiserver"), 4u);
}

// The API server names the user each relayed request is for: each such user
// holds a share of its own of the relay share, and together they leave a
// reserve of it to the relays that name no one (administrators, the
// cluster's components). The name is believed only from the API server,
// known by its verified client certificate.
TEST_F(ServerTest, TheAPIServersRelaysAreSharedOutAmongTheUsersItNames) {
  base::clock::FakeClock clock;
  // Relay share 10: 3 per named user, 6 for them together, 4 kept.
  auto limits = StreamLimits::New({.urls_per_user = 2,
                                   .urls_total = 12,
                                   .streams_per_user = 2,
                                   .streams_total = 12,
                                   .relay_users = {"apiserver"},
                                   .urls_direct_reserve = 2,
                                   .streams_direct_reserve = 2,
                                   .urls_per_relayed_user = 3,
                                   .urls_relay_reserve = 4,
                                   .streams_per_relayed_user = 3,
                                   .streams_relay_reserve = 4,
                                   .urls_kept = 0,
                                   .streams_kept = 0},
                                  clock);
  auto server = StreamingServer(limits);
  const Server& s = *server;
  const std::string logs = "/containerLogs/ns/web/app";
  std::vector<StreamLimits::StreamSlot> held;
  auto hold = [&](const std::string& user, const std::string& relayed_for, int n) {
    for (int i = 0; i < n; ++i) {
      auto slot = limits->OpenStream(user, relayed_for);
      ASSERT_TRUE(slot.ok()) << user << " for " << relayed_for << " " << i << ": " << slot.status().ToString();
      held.push_back(std::move(*slot));
    }
  };
  // Of the users' 6, the last 3 are for users holding one place.
  hold("apiserver", "alice", 3);
  EXPECT_EQ(limits->OpenStreams("apiserver", "alice"), 3u);
  EXPECT_EQ(limits->OpenStreams("apiserver"), 3u);
  EXPECT_EQ(CallRelayed(s, "apiserver", "alice", logs), 429) << "alice's share of the relays";
  EXPECT_EQ(CallRelayed(s, "apiserver", "bob", logs), 200);
  hold("apiserver", "bob", 1);
  EXPECT_EQ(CallRelayed(s, "apiserver", "bob", logs), 429) << "the users' part, for users holding more than one";
  hold("apiserver", "carol", 1);
  hold("apiserver", "erin", 1);
  EXPECT_EQ(CallRelayed(s, "apiserver", "frank", logs), 429) << "the users' part of the relays";
  // The reserve is the unnamed relays'.
  EXPECT_EQ(CallRelayed(s, "apiserver", "", logs), 200);
  // The name is not believed without the API server's verified certificate:
  // then it is an unnamed relay.
  EXPECT_EQ(CallRelayed(s, "apiserver", "alice", logs, /*cert=*/false), 200);
  // Nor from a direct caller: its own share counts.
  hold("dave", "", 2);
  EXPECT_EQ(CallRelayed(s, "dave", "zed", logs), 429) << "dave's own share";
  EXPECT_EQ(limits->OpenStreams("apiserver", "zed"), 0u);
  hold("apiserver", "", 4);
  EXPECT_EQ(CallRelayed(s, "apiserver", "", logs), 429) << "the whole relay share";
  held.clear();

  // One-use URLs alike, and a URL in use opens a stream of the user it names.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CallRelayed(s, "apiserver", "alice", "/exec/ns/web/app?output=1"), 302) << i;
  EXPECT_EQ(CallRelayed(s, "apiserver", "alice", "/attach/ns/web/app?output=1"), 429);
  EXPECT_EQ(CallRelayed(s, "apiserver", "bob", "/portForward/ns/web"), 302);
  EXPECT_EQ(limits->OutstandingURLs("apiserver", "alice"), 3u);
  EXPECT_EQ(limits->OutstandingURLs("apiserver"), 4u);
  hold("apiserver", "alice", 3);
  EXPECT_EQ(CallRelayed(s, "apiserver", "alice", "/cri/exec/t0"), 429) << "alice's streams";
  EXPECT_EQ(CallRelayed(s, "apiserver", "bob", "/cri/exec/t1"), 200);
}

// Ten users the API server names, each holding all the relayed streams it
// may, leave an eleventh its log and exec.
TEST_F(ServerTest, TenRelayedUsersLeaveAnEleventhItsLogAndExec) {
  auto limits = StreamLimits::New({.relay_users = {"apiserver"}});
  auto server = StreamingServer(limits);
  const Server& s = *server;
  std::vector<StreamLimits::StreamSlot> held;
  for (int u = 0; u < 10; ++u) {
    for (int i = 0; i < 100; ++i) {
      auto slot = limits->OpenStream("apiserver", "user-" + std::to_string(u));
      if (!slot.ok()) break;
      held.push_back(std::move(*slot));
    }
  }
  EXPECT_GT(held.size(), 500u);
  EXPECT_EQ(CallRelayed(s, "apiserver", "user-0", "/containerLogs/ns/web/app"), 429);
  EXPECT_EQ(CallRelayed(s, "apiserver", "eleventh", "/containerLogs/ns/web/app"), 200);
  EXPECT_EQ(CallRelayed(s, "apiserver", "eleventh", "/exec/ns/web/app?output=1"), 302);
  EXPECT_EQ(CallRelayed(s, "apiserver", "eleventh", "/cri/exec/t0"), 200);
}

// Ten users calling the port directly, each holding all the streams and
// one-use URLs it may, leave the API server's relays, an administrator and
// an eleventh user their logs and exec: of each total the users, direct or
// named by the relays, hold at most three quarters, the last of it for
// users holding few.
TEST_F(ServerTest, TenDirectCallersLeaveTheRelaysAndAnEleventhTheirLogAndExec) {
  base::clock::FakeClock clock;
  auto limits = StreamLimits::New({.relay_users = {"apiserver"}}, clock);
  auto server = StreamingServer(limits);
  const Server& s = *server;
  const std::string logs = "/containerLogs/ns/web/app", exec = "/exec/ns/web/app?output=1";
  std::vector<StreamLimits::StreamSlot> held;
  size_t urls = 0;
  // URLs first: asking for one holds a stream meanwhile.
  for (int u = 0; u < 10; ++u) {
    for (int i = 0; i < 100 && CallAs(s, "user-" + std::to_string(u), exec) == 302; ++i) ++urls;
  }
  for (int u = 0; u < 10; ++u) {
    for (int i = 0; i < 250; ++i) {
      auto slot = limits->OpenStream("user-" + std::to_string(u));
      if (!slot.ok()) break;
      held.push_back(std::move(*slot));
    }
  }
  // The users met the part they share, not the totals.
  EXPECT_GT(held.size(), 600u);
  EXPECT_LE(held.size(), 750u);
  EXPECT_GT(urls, 600u);
  EXPECT_LE(urls, 750u);
  EXPECT_EQ(CallAs(s, "user-9", logs), 429);
  EXPECT_EQ(CallAs(s, "user-9", exec), 429);
  struct Case {
    const char* who;
    std::function<int()> call;
    int want;
  };
  const Case cases[] = {
      {"an eleventh direct caller's log", [&] { return CallAs(s, "eleventh", logs); }, 200},
      {"an eleventh direct caller's exec", [&] { return CallAs(s, "eleventh", exec); }, 302},
      {"an administrator's log", [&] { return CallAs(s, "root", logs, "system:masters"); }, 200},
      {"an administrator's exec", [&] { return CallAs(s, "root", exec, "system:masters"); }, 302},
      {"a node's exec", [&] { return CallAs(s, "system:node:n1", exec, "system:nodes"); }, 302},
      {"a relay naming no one, log", [&] { return CallRelayed(s, "apiserver", "", logs); }, 200},
      {"a relay naming no one, exec", [&] { return CallRelayed(s, "apiserver", "", exec); }, 302},
      {"a relay for a twelfth user, log", [&] { return CallRelayed(s, "apiserver", "twelfth", logs); }, 200},
      {"a relay for a twelfth user, exec", [&] { return CallRelayed(s, "apiserver", "twelfth", exec); }, 302},
      // What the relays bring for one of the ten counts with its own.
      {"a relay for one of the ten", [&] { return CallRelayed(s, "apiserver", "user-0", exec); }, 429},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.who;

  // Administrators and components, each within its share, may fill the
  // kept part and what the users left: the total.
  for (int a = 0; a < 8; ++a) {
    while (true) {
      auto slot = limits->OpenStream("root-" + std::to_string(a), "", /*admin=*/true);
      if (!slot.ok()) break;
      held.push_back(std::move(*slot));
    }
  }
  EXPECT_EQ(held.size(), 1000u);
  EXPECT_EQ(CallRelayed(s, "apiserver", "", logs), 429) << "the total";
}

TEST(StreamOptionsParsing, PortForwardPortsOverWebSocket) {
  auto req = [](const std::string& target, bool ws) {
    http::Request m{V::get, target, 11};
    if (ws) {
      m.set(http::bh::field::connection, "Upgrade");
      m.set(http::bh::field::upgrade, "websocket");
    }
    return *http::MakeServerRequest(std::move(m));
  };
  EXPECT_TRUE(NewPortForwardOptions(req("/portForward/ns/p?port=x", false))->Ports.empty());  // SPDY: the streams say
  auto ok = NewPortForwardOptions(req("/portForward/ns/p?port=8080,9090&port=80", true));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Ports, (std::vector<int32_t>{8080, 9090, 80}));
  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      {"", "query parameter \"port\" is required"},
      {"?port=", "query parameter \"port\" cannot be empty"},
      {"?port=80,70000", "unable to parse \"80,70000\" as a port: parsing \"70000\": value out of range"},
      {"?port=0", "port \"0\" must be > 0"},
  };
  for (const auto& c : cases) {
    auto r = NewPortForwardOptions(req(std::string("/portForward/ns/p") + c.query, true));
    ASSERT_FALSE(r.ok()) << c.query;
    EXPECT_EQ(r.status().message(), c.error);
  }
}

// A container's metric labels: its cgroup always, then its first alias, its
// image and the three pod labels only where it has them.
TEST(ContainerMetrics, LabelsAreThoseTheContainerHas) {
  using Labels = std::map<std::string, std::string>;
  sc::ContainerInfo bare;
  bare.Ref.Name = "/system.slice/sshd.service";
  sc::ContainerInfo app;
  app.Ref.Name = "/pods/u1/c1";
  app.Ref.Aliases = {"cvz_app_web_ns_u1_0", "c1"};
  app.Spec.Image = "registry.test/app:1";
  app.Spec.Labels = {{"io.corvane.pod.name", "web"},
                     {"io.corvane.pod.namespace", "ns"},
                     {"io.corvane.container.name", "app"},
                     {"io.corvane.pod.uid", "u1"}};
  sc::ContainerInfo pod_only = bare;
  pod_only.Spec.Labels = {{"io.corvane.pod.name", "web"}};
  struct Case {
    const char* name;
    const sc::ContainerInfo& info;
    Labels want;
  } cases[] = {
      {"nothing but the cgroup", bare, {{"id", "/system.slice/sshd.service"}}},
      {"everything",
       app,
       {{"id", "/pods/u1/c1"},
        {"name", "cvz_app_web_ns_u1_0"},
        {"image", "registry.test/app:1"},
        {"pod_name", "web"},
        {"namespace", "ns"},
        {"container_name", "app"}}},
      {"one pod label", pod_only, {{"id", "/system.slice/sshd.service"}, {"pod_name", "web"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerPrometheusLabels(c.info), c.want) << c.name;
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::server
