// The v2 keys endpoint over a running one-member store server: local reads,
// quorum reads and writes through the log, each through the whole handler
// (routing, parsing, access check, the request path, JSON answer), and a
// local read over a loopback connection.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/http/http.h"
#include "hoard/hoardserver/api/v2http/http.h"
#include "hoard/hoardserver/server.h"

namespace {

using namespace unicorv;
namespace http = base::http;
namespace fs = std::filesystem;

struct World {
  World() {
    // mkdtemp rewrites the X characters in the string's own buffer, so dir ends up holding the
    // real path.
    dir = (fs::temp_directory_path() / "v2api-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) abort();
    hoard::hoardserver::ServerConfig c;
    c.name = "default";
    c.data_dir = dir;
    c.peer_urls = {"http://localhost:2380"};
    c.client_urls = {"http://localhost:2379"};
    // The only entry repeats the member's own name and peer URL, which makes it a cluster of one,
    // able to commit without waiting for others.
    c.initial_peer_urls_map = {{"default", {"http://localhost:2380"}}};
    c.initial_cluster_token = "hoard-cluster";
    server = std::move(*hoard::hoardserver::HoardServer::New(c));
    (void)server->Start();
    // Blocks until the server is ready, so the write below and the benchmarks don't reach it while
    // it is still starting.
    server->ReadyNotify().Wait();
    handler = hoard::hoardserver::api::v2http::NewClientHandler(*server, std::chrono::seconds(7));
    // Puts the key in place for the GET benchmarks, and makes each write in BM_KeysPut an update,
    // which answers 200 where a creation would answer 201.
    Serve("PUT", "/v2/keys/bench?value=hello");
  }
  ~World() {
    (void)server->Stop();
    fs::remove_all(dir);
  }
  // Calls the handler in the caller's thread with a recorder in place of a connection, so no
  // socket is involved. Only the status comes back; the body is dropped.
  int Serve(const std::string& method, const std::string& target) {
    auto r = http::MakeServerRequest(http::Request{http::bh::string_to_verb(method), target, 11});
    http::ResponseRecorder rec;
    handler(*r, rec);
    return rec.status;
  }
  std::string dir;
  std::unique_ptr<hoard::hoardserver::HoardServer> server;
  http::Handler handler;
};

World& W() {
  // Built by the first caller and then shared. Initialising a function static is thread-safe, so
  // parallel benchmark threads that arrive together wait for one World.
  static World* w = new World;
  return *w;
}

void BM_KeysLocalGet(benchmark::State& state) {
  for (auto _ : state) {
    if (W().Serve("GET", "/v2/keys/bench") != 200) state.SkipWithError("GET failed");
  }
}
BENCHMARK(BM_KeysLocalGet);

void BM_KeysQuorumGet(benchmark::State& state) {
  for (auto _ : state) {
    if (W().Serve("GET", "/v2/keys/bench?quorum=true") != 200) state.SkipWithError("QGET failed");
  }
}
// Wall time, because the calling thread mostly waits while the server's threads do the work, which
// its own CPU time would miss.
BENCHMARK(BM_KeysQuorumGet)->UseRealTime();

void BM_KeysPut(benchmark::State& state) {
  for (auto _ : state) {
    if (W().Serve("PUT", "/v2/keys/bench?value=world") != 200) state.SkipWithError("PUT failed");
  }
}
BENCHMARK(BM_KeysPut)->UseRealTime();

// Many writers at once share each log write (group commit).
void BM_KeysPutParallel(benchmark::State& state) {
  // One key per thread, p0 to p15, so the writers don't contend for the same key.
  const std::string key = "/v2/keys/p" + std::to_string(state.thread_index()) + "?value=v";
  for (auto _ : state) {
    // Accepts any 2xx status: a thread's first write creates its key and gets 201, later ones get
    // 200, and both give 2 when divided by 100.
    if (W().Serve("PUT", key) / 100 != 2) state.SkipWithError("PUT failed");
  }
}
BENCHMARK(BM_KeysPutParallel)->Threads(16)->UseRealTime();

void BM_KeysGetOverLoopback(benchmark::State& state) {
  // Wraps the same handler as BM_KeysLocalGet, so the gap between the two figures is the HTTP and
  // loopback cost.
  auto srv = std::move(*http::Server::New(W().handler));
  // Listening starts before the thread does, and the system picks the port, which LocalAddress
  // then reads back for the URL.
  int fd = *http::Listen("127.0.0.1:0");
  std::string url = "http://" + http::LocalAddress(fd) + "/v2/keys/bench";
  std::thread serving([&] { (void)srv->Serve(fd); });
  http::Client client;
  for (auto _ : state) {
    auto res = client.Do(url, http::Request{http::bh::verb::get, "/", 11});
    if (!res.ok() || res->result_int() != 200) state.SkipWithError("GET failed");
  }
  (void)srv->Stop();
  // Joined after Stop, which ends Serve, and before the descriptor is closed, because the thread
  // uses both srv and fd by reference.
  serving.join();
  close(fd);
}
BENCHMARK(BM_KeysGetOverLoopback)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
