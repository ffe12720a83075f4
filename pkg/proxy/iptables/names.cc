/*
 * Builds the hashed chain names and the probability texts the rule writer uses, and tells whether
 * an address belongs to this host. The same inputs give the same chain name in each sync, which
 * lets a run recognise chains it wrote before.
 */
#include "pkg/proxy/iptables/names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::proxy::iptables {

std::string ServicePortChainName(std::string_view s, std::string_view p) { return "CORV-SVC-" + HashParts({s, p}); }
std::string ServiceFirewallChainName(std::string_view s, std::string_view p) { return "CORV-FW-" + HashParts({s, p}); }
std::string ServiceLBChainName(std::string_view s, std::string_view p) { return "CORV-XLB-" + HashParts({s, p}); }
std::string ServicePortEndpointChainName(std::string_view s, std::string_view p, std::string_view e) {
  return "CORV-SEP-" + HashParts({s, p, e});
}

std::string ComputeProbability(int n) { return fmt::format("{:0.5f}", 1.0 / n); }

// Appends only what is missing, so repeated calls are cheap. Entry 0 is a placeholder, which also
// keeps 1.0 / 0 from being computed; entry 3 is "0.33333".
void Probabilities::Precompute(int n) {
  if (texts_.empty()) texts_.emplace_back("<bad value>");
  for (int i = static_cast<int>(texts_.size()); i <= n; ++i) texts_.push_back(ComputeProbability(i));
}

const std::string& Probabilities::Get(int n) {
  if (n >= static_cast<int>(texts_.size())) Precompute(n);
  return texts_[n];
}

// Text that does not parse answers false, not an error; only a failed interface listing is one.
// Comparing parsed addresses makes different spellings of one IPv6 address equal.
base::Result<bool> IsLocalIP(std::string_view text) {
  auto want = machinery::util::net::ParseIP(text);
  if (!want) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::ErrnoStatus(errno, "listing interface addresses");
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // An interface may be listed without an address.
    if (!a->ifa_addr) continue;
    char host[NI_MAXHOST];
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, host, sizeof host);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, host, sizeof host);
    } else {
      continue;
    }
    auto ip = machinery::util::net::ParseIP(host);
    found = ip && *ip == *want;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace unicorv::pkg::proxy::iptables
