// EndpointConns: a gRPC channel to each of the client's endpoints, watched
// in the background. A channel that becomes ready is reported up to the
// Balancer, its loss down; calls go through the pinned endpoint's channel.
// While no endpoint is up, calls go through one channel over the whole list
// (gRPC's own pick of the first that connects), so a waiting call proceeds
// on whichever endpoint comes back first. Stopping the service closes the
// balancer. SetEndpoints re-targets the open
// connection: new endpoints get channels, dropped ones lose theirs.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/service.h"
#include "base/status.h"
#include "hoard/clientv3/balancer.h"
#include "hoard/clientv3/stub_ref.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::clientv3 {

namespace pb = ::hoardserverpb;

// The service stubs over one channel.
struct Conn {
  explicit Conn(std::shared_ptr<grpc::Channel> ch);
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<pb::KV::StubInterface> kv;
  std::shared_ptr<pb::Lease::StubInterface> lease;
  std::shared_ptr<pb::Watch::StubInterface> watch;
  std::shared_ptr<pb::Cluster::StubInterface> cluster;
  std::shared_ptr<pb::Maintenance::StubInterface> maintenance;
  std::shared_ptr<pb::Auth::StubInterface> auth;
};

class EndpointConns : public base::Service {
 public:
  // `dial` makes the channel for one endpoint; `target` non-empty names a
  // target over several endpoints, which the channel dials instead.
  using Dial = std::function<base::Result<std::shared_ptr<grpc::Channel>>(const std::string& endpoint,
                                                                          const std::string& target)>;

  // Dials the fallback channel and one per endpoint, and starts watching.
  static base::Result<std::unique_ptr<EndpointConns>> New(const std::vector<std::string>& endpoints, Dial dial);
  ~EndpointConns() override;

  // The pinned endpoint's stubs, or the fallback's while nothing is up.
  std::shared_ptr<const Conn> Pick() const;
  Balancer& balancer() { return balancer_; }
  // Re-targets onto `endpoints`; an endpoint that cannot be dialled is an
  // error and changes nothing.
  base::Status Set(const std::vector<std::string>& endpoints);
  template <class Stub>
  StubRef<Stub> Ref(std::shared_ptr<Stub> Conn::*member) const {
    return StubRef<Stub>(std::function<std::shared_ptr<Stub>()>([this, member] { return Pick().get()->*member; }));
  }

 private:
  struct Watched {
    std::string addr;
    std::shared_ptr<const Conn> conn;
    grpc_connectivity_state state = GRPC_CHANNEL_IDLE;
    std::function<void()> down;  // set while reported up
    bool armed = false;          // a state notification is pending
    bool dropped = false;        // no longer an endpoint
  };

  EndpointConns(const std::vector<std::string>& endpoints, Dial dial);
  base::Result<std::map<std::string, std::shared_ptr<const Conn>>> DialAll(
      const std::vector<std::string>& endpoints, std::shared_ptr<const Conn>* fallback) const;
  void Install(std::map<std::string, std::shared_ptr<const Conn>> conns, std::shared_ptr<const Conn> fallback)
      REQUIRES(mu_);
  base::Status OnStart() override;
  base::Status OnStop() override;
  void Run(std::stop_token stop);
  void Observe(Watched& w, grpc_connectivity_state s) REQUIRES(mu_);

  Dial dial_;
  Balancer balancer_;
  mutable base::Mutex mu_;
  std::shared_ptr<const Conn> fallback_ GUARDED_BY(mu_);
  // By address; dropped entries stay until their pending notification ends.
  std::map<std::string, std::shared_ptr<Watched>> watched_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Watched>> retired_ GUARDED_BY(mu_);
  grpc::CompletionQueue cq_;
  std::jthread watcher_;
};

}  // namespace unicorv::hoard::clientv3
