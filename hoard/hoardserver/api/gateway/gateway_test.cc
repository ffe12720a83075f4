#include "base/mutex.h"
#include "hoard/hoardserver/api/gateway/gateway.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "base/http/detach_testing.h"
#include "base/stop.h"

#include <future>
#include <mutex>
#include <thread>

#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::hoardserver::api::gateway {
namespace {

namespace pb = ::hoardserverpb;
namespace bh = http::bh;

std::string Metadata(grpc::ServerContext* ctx, const std::string& key) {
  auto it = ctx->client_metadata().find(key);
  return it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
}

// Answers a range with one record whose value is the caller's token, and
// fails for the key "compacted".
class FakeKV final : public pb::KV::Service {
  grpc::Status Range(grpc::ServerContext* ctx, const pb::RangeRequest* r, pb::RangeResponse* resp) override {
    if (r->key() == "compacted") {
      return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "hoardserver: mvcc: required revision has been compacted");
    }
    resp->mutable_header()->set_revision(r->revision() + 1);
    auto* kv = resp->add_kvs();
    kv->set_key(r->key());
    kv->set_value(Metadata(ctx, "token") + "|" + Metadata(ctx, "authorization"));
    resp->set_count(r->has_range_end() ? 2 : 1);
    return grpc::Status::OK;
  }
};

// Answers every create request (after the client closed its side) with a
// created response, then one event. A create for "hang" keeps the call open
// until it is cancelled; one for "abort" ends the call with an error.
class FakeWatch final : public pb::Watch::Service {
 public:
  grpc::Status Watch(grpc::ServerContext* ctx,
                     grpc::ServerReaderWriter<pb::WatchResponse, pb::WatchRequest>* stream) override {
    std::vector<pb::WatchRequest> reqs;
    for (pb::WatchRequest r; stream->Read(&r);) reqs.push_back(r);
    int64_t id = 0;
    for (const auto& r : reqs) {
      pb::WatchResponse created;
      created.set_watch_id(id++);
      created.set_created(true);
      stream->Write(created);
      const std::string& key = r.create_request().key();
      if (key == "abort") return grpc::Status(grpc::StatusCode::ABORTED, "watch aborted");
      if (key == "hang") {
        base::MutexLock l(mu);
        while (!ctx->IsCancelled()) cv.WaitFor(l, std::chrono::milliseconds(5));
        hangs_ended++;
        cv.NotifyAll();
        return grpc::Status::CANCELLED;
      }
      if (key == "later") {
        base::MutexLock l(mu);
        cv.Wait(l, [&]() REQUIRES(mu) { return later || ctx->IsCancelled(); });
      }
    }
    pb::WatchResponse ev;
    ev.add_events()->mutable_kv()->set_key("k");
    stream->Write(ev);
    return grpc::Status::OK;
  }

  void Later() {
    base::MutexLock l(mu);
    later = true;
    cv.NotifyAll();
  }
  bool WaitHangsEnded(int n) {
    base::MutexLock l(mu);
    return cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu) { return hangs_ended >= n; });
  }

  base::Mutex mu;
  base::CondVar cv;
  bool later GUARDED_BY(mu) = false;  // "later" watches send their event
  int hangs_ended GUARDED_BY(mu) = 0;
};

class FakeLease final : public pb::Lease::Service {
  grpc::Status LeaseKeepAlive(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<pb::LeaseKeepAliveResponse, pb::LeaseKeepAliveRequest>* stream) override {
    for (pb::LeaseKeepAliveRequest r; stream->Read(&r);) {
      pb::LeaseKeepAliveResponse resp;
      resp.set_id(r.id());
      resp.set_ttl(r.id() == 1 ? 10 : 0);
      stream->Write(resp);
    }
    return grpc::Status::OK;
  }
};

// A recorder that tells a waiting test when a chunk was written.
class ChunkSignal final : public http::ResponseRecorder {
 public:
  base::Status WriteChunk(std::string_view data) override {
    if (hold_later != nullptr && Chunks() >= 1) hold_later->Wait();
    base::MutexLock l(mu_);
    auto st = http::ResponseRecorder::WriteChunk(data);
    cv_.NotifyAll();
    return st;
  }
  size_t Chunks() {
    base::MutexLock l(mu_);
    return chunks.size();
  }
  // When set, every chunk after the first waits for it.
  base::Notification* hold_later = nullptr;
  void WaitChunks(size_t n) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&] { return chunks.size() >= n; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&kv_);
    b.RegisterService(&watch_);
    b.RegisterService(&lease_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    gw_ = std::make_unique<Gateway>(Dial("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    gw_.reset();
    server_->Shutdown();
  }

  static http::ServerRequest Req(std::string path, std::string body, bh::verb verb = bh::verb::post) {
    http::Request msg{verb, path, 11};
    msg.body() = std::move(body);
    auto r = http::MakeServerRequest(std::move(msg));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  http::ResponseRecorder Do(http::ServerRequest r) {
    http::ResponseRecorder w;
    gw_->Serve(r, w);
    return w;
  }

  FakeKV kv_;
  FakeWatch watch_;
  FakeLease lease_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Gateway> gw_;
};

TEST_F(GatewayTest, UnaryCallsAndErrors) {
  auto r = Req("/v3alpha/kv/range", R"({"key":"YQ==","range_end":"","revision":"4"})");
  r.msg.set("Grpc-Metadata-Token", "tok.1");
  r.msg.set("Authorization", "Bearer x");
  r.msg.set("Grpc-Metadata-Grpc-Timeout", "1n");  // reserved keys are not passed on
  auto w = Do(std::move(r));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header[bh::field::content_type], "application/json");
  EXPECT_EQ(w.body, R"({"header":{"revision":"5"},"kvs":[{"key":"YQ==","value":"dG9rLjF8QmVhcmVyIHg="}],"count":"2"})");

  struct Case {
    std::string path, body;
    bh::verb verb;
    int status;
    std::string want;
  } cases[] = {
      {"/v3alpha/kv/range", R"({"key":"Y29tcGFjdGVk"})", bh::verb::post, 400,
       R"({"error":"hoardserver: mvcc: required revision has been compacted","code":11})"},
      {"/v3alpha/kv/put", R"({"key":"YQ=="})", bh::verb::post, 501, ""},  // not served by the fake
      {"/v3alpha/kv/range", R"({"key":1)", bh::verb::post, 400, ""},
      {"/v3alpha/kv/range", R"({"kee":"YQ=="})", bh::verb::post, 400, ""},
      {"/v3alpha/kv/txn", R"({"compare":[{"":{"key":"Zm9v","value":"YmFy"}}]})", bh::verb::post, 400, ""},
      {"/v3alpha/kv/nothing", "{}", bh::verb::post, 404, R"({"error":"Not Found","code":5})"},
      {"/v3alpha/kv/range", "", bh::verb::get, 405, R"({"error":"Method Not Allowed","code":12})"},
  };
  for (const auto& c : cases) {
    auto got = Do(Req(c.path, c.body, c.verb));
    EXPECT_EQ(got.status, c.status) << c.path << " " << c.body << ": " << got.body;
    if (!c.want.empty()) {
      EXPECT_EQ(got.body, c.want) << c.path;
    } else if (c.status == 400) {
      EXPECT_NE(got.body.find(R"("code":3})"), std::string::npos) << got.body;
    }
  }
}

TEST_F(GatewayTest, StreamsAnswerOneLinePerMessage) {
  auto w = Do(Req("/v3alpha/watch", R"({"create_request":{"key":"YQ=="}} {"create_request":{"key":"Yg=="}})"));
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.streamed);
  EXPECT_EQ(w.chunks, (std::vector<std::string>{
                          "{\"result\":{\"created\":true}}\n",
                          "{\"result\":{\"watch_id\":\"1\",\"created\":true}}\n",
                          "{\"result\":{\"events\":[{\"kv\":{\"key\":\"aw==\"}}]}}\n",
                      }));

  // An error after the first line ends the stream with an error line.
  w = Do(Req("/v3alpha/watch", R"({"create_request":{"key":"YWJvcnQ="}})"));
  EXPECT_EQ(w.chunks, (std::vector<std::string>{
                          "{\"result\":{\"created\":true}}\n",
                          "{\"error\":{\"grpc_code\":10,\"http_code\":409,\"message\":\"watch aborted\","
                          "\"http_status\":\"Conflict\"}}\n",
                      }));

  // Keep-alive ends once every request is answered.
  w = Do(Req("/v3alpha/lease/keepalive", R"({"ID":"1"}{"ID":"2"})"));
  EXPECT_EQ(w.body, "{\"result\":{\"ID\":\"1\",\"TTL\":\"10\"}}\n{\"result\":{\"ID\":\"2\"}}\n");

  // A call that fails before its first answer is answered like a unary one.
  w = Do(Req("/v3alpha/maintenance/snapshot", ""));
  EXPECT_EQ(w.status, 501);
  EXPECT_FALSE(w.streamed);
  w = Do(Req("/v3alpha/watch", "{} x"));
  EXPECT_EQ(w.status, 400);
}

TEST_F(GatewayTest, RunningStreamEndsWhenClientGoesOrGatewayCloses) {
  for (bool close : {false, true}) {
    std::stop_source gone;
    auto r = Req("/v3alpha/watch", R"({"create_request":{"key":"aGFuZw=="}})");
    r.gone = gone.get_token();
    ChunkSignal w;
    std::thread t([&] { gw_->Serve(r, w); });
    w.WaitChunks(1);
    if (close) {
      gw_->RequestStop();
    } else {
      gone.request_stop();
    }
    t.join();
    // A client that is gone gets nothing more; one still there learns why
    // its stream ended.
    ASSERT_EQ(w.chunks.size(), close ? 2u : 1u) << close;
    if (close) {
      EXPECT_TRUE(w.chunks[1].starts_with(R"({"error":{"grpc_code":1,)")) << w.chunks[1];
    }
  }
  // Closed: later calls are refused.
  EXPECT_EQ(Do(Req("/v3alpha/kv/range", R"({"key":"YQ=="})")).status, 503);
}

// On a connection that can detach its answer, a watch holds no thread once
// its first message is written: what comes later follows on the RPC
// library's callbacks, and the call ends when the client goes or the
// gateway stops.
TEST_F(GatewayTest, ADetachedWatchHoldsNoThread) {
  using namespace std::chrono_literals;
  auto serve = [this](const std::string& key, http::testing::DetachingRecorder& rec) {
    auto r = Req("/v3alpha/watch", R"({"create_request":{"key":")" + key + R"("}})");
    auto served = std::async(std::launch::async, [&] { gw_->Serve(r, rec); });
    if (served.wait_for(30s) != std::future_status::ready) {
      gw_->RequestStop();  // lets the blocked handler go
      served.wait();
      return false;
    }
    return rec.status == 200 && rec.chunks == std::vector<std::string>{"{\"result\":{\"created\":true}}\n"};
  };
  const std::string event = "{\"result\":{\"events\":[{\"kv\":{\"key\":\"aw==\"}}]}}\n";

  // Events after the handler returned are written, and the end finishes
  // the answer.
  http::testing::DetachingRecorder later;
  ASSERT_TRUE(serve("bGF0ZXI=", later)) << "the handler waited for the watch's events";
  watch_.Later();
  EXPECT_EQ(later.stream->WaitBody(event.size()), event);
  EXPECT_TRUE(later.stream->WaitFinished());

  // A client that goes ends the store's call.
  http::testing::DetachingRecorder left;
  ASSERT_TRUE(serve("aGFuZw==", left));
  left.stream->Finish();
  EXPECT_TRUE(watch_.WaitHangsEnded(1));

  // A stop ends the call; the client learns why.
  http::testing::DetachingRecorder stopped;
  ASSERT_TRUE(serve("aGFuZw==", stopped));
  gw_->RequestStop();
  EXPECT_TRUE(stopped.stream->WaitFinished());
  EXPECT_TRUE(stopped.stream->body().starts_with(R"({"error":{"grpc_code":1,)")) << stopped.stream->body();
  EXPECT_TRUE(gw_->Wait(base::Service::Clock::time_point::max()).ok());
  EXPECT_TRUE(watch_.WaitHangsEnded(2));
}

// A call still writing its answer holds the stop; Wait says so.
TEST_F(GatewayTest, WaitAnswersDeadlineWhileACallIsStillWriting) {
  auto r = Req("/v3alpha/watch", R"({"create_request":{"key":"aGFuZw=="}})");
  base::Notification release;
  ChunkSignal w;
  w.hold_later = &release;
  std::thread t([&] { gw_->Serve(r, w); });
  w.WaitChunks(1);
  gw_->RequestStop();  // cancels the stream; its error line is held
  EXPECT_EQ(gw_->Wait(std::chrono::milliseconds(1)).code(), base::Code::kDeadlineExceeded);
  EXPECT_EQ(Do(Req("/v3alpha/kv/range", R"({"key":"YQ=="})")).status, 503);
  release.Notify();
  t.join();
  EXPECT_TRUE(gw_->Wait(base::Service::Clock::time_point::max()).ok());
  EXPECT_TRUE(gw_->Stop().ok());  // a second stop is harmless
}

TEST(GatewayRoutesTest, EveryRouteNamesADeclaredMethodOnce) {
  std::set<std::string_view> paths, methods;
  for (const auto& r : Routes()) {
    EXPECT_TRUE(r.path.starts_with("/v3alpha/")) << r.path;
    EXPECT_TRUE(paths.insert(r.path).second) << r.path;
    EXPECT_TRUE(methods.insert(r.method).second) << r.method;
  }
  // Constructing a gateway checks every method against the descriptors.
  Gateway gw(Dial("127.0.0.1:1", grpc::InsecureChannelCredentials()));
  EXPECT_EQ(paths.size(), 35u);
}

TEST(GatewayRoutesTest, UnreachableServerIsUnavailable) {
  Gateway gw(Dial("127.0.0.1:1", grpc::InsecureChannelCredentials()));
  http::Request msg{bh::verb::post, "/v3alpha/maintenance/status", 11};
  auto r = http::MakeServerRequest(std::move(msg));
  ASSERT_TRUE(r.ok());
  http::ResponseRecorder w;
  gw.Serve(*r, w);
  EXPECT_EQ(w.status, 503);
  EXPECT_NE(w.body.find(R"("code":14})"), std::string::npos) << w.body;
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::gateway
