// LBaaS v2 load balancers: one per service (named after its UID), a
// listener and a pool per port, a member per node, optional monitors and
// a floating IP. Ensure converges what exists; the VIP stays as created.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/strings/url.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/lbaas_util.h"
#include "pkg/cloudprovider/providers/openstack/services.h"

namespace unicorv::pkg::cloudprovider::openstack {
namespace {

using namespace std::chrono_literals;
using Obj = LbObj;
// Obj is used as a map from field name to text. The methods read it with [], so a field the
// service left out reads as "" and tests like p["healthmonitor_id"].empty() cover both absent and
// blank. Since [] may add the key, the objects read this way are passed and looped over as
// non-const.
constexpr auto Read = ReadLbObj;

// True when `v`'s array `key` holds an object with "id" == id.
bool Lists(const rapidjson::Value& v, const char* key, const std::string& id) {
  // The order of the tests matters: rapidjson asserts when [] is given a member that is not there
  // or a value that is no object, so the type and HasMember come first. A missing or non-array key
  // counts as "not listed", not as an error.
  if (!v.IsObject() || !v.HasMember(key) || !v[key].IsArray()) return false;
  for (const auto& e : v[key].GetArray()) {
    if (JsonStr(e, "id") == id) return true;
  }
  return false;
}

// Nothing about a load balancer is remembered between calls: each method finds it again by name
// and reads listeners, pools and members afresh, so a call that failed halfway can simply be
// repeated. LBaaS v2 refuses changes while a load balancer is still applying the previous one,
// which is why every change to its tree is followed by Wait before the next request. A new step
// that changes the tree needs the same.
class LbaasV2 final : public LoadBalancer {
 public:
  // `network` is the root of the network endpoint without a version and without a trailing slash,
  // as both paths are appended to it directly. The client is held by reference and the clock by
  // plain pointer, so both must outlive this object.
  LbaasV2(Client& c, std::string network, LoadBalancerOpts opts, base::clock::Clock* clock)
      : c_(c), lb_(network + "/v2.0/lbaas"), net_(network + "/v2.0"), opts_(std::move(opts)), clock_(clock) {}

  // Works from the load balancer outward: find or create it, then for each port its listener,
  // pool, members and monitor, then remove listeners no port claimed, and last the floating IP and
  // security group. Any error returns at once and leaves what was made in place, where the next
  // call finds it by name, port or listener and carries on from there.
  base::Result<api::LoadBalancerStatus> EnsureLoadBalancer(const std::string& cluster, const api::Service& svc,
                                                           const std::vector<api::Node>& nodes) override {
    UNICORV_V(4)("EnsureLoadBalancer({}, {}, {}, {}, {}, {}, {})", cluster, svc.ObjectMeta.Namespace, svc.ObjectMeta.Name,
                 svc.Spec.LoadBalancerIP, PortsText(svc), NodeNames(nodes), svc.ObjectMeta.Annotations);
    // These checks and the source range check below come before the first request, so a service
    // that is refused here leaves nothing behind.
    if (svc.Spec.Ports.empty()) return base::InvalidArgument("no ports provided to openstack load balancer");
    for (const auto& p : svc.Spec.Ports) {
      if (p.Protocol != "TCP") return base::InvalidArgument("Only TCP LoadBalancer is supported for openstack load balancers");
    }
    UNICORV_ASSIGN_OR_RETURN(auto ranges, api::helper::GetLoadBalancerSourceRanges(svc));
    // Source ranges are enforced only by the rules EnsureSecurityGroup makes. Without managed
    // groups a restriction would be dropped silently, so it is refused; ranges that admit everyone
    // need no rule and pass.
    if (!api::helper::IsAllowAll(ranges) && !opts_.ManageSecurityGroups) {
      return base::InvalidArgument(
          "Source range restrictions are not supported for openstack load balancers without managing security groups");
    }
    std::string name = GetLoadBalancerName(svc);
    auto found = ByName(name);
    Obj lb;
    // Only a clear "not found" leads to a creation. Any other failure, two load balancers of the
    // same name included, stops here, as creating after an unclear lookup could add a duplicate.
    if (!found.ok() && base::Is(found.status(), kObjectNotFound)) {
      UNICORV_V(2)("Creating loadbalancer {}", name);
      auto made = CreateLoadBalancer(svc, name);
      if (!made.ok()) return Wrap(made.status(), fmt::format("Error creating loadbalancer {}", name));
      lb = std::move(*made);
    } else if (!found.ok()) {
      return Wrap(found.status(), fmt::format("Error getting loadbalancer {}", name));
    } else {
      UNICORV_V(2)("LoadBalancer {} already exists", name);
      lb = *found;
    }
    // Needed for a found load balancer as well as a new one: an earlier call may have left it in
    // the middle of a change.
    Wait(lb["id"]);

    // Read once, before the loop, so that listeners created below are not in `old` and cannot be
    // taken for obsolete ones.
    auto old = Listeners(lb["id"]);
    if (!old.ok()) return Wrap(old.status(), fmt::format("Error getting LB {} listeners", name));
    for (size_t i = 0; i < svc.Spec.Ports.size(); ++i) {
      const auto& port = svc.Spec.Ports[i];
      std::string listener;
      if (auto it = ListenerForPort(*old, port); it != old->end()) {
        // The ID is copied out before the erase, which invalidates the iterator. Erasing also
        // means that one listener can serve only one port entry.
        listener = (*it)["id"];
        old->erase(it);  // what is left over at the end is obsolete
      }
      if (listener.empty()) {
        UNICORV_V(4)("Creating listener for port {}", port.Port);
        // The doubled braces are fmt's escape for single ones. For the first port, TCP 80, the
        // body reads
        // {"listener":{"name":"listener_<name>_0","protocol":"TCP","protocol_port":80,"loadbalancer_id":"..."}}.
        // The index in the name is only a label: later calls match listeners through
        // ListenerForPort, so reordering the ports does not recreate them.
        auto made = c_.Do("POST", lb_ + "/listeners",
                          fmt::format(R"({{"listener":{{"name":"listener_{}_{}","protocol":{},"protocol_port":{},)"
                                      R"("loadbalancer_id":{}}}}})",
                                      name, i, JsonQuote(port.Protocol), port.Port, JsonQuote(lb["id"])));
        if (!made.ok()) return Wrap(made.status(), "Error creating LB listener");
        listener = JsonStr((*made)["listener"], "id");
        Wait(lb["id"]);
      }
      UNICORV_V(4)("Listener for {} port {}: {}", port.Protocol, port.Port, listener);
      // A listener without a pool is normal here: it was either just created or left by a call
      // that failed between the two requests. Other errors, such as two pools for one listener,
      // are returned.
      auto pool = PoolOf(lb["id"], listener);
      if (!pool.ok() && !base::Is(pool.status(), kObjectNotFound)) {
        return Wrap(pool.status(), fmt::format("Error getting pool for listener {}", listener));
      }
      Obj p = pool.ok() ? *pool : Obj{};
      if (!pool.ok()) {
        UNICORV_V(4)("Creating pool for listener {}", listener);
        // The method is used only when a pool is created; a pool that already exists keeps the
        // algorithm it has.
        std::string method = opts_.LBMethod.empty() ? "ROUND_ROBIN" : opts_.LBMethod;
        auto made = c_.Do("POST", lb_ + "/pools",
                          fmt::format(R"({{"pool":{{"name":"pool_{}_{}","lb_algorithm":{},"protocol":{},"listener_id":{}}}}})",
                                      name, i, JsonQuote(method), JsonQuote(port.Protocol), JsonQuote(listener)));
        if (!made.ok()) return Wrap(made.status(), fmt::format("Error creating pool for listener {}", listener));
        p = Read((*made)["pool"]);
        Wait(lb["id"]);
      }
      UNICORV_V(4)("Pool for listener {}: {}", listener, p["id"]);
      // Runs for new and existing pools alike. A new pool has no members yet, so every node with
      // an address gets one.
      UNICORV_RETURN_IF_ERROR(SyncMembers(lb["id"], p["id"], port.NodePort, nodes));
      // A pool that already names a monitor is left alone, so changed monitor settings do not
      // reach it. A monitor lost or never made because of an earlier failure is created here on
      // the next call.
      if (p["healthmonitor_id"].empty() && opts_.CreateMonitor) {
        UNICORV_V(4)("Creating monitor for pool {}", p["id"]);
        // The cast cuts to whole seconds, the unit sent in the request: 1500 ms becomes 1, while
        // 500 ms becomes 0 and is then reported as missing.
        const int64_t delay = std::chrono::duration_cast<std::chrono::seconds>(opts_.MonitorDelay).count();
        const int64_t timeout = std::chrono::duration_cast<std::chrono::seconds>(opts_.MonitorTimeout).count();
        // The three are required; a zero is no value (a zero delay would
        // probe without pause), so such a monitor is never asked for.
        std::vector<std::string> missing;
        // All missing values are gathered before returning, so one error names every setting to
        // correct, for example "delay, timeout".
        if (delay <= 0) missing.push_back("delay");
        if (timeout <= 0) missing.push_back("timeout");
        if (opts_.MonitorMaxRetries == 0) missing.push_back("max_retries");
        if (!missing.empty()) {
          return base::InvalidArgument(fmt::format(
              "Error creating LB pool healthmonitor: missing required value for {} (zero counts as missing)",
              fmt::join(missing, ", ")));
        }
        auto made = c_.Do(
            "POST", lb_ + "/healthmonitors",
            fmt::format(R"({{"healthmonitor":{{"pool_id":{},"type":{},"delay":{},"timeout":{},"max_retries":{}}}}})",
                        JsonQuote(p["id"]), JsonQuote(port.Protocol), delay, timeout, opts_.MonitorMaxRetries));
        if (!made.ok()) return Wrap(made.status(), "Error creating LB pool healthmonitor");
        p["healthmonitor_id"] = JsonStr((*made)["healthmonitor"], "id");
        Wait(lb["id"]);
      }
      UNICORV_V(4)("Monitor for pool {}: {}", p["id"], p["healthmonitor_id"]);
    }
    // Obsolete listeners go only after every wanted port is in place. If a port above fails, the
    // old listeners stay and keep serving until a later call gets this far.
    for (auto& l : *old) UNICORV_RETURN_IF_ERROR(DeleteListener(lb["id"], l["id"]));

    api::LoadBalancerStatus st;
    // The VIP is always the first ingress entry; a floating IP, found or created, follows as the
    // second.
    st.Ingress.push_back({lb["vip_address"], ""});
    auto fip = FloatingIPOf(lb["vip_port_id"]);
    if (!fip.ok() && !base::Is(fip.status(), kObjectNotFound)) {
      return Wrap(fip.status(), fmt::format("Error getting floating ip for port {}", lb["vip_port_id"]));
    }
    // From here `address` is empty exactly when no floating IP was found or its text is blank. An
    // existing one is reported even when no floating network is configured, and it is never
    // replaced.
    std::string address = fip.ok() ? *fip : "";
    // A load balancer that names no VIP port has nowhere to bind one: an
    // address made without a port would be taken anew by every call.
    if (!fip.ok() && !opts_.FloatingNetworkId.empty() && !lb["vip_port_id"].empty()) {
      UNICORV_V(4)("Creating floating ip for loadbalancer {} port {}", lb["id"], lb["vip_port_id"]);
      // Naming port_id in the creation binds the address in the same request, so the FloatingIPOf
      // lookup of the next call finds it by that port and makes no second one.
      auto made = c_.Do("POST", net_ + "/floatingips",
                        fmt::format(R"({{"floatingip":{{"floating_network_id":{},"port_id":{}}}}})",
                                    JsonQuote(opts_.FloatingNetworkId), JsonQuote(lb["vip_port_id"])));
      if (!made.ok()) {
        return Wrap(made.status(), fmt::format("Error creating LB floatingip {{FloatingNetworkID:{} PortID:{}}}",
                                               opts_.FloatingNetworkId, lb["vip_port_id"]));
      }
      address = JsonStr((*made)["floatingip"], "floating_ip_address");
    }
    if (!address.empty()) st.Ingress.push_back({address, ""});
    if (opts_.ManageSecurityGroups) {
      // A failure here leaves the load balancer serving; the next call
      // finds the group and adds what is missing.
      UNICORV_RETURN_IF_ERROR(EnsureSecurityGroup(cluster, svc, lb["id"], lb["vip_port_id"], ranges));
    }
    return st;
  }

  // A load balancer that does not exist is an answer, not an error: the caller gets an empty Found
  // with an OK status. Errors from the lookup itself are passed on. The status holds the VIP only;
  // no floating IP is asked for.
  base::Result<Found> GetLoadBalancer(const std::string&, const api::Service& svc) override {
    auto lb = ByName(GetLoadBalancerName(svc));
    if (!lb.ok()) {
      if (base::Is(lb.status(), kObjectNotFound)) return Found{};
      return lb.status();
    }
    Found f;
    f.exists = true;
    f.status.Ingress.push_back({(*lb)["vip_address"], ""});
    return f;
  }

  // Every listener's pool and every node's address are read before the
  // first change; then each port's pool gets a member per address at the
  // node port, and every other member of it goes.
  base::Status UpdateLoadBalancer(const std::string& cluster, const api::Service& svc,
                                  const std::vector<api::Node>& nodes) override {
    const std::string name = GetLoadBalancerName(svc);
    UNICORV_V(4)("UpdateLoadBalancer({}, {}, {})", cluster, name, NodeNames(nodes));
    if (svc.Spec.Ports.empty()) return base::InvalidArgument("no ports provided to openstack load balancer");
    // This method changes members only and creates no load balancer, listener or pool. A missing
    // load balancer is therefore returned as the lookup's error, where EnsureLoadBalancer would
    // create one.
    UNICORV_ASSIGN_OR_RETURN(auto lb, ByName(name));
    auto listeners = Listeners(lb["id"]);
    if (!listeners.ok()) return Wrap(listeners.status(), fmt::format("Error getting listeners for LB {}", name));
    std::map<std::pair<std::string, std::string>, std::string> listener_for;  // (protocol, port) -> ID, last wins
    std::map<std::string, std::string> pool_of;                               // listener ID -> pool ID
    for (auto& l : *listeners) {
      listener_for[{l["protocol"], l["protocol_port"]}] = l["id"];
      // A listener without a pool is an error here, also for a listener that no service port uses,
      // because the pools of all listeners are read before any change.
      auto pool = PoolOf(lb["id"], l["id"]);
      if (!pool.ok()) return Wrap(pool.status(), fmt::format("Error getting pool for listener {}", l["id"]));
      pool_of[l["id"]] = (*pool)["id"];
    }
    // A set, so two nodes that report the same address lead to one member.
    const std::set<std::string> wanted = WantedAddresses(nodes);
    for (const auto& port : svc.Spec.Ports) {
      // Listener fields are text, so the port number is turned into text for the lookup: TCP 80 is
      // searched as ("TCP", "80").
      auto l = listener_for.find({port.Protocol, std::to_string(port.Port)});
      if (l == listener_for.end()) {
        return base::NotFound(fmt::format("Loadbalancer {} does not contain required listener for port {} and protocol {}",
                                          name, port.Port, port.Protocol));
      }
      // The key is there: both maps were filled by the same loop, one entry of each per listener.
      const std::string& pool = pool_of[l->second];
      // Strict, because the pool was listed a moment ago: a 404 now means it has gone, and
      // treating it as empty would lead to adding members to a pool that is not there.
      auto members = Members(pool, /*strict=*/true);
      if (!members.ok()) return Wrap(members.status(), fmt::format("Error getting pool members {}", pool));
      const std::string node_port = std::to_string(port.NodePort);
      // A member is kept only if both address and port fit. When the node port moves from 30080 to
      // 30081, every member at 30080 fails this test, so its address is added again at 30081 and
      // the old member is removed.
      auto kept = [&](Obj& m) { return wanted.count(m["address"]) && m["protocol_port"] == node_port; };
      std::set<std::string> served;
      for (auto& m : *members) {
        if (kept(m)) served.insert(m["address"]);
      }
      // Additions come before removals, so a pool whose members are all being replaced is not
      // empty in between.
      for (const auto& addr : wanted) {
        if (served.count(addr)) continue;
        // The fragment brings its own leading comma, so the body stays valid JSON with or without
        // a subnet. JsonQuote supplies the quotes around the value.
        std::string subnet = opts_.SubnetId.empty() ? "" : R"(,"subnet_id":)" + JsonQuote(opts_.SubnetId);
        UNICORV_RETURN_IF_ERROR(c_.Do("POST", lb_ + "/pools/" + Seg(pool) + "/members",
                                      fmt::format(R"({{"member":{{"address":{},"protocol_port":{}{}}}}})",
                                                  JsonQuote(addr), port.NodePort, subnet))
                                    .status());
        Wait(lb["id"]);
      }
      // Every member not kept goes, a second one at the same address too.
      for (auto& m : *members) {
        if (kept(m)) continue;
        // A 404 means the member has already gone, which is the result wanted, so it counts as
        // success.
        auto s = c_.Do("DELETE", lb_ + "/pools/" + Seg(pool) + "/members/" + Seg(m["id"]), "").status();
        if (!s.ok() && !NotFound404(s)) return s;
        Wait(lb["id"]);
      }
    }
    return base::OkStatus();
  }

  base::Status EnsureLoadBalancerDeleted(const std::string& cluster, const api::Service& svc) override {
    const std::string name = GetLoadBalancerName(svc);
    UNICORV_V(4)("EnsureLoadBalancerDeleted({}, {})", cluster, name);
    auto lb = ByName(name);
    // Deleting what is not there succeeds, so the call can be repeated until the caller sees OK.
    if (!lb.ok()) return base::Is(lb.status(), kObjectNotFound) ? base::OkStatus() : lb.status();
    std::string id = (*lb)["id"];
    if (opts_.ManageSecurityGroups) {
      // Before the load balancer goes, so that a failure is tried again by
      // the next call, which still finds it.
      UNICORV_RETURN_IF_ERROR(DeleteSecurityGroup(cluster, svc, (*lb)["vip_port_id"]));
    }
    // Only a provider that makes floating IPs removes one: without a
    // floating network, an address on the port is someone else's.
    if (!opts_.FloatingNetworkId.empty()) {
      // The floating IP is found through the VIP port, so this must run while the load balancer
      // still exists to name that port. None on the port is fine; any other lookup error ends the
      // call before the load balancer is touched.
      auto fip = FloatingIPIDOf((*lb)["vip_port_id"]);
      if (fip.ok()) {
        auto s = c_.Do("DELETE", net_ + "/floatingips/" + Seg(*fip), "").status();
        if (!s.ok() && !NotFound404(s)) return s;
      } else if (!base::Is(fip.status(), kObjectNotFound)) {
        return fip.status();
      }
    }
    // Listeners, pools and members are all read before the first of them is deleted. A failed read
    // thus leaves the whole tree standing, and the loops below work on lists that do not shift
    // under them.
    auto listeners_read = Listeners(id);
    if (!listeners_read.ok()) return Wrap(listeners_read.status(), fmt::format("Error getting LB {} listeners", id));
    auto& listeners = *listeners_read;
    // Monitors first, then pool by pool its members and the pool, then the
    // listeners: whatever hangs from the load balancer goes before it. A
    // listener left without pool by a failed ensure has none to remove.
    std::vector<Obj> pools;
    for (auto& l : listeners) {
      auto pool = PoolOf(id, l["id"]);
      if (!pool.ok() && base::Is(pool.status(), kObjectNotFound)) continue;
      if (!pool.ok()) return Wrap(pool.status(), fmt::format("Error getting pool for listener {}", l["id"]));
      pools.push_back(std::move(*pool));
    }
    // members[i] belongs to pools[i]; the deletion loop relies on the two vectors having the same
    // order and length.
    std::vector<std::vector<Obj>> members;
    for (auto& p : pools) {
      auto m = Members(p["id"]);
      if (!m.ok()) return Wrap(m.status(), fmt::format("Error getting pool members {}", p["id"]));
      members.push_back(std::move(*m));
    }
    // Deletes one object under the lbaas path and waits for the load balancer to settle before the
    // next. A 404 counts as deleted, so a repeated call passes over what an earlier one already
    // removed.
    auto gone = [&](const std::string& path) -> base::Status {
      auto s = c_.Do("DELETE", lb_ + path, "").status();
      if (!s.ok() && !NotFound404(s)) return s;
      Wait(id);
      return base::OkStatus();
    };
    for (auto& p : pools) {
      if (!p["healthmonitor_id"].empty()) UNICORV_RETURN_IF_ERROR(gone("/healthmonitors/" + Seg(p["healthmonitor_id"])));
    }
    for (size_t i = 0; i < pools.size(); ++i) {
      for (auto& m : members[i]) UNICORV_RETURN_IF_ERROR(gone("/pools/" + Seg(pools[i]["id"]) + "/members/" + Seg(m["id"])));
      UNICORV_RETURN_IF_ERROR(gone("/pools/" + Seg(pools[i]["id"])));
    }
    for (auto& l : listeners) UNICORV_RETURN_IF_ERROR(gone("/listeners/" + Seg(l["id"])));
    // Deletion is only started by this request; WaitDeleted then polls until the load balancer is
    // really gone. Unlike Wait, its result is returned, so a load balancer that lingers is
    // reported to the caller, whose next call still finds it by name.
    auto s = c_.Do("DELETE", lb_ + "/loadbalancers/" + Seg(id), "").status();
    if (!s.ok() && !NotFound404(s)) return s;
    return WaitDeleted(id);
  }

 private:
  // Puts `what` before the message, as in "Error getting LB x listeners: <cause>", and keeps the
  // code so that callers can still tell kinds of failure apart by it.
  static base::Status Wrap(const base::Status& s, const std::string& what) {
    return base::Status(s.code(), fmt::format("{}: {}", what, s.message()));
  }

  // The new load balancer as created, whatever its provisioning status.
  base::Result<Obj> CreateLoadBalancer(const api::Service& svc, const std::string& name) {
    std::string body = fmt::format(R"("name":{},"description":{})", JsonQuote(name),
                                   JsonQuote("Corvane external service " + name));
    // An unset subnet or address is left out of the body, not sent as "", so that the service
    // makes its own choice.
    if (!opts_.SubnetId.empty()) body += R"(,"vip_subnet_id":)" + JsonQuote(opts_.SubnetId);
    if (!svc.Spec.LoadBalancerIP.empty()) body += R"(,"vip_address":)" + JsonQuote(svc.Spec.LoadBalancerIP);
    auto made = c_.Do("POST", lb_ + "/loadbalancers", R"({"loadbalancer":{)" + body + "}}");
    if (!made.ok()) {
      // The request's values in order, as the creation reports them.
      return Wrap(made.status(), fmt::format("Error creating loadbalancer {{{} Corvane external service {} {} {}}}",
                                             name, name, opts_.SubnetId, svc.Spec.LoadBalancerIP));
    }
    return Read((*made)["loadbalancer"]);
  }

  base::Result<Obj> ByName(const std::string& name) {
    std::vector<Obj> found;
    // The query narrows the listing and the exact comparison decides, so an entry of another name
    // is never taken. The callback asks for more only while fewer than two matched: a second match
    // is enough to report ErrMultipleMatches.
    auto listed = ForEachItem(c_, lb_ + "/loadbalancers?name=" + base::strings::QueryEscape(name), "loadbalancers", [&](const auto& v) {
      if (JsonStr(v, "name") == name) found.push_back(Read(v));
      return base::Result<bool>(found.size() < 2);
    });
    UNICORV_RETURN_IF_ERROR(OneLookupStatus(listed));
    if (found.size() > 1) return ErrMultipleMatches();
    if (found.empty()) return ErrObjectNotFound();
    return found.front();
  }

  base::Result<std::vector<Obj>> Listeners(const std::string& lb) {
    std::vector<Obj> out;
    UNICORV_RETURN_IF_ERROR(ForEachItem(c_, lb_ + "/listeners?loadbalancer_id=" + base::strings::QueryEscape(lb), "listeners",
                                        [&](const auto& v) -> base::Result<bool> {
                                          // The load balancer's ID is checked again in each entry,
                                          // because DeleteListener and the full deletion act on
                                          // whatever is returned here. Entries of other load
                                          // balancers are skipped before their fields are checked,
                                          // so an incomplete one elsewhere does no harm, while an
                                          // incomplete one of ours fails the listing.
                                          if (!Lists(v, "loadbalancers", lb)) return true;
                                          UNICORV_RETURN_IF_ERROR(CheckListenerFields(v));
                                          out.push_back(Read(v));
                                          return true;
                                        }));
    return out;
  }

  base::Result<Obj> PoolOf(const std::string& lb, const std::string& listener) {
    std::vector<Obj> found;
    auto listed = ForEachItem(c_, lb_ + "/pools?loadbalancer_id=" + base::strings::QueryEscape(lb), "pools", [&](const auto& v) {
      // The query can name only the load balancer, so the listener is matched here, in the pool's
      // own "listeners" array. Each call lists the pools again; with three listeners to resolve,
      // the listing is fetched three times.
      if (Lists(v, "listeners", listener)) found.push_back(Read(v));
      return base::Result<bool>(found.size() < 2);
    });
    UNICORV_RETURN_IF_ERROR(OneLookupStatus(listed));
    if (found.size() > 1) return ErrMultipleMatches();
    if (found.empty()) return ErrObjectNotFound();
    return found.front();
  }

  // A listing answered 404 is an empty pool unless `strict`.
  base::Result<std::vector<Obj>> Members(const std::string& pool, bool strict = false) {
    std::vector<Obj> out;
    auto s = ForEachItem(c_, lb_ + "/pools/" + Seg(pool) + "/members", "members",
                         [&](const auto& v) -> base::Result<bool> {
                           UNICORV_RETURN_IF_ERROR(CheckMemberFields(v));
                           out.push_back(Read(v));
                           return true;
                         });
    // EnsureLoadBalancer and the deletions use the lenient form, where a pool that vanished has no
    // members left to handle. UpdateLoadBalancer asks for the strict one.
    if (!s.ok() && (strict || !NotFound404(s))) return s;
    return out;
  }

  // The floating IP on `port`. A load balancer that names no VIP port has
  // none: the listing's unassociated addresses (port_id null) are someone
  // else's.
  base::Result<Obj> FloatingIP(const std::string& port) {
    if (port.empty()) return ErrObjectNotFound();
    std::vector<Obj> found;
    auto listed = ForEachItem(c_, net_ + "/floatingips?port_id=" + base::strings::QueryEscape(port), "floatingips", [&](const auto& v) {
      if (JsonStr(v, "port_id") == port) found.push_back(Read(v));
      return base::Result<bool>(found.size() < 2);
    });
    UNICORV_RETURN_IF_ERROR(OneLookupStatus(listed));
    if (found.size() > 1) return ErrMultipleMatches();
    if (found.empty()) return ErrObjectNotFound();
    return found.front();
  }
  base::Result<std::string> FloatingIPOf(const std::string& port) {
    UNICORV_ASSIGN_OR_RETURN(auto f, FloatingIP(port));
    return f["floating_ip_address"];
  }
  base::Result<std::string> FloatingIPIDOf(const std::string& port) {
    UNICORV_ASSIGN_OR_RETURN(auto f, FloatingIP(port));
    return f["id"];
  }

  // Members for every node with an address at `node_port`; others go.
  base::Status SyncMembers(const std::string& lb, const std::string& pool, int32_t node_port,
                           const std::vector<api::Node>& nodes) {
    // The list is used up as the nodes are matched: a member that fits a node leaves it, and what
    // remains after the loop belongs to no node and is deleted. Creating first and deleting last
    // keeps the pool from running empty while nodes are replaced.
    auto members = Members(pool);
    if (!members.ok()) return Wrap(members.status(), fmt::format("Error getting pool members {}", pool));
    for (const auto& node : nodes) {
      std::vector<api::NodeAddress> addrs = node.Status.Addresses;
      auto addr = AddressOf(addrs);
      if (!addr.ok()) {
        // One node without a usable address must not hold up the others, so it is logged and
        // skipped. A member it had before matches nothing and is removed at the end.
        base::LogWarning("Failed to create LB pool member for node {}: {}", node.ObjectMeta.Name, addr.status().message());
        continue;
      }
      if (PopMember(*members, *addr, node_port)) {
        UNICORV_V(4)("Ensured pool {} has member for {} at {}", pool, node.ObjectMeta.Name, *addr);
        continue;
      }
      UNICORV_V(4)("Creating member for pool {}", pool);
      std::string subnet = opts_.SubnetId.empty() ? "" : R"(,"subnet_id":)" + JsonQuote(opts_.SubnetId);
      auto made = c_.Do("POST", lb_ + "/pools/" + Seg(pool) + "/members",
                        fmt::format(R"({{"member":{{"address":{},"protocol_port":{}{}}}}})", JsonQuote(*addr),
                                    node_port, subnet));
      if (!made.ok()) {
        return base::Status(made.status().code(), fmt::format("Error creating LB pool member for node: {}, {}",
                                                              node.ObjectMeta.Name, made.status().message()));
      }
      Wait(lb);
      UNICORV_V(4)("Ensured pool {} has member for {} at {}", pool, node.ObjectMeta.Name, *addr);
    }
    for (auto& m : *members) UNICORV_RETURN_IF_ERROR(DeleteMember(lb, pool, m));
    return base::OkStatus();
  }

  base::Status DeleteMember(const std::string& lb, const std::string& pool, Obj& m) {
    UNICORV_V(4)("Deleting obsolete member {} for pool {} address {}", m["id"], pool, m["address"]);
    auto s = c_.Do("DELETE", lb_ + "/pools/" + Seg(pool) + "/members/" + Seg(m["id"]), "").status();
    if (!s.ok() && !NotFound404(s)) {
      return Wrap(s, fmt::format("Error deleting obsolete member {} for pool {} address {}", m["id"], pool, m["address"]));
    }
    Wait(lb);
    return base::OkStatus();
  }

  // Takes a listener down from the inside out: monitor, members, pool, then the listener itself,
  // with a Wait after each. An object already gone counts as deleted, and a listener without a
  // pool goes straight to its own deletion, so a call cut short can be repeated.
  base::Status DeleteListener(const std::string& lb, const std::string& listener) {
    UNICORV_V(4)("Deleting obsolete listener {}:", listener);
    auto pool = PoolOf(lb, listener);
    if (!pool.ok() && !base::Is(pool.status(), kObjectNotFound)) {
      return Wrap(pool.status(), fmt::format("Error getting pool for obsolete listener {}", listener));
    }
    if (pool.ok()) {
      Obj& p = *pool;
      if (!p["healthmonitor_id"].empty()) {
        UNICORV_V(4)("Deleting obsolete monitor {} for pool {}", p["healthmonitor_id"], p["id"]);
        auto s = c_.Do("DELETE", lb_ + "/healthmonitors/" + Seg(p["healthmonitor_id"]), "").status();
        if (!s.ok() && !NotFound404(s)) return Wrap(s, fmt::format("Error deleting obsolete monitor {} for pool {}", p["healthmonitor_id"], p["id"]));
        Wait(lb);
      }
      auto members = Members(p["id"]);
      if (!members.ok()) return Wrap(members.status(), fmt::format("Error getting members for pool {}", p["id"]));
      for (auto& m : *members) UNICORV_RETURN_IF_ERROR(DeleteMember(lb, p["id"], m));
      UNICORV_V(4)("Deleting obsolete pool {} for listener {}", p["id"], listener);
      auto s = c_.Do("DELETE", lb_ + "/pools/" + Seg(p["id"]), "").status();
      if (!s.ok() && !NotFound404(s)) return Wrap(s, fmt::format("Error deleting obsolete pool {} for listener {}", p["id"], listener));
      Wait(lb);
    }
    auto s = c_.Do("DELETE", lb_ + "/listeners/" + Seg(listener), "").status();
    if (!s.ok() && !NotFound404(s)) return Wrap(s, "Error deleteting obsolete listener");
    Wait(lb);
    UNICORV_V(2)("Deleted obsolete listener: {}", listener);
    return base::OkStatus();
  }

  // Creation and deletion both find the group by this name alone, so a change of the format would
  // orphan the groups already made. Cluster "prod" and service "web" give "lb-sg-prod-web".
  static std::string GroupName(const std::string& cluster, const api::Service& svc) {
    return fmt::format("lb-sg-{}-{}", cluster, svc.ObjectMeta.Name);
  }

  // The IDs of the groups of that name, in listing order.
  base::Result<std::vector<std::string>> FindGroups(const std::string& name) {
    std::vector<std::string> ids;
    UNICORV_RETURN_IF_ERROR(ForEachItem(c_, net_ + "/security-groups?name=" + base::strings::QueryEscape(name),
                                        "security_groups", [&](const auto& v) {
                                          if (JsonStr(v, "name") == name) ids.push_back(JsonStr(v, "id"));
                                          return base::Result<bool>(true);
                                        }));
    return ids;
  }

  // The group's ID; "" when there is none.
  base::Result<std::string> FindGroup(const std::string& name) {
    UNICORV_ASSIGN_OR_RETURN(auto ids, FindGroups(name));
    // With several groups of the name there is no telling which one holds the rules, so ensuring
    // stops. DeleteSecurityGroup calls FindGroups directly instead, as it wants all of them.
    if (ids.size() > 1) return base::FailedPrecondition(fmt::format("several security groups named {}", name));
    return ids.empty() ? std::string() : ids.front();
  }

  // The rules of `group` (admitting `remote` when not empty), each ID one
  // query value: a configured or listed ID cannot add a filter of its own.
  static std::string RuleFilter(const std::string& group, const std::string& remote) {
    // Escaping keeps an ID within its own value: "a&b" is sent as "a%26b" and cannot start another
    // parameter.
    std::string q = "security_group_id=" + base::strings::QueryEscape(group);
    if (!remote.empty()) q += "&remote_group_id=" + base::strings::QueryEscape(remote);
    return q;
  }

  base::Result<std::vector<Obj>> Rules(const std::string& query) {
    std::vector<Obj> out;
    auto s = ForEachItem(c_, net_ + "/security-group-rules?" + query, "security_group_rules", [&](const auto& v) {
      out.push_back(Read(v));
      return base::Result<bool>(true);
    });
    // A 404 is taken as "no such rules" and returns what was gathered so far; other errors are
    // passed on.
    if (!s.ok() && !NotFound404(s)) return s;
    return out;
  }

  // Creates `want` in the group unless a rule with the same fields is there.
  base::Status EnsureRule(std::vector<Obj>& have, const Obj& want) {
    for (const auto& h : have) {
      bool same = true;
      // Only the fields of `want` are compared. Extra fields of a listed rule, such as its ID, do
      // not matter, but a field that `want` names and the listed rule lacks makes them differ.
      for (const auto& [k, v] : want) same = same && h.count(k) && h.at(k) == v;
      if (same) return base::OkStatus();
    }
    std::string body;
    for (const auto& [k, v] : want) {
      // Fields are held as text, but the port bounds go out as JSON numbers:
      // "port_range_min":30080, while "protocol":"tcp" keeps its quotes.
      bool number = k == "port_range_min" || k == "port_range_max";
      body += fmt::format("{}\"{}\":{}", body.empty() ? "" : ",", k, number ? v : JsonQuote(v));
    }
    auto made = c_.Do("POST", net_ + "/security-group-rules", R"({"security_group_rule":{)" + body + "}}");
    if (!made.ok()) return made.status();
    // Recording the new rule lets later calls with the same list see it, so two ports that need an
    // identical rule do not send it twice.
    have.push_back(want);
    return base::OkStatus();
  }

  // The node group's rules admitting `group` at the node port: IPv4 first,
  // and IPv6 only once that one is there. `have` holds the node group's
  // rules for `group` already made, which are not made twice.
  base::Status CreateNodeSecurityGroup(std::vector<Obj>& have, int32_t node_port, const std::string& proto,
                                       const std::string& group) {
    for (const char* ether : {"IPv4", "IPv6"}) {
      // Both bounds are the node port, so the rule opens that single port, and only to members of
      // `group`, not to an address range.
      UNICORV_RETURN_IF_ERROR(EnsureRule(have, {{"direction", "ingress"}, {"ethertype", ether},
                                                {"port_range_min", std::to_string(node_port)},
                                                {"port_range_max", std::to_string(node_port)}, {"protocol", proto},
                                                {"remote_group_id", group},
                                                {"security_group_id", opts_.NodeSecurityGroupID}}));
    }
    return base::OkStatus();
  }

  // Finds or creates the group, reads the rules already there, adds the missing ones and only then
  // puts the group on the VIP port. In that order the port never switches to a group whose rules
  // are still being made, and a failure midway leaves the port as it was.
  base::Status EnsureSecurityGroup(const std::string& cluster, const api::Service& svc, const std::string& lb_id,
                                   const std::string& vip_port,
                                   const std::vector<machinery::util::net::IPNet>& ranges) {
    if (opts_.NodeSecurityGroupID.empty()) {
      return base::InvalidArgument("node-security-group must be set when manage-security-groups is on");
    }
    std::string name = GroupName(cluster, svc);
    UNICORV_ASSIGN_OR_RETURN(auto group, FindGroup(name));
    if (group.empty()) {
      auto made = c_.Do("POST", net_ + "/security-groups",
                        fmt::format(R"({{"security_group":{{"name":{},"description":{}}}}})", JsonQuote(name),
                                    JsonQuote("Securty Group for " + svc.ObjectMeta.Name + " Service LoadBalancer")));
      if (!made.ok()) return made.status();
      group = JsonStr((*made)["security_group"], "id");
    }
    UNICORV_ASSIGN_OR_RETURN(auto have, Rules(RuleFilter(group, "")));
    // Only the node group's rules that admit this service's group are read. They are kept apart
    // from `have`, since the two lists describe rules of different groups.
    UNICORV_ASSIGN_OR_RETURN(auto node_have, Rules(RuleFilter(opts_.NodeSecurityGroupID, group)));
    std::vector<std::string> cidrs;
    for (const auto& r : ranges) cidrs.push_back(r.String());
    // No ranges means no restriction, which takes one open range for each IP family, as a rule
    // covers only one.
    if (cidrs.empty()) cidrs = {"0.0.0.0/0", "::/0"};
    // The load balancer's group opens the service port to each range, and the node group opens the
    // node port to the load balancer's group. Two ports and two ranges give four rules on the
    // first and, with IPv4 and IPv6 for each port, four on the second.
    for (const auto& port : svc.Spec.Ports) {
      const std::string proto = ToRuleProtocol(port.Protocol);
      for (const auto& cidr : cidrs) {
        std::string ether = cidr.find(':') == std::string::npos ? "IPv4" : "IPv6";
        UNICORV_RETURN_IF_ERROR(EnsureRule(have, {{"direction", "ingress"}, {"ethertype", ether},
                                                  {"port_range_min", std::to_string(port.Port)},
                                                  {"port_range_max", std::to_string(port.Port)}, {"protocol", proto},
                                                  {"remote_ip_prefix", cidr}, {"security_group_id", group}}));
      }
      if (auto s = CreateNodeSecurityGroup(node_have, port.NodePort, proto, group); !s.ok()) {
        // The error itself goes back to the caller.
        base::LogError("Error occured creating security group for loadbalancer {}:", lb_id);
        return s;
      }
    }
    // The ICMP rules do not depend on a port, so they stand outside the loop and are made once per
    // group.
    UNICORV_RETURN_IF_ERROR(EnsureRule(have, {{"direction", "ingress"}, {"ethertype", "IPv4"}, {"protocol", "icmp"},
                                              {"port_range_min", "3"}, {"port_range_max", "4"},
                                              {"remote_ip_prefix", "0.0.0.0/0"}, {"security_group_id", group}}));
    UNICORV_RETURN_IF_ERROR(EnsureRule(have, {{"direction", "ingress"}, {"ethertype", "IPv6"}, {"protocol", "icmp"},
                                              {"port_range_min", "2"}, {"remote_ip_prefix", "::/0"},
                                              {"security_group_id", group}}));
    // The list sent replaces the port's whole set of security groups, so afterwards this group is
    // the only one on it.
    auto s = c_.Do("PUT", net_ + "/ports/" + Seg(vip_port),
                   fmt::format(R"({{"port":{{"security_groups":[{}],"allowed_address_pairs":null}}}})", JsonQuote(group)))
                 .status();
    if (!s.ok()) base::LogError("Error occured updating port: {}", vip_port);
    return s;
  }

  // For every group of the service's name (one, unless an older or a
  // foreign group carries it too: none of them may hold up the deletion),
  // the node rules that admit it; then the groups off the VIP port, then
  // the groups. Every failure is returned.
  base::Status DeleteSecurityGroup(const std::string& cluster, const api::Service& svc, const std::string& vip_port) {
    const std::string name = GroupName(cluster, svc);
    auto groups = FindGroups(name);
    // Finding no group is success: groups.status() is then OK, and the deletion of the load
    // balancer goes on. Only a failed listing returns an error here.
    if (!groups.ok() || groups->empty()) {
      UNICORV_V(1)("Error occurred finding security group: {}: {}", name,
                   groups.ok() ? ErrObjectNotFound().message() : groups.status().message());
      return groups.status();
    }
    // Every rule is tried; the groups stay until all are gone, so the next
    // call tries again.
    base::Status first;
    for (const std::string& group : *groups) {
      auto rules = Rules(RuleFilter(opts_.NodeSecurityGroupID, group));
      if (!rules.ok()) {
        base::LogError("Error finding rules for remote group id {} in security group id {}", group,
                       opts_.NodeSecurityGroupID);
        return rules.status();
      }
      for (auto& r : *rules) {
        // The remote group is checked again before deleting: the node group is shared with other
        // rules, and one that does not admit this group must stay.
        if (r["remote_group_id"] != group) continue;
        auto s = c_.Do("DELETE", net_ + "/security-group-rules/" + Seg(r["id"]), "").status();
        if (!s.ok() && !NotFound404(s)) {
          UNICORV_V(1)("Error occurred deleting security group rule: {}: {}", r["id"], s.message());
          // Only the first failure is kept to be returned; later ones appear in the log alone.
          if (first.ok()) first = s;
        }
      }
    }
    UNICORV_RETURN_IF_ERROR(first);
    // The groups come off the port before they are deleted, because Neutron refuses to delete a
    // group that a port still uses. The empty list clears every group from the port. A port that
    // has gone already, answered with 404, holds none.
    auto s = c_.Do("PUT", net_ + "/ports/" + Seg(vip_port), R"({"port":{"security_groups":[],"allowed_address_pairs":null}})")
                 .status();
    if (!s.ok() && !NotFound404(s)) return s;
    for (const std::string& group : *groups) {
      s = c_.Do("DELETE", net_ + "/security-groups/" + Seg(group), "").status();
      if (!s.ok() && !NotFound404(s)) return s;
    }
    return base::OkStatus();
  }

  // The pause after `p` between two reads of a wait: 1.2 times as long,
  // cut to whole nanoseconds.
  static std::chrono::nanoseconds NextPause(std::chrono::nanoseconds p) {
    // From 1 s the pauses run 1.2 s, 1.44 s, 1.728 s and so on. The product is computed in
    // floating point and the cast drops any fraction.
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(p.count()) * 1.2));
  }

  // Up to 19 reads, 1 s apart growing by 1.2; its outcome only logged, as
  // the next request shows a load balancer that is not ready.
  void Wait(const std::string& lb) {
    // The first read comes without a pause, so 19 reads have 18 pauses between them, about 128 s
    // in all if the status never settles.
    std::chrono::nanoseconds pause = 1s;
    for (int read = 0; read < 19; ++read) {
      if (read > 0) {
        clock_->Sleep(pause);
        pause = NextPause(pause);
      }
      auto got = c_.Do("GET", lb_ + "/loadbalancers/" + Seg(lb), "");
      // A failed read ends the wait at once instead of using up the schedule, and the caller goes
      // on to its next request.
      if (!got.ok()) {
        base::LogWarning("waiting for load balancer {}: {}", lb, got.status().message());
        return;
      }
      std::string st = JsonStr((*got)["loadbalancer"], "provisioning_status");
      // Any status other than ACTIVE and ERROR, a missing one included, counts as still in
      // progress and is read again.
      if (st == "ACTIVE") return;
      if (st == "ERROR") {
        base::LogWarning("Loadbalancer has gone into ERROR state");
        return;
      }
    }
    base::LogWarning("Loadbalancer failed to go into ACTIVE provisioning status within alloted time");
  }

  // Up to 13 reads on the same schedule, until one is answered 404.
  base::Status WaitDeleted(const std::string& lb) {
    std::chrono::nanoseconds pause = 1s;
    // Thirteen reads have twelve pauses between them, about 40 s in all, before DeadlineExceeded
    // is returned.
    for (int read = 0; read < 13; ++read) {
      if (read > 0) {
        clock_->Sleep(pause);
        pause = NextPause(pause);
      }
      auto got = c_.Do("GET", lb_ + "/loadbalancers/" + Seg(lb), "");
      // Here the failed read is the goal: 404 means the load balancer is gone. Any other error is
      // returned without another try, and a successful read means it still exists, whatever its
      // status.
      if (!got.ok()) return NotFound404(got.status()) ? base::OkStatus() : got.status();
    }
    return base::DeadlineExceeded("Loadbalancer failed to delete within the alloted time");
  }

  Client& c_;
  // lb_ ends in /v2.0/lbaas and serves load balancers, listeners, pools, members and monitors.
  // net_ ends in /v2.0 and serves floating IPs, ports and security groups.
  std::string lb_, net_;
  LoadBalancerOpts opts_;
  // Not owned. The pauses of both waits go through it, so a clock that is not the real one can run
  // them without the delay.
  base::clock::Clock* clock_;
};

}  // namespace

// The only way to get an LbaasV2 from outside, since the class is in the unnamed namespace. The
// caller owns the result and must keep `c` and `clock` alive as long as it is used.
std::unique_ptr<LoadBalancer> NewLbaasV2(Client& c, std::string network, LoadBalancerOpts opts,
                                         base::clock::Clock* clock) {
  return std::make_unique<LbaasV2>(c, std::move(network), std::move(opts), clock);
}

}  // namespace unicorv::pkg::cloudprovider::openstack
