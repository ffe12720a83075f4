// The streaming server end to end over loopback: URLs and tokens, and the
// exec, attach and port-forward protocols against a runtime of the test's,
// driven by the project's SPDY client and by an independent WebSocket peer
// in Python.
#include "pkg/corvlet/server/streaming/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "base/clock/clock.h"
#include "base/http/ready.h"
#include "base/http/request_owner.h"
#include "base/http/test_util.h"
#include "base/testing/log_capture.h"
#include "base/testing/process_threads.h"
#include "machinery/reflect/value.h"
#include "machinery/util/httpstream/spdy/test_util.h"
#include "pkg/corvlet/server/portforward/portforward.h"
#include "pkg/corvlet/server/streaming/test_peer.h"

namespace unicorv::pkg::corvlet::server::streaming {
namespace {

namespace httpstream = ::unicorv::machinery::util::httpstream;
namespace spdy = ::unicorv::machinery::util::httpstream::spdy;
namespace net = ::unicorv::machinery::util::net;
using machinery::reflect::Value;

std::string ReadAll(framer::Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = r.Read(buf);
    out.append(buf, got.n);
    if (!got.status.ok() || got.n == 0) return out;
  }
}

class FakeRuntime final : public Runtime {
 public:
  base::Status Exec(const std::string& id, const std::vector<std::string>& cmd, framer::ReadCloser* in,
                    container::WriteCloser* out, container::WriteCloser* err, bool tty,
                    remotecommand::SizeQueue* resize, std::optional<int>* exit_code) override {
    last_container = id;
    last_tty = tty;
    had_stderr = err != nullptr;
    had_resize = resize != nullptr;
    if (cmd.size() == 2 && cmd[0] == "echo") {
      (void)out->Write(cmd[1] + "\n");
      return base::OkStatus();
    }
    if (cmd.size() == 2 && cmd[0] == "exit") {
      *exit_code = std::stoi(cmd[1]);
      return base::UnknownError("Error executing in Docker Container: " + cmd[1]);
    }
    if (cmd.size() == 1 && cmd[0] == "cat" && in) {
      (void)out->Write(ReadAll(*in));
      return base::OkStatus();
    }
    if (cmd.size() == 1 && cmd[0] == "sizes" && resize) {
      std::string seen;
      while (auto s = resize->Next()) seen += std::to_string(s->Width) + "x" + std::to_string(s->Height) + ";";
      (void)out->Write(seen);
      return base::OkStatus();
    }
    return base::Internal("no such command");
  }
  // "start" runs on, with the streams left to the test (`started`), as a
  // runtime copying on a loop does; anything else runs synchronously.
  // "stall" waits in the call until `stall_go`, as a start whose engine
  // keeps it waiting does, then ends at once.
  bool StartExec(const std::string& id, const std::vector<std::string>& cmd, framer::ReadCloser*,
                 container::WriteCloser* out, container::WriteCloser* err, bool, remotecommand::SizeQueue*,
                 std::function<void(base::Status, std::optional<int>)> done) override {
    if (cmd.size() == 1 && cmd[0] == "stall") {
      {
        base::MutexLock l(mu);
        ++stalls_entered;
        stalls_cv.NotifyAll();
      }
      stall_go.Wait();
      done(base::OkStatus(), std::nullopt);
      return true;
    }
    if (cmd.empty() || cmd[0] != "start") return false;
    auto* o = dynamic_cast<remotecommand::SessionStream*>(out);
    auto* e = dynamic_cast<remotecommand::SessionStream*>(err);
    if (!o || !o->CanQueue() || !e || !e->CanQueue()) return false;
    base::MutexLock l(mu);
    queued_out = o;
    queued_err = e;
    started_done = std::move(done);
    started.Notify();
    return true;
  }
  base::Status Attach(const std::string& id, framer::ReadCloser* in, container::WriteCloser* out,
                      container::WriteCloser*, bool, remotecommand::SizeQueue*) override {
    last_container = id;
    if (in && out) (void)out->Write("attached:" + ReadAll(*in));
    return base::OkStatus();
  }
  base::Status PortForward(const std::string& sandbox, int32_t port, container::ReadWriteCloser& s) override {
    struct Count {
      std::atomic<int>& n;
      explicit Count(std::atomic<int>& c) : n(c) { ++n; }
      ~Count() { --n; }
    } count(forwarding);
    if (port == 13) return base::Unavailable("connection refused");
    if (port == 14) return base::OkStatus();  // the pod's side closes at once
    // One read: a WebSocket channel has no way to end one direction.
    char buf[256];
    auto got = s.Read(buf);
    (void)s.Write(sandbox + ":" + std::to_string(port) + ":" + std::string(buf, got.n));
    return base::OkStatus();
  }
  // With `dials`, a port is dialled once `dial_go` came: 13 is refused,
  // any other is a socket whose other end goes to `pods`.
  bool DialsPorts() const override { return dials; }
  base::Result<std::unique_ptr<base::http::HijackedConn>> DialPort(const std::string&, int32_t port) override {
    if (!dials) return base::Unimplemented("dialling a port");
    ++dials_asked;
    dialling.Notify();
    dial_go.Wait();
    if (port == 13) return base::Unavailable("connection refused");
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::ErrnoStatus(errno, "socketpair");
    base::MutexLock l(mu);
    pods.push_back(sv[1]);
    pod_came.Notify();
    return base::http::AdoptSocket(sv[0], "the pod");
  }
  // With `late` too, a dial does not wait: 9090's is kept under way (in
  // `waiting`, for the test to end), any other answered at once.
  bool DialPortLater(const std::string&, int32_t port, DialDone done) override {
    if (!dials || !late) return false;
    if (port != 9090) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        done(base::ErrnoStatus(errno, "socketpair"));
        return true;
      }
      {
        base::MutexLock l(mu);
        pods.push_back(sv[1]);
      }
      pod_came.Notify();
      done(base::http::AdoptSocket(sv[0], "the pod"));
      return true;
    }
    base::MutexLock l(mu);
    waiting.push_back(std::move(done));
    waiting_cv.NotifyAll();
    return true;
  }
  // Whether `n` dials are under way at once within `d`.
  bool WaitForDialsUnderWay(size_t n, std::chrono::seconds d) {
    base::MutexLock l(mu);
    return waiting_cv.WaitFor(l, d, [&]() REQUIRES(mu) { return waiting.size() >= n; });
  }
  std::vector<DialDone> TakeDialsUnderWay() {
    base::MutexLock l(mu);
    return std::exchange(waiting, {});
  }
  bool dials = false, late = false;
  std::atomic<int> dials_asked{0};  // DialPort calls
  base::Notification dialling, dial_go, pod_came;
  std::vector<int> pods GUARDED_BY(mu);
  std::vector<DialDone> waiting GUARDED_BY(mu);
  base::CondVar waiting_cv;

  std::string last_container;
  bool last_tty = false, had_stderr = false, had_resize = false;
  base::Mutex mu;
  base::Notification started;
  remotecommand::SessionStream* queued_out GUARDED_BY(mu) = nullptr;
  remotecommand::SessionStream* queued_err GUARDED_BY(mu) = nullptr;
  std::function<void(base::Status, std::optional<int>)> started_done GUARDED_BY(mu);
  std::atomic<int> forwarding{0};  // forwards under way
  base::Notification stall_go;
  int stalls_entered GUARDED_BY(mu) = 0;  // "stall" starts that came in
  base::CondVar stalls_cv;
};

// This process's threads named `name` right now.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    if (std::getline(f, comm) && comm == name) ++n;
  }
  return n;
}

struct Fixture {
  // With `hold`, each request gets a place to keep (as the agent's stream
  // slot) and its session may go on after the handler returned.
  // The request's owner is the query's "owner" (as the agent's filters
  // name whom a request is for).
  explicit Fixture(Config c = DefaultStreamingConfig(), bool hold = false) {
    c.BaseURL = c.BaseURL.value_or("/cri/");
    runtime = std::make_shared<FakeRuntime>();
    server = Server::New(c, runtime);
    base::http::Handler h = [this, hold](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      std::string target(r.msg.target());
      if (auto at = target.find("owner="); at != std::string::npos) {
        base::http::SetAnswerOwner(r, {target.substr(at + 6, target.find('&', at) - at - 6)});
      }
      std::shared_ptr<void> place;
      if (hold) {
        place = std::make_shared<int>(0);
        base::MutexLock l(mu);
        places.push_back(place);
      }
      server->ServeHTTP(r, w, std::move(place));
      {
        base::MutexLock l(mu);
        ++returns;
      }
      returns_cv.NotifyAll();
      returned.Notify();
    };
    http = std::make_unique<base::http::testing::TestServer>(
        base::http::WithAnswerBudget(std::move(h), base::http::NewAnswerBudget(size_t{1} << 30, size_t{1} << 28)));
  }
  // Whether `n` handlers returned within `d`.
  bool WaitForReturns(int n, std::chrono::seconds d) {
    base::MutexLock l(mu);
    return returns_cv.WaitFor(l, d, [&]() REQUIRES(mu) { return returns >= n; });
  }
  int returns GUARDED_BY(mu) = 0;
  base::CondVar returns_cv;
  // How many of the places handed out are still kept.
  size_t PlacesKept() {
    base::MutexLock l(mu);
    return std::count_if(places.begin(), places.end(), [](const auto& p) { return !p.expired(); });
  }
  base::Mutex mu;
  std::vector<std::weak_ptr<void>> places GUARDED_BY(mu);
  base::Notification returned;  // a handler returned
  std::string Exec(std::vector<std::string> cmd, bool tty = false, bool in = false) {
    rt::ExecRequest req;
    req.set_container_id("c1");
    for (auto& a : cmd) req.add_cmd(a);
    req.set_tty(tty);
    req.set_stdin(in);
    return server->GetExec(req).value().url();
  }
  std::string PortForward(std::vector<int32_t> ports) {
    rt::PortForwardRequest req;
    req.set_pod_sandbox_id("sb1");
    for (int32_t p : ports) req.add_port(p);
    return server->GetPortForward(req).value().url();
  }
  // The SPDY upgrade of `path`, offering `versions`.
  std::unique_ptr<httpstream::Connection> Dial(const std::string& path, std::vector<std::string> versions,
                                               net::Response* resp_out = nullptr) {
    auto up = spdy::testing::UpgradeTo(http->Url(path), versions);
    EXPECT_TRUE(up.ok()) << up.status().ToString();
    if (!up.ok()) return nullptr;
    if (resp_out) *resp_out = up->resp;
    return std::move(up->conn);
  }
  // A WebSocket client's view of `path`: the answer's status, protocol and
  // the messages as [channel, text].
  Value WebSocket(const std::string& path, const std::string& protocol, std::vector<std::string> sends = {}) {
    auto [out, ok] = testing::RunWsPeer("ws_peer.py", http->addr, path, protocol, sends);
    EXPECT_TRUE(ok) << out;
    Value v;
    EXPECT_TRUE(machinery::reflect::ParseJsonValue(out, &v).ok()) << out;
    if (auto* frames = const_cast<Value*>(v.Find("frames"))) {
      for (auto& fr : frames->as_list()) {
        std::string& hex = fr.as_list()[1].as_string();
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        hex = bytes;
      }
    }
    return v;
  }
  std::shared_ptr<FakeRuntime> runtime;
  std::unique_ptr<Server> server;
  std::unique_ptr<base::http::testing::TestServer> http;
};

// A plain GET: its status, body and header.
base::http::bh::response<base::http::bh::string_body> Get(base::http::testing::TestServer& s, const std::string& path) {
  base::http::testing::RawConn c(s.addr);
  c.Write("GET " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  return c.Read();
}

httpstream::Header Type(const std::string& t) {
  httpstream::Header h;
  h.Set("streamType", t);
  return h;
}

std::string ReadStream(httpstream::Stream& s) { return spdy::testing::ReadAll(s).value_or("<failed>"); }

TEST(StreamingServer, UrlsFollowTheBase) {
  struct Case {
    std::optional<std::string> base;
    bool tls;
    std::string prefix;
  } cases[] = {
      {std::nullopt, false, "http://127.0.0.1:1234/exec/"},
      {std::nullopt, true, "https://127.0.0.1:1234/exec/"},
      {"/cri/", false, "/cri/exec/"},
      {"/cri", false, "/exec/"},
      {"https://node:10250/a/b", false, "https://node:10250/a/exec/"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultStreamingConfig();
    cfg.Addr = "127.0.0.1:1234";
    cfg.BaseURL = c.base;
    if (c.tls) cfg.TLSConfig = base::http::TlsFiles{};
    auto s = Server::New(cfg, std::make_shared<FakeRuntime>());
    rt::ExecRequest req;
    req.set_container_id("c");
    std::string url = s->GetExec(req).value().url();
    ASSERT_TRUE(url.starts_with(c.prefix)) << url << " for " << c.base.value_or("(none)");
    EXPECT_EQ(url.size(), c.prefix.size() + kTokenLength) << url;
  }
}

TEST(StreamingServer, RequestsNeedTheirContainerOrSandbox) {
  Fixture f;
  auto e = f.server->GetExec({});
  EXPECT_EQ(e.status().code(), base::Code::kInvalidArgument);
  EXPECT_EQ(e.status().message(), "missing required container_id");
  EXPECT_EQ(f.server->GetAttach({}).status().message(), "missing required container_id");
  EXPECT_EQ(f.server->GetPortForward({}).status().message(), "missing required pod_sandbox_id");
  EXPECT_EQ(f.server->cache().Size(), 0u);
}

// The server's own listener serves only for good; stopping is not offered.
TEST(StreamingServer, OwnListenerRefusesWhatItCannotDo) {
  Fixture f;
  EXPECT_EQ(f.server->Start(false).message(), "stayUp=false is not yet implemented");
  EXPECT_EQ(f.server->Stop().message(), "not yet implemented");
}

TEST(StreamingServer, WriteErrorMapsCodes) {
  struct Case {
    base::Status err;
    int status;
    std::string retry_after;
  } cases[] = {
      {ErrorStreamingDisabled("exec"), 404, ""},
      {ErrorTooManyInFlight(), 429, "60"},
      {base::InvalidArgument("bad"), 500, ""},
  };
  for (const auto& c : cases) {
    base::http::testing::TestServer s([&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
      (void)WriteError(c.err, w);
    });
    auto res = Get(s, "/");
    EXPECT_EQ(res.result_int(), c.status) << c.err.message();
    EXPECT_EQ(res.body(), c.err.message());
    EXPECT_EQ(std::string(res["Retry-After"]), c.retry_after);
  }
}

TEST(StreamingServer, ATokenServesOnceAndOnlyOnItsOwnRoute) {
  Fixture f;
  // Spent on the wrong route, the token is gone for the right one too.
  std::string url = f.Exec({"echo", "hi"});
  std::string attach = url;
  attach.replace(attach.find("/exec/"), 6, "/attach/");
  EXPECT_EQ(Get(*f.http, attach).result_int(), 404);
  net::Response resp;
  EXPECT_EQ(f.Dial(url, {httpstream::kStreamProtocolV4Name}, &resp), nullptr);
  EXPECT_EQ(resp.status, 404);

  // Both GET and POST reach a route; a second use is 404.
  url = f.Exec({"echo", "hi"});
  auto conn = f.Dial(url, {httpstream::kStreamProtocolV4Name});
  ASSERT_TRUE(conn);
  (void)conn->Close();
  EXPECT_EQ(Get(*f.http, url).result_int(), 404);
  EXPECT_EQ(Get(*f.http, "/cri/exec/").result_int(), 404);
  EXPECT_EQ(Get(*f.http, "/cri/nothing/abcdefgh").result_int(), 404);
}

// Exec over each SPDY version: what the error stream carries.
TEST(StreamingServer, ExecOverSpdyReportsTheExitByVersion) {
  struct Case {
    std::string version;
    std::vector<std::string> cmd;
    std::string out;
    std::string status;  // JSON "status" / "reason" / cause, or the plain text
  } cases[] = {
      {httpstream::kStreamProtocolV4Name, {"echo", "hi"}, "hi\n", "Success"},
      {httpstream::kStreamProtocolV4Name, {"exit", "2"}, "", "Failure NonZeroExitCode ExitCode=2"},
      {httpstream::kStreamProtocolV3Name, {"exit", "2"}, "",
       "command terminated with non-zero exit code: Error executing in Docker Container: 2"},
      {httpstream::kStreamProtocolV2Name, {"echo", "hi"}, "hi\n", ""},
      {httpstream::kStreamProtocolV1Name, {"exit", "2"}, "", ""},
      {httpstream::kStreamProtocolV4Name, {"nope"}, "", "Failure InternalError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.cmd[0]);
    Fixture f;
    auto conn = f.Dial(f.Exec(c.cmd), {c.version});
    ASSERT_TRUE(conn);
    auto error = conn->CreateStream(Type("error")).value();
    auto out = conn->CreateStream(Type("stdout")).value();
    auto err = conn->CreateStream(Type("stderr")).value();
    EXPECT_EQ(ReadStream(*out), c.out);
    std::string status = ReadStream(*error);
    if (c.version == httpstream::kStreamProtocolV4Name) {
      Value v;
      ASSERT_TRUE(machinery::reflect::ParseJsonValue(status, &v).ok()) << status;
      std::string got = v.Find("status")->as_string();
      if (const Value* r = v.Find("reason")) got += " " + r->as_string();
      if (const Value* d = v.Find("details"); d && d->Find("causes")) {
        const Value& cause = d->Find("causes")->as_list()[0];
        if (const Value* t = cause.Find("reason")) got += " " + t->as_string() + "=" + cause.Find("message")->as_string();
      }
      EXPECT_EQ(got, c.status) << status;
      EXPECT_TRUE(v.Find("metadata")) << status;
    } else if (c.version == httpstream::kStreamProtocolV1Name) {
      EXPECT_EQ(status, "<failed>") << "the version 1 error stream is reset";
    } else {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(f.runtime->last_container, "c1");
    EXPECT_TRUE(f.runtime->had_stderr);
  }
}

TEST(StreamingServer, ExecOverSpdyOnTheLoopQueuesUntilFullThenEndsWithItsStatus) {
  Fixture f;
  auto conn = f.Dial(f.Exec({"start"}), {httpstream::kStreamProtocolV4Name});
  ASSERT_TRUE(conn);
  auto error = conn->CreateStream(Type("error")).value();
  auto out = conn->CreateStream(Type("stdout")).value();
  auto err = conn->CreateStream(Type("stderr")).value();
  ASSERT_TRUE(f.runtime->started.WaitFor(std::chrono::seconds(30))) << "the session did not start on the loop";
  remotecommand::SessionStream *o, *e;
  std::function<void(base::Status, std::optional<int>)> done;
  {
    base::MutexLock l(f.runtime->mu);
    o = f.runtime->queued_out;
    e = f.runtime->queued_err;
    done = std::move(f.runtime->started_done);
  }
  // The client reads nothing yet: past its window the output waits on the
  // agent's side, never in a Queue call, until Full says to stop.
  std::string want;
  base::Notification room;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    std::string chunk(16 << 10, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(o->Queue(chunk).ok());
    want += chunk;
    full = o->Full([&room] { room.Notify(); });
  }
  ASSERT_TRUE(full) << "Full never said so, " << want.size() << " bytes queued";
  EXPECT_FALSE(room.HasBeenNotified());
  auto read_out = std::async(std::launch::async, [&] { return ReadStream(*out); });
  // Once the client reads, the room comes.
  ASSERT_TRUE(room.WaitFor(std::chrono::seconds(30)));
  ASSERT_TRUE(e->Queue("oops").ok());
  ASSERT_TRUE(o->Queue("tail").ok());
  want += "tail";
  done(base::UnknownError("Error executing in Docker Container: 3"), 3);
  EXPECT_EQ(read_out.get(), want);
  EXPECT_EQ(ReadStream(*err), "oops");
  std::string status = ReadStream(*error);
  EXPECT_NE(status.find("\"ExitCode\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"message\":\"3\""), std::string::npos) << status;
  // The streams ended, the agent lets the connection go after the client does.
  (void)conn->Close();
}

TEST(StreamingServer, TheClientsOwnOutputChoiceIsHonoured) {
  Fixture f;
  // Only stdout asked for: the error and stdout streams are all it waits for.
  auto conn = f.Dial(f.Exec({"echo", "hi"}) + "?output=1", {httpstream::kStreamProtocolV4Name});
  ASSERT_TRUE(conn);
  auto error = conn->CreateStream(Type("error")).value();
  auto out = conn->CreateStream(Type("stdout")).value();
  EXPECT_EQ(ReadStream(*out), "hi\n");
  EXPECT_NE(ReadStream(*error).find("Success"), std::string::npos);
  EXPECT_FALSE(f.runtime->had_stderr);
}

TEST(StreamingServer, TheClientsOrderPicksTheVersion) {
  struct Case {
    std::vector<std::string> offered;
    int status;
    std::string chosen;
  } cases[] = {
      {{httpstream::kStreamProtocolV4Name, httpstream::kStreamProtocolV1Name}, 101, httpstream::kStreamProtocolV4Name},
      {{httpstream::kStreamProtocolV1Name, httpstream::kStreamProtocolV4Name}, 101, httpstream::kStreamProtocolV1Name},
      {{}, 101, ""},
      {{"v9.channel.cvz.internal"}, 403, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    net::Response resp;
    auto conn = f.Dial(f.Exec({"echo", "hi"}), c.offered, &resp);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.header.Get(httpstream::kHeaderProtocolVersion), c.chosen);
    if (c.status == 403) {
      const auto* accepted = resp.header.Values(httpstream::kHeaderAcceptedProtocolVersions);
      ASSERT_NE(accepted, nullptr);
      EXPECT_EQ(*accepted, f.server->config().SupportedRemoteCommandProtocols);
    }
    if (conn) (void)conn->Close();
  }
}

// A refused version is answered with the negotiation's text and then the
// error's; port forwarding answers the negotiation's text alone.
TEST(StreamingServer, ARefusedVersionAnswersWhatWasOfferedAndAccepted) {
  const std::string accepts =
      "unable to upgrade: unable to negotiate protocol: client supports [v9.channel.cvz.internal], server accepts ";
  const std::string supports =
      "unable to upgrade: unable to negotiate protocol: client supports [v9.channel.cvz.internal], server supports ";
  Fixture f;
  const std::string exec_list = "[v4.channel.cvz.internal v3.channel.cvz.internal v2.channel.cvz.internal "
                                "channel.cvz.internal]";
  const std::string pf_list = "[portforward.cvz.internal]";
  struct Case {
    std::string url, body;
  } cases[] = {
      {f.Exec({"echo", "hi"}), accepts + exec_list + supports + exec_list},
      {f.PortForward({80}), accepts + pf_list},
  };
  for (const auto& c : cases) {
    base::http::testing::RawConn conn(f.http->addr);
    conn.Write("GET " + c.url +
               " HTTP/1.1\r\nHost: test\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
               "X-Stream-Protocol-Version: v9.channel.cvz.internal\r\n\r\n");
    auto resp = conn.Read();
    EXPECT_EQ(resp.result_int(), 403) << c.url;
    EXPECT_EQ(resp.body(), c.body) << c.url;
  }
}

TEST(StreamingServer, StreamsNotCreatedInTimeEndTheConnectionAtOnce) {
  Config c = DefaultStreamingConfig();
  c.StreamCreationTimeout = std::chrono::milliseconds(200);
  Fixture f(c);
  auto conn = f.Dial(f.Exec({"echo", "hi"}), {httpstream::kStreamProtocolV4Name});
  ASSERT_TRUE(conn);
  auto error = conn->CreateStream(Type("error")).value();  // stdout and stderr never come
  ASSERT_TRUE(conn->CloseChan().WaitFor(std::chrono::seconds(30)))
      << "the server did not end the connection after the creation time-out";
  EXPECT_EQ(f.runtime->last_container, "") << "nothing may run";
}

TEST(StreamingServer, StdinAndTerminalSizesReachTheRuntime) {
  Fixture f;
  {
    auto conn = f.Dial(f.Exec({"cat"}, false, true), {httpstream::kStreamProtocolV4Name});
    ASSERT_TRUE(conn);
    auto error = conn->CreateStream(Type("error")).value();
    auto in = conn->CreateStream(Type("stdin")).value();
    auto out = conn->CreateStream(Type("stdout")).value();
    auto err = conn->CreateStream(Type("stderr")).value();
    ASSERT_TRUE(in->Write("over stdin").ok());
    ASSERT_TRUE(in->Close().ok());
    EXPECT_EQ(ReadStream(*out), "over stdin");
  }
  {
    // A terminal: no stderr, and a resize stream (version 3 on).
    auto conn = f.Dial(f.Exec({"sizes"}, true, false), {httpstream::kStreamProtocolV4Name});
    ASSERT_TRUE(conn);
    auto error = conn->CreateStream(Type("error")).value();
    auto out = conn->CreateStream(Type("stdout")).value();
    auto resize = conn->CreateStream(Type("resize")).value();
    ASSERT_TRUE(resize->Write(R"({"Width":100,"Height":40}{"width":120,"height":50})").ok());
    ASSERT_TRUE(resize->Close().ok());
    EXPECT_EQ(ReadStream(*out), "100x40;120x50;");
    EXPECT_TRUE(f.runtime->last_tty);
    EXPECT_FALSE(f.runtime->had_stderr);
  }
}

// Before version 3 a terminal has no resize stream: one the client opens
// anyway is not counted, so the wait still takes the streams that are.
TEST(StreamingServer, AResizeStreamBeforeVersionThreeIsNotCounted) {
  struct Case {
    std::string version;
    bool resizing;
  } cases[] = {{httpstream::kStreamProtocolV2Name, false}, {httpstream::kStreamProtocolV4Name, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Fixture f;
    base::testing::LogCapture log;
    auto conn = f.Dial(f.Exec({"echo", "hi"}, /*tty=*/true), {c.version});
    ASSERT_TRUE(conn);
    // A type no version knows is logged with its text escaped, and not counted.
    auto odd = conn->CreateStream(Type("odd\"type")).value();
    auto resize = conn->CreateStream(Type("resize")).value();
    auto error = conn->CreateStream(Type("error")).value();
    auto out = conn->CreateStream(Type("stdout")).value();
    EXPECT_EQ(ReadStream(*out), "hi\n");
    EXPECT_TRUE(f.runtime->last_tty);
    EXPECT_FALSE(f.runtime->had_stderr);
    EXPECT_EQ(f.runtime->had_resize, c.resizing);
    EXPECT_TRUE(log.WaitForMatch(
        [](const std::string& l) { return l.ends_with("] Unexpected stream type: \"odd\\\"type\""); },
        std::chrono::seconds(30)))
        << ::testing::PrintToString(log.Lines());
    auto logged_resize = [&] {
      for (const auto& l : log.Lines()) {
        if (l.ends_with("] Unexpected stream type: \"resize\"")) return true;
      }
      return false;
    };
    EXPECT_EQ(logged_resize(), !c.resizing);
    (void)resize->Close();
  }
}

TEST(StreamingServer, AttachOverSpdy) {
  Fixture f;
  rt::AttachRequest req;
  req.set_container_id("c2");
  req.set_stdin(true);
  auto conn = f.Dial(f.server->GetAttach(req).value().url(), {httpstream::kStreamProtocolV4Name});
  ASSERT_TRUE(conn);
  auto error = conn->CreateStream(Type("error")).value();
  auto in = conn->CreateStream(Type("stdin")).value();
  auto out = conn->CreateStream(Type("stdout")).value();
  auto err = conn->CreateStream(Type("stderr")).value();
  ASSERT_TRUE(in->Write("typed").ok());
  ASSERT_TRUE(in->Close().ok());
  EXPECT_EQ(ReadStream(*out), "attached:typed");
  EXPECT_NE(ReadStream(*error).find("\"Success\""), std::string::npos);
  EXPECT_EQ(f.runtime->last_container, "c2");
}

TEST(StreamingServer, PortForwardOverSpdyPairsStreams) {
  Fixture f;
  base::testing::ScopedVerbosity v5(5);
  base::testing::LogCapture log;
  auto conn = f.Dial(f.PortForward({}), {"portforward.cvz.internal"});
  ASSERT_TRUE(conn);
  // The idle time-out is told as a duration.
  EXPECT_TRUE(log.WaitForMatch(
      [](const std::string& l) {
        return l.starts_with("(conn=") && l.ends_with(") setting port forwarding streaming connection idle timeout to 4h0m0s");
      },
      std::chrono::seconds(30)))
      << ::testing::PrintToString(log.Lines());
  auto pair = [&](const std::string& port, const std::string& id) {
    httpstream::Header h = Type("error");
    h.Set("port", port);
    if (!id.empty()) h.Set("requestID", id);
    auto error = conn->CreateStream(h).value();
    h.Set("streamType", "data");
    auto data = conn->CreateStream(h).value();
    return std::make_pair(error, data);
  };
  {
    auto [error, data] = pair("8080", "7");
    ASSERT_TRUE(data->Write("ping").ok());
    ASSERT_TRUE(data->Close().ok());
    EXPECT_EQ(ReadStream(*data), "sb1:8080:ping");
    EXPECT_EQ(ReadStream(*error), "");
  }
  {
    auto [error, data] = pair("13", "");  // paired by stream identifiers
    ASSERT_TRUE(data->Close().ok());
    EXPECT_EQ(ReadStream(*error), "error forwarding port 13 to pod sb1, uid : connection refused");
  }
  // Bad headers refuse the stream; the connection goes on.
  for (auto [port, type] : std::vector<std::pair<std::string, std::string>>{
           {"0", "data"}, {"70000", "data"}, {"", "data"}, {"80", "foo"}}) {
    httpstream::Header h = Type(type);
    if (!port.empty()) h.Set("port", port);
    auto s = conn->CreateStream(h);
    if (s.ok()) EXPECT_EQ(ReadStream(**s), "<failed>") << port << " " << type;
  }
  auto [error, data] = pair("9090", "x");
  ASSERT_TRUE(data->Close().ok());
  EXPECT_EQ(ReadStream(*data), "sb1:9090:");

  // The pod's side closing first does not leave a client that goes on
  // sending (past any window) waiting for credit.
  auto [e14, d14] = pair("14", "y");
  auto writer = std::async(std::launch::async, [d = d14] {
    std::string chunk(64 << 10, 'x');
    for (int i = 0; i < 64; ++i) {
      if (!d->Write(chunk).ok()) return false;
    }
    return d->Close().ok();
  });
  if (writer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    (void)d14->Reset();
    FAIL() << "a client writing to a closed forward was left waiting for window credit";
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(ReadStream(*d14), "");
}

// A second data stream for a request ID is turned down (its pair has no
// error stream yet to say so on); the pair forwards the first one once its
// error stream comes, whichever order the two came in.
TEST(StreamingServer, PortForwardPairsTheFirstDataStreamOfARequest) {
  Fixture f;
  auto conn = f.Dial(f.PortForward({}), {"portforward.cvz.internal"});
  ASSERT_TRUE(conn);
  auto open = [&](const std::string& type, const std::string& port) {
    httpstream::Header h = Type(type);
    h.Set("port", port);
    h.Set("requestID", "r");
    return conn->CreateStream(h).value();
  };
  auto first = open("data", "8080");
  auto second = open("data", "9090");
  auto error = open("error", "8080");
  ASSERT_TRUE(first->Write("one").ok());
  ASSERT_TRUE(first->Close().ok());
  EXPECT_EQ(ReadStream(*first), "sb1:8080:one");
  EXPECT_EQ(ReadStream(*error), "");
  // The request ID is free again: a new pair under it forwards as well.
  auto again = open("data", "8081");
  auto again_error = open("error", "8081");
  ASSERT_TRUE(again->Close().ok());
  EXPECT_EQ(ReadStream(*again), "sb1:8081:");
  (void)second->Reset();
}

// One session holds at most kMaxStreamPairs forwarded connections, and so at
// most that many forwarding threads: pairs past it are reset, and once a
// forward ends its place (and thread) is free again. The same with a place
// to keep, where the session pairs its streams on a pool's task, and keeps
// the place until it ended.
void HoldsAtMostItsPairs(bool hold) {
  Fixture f(DefaultStreamingConfig(), hold);
  auto conn = f.Dial(f.PortForward({}), {"portforward.cvz.internal"});
  ASSERT_TRUE(conn);
  // A refused stream is reset: its creation or its reads fail.
  using Stream = std::shared_ptr<httpstream::Stream>;
  auto pair = [&](int i) -> std::pair<Stream, Stream> {
    httpstream::Header h = Type("error");
    h.Set("port", "8080");
    h.Set("requestID", std::to_string(i));
    auto error = conn->CreateStream(h);
    h.Set("streamType", "data");
    auto data = conn->CreateStream(h);
    return {error.ok() ? *error : nullptr, data.ok() ? *data : nullptr};
  };
  const int before = base::testing::ProcessThreads();
  std::vector<std::pair<std::shared_ptr<httpstream::Stream>, std::shared_ptr<httpstream::Stream>>> held;
  const int limit = static_cast<int>(portforward::kMaxStreamPairs);
  for (int i = 0; i < limit; ++i) {
    held.push_back(pair(i));
    ASSERT_TRUE(held.back().first && held.back().second) << "pair " << i;
  }
  // Each of these is refused; the held ones wait in the pod's Read.
  for (int i = limit; i < limit + 300; ++i) {
    auto [error, data] = pair(i);
    if (!data) continue;
    (void)data->Close();  // a forward would end at once and answer
    EXPECT_EQ(ReadStream(*data), "<failed>") << "pair " << i << " was served past the limit";
  }
  EXPECT_LE(base::testing::ProcessThreads(), before + limit + 8);
  // The first forward ends; a new pair is taken once its place is free.
  ASSERT_TRUE(held[0].second->Write("one").ok());
  ASSERT_TRUE(held[0].second->Close().ok());
  EXPECT_EQ(ReadStream(*held[0].second), "sb1:8080:one");
  // Retried until the session's loop has joined the ended forward.
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = limit + 300; got != "sb1:8080:two" && std::chrono::steady_clock::now() < until; ++i) {
    auto [error, data] = pair(i);
    if (!data) continue;
    (void)data->Write("two");
    (void)data->Close();
    got = ReadStream(*data);
  }
  EXPECT_EQ(got, "sb1:8080:two");
  for (auto& [error, data] : held) (void)data->Close();
  if (!hold) return;
  EXPECT_EQ(f.PlacesKept(), 1u);
  (void)conn->Close();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f.PlacesKept() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(f.PlacesKept(), 0u) << "the session's place outlived it";
}

TEST(StreamingServer, PortForwardSessionHoldsAtMostItsPairs) {
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "with a place to keep" : "on the handler");
    HoldsAtMostItsPairs(hold);
  }
}

// The runtime's streaming server bounds the forwarded connections of all
// its sessions together: a new session cannot add past the budget either.
TEST(StreamingServer, PortForwardSessionsShareOneBudget) {
  Config c = DefaultStreamingConfig();
  c.MaxForwardedConnections = 3;
  Fixture f(c);
  auto first = f.Dial(f.PortForward({}), {"portforward.cvz.internal"});
  auto second = f.Dial(f.PortForward({}), {"portforward.cvz.internal"});
  ASSERT_TRUE(first && second);
  using Stream = std::shared_ptr<httpstream::Stream>;
  auto pair = [](httpstream::Connection& conn, int i) -> std::pair<Stream, Stream> {
    httpstream::Header h = Type("error");
    h.Set("port", "8080");
    h.Set("requestID", std::to_string(i));
    auto error = conn.CreateStream(h);
    h.Set("streamType", "data");
    auto data = conn.CreateStream(h);
    return {error.ok() ? *error : nullptr, data.ok() ? *data : nullptr};
  };
  std::vector<std::pair<Stream, Stream>> held = {pair(*first, 0), pair(*first, 1), pair(*second, 2)};
  for (auto& [error, data] : held) ASSERT_TRUE(error && data);
  // Each session pairs its streams on its own loop: wait until all three forward.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f.runtime->forwarding < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "three forwards under way";
    std::this_thread::yield();
  }
  auto [error, data] = pair(*second, 3);
  if (data) {
    (void)data->Close();  // a forward would end at once and answer
    EXPECT_EQ(ReadStream(*data), "<failed>") << "a fourth connection was forwarded past the budget";
  }
  // The first session's forwards end: the budget takes the second's next one.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(held[i].second->Close().ok());
    EXPECT_EQ(ReadStream(*held[i].second), "sb1:8080:");
  }
  std::string got;
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 4; got != "sb1:8080:two" && std::chrono::steady_clock::now() < until; ++i) {
    auto [e, d] = pair(*second, i);
    if (!d) continue;
    (void)d->Write("two");
    (void)d->Close();
    got = ReadStream(*d);
  }
  EXPECT_EQ(got, "sb1:8080:two");
  (void)held[2].second->Close();
}

TEST(StreamingServer, ExecOverWebSocketPerSubprotocol) {
  struct Case {
    std::string protocol;
    std::string status;  // what channel 3 carries for exit code 2
  } cases[] = {
      {"-", "command terminated with non-zero exit code: Error executing in Docker Container: 2"},
      {"channel.cvz.internal", "command terminated with non-zero exit code: Error executing in Docker Container: 2"},
      {"base64.channel.cvz.internal", "command terminated with non-zero exit code: Error executing in Docker Container: 2"},
      {"v4.channel.cvz.internal", "json"},
      {"v4.base64.channel.cvz.internal", "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    Fixture f;
    Value hi = f.WebSocket(f.Exec({"echo", "hi"}), c.protocol);
    ASSERT_TRUE(hi.Find("status") && hi.Find("frames")) << "no answer from the WebSocket client";
    EXPECT_EQ(hi.Find("status")->as_int(), 101);
    const auto& frames = hi.Find("frames")->as_list();
    ASSERT_GE(frames.size(), 2u);
    // Ready: one empty message on stdout's channel; then the output.
    EXPECT_EQ(frames[0].as_list()[0].as_int(), 1);
    EXPECT_EQ(frames[0].as_list()[1].as_string(), "");
    EXPECT_EQ(frames[1].as_list()[0].as_int(), 1);
    EXPECT_EQ(frames[1].as_list()[1].as_string(), "hi\n");

    Value two = f.WebSocket(f.Exec({"exit", "2"}), c.protocol);
    ASSERT_TRUE(two.Find("frames")) << "no answer from the WebSocket client";
    std::string status;
    for (const auto& fr : two.Find("frames")->as_list()) {
      if (fr.as_list()[0].as_int() == 3) status += fr.as_list()[1].as_string();
    }
    if (c.status == "json") {
      Value v;
      ASSERT_TRUE(machinery::reflect::ParseJsonValue(status, &v).ok()) << status;
      EXPECT_EQ(v.Find("reason")->as_string(), "NonZeroExitCode");
      EXPECT_EQ(v.Find("details")->Find("causes")->as_list()[0].Find("message")->as_string(), "2");
    } else {
      EXPECT_EQ(status, c.status);
    }
  }
}

TEST(StreamingServer, PortForwardOverWebSocketAnnouncesPorts) {
  Fixture f;
  Value v = f.WebSocket(f.PortForward({8080, 13}), "v4.channel.cvz.internal", {"0:ping"});
  ASSERT_TRUE(v.Find("status") && v.Find("frames")) << "no answer from the WebSocket client";
  EXPECT_EQ(v.Find("status")->as_int(), 101);
  std::map<int64_t, std::string> by_channel;
  for (const auto& fr : v.Find("frames")->as_list()) by_channel[fr.as_list()[0].as_int()] += fr.as_list()[1].as_string();
  EXPECT_EQ(by_channel[0], std::string("\x90\x1f") + "sb1:8080:ping");
  EXPECT_EQ(by_channel[1].substr(0, 2), std::string("\x90\x1f"));
  EXPECT_EQ(by_channel[3], std::string("\x0d\x00", 2) + "error forwarding port 13 to pod sb1, uid : connection refused");
}

// With the request's place to keep, a WebSocket session's ports are
// dialled after its handler returned (a dial may wait on the pod), in their
// order; what the client sent before its port was dialled reaches the pod
// whole, and a port that cannot be reached still gets its error.
TEST(StreamingServer, PortForwardOverWebSocketDialsAfterItsHandler) {
  Fixture f(DefaultStreamingConfig(), /*hold=*/true);
  f.runtime->dials = true;
  std::string path = f.PortForward({8080, 13});
  auto peer = std::async(std::launch::async, [&] { return f.WebSocket(path, "v4.channel.cvz.internal", {"0:ping"}); });
  ASSERT_TRUE(f.runtime->dialling.WaitFor(std::chrono::seconds(30)));
  bool returned = f.returned.WaitFor(std::chrono::seconds(30));
  f.runtime->dial_go.Notify();
  EXPECT_TRUE(returned) << "the handler waited for the dial";
  ASSERT_TRUE(f.runtime->pod_came.WaitFor(std::chrono::seconds(30)));
  int pod;
  {
    base::MutexLock l(f.runtime->mu);
    ASSERT_EQ(f.runtime->pods.size(), 1u);
    pod = f.runtime->pods[0];
  }
  std::string got;
  char buf[256];
  while (got.size() < 4) {
    ssize_t n = ::read(pod, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "ping");
  std::string answer = "sb1:8080:" + got;
  EXPECT_EQ(::write(pod, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  ::close(pod);
  Value v = peer.get();
  ASSERT_TRUE(v.Find("status") && v.Find("frames")) << "no answer from the WebSocket client";
  EXPECT_EQ(v.Find("status")->as_int(), 101);
  std::map<int64_t, std::string> by_channel;
  for (const auto& fr : v.Find("frames")->as_list()) by_channel[fr.as_list()[0].as_int()] += fr.as_list()[1].as_string();
  EXPECT_EQ(by_channel[0], std::string("\x90\x1f") + "sb1:8080:ping");
  EXPECT_EQ(by_channel[1], std::string("\x90\x1f"));
  EXPECT_EQ(by_channel[2], std::string("\x0d\x00", 2));
  EXPECT_EQ(by_channel[3], std::string("\x0d\x00", 2) + "error forwarding port 13 to pod sb1, uid : connection refused");
}

// A dial under way holds no thread: more sessions' dials wait on their
// pods at once than the sessions' pool has threads, another session's port
// is forwarded meanwhile, and a dial that fails late still tells its port.
TEST(StreamingServer, PortForwardDialsUnderWayHoldNoThread) {
  Fixture f(DefaultStreamingConfig(), /*hold=*/true);
  f.runtime->dials = true;
  f.runtime->late = true;
  constexpr size_t kStalled = 12;
  const std::string proto = "v4.channel.cvz.internal";
  auto frames = [](const Value& v) {
    std::map<int64_t, std::string> by_channel;
    for (const auto& fr : v.Find("frames")->as_list()) {
      by_channel[fr.as_list()[0].as_int()] += fr.as_list()[1].as_string();
    }
    return by_channel;
  };
  std::vector<std::future<Value>> stalled;
  for (size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(
        std::async(std::launch::async, [&, path = f.PortForward({9090})] { return f.WebSocket(path, proto); }));
  }
  bool under_way = f.runtime->WaitForDialsUnderWay(kStalled, std::chrono::seconds(30));
  f.runtime->dial_go.Notify();  // a dial that waits ends, so the test does
  ASSERT_TRUE(under_way) << "the dials waited one after another";
  std::string path = f.PortForward({8080});
  auto peer = std::async(std::launch::async, [&] { return f.WebSocket(path, proto, {"0:ping"}); });
  ASSERT_TRUE(f.runtime->pod_came.WaitFor(std::chrono::seconds(30)));
  int pod;
  {
    base::MutexLock l(f.runtime->mu);
    ASSERT_EQ(f.runtime->pods.size(), 1u);
    pod = f.runtime->pods[0];
  }
  std::string got;
  char buf[256];
  while (got.size() < 4) {
    ssize_t n = ::read(pod, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  std::string answer = "sb1:8080:" + got;
  EXPECT_EQ(::write(pod, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  ::close(pod);
  Value v = peer.get();
  ASSERT_TRUE(v.Find("frames")) << "no answer from the WebSocket client";
  auto by_channel = frames(v);
  EXPECT_EQ(by_channel[0], std::string("\x90\x1f") + "sb1:8080:ping");
  EXPECT_EQ(by_channel[1], std::string("\x90\x1f"));
  // Every stalled dial is still under way; each now ends at its limit.
  auto dials = f.runtime->TakeDialsUnderWay();
  EXPECT_EQ(dials.size(), kStalled);
  for (auto& done : dials) {
    done(base::ErrnoStatus(ETIMEDOUT, "unable to do port forwarding: connect to localhost:9090 in the sandbox sb1"));
  }
  for (auto& s : stalled) {
    Value sv = s.get();
    ASSERT_TRUE(sv.Find("frames")) << "no answer from a stalled session's client";
    auto ch = frames(sv);
    EXPECT_EQ(ch[0], std::string("\x82\x23"));
    EXPECT_EQ(ch[1], std::string("\x82\x23") +
                         "error forwarding port 9090 to pod sb1, uid : unable to do port forwarding: connect to "
                         "localhost:9090 in the sandbox sb1: Connection timed out");
  }
}

// What the client sent ahead for a port not yet dialled holds the
// connection's reads back; once that port failed and let its bytes go, the
// other port's data flows again.
TEST(StreamingServer, PortForwardAPortThatFailedLetsTheOthersReadAgain) {
  Fixture f(DefaultStreamingConfig(), /*hold=*/true);
  f.runtime->dials = true;
  f.runtime->late = true;
  // 8080 is dialled at once, 9090 stays under way. The window's worth for
  // 9090 and then "hello" for 8080 hold the reads back, so "ping" waits.
  std::string path = f.PortForward({8080, 9090});
  auto peer = std::async(std::launch::async, [&] {
    return f.WebSocket(path, "v4.channel.cvz.internal", {"2*1048576", "0:hello", "0:ping"});
  });
  ASSERT_TRUE(f.runtime->pod_came.WaitFor(std::chrono::seconds(30)));
  int pod;
  {
    base::MutexLock l(f.runtime->mu);
    ASSERT_EQ(f.runtime->pods.size(), 1u);
    pod = f.runtime->pods[0];
  }
  // What the pod got within a bound, `n` bytes at most.
  auto read = [pod](size_t n) {
    std::string got;
    char buf[256];
    while (got.size() < n) {
      pollfd p{.fd = pod, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 30000) != 1) break;
      ssize_t k = ::read(pod, buf, std::min(sizeof(buf), n - got.size()));
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  };
  EXPECT_EQ(read(5), "hello");  // the reads are held back from here
  ASSERT_TRUE(f.runtime->WaitForDialsUnderWay(1, std::chrono::seconds(30)));
  for (auto& done : f.runtime->TakeDialsUnderWay()) done(base::Unavailable("connection refused"));
  EXPECT_EQ(read(4), "ping") << "the failed port's bytes still held the reads back";
  ::close(pod);
  Value v = peer.get();
  ASSERT_TRUE(v.Find("frames")) << "no answer from the WebSocket client";
  std::map<int64_t, std::string> by_channel;
  for (const auto& fr : v.Find("frames")->as_list()) by_channel[fr.as_list()[0].as_int()] += fr.as_list()[1].as_string();
  EXPECT_EQ(by_channel[3], std::string("\x82\x23") + "error forwarding port 9090 to pod sb1, uid : connection refused");
}

// Starts whose runtime call waits (an engine that keeps them waiting) take
// turns by whom the session is for, inside the start pool's threads: two
// owners' floods over SPDY and WebSocket have one start each in the runtime
// at a time, the WebSocket handlers return without waiting for theirs, and
// a third owner's session starts meanwhile. Every session ends with its
// status once the runtime answers.
TEST(StreamingServer, StartsThatWaitTakeTurnsByOwnerWithinTheirPool) {
  Fixture f(DefaultStreamingConfig(), /*hold=*/true);
  constexpr int kSpdy = 10, kWebSocket = 3;
  const std::string proto = "v4.channel.cvz.internal";
  struct Spdy {
    std::unique_ptr<httpstream::Connection> conn;
    std::shared_ptr<httpstream::Stream> error;
  };
  auto open = [&](const std::string& cmd, const std::string& owner) {
    Spdy s;
    s.conn = f.Dial(f.Exec({cmd}) + "?owner=" + owner, {httpstream::kStreamProtocolV4Name});
    if (!s.conn) return s;
    s.error = s.conn->CreateStream(Type("error")).value();
    (void)s.conn->CreateStream(Type("stdout")).value();
    (void)s.conn->CreateStream(Type("stderr")).value();
    return s;  // every stream's reply came: its start is on its way
  };
  std::vector<Spdy> flood;
  std::vector<std::future<Value>> ws;
  for (const std::string owner : {"a", "b"}) {
    for (int i = 0; i < kWebSocket; ++i) {
      ws.push_back(std::async(std::launch::async, [&f, &proto, path = f.Exec({"stall"}) + "?owner=" + owner] {
        return f.WebSocket(path, proto);
      }));
    }
    for (int i = 0; i < kSpdy; ++i) {
      flood.push_back(open("stall", owner));  // no ASSERT before the stalls are let go
    }
  }
  bool returned = f.WaitForReturns(2 * (kSpdy + kWebSocket), std::chrono::seconds(30));
  Spdy other = open("start", "c");
  bool started = f.runtime->started.WaitFor(std::chrono::seconds(30));
  int entered, threads = ThreadsNamed("exec-start");
  {
    base::MutexLock l(f.runtime->mu);
    entered = f.runtime->stalls_entered;
  }
  f.runtime->stall_go.Notify();  // whatever was seen, the sessions end
  EXPECT_TRUE(returned) << "a handler waited for its session's start";
  EXPECT_TRUE(started) << "another owner's start waited behind the flood";
  EXPECT_LE(entered, 2) << "starts of one owner waited in the runtime side by side";
  EXPECT_LE(threads, 8) << "the start pool went past its threads";
  if (started) {
    std::function<void(base::Status, std::optional<int>)> done;
    {
      base::MutexLock l(f.runtime->mu);
      done = std::move(f.runtime->started_done);
    }
    done(base::OkStatus(), std::nullopt);
    if (other.error) EXPECT_NE(ReadStream(*other.error).find("\"Success\""), std::string::npos);
  }
  for (auto& s : flood) {
    ASSERT_TRUE(s.error) << "a flood session did not open";
    EXPECT_NE(ReadStream(*s.error).find("\"Success\""), std::string::npos);
  }
  for (auto& w : ws) {
    Value v = w.get();
    ASSERT_TRUE(v.Find("frames")) << "no answer from a WebSocket client";
    std::string status;
    for (const auto& fr : v.Find("frames")->as_list()) {
      if (fr.as_list()[0].as_int() == 3) status += fr.as_list()[1].as_string();
    }
    EXPECT_NE(status.find("\"Success\""), std::string::npos) << status;
  }
  base::MutexLock l(f.runtime->mu);
  EXPECT_EQ(f.runtime->stalls_entered, 2 * (kSpdy + kWebSocket));
}

// A start queued behind its owner's earlier one, which the runtime keeps
// waiting, has the creation time-out as its deadline: past it the session
// ends as one whose streams did not come, without reaching the runtime,
// while the earlier one still waits; that one then ends as before.
TEST(StreamingServer, AStartQueuedPastTheCreationTimeOutEndsWithoutReachingTheRuntime) {
  Config c = DefaultStreamingConfig();
  c.StreamCreationTimeout = std::chrono::seconds(3);
  Fixture f(c);
  struct Spdy {
    std::unique_ptr<httpstream::Connection> conn;
    std::shared_ptr<httpstream::Stream> error;
  };
  auto open = [&] {
    Spdy s;
    s.conn = f.Dial(f.Exec({"stall"}) + "?owner=a", {httpstream::kStreamProtocolV4Name});
    if (!s.conn) return s;
    s.error = s.conn->CreateStream(Type("error")).value();
    (void)s.conn->CreateStream(Type("stdout")).value();
    (void)s.conn->CreateStream(Type("stderr")).value();
    return s;
  };
  Spdy first = open();
  ASSERT_TRUE(first.error);
  bool entered;
  {
    base::MutexLock l(f.runtime->mu);
    entered = f.runtime->stalls_cv.WaitFor(l, std::chrono::seconds(30),
                                           [&]() REQUIRES(f.runtime->mu) { return f.runtime->stalls_entered > 0; });
  }
  Spdy queued = open();
  bool closed = queued.conn && queued.conn->CloseChan().WaitFor(std::chrono::seconds(30));
  int stalls;
  {
    base::MutexLock l(f.runtime->mu);
    stalls = f.runtime->stalls_entered;
  }
  f.runtime->stall_go.Notify();  // whatever was seen, the sessions end
  EXPECT_TRUE(entered) << "the first start never reached the runtime";
  EXPECT_TRUE(closed) << "a queued start waited past its deadline for its owner's earlier one";
  EXPECT_EQ(stalls, 1) << "the queued start reached the runtime";
  EXPECT_NE(ReadStream(*first.error).find("\"Success\""), std::string::npos);
}

// A port's dial queued for its session's turn behind its owner's earlier
// dial, which the runtime keeps waiting, has the runtime's time-out as its
// deadline (from when it queued): past it the port is told the runtime's
// time-out error without the runtime being asked, while the earlier dial
// still waits, over SPDY and WebSocket alike. The dropped wait held no
// place: the owner's next dial, once the first ended, reaches the runtime.
TEST(StreamingServer, APortDialQueuedPastTheRuntimeTimeOutGetsItsError) {
  constexpr auto kDeadline = std::chrono::seconds(5);
  const std::string timed_out = "error forwarding port 8080 to pod sb1, uid : operation timeout: context deadline exceeded";
  const std::string refused = "error forwarding port 13 to pod sb1, uid : connection refused";
  const std::string proto = "v4.channel.cvz.internal";
  // One session of `owner` forwarding `port`; get() is what its error
  // stream (channel) said once the session ended.
  struct Session {
    std::unique_ptr<httpstream::Connection> conn;  // SPDY
    std::shared_ptr<httpstream::Stream> error, data;
    std::future<Value> ws;  // WebSocket
  };
  struct Case {
    const char* transport;
    bool spdy;
  } cases[] = {{"SPDY", true}, {"WebSocket", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    base::clock::FakeClock clock;
    Config config = DefaultStreamingConfig();
    config.DialTurnTimeout = kDeadline;
    config.DialTurnError = base::DeadlineExceeded("operation timeout: context deadline exceeded");
    config.DialTurnClock = &clock;
    Fixture f(config, /*hold=*/true);
    f.runtime->dials = true;  // a dial waits in the runtime until dial_go
    const std::string owner = std::string("?owner=dialler-") + c.transport;
    auto open = [&](int32_t port) {
      Session s;
      if (!c.spdy) {
        s.ws = std::async(std::launch::async, [&f, &proto, path = f.PortForward({port}) + owner] {
          return f.WebSocket(path, proto);
        });
        return s;
      }
      s.conn = f.Dial(f.PortForward({}) + owner, {"portforward.cvz.internal"});
      if (!s.conn) return s;
      httpstream::Header h = Type("error");
      h.Set("port", std::to_string(port));
      h.Set("requestID", "0");
      s.error = s.conn->CreateStream(h).value();
      h.Set("streamType", "data");
      s.data = s.conn->CreateStream(h).value();
      return s;
    };
    auto said = [&](Session& s) -> std::string {
      if (c.spdy) {
        if (!s.error) return "<no session>";
        auto read = std::async(std::launch::async, [e = s.error] { return ReadStream(*e); });
        if (read.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return read.get();
        f.runtime->dial_go.Notify();  // so that the session can end
        (void)s.conn->Close();
        read.wait();
        return "<not answered>";
      }
      Value v = s.ws.get();
      if (!v.Find("frames")) return "<no answer>";
      std::string error;
      for (const auto& fr : v.Find("frames")->as_list()) {
        if (fr.as_list()[0].as_int() == 1) error += fr.as_list()[1].as_string();
      }
      return error.size() >= 2 ? error.substr(2) : "<no announcement>";  // past the port's announcement
    };
    Session first = open(8080);
    ASSERT_TRUE(f.runtime->dialling.WaitFor(std::chrono::seconds(30))) << "the first dial never reached the runtime";
    Session queued = open(8080);
    // The queued dial's deadline is armed.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         clock.Waiters() < 1 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
    if (clock.Waiters() < 1) {
      f.runtime->dial_go.Notify();
      FAIL() << "a dial queued for its turn has no deadline";
    }
    clock.Step(kDeadline - std::chrono::milliseconds(1));
    EXPECT_EQ(clock.Waiters(), 1u) << "the deadline passed early";
    clock.Step(std::chrono::milliseconds(1));
    std::string got = said(queued);
    const int asked = f.runtime->dials_asked.load();
    f.runtime->dial_go.Notify();  // whatever was seen, the first dial ends
    EXPECT_EQ(got, timed_out);
    EXPECT_EQ(asked, 1) << "the queued dial reached the runtime";
    // The first dial ends with its pod's socket, which closes.
    ASSERT_TRUE(f.runtime->pod_came.WaitFor(std::chrono::seconds(30)));
    {
      base::MutexLock l(f.runtime->mu);
      for (int pod : f.runtime->pods) ::close(pod);
      f.runtime->pods.clear();
    }
    if (c.spdy) {
      (void)first.conn->Close();
    } else {
      (void)first.ws.get();
    }
    Session next = open(13);
    EXPECT_EQ(said(next), refused) << "the owner's next dial found no turn";
    EXPECT_EQ(f.runtime->dials_asked.load(), 2);
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::server::streaming
