// One member serving its gRPC services on its client port, for the tests of
// the routes that skip the connection: reached in-process under the URL
// "http://127.0.0.1:<port>" and over the connection under the bare
// "127.0.0.1:<port>".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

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

}  // namespace unicorv::hoard::embed
