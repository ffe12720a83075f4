// A put load against running store members, for the cluster benchmark
// script: each client sends 256-byte puts one at a time for the given
// seconds; clients are spread over the endpoints, 16 to a connection.
//
// Usage: hoard_put_load <clients> <seconds> <host:port>...
// With HOARD_PUT_LOAD_CERTS=DIR the calls go over TLS with the client
// certificate the launcher writes there (hoard-ca.crt, hoard-client.{crt,key}).
// With HOARD_PUT_LOAD_QUEUES=N the clients' calls are asynchronous, polled by
// N threads (a completion queue each) instead of a thread per client: the
// same load at a fraction of the client's CPU, for a load on few cores.
// HOARD_PUT_LOAD_VALUE_BYTES sets the value's size (default 256).
// Prints one line:
// {"clients":N,"puts":N,"puts_per_s":X,"p50_us":X,"p99_us":X,"errors":N}
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/file.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace pb = ::hoardserverpb;
using unicorv::base::clock::RealClock;

namespace {

// A missing certificate reads as empty: the TLS set-up then says which.
std::string ReadFile(const std::string &path) { return unicorv::base::ReadFile(path).value_or(""); }

std::shared_ptr<grpc::ChannelCredentials> Credentials() {
  const char *dir = std::getenv("HOARD_PUT_LOAD_CERTS");
  if (dir == nullptr || *dir == '\0')
    return grpc::InsecureChannelCredentials();
  const std::string d(dir);
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = ReadFile(d + "/hoard-ca.crt");
  o.pem_private_key = ReadFile(d + "/hoard-client.key");
  o.pem_cert_chain = ReadFile(d + "/hoard-client.crt");
  return grpc::SslCredentials(o);
}

std::string Value() {
  const char *n = std::getenv("HOARD_PUT_LOAD_VALUE_BYTES");
  return std::string(n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 256, 'v');
}

struct Slot {
  int client = 0;
  int64_t seq = 0;
  pb::PutRequest req;
  pb::PutResponse resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientAsyncResponseReader<pb::PutResponse>> reader;
  unicorv::base::clock::SteadyTime t0;
};

// Every client one call outstanding, its answers polled by its queue's thread.
void RunAsync(int clients, int queues, std::chrono::milliseconds length,
              const std::vector<std::unique_ptr<pb::KV::Stub>> &stubs,
              std::vector<std::vector<int64_t>> &lat,
              std::atomic<int64_t> &errors, double &secs) {
  const std::string value = Value();
  std::vector<Slot> slots(clients);
  std::vector<std::unique_ptr<grpc::CompletionQueue>> cqs;
  for (int q = 0; q < queues; ++q)
    cqs.push_back(std::make_unique<grpc::CompletionQueue>());
  std::atomic<bool> stop{false};
  auto start = [&](Slot &s) {
    s.req.set_key("bench/" + std::to_string(s.client) + "/" +
                  std::to_string(s.seq++ % 1000));
    s.req.set_value(value);
    s.ctx = std::make_unique<grpc::ClientContext>();
    s.ctx->set_deadline(RealClock::Get().Now() + std::chrono::seconds(10));
    s.t0 = RealClock::Get().SteadyNow();
    s.reader = stubs[s.client]->AsyncPut(s.ctx.get(), s.req,
                                         cqs[s.client % queues].get());
    s.reader->Finish(&s.resp, &s.status, &s);
  };
  const auto t0 = RealClock::Get().SteadyNow();
  for (int c = 0; c < clients; ++c) {
    slots[c].client = c;
    start(slots[c]);
  }
  std::vector<std::thread> threads;
  for (int q = 0; q < queues; ++q) {
    threads.emplace_back([&, q] {
      int outstanding = 0;
      for (int c = q; c < clients; c += queues)
        ++outstanding;
      void *tag;
      bool ok;
      while (outstanding > 0 && cqs[q]->Next(&tag, &ok)) {
        auto &s = *static_cast<Slot *>(tag);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            RealClock::Get().SteadyNow() - s.t0);
        if (s.status.ok()) {
          lat[s.client].push_back(us.count());
        } else {
          errors.fetch_add(1);
        }
        if (stop.load()) {
          --outstanding;
        } else {
          start(s);
        }
      }
    });
  }
  std::this_thread::sleep_for(
      length); // the load's length, not a wait for a condition
  stop.store(true);
  secs =
      std::chrono::duration<double>(RealClock::Get().SteadyNow() - t0).count();
  for (auto &t : threads)
    t.join();
  for (auto &cq : cqs) {
    cq->Shutdown();
    void *tag;
    bool ok;
    while (cq->Next(&tag, &ok)) {
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <clients> <seconds> <host:port>...\n",
                 argv[0]);
    return 2;
  }
  const int clients = std::stoi(argv[1]);
  const auto length = std::chrono::milliseconds(
      static_cast<int64_t>(std::stod(argv[2]) * 1000));
  std::vector<std::string> eps(argv + 3, argv + argc);
  std::vector<std::shared_ptr<grpc::Channel>> chans;
  const auto creds = Credentials();
  for (int i = 0; i < (clients + 15) / 16 * static_cast<int>(eps.size()); ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL,
                1); // a connection of its own
    chans.push_back(
        grpc::CreateCustomChannel(eps[i % eps.size()], creds, args));
  }
  const std::string value = Value();
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int64_t> errors{0};
  std::vector<std::vector<int64_t>> lat(clients);
  double secs = 0;
  const char *queues = std::getenv("HOARD_PUT_LOAD_QUEUES");
  if (queues != nullptr && std::atoi(queues) > 0) {
    std::vector<std::unique_ptr<pb::KV::Stub>> stubs;
    for (int c = 0; c < clients; ++c)
      stubs.push_back(
          pb::KV::NewStub(chans[(c / 16) * eps.size() + c % eps.size()]));
    for (auto &ch : chans)
      ch->WaitForConnected(RealClock::Get().Now() + std::chrono::seconds(30));
    RunAsync(clients, std::min(clients, std::atoi(queues)), length, stubs, lat,
             errors, secs);
  } else {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        // Client c's connection: its endpoint is c modulo the endpoints.
        auto stub =
            pb::KV::NewStub(chans[(c / 16) * eps.size() + c % eps.size()]);
        while (!go.load())
          std::this_thread::yield();
        for (int64_t seq = 0; !stop.load(); ++seq) {
          pb::PutRequest req;
          req.set_key("bench/" + std::to_string(c) + "/" +
                      std::to_string(seq % 1000));
          req.set_value(value);
          pb::PutResponse resp;
          grpc::ClientContext ctx;
          ctx.set_deadline(RealClock::Get().Now() + std::chrono::seconds(10));
          const auto t0 = RealClock::Get().SteadyNow();
          grpc::Status s = stub->Put(&ctx, req, &resp);
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
              RealClock::Get().SteadyNow() - t0);
          if (s.ok()) {
            lat[c].push_back(us.count());
          } else {
            errors.fetch_add(1);
          }
        }
      });
    }
    // Every connection up before the clock starts.
    for (auto &ch : chans)
      ch->WaitForConnected(RealClock::Get().Now() + std::chrono::seconds(30));
    const auto start = RealClock::Get().SteadyNow();
    go.store(true);
    std::this_thread::sleep_for(
        length); // the load's length, not a wait for a condition
    stop.store(true);
    for (auto &t : threads)
      t.join();
    secs = std::chrono::duration<double>(RealClock::Get().SteadyNow() - start)
               .count();
  }
  std::vector<int64_t> all;
  for (auto &l : lat)
    all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0 : all[static_cast<size_t>(p * (all.size() - 1))];
  };
  std::printf("{\"clients\":%d,\"puts\":%zu,\"puts_per_s\":%.0f,\"p50_us\":%ld,"
              "\"p99_us\":%ld,\"errors\":%ld}\n",
              clients, all.size(), all.size() / secs, static_cast<long>(pct(0.5)),
              static_cast<long>(pct(0.99)), static_cast<long>(errors.load()));
  return 0;
}
