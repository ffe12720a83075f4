/*
 * Drives the hook runner against a real HTTP server on the loopback address, with fakes for the
 * command runner and the pod status. The server answers with the status code named in the path, or
 * hangs on "/slow", so a test picks the outcome by the hook it writes. Fixture ties one pod, one
 * container and the fakes to a runner, and tests change those members between runs to alter the
 * limit, the pod's IP or the command's answer.
 */
#include "pkg/corvlet/lifecycle/handlers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/util/execbound/execbound.h"

namespace unicorv::pkg::corvlet::lifecycle {
namespace {

namespace bt = ::unicorv::base::http::testing;
namespace execbound = ::unicorv::pkg::corvlet::util::execbound;

// Echoes the ids it is given and adds ip; an err that is not ok takes precedence over ip.
class FakeStatus : public PodStatusProvider {
 public:
  base::Result<container::PodStatusPtr> GetPodStatus(const std::string& uid, const std::string& name,
                                                     const std::string& ns) override {
    if (!err.ok()) return err;
    auto s = std::make_shared<container::PodStatus>();
    s->ID = uid;
    s->Name = name;
    s->Namespace = ns;
    s->IP = ip;
    return s;
  }
  std::string ip = "127.0.0.1";
  base::Status err;
};

class FakeRunner : public container::ContainerCommandRunner {
 public:
  container::CommandOutput RunInContainer(const container::ContainerID&, const std::vector<std::string>&,
                                          container::Duration timeout) override {
    base::MutexLock l(mu_);
    last_timeout = timeout;
    // The wait gives up the lock while it sleeps, so Release can take it and set released_; the
    // predicate also covers a Release that came first.
    if (block) cv_.Wait(l, [&]() REQUIRES(mu_) { return released_; });
    return answer;
  }
  void Release() {
    base::MutexLock l(mu_);
    released_ = true;
    cv_.NotifyAll();
  }
  container::CommandOutput answer{"done", {}};
  bool block = false;
  container::Duration last_timeout{};

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool released_ GUARDED_BY(mu_) = false;
};

// Answers with the status named by the path's last part; "/slow" waits for
// the client to hang up.
struct HookServer {
  explicit HookServer(base::http::ServerOptions o = {})
      : srv(
            [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
              {
                // Guards paths, which the test reads while the server is still up.
                std::lock_guard<std::mutex> l(mu);
                paths.push_back(r.path);
              }
              if (r.path == "/slow") {
                // The mutex and condition variable are only there to wait on r.gone: the predicate
                // stays false, so the wait ends when the client hangs up or after 60 s at the
                // latest.
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock<std::mutex> l(m);
                cv.wait_for(l, r.gone, std::chrono::seconds(60), [] { return false; });
                return;
              }
              // The text after the last slash is the code: both "/hook/302" and "/302" answer 302.
              int code = std::stoi(r.path.substr(r.path.rfind('/') + 1));
              (void)w.Send(bt::Text(code, "body " + std::to_string(code)));
            },
            std::move(o)) {}
  int Port() const { return std::stoi(srv.addr.substr(srv.addr.rfind(':') + 1)); }
  // The mutex and paths are declared before srv, so they exist before the server can take a
  // request and are destroyed after it.
  std::mutex mu;
  std::vector<std::string> paths;
  bt::TestServer srv;
};

struct Fixture {
  explicit Fixture(Options o = {}) : runner_(runner, status, o) {
    pod.ObjectMeta.Name = "p";
    pod.ObjectMeta.Namespace = "ns";
    pod.ObjectMeta.UID = "uid";
    c.Name = "c";
  }
  // Frees a RunInContainer call still blocked after the hook runner stopped waiting for it;
  // without this it would wait for ever.
  ~Fixture() { runner->Release(); }
  container::HandlerRunner::Outcome Run(const v1::Handler& h) { return runner_.Run({"test", "id"}, pod, c, h); }
  // The host is left empty, which sends the hook to FakeStatus's ip, and the port goes in as text,
  // so that ResolvePort has to parse it.
  static v1::Handler Get(std::string path, int port, std::string scheme = "HTTP") {
    v1::Handler h;
    h.HTTPGet = v1::HTTPGetAction{std::move(path), v1::IntOrString::FromString(std::to_string(port)), "", scheme, {}};
    return h;
  }

  // Both fakes come before runner_ because members are initialised in declaration order and
  // runner_ is built from them.
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>();
  HandlerRunner runner_;
  v1::Pod pod;
  v1::Container c;
};

TEST(HandlerRunnerTest, HTTPOutcomesByStatus) {
  HookServer srv;
  ASSERT_TRUE(srv.srv.error.ok());
  Fixture f;
  struct Case {
    int code;
    bool ok;
  } cases[] = {{200, true}, {201, true}, {302, true}, {399, true}, {400, false}, {500, false}};
  // Hook failures are logged at verbosity 1, so the lines checked below need it raised.
  base::testing::ScopedVerbosity verbosity(1);
  for (const auto& tc : cases) {
    // A new capture for each code keeps a line logged for an earlier one out of the check.
    base::testing::LogCapture log;
    const std::string path = "hook/" + std::to_string(tc.code);
    auto out = f.Run(Fixture::Get(path, srv.Port()));
    EXPECT_EQ(out.Error.ok(), tc.ok) << tc.code << " " << out.Error.ToString();
    EXPECT_EQ(out.Message, "body " + std::to_string(tc.code));
    // A failure is logged with the path as written and the answer's body.
    const std::string line = "Http lifecycle hook (" + path + ") for Container \"c\" in Pod \"p_ns(uid)\" failed - error: " +
                             std::string(out.Error.message()) + ", message: \"body " + std::to_string(tc.code) + "\"";
    // Checked both ways: the line must be there for 400 and 500 and absent for 200 to 399.
    EXPECT_EQ(log.Has(line), !tc.ok) << line << "\n" << ::testing::PrintToString(log.Lines());
  }
  // The path is appended after one slash, as written.
  f.Run(Fixture::Get("/hook/200", srv.Port()));
  std::lock_guard<std::mutex> l(srv.mu);
  EXPECT_EQ(srv.paths.front(), "/hook/200");
  EXPECT_EQ(srv.paths.back(), "//hook/200");
}

TEST(HandlerRunnerTest, HTTPSHookReachesASelfSignedServer) {
  base::testing::TempDir dir;
  auto cert = bt::MakeCert(dir.path(), "self", "self", nullptr, "IP:127.0.0.1", false);
  base::http::ServerOptions o;
  o.tls = base::http::TlsFiles{};
  o.tls->cert_file = cert.cert_file;
  o.tls->key_file = cert.key_file;
  HookServer srv(o);
  ASSERT_TRUE(srv.srv.error.ok());
  Fixture f;
  auto out = f.Run(Fixture::Get("200", srv.Port(), "HTTPS"));
  EXPECT_TRUE(out.Error.ok()) << out.Error.ToString();
  // The counter-check: the same path on the same port fails without TLS, so the success above did
  // go over HTTPS.
  auto plain = f.Run(Fixture::Get("200", srv.Port(), "HTTP"));
  EXPECT_FALSE(plain.Error.ok());  // plain HTTP to a TLS server
  // The key and certificate are raw OpenSSL handles, so the test frees them by hand.
  EVP_PKEY_free(cert.key);
  X509_free(cert.cert);
}

TEST(HandlerRunnerTest, HooksHaveTimeLimits) {
  HookServer srv;
  ASSERT_TRUE(srv.srv.error.ok());
  Options o;
  o.post_start_timeout = std::chrono::milliseconds(200);
  Fixture f(o);
  // No Lifecycle is set on the container yet, so the hook counts as post-start and gets 200 ms.
  auto post = f.Run(Fixture::Get("slow", srv.Port()));
  EXPECT_EQ(post.Error.code(), base::Code::kDeadlineExceeded) << post.Error.ToString();

  // The pre-stop hook gets the pod's grace period.
  v1::Handler pre = Fixture::Get("slow", srv.Port());
  // The pre-stop slot holds an equal copy of pre, which is how the runner recognises the hook
  // below.
  f.c.Lifecycle = v1::Lifecycle{std::nullopt, pre};
  f.pod.Spec.TerminationGracePeriodSeconds = 1;
  auto start = std::chrono::steady_clock::now();
  auto stop = f.Run(pre);
  EXPECT_EQ(stop.Error.code(), base::Code::kDeadlineExceeded);
  // At least 1 s passed, so the 200 ms post-start limit was not the one used.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // A deletion's grace period, longer than the pod's, is the one the stop
  // waits for: the hook gets all of it.
  f.pod.ObjectMeta.DeletionGracePeriodSeconds = 2;
  start = std::chrono::steady_clock::now();
  auto deleted = f.Run(pre);
  EXPECT_EQ(deleted.Error.code(), base::Code::kDeadlineExceeded);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  f.pod.ObjectMeta.DeletionGracePeriodSeconds.reset();

  // Exec hooks too: the runner is told the limit and not waited for past it.
  f.runner->block = true;
  // Differs from the pre-stop hook still set on the container, so it gets the 200 ms limit. The
  // blocked fake stays stuck until Fixture's destructor releases it.
  v1::Handler exec;
  exec.Exec = v1::ExecAction{{"sleep", "100"}};
  auto hung = f.Run(exec);
  EXPECT_TRUE(base::Is(hung.Error, execbound::kErrCommandTimedOut)) << hung.Error.ToString();
  EXPECT_EQ(f.runner->last_timeout, std::chrono::milliseconds(200));
}

TEST(HandlerRunnerTest, ExecAndInvalidHandlers) {
  Fixture f;
  v1::Handler exec;
  exec.Exec = v1::ExecAction{{"true"}};
  auto ok = f.Run(exec);
  EXPECT_TRUE(ok.Error.ok());
  // The fake's output is "done", yet a successful command returns an empty message.
  EXPECT_EQ(ok.Message, "");
  f.runner->answer = {"oops", pkg::util::exec::RunError::Exit(
                                 std::make_shared<pkg::util::exec::CodeExitError>(base::UnknownError("exit 1"), 1))};
  base::testing::ScopedVerbosity verbosity(1);
  base::testing::LogCapture log;
  auto bad = f.Run(exec);
  EXPECT_FALSE(bad.Error.ok());
  EXPECT_EQ(bad.Message, "");
  // The output is not returned, only logged with the command and the error.
  const std::string line = "Exec lifecycle hook ([true]) for Container \"c\" in Pod \"p_ns(uid)\" failed - error: " +
                           std::string(bad.Error.message()) + ", message: \"oops\"";
  EXPECT_TRUE(log.Has(line)) << line << "\n" << ::testing::PrintToString(log.Lines());

  // Neither a command nor an HTTP GET, so it reaches the invalid-handler branch.
  v1::Handler tcp;
  tcp.TCPSocket = v1::TCPSocketAction{v1::IntOrString::FromInt(80), ""};
  auto invalid = f.Run(tcp);
  EXPECT_FALSE(invalid.Error.ok());
  EXPECT_EQ(invalid.Message.rfind("Cannot run handler: Invalid handler: ", 0), 0u) << invalid.Message;
  EXPECT_EQ(invalid.Message, "Cannot run handler: " + std::string(invalid.Error.message()));
  EXPECT_TRUE(log.Has(invalid.Message));
}

TEST(HandlerRunnerTest, PodAddressAndPorts) {
  Fixture f;
  f.status->ip = "";
  // Port 1 is not contacted: the missing IP ends the hook first.
  auto no_ip = f.Run(Fixture::Get("x", 1));
  EXPECT_NE(no_ip.Error.message().find("failed to find networking container: "), std::string::npos);
  // The ip is still empty, but the status error comes first and its text is passed on unchanged.
  f.status->err = base::Unavailable("runtime down");
  auto down = f.Run(Fixture::Get("x", 1));
  EXPECT_EQ(down.Error.message(), "runtime down");
  EXPECT_EQ(down.Message, "");

  v1::Container c;
  // Host port 0 and container port 8080 differ, so looking up "web" shows which of the two is
  // returned.
  c.Ports = {v1::ContainerPort{"web", 0, 8080, "TCP", ""}};
  EXPECT_EQ(*ResolvePort(v1::IntOrString::FromInt(81), c), 81);
  EXPECT_EQ(*ResolvePort(v1::IntOrString::FromString("8081"), c), 8081);
  EXPECT_EQ(*ResolvePort(v1::IntOrString::FromString("+8081"), c), 8081);
  // A blank makes it no number, and no container port has that name.
  EXPECT_FALSE(ResolvePort(v1::IntOrString::FromString(" 8081"), c).ok());
  EXPECT_EQ(*ResolvePort(v1::IntOrString::FromString("web"), c), 8080);
  auto missing = ResolvePort(v1::IntOrString::FromString("db"), c);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message().rfind("couldn't find port: db in ", 0), 0u);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::lifecycle
