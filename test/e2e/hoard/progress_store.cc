// The embedded store with the version-3 services, with a progress report
// interval short enough for a test to wait for (the launcher's is ten
// minutes). The services listen on a gRPC port of their own, so that these
// tests depend only on the watch machinery, not on the store's shared
// client port (tested through the real binary).
//
// Usage: progress_store <data dir> <grpc port> <store client port> <peer port> <interval ms>
// Prints "ready" once the services answer; stops on SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "hoard/embed/hoard.h"
#include "hoard/embed/single_member.h"
#include "hoard/embed/v3server_adapter.h"
#include "hoard/hoardserver/api/v3rpc/server.h"
#include "hoard/hoardserver/api/v3rpc/watch.h"

namespace v3rpc = unicorv::hoard::hoardserver::api::v3rpc;
namespace embed = unicorv::hoard::embed;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <data dir> <grpc port> <store client port> <peer port> <interval ms>\n",
                 argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  v3rpc::SetProgressReportIntervalForTest(std::chrono::milliseconds(std::stoi(argv[5])));
  auto cfg = embed::SingleMemberConfig(argv[1], std::string("http://127.0.0.1:") + argv[3],
                                       std::string("http://127.0.0.1:") + argv[4]);

  // The client port serves the services too (the embedding needs some).
  std::unique_ptr<embed::V3ServerAdapter> port_adapter;
  std::unique_ptr<v3rpc::Server> port_rpc;
  embed::Services hooks;
  hooks.RegisterServices = [&](grpc::ServerBuilder& b, unicorv::hoard::hoardserver::HoardServer& s) {
    port_adapter = std::make_unique<embed::V3ServerAdapter>(&s);
    port_rpc = std::make_unique<v3rpc::Server>(port_adapter.get());
    port_rpc->RegisterOn(b);
    (void)port_rpc->Start();
  };
  auto started = embed::StartHoard(cfg, std::move(hooks));
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.status().message().c_str());
    return 1;
  }
  auto hoard = std::move(started).value();
  if (!hoard->Server().ReadyNotify().WaitFor(std::chrono::seconds(60))) {
    std::fprintf(stderr, "store not ready\n");
    return 1;
  }
  embed::V3ServerAdapter adapter(&hoard->Server());
  v3rpc::Server rpc(&adapter);
  rpc.ListenOn(std::string("127.0.0.1:") + argv[2]);
  if (auto st = rpc.Start(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)rpc.Stop();
  (void)port_rpc->Stop();
  (void)hoard->Stop();
  return 0;
}
