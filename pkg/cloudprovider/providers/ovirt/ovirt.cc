/*
 * Turns the configuration text into a single prepared VM-list request and answers questions about
 * nodes by sending it. The factory set up by Register runs ReadConfig and then OVirtCloud::New,
 * which checks the URL and fixes the request for the object's lifetime. Each later question goes
 * through FetchInstance to FetchAllInstances and GetInstancesFromXml. Nothing is kept between
 * calls, so two questions about one node cost two requests and may see different states.
 */
#include "pkg/cloudprovider/providers/ovirt/ovirt.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/http/deadline.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/reflect/json.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/net/url.h"
#include "pkg/cloudprovider/gcfg.h"
#include "pkg/cloudprovider/transport.h"
#include "pkg/cloudprovider/xml.h"

namespace unicorv::pkg::cloudprovider::ovirt {
namespace {

namespace bh = base::http::bh;
namespace unet = machinery::util::net;

// The first address the host's resolver gives for `name`, "" when none.
std::string Resolve(const std::string& name) {
  addrinfo hints{};
  // Either address family will do. Naming one socket type keeps the resolver from listing an
  // address once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  // The family decides the layout behind ai_addr, so the cast has to follow it.
  const void* addr = res->ai_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
  // addr points into the resolver's list, so the text must be made before the list is freed.
  std::string out = ::inet_ntop(res->ai_family, addr, buf, sizeof buf) ? buf : "";
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

base::Result<Config> ReadConfig(std::string_view text) {
  UNICORV_RETURN_IF_ERROR(CheckGcfgSections(text, {"connection", "filters"}));
  UNICORV_ASSIGN_OR_RETURN(auto vars, ParseGcfg(text));
  Config c;
  for (const auto& v : vars) {
    std::string key = v.section + "." + v.name;
    // Picks the Config member to fill by "section.name". A later line for the same key overwrites
    // an earlier one, and a key that never appears leaves the default, such as the user name, in
    // place.
    std::string* field = key == "connection.uri"        ? &c.ApiEntry
                         : key == "connection.username" ? &c.Username
                         : key == "connection.password" ? &c.Password
                         : key == "connection.ca-file"  ? &c.CAFile
                         : key == "filters.vms"         ? &c.VmsQuery
                                                        : nullptr;
    if (!field) {
      // Tells an unknown section from an unknown name in a known one: uri under [filters] gives
      // "filters.uri", which matches no field, and is reported as an invalid variable.
      if (v.section != "connection" && v.section != "filters") {
        return base::InvalidArgument(fmt::format("line {}: invalid section {}", v.line, base::strings::Quote(v.section)));
      }
      return base::InvalidArgument(fmt::format("line {}: invalid variable {} in section {}", v.line, base::strings::Quote(v.name), base::strings::Quote(v.section)));
    }
    *field = v.value;
  }
  return c;
}

base::Result<InstanceMap> GetInstancesFromXml(std::string_view body) {
  UNICORV_ASSIGN_OR_RETURN(auto doc, ParseXml(body));
  // Well-formed XML of another kind is an error, so it cannot pass for an empty VM list.
  if (doc.name != "vms") return base::InvalidArgument(fmt::format("ovirt: expected element \"vms\", found {}", base::strings::Quote(doc.name)));
  InstanceMap out;
  for (const XmlElement* vm : doc.All("vm")) {
    const XmlElement* guest = vm->Child("guest_info");
    std::string fqdn = guest ? guest->Text("fqdn") : "";
    const XmlElement* status = vm->Child("status");
    std::string state = status ? status->Text("state") : "";
    // A VM without guest_info has an empty fqdn and is skipped here, which is why guest can be
    // used below without a null check. The state is compared without regard to case.
    if (fqdn.empty() || base::strings::ToLower(state) != "up") continue;
    std::string ip;
    if (const XmlElement* ips = guest->Child("ips")) {
      auto all = ips->All("ip");
      // Only the first reported address counts. With none, ip stays empty and NodeAddresses asks
      // the resolver instead.
      if (!all.empty()) ip = all[0]->Attr("address");
    }
    // If two running VMs report the same FQDN, the later one in the document replaces the earlier.
    out[fqdn] = Instance{vm->Attr("id"), vm->Text("name"), ip};
  }
  return out;
}

base::Result<std::unique_ptr<OVirtCloud>> OVirtCloud::New(const Config& c, Settings s) {
  if (c.ApiEntry.empty()) return base::InvalidArgument("missing ovirt uri in cloud provider configuration");
  UNICORV_ASSIGN_OR_RETURN(auto u, unet::ParseUrl(c.ApiEntry));
  if (u.scheme != "https" || u.host.empty()) {
    return base::InvalidArgument(
        fmt::format("ovirt uri {} is not an https URL: the engine's credentials go with every request", base::strings::Quote(c.ApiEntry)));
  }
  std::unique_ptr<OVirtCloud> cloud(new OVirtCloud(c, s));
  std::string path = base::strings::JoinPath(u.path, "vms");
  u.path = path.starts_with("/") ? path : "/" + path;
  u.userinfo.clear();  // sent as Basic authentication, never in the URL
  // Replaces any query the uri carried; the configured filter is escaped, so its spaces and signs
  // stay inside the one search value.
  u.raw_query = base::strings::EncodeQuery({{"search", {c.VmsQuery}}});
  u.fragment.clear();
  cloud->vms_request_ = u.String();
  return cloud;
}

OVirtCloud::OVirtCloud(const Config& c, Settings s)
    : s_(s),
      authorization_("Basic " + machinery::reflect::Base64Encode(c.Username + ":" + c.Password)),
      http_(ClientOptionsFor(c.CAFile)) {}

base::Result<InstanceMap> OVirtCloud::FetchAllInstances() {
  base::http::Request req{bh::verb::get, "/", 11};
  req.set(bh::field::authorization, authorization_);
  req.set(bh::field::accept, "application/xml");
  // The time limit comes from the settings, 30 seconds by default; a failed or late request is
  // returned as an error.
  UNICORV_ASSIGN_OR_RETURN(auto res, base::http::DoWithin(http_, vms_request_, std::move(req), s_.request_timeout));
  // An error page is no VM list: say what the engine answered.
  if (res.result_int() < 200 || res.result_int() > 299) {
    // The URL can be quoted in full because New() removed the user information from it.
    return base::Unavailable(fmt::format("ovirt engine answered HTTP {} for {}", res.result_int(), vms_request_));
  }
  return GetInstancesFromXml(res.body());
}

// Fetches the whole list to find one node. The name must equal the guest's FQDN exactly, case
// included; a VM that is not up is missing from the map and so is reported as not found.
base::Result<Instance> OVirtCloud::FetchInstance(const std::string& node) {
  UNICORV_ASSIGN_OR_RETURN(auto all, FetchAllInstances());
  auto it = all.find(node);
  if (it == all.end()) return base::NotFound(fmt::format("cannot find instance: {}", node));
  return it->second;
}

base::Result<std::vector<api::NodeAddress>> OVirtCloud::NodeAddresses(const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(auto inst, FetchInstance(node));
  std::string text;
  if (!inst.IPAddress.empty()) {
    auto ip = unet::ParseIP(inst.IPAddress);
    // A reported address that does not parse is an error; the resolver is asked only when no
    // address was reported.
    if (!ip) return base::InvalidArgument(fmt::format("couldn't parse address: {}", inst.IPAddress));
    text = ip->to_string();
  } else {
    text = Resolve(node);
    if (text.empty()) return base::NotFound(fmt::format("couldn't lookup address: {}", node));
    text = unet::ParseIP(text)->to_string();
  }
  // One address serves as both internal and external, since only one is ever determined.
  return std::vector<api::NodeAddress>{{"InternalIP", text}, {"ExternalIP", text}};
}

base::Result<std::string> OVirtCloud::ExternalID(const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(auto inst, FetchInstance(node));
  return inst.UUID;
}

// The same UUID that ExternalID returns, with a slash in front: a VM with ID 42 gives "/42".
base::Result<std::string> OVirtCloud::InstanceID(const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(auto inst, FetchInstance(node));
  return "/" + inst.UUID;
}

base::Status OVirtCloud::AddSSHKeyToAllInstances(const std::string&, const std::string&) {
  return base::Unimplemented("unimplemented");
}
base::Result<std::string> OVirtCloud::InstanceTypeByProviderID(const std::string&) {
  return base::Unimplemented("unimplemented");
}
base::Result<std::vector<api::NodeAddress>> OVirtCloud::NodeAddressesByProviderID(const std::string&) {
  return base::Unimplemented("unimplemented");
}

void Register() {
  static std::once_flag once;
  // Repeated or concurrent calls register the factory a single time.
  std::call_once(once, [] {
    RegisterCloudProvider(kProviderName, [](std::istream* in) -> base::Result<std::unique_ptr<Interface>> {
      // There is no usable default for the engine's uri, so a missing configuration stream is
      // refused before it is read.
      if (!in) return base::InvalidArgument("missing configuration file for ovirt cloud provider");
      UNICORV_ASSIGN_OR_RETURN(auto cfg, ReadConfig(ReadAll(*in)));
      UNICORV_ASSIGN_OR_RETURN(auto cloud, OVirtCloud::New(cfg));
      return std::unique_ptr<Interface>(std::move(cloud));
    });
  });
}

}  // namespace unicorv::pkg::cloudprovider::ovirt
