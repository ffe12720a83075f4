// A network plug-in that sets nothing up, for tests and benchmarks: every
// operation succeeds, events are recorded, the name and capabilities are
// the test's.
//
// Thread safety: none; one test thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/corvlet/network/plugins.h"

namespace unicorv::pkg::corvlet::network::testing {

class FakeNetworkPlugin final : public NetworkPlugin {
 public:
  explicit FakeNetworkPlugin(std::string name = "fake") : name_(std::move(name)) {}
  base::Status Init(Host*, const std::string&, const std::string&, int) override { return base::OkStatus(); }
  // "<name>=<details joined as k:v>".
  void Event(const std::string& name, const std::map<std::string, std::string>& details) override;
  std::string Name() const override { return name_; }
  std::set<int> Capabilities() const override { return capabilities; }
  base::Status SetUpPod(const std::string&, const std::string&, const ContainerID&,
                        const std::map<std::string, std::string>&) override {
    return base::OkStatus();
  }
  base::Status TearDownPod(const std::string&, const std::string&, const ContainerID&) override {
    return base::OkStatus();
  }
  base::Result<std::optional<PodNetworkStatus>> GetPodNetworkStatus(const std::string&, const std::string&,
                                                                     const ContainerID&) override {
    return std::optional<PodNetworkStatus>();
  }
  base::Status Status() override { return base::OkStatus(); }

  std::vector<std::string> events;
  std::set<int> capabilities;

 private:
  std::string name_;
};

}  // namespace unicorv::pkg::corvlet::network::testing
