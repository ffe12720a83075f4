#include "pkg/corvlet/devedaruza/network.h"

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

class NamedNoop final : public NetworkPlugin {
 public:
  explicit NamedNoop(std::string name) : name_(std::move(name)) {}
  base::Status Init(network::Host*, const std::string&, const std::string&, int) override { return base::OkStatus(); }
  void Event(const std::string&, const std::map<std::string, std::string>&) override {}
  std::string Name() const override { return name_; }
  std::set<int> Capabilities() const override { return {}; }
  base::Status SetUpPod(const std::string&, const std::string&, const network::ContainerID&,
                        const std::map<std::string, std::string>&) override {
    return base::OkStatus();
  }
  base::Status TearDownPod(const std::string&, const std::string&, const network::ContainerID&) override {
    return base::OkStatus();
  }
  base::Result<std::optional<network::PodNetworkStatus>> GetPodNetworkStatus(const std::string&, const std::string&,
                                                                              const network::ContainerID&) override {
    return std::optional<network::PodNetworkStatus>();
  }
  base::Status Status() override { return base::OkStatus(); }

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<NetworkPlugin> NewNoopNetworkPlugin(std::string name) { return std::make_shared<NamedNoop>(std::move(name)); }

}  // namespace unicorv::pkg::corvlet::devedaruza
