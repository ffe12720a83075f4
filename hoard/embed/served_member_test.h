// One member serving its gRPC services on its client port, for the tests of
// the routes that skip the connection: reached in-process under the URL
// "http://127.0.0.1:<port>" and over the connection under the bare
// "127.0.0.1:<port>".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "hoard/clientv3/client.h"
#include "hoard/clientv3/local_kv.h"
#include "hoard/embed/hoard.h"
#include "hoard/embed/single_member.h"
#include "hoard/hoardserver/api/v3rpc/server.h"
#include "hoard/embed/v3server_adapter.h"

namespace unicorv::hoard::embed {

struct ServedMember {
  std::unique_ptr<V3ServerAdapter> adapter;
  std::unique_ptr<v3rpc::Server> grpc;
  std::unique_ptr<Hoard> hoard;  // after the services: goes before them, as its gRPC server holds them
  std::string bare, url;

  // Starts the member with its data in `data_dir`; a failure fails the
  // calling test (check HasFatalFailure).
  void Start(const std::string& data_dir) {
    Services hooks;
    hooks.RegisterServices = [this](grpc::ServerBuilder& b, hoardserver::HoardServer& s) {
      adapter = std::make_unique<V3ServerAdapter>(&s);
      grpc = std::make_unique<v3rpc::Server>(adapter.get());
      grpc->RegisterOn(b);
      (void)grpc->Start();
    };
    auto started = StartHoard(SingleMemberConfig(data_dir), std::move(hooks));
    ASSERT_TRUE(started.ok()) << started.status().ToString();
    hoard = std::move(*started);
    ASSERT_TRUE(hoard->Server().ReadyNotify().WaitFor(std::chrono::seconds(60))) << "the member was not ready in 60 s";
    bare = hoard->ClientAddrs().at(0);
    url = "http://" + bare;
  }

  void Stop() {
    if (grpc) (void)grpc->Stop();
    if (hoard) EXPECT_TRUE(hoard->Stop().ok());
  }
};

// A client of `endpoint` alone; null (and the test failed) when it cannot be made.
inline std::unique_ptr<clientv3::Client> NewClient(const std::string& endpoint) {
  clientv3::Config cfg;
  cfg.Endpoints = {endpoint};
  auto c = clientv3::Client::New(cfg);
  EXPECT_TRUE(c.ok()) << c.status().ToString();
  return c.ok() ? std::move(*c) : nullptr;
}

// Passes every call to `kv` and counts what reached the member without the
// connection: unary calls in `calls`, watch streams opened in `streams`.
class CountingLocalKV final : public clientv3::LocalKV {
 public:
  using Context = clientv3::Context;
  explicit CountingLocalKV(std::shared_ptr<clientv3::LocalKV> kv) : kv_(std::move(kv)) {}
  grpc::Status Range(const Context& c, const clientv3::pb::RangeRequest& r, clientv3::pb::RangeResponse* o) override {
    ++calls;
    return kv_->Range(c, r, o);
  }
  grpc::Status Put(const Context& c, const clientv3::pb::PutRequest& r, clientv3::pb::PutResponse* o) override {
    ++calls;
    return kv_->Put(c, r, o);
  }
  grpc::Status DeleteRange(const Context& c, const clientv3::pb::DeleteRangeRequest& r,
                           clientv3::pb::DeleteRangeResponse* o) override {
    ++calls;
    return kv_->DeleteRange(c, r, o);
  }
  grpc::Status Txn(const Context& c, const clientv3::pb::TxnRequest& r, clientv3::pb::TxnResponse* o) override {
    ++calls;
    return kv_->Txn(c, r, o);
  }
  void TxnAsync(const Context& c, std::shared_ptr<const clientv3::pb::TxnRequest> r,
                std::shared_ptr<clientv3::pb::TxnResponse> o, std::function<void(const grpc::Status&)> done) override {
    ++calls;
    kv_->TxnAsync(c, std::move(r), std::move(o), std::move(done));
  }
  void LeaseGrantAsync(const Context& c, std::shared_ptr<const clientv3::pb::LeaseGrantRequest> r,
                       std::shared_ptr<clientv3::pb::LeaseGrantResponse> o,
                       std::function<void(const grpc::Status&)> done) override {
    ++calls;
    kv_->LeaseGrantAsync(c, std::move(r), std::move(o), std::move(done));
  }
  grpc::Status RangeIndex(const Context& c, const clientv3::pb::RangeRequest& r, clientv3::KeyRevisions* o) override {
    ++calls;
    return kv_->RangeIndex(c, r, o);
  }
  std::unique_ptr<grpc::ClientReaderWriterInterface<clientv3::pb::WatchRequest, clientv3::pb::WatchResponse>> Watch(
      const Context& c) override {
    auto s = kv_->Watch(c);
    if (s) ++streams;
    return s;
  }
  std::atomic<int> calls{0}, streams{0};

 private:
  std::shared_ptr<clientv3::LocalKV> kv_;
};

}  // namespace unicorv::hoard::embed
