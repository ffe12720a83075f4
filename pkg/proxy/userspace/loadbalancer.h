// The userspace proxier's endpoint choice: per service port a shuffled
// list handed out in turn, and with "ClientIP" affinity each client IP kept
// on the endpoint it got while it comes back within the time-to-live.
//
// Thread safety: one lock over everything; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/proxy/types.h"

namespace unicorv::pkg::proxy::userspace {

// NextEndpoint's two failures: no entry at all for the service port, or an entry whose list is
// empty.
inline constexpr base::ErrorKind kErrMissingServiceEntry{base::Code::kNotFound, "missing service entry"};
inline constexpr base::ErrorKind kErrMissingEndpoints{base::Code::kUnavailable, "missing endpoints"};

// The proxier's side of the balancer: NewService when a service port is opened, DeleteService when
// it is removed. The proxier calls some of these with its own lock held, so an implementation must
// not call back into the proxier.
class LoadBalancer {
 public:
  virtual ~LoadBalancer() = default;
  virtual void CleanupStaleStickySessions(const ServicePortName& svc) = 0;
  virtual void DeleteService(const ServicePortName& svc) = 0;
  virtual base::Status NewService(const ServicePortName& svc, const std::string& affinity, int ttl_minutes) = 0;
  // `client` is "ip:port".
  virtual base::Result<std::string> NextEndpoint(const ServicePortName& svc, const std::string& client,
                                                 bool session_affinity_reset) = 0;
  virtual bool ServiceHasEndpoints(const ServicePortName& svc) = 0;
};

// Fed from two sides that meet in `services_`: the proxier's calls bring affinity, the endpoint
// events bring addresses.
class LoadBalancerRR final : public LoadBalancer, public EndpointsHandler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Affinity ages are measured with this clock, so a test can pass its own and move the time.
  explicit LoadBalancerRR(Clock clock = [] { return std::chrono::system_clock::now(); });

  void CleanupStaleStickySessions(const ServicePortName& svc) override;
  void DeleteService(const ServicePortName& svc) override;
  base::Status NewService(const ServicePortName& svc, const std::string& affinity, int ttl_minutes) override;
  base::Result<std::string> NextEndpoint(const ServicePortName& svc, const std::string& client,
                                         bool session_affinity_reset) override;
  bool ServiceHasEndpoints(const ServicePortName& svc) override;

  void OnEndpointsAdd(const api::Endpoints& e) override;
  void OnEndpointsUpdate(const api::Endpoints& old_e, const api::Endpoints& e) override;
  void OnEndpointsDelete(const api::Endpoints& e) override;
  void OnEndpointsSynced() override {}

  // The current list (tests).
  std::vector<std::string> Endpoints(const ServicePortName& svc);

 private:
  // One pinned client; its age counts from `last_used`, which every hit renews.
  struct AffinityState {
    std::string client_ip;
    std::string endpoint;
    std::chrono::system_clock::time_point last_used;
  };
  // `index` is the next endpoint to hand out and is 0 after any change of the list. `affinity_map`
  // is keyed by the client's IP without its port, so all connections from one address share an
  // entry.
  struct State {
    std::vector<std::string> endpoints;
    size_t index = 0;
    std::string affinity_type;
    std::map<std::string, AffinityState> affinity_map;
    int ttl_minutes = 180;
    // Only an empty type and "None" mean off; any other text turns affinity on.
    bool AffinityOn() const { return !affinity_type.empty() && affinity_type != "None"; }
  };
  using PortLists = std::map<std::string, std::vector<std::string>>;
  static PortLists BuildPortsToEndpoints(const api::Endpoints& e);
  // This and the two helpers below expect `lock_` to be held.
  State& NewServiceInternal(const ServicePortName& svc, const std::string& affinity, int ttl_minutes);
  void UpdateAffinityMap(const ServicePortName& svc, const std::vector<std::string>& list);
  void SetEndpoints(const ServicePortName& svc, const std::vector<std::string>& list);

  const Clock clock_;
  std::mutex lock_;
  std::map<ServicePortName, State> services_;
};

}  // namespace unicorv::pkg::proxy::userspace
