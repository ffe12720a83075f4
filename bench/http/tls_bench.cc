// GETs of a small body per second over TLS with keep-alive, at 1, 64 and 400
// connections: HTTP/2 driven by h2load, HTTP/1.1 by wrk, against our server
// and, beside it, nginx serving the same bytes over TLS on loopback. The load
// generators and nginx are run when installed (bench/http/tls_bench.sh
// installs them); a missing one skips its figures.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/http/http.h"
#include "base/tls/cert.h"
#include "base/tls/files.h"
#include "base/tls/pem.h"

namespace {

namespace http = unicorv::base::http;
namespace tls = unicorv::base::tls;
namespace bh = http::bh;
// One process-wide fixture makes a certificate, starts the TLS server and, where possible, an
// nginx using the same certificate files. Run then has an external load generator drive each of
// them in turn through the shell. The figures come from the text the generator prints, not from
// the benchmark library's own timing. Both benchmarks share this path and differ only in the
// generator function and tool name they pass.
constexpr char kBody[] = "hello, world\n";

// Standard error is merged into the returned text and the exit status is dropped, so callers judge
// success by the text alone. A failed popen gives an empty string.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool Installed(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A port nobody listens on yet.
int FreePort() {
  int fd = *http::Listen("127.0.0.1:0");
  std::string addr = http::LocalAddress(fd);
  ::close(fd);
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

struct Fixture {
  Fixture() {
    // The process id keeps the directories of runs going on at the same time apart.
    dir = std::filesystem::temp_directory_path() / ("tls-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto key = tls::NewECKey("P-256");
    tls::CertRequest req;
    req.common_name = "localhost";
    // The URLs use the loopback address and not a name, so the certificate has to carry it as an
    // IP entry.
    req.ips = {"127.0.0.1"};
    req.dns_names = {"localhost"};
    auto cert = tls::MakeCert(req, key->get());
    cert_file = (dir / "server.crt").string();
    key_file = (dir / "server.key").string();
    (void)tls::WriteKeyAndCert(key_file, key->get(), tls::KeyForm::kPKCS8, cert_file, cert->get());

    http::ServerOptions o;
    // The server gets paths, not contents, so both files have to be written before this point.
    o.tls = http::TlsFiles{.cert_file = cert_file, .key_file = key_file};
    o.http2 = true;
    o.http2_max_concurrent_streams = 1000;
    server = std::move(http::Server::New(
                           [](http::ServerRequest&, http::ResponseWriter& w) {
                             http::Response res{bh::status::ok, 11};
                             res.set(bh::field::content_type, "text/plain");
                             res.body() = kBody;
                             (void)w.Send(std::move(res));
                           },
                           o))
                 .value();
    lfd = *http::Listen("127.0.0.1:0");
    ours = "https://" + http::LocalAddress(lfd) + "/";
    thread = std::thread([this] { (void)server->Serve(lfd); });

    if (Installed("nginx")) {
      int port = FreePort();
      std::ofstream conf(dir / "nginx.conf");
      // The high keepalive_requests keeps nginx from closing connections in the middle of a run,
      // and the temp paths keep its scratch files inside the fixture's directory. The doubled
      // backslash reaches the config as \n, which nginx turns into the newline that ends kBody.
      conf << "worker_processes auto;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
           << (dir / "error.log").string() << ";\nevents { worker_connections 4096; }\nhttp {\n"
           << "  access_log off;\n  keepalive_requests 100000000;\n"
           << "  client_body_temp_path " << dir.string() << ";\n  proxy_temp_path " << dir.string() << ";\n"
           << "  fastcgi_temp_path " << dir.string() << ";\n  uwsgi_temp_path " << dir.string() << ";\n"
           << "  scgi_temp_path " << dir.string() << ";\n"
           << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n    ssl_certificate " << cert_file
           << ";\n    ssl_certificate_key " << key_file << ";\n"
           << "    location / { default_type text/plain; return 200 \"hello, world\\n\"; }\n  }\n}\n";
      // Flushes the config to disk before nginx reads it.
      conf.close();
      if (std::system(("nginx -c " + (dir / "nginx.conf").string() + " -p " + dir.string()).c_str()) == 0) {
        // Set only when nginx started, so an empty URL means no comparison, both in Run and in the
        // destructor. The wait below sleeps at most 100 times 20 ms, two seconds plus the time
        // curl takes.
        nginx = "https://127.0.0.1:" + std::to_string(port) + "/";
        // Started in the background: wait until it answers.
        for (int i = 0; i < 100 && Shell("curl -sk " + nginx) != kBody; ++i) usleep(20000);
      }
    }
  }
  ~Fixture() {
    if (!nginx.empty()) {
      // nginx puts itself in the background, so its process id is known only from the pid file.
      // SIGQUIT asks it for a graceful shutdown.
      auto pid = unicorv::base::ReadFile((dir / "nginx.pid").string());
      if (pid.ok()) ::kill(std::stoi(*pid), SIGQUIT);
    }
    (void)server->Stop();
    thread.join();
    ::close(lfd);
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::string cert_file, key_file, ours, nginx;
  std::unique_ptr<http::Server> server;
  int lfd;
  std::thread thread;
};

Fixture& Get() {
  // Built by the first benchmark that finds its tool and destroyed at process exit, which is when
  // nginx is stopped and the directory removed.
  static Fixture f;
  return f;
}

// Requests per second one generator run reports (0 when it failed).
double H2load(const std::string& url, int conns) {
  // The thread count is capped at 8 and never exceeds the connections: 1 connection gets 1 thread,
  // 64 get 8. With -m 1 each connection has one request in flight, as in an HTTP/1.1 run without
  // pipelining.
  std::string out = Shell("h2load -D 3 -c " + std::to_string(conns) + " -t " + std::to_string(std::min(conns, 8)) +
                          " -m 1 " + url);
  std::smatch m;
  // A line such as "finished in 3.00s, 41234.50 req/s" gives 41234.5.
  if (std::regex_search(out, m, std::regex(R"(finished in [^,]+, ([0-9.]+) req/s)"))) return std::stod(m[1]);
  return 0;
}

double Wrk(const std::string& url, int conns) {
  std::string out = Shell("wrk -d 3s -c " + std::to_string(conns) + " -t " + std::to_string(std::min(conns, 8)) + " " +
                          url);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  return 0;
}

void Run(benchmark::State& state, double (*gen)(const std::string&, int), const char* tool) {
  // Checked before Get, so a missing generator costs no certificate, server or nginx start.
  if (!Installed(tool)) {
    state.SkipWithError((std::string(tool) + " is not installed (bench/http/tls_bench.sh installs it)").c_str());
    return;
  }
  Fixture& f = Get();
  int conns = static_cast<int>(state.range(0));
  double ours = 0, nginx = 0;
  for (auto _ : state) {
    ours = gen(f.ours, conns);
    if (!f.nginx.empty()) nginx = gen(f.nginx, conns);
  }
  state.counters["req/s"] = ours;
  // Zero covers both an nginx that never started and a generator run that failed, and keeps the
  // division defined. 30,000 against 40,000 requests per second gives a ratio of 0.75.
  if (nginx > 0) {
    state.counters["nginx_req/s"] = nginx;
    state.counters["vs_nginx"] = ours / nginx;
  }
}

void BM_TlsH2(benchmark::State& state) { Run(state, H2load, "h2load"); }
void BM_TlsHttp1(benchmark::State& state) { Run(state, Wrk, "wrk"); }

// One iteration is enough because each generator run already lasts three seconds; a benchmark
// takes about six when nginx is measured too.
BENCHMARK(BM_TlsH2)->Arg(1)->Arg(64)->Arg(400)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TlsHttp1)->Arg(1)->Arg(64)->Arg(400)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
