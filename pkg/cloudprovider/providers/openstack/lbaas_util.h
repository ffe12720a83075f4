// What the two load-balancer generations share: the text fields of an
// object as read back, the type checks of members and listeners, and the
// 404 test.
#pragma once

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"

#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/openstack.h"

namespace unicorv::pkg::cloudprovider::openstack {

using LbObj = std::map<std::string, std::string>;  // the text and integer fields read

inline LbObj ReadLbObj(const rapidjson::Value& v) {
  LbObj o;
  if (!v.IsObject()) return o;
  for (const auto& m : v.GetObject()) {
    if (m.value.IsString()) o[m.name.GetString()] = m.value.GetString();
    if (m.value.IsInt64()) o[m.name.GetString()] = std::to_string(m.value.GetInt64());
  }
  return o;
}

// A pool member's fields it is matched and removed by: one of another type
// fails the listing, so a member written oddly is never taken for an
// obsolete one and deleted. Null counts as absent.
inline base::Status CheckMemberFields(const rapidjson::Value& v) {
  if (!v.IsObject()) return base::InvalidArgument("member: not a JSON object");
  UNICORV_RETURN_IF_ERROR(CheckTextMembers(v, {"id", "address"}, "member"));
  auto port = v.FindMember("protocol_port");
  if (port != v.MemberEnd() && !port->value.IsNull() && !port->value.IsInt64()) {
    return base::InvalidArgument("member: protocol_port is not a whole number");
  }
  return base::OkStatus();
}

// A listener's fields it is matched by: one of another type fails the
// listing, so a listener written oddly is never taken for an obsolete one
// and deleted with its pool and members. Null counts as absent.
inline base::Status CheckListenerFields(const rapidjson::Value& v) {
  if (!v.IsObject()) return base::InvalidArgument("listener: not a JSON object");
  for (const char* k : {"id", "protocol"}) {
    auto m = v.FindMember(k);
    if (m != v.MemberEnd() && !m->value.IsNull() && !m->value.IsString()) {
      return base::InvalidArgument(fmt::format("listener: {} is not text", k));
    }
  }
  auto port = v.FindMember("protocol_port");
  if (port != v.MemberEnd() && !port->value.IsNull() && !port->value.IsInt64()) {
    return base::InvalidArgument("listener: protocol_port is not a whole number");
  }
  return base::OkStatus();
}

inline bool NotFound404(const base::Status& s) { return IsHttpCode(s, 404); }

// A service protocol as a security-group rule names it: lower case.
inline std::string ToRuleProtocol(std::string protocol) {
  for (auto& c : protocol) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return protocol;
}

// Whether a member serves `address` at `port`; if so it is taken out of
// `members` (the others keep their order), so that what is left at the end
// is what no node accounts for.
inline bool PopMember(std::vector<LbObj>& members, const std::string& address, int32_t port) {
  auto it = std::find_if(members.begin(), members.end(), [&](LbObj& m) {
    return m["address"] == address && m["protocol_port"] == std::to_string(port);
  });
  if (it == members.end()) return false;
  members.erase(it);
  return true;
}

// The first listener for the port's protocol and port, compared exactly;
// `listeners.end()` when none serves it.
inline std::vector<LbObj>::iterator ListenerForPort(std::vector<LbObj>& listeners, const api::ServicePort& port) {
  return std::find_if(listeners.begin(), listeners.end(), [&](LbObj& l) {
    return l["protocol"] == port.Protocol && l["protocol_port"] == std::to_string(port.Port);
  });
}

// A one-object lookup whose listing is answered 404 found nothing.
inline base::Status OneLookupStatus(const base::Status& listed) {
  return NotFound404(listed) ? ErrObjectNotFound() : listed;
}

// The nodes and the service's ports as the calls' log lines show them.
inline std::string NodeNames(const std::vector<api::Node>& nodes) {
  std::string out;
  for (const auto& n : nodes) out += (out.empty() ? "" : " ") + n.ObjectMeta.Name;
  return "[" + out + "]";
}
inline std::string PortsText(const api::Service& svc) {
  std::string out;
  for (const auto& p : svc.Spec.Ports) {
    out += fmt::format("{}{}/{}:{}", out.empty() ? "" : " ", p.Protocol, p.Port, p.NodePort);
  }
  return "[" + out + "]";
}

// The address each node is served at; a node without one is left out
// with a warning rather than keeping every other node out.
inline std::set<std::string> WantedAddresses(const std::vector<api::Node>& nodes) {
  std::set<std::string> wanted;
  for (const auto& node : nodes) {
    auto addr = AddressOf(node.Status.Addresses);
    if (!addr.ok()) {
      base::LogWarning("Failed to create LB pool member for node {}: {}", node.ObjectMeta.Name, addr.status().message());
      continue;
    }
    wanted.insert(*addr);
  }
  return wanted;
}

}  // namespace unicorv::pkg::cloudprovider::openstack
