// Exec and port forwarding through the runtime's one-use streaming URLs
// (the agent's "/cri/" path, over SPDY from the project's client) on the
// node test bed's engine, beside the engine's own exec and a direct TCP
// copy over loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/http/test_util.h"
#include "base/testing/nodebed/bed.h"
#include "base/testing/temp_dir.h"
#include "machinery/util/httpstream/spdy/test_util.h"
#include "pkg/corvlet/server/streaming/test_peer.h"
#include "pkg/corvlet/devedaruza/docker_service.h"
#include "pkg/corvlet/devedaruza/security.h"

namespace ds = unicorv::pkg::corvlet::devedaruza;
namespace nb = unicorv::base::testing::nodebed;
namespace rt = ::runtime;
namespace libdocker = ds::libdocker;
namespace httpstream = unicorv::machinery::util::httpstream;
namespace spdy = unicorv::machinery::util::httpstream::spdy;
namespace http = unicorv::base::http;

namespace {

constexpr size_t kForwardBytes = 100 << 20;
constexpr size_t kChunk = 64 << 10;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The pod's discarding listeners, one connection each before they listen
// again: `cat` reading with its small buffer on 9000, `dd` reading up to
// 1 MiB at a time on 9001.
constexpr int kCatPort = 9000;
constexpr int kDdPort = 9001;

// One runtime with its streaming server behind a loopback HTTP server, a
// pod with a sleeper and the discarding listeners.
struct World {
  nb::Engine* engine = nullptr;
  unicorv::base::testing::TempDir dir{"streams-bench"};
  std::shared_ptr<libdocker::Interface> client;
  std::unique_ptr<ds::DockerService> service;
  std::unique_ptr<http::testing::TestServer> front;
  std::string sandbox, sleeper, netns;

  ~World() {
    if (!sandbox.empty()) {
      (void)service->StopPodSandbox({}, sandbox);
      (void)service->RemovePodSandbox({}, sandbox);
    }
  }

  static World& Get() {
    static std::unique_ptr<World> w = [] {
      auto w = std::make_unique<World>();
      auto e = nb::SharedEngine();
      if (!e.ok()) Die("engine: " + e.status().ToString());
      w->engine = *e;
      w->client = *libdocker::ConnectToDocker(w->engine->endpoint(), std::chrono::seconds(60), std::chrono::seconds(60));
      ds::DockerServiceOptions o;
      o.root_directory = w->dir.File("root");
      o.pod_sandbox_image = w->engine->info().pause_image;
      o.network_plugin = ds::NewNoopNetworkPlugin("cni");
      o.cgroup_driver = "";
      o.manage_engine_processes = false;
      o.streaming = unicorv::pkg::corvlet::server::streaming::DefaultStreamingConfig();
      o.streaming->BaseURL = "/cri/";
      w->service = std::move(ds::DockerService::New(w->client, o)).value();
      ds::DockerService* s = w->service.get();
      w->front = std::make_unique<http::testing::TestServer>(
          [s](http::ServerRequest& r, http::ResponseWriter& rw) { s->ServeHTTP(r, rw); });
      rt::PodSandboxConfig sb;
      sb.mutable_metadata()->set_name("streams");
      sb.mutable_metadata()->set_namespace_("default");
      sb.mutable_metadata()->set_uid("streams-bench");
      auto sid = w->service->RunPodSandbox({}, &sb);
      if (!sid.ok()) Die("sandbox: " + sid.status().ToString());
      w->sandbox = *sid;
      for (auto [name, cmd] : std::vector<std::pair<std::string, std::vector<std::string>>>{
               {"sleeper", {"sleep", "3600"}},
               {"sink", {"sh", "-c", "while true; do nc -l -p 9000 -e sh -c 'cat > /dev/null'; done"}},
               {"ddsink",
                {"sh", "-c", "while true; do nc -l -p 9001 -e dd bs=1048576 of=/dev/null 2>/dev/null; done"}}}) {
        rt::ContainerConfig c;
        c.mutable_metadata()->set_name(name);
        c.mutable_image()->set_image(w->engine->info().busybox_image);
        for (auto& a : cmd) c.add_command(a);
        c.mutable_linux();
        auto id = w->service->CreateContainer({}, *sid, &c, &sb);
        if (!id.ok()) Die("container " + name + ": " + id.status().ToString());
        if (auto st = w->service->StartContainer({}, *id); !st.ok()) Die("container " + name + ": " + st.ToString());
        if (name == "sleeper") w->sleeper = *id;
      }
      auto sb_details = w->client->InspectContainer({}, *sid);
      if (!sb_details.ok()) Die("inspect sandbox");
      w->netns = *ds::GetNetworkNamespace(*sb_details);
      return w;
    }();
    return *w;
  }

  // Waits until the pod's namespace has a listening socket on `port` (its
  // TCP table read, no connection made).
  void WaitListening(int port) const {
    const std::string proc = netns.substr(0, netns.size() - std::string("ns/net").size());
    char want[16];
    std::snprintf(want, sizeof(want), ":%04X ", port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::ifstream in(proc + table);
        for (std::string line; std::getline(in, line);) {
          // "sl local_address rem_address st ...": state 0A is LISTEN.
          std::istringstream f(line);
          std::string sl, local, remote, st;
          f >> sl >> local >> remote >> st;
          if (local.ends_with(std::string_view(want, 5)) && st == "0A") return;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) Die("the pod's listener on " + std::to_string(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A connection from inside the pod's network namespace to its listener on
  // `port`.
  int ConnectInPod(int port) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    WaitListening(port);
    auto c = ds::SocketInNetns(netns);
    if (!c.ok()) Die("socket in the pod: " + c.status().ToString());
    if (::connect(*c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) Die("connect in the pod");
    return *c;
  }

  std::unique_ptr<httpstream::Connection> Dial(const std::string& url, const std::string& version) {
    auto up = spdy::testing::UpgradeTo(front->Url(url), {version});
    if (!up.ok() || !up->conn) Die("upgrade of " + url);
    return std::move(up->conn);
  }
};

std::shared_ptr<httpstream::Stream> Open(httpstream::Connection& c, const std::string& type,
                                         const std::string& port = "") {
  auto s = unicorv::pkg::corvlet::server::streaming::testing::OpenStream(c, type, port);
  if (!s) Die("stream " + type + " refused");
  return s;
}

std::string ReadAll(httpstream::Stream& s) { return unicorv::pkg::corvlet::server::streaming::testing::ReadToEnd(s); }

// "echo hi": the URL asked for, the upgrade, the streams, the output and
// the exit status read.
void BM_ExecEchoHiThroughStreamingUrl(benchmark::State& state) {
  World& w = World::Get();
  for (auto _ : state) {
    rt::ExecRequest req;
    req.set_container_id(w.sleeper);
    req.add_cmd("echo");
    req.add_cmd("hi");
    auto url = w.service->Exec({}, req);
    if (!url.ok()) Die("exec: " + url.status().ToString());
    auto conn = w.Dial(url->url(), httpstream::kStreamProtocolV4Name);
    auto error = Open(*conn, "error");
    auto out = Open(*conn, "stdout");
    auto err = Open(*conn, "stderr");
    if (ReadAll(*out) != "hi\n") Die("no hi");
    if (ReadAll(*error).find("Success") == std::string::npos) Die("no success");
    (void)conn->Close();
  }
}
BENCHMARK(BM_ExecEchoHiThroughStreamingUrl)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// The engine's own exec: create, start with the attached stream, and the
// exit code read, as the shim does beneath the stream.
void BM_ExecEchoHiEngineDirect(benchmark::State& state) {
  World& w = World::Get();
  struct Sink : libdocker::ByteSink {
    std::string data;
    unicorv::base::Status Write(std::string_view d) override {
      data.append(d);
      return unicorv::base::OkStatus();
    }
  };
  for (auto _ : state) {
    libdocker::EngineExecConfig ec;
    ec.Cmd = {"echo", "hi"};
    ec.AttachStdout = ec.AttachStderr = true;
    auto exec = w.client->CreateExec({}, w.sleeper, ec);
    if (!exec.ok()) Die("create exec");
    Sink out, err;
    libdocker::StreamOptions so;
    so.OutputStream = &out;
    so.ErrorStream = &err;
    if (!w.client->StartExec({}, exec->Id, {false, false}, so).ok() || out.data != "hi\n") Die("start exec");
    auto d = w.client->InspectExec({}, exec->Id);
    if (!d.ok() || d->Running || d->ExitCode != 0) Die("inspect exec");
  }
}
BENCHMARK(BM_ExecEchoHiEngineDirect)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// Sends 100 MB on a connected socket, ends its side and waits for the
// peer's close: everything arrived.
void SendAllAndWaitForClose(int c, const std::string& chunk) {
  for (size_t sent = 0; sent < kForwardBytes;) {
    ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) Die("send");
    sent += static_cast<size_t>(n);
  }
  ::shutdown(c, SHUT_WR);
  char b;
  (void)::read(c, &b, 1);
  ::close(c);
}

// 100 MB up a forwarded connection to a discarding listener of the pod,
// until the pod's side has read it all and closed.
void BM_PortForward100MB(benchmark::State& state) {
  World& w = World::Get();
  rt::PortForwardRequest req;
  req.set_pod_sandbox_id(w.sandbox);
  std::string chunk(kChunk, 'x');
  const std::string port = std::to_string(state.range(0));
  for (auto _ : state) {
    // The listener takes one connection, then listens again.
    state.PauseTiming();
    w.WaitListening(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    auto url = w.service->PortForward({}, req);
    if (!url.ok()) Die("port forward: " + url.status().ToString());
    auto conn = w.Dial(url->url(), "portforward.cvz.internal");
    auto error = Open(*conn, "error", port);
    auto data = Open(*conn, "data", port);
    for (size_t sent = 0; sent < kForwardBytes; sent += kChunk) {
      if (!data->Write(chunk).ok()) Die("forwarded write");
    }
    (void)data->Close();
    (void)ReadAll(*data);
    std::string e = ReadAll(*error);
    if (!e.empty()) Die("forward: " + e);
    (void)conn->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kForwardBytes));
}
BENCHMARK(BM_PortForward100MB)->Arg(kCatPort)->Arg(kDdPort)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The pod's listener alone: 100 MB from a socket opened in the pod's
// network namespace, as the forwarder's own connection is.
void BM_PodListenerDirect100MB(benchmark::State& state) {
  World& w = World::Get();
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    int c = w.ConnectInPod(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    SendAllAndWaitForClose(c, chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kForwardBytes));
}
BENCHMARK(BM_PodListenerDirect100MB)->Arg(kCatPort)->Arg(kDdPort)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same 100 MB over a loopback TCP connection to a discarding reader.
void BM_DirectTcp100MB(benchmark::State& state) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(l, 4) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Die("listen");
  }
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    std::thread reader([l] {
      int c = ::accept(l, nullptr, nullptr);
      char buf[64 << 10];
      while (::read(c, buf, sizeof(buf)) > 0) {
      }
      ::close(c);
    });
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) Die("connect");
    SendAllAndWaitForClose(c, chunk);
    reader.join();
  }
  ::close(l);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kForwardBytes));
}
BENCHMARK(BM_DirectTcp100MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
