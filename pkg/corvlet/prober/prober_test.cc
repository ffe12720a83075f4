/*
 * Runs the prober against fakes and real loopback sockets, and checks the verdict, the error that
 * says whether there was a verdict at all, and the event recorded. A Fixture wires a prober to a
 * fake command runner, a reference manager and a recorder, and its Run installs one probe on the
 * container and carries it out. Exec probes end in the fake runner, while HTTP and TCP probes open
 * real connections to 127.0.0.1. Port resolution is tested directly, without a prober.
 */
#include "pkg/corvlet/prober/prober.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "pkg/controller/testing/fake_recorder.h"
#include "pkg/corvlet/util/execbound/execbound.h"

namespace unicorv::pkg::corvlet::prober {
namespace {

namespace execbound = ::unicorv::pkg::corvlet::util::execbound;
namespace uexec = ::unicorv::pkg::util::exec;
using results::Result;

// A runner that answers from a function, counting its calls; with `block`
// set it waits until released (or the fixture ends).
class FakeRunner : public container::ContainerCommandRunner {
 public:
  // Both fields are plain and unlocked, so set them before a probe starts. An empty `answer`
  // yields the output "ok" with no error.
  std::function<container::CommandOutput(const std::vector<std::string>&)> answer;
  bool block = false;

  container::CommandOutput RunInContainer(const container::ContainerID&, const std::vector<std::string>& cmd,
                                          container::Duration timeout) override {
    base::MutexLock l(mu_);
    ++calls_;
    last_cmd_ = cmd;
    last_timeout_ = timeout;
    // The wait gives up mu_, which lets Release, Calls and a further RunInContainer in while this
    // call hangs.
    if (block) cv_.Wait(l, [&]() REQUIRES(mu_) { return released_; });
    // `answer` runs with mu_ held, so it must not call this runner's own methods.
    return answer ? answer(cmd) : container::CommandOutput{"ok", {}};
  }
  // Wakes every hung call, as there may be several, and leaves released_ set, so later calls no
  // longer wait even with `block` on.
  void Release() {
    base::MutexLock l(mu_);
    released_ = true;
    cv_.NotifyAll();
  }
  int Calls() {
    base::MutexLock l(mu_);
    return calls_;
  }
  std::vector<std::string> LastCmd() {
    base::MutexLock l(mu_);
    return last_cmd_;
  }
  container::Duration LastTimeout() {
    base::MutexLock l(mu_);
    return last_timeout_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int calls_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
  std::vector<std::string> last_cmd_ GUARDED_BY(mu_);
  container::Duration last_timeout_ GUARDED_BY(mu_){};
};

using RecordingRecorder = ::unicorv::pkg::controller::testing::FakeRecorder;

const container::ContainerID kID{"test", "c1"};

struct Fixture {
  Fixture() {
    refs->SetRef(kID, std::make_shared<v1::ObjectReference>());
    prober = NewProber({runner, refs, recorder, nullptr, nullptr, nullptr});
    pod.ObjectMeta.Name = "p";
    pod.ObjectMeta.Namespace = "ns";
    pod.ObjectMeta.UID = "uid";
    // The HTTP and TCP probes below name no host, so this is the address they connect to.
    status.PodIP = "127.0.0.1";
    c.Name = "c";
  }
  // This runs before any member is destroyed. Without it a call still waiting in the runner, on a
  // thread that outlived its probe's time-out, would wait for ever.
  ~Fixture() { runner->Release(); }
  // Sets the probe in both places, so `t` alone picks which one is run. The probes stay on the
  // container after the call.
  ProbeOutcome Run(const v1::Probe& p, ProbeType t = ProbeType::kLiveness) {
    c.LivenessProbe = p;
    c.ReadinessProbe = p;
    return prober->Probe(t, pod, status, c, kID);
  }

  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<container::RefManager> refs = std::make_shared<container::RefManager>();
  std::shared_ptr<RecordingRecorder> recorder = std::make_shared<RecordingRecorder>();
  std::unique_ptr<Prober> prober;
  v1::Pod pod;
  v1::PodStatus status;
  v1::Container c;
};

v1::Probe Exec(std::vector<std::string> cmd, int timeout_s = 1) {
  v1::Probe p;
  p.TimeoutSeconds = timeout_s;
  p.Handler.Exec = v1::ExecAction{std::move(cmd)};
  return p;
}

TEST(ProberTest, KindsAndMissingProbes) {
  Fixture f;
  auto unknown = f.prober->Probe(static_cast<ProbeType>(2), f.pod, f.status, f.c, kID);
  EXPECT_EQ(unknown.result, Result::kFailure);
  EXPECT_EQ(unknown.error.message(), "Unknown probe type: \"UNKNOWN\"");
  // Has to come before any Run, which would leave a probe on the container. No probe at all counts
  // as success, whereas the empty probe given to Run below is an error for lack of a handler.
  auto none = f.prober->Probe(ProbeType::kReadiness, f.pod, f.status, f.c, kID);
  EXPECT_EQ(none.result, Result::kSuccess);
  EXPECT_TRUE(none.error.ok());
  auto no_handler = f.Run(v1::Probe{});
  EXPECT_EQ(no_handler.result, Result::kFailure);
  EXPECT_EQ(no_handler.error.message(), "Missing probe handler for p_ns(uid):c");
}

TEST(ProberTest, ExecOutcomes) {
  Fixture f;
  // $(WHO) is replaced from the container's environment, while $(NONE), which names no variable,
  // reaches the command unchanged.
  f.c.Env = {{"WHO", "world", std::nullopt}};
  auto ok = f.Run(Exec({"echo", "$(WHO)", "$(NONE)"}));
  EXPECT_EQ(ok.result, Result::kSuccess);
  EXPECT_EQ(f.runner->LastCmd(), (std::vector<std::string>{"echo", "world", "$(NONE)"}));
  EXPECT_EQ(f.runner->LastTimeout(), std::chrono::seconds(1));

  // Ran and exited non-zero: a failure, not retried, with an event.
  f.runner->answer = [](const std::vector<std::string>&) {
    auto exit = std::make_shared<uexec::CodeExitError>(base::UnknownError("exit status 1"), 1);
    return container::CommandOutput{"nope", uexec::RunError::Exit(exit)};
  };
  int before = f.runner->Calls();
  auto failed = f.Run(Exec({"false"}));
  EXPECT_EQ(failed.result, Result::kFailure);
  // An OK error with kFailure means the probe ran and gave a verdict. Further down, kFailure with
  // an error set means there was none, so a caller has to look at the error first.
  EXPECT_TRUE(failed.error.ok());
  EXPECT_EQ(f.runner->Calls(), before + 1);
  EXPECT_EQ(f.recorder->events().back(),
            "Warning Unhealthy Liveness probe failed: nope");

  // Could not be run: tried three times, then an error (no verdict).
  f.runner->answer = [](const std::vector<std::string>&) {
    return container::CommandOutput{"", uexec::RunError::Of(base::Unavailable("no such container"))};
  };
  before = f.runner->Calls();
  auto errored = f.Run(Exec({"x"}), ProbeType::kReadiness);
  EXPECT_EQ(errored.result, Result::kFailure);
  EXPECT_FALSE(errored.error.ok());
  EXPECT_EQ(f.runner->Calls(), before + kMaxProbeRetries);
  EXPECT_EQ(f.recorder->events().back(), "Warning Unhealthy Readiness probe errored: no such container");
}

TEST(ProberTest, AnExecThatOutlivesItsTimeOutFailsAndDoesNotBlockTheNextProbe) {
  Fixture f;
  f.runner->block = true;
  // Returns after about 1 s, the probe's time-out, though the runner's call goes on waiting until
  // the fixture is destroyed.
  auto first = f.Run(Exec({"sleep", "100"}));
  EXPECT_EQ(first.result, Result::kFailure);
  EXPECT_TRUE(first.error.ok());
  EXPECT_EQ(f.recorder->events().back(),
            "Warning Unhealthy Liveness probe failed: command \"sleep 100\" timed out after 1s");
  auto second = f.Run(Exec({"sleep", "100"}));  // the first still hangs in the runner
  EXPECT_EQ(second.result, Result::kFailure);
  // Two calls for two probes: the second got through to the runner while the first hung, and
  // neither time-out was retried.
  EXPECT_EQ(f.runner->Calls(), 2);
}

TEST(ProberTest, HTTPAndTCPAgainstLoopback) {
  std::atomic<int> hits{0};
  base::http::testing::TestServer srv([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    ++hits;
    // Answers 200 only when the path, the query, the plain header and the credential all arrived,
    // so one successful probe proves that all of them were sent.
    int code = r.path == "/healthz" && r.raw_query == "x=1" && r.msg["X-A"] == "b" &&
                       r.msg["Authorization"] == "Bearer s3cret"
                   ? 200
                   : 500;
    (void)w.Send(base::http::testing::Text(code, "hi"));
  });
  ASSERT_TRUE(srv.error.ok());
  int port = std::stoi(srv.addr.substr(srv.addr.rfind(':') + 1));
  Fixture f;
  f.c.Ports = {v1::ContainerPort{"web", 0, port, "TCP", ""}};

  v1::Probe http;
  http.TimeoutSeconds = 5;
  http.Handler.HTTPGet = v1::HTTPGetAction{"/healthz?x=1", v1::IntOrString::FromString("web"), "", "HTTP",
                                           {v1::HTTPHeader{"X-A", "b"}, v1::HTTPHeader{"X-B", "1"},
                                            v1::HTTPHeader{"Accept", "*/*"}, v1::HTTPHeader{"X-B", "2"},
                                            v1::HTTPHeader{"Authorization", "Bearer s3cret"},
                                            v1::HTTPHeader{"cookie", "id=s3cret"}}};
  {
    base::testing::ScopedVerbosity v4(4);
    base::testing::LogCapture log;
    EXPECT_EQ(f.Run(http).result, Result::kSuccess);
    // The credentials are sent, never logged.
    EXPECT_TRUE(log.Has("HTTP-Probe Headers: map[Accept:[*/*] Authorization:[<redacted>] X-A:[b] X-B:[1 2] "
                        "cookie:[<redacted>]]"));
    for (const auto& l : log.Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
  http.Handler.HTTPGet->Path = "/other";
  auto bad = f.Run(http);
  EXPECT_EQ(bad.result, Result::kFailure);
  EXPECT_TRUE(bad.error.ok());
  EXPECT_EQ(f.recorder->events().back(), "Warning Unhealthy Liveness probe failed: HTTP probe failed with statuscode: 500");

  v1::Probe tcp;
  tcp.TimeoutSeconds = 90;
  tcp.Handler.TCPSocket = v1::TCPSocketAction{v1::IntOrString::FromInt(port), ""};
  {
    // The time-out is told as a duration.
    base::testing::ScopedVerbosity v4(4);
    base::testing::LogCapture log;
    EXPECT_EQ(f.Run(tcp).result, Result::kSuccess);
    EXPECT_EQ(std::ranges::count_if(log.Lines(),
                                    [&](const std::string& l) {
                                      return l.starts_with("TCP-Probe Host: ") &&
                                             l.ends_with(", Port: " + std::to_string(port) + ", Timeout: 1m30s");
                                    }),
              1)
        << ::testing::PrintToString(log.Lines());
  }
  tcp.TimeoutSeconds = 5;

  // Port 0 lets the system choose a free port. Closing the socket after noting the address leaves
  // a port on which nothing listens, so the connection is refused.
  int fd = *base::http::Listen("127.0.0.1:0");
  std::string closed = base::http::LocalAddress(fd);
  ::close(fd);
  // This time the port is a string of digits, which is resolved as a number since no container
  // port has that name.
  tcp.Handler.TCPSocket->Port = v1::IntOrString::FromString(closed.substr(closed.rfind(':') + 1));
  auto refused = f.Run(tcp);
  EXPECT_EQ(refused.result, Result::kFailure);
  EXPECT_TRUE(refused.error.ok());
}

// The path goes out as the printed URL gives it: what may not stand raw in
// a path is escaped, valid escapes stay, and a path that is no URL
// reference at all (a bad escape, a control byte) is still sent, escaped
// whole.
TEST(ProberTest, HTTPPathIsSentEscaped) {
  base::Mutex mu;
  std::vector<std::string> targets;
  base::http::testing::TestServer srv([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      targets.emplace_back(r.msg.target());
    }
    (void)w.Send(base::http::testing::Text(200, "ok"));
  });
  ASSERT_TRUE(srv.error.ok());
  int port = std::stoi(srv.addr.substr(srv.addr.rfind(':') + 1));
  // Each path with the request target it must produce. In "/x%zz" the percent sign starts no valid
  // escape, so it becomes %25; in "/a%20b c" the valid %20 stays and only the raw space is
  // escaped. Brackets alone pass as they are, but once a space forces escaping, they are escaped
  // too: "/v[1] x" becomes "/v%5B1%5D%20x".
  struct Case {
    std::string path, target;
  } cases[] = {
      {"/healthz?x=1", "/healthz?x=1"}, {"/a%2Fb", "/a%2Fb"},   {"/a b", "/a%20b"},
      {"/a%20b c", "/a%20b%20c"},       {"/x%zz", "/x%25zz"},   {std::string("/p\x01q"), "/p%01q"},
      {"/v[1]", "/v[1]"},               {"/v[1] x", "/v%5B1%5D%20x"},
  };
  Fixture f;
  for (const auto& tc : cases) {
    v1::Probe http;
    http.TimeoutSeconds = 5;
    http.Handler.HTTPGet = v1::HTTPGetAction{tc.path, v1::IntOrString::FromInt(port), "", "HTTP", {}};
    {
      base::MutexLock l(mu);
      // Emptied for each case, so the comparison below also proves that a probe sends exactly one
      // request.
      targets.clear();
    }
    auto out = f.Run(http);
    EXPECT_EQ(out.result, Result::kSuccess) << ::testing::PrintToString(tc.path) << " " << out.error.message();
    base::MutexLock l(mu);
    EXPECT_EQ(targets, std::vector<std::string>{tc.target}) << ::testing::PrintToString(tc.path);
  }
}

TEST(ProberTest, ResolvePortTable) {
  v1::Container c;
  c.Ports = {v1::ContainerPort{"web", 0, 8080, "TCP", ""}};
  // A number must lie in 1 to 65535. A string is matched with the container's port names, so "web"
  // gives 8080, or else read as a number: "9090" and "+9090" pass, while a leading space or a
  // second sign does not.
  struct Case {
    v1::IntOrString port;
    int want;  // -1: an error
  } cases[] = {
      {v1::IntOrString::FromInt(80), 80},        {v1::IntOrString::FromString("web"), 8080},
      {v1::IntOrString::FromString("9090"), 9090}, {v1::IntOrString::FromString("nope"), -1},
      {v1::IntOrString::FromInt(0), -1},         {v1::IntOrString::FromInt(-1), -1},
      {v1::IntOrString::FromInt(65536), -1},     {v1::IntOrString::FromInt(65535), 65535},
      {v1::IntOrString::FromString("+9090"), 9090}, {v1::IntOrString::FromString(" 9090"), -1},
      {v1::IntOrString::FromString("+-9090"), -1},
  };
  for (const auto& tc : cases) {
    auto r = ResolvePort(tc.port, c);
    if (tc.want < 0) {
      EXPECT_FALSE(r.ok()) << tc.port.String();
    } else {
      ASSERT_TRUE(r.ok()) << tc.port.String();
      EXPECT_EQ(*r, tc.want);
    }
  }
  EXPECT_EQ(ResolvePort(v1::IntOrString::FromInt(0), c).status().message(), "invalid port number: 0");
  v1::IntOrString no_kind = v1::IntOrString::FromInt(7);
  no_kind.type = static_cast<machinery::util::intstr::Type>(2);
  EXPECT_EQ(ResolvePort(no_kind, c).status().message(), "IntOrString had no kind: {Type:2 IntVal:7 StrVal:}");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::prober
