// A host interface table of the test's own, for providers that read the
// local node's addresses from the host's cards.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "machinery/util/net/interface.h"

namespace unicorv::pkg::cloudprovider::testing {

class ScriptedInterfaces final : public machinery::util::net::NetworkInterfacer {
 public:
  using Interface = machinery::util::net::Interface;
  // Each interface with its addresses in CIDR form, in the system's order.
  std::vector<std::pair<Interface, std::vector<std::string>>> table;

  base::Result<Interface> InterfaceByName(const std::string& name) const override {
    for (const auto& [i, _] : table) {
      if (i.Name == name) return i;
    }
    return base::NotFound(name);
  }
  base::Result<std::vector<std::string>> Addrs(const Interface& iface) const override {
    for (const auto& [i, a] : table) {
      if (i.Name == iface.Name) return a;
    }
    return base::NotFound(iface.Name);
  }
  base::Result<std::vector<Interface>> Interfaces() const override {
    std::vector<Interface> out;
    for (const auto& [i, _] : table) out.push_back(i);
    return out;
  }
};

}  // namespace unicorv::pkg::cloudprovider::testing
