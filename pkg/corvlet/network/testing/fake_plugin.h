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
  base::Status Init(Host* h, const std::string&, const std::string&, int) override {
    host = h;
    return base::OkStatus();
  }
  // "<name>=<details joined as k:v>".
  void Event(const std::string& name, const std::map<std::string, std::string>& details) override;
  std::string Name() const override { return name_; }
  std::set<int> Capabilities() const override { return capabilities; }
  // "setup <ns>/<name> <id>", "teardown ..."; a set-up fails with the
  // pod's error of `setup_errors`.
  base::Status SetUpPod(const std::string& ns, const std::string& name, const ContainerID& id,
                        const std::map<std::string, std::string>&) override {
    calls.push_back("setup " + ns + "/" + name + " " + id.String());
    if (auto it = setup_errors.find(name); it != setup_errors.end()) return it->second;
    return base::OkStatus();
  }
  base::Status TearDownPod(const std::string& ns, const std::string& name, const ContainerID& id) override {
    calls.push_back("teardown " + ns + "/" + name + " " + id.String());
    return base::OkStatus();
  }
  // The pod's error of `status_errors`, else `ip` when set, else nothing to
  // report.
  base::Result<std::optional<PodNetworkStatus>> GetPodNetworkStatus(const std::string&, const std::string& name,
                                                                     const ContainerID&) override {
    if (auto it = status_errors.find(name); it != status_errors.end()) return it->second;
    if (ip.empty()) return std::optional<PodNetworkStatus>();
    return std::optional<PodNetworkStatus>(PodNetworkStatus{.IP = ip});
  }
  base::Status Status() override { return base::OkStatus(); }

  std::vector<std::string> events;
  std::vector<std::string> calls;
  std::set<int> capabilities;
  std::string ip;
  std::map<std::string, base::Status> status_errors;  // by pod name
  std::map<std::string, base::Status> setup_errors;   // by pod name
  Host* host = nullptr;  // from Init

 private:
  std::string name_;
};

}  // namespace unicorv::pkg::corvlet::network::testing
