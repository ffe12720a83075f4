#include "pkg/proxy/testing/fakes.h"

namespace unicorv::pkg::proxy::testing {
namespace {

// Joins with single spaces, so ("nat", "A", {"-j", "B"}) gives "nat A -j B". Argument order
// counts, but how the words are split does not: {"-j B"} gives the same key.
std::string Key(const ipt::Table& t, const ipt::Chain& c, const std::vector<std::string>& args) {
  std::string k = t + " " + c;
  for (const auto& a : args) k += " " + a;
  return k;
}

class FakeCloseable final : public iptables::Closeable {
 public:
  FakeCloseable(int port, std::vector<int>* closed) : port_(port), closed_(closed) {}
  base::Status Close() override {
    // A null list turns recording off; otherwise the list must outlive this object. A second Close
    // records the port again.
    if (closed_) closed_->push_back(port_);
    return base::OkStatus();
  }

 private:
  int port_;
  std::vector<int>* closed_;
};

}  // namespace

base::Status FakeIPTables::DeleteChain(const ipt::Table& t, const ipt::Chain& c) {
  // Logged before the lookup, so attempts on an absent chain show up too.
  removals.push_back("-X " + t + " " + c);
  if (!chains.erase(t + " " + c)) return ipt::NotFoundError("no chain " + c);
  return base::OkStatus();
}

base::Status FakeIPTables::DeleteRule(const ipt::Table& t, const ipt::Chain& c, const std::vector<std::string>& args) {
  const std::string k = Key(t, c, args);
  removals.push_back("-D " + k);
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (*it == k) {
      // Erasing invalidates the iterator, hence the break right after it.
      rules.erase(it);
      break;
    }
  }
  // An absent rule is still a success, unlike an absent chain in DeleteChain.
  return base::OkStatus();
}

base::Result<bool> FakeIPTables::EnsureChain(const ipt::Table& t, const ipt::Chain& c) {
  // True means the chain already existed, as insert reports false for a duplicate.
  return !chains.insert(t + " " + c).second;
}

// The position is ignored: a new rule goes to the end, and a duplicate returns true without being
// added.
base::Result<bool> FakeIPTables::EnsureRule(ipt::RulePosition, const ipt::Table& t, const ipt::Chain& c,
                                            const std::vector<std::string>& args) {
  const std::string k = Key(t, c, args);
  for (const auto& r : rules) {
    if (r == k) return true;
  }
  rules.push_back(k);
  return false;
}

base::Status FakeIPTables::FlushChain(const ipt::Table& t, const ipt::Chain& c) {
  removals.push_back("-F " + t + " " + c);
  if (!chains.count(t + " " + c)) return ipt::NotFoundError("no chain " + c);
  // The trailing space keeps the match to the whole chain name: flushing "A" in nat spares "nat AB
  // -j X".
  std::erase_if(rules, [&](const std::string& r) { return r.rfind(t + " " + c + " ", 0) == 0; });
  return base::OkStatus();
}

base::Result<std::string> FakeIPTables::GetVersion() {
  ++version_calls;
  return version;
}

base::Status FakeIPTables::Restore(const ipt::Table&, std::string_view data, ipt::FlushFlag, ipt::RestoreCountersFlag) {
  // Recorded even when fail_restore makes the call fail.
  restores.emplace_back(data);
  return fail_restore ? base::UnknownError("exit status 1 (restore failed)") : base::OkStatus();
}

base::Status FakeIPTables::RestoreAll(std::string_view data, ipt::FlushFlag f, ipt::RestoreCountersFlag c) {
  return Restore("", data, f, c);
}

// Appends to the caller's string without clearing it.
base::Status FakeIPTables::SaveInto(const ipt::Table& t, std::string* out) {
  *out += "*" + t + "\n";
  if (t == "nat") {
    for (const auto& c : nat_chains) *out += ":" + c + " - [0:0]\n";
  }
  *out += "COMMIT\n";
  return base::OkStatus();
}

base::Result<int64_t> FakeSysctl::GetSysctl(std::string_view name) {
  auto it = values.find(std::string(name));
  if (it == values.end()) return base::NotFound("open: no such file or directory");
  return it->second;
}

base::Status FakeSysctl::SetSysctl(std::string_view name, int64_t value) {
  values[std::string(name)] = value;
  return base::OkStatus();
}

base::Result<std::shared_ptr<iptables::Closeable>> FakePortOpener::OpenLocalPort(const iptables::LocalPort& lp) {
  // Refused ports are read through the pointer on each call, so later changes to the set take
  // effect.
  if (refused_->count(lp.port)) return base::Unavailable("bind: address already in use");
  return std::shared_ptr<iptables::Closeable>(std::make_shared<FakeCloseable>(lp.port, closed_));
}

api::Service MakeService(const std::string& ns, const std::string& name, const std::string& cluster_ip,
                         const std::vector<PortSpec>& ports) {
  api::Service s;
  s.ObjectMeta.Namespace = ns;
  s.ObjectMeta.Name = name;
  s.Spec.ClusterIP = cluster_ip;
  s.Spec.Type = "ClusterIP";
  s.Spec.SessionAffinity = "None";
  for (const auto& p : ports) {
    api::ServicePort sp;
    sp.Name = p.name;
    sp.Protocol = p.protocol;
    sp.Port = p.port;
    sp.NodePort = p.node_port;
    s.Spec.Ports.push_back(sp);
    // One nonzero node port is enough to switch the whole service from ClusterIP to NodePort.
    if (p.node_port) s.Spec.Type = "NodePort";
  }
  return s;
}

api::Endpoints MakeEndpoints(const std::string& ns, const std::string& name, const std::string& port_name, int port,
                             const std::vector<std::string>& ips) {
  api::Endpoints e;
  e.ObjectMeta.Namespace = ns;
  e.ObjectMeta.Name = name;
  api::EndpointSubset sub;
  for (const auto& ip : ips) sub.Addresses.push_back(api::EndpointAddress{.IP = ip});
  sub.Ports.push_back(api::EndpointPort{.Name = port_name, .Port = port, .Protocol = "TCP"});
  // All addresses share one subset and its single TCP port; an empty ips still yields a subset,
  // without addresses.
  e.Subsets.push_back(sub);
  return e;
}

}  // namespace unicorv::pkg::proxy::testing
