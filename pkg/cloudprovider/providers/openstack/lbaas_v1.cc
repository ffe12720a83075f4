// LBaaS v1 load balancers: one TCP port per service, a pool named after
// the service with a member per node, an optional TCP monitor, a VIP of
// the same name and an optional floating IP on the VIP's port. Ensure
// converges what exists in place (the VIP is replaced only when its port
// or requested address changed; the pool's method and monitors follow the
// configuration); a failed step leaves what exists for the next call to
// resume.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "base/log.h"
#include "base/strings/url.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/lbaas_util.h"
#include "pkg/cloudprovider/providers/openstack/services.h"

namespace unicorv::pkg::cloudprovider::openstack {
namespace {

// The cast drops the fraction instead of rounding: 1900ms gives 1 and 500ms gives 0. MonitorTiming
// sends this figure and SyncMonitors compares with it, so a fractional setting does not look like
// a change on each call.
int64_t Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The string array `key` of an object.
std::vector<std::string> Ids(const rapidjson::Value& v, const char* key) {
  std::vector<std::string> out;
  // HasMember may be called on an object only, so the type is tested first. A missing or non-array
  // key gives an empty list, and entries that are not text are skipped.
  if (!v.IsObject() || !v.HasMember(key) || !v[key].IsArray()) return out;
  for (const auto& e : v[key].GetArray()) {
    if (e.IsString()) out.emplace_back(e.GetString());
  }
  return out;
}

// A deletion whose object is gone already counts as done.
base::Status Gone(base::Status s) { return s.ok() || NotFound404(s) ? base::OkStatus() : s; }

// Keeps nothing between calls: each public method finds its objects afresh from the name
// GetLoadBalancerName gives the service. That is what lets a later call, or another instance, pick
// up after a failure, and why the names sent on creation must stay the ones searched for.
class LbaasV1 final : public LoadBalancer {
 public:
  LbaasV1(Client& c, std::string network, LoadBalancerOpts opts)
      : c_(c), lb_(network + "/v2.0/lb"), net_(network + "/v2.0"), opts_(std::move(opts)) {}

  // The steps follow what each request needs from the one before: the VIP's body carries the
  // pool's id, and a floating IP is bound to the VIP's port_id. The checks come first, so a
  // refused service has caused no request. The status lists the VIP's address first and the
  // floating one, if any, second.
  base::Result<api::LoadBalancerStatus> EnsureLoadBalancer(const std::string& cluster, const api::Service& svc,
                                                           const std::vector<api::Node>& nodes) override {
    UNICORV_V(4)("EnsureLoadBalancer({}, {}, {}, {}, {}, {}, {})", cluster, svc.ObjectMeta.Namespace, svc.ObjectMeta.Name,
                 svc.Spec.LoadBalancerIP, PortsText(svc), NodeNames(nodes), svc.ObjectMeta.Annotations);
    const auto& ports = svc.Spec.Ports;
    // Once this check and the next have passed there is exactly one port, which the uses of
    // ports[0] below rely on.
    if (ports.size() > 1) return base::InvalidArgument("multiple ports are not supported in openstack v1 load balancers");
    if (ports.empty()) return base::InvalidArgument("no ports provided to openstack load balancer");
    if (ports[0].Protocol != "TCP") {
      return base::InvalidArgument("Only TCP LoadBalancer is supported for openstack load balancers");
    }
    const std::string& affinity = svc.Spec.SessionAffinity;
    // A blank affinity is refused as well; the caller must have set one of the two names.
    if (affinity != "None" && affinity != "ClientIP") {
      return base::InvalidArgument(fmt::format("unsupported load balancer affinity: {}", affinity));
    }
    UNICORV_ASSIGN_OR_RETURN(auto ranges, api::helper::GetLoadBalancerSourceRanges(svc));
    if (!api::helper::IsAllowAll(ranges)) {
      return base::InvalidArgument("Source range restrictions are not supported for openstack load balancers");
    }
    const std::string name = GetLoadBalancerName(svc);
    UNICORV_V(2)("Checking if openstack load balancer already exists: {}", name);
    auto vip = Vip(name);
    // Not found is the normal first-time case. Another error, several VIPs of the name included,
    // ends the call here, since going on as if there were none would create one more.
    if (!vip.ok() && !base::Is(vip.status(), kObjectNotFound)) {
      return base::Status(vip.status().code(),
                          fmt::format("error checking if openstack load balancer already exists: {}", vip.status().message()));
    }
    // An empty map stands for "no VIP" from here on. Reading a key with [] inserts it and would
    // make the map non-empty, so v is read only where it is known to hold a VIP.
    LbObj v = vip.ok() ? *vip : LbObj{};

    // The pool: the VIP's, else one of the name left by an earlier call.
    rapidjson::Document pool;
    if (!v.empty()) {
      UNICORV_ASSIGN_OR_RETURN(pool, Get("pools", v["pool_id"]));
    } else {
      UNICORV_ASSIGN_OR_RETURN(pool, PoolByName(name));
    }
    const std::string method = opts_.LBMethod.empty() ? "ROUND_ROBIN" : opts_.LBMethod;
    if (!pool.IsObject()) {
      // The fragment brings its own leading comma, so a blank subnet leaves the field out and the
      // body remains valid JSON.
      std::string subnet = opts_.SubnetId.empty() ? "" : R"(,"subnet_id":)" + JsonQuote(opts_.SubnetId);
      UNICORV_ASSIGN_OR_RETURN(auto made, c_.Do("POST", lb_ + "/pools",
                                                fmt::format(R"({{"pool":{{"name":{},"protocol":"TCP","lb_method":{}{}}}}})",
                                                            JsonQuote(name), JsonQuote(method), subnet)));
      // The answer's values live in the allocator of `made`, which ends with this block, so they
      // are copied into the pool's own.
      pool.CopyFrom(made["pool"], pool.GetAllocator());
    } else if (JsonStr(pool, "lb_method") != method) {
      UNICORV_RETURN_IF_ERROR(c_.Do("PUT", lb_ + "/pools/" + Seg(JsonStr(pool, "id")),
                                    fmt::format(R"({{"pool":{{"lb_method":{}}}}})", JsonQuote(method)))
                                  .status());
    }
    const std::string pool_id = JsonStr(pool, "id");
    // Members are settled before a VIP is made, so a new VIP starts on a pool that already has its
    // nodes.
    UNICORV_RETURN_IF_ERROR(SyncMembers(pool_id, ports[0].NodePort, nodes));

    UNICORV_RETURN_IF_ERROR(SyncMonitors(pool_id, Ids(pool, "health_monitors")));
    // `pool` is still the document read above, not changed by SyncMonitors. Monitors it listed
    // have just been brought up to date, so a new one is made only for a pool that listed none.
    if (opts_.CreateMonitor && Ids(pool, "health_monitors").empty()) {
      UNICORV_ASSIGN_OR_RETURN(
          auto mon, c_.Do("POST", lb_ + "/health_monitors",
                          fmt::format(R"({{"health_monitor":{{"type":"TCP",{}}}}})", MonitorTiming())));
      const std::string mid = JsonStr(mon["health_monitor"], "id");
      auto assoc = c_.Do("POST", lb_ + "/pools/" + Seg(pool_id) + "/health_monitors",
                         fmt::format(R"({{"health_monitor":{{"id":{}}}}})", JsonQuote(mid)));
      // Creating and associating are two requests. Later calls find monitors through the pool's
      // list alone, so one that could not be associated is removed at once; the result of that
      // removal is dropped in favour of the association's error.
      if (!assoc.ok()) {
        (void)c_.Do("DELETE", lb_ + "/health_monitors/" + Seg(mid), "");  // unassociated: nothing would find it
        return assoc.status();
      }
    }

    // An explicit null is what clears the setting on an existing VIP; a new VIP simply omits the
    // field.
    const std::string persistence = affinity == "ClientIP" ? R"({"type":"SOURCE_IP"})" : "null";
    // The address counts only when the service asks for one: with LoadBalancerIP blank, whatever
    // address the VIP was given is kept.
    if (!v.empty() && (v["protocol_port"] != std::to_string(ports[0].Port) ||
                       (!svc.Spec.LoadBalancerIP.empty() && v["address"] != svc.Spec.LoadBalancerIP))) {
      // A VIP's port and address cannot be changed: it is made again.
      UNICORV_V(2)("Replacing VIP {} of {}: its port or address changed", v["id"], name);
      // The floating IP goes first, while the old VIP's port_id is at hand to find it by. If the
      // VIP's deletion then fails, the next call meets the same difference and comes through here
      // again.
      UNICORV_RETURN_IF_ERROR(DeleteFloatingIP(v["port_id"]));
      UNICORV_RETURN_IF_ERROR(Gone(c_.Do("DELETE", lb_ + "/vips/" + Seg(v["id"]), "").status()));
      // Emptying the map sends control into the creation branch below.
      v.clear();
    }
    if (v.empty()) {
      std::string body = fmt::format(
          R"("name":{},"description":{},"subnet_id":{},"protocol":"TCP","protocol_port":{},"pool_id":{})",
          JsonQuote(name), JsonQuote("Corvane external service " + name), JsonQuote(opts_.SubnetId), ports[0].Port,
          JsonQuote(pool_id));
      if (!svc.Spec.LoadBalancerIP.empty()) body += R"(,"address":)" + JsonQuote(svc.Spec.LoadBalancerIP);
      if (affinity == "ClientIP") body += R"(,"session_persistence":)" + persistence;
      UNICORV_ASSIGN_OR_RETURN(auto made, c_.Do("POST", lb_ + "/vips", R"({"vip":{)" + body + "}}"));
      // Taken from the answer because the address and port_id used below are assigned by the
      // service.
      v = ReadLbObj(made["vip"]);
    } else {
      // Vip returns text and integer fields only, so session_persistence, an object, is lost there
      // and the VIP is read once more in full.
      UNICORV_ASSIGN_OR_RETURN(auto cur, Get("vips", v["id"]));
      const bool has = cur.HasMember("session_persistence") && cur["session_persistence"].IsObject();
      // Writes only on a difference: a VIP that has persistence while the service says "None"
      // gives true != false and is sent null.
      if (has != (affinity == "ClientIP")) {
        UNICORV_RETURN_IF_ERROR(
            c_.Do("PUT", lb_ + "/vips/" + Seg(v["id"]), R"({"vip":{"session_persistence":)" + persistence + "}}").status());
      }
    }

    api::LoadBalancerStatus st;
    st.Ingress.push_back({v["address"], ""});
    if (!opts_.FloatingNetworkId.empty()) {
      auto fip = FloatingIP(v["port_id"]);
      // Not found leads on to making an address; another failure, such as two addresses on the
      // port, is returned so that no further one is taken.
      if (!fip.ok() && !base::Is(fip.status(), kObjectNotFound)) return fip.status();
      std::string address = fip.ok() ? (*fip)["floating_ip_address"] : "";
      // A VIP that names no port has nowhere to bind one: an address made
      // without a port would be taken anew by every call.
      if (!fip.ok() && !v["port_id"].empty()) {
        UNICORV_ASSIGN_OR_RETURN(auto made, c_.Do("POST", net_ + "/floatingips",
                                                  fmt::format(R"({{"floatingip":{{"floating_network_id":{},"port_id":{}}}}})",
                                                              JsonQuote(opts_.FloatingNetworkId), JsonQuote(v["port_id"]))));
        address = JsonStr(made["floatingip"], "floating_ip_address");
      }
      if (!address.empty()) st.Ingress.push_back({address, ""});
    }
    return st;
  }

  // A missing VIP is a successful answer with `exists` left unset, not an error. The floating IP
  // is not looked up here.
  base::Result<Found> GetLoadBalancer(const std::string&, const api::Service& svc) override {
    auto vip = Vip(GetLoadBalancerName(svc));
    if (!vip.ok()) {
      if (base::Is(vip.status(), kObjectNotFound)) return Found{};
      return vip.status();
    }
    Found f;
    f.exists = true;
    f.status.Ingress.push_back({(*vip)["address"], ""});
    return f;
  }

  // Changes the pool's members and nothing else. Unlike the ensure, it returns a missing VIP as an
  // error, because there is no pool id to work on.
  base::Status UpdateLoadBalancer(const std::string& cluster, const api::Service& svc,
                                  const std::vector<api::Node>& nodes) override {
    const std::string name = GetLoadBalancerName(svc);
    UNICORV_V(4)("UpdateLoadBalancer({}, {}, {})", cluster, name, NodeNames(nodes));
    if (svc.Spec.Ports.empty()) return base::InvalidArgument("no ports provided to openstack load balancer");
    UNICORV_ASSIGN_OR_RETURN(auto vip, Vip(name));
    return SyncMembers(vip["pool_id"], svc.Spec.Ports[0].NodePort, nodes);
  }

  // Takes things down from the outside in: floating IP, VIP, monitors, members, pool. Each
  // deletion accepts a 404, so a call that stopped halfway can be repeated; if the VIP went but
  // the pool stayed, the next call finds the pool by name.
  base::Status EnsureLoadBalancerDeleted(const std::string& cluster, const api::Service& svc) override {
    const std::string name = GetLoadBalancerName(svc);
    UNICORV_V(4)("EnsureLoadBalancerDeleted({}, {})", cluster, name);
    auto vip = Vip(name);
    if (!vip.ok() && !base::Is(vip.status(), kObjectNotFound)) return vip.status();
    rapidjson::Document pool;
    if (vip.ok()) {
      if (!opts_.FloatingNetworkId.empty()) UNICORV_RETURN_IF_ERROR(DeleteFloatingIP((*vip)["port_id"]));
      UNICORV_RETURN_IF_ERROR(Gone(c_.Do("DELETE", lb_ + "/vips/" + Seg((*vip)["id"]), "").status()));
      auto got = Get("pools", (*vip)["pool_id"]);
      // Reads the pool after the VIP is gone. A 404 leaves `pool` a null document, which the test
      // below takes as nothing left to do.
      if (got.ok()) {
        pool = std::move(*got);
      } else if (!NotFound404(got.status())) {
        return got.status();
      }
    } else {
      UNICORV_ASSIGN_OR_RETURN(pool, PoolByName(name));
    }
    if (!pool.IsObject()) return base::OkStatus();
    const std::string pool_id = JsonStr(pool, "id");
    for (const auto& mid : Ids(pool, "health_monitors")) {
      // The monitor is taken off the pool before it is deleted itself, in the same order as
      // SyncMonitors.
      UNICORV_RETURN_IF_ERROR(Gone(c_.Do("DELETE", lb_ + "/pools/" + Seg(pool_id) + "/health_monitors/" + Seg(mid), "").status()));
      UNICORV_RETURN_IF_ERROR(Gone(c_.Do("DELETE", lb_ + "/health_monitors/" + Seg(mid), "").status()));
    }
    for (const auto& member : Ids(pool, "members")) {
      UNICORV_RETURN_IF_ERROR(Gone(c_.Do("DELETE", lb_ + "/members/" + Seg(member), "").status()));
    }
    return Gone(c_.Do("DELETE", lb_ + "/pools/" + Seg(pool_id), "").status());
  }

 private:
  // Reads one object by id and unwraps it from its singular key, so "vips" is looked for under
  // "vip"; a collection not named here is treated as "pool". A missing object keeps its HTTP 404
  // status, to be tested with NotFound404, whereas One reports kObjectNotFound.
  base::Result<rapidjson::Document> Get(const std::string& coll, const std::string& id) {
    UNICORV_ASSIGN_OR_RETURN(auto doc, c_.Do("GET", lb_ + "/" + coll + "/" + Seg(id), ""));
    const char* single = coll == "vips" ? "vip" : coll == "health_monitors" ? "health_monitor" : "pool";
    if (!doc.HasMember(single) || !doc[single].IsObject()) return base::Internal(fmt::format("the answer holds no {}", single));
    rapidjson::Document out;
    out.CopyFrom(doc[single], out.GetAllocator());
    return out;
  }

  // The one object of `coll` whose `field` is `value`.
  base::Result<rapidjson::Document> One(const std::string& coll, const char* field, const std::string& value) {
    std::vector<rapidjson::Document> found;
    // `coll` is a full URL, and its last segment is also the key of the list in the answer: a URL
    // ending in "/lb/vips" gives "vips".
    auto listed = ForEachItem(c_, fmt::format("{}?{}={}", coll, field, base::strings::QueryEscape(value)),
                                        coll.substr(coll.rfind('/') + 1).c_str(), [&](const rapidjson::Value& v) {
                                          // The field is compared again here, so an object the
                                          // query's filter let through by mistake is not taken for
                                          // a match.
                                          if (JsonStr(v, field) == value) {
                                            found.emplace_back().CopyFrom(v, found.back().GetAllocator());
                                          }
                                          // Two matches already prove the lookup ambiguous, so
                                          // false is answered from the second one on.
                                          return base::Result<bool>(found.size() < 2);
                                        });
    UNICORV_RETURN_IF_ERROR(OneLookupStatus(listed));
    if (found.size() > 1) return ErrMultipleMatches();
    if (found.empty()) return ErrObjectNotFound();
    return std::move(found.front());
  }
  // A field that is absent, null or of a type ReadLbObj skips reads as blank in the result, which
  // is how a VIP without a port_id is recognised.
  base::Result<LbObj> Vip(const std::string& name) {
    UNICORV_ASSIGN_OR_RETURN(auto v, One(lb_ + "/vips", "name", name));
    return ReadLbObj(v);
  }
  // The pool of the name; a null document when there is none.
  base::Result<rapidjson::Document> PoolByName(const std::string& name) {
    auto found = One(lb_ + "/pools", "name", name);
    if (!found.ok() && base::Is(found.status(), kObjectNotFound)) return rapidjson::Document();
    return found;
  }
  // The floating IP on `port`. A VIP that names no port has none: the
  // listing's unassociated addresses (port_id null) are someone else's.
  base::Result<LbObj> FloatingIP(const std::string& port) {
    if (port.empty()) return ErrObjectNotFound();
    UNICORV_ASSIGN_OR_RETURN(auto f, One(net_ + "/floatingips", "port_id", port));
    return ReadLbObj(f);
  }
  // Having no address on the port counts as done; several on it is an error, and none of them is
  // deleted.
  base::Status DeleteFloatingIP(const std::string& port) {
    auto fip = FloatingIP(port);
    if (!fip.ok()) return base::Is(fip.status(), kObjectNotFound) ? base::OkStatus() : fip.status();
    return Gone(c_.Do("DELETE", net_ + "/floatingips/" + Seg((*fip)["id"]), "").status());
  }

  // The configured monitor timing, as the fields of a monitor.
  std::string MonitorTiming() const {
    // Has no braces of its own, because one caller puts a type in front of it and the other sends
    // it alone. 1900ms, 1s and 3 give "delay":1,"timeout":1,"max_retries":3.
    return fmt::format(R"("delay":{},"timeout":{},"max_retries":{})", Seconds(opts_.MonitorDelay),
                       Seconds(opts_.MonitorTimeout), opts_.MonitorMaxRetries);
  }

  // The pool's monitors as the configuration now asks: with monitors off
  // they are taken off the pool and deleted, else each takes the
  // configured timing. A load balancer made afresh would have exactly
  // that; kept in place, it would otherwise go on with what an earlier
  // configuration asked. A monitor already gone is passed over.
  base::Status SyncMonitors(const std::string& pool_id, const std::vector<std::string>& monitors) {
    for (const auto& mid : monitors) {
      if (!opts_.CreateMonitor) {
        UNICORV_RETURN_IF_ERROR(
            Gone(c_.Do("DELETE", lb_ + "/pools/" + Seg(pool_id) + "/health_monitors/" + Seg(mid), "").status()));
        UNICORV_RETURN_IF_ERROR(Gone(c_.Do("DELETE", lb_ + "/health_monitors/" + Seg(mid), "").status()));
        continue;
      }
      auto mon = Get("health_monitors", mid);
      if (!mon.ok() && NotFound404(mon.status())) continue;
      if (!mon.ok()) return mon.status();
      // A field that is absent or not an integer becomes -1, which differs from a configured value
      // of zero or more and so leads to an update.
      auto whole = [&](const char* k) -> int64_t {
        return mon->HasMember(k) && (*mon)[k].IsInt64() ? (*mon)[k].GetInt64() : -1;
      };
      if (whole("delay") == Seconds(opts_.MonitorDelay) && whole("timeout") == Seconds(opts_.MonitorTimeout) &&
          whole("max_retries") == static_cast<int64_t>(opts_.MonitorMaxRetries)) {
        continue;
      }
      UNICORV_RETURN_IF_ERROR(c_.Do("PUT", lb_ + "/health_monitors/" + Seg(mid),
                                    fmt::format(R"({{"health_monitor":{{{}}}}})", MonitorTiming()))
                                  .status());
    }
    return base::OkStatus();
  }

  // A member per node address at `node_port`; members elsewhere go. A
  // member of the pool whose id, address or port has another type fails
  // the listing: read as blank it would be taken for a stale one.
  base::Status SyncMembers(const std::string& pool, int32_t node_port, const std::vector<api::Node>& nodes) {
    // A set, so nodes that share an address get one member between them.
    std::set<std::string> wanted = WantedAddresses(nodes);
    std::vector<LbObj> stale;
    UNICORV_RETURN_IF_ERROR(ForEachItem(c_, lb_ + "/members?pool_id=" + base::strings::QueryEscape(pool), "members",
                                        [&](const rapidjson::Value& v) -> base::Result<bool> {
                                          LbObj m = ReadLbObj(v);
                                          // Tested before CheckMemberFields, so an odd member of
                                          // another pool cannot fail this pool's listing.
                                          if (m["pool_id"] != pool) return base::Result<bool>(true);
                                          UNICORV_RETURN_IF_ERROR(CheckMemberFields(v));
                                          // A match is erased from `wanted`, which leaves there
                                          // the addresses still to be added. A second member with
                                          // the same address and port finds nothing to erase and
                                          // is stale. When the node port changes from 30432 to
                                          // 30433 no old member matches: all are stale and each
                                          // address is added again.
                                          if (m["protocol_port"] == std::to_string(node_port) && wanted.erase(m["address"])) {
                                            return base::Result<bool>(true);
                                          }
                                          stale.push_back(std::move(m));
                                          return base::Result<bool>(true);
                                        }));
    // New members are added before stale ones are deleted, and a failed addition returns with the
    // old members still in place.
    for (const auto& addr : wanted) {
      UNICORV_RETURN_IF_ERROR(
          c_.Do("POST", lb_ + "/members",
                fmt::format(R"({{"member":{{"address":{},"protocol_port":{},"pool_id":{}}}}})", JsonQuote(addr),
                            node_port, JsonQuote(pool)))
              .status());
    }
    for (auto& m : stale) UNICORV_RETURN_IF_ERROR(Gone(c_.Do("DELETE", lb_ + "/members/" + Seg(m["id"]), "").status()));
    return base::OkStatus();
  }

  // Held by reference: the client must outlive this object.
  Client& c_;
  std::string lb_, net_;
  LoadBalancerOpts opts_;
};

}  // namespace

// The class is local to this source file, so this is how other code obtains one. `c` is kept by
// reference, while the options are moved in.
std::unique_ptr<LoadBalancer> NewLbaasV1(Client& c, std::string network, LoadBalancerOpts opts) {
  return std::make_unique<LbaasV1>(c, std::move(network), std::move(opts));
}

}  // namespace unicorv::pkg::cloudprovider::openstack
