// The peers of the store's puts over TLS (binary_put_bench.sh): a bare gRPC
// callback server of the KV service with the store's serving certificate,
// asking for a client certificate of the store's authority as the store's
// client port does. Without a directory it answers each put at once (a TLS
// round trip); with one it appends every put to a file there and answers a
// batch once one fdatasync made it durable, taking every put that came
// while the last sync ran into the next batch: the least a durable store
// behind the same TLS can do.
//
// Usage: hoard_tls_peer CERTS_DIR [SYNC_DIR]
// Prints "addr 127.0.0.1:PORT" once it serves; on its input's end prints
// "syncs N puts N sync_us N" (the time in its writes and syncs) and stops.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <chrono>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace pb = ::hoardserverpb;
using unicorv::base::CondVar;
using unicorv::base::Mutex;
using unicorv::base::MutexLock;

namespace {

// A missing certificate reads as empty: the TLS set-up then says which.
std::string ReadFile(const std::string &path) { return unicorv::base::ReadFile(path).value_or(""); }

void Header(pb::ResponseHeader *h) {
  h->set_cluster_id(1);
  h->set_member_id(2);
  h->set_revision(3);
  h->set_raft_term(4);
}

// Puts waiting for the sync that makes them durable.
class Syncer {
public:
  explicit Syncer(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Syncer() {
    {
      MutexLock l(mu_);
      stop_ = true;
    }
    cv_.NotifyOne();
    thread_.join();
  }
  void Add(grpc::ServerUnaryReactor *r, std::string record) {
    bool wake;
    {
      MutexLock l(mu_);
      wake = pending_.empty();
      pending_.push_back(r);
      data_ += record;
    }
    if (wake)
      cv_.NotifyOne();
  }
  // Syncs, puts, and the microseconds spent writing and syncing.
  std::tuple<uint64_t, uint64_t, uint64_t> Counts() {
    MutexLock l(mu_);
    return {syncs_, puts_, sync_us_};
  }

private:
  void Run() {
    std::vector<grpc::ServerUnaryReactor *> batch;
    std::string data;
    for (;;) {
      {
        MutexLock l(mu_);
        while (pending_.empty() && !stop_)
          cv_.Wait(l);
        if (pending_.empty())
          return;
        batch.swap(pending_);
        data.swap(data_);
      }
      const auto t0 = std::chrono::steady_clock::now();
      if (write(fd_, data.data(), data.size()) !=
              static_cast<ssize_t>(data.size()) ||
          fdatasync(fd_) != 0)
        std::abort();
      const auto took = std::chrono::steady_clock::now() - t0;
      for (auto *r : batch)
        r->Finish(grpc::Status::OK);
      {
        MutexLock l(mu_);
        ++syncs_;
        puts_ += batch.size();
        sync_us_ += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(took).count());
      }
      batch.clear();
      data.clear();
    }
  }

  const int fd_;
  Mutex mu_;
  CondVar cv_;
  std::vector<grpc::ServerUnaryReactor *> pending_ GUARDED_BY(mu_);
  std::string data_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  uint64_t syncs_ GUARDED_BY(mu_) = 0, puts_ GUARDED_BY(mu_) = 0, sync_us_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

class PeerKV final : public pb::KV::CallbackService {
public:
  explicit PeerKV(Syncer *syncer) : syncer_(syncer) {}

private:
  grpc::ServerUnaryReactor *Put(grpc::CallbackServerContext *ctx,
                                const pb::PutRequest *req,
                                pb::PutResponse *resp) override {
    Header(resp->mutable_header());
    auto *r = ctx->DefaultReactor();
    if (syncer_ == nullptr) {
      r->Finish(grpc::Status::OK);
    } else {
      syncer_->Add(r, req->key() + req->value());
    }
    return r;
  }
  Syncer *const syncer_;
};

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CERTS_DIR [SYNC_DIR]\n", argv[0]);
    return 2;
  }
  const std::string certs = argv[1];
  std::unique_ptr<Syncer> syncer;
  std::string file;
  if (argc >= 3) {
    file = std::string(argv[2]) + "/peer.log";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0)
      return 1;
    syncer = std::make_unique<Syncer>(fd);
  }
  grpc::SslServerCredentialsOptions o(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  o.pem_root_certs = ReadFile(certs + "/hoard-ca.crt");
  o.pem_key_cert_pairs.push_back({ReadFile(certs + "/hoard-server.key"),
                                  ReadFile(certs + "/hoard-server.crt")});
  PeerKV kv(syncer.get());
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(o), &port);
  b.RegisterService(&kv);
  auto server = b.BuildAndStart();
  if (!server || port == 0)
    return 1;
  std::printf("addr 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown();
  if (syncer) {
    auto [syncs, puts, sync_us] = syncer->Counts();
    std::printf("syncs %llu puts %llu sync_us %llu\n",
                static_cast<unsigned long long>(syncs),
                static_cast<unsigned long long>(puts),
                static_cast<unsigned long long>(sync_us));
    syncer.reset();
    unlink(file.c_str());
  }
  return 0;
}
