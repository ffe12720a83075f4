// The real connections: the service manager's client on a private D-Bus
// bus of the test's own (a fake manager in Python serves it), and the API
// service's client against a gRPC server on loopback. Job waits and log
// streams end at their limit or with their stop.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/testing/first_line.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/rkt/connections.h"
#include "pkg/corvlet/rkt/v1alpha/api.grpc.pb.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

// A manager whose jobs for "hang.service" never end and whose others end
// "done"; its version carries a distribution's suffix.
constexpr char kFakeManager[] = R"PY(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
M = "org.freedesktop.systemd1.Manager"
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
conn = dbus.bus.BusConnection(sys.argv[1])
class Manager(dbus.service.Object):
    n = 0
    def job(self, name):
        Manager.n += 1
        path = dbus.ObjectPath("/org/freedesktop/systemd1/job/%d" % Manager.n)
        if name != "hang.service":
            n = Manager.n
            GLib.idle_add(lambda: self.JobRemoved(dbus.UInt32(n), path, name, "done") and False)
        return path
    @dbus.service.method(M, in_signature="", out_signature="")
    def Subscribe(self): pass
    @dbus.service.method(M, in_signature="ss", out_signature="o")
    def RestartUnit(self, name, mode): return self.job(name)
    @dbus.service.method(M, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode): return self.job(name)
    @dbus.service.method(M, in_signature="s", out_signature="")
    def ResetFailedUnit(self, name):
        if name == "missing.service":
            raise dbus.exceptions.DBusException("Unit missing.service not loaded.")
    @dbus.service.signal(M, signature="uoss")
    def JobRemoved(self, id, job, unit, result): pass
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, i, p): return dbus.String("252.38-1")
name = dbus.service.BusName("org.freedesktop.systemd1", conn)
m = Manager(conn, "/org/freedesktop/systemd1")
print("ready", flush=True)
GLib.MainLoop().run()
)PY";

// The first line doubles as the sign of readiness: the bus prints its address, the fake manager
// prints "ready".
pid_t Start(const std::vector<std::string>& argv, std::string* first_line) {
  return base::testing::StartAndReadFirstLine(argv, first_line);
}

void Stop(pid_t pid) {
  // The guard matters: kill with -1 would signal every process the user may signal, and with 0 the
  // test's own group. The wait after the signal reaps the child, so none is left behind.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listening on a directory lets the daemon pick its own socket name there, so the address is
    // known only once it is printed. The policy must allow owning names, since the fake manager
    // claims the service manager's.
    std::string conf = tmp.Write(
        "bus.conf", "<busconfig><type>session</type><listen>unix:dir=" + tmp.path() +
                        "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                        "<allow receive_sender=\"*\"/>"
                        "<allow own=\"*\"/></policy></busconfig>\n");
    // Without --nofork the daemon would move to another process, and Stop would signal the wrong
    // pid. --print-address=1 writes the address to standard output, where Start reads it.
    daemon_ = Start({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"}, &address);
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    std::string ready;
    // The script prints its line after it has claimed the bus name and put up its object, so a
    // test that connects later cannot be too early.
    manager_ = Start({"/usr/bin/python3", tmp.Write("manager.py", kFakeManager), address}, &ready);
    ASSERT_EQ(ready, "ready") << "the fake manager did not come up";
  }
  // Runs even when an assertion in SetUp failed. The manager goes before the bus it is connected
  // to.
  void TearDown() override {
    Stop(manager_);
    Stop(daemon_);
  }

  // Destroyed after TearDown, so the socket and the script stay in place while the two processes
  // run.
  base::testing::TempDir tmp{"unicorv-rkt-bus"};
  std::string address;
  // A process that was never started keeps -1, which Stop skips.
  pid_t daemon_ = -1, manager_ = -1;
};

TEST_F(PrivateBus, JobsVersionAndBoundedWaits) {
  auto s = ConnectSystemd(address);
  ASSERT_TRUE(s.ok()) << s.status().message();
  auto v = (*s)->Version();
  ASSERT_TRUE(v.ok()) << v.status().message();
  // The fake answers "252.38-1"; only the leading number counts.
  EXPECT_EQ(*v, 252);
  auto in = [](int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); };
  // The fake sends JobRemoved from its idle loop, after the reply that carries the job's path, and
  // the signal's result text comes back as the value. The 20 s are only a ceiling.
  auto done = (*s)->RestartUnit("web.service", "replace", in(20000), {});
  ASSERT_TRUE(done.ok()) << done.status().message();
  EXPECT_EQ(*done, "done");
  EXPECT_EQ(*(*s)->StopUnit("web.service", "replace", in(20000), {}), "done");
  EXPECT_TRUE((*s)->ResetFailedUnit("web.service").ok());
  EXPECT_FALSE((*s)->ResetFailedUnit("missing.service").ok());

  // A job that never ends: the wait ends at its limit, or with its stop.
  auto late = (*s)->StopUnit("hang.service", "replace", in(300), {});
  // The fake never sends JobRemoved for this unit, so only the 300 ms limit can end the wait.
  EXPECT_EQ(late.status().code(), base::Code::kDeadlineExceeded);
  std::stop_source stop;
  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  // The limit is 60 s and the stop comes after about 100 ms, so a cancelled status shows that the
  // stop ended the wait, not the limit.
  auto cancelled = (*s)->RestartUnit("hang.service", "replace", in(60000), stop.get_token());
  asker.join();
  EXPECT_EQ(cancelled.status().code(), base::Code::kCancelled);
}

TEST(SystemdConnection, AMissingBusIsAnErrorNotAnExit) {
  base::testing::TempDir tmp;
  // The new directory holds no socket, so connecting must fail. Reaching the next line also shows
  // that the process outlived the failure.
  auto s = ConnectSystemd("unix:path=" + tmp.File("no-bus"));
  EXPECT_FALSE(s.ok());
}

// A log stream that never ends by itself.
class EndlessLogs final : public v1alpha::PublicAPI::Service {
 public:
  grpc::Status GetInfo(grpc::ServerContext*, const v1alpha::GetInfoRequest*, v1alpha::GetInfoResponse* r) override {
    r->mutable_info()->set_rkt_version("1.30.0");
    return grpc::Status::OK;
  }
  // Sends one line, then holds the stream open until the call is cancelled. Each end the test sees
  // is thus brought about by the client's side.
  grpc::Status GetLogs(grpc::ServerContext* ctx, const v1alpha::GetLogsRequest* req,
                       grpc::ServerWriter<v1alpha::GetLogsResponse>* w) override {
    v1alpha::GetLogsResponse r;
    // The line repeats the app name, which shows that the request's fields arrived.
    r.add_lines("2017-09-01 10:20:30 +0000 UTC MESSAGE=" + req->app_name());
    w->Write(r);
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return grpc::Status::CANCELLED;
  }
};

TEST(APIServiceConnection, CallsAndAFollowingStreamEndsWithItsLimitOrStop) {
  EndlessLogs svc;
  int port = 0;
  grpc::ServerBuilder b;
  // Port 0 lets the kernel choose a free port, and BuildAndStart stores the choice in port. The
  // service is declared before the server, so it outlives it.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server && port > 0);
  auto api = DialAPIService("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(api.ok());
  auto in = [](int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); };
  auto info = (*api)->GetInfo(in(10000));
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(info->info().rkt_version(), "1.30.0");

  v1alpha::GetLogsRequest req;
  req.set_app_name("app");
  req.set_follow(true);
  std::vector<std::string> got;
  // Returning true asks for more. The lines pile up in got across calls, so its size is checked
  // before the second stream adds to it.
  auto collect = [&](const v1alpha::GetLogsResponse& r) {
    got.insert(got.end(), r.lines().begin(), r.lines().end());
    return true;
  };
  // The stream ends with an error, yet the line that came before the limit has already been handed
  // to collect.
  auto limited = (*api)->GetLogs(req, in(300), {}, collect);
  EXPECT_EQ(limited.code(), base::Code::kDeadlineExceeded);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "2017-09-01 10:20:30 +0000 UTC MESSAGE=app");

  std::stop_source stop;
  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  // As with the jobs above, the limit lies far behind the stop, so the code tells which of them
  // ended the stream.
  auto cancelled = (*api)->GetLogs(req, in(60000), stop.get_token(), collect);
  asker.join();
  EXPECT_EQ(cancelled.code(), base::Code::kCancelled);
  // A reader that has had enough ends the stream at once, without error.
  EXPECT_TRUE((*api)->GetLogs(req, in(60000), {}, [](const auto&) { return false; }).ok());
  // Shutdown waits for running handlers. It can return because the client has ended its calls by
  // now, which lets each GetLogs handler leave its loop.
  server->Shutdown();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::rkt
