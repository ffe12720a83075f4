// The iptables proxier: the change handlers record net changes; one rule
// sync writes every proxier chain of the filter and nat tables in one
// iptables-restore run, holds the node ports and local external IPs, tells
// the health checks and clears stale UDP connection tracking.
//
// Everything it runs (iptables programs, conntrack, sockets, /proc/sys/net)
// acts in the network namespace of the thread that runs the sync, so a test
// runs it on threads that entered a namespace of the test's own.
//
// Thread safety: handlers and Sync from any thread; runs never overlap.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "pkg/proxy/healthcheck/healthcheck.h"
#include "pkg/proxy/iptables/maps.h"
#include "pkg/proxy/iptables/names.h"
#include "pkg/proxy/types.h"
#include "pkg/util/async/bounded_frequency_runner.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/iptables/iptables.h"
#include "pkg/util/sysctl/sysctl.h"

namespace unicorv::pkg::proxy::iptables {

namespace ipt = ::unicorv::pkg::util::iptables;
namespace sysctl = ::unicorv::pkg::util::sysctl;
namespace uexec = ::unicorv::pkg::util::exec;
namespace async = ::unicorv::pkg::util::async;

inline constexpr const char* kMinIPTablesVersion = "1.4.11";
inline constexpr const char* kRouteLocalnetSysctl = "net/ipv4/conf/all/route_localnet";
inline constexpr const char* kBridgeNFCallIPTablesSysctl = "net/bridge/bridge-nf-call-iptables";

// A warning about the node: (reason, message).
using NodeEventFn = std::function<void(const std::string& reason, const std::string& message)>;

// The API object a warning is about.
struct ObjectRef {
  std::string kind;  // "Service", "Endpoints"
  std::string namespace_;
  std::string name;
  std::string uid;
};
// A warning about an API object: (object, reason, message).
using ObjectEventFn =
    std::function<void(const ObjectRef& object, const std::string& reason, const std::string& message)>;
// The reason of the warning that parts of an object are left out of the rules.
inline constexpr const char* kNotProxiedReason = "NotProxied";

// iptables at least 1.4.11 and route_localnet readable under `sysctl`.
base::Result<bool> CanUseIPTablesProxier(ipt::Interface& versioner, sysctl::Interface& sysctl);

// "0x00004000/0x00004000" for bit 14.
std::string MasqueradeMark(int bit);

struct ProxierConfig {
  ipt::Interface* iptables = nullptr;
  sysctl::Interface* sysctl = nullptr;
  uexec::Interface* exec = nullptr;
  base::clock::Duration sync_period = std::chrono::seconds(30);
  base::clock::Duration min_sync_period = std::chrono::seconds(5);
  bool masquerade_all = false;
  int masquerade_bit = 14;
  std::string cluster_cidr;
  std::string hostname;
  std::string node_ip;  // empty: 127.0.0.1
  NodeEventFn recorder;
  // Told, once per object change, what of a Service or Endpoints object
  // the rules leave out and why; may be empty.
  ObjectEventFn object_recorder;
  healthcheck::HealthzUpdater* healthz = nullptr;
  // The service health-check server; null: one listening on ":port".
  std::unique_ptr<healthcheck::Server> health_checker;
  std::unique_ptr<PortOpener> port_opener;  // null: ListenPortOpener
  std::string conntrack_program = "conntrack";
};

class Proxier final : public ProxyProvider, public ServiceHandler, public EndpointsHandler {
 public:
  static base::Result<std::unique_ptr<Proxier>> New(ProxierConfig config);
  ~Proxier() override;

  void Sync() override;
  void SyncLoop(std::stop_token stop) override;

  void OnServiceAdd(const api::Service& s) override;
  void OnServiceUpdate(const api::Service& old_s, const api::Service& s) override;
  void OnServiceDelete(const api::Service& s) override;
  void OnServiceSynced() override;
  void OnEndpointsAdd(const api::Endpoints& e) override;
  void OnEndpointsUpdate(const api::Endpoints& old_e, const api::Endpoints& e) override;
  void OnEndpointsDelete(const api::Endpoints& e) override;
  void OnEndpointsSynced() override;

  // One rule sync on the calling thread.
  void SyncProxyRules();

  // The text of the last restore (tests and benchmarks).
  std::string LastRestoreText();
  // How long the last run took to write its restore text.
  std::chrono::nanoseconds LastGenerationTime();
  // Number of successful restores so far.
  int SuccessfulSyncs() const { return successful_syncs_.load(); }

 private:
  explicit Proxier(ProxierConfig config);
  void RequestSync();
  // Sets the services' or the endpoints' first-list flag and runs the rule writer.
  void MarkSynced(bool services);
  // Logs and reports what of the object's new state the rules leave out,
  // when its previous state did not already.
  void ReportService(const api::Service* old_s, const api::Service& s);
  void ReportEndpoints(const api::Endpoints* old_e, const api::Endpoints& e);
  void WriteServicePort(const ServicePortName& name, const ServiceInfo& svc,
                        const std::map<std::string, std::string>& existing_nat, PortsMap* replacement,
                        std::set<std::string>* active_nat) REQUIRES(mu_);
  base::Status HoldPort(const LocalPort& lp, PortsMap* replacement) REQUIRES(mu_);
  // The forward chain's rules, into the restore text.
  void WriteForwardRules() REQUIRES(mu_);
  // Makes the localnet guard's chain, rule and entry; false (logged) on failure.
  bool EnsureLocalnetGuard();
  void ClearUDPConntrackForPort(int port);
  void DeleteEndpointConnections(const std::set<EndpointServicePair>& stale) REQUIRES(mu_);

  ProxierConfig cfg_;
  const Family family_;
  EndpointsChangeMap endpoints_changes_;
  ServiceChangeMap service_changes_;
  // The rule writer's state: one sync at a time, and the tests' readers.
  base::Mutex mu_;
  ServiceMap service_map_ GUARDED_BY(mu_);
  EndpointsMap endpoints_map_ GUARDED_BY(mu_);
  PortsMap ports_map_ GUARDED_BY(mu_);
  bool endpoints_synced_ GUARDED_BY(mu_) = false;
  bool services_synced_ GUARDED_BY(mu_) = false;
  std::atomic<int> initialized_{0};
  std::string masquerade_mark_;
  Probabilities probabilities_ GUARDED_BY(mu_);
  // Stale UDP state found by runs that ended before clearing it.
  std::set<std::string> pending_stale_services_ GUARDED_BY(mu_);
  std::set<EndpointServicePair> pending_stale_endpoints_ GUARDED_BY(mu_);
  std::string iptables_data_ GUARDED_BY(mu_), filter_chains_ GUARDED_BY(mu_), filter_rules_ GUARDED_BY(mu_),
      nat_chains_ GUARDED_BY(mu_), nat_rules_ GUARDED_BY(mu_);
  // The chain lines of the service ports and of stale chains, written
  // after the fixed ones in byte order: iptables-restore takes chains
  // declared in that order for about two thirds of the CPU it spends on
  // them in any other (bench/proxy/README.md).
  std::vector<std::string> nat_chain_lines_ GUARDED_BY(mu_);
  std::string last_restore_ GUARDED_BY(mu_);
  std::chrono::nanoseconds last_generation_ GUARDED_BY(mu_){0};
  std::atomic<int> successful_syncs_{0};
  std::unique_ptr<async::BoundedFrequencyRunner> sync_runner_;
};

// Removes every rule and chain of the iptables mode; true when a step failed.
bool CleanupLeftovers(ipt::Interface& ipt);

// Takes the localnet guard of earlier versions out of the node agent's
// firewall chain (which OUTPUT enters too, so it dropped every new
// connection the host made to 127.0.0.0/8), and its entry from INPUT.
// Safe at any time; true when a step failed.
bool RemoveLegacyLocalnetGuard(ipt::Interface& ipt);

}  // namespace unicorv::pkg::proxy::iptables
