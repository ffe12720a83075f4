// Client: the store's version-3 client. A gRPC channel to each of the
// store's endpoints, and the six API members over them (KV, Lease, Watcher,
// Cluster, Maintenance, Auth), each with its retry rules and error mapping.
//
// New returns without waiting for the store unless a dial timeout is set;
// calls then wait for a ready connection, or are repeated once one is ready.
// The client keeps a transport to every endpoint and sends its calls to
// one that is up (the balancer's pin), moving to another when it is lost.
//
// Token authentication (Username and Password both set) refuses plain
// endpoints other than loopback and unix-socket ones: a token never travels
// in clear over a network.
//
// Thread safety: every operation may be called from any thread; Close once.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/clientv3/admin.h"
#include "hoard/clientv3/context.h"
#include "hoard/clientv3/endpoints.h"
#include "hoard/clientv3/kv.h"
#include "hoard/clientv3/lease.h"
#include "hoard/clientv3/watch.h"

namespace unicorv::hoard::clientv3 {

// PEM texts; empty members are not used.
struct TLSConfig {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

struct Config {
  // URLs ("http://h:p", "https://h:p", "unix://name") or bare "host:port".
  std::vector<std::string> Endpoints;
  std::chrono::milliseconds AutoSyncInterval{0};
  std::chrono::milliseconds DialTimeout{0};
  std::optional<TLSConfig> TLS;
  std::string Username;
  std::string Password;
};

// How one endpoint is reached.
struct ParsedEndpoint {
  std::string protocol;  // "tcp", "unix", or empty: cannot be dialled
  std::string host;
  std::string scheme;    // empty for a bare host:port
};
ParsedEndpoint ParseEndpoint(const std::string& endpoint);
// True when the host part names this machine's loopback interface.
bool IsLoopbackHost(const std::string& host);

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> New(Config cfg);
  ~Client();

  // Ends the client: cancels its context, closes the watcher, the lease
  // client and the channels.
  // A second call returns ErrConnClosing.
  base::Status Close();
  const Context& Ctx() const { return ctx_; }
  std::vector<std::string> Endpoints() const;
  // Re-targets the open connection: calls go to the new endpoints from now
  // on (an endpoint kept keeps its transport). An endpoint that cannot be
  // dialled changes nothing.
  base::Status SetEndpoints(std::vector<std::string> eps);
  // Replaces the endpoints with the client URLs of the member list.
  base::Status Sync(const Context& ctx);
  // A separate connection to one endpoint of the client's list, found by
  // its host and dialled as listed; any other host is refused.
  base::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& endpoint) const;
  // The channel calls go through now: the pinned endpoint's.
  std::shared_ptr<grpc::Channel> ActiveConnection() const { return conns_->Pick()->channel; }
  Balancer& balancer() { return conns_->balancer(); }

  KV& kv() { return *kv_; }
  Lease& lease() { return *lease_; }
  Watcher& watcher() { return *watcher_; }
  Cluster& cluster() { return *cluster_; }
  Maintenance& maintenance() { return *maintenance_; }
  Auth& auth() { return *auth_; }

 private:
  explicit Client(Config cfg);
  base::Status Init();
  base::Result<std::shared_ptr<grpc::Channel>> DialChannel(const std::string& endpoint,
                                                           const std::string& target = "",
                                                           bool counted = true) const;
  base::Status GetToken(const Context& ctx);
  void WaitReady(const Context& ctx, std::chrono::milliseconds max_wait) const;
  void AutoSync();

  mutable base::Mutex eps_mu_;
  std::vector<std::string> endpoints_ GUARDED_BY(eps_mu_);
  Config cfg_;  // its Endpoints are endpoints_
  Context ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<Backoff> backoff_;
  bool authenticate_ = false;
  std::shared_ptr<base::SharedMutex> token_mu_ = std::make_shared<base::SharedMutex>();
  std::shared_ptr<std::string> token_ = std::make_shared<std::string>();
  CallDecorator decorate_;
  std::unique_ptr<EndpointConns> conns_;
  // A member of this process under the client's only endpoint, for the KV
  // calls of a client without a token.
  std::shared_ptr<LocalRoute> local_ = std::make_shared<LocalRoute>();
  RetryPolicy retry_, retry_auth_;
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<KV> kv_;
  std::unique_ptr<Lease> lease_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<Maintenance> maintenance_;
  base::Mutex close_mu_;
  bool closed_ GUARDED_BY(close_mu_) = false;
  std::jthread sync_thread_;
};

}  // namespace unicorv::hoard::clientv3
