// A cloud provider with a name and no services, to build recording fakes
// of a provider's disk operations on: `class Fake : public BareCloud<VSphere>`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/cloudprovider/cloud.h"

namespace unicorv::pkg::volume::util::testing {

template <typename Base = cloudprovider::Interface>
class BareCloud : public Base {
 public:
  explicit BareCloud(std::string name) : name_(std::move(name)) {}
  cloudprovider::Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  cloudprovider::Instances* GetInstances() override { return nullptr; }
  cloudprovider::LoadBalancer* GetLoadBalancer() override { return nullptr; }
  std::string ProviderName() override { return name_; }
  cloudprovider::Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(const std::vector<std::string>& n,
                                                                          const std::vector<std::string>& s) override {
    return {n, s};
  }
  cloudprovider::Zones* GetZones() override { return nullptr; }

 private:
  std::string name_;
};

}  // namespace unicorv::pkg::volume::util::testing
