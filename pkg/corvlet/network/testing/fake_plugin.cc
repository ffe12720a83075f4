#include "pkg/corvlet/network/testing/fake_plugin.h"

namespace unicorv::pkg::corvlet::network::testing {

void FakeNetworkPlugin::Event(const std::string& name, const std::map<std::string, std::string>& details) {
  std::string e = name + "=";
  for (const auto& [k, v] : details) e += (e.back() == '=' ? "" : ",") + k + ":" + v;
  events.push_back(std::move(e));
}

}  // namespace unicorv::pkg::corvlet::network::testing
