// The JSON gateway's cost over a plain gRPC call: the same range answered by
// an in-process service, once through a gRPC stub and once through the
// gateway (JSON decode, a gRPC call over loopback, JSON encode), and the
// JSON encoding of a range answer alone.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "hoard/hoardserver/api/gateway/gateway.h"
#include "hoard/hoardserver/api/gateway/json.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace {

namespace gw = unicorv::hoard::hoardserver::api::gateway;
namespace http = unicorv::base::http;
namespace pb = ::hoardserverpb;

// Builds the same answer for the same n, so runs compare. Each entry has a 512-byte value: n = 100
// gives 51,200 bytes of values, with create revisions 1000 to 1099 and mod revisions 2000 to 2099.
pb::RangeResponse Answer(int n) {
  pb::RangeResponse r;
  auto* h = r.mutable_header();
  // Both ids exceed the largest signed 64-bit number, hence the unsigned suffix.
  h->set_cluster_id(14841639068965178418ull);
  h->set_member_id(10276657743932975437ull);
  h->set_revision(123456);
  h->set_raft_term(2);
  for (int i = 0; i < n; i++) {
    auto* kv = r.add_kvs();
    kv->set_key("/registry/pods/default/pod-" + std::to_string(i));
    kv->set_value(std::string(512, 'v'));
    kv->set_create_revision(1000 + i);
    kv->set_mod_revision(2000 + i);
    kv->set_version(3);
  }
  r.set_count(n);
  return r;
}

// Uses the request's limit as the number of entries and ignores the key. The answer is rebuilt on
// each call, a cost that the stub and the gateway benchmarks both carry.
class FixedKV final : public pb::KV::Service {
 public:
  grpc::Status Range(grpc::ServerContext*, const pb::RangeRequest* req, pb::RangeResponse* resp) override {
    *resp = Answer(static_cast<int>(req->limit()));
    return grpc::Status::OK;
  }
};

struct Fixture {
  Fixture() {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port. It is written to port only by BuildAndStart, so
    // the dial has to come after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&kv);
    server = b.BuildAndStart();
    channel = gw::Dial("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    gateway = std::make_unique<gw::Gateway>(channel);
  }
  ~Fixture() {
    // The gateway goes first, so nothing is left to send calls when the server shuts down. The
    // service is declared before the server and so outlives it.
    gateway.reset();
    server->Shutdown();
  }
  FixedKV kv;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<gw::Gateway> gateway;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_GRPCRange(benchmark::State& state) {
  // Shares the channel the gateway uses, so the difference between the two figures is the
  // gateway's own work.
  auto stub = pb::KV::NewStub(F().channel);
  pb::RangeRequest req;
  req.set_key("/registry/pods/");
  req.set_limit(state.range(0));
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::RangeResponse resp;
    if (!stub->Range(&ctx, req, &resp).ok()) state.SkipWithError("range failed");
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(BM_GRPCRange)->Arg(1)->Arg(100);

void BM_GatewayRange(benchmark::State& state) {
  // The limit is quoted because the protobuf JSON form writes 64-bit integers as strings: an
  // argument of 100 gives "limit":"100".
  std::string body = R"({"key":"L3JlZ2lzdHJ5L3BvZHMv","limit":")" + std::to_string(state.range(0)) + R"("})";
  size_t bytes = 0;
  for (auto _ : state) {
    // Built anew each time since it is moved from below. The 11 stands for HTTP/1.1.
    http::Request msg{http::bh::verb::post, "/v3alpha/kv/range", 11};
    msg.body() = body;
    auto r = http::MakeServerRequest(std::move(msg));
    http::ResponseRecorder w;
    F().gateway->Serve(*r, w);
    if (w.status != 200) state.SkipWithError("gateway range failed");
    bytes += w.body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GatewayRange)->Arg(1)->Arg(100);

void BM_ToJSON(benchmark::State& state) {
  // Built once outside the loop, so only the encoding is timed.
  pb::RangeResponse r = Answer(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = gw::ToJSON(r);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ToJSON)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
