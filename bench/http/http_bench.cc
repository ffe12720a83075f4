// Small GETs over kept-alive loopback connections: requests/s and p99, with
// 1 and 64 client threads sharing one Client.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/http/http.h"

namespace {

namespace http = unicorv::base::http;
namespace bh = http::bh;
// Times whole GETs from the calling side against one loopback server that is started on first use.
// Each benchmark thread keeps its own latency samples and sorts them after the loop. The reported
// p50 and p99 are therefore the mean of the per-thread percentiles, not percentiles over all
// requests together.
constexpr char kBody[] = "hello, world\n";

struct OwnServer {
  OwnServer() {
    mux.Handle("/small", [](http::ServerRequest&, http::ResponseWriter& w) {
      http::Response res{bh::status::ok, 11};
      res.set(bh::field::content_type, "text/plain");
      res.body() = kBody;
      (void)w.Send(std::move(res));
    });
    // Port 0 lets the kernel pick a free port, so the URL can be built only after this call.
    lfd = *http::Listen("127.0.0.1:0");
    url = "http://" + http::LocalAddress(lfd) + "/small";
    server = std::move(http::Server::New(mux.AsHandler())).value();
    thread = std::thread([this] { (void)server->Serve(lfd); });
  }
  ~OwnServer() {
    (void)server->Stop();
    // Stop has to come first, because the join waits for Serve to return. The descriptor is closed
    // last, when Serve no longer uses it.
    thread.join();
    ::close(lfd);
  }
  http::Mux mux;
  int lfd;
  std::string url;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

http::Client& SharedClient() {
  static http::Client* c = [] {
    http::ClientOptions o;
    // More than the 64 threads of the largest run, so each thread's connection can stay open
    // between requests.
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
    // With 200 samples this takes index 198, and the median index 100; a single sample gives index
    // 0 for both.
    state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

void BM_KeepAliveGet(benchmark::State& state) {
  static OwnServer server;
  RunGets(state, server.url);
}
BENCHMARK(BM_KeepAliveGet)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
