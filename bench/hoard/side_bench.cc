// The store beside its limits, in one run: an asynchronous gRPC load client
// (every client keeps one call outstanding) drives, in turn, a bare gRPC
// callback server of the same KV service that answers at once, and the store
// served on its client port as the launcher serves it. A loop of 4 KiB
// appends made durable with fdatasync on the same disk is the limit for a
// lone write. Each server runs in a child process of its own (this binary
// with --serve=bare or --serve=store DIR), so the client's CPU is not the
// server's. The run prints each figure beside its peer and the ratio.
//
// UNICORV_BENCH_SECONDS (default 3) is the length of each load; the data
// directory is under UNICORV_BENCH_DIR (default /var/tmp). `--put-load ADDR
// CLIENTS` only drives puts at a server already running (to profile it).
// UNICORV_BENCH_TLS=1: every connection over TLS with a client certificate,
// the store's client port as the launcher sets it up and the bare peer with
// gRPC's own TLS, the same certificates (made in a temporary directory, or
// taken from UNICORV_BENCH_CERTS=DIR: ca.crt, server.{crt,key},
// client.{crt,key}). UNICORV_BENCH_ONLY=puts runs the 256-client put rows
// alone; UNICORV_BENCH_SERVER_CPUS=LIST pins the servers (taskset's form).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock/clock.h"
#include "base/file.h"
#include "base/mutex.h"
#include "hoard/embed/hoard.h"
#include "hoard/embed/single_member.h"
#include "hoard/embed/v3server_adapter.h"
#include "hoard/hoardserver/api/v3rpc/server.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"
#include "hoard/wal/metrics.h"

extern char** environ;

namespace {

namespace pb = ::hoardserverpb;
using unicorv::base::clock::RealClock;
using unicorv::base::clock::SteadyTime;

RealClock& Clock() {
  static RealClock c;
  return c;
}

double MicrosSince(SteadyTime t0) {
  return std::chrono::duration<double, std::micro>(Clock().SteadyNow() - t0).count();
}

std::chrono::milliseconds RunTime() {
  const char* s = std::getenv("UNICORV_BENCH_SECONDS");
  return std::chrono::milliseconds(static_cast<int64_t>((s ? std::atof(s) : 3.0) * 1000));
}

std::string BenchDir(const char* name) {
  const char* base = std::getenv("UNICORV_BENCH_DIR");
  std::string t = std::string(base ? base : "/var/tmp") + "/" + name + "-XXXXXX";
  if (mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// A line of /proc/self/status in KB, e.g. "VmRSS:".
int64_t StatusKB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  int64_t kb = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0) kb = std::atoll(line + n);
  }
  std::fclose(f);
  return kb;
}

// The certificates' directory when the run is over TLS, else empty.
std::string CertDir() {
  const char* d = std::getenv("UNICORV_BENCH_CERTS");
  return d ? d : "";
}

std::string CertFile(const char* name) { return unicorv::base::ReadFile(CertDir() + "/" + name).value_or(""); }

// A CA, a server certificate for 127.0.0.1 and a client certificate, by the
// openssl command.
std::string MakeCerts() {
  std::string d = BenchDir("hoard-side-certs");
  std::string cmd = "cd " + d +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                    " -subj /CN=bench-ca -keyout ca.key -out ca.crt"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
                    " -keyout server.key -out server.csr"
                    " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > server.ext"
                    " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
                    " -extfile server.ext -out server.crt"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=root"
                    " -keyout client.key -out client.csr"
                    " && printf 'extendedKeyUsage=clientAuth\\n' > client.ext"
                    " && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
                    " -extfile client.ext -out client.crt) >/dev/null 2>&1";
  cmd = "(" + cmd;
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot make the certificates in %s\n", d.c_str());
    std::abort();
  }
  return d;
}

std::shared_ptr<grpc::ChannelCredentials> ClientCreds() {
  if (CertDir().empty()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = CertFile("ca.crt");
  o.pem_private_key = CertFile("client.key");
  o.pem_cert_chain = CertFile("client.crt");
  return grpc::SslCredentials(o);
}

// Pins the calling process (before it starts threads) to
// UNICORV_BENCH_SERVER_CPUS, e.g. "0-3" or "0,2".
void PinServer() {
  const char* list = std::getenv("UNICORV_BENCH_SERVER_CPUS");
  if (list == nullptr || *list == '\0') return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* p = list; *p;) {
    char* end = nullptr;
    long a = std::strtol(p, &end, 10), b = a;
    if (*end == '-') b = std::strtol(end + 1, &end, 10);
    for (long c = a; c <= b; ++c) CPU_SET(static_cast<int>(c), &set);
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) break;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// ---------------------------------------------------------------------------
// The servers (children). Each prints "addr HOST:PORT" once it serves, then
// answers "stats" lines with "fsyncs N rss KB ready_ms M" and stops at the
// end of its input.

void AnswerStats(const std::function<uint64_t()>& fsyncs, double ready_ms) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      std::printf("fsyncs %llu rss %lld ready_ms %.1f anon %lld file %lld\n",
                  static_cast<unsigned long long>(fsyncs()), static_cast<long long>(StatusKB("VmRSS:")), ready_ms,
                  static_cast<long long>(StatusKB("RssAnon:")), static_cast<long long>(StatusKB("RssFile:")));
      std::fflush(stdout);
    }
  }
}

// The peer: the same KV service, answered on gRPC's callback thread at once.
class BareKV final : public pb::KV::CallbackService {
  static void Header(pb::ResponseHeader* h) {
    h->set_cluster_id(1);
    h->set_member_id(2);
    h->set_revision(3);
    h->set_raft_term(4);
  }
  grpc::ServerUnaryReactor* Put(grpc::CallbackServerContext* ctx, const pb::PutRequest*,
                                pb::PutResponse* resp) override {
    Header(resp->mutable_header());
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
  grpc::ServerUnaryReactor* Range(grpc::CallbackServerContext* ctx, const pb::RangeRequest* req,
                                  pb::RangeResponse* resp) override {
    Header(resp->mutable_header());
    auto* kv = resp->add_kvs();
    kv->set_key(req->key());
    kv->set_value(std::string(256, 'r'));
    kv->set_create_revision(2);
    kv->set_mod_revision(3);
    kv->set_version(1);
    resp->set_count(1);
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

int ServeBare() {
  BareKV kv;
  grpc::ServerBuilder b;
  int port = 0;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!CertDir().empty()) {
    // As the store's port: a client certificate of the same authority or no handshake.
    grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    o.pem_root_certs = CertFile("ca.crt");
    o.pem_key_cert_pairs.push_back({CertFile("server.key"), CertFile("server.crt")});
    creds = grpc::SslServerCredentials(o);
  }
  b.AddListeningPort("127.0.0.1:0", creds, &port);
  b.RegisterService(&kv);
  auto server = b.BuildAndStart();
  if (!server || port == 0) return 1;
  std::printf("addr 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  AnswerStats([] { return uint64_t{0}; }, 0);
  server->Shutdown();
  return 0;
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

// A restart passes the peer URL of the first start: the member's identity
// follows from it, and a store refuses a directory made for another member.
int ServeStore(const std::string& dir, std::string peer) {
  namespace embed = unicorv::hoard::embed;
  namespace v3rpc = unicorv::hoard::hoardserver::api::v3rpc;
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  if (peer.empty()) peer = "http://127.0.0.1:" + std::to_string(FreePort());
  const bool tls = !CertDir().empty();
  auto cfg = embed::SingleMemberConfig(dir, (tls ? "https://" : "http://") + addr, peer);
  if (tls) {
    // The launcher's client port: its own authority's client certificates only.
    cfg.ClientTLSInfo.CertFile = CertDir() + "/server.crt";
    cfg.ClientTLSInfo.KeyFile = CertDir() + "/server.key";
    cfg.ClientTLSInfo.CAFile = CertDir() + "/ca.crt";
    cfg.ClientTLSInfo.ClientCertAuth = true;
  }
  std::unique_ptr<embed::V3ServerAdapter> adapter;
  std::unique_ptr<v3rpc::Server> rpc;
  embed::Services hooks;
  hooks.RegisterServices = [&](grpc::ServerBuilder& b, unicorv::hoard::hoardserver::HoardServer& s) {
    adapter = std::make_unique<embed::V3ServerAdapter>(&s);
    rpc = std::make_unique<v3rpc::Server>(adapter.get());
    rpc->RegisterOn(b);
    (void)rpc->Start();
  };
  hooks.UnaryServer = [&]() -> v3rpc::V3Server* { return adapter.get(); };
  const SteadyTime t0 = Clock().SteadyNow();
  auto started = embed::StartHoard(cfg, std::move(hooks));
  if (!started.ok()) {
    std::fprintf(stderr, "store: %s\n", started.status().message().c_str());
    return 1;
  }
  auto hoard = std::move(started).value();
  if (!hoard->Server().ReadyNotify().WaitFor(std::chrono::seconds(60))) return 1;
  const double ready_ms = MicrosSince(t0) / 1000;
  // CPU time and page faults up to ready: a restart's cost that a loaded
  // machine does not stretch the way it stretches the wall time.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu_ms = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
  std::fprintf(stderr, "restart cost: cpu %.0f ms, %ld minor faults\n", cpu_ms, ru.ru_minflt);
  std::printf("peer %s\naddr %s\n", peer.c_str(), addr.c_str());
  std::fflush(stdout);
  AnswerStats([] { return unicorv::hoard::wal::FsyncDurations().Snapshot().count; }, ready_ms);
  rpc->Stop();
  (void)hoard->Stop();
  return 0;
}

// ---------------------------------------------------------------------------
// The driver's side of a child.

struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;   // its standard input
  FILE* out = nullptr;  // its standard output
  std::string addr;
  std::string peer;  // a store's peer URL

  static Child Start(const std::vector<std::string>& args) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    std::vector<std::string> all = {"/proc/self/exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    close(from[1]);
    c.in = fdopen(to[1], "w");
    c.out = fdopen(from[0], "r");
    char buf[256];
    while (std::fgets(buf, sizeof buf, c.out)) {
      if (std::strncmp(buf, "peer ", 5) == 0) {
        c.peer = std::string(buf + 5);
        c.peer.pop_back();
      }
      if (std::strncmp(buf, "addr ", 5) == 0) {
        c.addr = std::string(buf + 5);
        c.addr.pop_back();
        break;
      }
    }
    if (c.addr.empty()) {
      std::fprintf(stderr, "server child did not start\n");
      std::abort();
    }
    return c;
  }
  struct Stats {
    uint64_t fsyncs = 0;
    int64_t rss_kb = 0;
    double ready_ms = 0;
    long long anon_kb = 0, file_kb = 0;  // the anonymous and file-backed parts of rss_kb
  };
  Stats Ask() {
    std::fputs("stats\n", in);
    std::fflush(in);
    Stats s;
    unsigned long long f = 0;
    long long r = 0;
    char line[256];
    for (;;) {  // the store may print lines of its own first
      if (!std::fgets(line, sizeof line, out)) {
        std::fprintf(stderr, "server child ended\n");
        std::abort();
      }
      if (std::sscanf(line, "fsyncs %llu rss %lld ready_ms %lf anon %lld file %lld", &f, &r, &s.ready_ms,
                      &s.anon_kb, &s.file_kb) == 5)
        break;
    }
    s.fsyncs = f;
    s.rss_kb = r;
    return s;
  }
  void Stop() {
    std::fclose(in);
    int st = 0;
    waitpid(pid, &st, 0);
    std::fclose(out);
  }
};

// ---------------------------------------------------------------------------
// The load client: `clients` calls outstanding at all times, spread over a
// connection per 16 clients and a few completion queues, each polled by a
// thread of its own.

struct LoadResult {
  double rate = 0;
  double p50 = 0, p99 = 0;
  int64_t calls = 0;
  int64_t errors = 0;
};

std::vector<std::shared_ptr<grpc::Channel>> Connect(const std::string& addr, int n) {
  std::vector<std::shared_ptr<grpc::Channel>> out;
  for (int i = 0; i < n; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", i);  // distinct arguments: one connection each
    out.push_back(grpc::CreateCustomChannel(addr, ClientCreds(), args));
  }
  return out;
}

// One unary call kind: Prepare starts a call on the stub and answers its
// reader; Check looks at the answer.
template <typename Req, typename Resp>
struct CallKind {
  std::function<void(Req&, int client, uint64_t seq)> fill;
  std::function<std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>>(
      pb::KV::Stub&, grpc::ClientContext*, const Req&, grpc::CompletionQueue*)>
      prepare;
};

template <typename Req, typename Resp>
LoadResult RunLoad(const std::string& addr, int clients, const CallKind<Req, Resp>& kind,
                   std::chrono::milliseconds length = RunTime()) {
  struct Slot {
    int client = 0;
    uint64_t seq = 0;
    std::unique_ptr<grpc::ClientContext> ctx;
    Req req;
    Resp resp;
    grpc::Status st;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader;
    SteadyTime t0;
  };
  auto channels = Connect(addr, std::min(64, (clients + 15) / 16));
  std::vector<std::unique_ptr<pb::KV::Stub>> stubs;
  for (auto& ch : channels) stubs.push_back(pb::KV::NewStub(ch));
  const int queues = std::min(clients, 4);
  std::vector<std::unique_ptr<grpc::CompletionQueue>> cqs;
  for (int i = 0; i < queues; ++i) cqs.push_back(std::make_unique<grpc::CompletionQueue>());
  std::vector<Slot> slots(static_cast<size_t>(clients));
  std::atomic<bool> stop{false};
  auto start = [&](Slot& s, grpc::CompletionQueue* cq) {
    s.ctx = std::make_unique<grpc::ClientContext>();
    s.ctx->set_deadline(Clock().Now() + std::chrono::seconds(30));
    s.req.Clear();
    s.resp.Clear();
    kind.fill(s.req, s.client, s.seq++);
    s.t0 = Clock().SteadyNow();
    s.reader = kind.prepare(*stubs[static_cast<size_t>(s.client) % stubs.size()], s.ctx.get(), s.req, cq);
    s.reader->StartCall();
    s.reader->Finish(&s.resp, &s.st, &s);
  };
  std::vector<std::vector<double>> lat(static_cast<size_t>(queues));
  std::vector<int64_t> errs(static_cast<size_t>(queues));
  for (int c = 0; c < clients; ++c) slots[static_cast<size_t>(c)].client = c;
  const SteadyTime t0 = Clock().SteadyNow();
  for (int c = 0; c < clients; ++c) start(slots[static_cast<size_t>(c)], cqs[static_cast<size_t>(c % queues)].get());
  std::vector<std::thread> threads;
  for (int q = 0; q < queues; ++q) {
    threads.emplace_back([&, q] {
      auto* cq = cqs[static_cast<size_t>(q)].get();
      auto& mine = lat[static_cast<size_t>(q)];
      mine.reserve(1 << 18);
      void* tag;
      bool ok;
      int outstanding = 0;
      for (int c = q; c < clients; c += queues) ++outstanding;
      while (outstanding > 0 && cq->Next(&tag, &ok)) {
        auto& s = *static_cast<Slot*>(tag);
        mine.push_back(MicrosSince(s.t0));
        if (!s.st.ok() && errs[static_cast<size_t>(q)]++ == 0)
          std::fprintf(stderr, "call failed: %d %s\n", s.st.error_code(), s.st.error_message().c_str());
        if (stop.load(std::memory_order_relaxed)) {
          --outstanding;
        } else {
          start(s, cq);
        }
      }
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  const double secs = std::chrono::duration<double>(Clock().SteadyNow() - t0).count();
  for (auto& t : threads) t.join();
  for (auto& cq : cqs) {
    cq->Shutdown();
    void* tag;
    bool ok;
    while (cq->Next(&tag, &ok)) {
    }
  }
  LoadResult r;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  for (auto e : errs) r.errors += e;
  r.calls = static_cast<int64_t>(all.size());
  r.rate = static_cast<double>(all.size()) / secs;
  r.p50 = Percentile(all, 0.50);
  r.p99 = Percentile(all, 0.99);
  return r;
}

const CallKind<pb::PutRequest, pb::PutResponse>& Puts() {
  static const std::string value(256, 'v');
  static const CallKind<pb::PutRequest, pb::PutResponse> k{
      [](pb::PutRequest& r, int c, uint64_t seq) {
        r.set_key("/bench/put/" + std::to_string(c) + "/" + std::to_string(seq % 1000));
        r.set_value(value);
      },
      [](pb::KV::Stub& s, grpc::ClientContext* ctx, const pb::PutRequest& r, grpc::CompletionQueue* cq) {
        return s.PrepareAsyncPut(ctx, r, cq);
      }};
  return k;
}

const CallKind<pb::RangeRequest, pb::RangeResponse>& Ranges() {
  static const CallKind<pb::RangeRequest, pb::RangeResponse> k{
      [](pb::RangeRequest& r, int, uint64_t seq) { r.set_key("/bench/put/0/" + std::to_string(seq % 100)); },
      [](pb::KV::Stub& s, grpc::ClientContext* ctx, const pb::RangeRequest& r, grpc::CompletionQueue* cq) {
        return s.PrepareAsyncRange(ctx, r, cq);
      }};
  return k;
}

// Puts of `keys` distinct keys (a few written twice at the end).
LoadResult Fill(const std::string& addr, int64_t keys) {
  std::atomic<int64_t> next{0};
  CallKind<pb::PutRequest, pb::PutResponse> k{
      [&](pb::PutRequest& r, int, uint64_t) {
        // Past the count the first keys are written again: the key count stays.
        r.set_key("/bench/fill/" + std::to_string(next.fetch_add(1) % keys));
        r.set_value(std::string(256, 'f'));
      },
      Puts().prepare};
  // A generous length; the count of keys, not the time, is what matters.
  auto start = Clock().SteadyNow();
  LoadResult total;
  while (next.load() < keys) {
    auto r = RunLoad(addr, 256, k, std::chrono::milliseconds(500));
    total.errors += r.errors;
    if (std::chrono::duration_cast<std::chrono::seconds>(Clock().SteadyNow() - start).count() > 300) break;
  }
  return total;
}

// A watch on a prefix that `writers` clients keep writing; each value holds
// the steady time its put was sent, so the reader sees the delay from the
// put's start to its event. Answers the p50 and p99 of that delay and the
// p50 of the puts themselves in the same run.
struct WatchResult {
  double p50 = 0, p99 = 0, put_p50 = 0, put_p99 = 0;
  int64_t events = 0;
};

WatchResult BusyWatch(const std::string& addr, int writers) {
  grpc::ChannelArguments args;
  args.SetString("bench.role", "watcher");  // a connection apart from the writers'
  auto stub = pb::Watch::NewStub(grpc::CreateCustomChannel(addr, ClientCreds(), args));
  grpc::ClientContext ctx;
  auto rw = stub->Watch(&ctx);
  pb::WatchRequest req;
  auto* cr = req.mutable_create_request();
  cr->set_key("/bench/watch/");
  cr->set_range_end("/bench/watch0");
  if (!rw->Write(req)) std::abort();
  pb::WatchResponse resp;
  if (!rw->Read(&resp) || !resp.created()) std::abort();
  std::vector<double> lat;
  std::thread reader([&] {
    pb::WatchResponse r;
    while (rw->Read(&r)) {
      const auto now = Clock().SteadyNow().time_since_epoch().count();
      for (const auto& e : r.events()) {
        int64_t sent = std::atoll(e.kv().value().c_str());
        lat.push_back(static_cast<double>(now - sent) / 1000.0);
      }
    }
  });
  CallKind<pb::PutRequest, pb::PutResponse> k{
      [](pb::PutRequest& r, int c, uint64_t seq) {
        r.set_key("/bench/watch/" + std::to_string(c) + "/" + std::to_string(seq % 100));
        r.set_value(std::to_string(Clock().SteadyNow().time_since_epoch().count()));
      },
      Puts().prepare};
  static_assert(std::is_same_v<SteadyTime::duration, std::chrono::nanoseconds>);
  auto puts = RunLoad(addr, writers, k);
  ctx.TryCancel();
  reader.join();
  WatchResult w;
  w.events = static_cast<int64_t>(lat.size());
  w.p50 = Percentile(lat, 0.5);
  w.p99 = Percentile(lat, 0.99);
  w.put_p50 = puts.p50;
  w.put_p99 = puts.p99;
  return w;
}

double FdatasyncP50() {
  std::string dir = BenchDir("hoard-side-fdatasync");
  int fd = open((dir + "/f").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  std::string buf(4096, 'x');
  std::vector<double> lat;
  const auto until = Clock().SteadyNow() + RunTime();
  while (Clock().SteadyNow() < until) {
    auto t0 = Clock().SteadyNow();
    if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
    if (fdatasync(fd) != 0) std::abort();
    lat.push_back(MicrosSince(t0));
  }
  close(fd);
  std::filesystem::remove_all(dir);
  return Percentile(lat, 0.5);
}

void Row(const std::string& what, const std::string& store, const std::string& peer, double ratio, const char* goal) {
  std::printf("| %s | %s | %s | %.2f | %s |\n", what.c_str(), store.c_str(), peer.c_str(), ratio, goal);
}

std::string Rate(double r) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1fk/s", r / 1000);
  return b;
}
std::string Us(double u) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f us", u);
  return b;
}

void Warn(const char* what, const LoadResult& r) {
  if (r.errors > 0) std::printf("(%s: %lld calls failed)\n", what, static_cast<long long>(r.errors));
}

// Restart: a store that holds 100,000 keys written once each; the writer's
// stats, then the restarted store's. UNICORV_BENCH_KEEP_RESTART=1 keeps its
// directory (named on stderr) for profiling `--serve=store DIR` from outside.
std::pair<Child::Stats, Child::Stats> Restart() {
  Child::Stats live, restarted;
  const std::string restart_dir = BenchDir("hoard-side-restart");
  const char* keep = std::getenv("UNICORV_BENCH_KEEP_RESTART");
  std::string peer;
  {
    auto store = Child::Start({"--serve=store", restart_dir});
    Warn("fill", Fill(store.addr, 100000));
    live = store.Ask();
    peer = store.peer;
    store.Stop();
  }
  {
    auto store = Child::Start({"--serve=store", restart_dir, peer});
    restarted = store.Ask();
    store.Stop();
  }
  if (keep != nullptr && std::strcmp(keep, "1") == 0) {
    std::fprintf(stderr, "restart directory kept: %s\n", restart_dir.c_str());
  } else {
    std::filesystem::remove_all(restart_dir);
  }
  return {live, restarted};
}

void RestartRow(const Child::Stats& live, const Child::Stats& restarted) {
  char b[96], p[96];
  std::snprintf(b, sizeof b, "%.0f ms; RSS %lld MB (anon %lld, file %lld)", restarted.ready_ms,
                static_cast<long long>(restarted.rss_kb / 1024), restarted.anon_kb / 1024, restarted.file_kb / 1024);
  std::snprintf(p, sizeof p, "the live writer: %lld MB (anon %lld, file %lld)",
                static_cast<long long>(live.rss_kb / 1024), live.anon_kb / 1024, live.file_kb / 1024);
  Row("restart with 100k keys", b, p,
      static_cast<double>(restarted.rss_kb) / static_cast<double>(std::max<int64_t>(1, live.rss_kb)),
      "<= 150 ms, <= 1.1x memory");
}

// The CPU time a process has used, in seconds (/proc/PID/stat).
double CpuSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[2048];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');  // past the command's name
  if (!p) return 0;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A load with the server's CPU per call over it.
template <typename Req, typename Resp>
LoadResult RunLoadCpu(const Child& server, int clients, const CallKind<Req, Resp>& kind, double* cpu_us,
                      double* client_us) {
  const double c0 = CpuSeconds(server.pid), l0 = CpuSeconds(getpid());
  LoadResult r = RunLoad(server.addr, clients, kind);
  const double calls = static_cast<double>(std::max<int64_t>(1, r.calls));
  *cpu_us = (CpuSeconds(server.pid) - c0) * 1e6 / calls;
  *client_us = (CpuSeconds(getpid()) - l0) * 1e6 / calls;
  return r;
}

// The 256-client put rows alone: the peer, then the store, with the CPU each
// put cost its server.
int PutsOnly() {
  double bare_cpu = 0, store_cpu = 0, bare_client = 0, store_client = 0;
  LoadResult bare256, s256;
  {
    auto bare = Child::Start({"--serve=bare"});
    bare256 = RunLoadCpu(bare, 256, Puts(), &bare_cpu, &bare_client);
    bare.Stop();
  }
  const std::string dir = BenchDir("hoard-side-bench");
  double puts_per_sync = 0;
  {
    auto store = Child::Start({"--serve=store", dir});
    (void)RunLoad(store.addr, 16, Puts(), std::chrono::milliseconds(500));  // warm: connections made
    auto before = store.Ask();
    s256 = RunLoadCpu(store, 256, Puts(), &store_cpu, &store_client);
    auto after = store.Ask();
    puts_per_sync = static_cast<double>(s256.calls) / static_cast<double>(std::max<uint64_t>(1, after.fsyncs - before.fsyncs));
    store.Stop();
  }
  std::filesystem::remove_all(dir);
  Warn("store puts, 256 clients", s256);
  Warn("bare puts, 256 clients", bare256);
  std::printf("| what | store | peer / limit (same run) | ratio | goal |\n| --- | --- | --- | --- | --- |\n");
  char a[96], b[96];
  std::snprintf(a, sizeof a, "%s, p50 %s, %.0f us CPU a put, %.1f per sync", Rate(s256.rate).c_str(),
                Us(s256.p50).c_str(), store_cpu, puts_per_sync);
  std::snprintf(b, sizeof b, "bare gRPC%s %s, p50 %s, %.0f us CPU a put", CertDir().empty() ? "" : " (TLS)",
                Rate(bare256.rate).c_str(), Us(bare256.p50).c_str(), bare_cpu);
  Row(CertDir().empty() ? "puts, 256 clients" : "puts, 256 clients, TLS with client certificates", a, b,
      s256.rate / bare256.rate, ">= 0.8");
  // A client short of CPU holds both rates alike: the servers' CPU per put
  // is the ratio it hides.
  std::printf("CPU per put, bare / store: %.2f; the load client's: %.0f us (bare), %.0f us (store)\n",
              bare_cpu / std::max(1.0, store_cpu), bare_client, store_client);
  return 0;
}

const char kHeader[] = "| what | store | peer / limit (same run) | ratio | goal |\n| --- | --- | --- | --- | --- |\n";

int Drive() {
  const char* tls = std::getenv("UNICORV_BENCH_TLS");
  // Certificates made for this run go with it.
  struct Made {
    std::string dir;
    ~Made() {
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
  } made;
  if (tls != nullptr && std::strcmp(tls, "1") == 0 && CertDir().empty()) {
    made.dir = MakeCerts();
    setenv("UNICORV_BENCH_CERTS", made.dir.c_str(), 1);
  }
  // UNICORV_BENCH_ONLY=restart runs the restart row alone.
  const char* only = std::getenv("UNICORV_BENCH_ONLY");
  if (only != nullptr && std::strcmp(only, "puts") == 0) return PutsOnly();
  if (only != nullptr && std::strcmp(only, "restart") == 0) {
    auto [live, restarted] = Restart();
    std::printf("%s", kHeader);
    RestartRow(live, restarted);
    return 0;
  }
  const char* w = std::getenv("UNICORV_BENCH_WATCH_WRITERS");
  const int kWatchWriters = w ? std::atoi(w) : 1;
  const double sync_p50 = FdatasyncP50();

  LoadResult bare1, bare256, bare_range;
  {
    auto bare = Child::Start({"--serve=bare"});
    bare1 = RunLoad(bare.addr, 1, Puts());
    bare256 = RunLoad(bare.addr, 256, Puts());
    bare_range = RunLoad(bare.addr, 64, Ranges());
    bare.Stop();
  }

  const std::string dir = BenchDir("hoard-side-bench");
  LoadResult s1, s256, s512, s1024, srange;
  double puts_per_sync = 0;
  WatchResult watch;
  Child::Stats live, restarted;
  {
    auto store = Child::Start({"--serve=store", dir});
    s1 = RunLoad(store.addr, 1, Puts());
    auto before = store.Ask();
    s256 = RunLoad(store.addr, 256, Puts());
    auto after = store.Ask();
    puts_per_sync = static_cast<double>(s256.calls) / static_cast<double>(std::max<uint64_t>(1, after.fsyncs - before.fsyncs));
    s512 = RunLoad(store.addr, 512, Puts());
    s1024 = RunLoad(store.addr, 1024, Puts());
    srange = RunLoad(store.addr, 64, Ranges());
    watch = BusyWatch(store.addr, kWatchWriters);
    store.Stop();
  }
  std::filesystem::remove_all(dir);
  std::tie(live, restarted) = Restart();

  Warn("store puts, 256 clients", s256);
  Warn("store range", srange);
  std::printf("%s", kHeader);
  Row("puts, 256 clients", Rate(s256.rate), "bare gRPC " + Rate(bare256.rate), s256.rate / bare256.rate, ">= 0.8");
  char b[96];
  std::snprintf(b, sizeof b, "%.1f", puts_per_sync);
  Row("puts per fdatasync, 256 clients", b, "256", puts_per_sync / 256, ">= 0.5");
  std::snprintf(b, sizeof b, "%s / %s / %s", Rate(s256.rate).c_str(), Rate(s512.rate).c_str(),
                Rate(s1024.rate).c_str());
  Row("puts at 256 / 512 / 1024 clients", b, "256 clients", s1024.rate / s256.rate, "rises");
  const double limit1 = bare1.p50 + sync_p50;
  std::snprintf(b, sizeof b, "bare gRPC %s + fdatasync %s", Us(bare1.p50).c_str(), Us(sync_p50).c_str());
  Row("one client, put p50", Us(s1.p50), b, s1.p50 / limit1, "<= 1.3");
  Row("linearizable range, 64 clients", Rate(srange.rate), "bare gRPC " + Rate(bare_range.rate),
      srange.rate / bare_range.rate, ">= 0.8");
  std::snprintf(b, sizeof b, "%s (p99 %s)", Us(watch.p50).c_str(), Us(watch.p99).c_str());
  Row("busy-range watch, put sent to event, " + std::to_string(kWatchWriters) + " writers", b, "their puts: p50 " + Us(watch.put_p50) + ", p99 " + Us(watch.put_p99),
      watch.p50 / std::max(1.0, watch.put_p50), "<= 1.5");
  RestartRow(live, restarted);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // A server is pinned before any thread starts: its threads inherit it.
  if (argc >= 2 && std::strncmp(argv[1], "--serve=", 8) == 0) PinServer();
  // The client, the peer and the store alike (StartHoard does it too).
  unicorv::hoard::embed::StopLockOrderTracking();
  if (argc >= 2 && std::strcmp(argv[1], "--serve=bare") == 0) return ServeBare();
  if (argc >= 3 && std::strcmp(argv[1], "--serve=store") == 0) return ServeStore(argv[2], argc >= 4 ? argv[3] : "");
  if (argc >= 4 && std::strcmp(argv[1], "--put-load") == 0) {
    // Puts against a server already running, for profiling it from outside.
    auto r = RunLoad(argv[2], std::atoi(argv[3]), Puts());
    std::printf("%.1fk puts/s, p50 %.0f us, %lld failed\n", r.rate / 1000, r.p50, static_cast<long long>(r.errors));
    return 0;
  }
  return Drive();  // other arguments (a benchmark runner's flags) are ignored
}
