// The store as its clients see it: a gRPC client in this process against an
// embedded store served on a loopback port, wired the way the launcher wires
// it, over a data directory on the real disk (/var/tmp, or UNICORV_BENCH_DIR).
//
// UNICORV_BENCH_LISTENER=grpc serves the same services on a listener of
// gRPC's own instead of the store's client port, to tell the store's costs
// from those of the port's connection hand-off; =pollers:N does the same with
// a gRPC server that keeps up to N idle request threads instead of ending
// every thread beyond the default few.
//
// Each load benchmark runs its clients for a fixed time and reports the rate
// and the latency percentiles of one call; BM_Fdatasync is the baseline of
// one small write made durable on the same disk.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "hoard/embed/hoard.h"
#include "hoard/embed/single_member.h"
#include "hoard/embed/v3server_adapter.h"
#include "hoard/hoardserver/api/v3rpc/server.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace {

namespace pb = ::hoardserverpb;
using Clock = std::chrono::steady_clock;

std::string BenchDir(const char* name) {
  const char* base = std::getenv("UNICORV_BENCH_DIR");
  std::string t = std::string(base ? base : "/var/tmp") + "/" + name + "-XXXXXX";
  if (mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// A loopback port free at the moment of asking.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::chrono::milliseconds RunTime() {
  const char* s = std::getenv("UNICORV_BENCH_SECONDS");
  return std::chrono::milliseconds(static_cast<int64_t>((s ? std::atof(s) : 3.0) * 1000));
}

// One embedded store for the whole binary; removed at exit.
struct Store {
  std::string dir;
  std::unique_ptr<unicorv::hoard::embed::V3ServerAdapter> adapter;
  std::unique_ptr<unicorv::hoard::hoardserver::api::v3rpc::Server> rpc;
  std::unique_ptr<unicorv::hoard::hoardserver::api::v3rpc::Server> direct;  // own listener
  std::unique_ptr<grpc::Server> pollers;  // its gRPC server, for =pollers:N
  std::unique_ptr<unicorv::hoard::embed::Hoard> hoard;
  std::string addr;

  Store() {
    dir = BenchDir("hoard-store-bench");
    addr = "127.0.0.1:" + std::to_string(FreePort());
    std::string peer = "http://127.0.0.1:" + std::to_string(FreePort());
    auto cfg = unicorv::hoard::embed::SingleMemberConfig(dir, "http://" + addr, peer);
    unicorv::hoard::embed::Services hooks;
    hooks.RegisterServices = [this](grpc::ServerBuilder& b, unicorv::hoard::hoardserver::HoardServer& s) {
      adapter = std::make_unique<unicorv::hoard::embed::V3ServerAdapter>(&s);
      rpc = std::make_unique<unicorv::hoard::hoardserver::api::v3rpc::Server>(adapter.get());
      rpc->RegisterOn(b);
      (void)rpc->Start();
    };
    auto started = unicorv::hoard::embed::StartHoard(cfg, std::move(hooks));
    if (!started.ok()) {
      std::fprintf(stderr, "store: %s\n", started.status().message().c_str());
      std::abort();
    }
    hoard = std::move(started).value();
    if (!hoard->Server().ReadyNotify().WaitFor(std::chrono::seconds(60))) std::abort();
    const char* listener = std::getenv("UNICORV_BENCH_LISTENER");
    const std::string which = listener ? listener : "";
    if (which == "grpc") {
      direct = std::make_unique<unicorv::hoard::hoardserver::api::v3rpc::Server>(adapter.get());
      direct->ListenOn("127.0.0.1:0");
      if (!direct->Start().ok()) std::abort();
      addr = "127.0.0.1:" + std::to_string(direct->Port());
    } else if (which.rfind("pollers:", 0) == 0) {
      direct = std::make_unique<unicorv::hoard::hoardserver::api::v3rpc::Server>(adapter.get());
      grpc::ServerBuilder b;
      int port = 0;
      b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, std::stoi(which.substr(8)));
      direct->RegisterOn(b);
      (void)direct->Start();
      pollers = b.BuildAndStart();
      if (!pollers || port == 0) std::abort();
      addr = "127.0.0.1:" + std::to_string(port);
    }
    WaitCapable();
  }
  // Calls right after ReadyNotify may still be answered "not capable" while
  // the cluster version is being set; the figures start once they are not.
  void WaitCapable() {
    auto kv = pb::KV::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      pb::RangeRequest req;
      req.set_key("/bench/warmup");
      pb::RangeResponse resp;
      if (kv->Range(&ctx, req, &resp).ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::abort();
  }
  ~Store() {
    if (direct) (void)direct->Stop();
    if (pollers) pollers->Shutdown();
    (void)rpc->Stop();
    (void)hoard->Stop();
    std::filesystem::remove_all(dir);
  }
};

Store& TheStore() {
  static Store s;
  return s;
}

// n client connections to the store.
std::vector<std::shared_ptr<grpc::Channel>> Connections(int n) {
  std::vector<std::shared_ptr<grpc::Channel>> out;
  for (int i = 0; i < n; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", i);  // distinct arguments: one connection each
    out.push_back(grpc::CreateCustomChannel(TheStore().addr, grpc::InsecureChannelCredentials(), args));
  }
  return out;
}

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// Runs `clients` threads calling op(stub, client, seq) for the run time;
// reports calls/s and latency percentiles in microseconds. op answers the
// call's status.
template <typename Op>
void RunLoad(benchmark::State& state, int clients, Op op) {
  // Up to 16 clients share a connection, as the clients of one process would.
  auto channels = Connections((clients + 15) / 16);
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> errors{0};
    unicorv::base::Mutex first_error_mu;
    std::string first_error;
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto stub = pb::KV::NewStub(channels[static_cast<size_t>(c) % channels.size()]);
        auto& mine = lat[static_cast<size_t>(c)];
        mine.reserve(1 << 14);
        for (uint64_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
          auto t0 = Clock::now();
          grpc::Status st = op(*stub, c, seq);
          if (!st.ok() && errors.fetch_add(1) == 0) {
            unicorv::base::MutexLock lock(first_error_mu);
            first_error = std::to_string(st.error_code()) + " " + st.error_message();
          }
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    std::this_thread::sleep_for(RunTime());
    stop = true;
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    state.counters["calls_per_s"] = static_cast<double>(all.size()) / secs;
    state.counters["p50_us"] = Percentile(all, 0.50);
    state.counters["p99_us"] = Percentile(all, 0.99);
    state.counters["errors"] = static_cast<double>(errors.load());
    if (errors.load() > 0) state.SkipWithError(("calls failed: " + first_error).c_str());
  }
}

grpc::Status Call(std::chrono::seconds timeout, const std::function<grpc::Status(grpc::ClientContext*)>& f) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  return f(&ctx);
}

void BM_Put(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const std::string value(256, 'v');
  RunLoad(state, clients, [&](pb::KV::Stub& kv, int c, uint64_t seq) {
    pb::PutRequest req;
    req.set_key("/bench/put/" + std::to_string(c) + "/" + std::to_string(seq % 1000));
    req.set_value(value);
    pb::PutResponse resp;
    return Call(std::chrono::seconds(30), [&](grpc::ClientContext* ctx) { return kv.Put(ctx, req, &resp); });
  });
}
BENCHMARK(BM_Put)->Arg(1)->Arg(16)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Range(benchmark::State& state) {
  const bool serializable = state.range(0) != 0;
  const int clients = static_cast<int>(state.range(1));
  {
    auto ch = Connections(1);
    auto kv = pb::KV::NewStub(ch[0]);
    for (int i = 0; i < 100; ++i) {
      pb::PutRequest req;
      req.set_key("/bench/range/" + std::to_string(i));
      req.set_value(std::string(256, 'r'));
      pb::PutResponse resp;
      if (!Call(std::chrono::seconds(30), [&](grpc::ClientContext* ctx) { return kv->Put(ctx, req, &resp); }).ok())
        std::abort();
    }
  }
  RunLoad(state, clients, [&](pb::KV::Stub& kv, int, uint64_t seq) {
    pb::RangeRequest req;
    req.set_key("/bench/range/" + std::to_string(seq % 100));
    req.set_serializable(serializable);
    pb::RangeResponse resp;
    auto st = Call(std::chrono::seconds(30), [&](grpc::ClientContext* ctx) { return kv.Range(ctx, req, &resp); });
    if (st.ok() && resp.kvs_size() != 1) return grpc::Status(grpc::StatusCode::INTERNAL, "range found no record");
    return st;
  });
}
BENCHMARK(BM_Range)
    ->ArgNames({"serializable", "clients"})
    ->Args({0, 1})->Args({1, 1})->Args({0, 16})->Args({1, 16})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// 1,000 watches of one key, spread over streams of 100 watches each; each
// iteration puts the key once and waits until every watch has its event.
void BM_WatchFanout(benchmark::State& state) {
  const int watchers = static_cast<int>(state.range(0));
  const int per_stream = 100;
  const int streams = (watchers + per_stream - 1) / per_stream;
  auto channels = Connections((streams + 3) / 4);  // four streams per connection
  const std::string key = "/bench/watch/key";

  unicorv::base::Mutex mu;
  unicorv::base::CondVar cv;
  int64_t want_rev = 0;
  int delivered = 0;
  struct Reader {
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<pb::Watch::Stub> stub;
    std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> rw;
    std::thread t;
  };
  std::vector<Reader> readers(static_cast<size_t>(streams));
  for (int s = 0; s < streams; ++s) {
    auto& r = readers[static_cast<size_t>(s)];
    r.ctx = std::make_unique<grpc::ClientContext>();
    r.stub = pb::Watch::NewStub(channels[static_cast<size_t>(s) % channels.size()]);
    r.rw = r.stub->Watch(r.ctx.get());
    int n = std::min(per_stream, watchers - s * per_stream);
    for (int i = 0; i < n; ++i) {
      pb::WatchRequest req;
      req.mutable_create_request()->set_key(key);
      if (!r.rw->Write(req)) std::abort();
    }
    for (int i = 0; i < n; ++i) {  // the creations
      pb::WatchResponse resp;
      if (!r.rw->Read(&resp) || !resp.created() || resp.canceled()) std::abort();
    }
    r.t = std::thread([&, rw = r.rw.get()] {
      pb::WatchResponse resp;
      while (rw->Read(&resp)) {
        int n = 0;
        for (const auto& e : resp.events()) n += e.kv().mod_revision() == want_rev ? 1 : 0;
        if (n == 0) continue;
        unicorv::base::MutexLock lock(mu);
        delivered += n;
        if (delivered >= watchers) cv.NotifyAll();
      }
    });
  }
  auto kv = pb::KV::NewStub(channels[0]);
  std::vector<double> lat;
  for (auto _ : state) {
    pb::PutRequest req;
    req.set_key(key);
    req.set_value("v");
    pb::PutResponse resp;
    // Events may arrive before the put's answer: the revision they must
    // carry is set beforehand (nothing else writes meanwhile).
    {
      grpc::ClientContext ctx;
      pb::RangeRequest rr;
      rr.set_key(key);
      pb::RangeResponse rresp;
      if (!kv->Range(&ctx, rr, &rresp).ok()) std::abort();
      unicorv::base::MutexLock lock(mu);
      delivered = 0;
      want_rev = rresp.header().revision() + 1;
    }
    auto t0 = Clock::now();
    if (!Call(std::chrono::seconds(30), [&](grpc::ClientContext* ctx) { return kv->Put(ctx, req, &resp); }).ok())
      std::abort();
    if (resp.header().revision() != want_rev) std::abort();
    unicorv::base::MutexLock lock(mu);
    cv.Wait(lock, [&] { return delivered >= watchers; });
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    lat.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  for (auto& r : readers) r.ctx->TryCancel();
  for (auto& r : readers) r.t.join();
  state.counters["p50_us"] = Percentile(lat, 0.50);
  state.counters["p99_us"] = Percentile(lat, 0.99);
}
BENCHMARK(BM_WatchFanout)->Arg(1000)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The baseline: a small write at the end of a file made durable.
void BM_Fdatasync(benchmark::State& state) {
  std::string dir = BenchDir("hoard-fdatasync-bench");
  std::string path = dir + "/f";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  std::string buf(128, 'x');
  std::vector<double> lat;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
    if (fdatasync(fd) != 0) std::abort();
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  std::filesystem::remove_all(dir);
  state.counters["p50_us"] = Percentile(lat, 0.50);
  state.counters["p99_us"] = Percentile(lat, 0.99);
}
BENCHMARK(BM_Fdatasync)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
