// Turns arbitrary address texts and ports of an Endpoints object into the
// proxier's endpoint map, for both families: every endpoint kept is an
// address of the proxier's family, written "ip:port" or "[ip]:port", and its
// address part reads back as that same address (the rules are built from it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "machinery/util/net/ip.h"
#include "pkg/proxy/iptables/maps.h"

using namespace unicorv::pkg::proxy::iptables;
namespace api = ::unicorv::pkg::api;
namespace net = ::unicorv::machinery::util::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  api::Endpoints e;
  e.ObjectMeta.Namespace = "ns";
  e.ObjectMeta.Name = "svc";
  api::EndpointSubset subset;
  subset.Ports.push_back(api::EndpointPort{.Name = "p", .Port = static_cast<int32_t>(data[0] | (data[1] << 8))});
  // Addresses separated by newlines.
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    api::EndpointAddress a;
    a.IP = std::string(rest.substr(0, nl));
    subset.Addresses.push_back(std::move(a));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  e.Subsets.push_back(std::move(subset));
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    auto m = EndpointsToEndpointsMap(&e, "node", family);
    if (!m) std::abort();
    for (const auto& [key, eps] : *m) {
      for (const auto& ep : eps) {
        auto ip = net::ParseIP(ep->IPPart());
        if (!ip) std::abort();
        if (ip->is_v4() != (family == Family::kIPv4)) std::abort();
        if (ep->endpoint != net::JoinHostPort(ep->IPPart(), std::to_string(e.Subsets[0].Ports[0].Port))) std::abort();
      }
    }
  }
  return 0;
}
