// Nova servers as the cluster's nodes: lookups by exact name, addresses
// and the instances facet.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/util/net/url.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/services.h"

namespace unicorv::pkg::cloudprovider::openstack {

// Finds Nova servers by node name and turns them into node addresses and IDs. Lookups build on one
// another: ForEachItem follows the pages of a listing, ForEachServer decodes each entry into a
// Server, and GetServerByName insists on exactly one match for an anchored, escaped name filter.
// NodeAddressesOf then sorts a server's addresses into internal and external ones, from which
// AddressOf picks one. NovaInstances offers these lookups as the Instances facet and keeps no
// results, so each call that needs a server queries Nova again.
std::string ServerNameFilter(const std::string& node) {
  std::string out = "^";
  for (char ch : node) {
    // Nova reads the filter as a regular expression, so special characters are escaped and the
    // ends anchored. "node.1" becomes "^node\.1$"; unescaped it would also match "nodex1", and
    // unanchored "node.10".
    if (std::string_view("\\.+*?()|[]{}^$").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out + "$";
}

base::Result<Server> DecodeServer(const rapidjson::Value& v) {
  if (!v.IsObject()) return base::InvalidArgument("server is not a JSON object");
  // A member of another type fails the server, so an ID or name written
  // oddly is never taken for an empty one; null counts as absent.
  UNICORV_RETURN_IF_ERROR(CheckTextMembers(v, {"id", "name", "status", "accessIPv4", "accessIPv6"}, "server"));
  Server s{JsonStr(v, "id"), JsonStr(v, "name"), JsonStr(v, "accessIPv4"), JsonStr(v, "accessIPv6"), {}};
  auto it = v.FindMember("addresses");
  // A server without addresses is still valid and comes back with an empty list; only a value of
  // the wrong shape is an error.
  if (it == v.MemberEnd() || it->value.IsNull()) return s;
  if (!it->value.IsObject()) return base::InvalidArgument("server addresses: not a map of networks");
  // A std::map orders the networks by name, whatever their order in the answer: "private" comes
  // before "public". AddressOf takes the first fitting address, so this keeps its choice stable
  // between calls.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> nets;
  for (const auto& net : it->value.GetObject()) {
    if (!net.value.IsArray()) return base::InvalidArgument("server addresses: a network's value is not a list");
    auto& list = nets[net.name.GetString()];
    for (const auto& a : net.value.GetArray()) {
      if (!a.IsObject()) return base::InvalidArgument("server addresses: an entry is not an object");
      for (const char* k : {"OS-EXT-IPS:type", "addr"}) {
        // Stricter than the server's own members above: a null here is not a string and fails the
        // server, while a missing member passes.
        if (a.HasMember(k) && !a[k].IsString()) return base::InvalidArgument(fmt::format("server addresses: {} is not text", k));
      }
      list.emplace_back(JsonStr(a, "OS-EXT-IPS:type"), JsonStr(a, "addr"));
    }
  }
  s.addresses.assign(nets.begin(), nets.end());
  return s;
}

std::vector<api::NodeAddress> NodeAddressesOf(const Server& s) {
  std::vector<api::NodeAddress> out;
  auto add = [&](std::string type, const std::string& addr) {
    api::NodeAddress a{std::move(type), addr};
    // Keeps the first of equal entries and the order of arrival. An access address that already
    // came in as a floating one is listed once.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  for (const auto& [net, entries] : s.addresses) {
    // The type alone does not decide: an address on a network named exactly "public" counts as
    // external even when it is fixed. Everything else that is not floating is internal.
    for (const auto& [type, addr] : entries) add(type == "floating" || net == "public" ? "ExternalIP" : "InternalIP", addr);
  }
  if (!s.access_ipv4.empty()) add("ExternalIP", s.access_ipv4);
  if (!s.access_ipv6.empty()) add("ExternalIP", s.access_ipv6);
  return out;
}

base::Result<std::string> AddressOf(const std::vector<api::NodeAddress>& addrs) {
  if (addrs.empty()) return ErrNoHostAddress();
  for (const auto& a : addrs) {
    // The first internal address wins wherever it stands in the list; the first address of any
    // type serves only when there is none.
    if (a.Type == "InternalIP") return a.Address;
  }
  return addrs.front().Address;
}

bool OnSameService(const std::string& page, const std::string& next) {
  auto a = machinery::util::net::ParseUrl(page);
  auto b = machinery::util::net::ParseUrl(next);
  // A relative link has no host and is refused, as is one with user information. Hosts are
  // compared without regard to case.
  return a.ok() && b.ok() && b->userinfo.empty() && !b->host.empty() && a->scheme == b->scheme &&
         base::strings::EqualFold(a->host, b->host);
}

base::Status ForEachItem(Client& c, std::string url, const char* key,
                         const std::function<base::Result<bool>(const rapidjson::Value&)>& fn) {
  std::string links = std::string(key) + "_links";
  while (!url.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto page, c.Do("GET", url, ""));
    // A missing list is an error rather than an empty page, so a malformed answer is not mistaken
    // for the end of the listing.
    if (!page.HasMember(key) || !page[key].IsArray()) {
      return base::Internal(fmt::format("GET {}: answer has no list {}", url, base::strings::Quote(key)));
    }
    for (const auto& item : page[key].GetArray()) {
      UNICORV_ASSIGN_OR_RETURN(bool more, fn(item));
      // A false from `fn` ends the walk early with success, while an error from it is passed on.
      // Items belong to `page`, which is gone after this round, so `fn` must copy what it keeps.
      if (!more) return base::OkStatus();
    }
    // Starts empty for each page, so a page without a next link ends the loop.
    std::string next;
    if (page.HasMember(links.c_str()) && page[links.c_str()].IsArray()) {
      for (const auto& l : page[links.c_str()].GetArray()) {
        if (JsonStr(l, "rel") == "next") next = JsonStr(l, "href");
      }
    }
    // A next link elsewhere would carry the token there.
    if (!next.empty() && !OnSameService(url, next)) {
      return base::Internal(fmt::format("GET {}: next link {} leaves the service", url, base::strings::Quote(next)));
    }
    url = next;
  }
  return base::OkStatus();
}

base::Result<std::set<std::string>> NetworkExtensions(Client& c, const std::string& network) {
  std::set<std::string> out;
  UNICORV_RETURN_IF_ERROR(ForEachItem(c, network + "/v2.0/extensions", "extensions", [&](const auto& e) {
    out.insert(JsonStr(e, "alias"));
    return base::Result<bool>(true);
  }));
  return out;
}

base::Status ForEachServer(Client& c, const std::string& compute, const std::string& name_filter,
                           const std::function<base::Result<bool>(const Server&)>& fn) {
  // Only ACTIVE servers are asked for, so a lookup by name reports a stopped server as not found.
  std::string url = compute + "/servers/detail?status=ACTIVE";
  // The filter holds characters such as "+" and "^" that would change or break the query
  // unescaped; a plain "+" reads as a space.
  if (!name_filter.empty()) url += "&name=" + base::strings::QueryEscape(name_filter);
  return ForEachItem(c, url, "servers", [&](const rapidjson::Value& v) -> base::Result<bool> {
    // One server that cannot be decoded fails the whole walk instead of being skipped.
    UNICORV_ASSIGN_OR_RETURN(auto s, DecodeServer(v));
    return fn(s);
  });
}

base::Result<Server> GetServerByName(Client& c, const std::string& compute, const std::string& node) {
  std::vector<Server> found;
  UNICORV_RETURN_IF_ERROR(ForEachServer(c, compute, ServerNameFilter(node), [&](const Server& s) {
    found.push_back(s);
    // The second match stops the walk, since two are enough to call the name ambiguous and further
    // pages would add nothing.
    return base::Result<bool>(found.size() < 2);
  }));
  if (found.size() > 1) return ErrMultipleMatches();
  if (found.empty()) return ErrObjectNotFound();
  return found.front();
}

base::Result<std::vector<std::string>> ListNodeNames(Client& c, const std::string& compute,
                                                     const std::string& name_filter) {
  UNICORV_V(4)("openstack List({}) called", name_filter);
  std::vector<std::string> names;
  // The filter goes to Nova as the caller wrote it, without the escaping and anchoring of
  // ServerNameFilter, so it is a pattern here and may match many servers.
  UNICORV_RETURN_IF_ERROR(ForEachServer(c, compute, name_filter, [&](const Server& s) {
    names.push_back(MapServerToNodeName(s));
    return base::Result<bool>(true);
  }));
  UNICORV_V(3)("Found {} instances matching {}: [{}]", names.size(), name_filter, fmt::join(names, " "));
  return names;
}

base::Result<std::vector<api::NodeAddress>> GetAddressesByName(Client& c, const std::string& compute,
                                                               const std::string& node) {
  UNICORV_ASSIGN_OR_RETURN(auto s, GetServerByName(c, compute, node));
  return NodeAddressesOf(s);
}

base::Result<std::string> GetAddressByName(Client& c, const std::string& compute, const std::string& node) {
  UNICORV_ASSIGN_OR_RETURN(auto addrs, GetAddressesByName(c, compute, node));
  return AddressOf(addrs);
}

namespace {

// Holds `os` without owning it, so the OpenStack object must outlive this one.
class NovaInstances final : public Instances {
 public:
  NovaInstances(OpenStack* os, std::string compute) : os_(os), compute_(std::move(compute)) {}

  base::Status AddSSHKeyToAllInstances(const std::string&, const std::string&) override {
    return base::Unimplemented("unimplemented");
  }
  base::Result<NodeName> CurrentNodeName(const std::string&) override {
    // The name comes from the metadata of the machine this runs on; the host name passed in is
    // ignored and Nova is not asked.
    UNICORV_ASSIGN_OR_RETURN(auto md, os_->GetMetadata());
    return md.Name;
  }
  base::Result<std::string> ExternalID(const NodeName& node) override {
    auto s = GetServerByName(os_->client(), compute_, node);
    // Translates the provider's own not-found error into the facet's InstanceNotFound. Other
    // failures, an ambiguous name among them, pass through unchanged.
    if (!s.ok()) return base::Is(s.status(), kObjectNotFound) ? InstanceNotFound() : s.status();
    return s->id;
  }
  base::Result<std::string> InstanceID(const NodeName& node) override {
    UNICORV_ASSIGN_OR_RETURN(auto s, GetServerByName(os_->client(), compute_, node));
    // The ID gets a leading slash here, unlike in ExternalID: server "abc" gives "/abc".
    return "/" + s.id;
  }
  // Succeeds with an empty type, whereas the lookups by provider ID fail as unimplemented.
  base::Result<std::string> InstanceType(const NodeName&) override { return std::string(); }
  base::Result<std::string> InstanceTypeByProviderID(const std::string&) override {
    return base::Unimplemented("unimplemented");
  }
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const NodeName& node) override {
    UNICORV_V(4)("NodeAddresses({}) called", node);
    UNICORV_ASSIGN_OR_RETURN(auto addrs, GetAddressesByName(os_->client(), compute_, node));
    // The list as records: "[{InternalIP 10.0.0.1} {ExternalIP ...}]".
    std::string shown;
    for (const auto& a : addrs) shown += fmt::format("{}{{{} {}}}", shown.empty() ? "" : " ", a.Type, a.Address);
    UNICORV_V(4)("NodeAddresses({}) => [{}]", node, shown);
    return addrs;
  }
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string&) override {
    return base::Unimplemented("unimplemented");
  }

 private:
  OpenStack* os_;
  std::string compute_;
};

}  // namespace

std::unique_ptr<Instances> NewInstances(OpenStack* os, std::string compute) {
  return std::make_unique<NovaInstances>(os, std::move(compute));
}

}  // namespace unicorv::pkg::cloudprovider::openstack
