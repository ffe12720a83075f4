// Puts through the server's request path on a real disk, with 1, 16 and 256
// concurrent proposers, beside a bare write+fdatasync loop on the same disk.
// Many proposals share one log sync, so the rate should grow with the
// number of proposers while one proposer pays about one sync per put.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hoard/hoardserver/server.h"

namespace unicorv::hoard::hoardserver {
// Both benchmarks report items per second, so a put through the server can be set beside one
// pwrite plus fdatasync. The put benchmark starts a single server on first use and shares it among
// its threads and thread counts, so later runs work on a store that already holds earlier keys.
// These two globals carry the server and its directory out to main, which tears them down after
// the benchmarks have run.
std::string server_dir;
HoardServer* server = nullptr;
namespace {

std::string BenchDir(const char* name) {
  const char* base = std::getenv("UNICORV_BENCH_DIR");
  std::string t = std::string(base ? base : "/var/tmp") + "/" + name + "-XXXXXX";
  // mkdtemp replaces the six X's in place, which is why the template is a mutable string. Removing
  // the directory is left to the caller.
  if (mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

HoardServer* Server() {
  // The static is initialised once even when 256 threads arrive together; the others wait here
  // until the server is ready.
  static HoardServer* s = [] {
    ServerConfig c;
    server_dir = BenchDir("hoardserver-bench");
    c.data_dir = server_dir;
    c.peer_urls = {"http://localhost:2380"};
    c.client_urls = {"http://localhost:2379"};
    c.initial_peer_urls_map = {{"default", {"http://localhost:2380"}}};
    c.initial_cluster_token = "hoard-cluster";
    c.quota_backend_bytes = -1;
    auto r = HoardServer::New(c);
    if (!r.ok()) std::abort();
    HoardServer* srv = r->release();
    (void)srv->Start();
    if (!srv->ReadyNotify().WaitFor(std::chrono::seconds(60))) std::abort();
    server = srv;
    return srv;
  }();
  return s;
}

std::atomic<uint64_t> next_key{0};

void BM_Put(benchmark::State& state) {
  HoardServer* s = Server();
  pb::PutRequest p;
  p.set_value(std::string(256, 'v'));
  for (auto _ : state) {
    // The counter is shared by all threads and wraps at 100,000 keys: 100,003 gives key/3, an
    // overwrite of an earlier put.
    p.set_key("key/" + std::to_string(next_key.fetch_add(1) % 100000));
    auto r = s->Put(Context::WithTimeout(std::chrono::seconds(30)), p);
    if (!r.ok()) state.SkipWithError(r.status().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Put)->Threads(1)->Threads(16)->Threads(256)->UseRealTime()->MinTime(2.0);

void BM_Fdatasync(benchmark::State& state) {
  std::string dir = BenchDir("fdatasync-bench");
  std::string path = dir + "/f";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  std::string page(4096, 'x');
  off_t off = 0;
  for (auto _ : state) {
    if (pwrite(fd, page.data(), page.size(), off) != static_cast<ssize_t>(page.size())) std::abort();
    // Moving the offset makes each write extend the file, so each sync has a new file size to save
    // as well as the data.
    off += page.size();
    if (fdatasync(fd) != 0) std::abort();
  }
  close(fd);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fdatasync)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace unicorv::hoard::hoardserver

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using unicorv::hoard::hoardserver::server;
  using unicorv::hoard::hoardserver::server_dir;
  // Stays null when a filter leaves out the put benchmark. The server goes before its directory,
  // which it has open until then.
  if (server != nullptr) {
    delete server;  // stops it
    std::filesystem::remove_all(server_dir);
  }
  return 0;
}
