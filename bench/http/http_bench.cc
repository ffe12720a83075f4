// Small GETs over kept-alive loopback connections: requests/s and p99, with
// 1 and 64 client threads sharing one Client. The same loop runs against
// nginx serving a small static file when /usr/sbin/nginx exists, so both
// servers are measured through the same client.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/http.h"

namespace {

namespace http = unicorv::base::http;
namespace bh = http::bh;
constexpr char kBody[] = "hello, world\n";

struct OwnServer {
  OwnServer() {
    mux.Handle("/small", [](http::ServerRequest&, http::ResponseWriter& w) {
      http::Response res{bh::status::ok, 11};
      res.set(bh::field::content_type, "text/plain");
      res.body() = kBody;
      (void)w.Send(std::move(res));
    });
    lfd = *http::Listen("127.0.0.1:0");
    url = "http://" + http::LocalAddress(lfd) + "/small";
    server = std::move(http::Server::New(mux.AsHandler())).value();
    thread = std::thread([this] { (void)server->Serve(lfd); });
  }
  ~OwnServer() {
    server->Shutdown();
    thread.join();
    ::close(lfd);
  }
  http::Mux mux;
  int lfd;
  std::string url;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

// nginx with its own prefix in a temporary folder, serving one small file.
struct Nginx {
  Nginx() {
    if (!std::filesystem::exists("/usr/sbin/nginx")) return;
    dir = std::filesystem::temp_directory_path() / ("http-bench-nginx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "www");
    std::ofstream(dir / "www" / "small") << kBody;
    int probe = *http::Listen("127.0.0.1:0");
    std::string addr = http::LocalAddress(probe);
    ::close(probe);
    std::ofstream(dir / "nginx.conf")
        << "worker_processes auto;\n"
        << "error_log " << (dir / "error.log").string() << ";\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
        << "  client_body_temp_path " << dir.string() << "/tmp;\n"
        << "  server {\n    listen " << addr << ";\n    root " << (dir / "www").string() << ";\n  }\n}\n";
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), "-g",
              "daemon off;", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    url = "http://" + addr + "/small";
    http::Client probe_client;
    for (int i = 0; i < 200; ++i) {  // up to about 2 s for nginx to listen
      auto res = probe_client.Do(url, http::Request{bh::verb::get, "/", 11});
      if (res.ok() && res->result_int() == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    url.clear();
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  pid_t pid = -1;
  std::string url;
};

http::Client& SharedClient() {
  static http::Client* c = [] {
    http::ClientOptions o;
    o.max_idle_per_host = 128;
    return new http::Client(o);
  }();
  return *c;
}

void RunGets(benchmark::State& state, const std::string& url) {
  if (url.empty()) {
    state.SkipWithError("server not available");
    return;
  }
  http::Client& client = SharedClient();
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto res = client.Do(url, http::Request{bh::verb::get, "/", 11});
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!res.ok() || res->result_int() != 200) {
      state.SkipWithError(res.ok() ? "unexpected status" : res.status().ToString().c_str());
      break;
    }
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

void BM_KeepAliveGet(benchmark::State& state) {
  static OwnServer server;
  RunGets(state, server.url);
}
BENCHMARK(BM_KeepAliveGet)->Threads(1)->Threads(64)->UseRealTime();

void BM_NginxKeepAliveGet(benchmark::State& state) {
  static Nginx nginx;
  RunGets(state, nginx.url);
}
BENCHMARK(BM_NginxKeepAliveGet)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
