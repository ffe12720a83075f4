// GETs of a fixed 2 KiB body from a loopback server over kept-alive HTTP/1.1
// connections: through the REST client (request building, throttle check,
// the transport wrappers, result), beside the same requests from a bare
// base::http::Client and, when it is installed, from libcurl.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>

#include "base/file.h"
#include "base/http/http.h"
#include "base/tls/cert.h"
#include "client/discovery/discovery_client.h"
#include "client/rest/request.h"
#include "client/util/flowcontrol/throttle.h"

#ifdef UNICORV_BENCH_CURL
#include <curl/curl.h>
#endif

namespace {

namespace http = unicorv::base::http;
namespace rest = unicorv::client::rest;
namespace bh = http::bh;

// Each benchmark hands Measure a callable that does one GET and tells whether the reply was right;
// Measure times the calls and derives percentiles and a request rate. The plain HTTP benchmarks
// share one server made on first use, while the TLS benchmark makes two, one for each protocol
// setting, each with its own certificate. Servers and pooled clients are statics that last until
// the process ends, so threads and later runs share them. A server's socket listens before its
// serving thread starts, so its address is known once the constructor returns.
struct OwnServer {
  OwnServer() {
    std::string body(2048, 'x');
    lfd = *http::Listen("127.0.0.1:0");
    host = "http://" + http::LocalAddress(lfd);
    server = std::move(http::Server::New([body](http::ServerRequest&, http::ResponseWriter& w) {
                         http::Response res{bh::status::ok, 11};
                         res.set(bh::field::content_type, "application/json");
                         res.body() = body;
                         (void)w.Send(std::move(res));
                       })).value();
    thread = std::thread([this] { (void)server->Serve(lfd); });
  }
  ~OwnServer() {
    (void)server->Stop();
    thread.join();
    ::close(lfd);
  }
  int lfd;
  std::string host;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

OwnServer& Server() {
  // Several benchmark threads may arrive here together; a local static is initialised once while
  // the others wait. The object is never deleted, so nothing is torn down at exit.
  static OwnServer* s = new OwnServer;
  return *s;
}

// Runs `get` once per iteration; records each call's latency.
template <typename Get>
void Measure(benchmark::State& state, Get get) {
  std::vector<double> us;
  // Room for 65536 samples, so shorter runs never grow the vector. Growth would not enter a
  // sample, as the clock is read before the push, but it would lower the request rate.
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = get();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // A ranged loop over the state does not end by itself after SkipWithError, so the break is
    // needed.
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    // Every thread sorts its own samples, and kAvgThreads averages the results, so the printed
    // figures are means of per-thread percentiles and not percentiles of all calls. With 1000
    // samples they are us[500] and us[990]; both indexes stay below the size for any run that is
    // not empty.
    state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
  // The threads' counts are added before the division by time, so this is the rate of all threads
  // together.
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

void BM_BareClient(benchmark::State& state) {
  // One client serves all threads. Its limit of 128 idle connections is above the 16 threads
  // registered below, so each thread's connection can return to the pool.
  static http::Client* c = new http::Client(http::ClientOptions{.max_idle_per_host = 128});
  std::string url = Server().host + "/api/v1/namespaces/default/pods/a";
  Measure(state, [&] {
    auto res = c->Do(url, http::Request{bh::verb::get, "/", 11});
    // Status and length are both checked, so a short error reply cannot pass for a fast answer.
    return res.ok() && res->result_int() == 200 && res->body().size() == 2048;
  });
}

void BM_RestClient(benchmark::State& state) {
  // The lambda runs once. The shared pointer it returns keeps the REST client alive after the
  // temporary discovery client is gone.
  static std::shared_ptr<rest::RESTClient> c = [] {
    rest::Config config;
    config.Host = Server().host;
    config.RateLimiter = std::make_shared<unicorv::client::util::flowcontrol::FakeAlwaysRateLimiter>();
    return (*unicorv::client::discovery::NewDiscoveryClientForConfig(config))->RESTClient();
  }();
  Measure(state, [&] {
    auto [body, err] = c->Get().AbsPath({"/api/v1/namespaces/default/pods/a"}).DoRaw();
    return !err && body.size() == 2048;
  });
}

// The same answers over TLS, offering HTTP/2 by ALPN or not, with a
// throw-away certificate for 127.0.0.1.
struct TlsServer {
  explicit TlsServer(bool h2) {
    namespace tls = unicorv::base::tls;
    // The process id keeps simultaneous runs apart, and the suffix keeps apart the two servers of
    // one run: process 4711 gives rest-bench-4711-h1 and rest-bench-4711-h2.
    dir = std::filesystem::temp_directory_path() / ("rest-bench-" + std::to_string(::getpid()) + (h2 ? "-h2" : "-h1"));
    std::filesystem::create_directories(dir);
    auto key = std::move(tls::NewECKey("prime256v1")).value();
    tls::CertRequest req;
    req.common_name = "127.0.0.1";
    // Clients connect by address, so the address has to be listed here for the certificate to
    // match the host.
    req.ips = {"127.0.0.1"};
    auto cert = std::move(tls::MakeCert(req, key.get())).value();
    (void)unicorv::base::WriteFileAtomic((dir / "cert.pem").string(), *tls::CertPEM(cert.get()), 0644);
    (void)unicorv::base::WriteFileAtomic((dir / "key.pem").string(), *tls::KeyPEM(key.get()), 0600);
    http::ServerOptions o;
    // The options carry only paths, so both files must be written before the server is made.
    o.tls = http::TlsFiles{.cert_file = (dir / "cert.pem").string(), .key_file = (dir / "key.pem").string()};
    o.http2 = h2;
    std::string body(2048, 'x');
    lfd = *http::Listen("127.0.0.1:0");
    host = "https://" + http::LocalAddress(lfd);
    server = std::move(http::Server::New(
                           [body](http::ServerRequest&, http::ResponseWriter& w) {
                             http::Response res{bh::status::ok, 11};
                             res.set(bh::field::content_type, "application/json");
                             res.body() = body;
                             (void)w.Send(std::move(res));
                           },
                           o))
                 .value();
    thread = std::thread([this] { (void)server->Serve(lfd); });
  }
  ~TlsServer() {
    (void)server->Stop();
    thread.join();
    ::close(lfd);
    std::filesystem::remove_all(dir);
  }
  std::shared_ptr<rest::RESTClient> Client() {
    rest::Config config;
    config.Host = host;
    // The client is given the very certificate the server presents as its authority, so no
    // separate one has to be created.
    config.CAFile = (dir / "cert.pem").string();
    config.RateLimiter = std::make_shared<unicorv::client::util::flowcontrol::FakeAlwaysRateLimiter>();
    return (*unicorv::client::discovery::NewDiscoveryClientForConfig(config))->RESTClient();
  }
  std::filesystem::path dir;
  int lfd;
  std::string host;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

// 100 concurrent streams on one HTTP/2 connection, beside HTTP/1.1 over TLS
// with a pool of connections, both through the REST client.
void BM_RestClientTLS(benchmark::State& state) {
  // Statics are initialised in the order written, and each client needs its server's host and
  // certificate file, so the servers come first. All four are ready before Measure starts,
  // whichever argument runs first.
  static TlsServer* h1 = new TlsServer(false);
  static TlsServer* h2 = new TlsServer(true);
  static std::shared_ptr<rest::RESTClient> c1 = h1->Client();
  static std::shared_ptr<rest::RESTClient> c2 = h2->Client();
  // Argument 2 selects HTTP/2, and any other value selects HTTP/1.1. The reference avoids a change
  // of the shared pointer's count by up to 100 threads.
  const auto& c = state.range(0) == 2 ? c2 : c1;
  Measure(state, [&] {
    auto [body, err] = c->Get().AbsPath({"/api/v1/namespaces/default/pods/a"}).DoRaw();
    return !err && body.size() == 2048;
  });
  state.SetLabel(state.range(0) == 2 ? "h2" : "http/1.1");
}
BENCHMARK(BM_RestClientTLS)->Arg(1)->Arg(2)->Threads(1)->Threads(100)->UseRealTime();

#ifdef UNICORV_BENCH_CURL
// libcurl passes the body in pieces without a closing null, so each is appended by its length. A
// return value other than size * n would make libcurl abort the transfer with a write error.
size_t Sink(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

void BM_Libcurl(benchmark::State& state) {
  // One easy handle per thread keeps its connection alive, as a pooled client does.
  CURL* h = curl_easy_init();
  std::string url = Server().host + "/api/v1/namespaces/default/pods/a";
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Signals belong to the whole process, so libcurl is told not to use them while 16 threads run.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Measure(state, [&] {
    // Sink appends, so without this clear the second reply would bring the size to 4096 and fail
    // the check.
    body.clear();
    long code = 0;
    return curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
           code == 200 && body.size() == 2048;
  });
  curl_easy_cleanup(h);
}
BENCHMARK(BM_Libcurl)->Threads(1)->Threads(16)->UseRealTime();
#endif

BENCHMARK(BM_BareClient)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RestClient)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
#ifdef UNICORV_BENCH_CURL
  // Global setup is done while there is still one thread; otherwise the first curl_easy_init calls
  // would do it, perhaps from 16 threads at once.
  curl_global_init(CURL_GLOBAL_DEFAULT);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
