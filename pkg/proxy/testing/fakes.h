// Test doubles of the proxy's host access (iptables, sysctl, held ports,
// health checks) and builders of Services and Endpoints. For unit tests
// only; the real host paths are exercised in network namespaces.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/proxy/healthcheck/healthcheck.h"
#include "pkg/proxy/iptables/names.h"
#include "pkg/util/iptables/iptables.h"
#include "pkg/util/sysctl/sysctl.h"

namespace unicorv::pkg::proxy::testing {

namespace ipt = ::unicorv::pkg::util::iptables;

// Records every change; SaveInto answers the chains of `nat_chains` (nat)
// and none (filter).
class FakeIPTables final : public ipt::Interface {
 public:
  void AddReloadFunc(std::function<void()>) override {}
  base::Status DeleteChain(const ipt::Table& t, const ipt::Chain& c) override;
  base::Status DeleteRule(const ipt::Table& t, const ipt::Chain& c, const std::vector<std::string>& args) override;
  void Destroy() override {}
  base::Result<bool> EnsureChain(const ipt::Table& t, const ipt::Chain& c) override;
  base::Result<bool> EnsureRule(ipt::RulePosition pos, const ipt::Table& t, const ipt::Chain& c,
                                const std::vector<std::string>& args) override;
  base::Status FlushChain(const ipt::Table& t, const ipt::Chain& c) override;
  base::Result<std::string> GetVersion() override;
  bool IsIpv6() const override { return false; }
  base::Status Restore(const ipt::Table& t, std::string_view data, ipt::FlushFlag, ipt::RestoreCountersFlag) override;
  base::Status RestoreAll(std::string_view data, ipt::FlushFlag, ipt::RestoreCountersFlag) override;
  base::Status SaveInto(const ipt::Table& t, std::string* out) override;

  std::string version = "1.8.9";
  int version_calls = 0;  // GetVersion's
  std::vector<std::string> nat_chains;
  std::set<std::string> chains;  // "table chain"
  std::vector<std::string> rules;  // "table chain words..." in the order added
  // "-D table chain words...", "-F table chain", "-X table chain", in the
  // order asked, whether there was anything to remove or not.
  std::vector<std::string> removals;
  std::vector<std::string> restores;
  bool fail_restore = false;
};

class FakeSysctl final : public ::unicorv::pkg::util::sysctl::Interface {
 public:
  base::Result<int64_t> GetSysctl(std::string_view name) override;
  base::Status SetSysctl(std::string_view name, int64_t value) override;
  std::map<std::string, int64_t> values;
};

// Refuses the ports in `*refused`; holds every other one, and notes in
// `*closed` (when given) each port whose socket is closed.
class FakePortOpener final : public iptables::PortOpener {
 public:
  explicit FakePortOpener(const std::set<int>* refused, std::vector<int>* closed = nullptr)
      : refused_(refused), closed_(closed) {}
  base::Result<std::shared_ptr<iptables::Closeable>> OpenLocalPort(const iptables::LocalPort& lp) override;

 private:
  const std::set<int>* refused_;
  std::vector<int>* closed_;
};

class FakeHealthServer final : public healthcheck::Server {
 public:
  base::Status SyncServices(const std::map<healthcheck::ServiceName, uint16_t>& s) override {
    services = s;
    return base::OkStatus();
  }
  base::Status SyncEndpoints(const std::map<healthcheck::ServiceName, int>& e) override {
    endpoints = e;
    return base::OkStatus();
  }
  std::map<healthcheck::ServiceName, uint16_t> services;
  std::map<healthcheck::ServiceName, int> endpoints;
};

struct PortSpec {
  std::string name;
  std::string protocol;
  int port = 0;
  int node_port = 0;
};

api::Service MakeService(const std::string& ns, const std::string& name, const std::string& cluster_ip,
                         const std::vector<PortSpec>& ports);
// One subset with one port and the ready addresses.
api::Endpoints MakeEndpoints(const std::string& ns, const std::string& name, const std::string& port_name, int port,
                             const std::vector<std::string>& ips);

}  // namespace unicorv::pkg::proxy::testing
