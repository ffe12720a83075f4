// A put load against running store members, for the cluster benchmark
// script: each client sends 256-byte puts one at a time for the given
// seconds; clients are spread over the endpoints, 16 to a connection.
//
// Usage: hoard_put_load <clients> <seconds> <host:port>...
// With HOARD_PUT_LOAD_CERTS=DIR the calls go over TLS with the client
// certificate the launcher writes there (hoard-ca.crt, hoard-client.{crt,key}).
// Prints one line: {"clients":N,"puts_per_s":X,"p50_us":X,"p99_us":X,"errors":N}
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace pb = ::hoardserverpb;
using unicorv::base::clock::RealClock;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::shared_ptr<grpc::ChannelCredentials> Credentials() {
  const char* dir = std::getenv("HOARD_PUT_LOAD_CERTS");
  if (dir == nullptr || *dir == '\0') return grpc::InsecureChannelCredentials();
  const std::string d(dir);
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = ReadFile(d + "/hoard-ca.crt");
  o.pem_private_key = ReadFile(d + "/hoard-client.key");
  o.pem_cert_chain = ReadFile(d + "/hoard-client.crt");
  return grpc::SslCredentials(o);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <clients> <seconds> <host:port>...\n", argv[0]);
    return 2;
  }
  const int clients = std::stoi(argv[1]);
  const auto length = std::chrono::milliseconds(static_cast<int64_t>(std::stod(argv[2]) * 1000));
  std::vector<std::string> eps(argv + 3, argv + argc);
  std::vector<std::shared_ptr<grpc::Channel>> chans;
  const auto creds = Credentials();
  for (int i = 0; i < (clients + 15) / 16 * static_cast<int>(eps.size()); ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    chans.push_back(grpc::CreateCustomChannel(eps[i % eps.size()], creds, args));
  }
  const std::string value(256, 'v');
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int64_t> errors{0};
  std::vector<std::vector<int64_t>> lat(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // Client c's connection: its endpoint is c modulo the endpoints.
      auto stub = pb::KV::NewStub(chans[(c / 16) * eps.size() + c % eps.size()]);
      while (!go.load()) std::this_thread::yield();
      for (int64_t seq = 0; !stop.load(); ++seq) {
        pb::PutRequest req;
        req.set_key("bench/" + std::to_string(c) + "/" + std::to_string(seq % 1000));
        req.set_value(value);
        pb::PutResponse resp;
        grpc::ClientContext ctx;
        ctx.set_deadline(RealClock::Get().Now() + std::chrono::seconds(10));
        const auto t0 = RealClock::Get().SteadyNow();
        grpc::Status s = stub->Put(&ctx, req, &resp);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(RealClock::Get().SteadyNow() - t0);
        if (s.ok()) {
          lat[c].push_back(us.count());
        } else {
          errors.fetch_add(1);
        }
      }
    });
  }
  // Every connection up before the clock starts.
  for (auto& ch : chans) ch->WaitForConnected(RealClock::Get().Now() + std::chrono::seconds(30));
  const auto start = RealClock::Get().SteadyNow();
  go.store(true);
  std::this_thread::sleep_for(length);  // the load's length, not a wait for a condition
  stop.store(true);
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(RealClock::Get().SteadyNow() - start).count();
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
  std::printf("{\"clients\":%d,\"puts_per_s\":%.0f,\"p50_us\":%ld,\"p99_us\":%ld,\"errors\":%ld}\n", clients,
              all.size() / secs, static_cast<long>(pct(0.5)), static_cast<long>(pct(0.99)),
              static_cast<long>(errors.load()));
  return 0;
}
