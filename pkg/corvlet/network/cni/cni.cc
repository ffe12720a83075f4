#include "pkg/corvlet/network/cni/cni.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::network::cni {
namespace {

using base::strings::Quote;
using machinery::reflect::ValueList;
using machinery::reflect::ValueMap;

std::string VendorDir(const std::string& prefix, const std::string& type) {
  return fmt::format("{}/opt/{}/bin", prefix, type);
}

CNINetwork LoopbackNetwork(const std::string& bin_dir, const std::string& vendor_prefix,
                           std::shared_ptr<util::exec::Interface> exec, base::clock::Duration plugin_timeout) {
  NetworkConfig lo;
  lo.Name = "cni-loopback";
  lo.CNIVersion = "0.2.0";
  lo.Type = "loopback";
  lo.Raw = Value(ValueMap{{"cniVersion", "0.2.0"}, {"name", "cni-loopback"}, {"type", "loopback"}});
  NetworkConfigList list{"cni-loopback", "0.2.0", {lo}};
  return CNINetwork{"lo", list,
                    std::make_shared<CNIConfig>(std::vector<std::string>{VendorDir(vendor_prefix, "loopback"), bin_dir},
                                                std::move(exec), "", plugin_timeout)};
}

// {"docker" "abc"}: the runtime type and the ID, each quoted.
std::string Unhandled(const ContainerID& id) { return fmt::format("{{{} {}}}", Quote(id.Type), Quote(id.ID)); }

class CNINetworkPlugin final : public NetworkPlugin {
 public:
  CNINetworkPlugin(std::string conf_dir, std::string bin_dir, std::shared_ptr<util::exec::Interface> exec,
                   std::string cache_dir, base::clock::Duration plugin_timeout)
      : conf_dir_(std::move(conf_dir)), bin_dir_(std::move(bin_dir)), cache_dir_(std::move(cache_dir)), exec_(std::move(exec)),
        plugin_timeout_(plugin_timeout), lo_(LoopbackNetwork(bin_dir_, "", exec_, plugin_timeout_)) {
    SyncNetworkConfig();
  }

  base::Status Init(Host* host, const std::string&, const std::string&, int) override {
    UNICORV_ASSIGN_OR_RETURN(nsenter_, exec_->LookPath("nsenter"));
    host_ = host;
    SyncNetworkConfig();
    return base::OkStatus();
  }
  void Event(const std::string&, const std::map<std::string, std::string>&) override {}
  std::string Name() const override { return kPluginName; }
  std::set<int> Capabilities() const override { return {}; }

  base::Status Status() override {
    SyncNetworkConfig();
    if (!DefaultNetwork()) return base::FailedPrecondition("cni config uninitialized");
    return base::OkStatus();
  }

  base::Status SetUpPod(const std::string& ns, const std::string& name, const ContainerID& id,
                        const std::map<std::string, std::string>&) override {
    auto net = DefaultNetwork();
    if (!net) return base::FailedPrecondition("cni config uninitialized");
    auto netns = host_->GetNetNS(id.ID);
    if (!netns.ok()) {
      return base::Status(netns.status().code(),
                          "CNI failed to retrieve network namespace path: " + netns.status().message());
    }
    if (auto st = AddToNetwork(lo_, ns, name, id, *netns); !st.ok()) {
      base::LogError("Error while adding to cni lo network: {}", st.message());
      return st;
    }
    // The network current now: a Status during the loopback ADD may have
    // replaced it (never with none).
    net = DefaultNetwork();
    if (auto st = AddToNetwork(*net, ns, name, id, *netns); !st.ok()) {
      base::LogError("Error while adding to cni network: {}", st.message());
      return st;
    }
    return base::OkStatus();
  }

  base::Status TearDownPod(const std::string& ns, const std::string& name, const ContainerID& id) override {
    auto net = DefaultNetwork();
    if (!net) return base::FailedPrecondition("cni config uninitialized");
    std::string path;
    if (auto netns = host_->GetNetNS(id.ID); netns.ok()) {
      path = *netns;
    } else {
      // The DEL still reaches the programs, so that they free what they hold.
      base::LogWarning("CNI failed to retrieve network namespace path: {}", netns.status().message());
    }
    net = DefaultNetwork();
    auto rt = BuildRuntimeConf(ns, name, id, path);
    if (!rt.ok()) {
      base::LogError("Error deleting network when building cni runtime conf: {}", rt.status().message());
      return rt.status();
    }
    UNICORV_V(4)("About to del CNI network {} (type={})", net->name, FirstType(*net));
    if (auto st = net->runner->DelNetworkList(net->config, *rt); !st.ok()) {
      base::LogError("Error deleting network: {}", st.message());
      return st;
    }
    return base::OkStatus();
  }

  base::Result<std::optional<PodNetworkStatus>> GetPodNetworkStatus(const std::string&, const std::string&,
                                                                     const ContainerID& id) override {
    auto netns = host_->GetNetNS(id.ID);
    if (!netns.ok()) {
      return base::Status(netns.status().code(),
                          "CNI failed to retrieve network namespace path: " + netns.status().message());
    }
    if (netns->empty()) {
      return base::NotFound(fmt::format(
          "Cannot find the network namespace, skipping pod network status for container {}", Unhandled(id)));
    }
    UNICORV_ASSIGN_OR_RETURN(std::string ip, GetPodIP(*exec_, nsenter_, *netns, "eth0"));
    return std::optional<PodNetworkStatus>(PodNetworkStatus{.IP = ip});
  }

 private:
  static std::string FirstType(const CNINetwork& n) {
    return n.config.Plugins.empty() ? "" : n.config.Plugins.front().Type;
  }

  std::shared_ptr<const CNINetwork> DefaultNetwork() {
    std::shared_lock l(mu_);
    return default_;
  }

  void SyncNetworkConfig() {
    auto net = GetDefaultCNINetwork(conf_dir_, bin_dir_, "", exec_, cache_dir_, plugin_timeout_);
    if (!net.ok()) {
      base::LogWarning("Unable to update cni config: {}", net.status().message());
      return;
    }
    auto n = std::make_shared<const CNINetwork>(std::move(*net));
    std::unique_lock l(mu_);
    default_ = std::move(n);
  }

  base::Result<RuntimeConf> BuildRuntimeConf(const std::string& ns, const std::string& name, const ContainerID& id,
                                             const std::string& netns) {
    UNICORV_V(4)("Got netns path {}", netns);
    RuntimeConf rt;
    rt.ContainerID = id.ID;
    rt.NetNS = netns;
    rt.IfName = "eth0";
    rt.Args = {{"IgnoreUnknown", "1"},
               {"CVZ_POD_NAMESPACE", ns},
               {"CVZ_POD_NAME", name},
               {"CVZ_POD_INFRA_CONTAINER_ID", id.ID}};
    auto mappings = host_->GetPodPortMappings(id.ID);
    if (!mappings.ok()) {
      return base::Status(mappings.status().code(), "could not retrieve port mappings: " + mappings.status().message());
    }
    rt.CapabilityArgs["portMappings"] = PortMappingsArg(*mappings);
    return rt;
  }

  base::Status AddToNetwork(const CNINetwork& net, const std::string& ns, const std::string& name,
                            const ContainerID& id, const std::string& netns) {
    auto rt = BuildRuntimeConf(ns, name, id, netns);
    if (!rt.ok()) {
      base::LogError("Error adding network when building cni runtime conf: {}", rt.status().message());
      return rt.status();
    }
    UNICORV_V(4)("About to add CNI network {} (type={})", net.name, FirstType(net));
    auto r = net.runner->AddNetworkList(net.config, *rt);
    if (!r.ok()) {
      base::LogError("Error adding network: {}", r.status().message());
      return r.status();
    }
    return base::OkStatus();
  }

  const std::string conf_dir_;
  const std::string bin_dir_;
  const std::string cache_dir_;
  std::shared_ptr<util::exec::Interface> exec_;
  const base::clock::Duration plugin_timeout_;
  const CNINetwork lo_;
  Host* host_ = nullptr;
  std::string nsenter_;
  std::shared_mutex mu_;
  std::shared_ptr<const CNINetwork> default_;
};

}  // namespace

base::Result<CNINetwork> GetDefaultCNINetwork(const std::string& conf_dir_in, const std::string& bin_dir,
                                              const std::string& vendor_prefix,
                                              std::shared_ptr<util::exec::Interface> exec,
                                              const std::string& cache_dir, base::clock::Duration plugin_timeout) {
  const std::string conf_dir = conf_dir_in.empty() ? kDefaultConfDir : conf_dir_in;
  UNICORV_ASSIGN_OR_RETURN(auto files, ConfFiles(conf_dir, {".conf", ".conflist", ".json"}));
  if (files.empty()) return base::NotFound(fmt::format("No networks found in {}", conf_dir));
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    NetworkConfigList list;
    if (f.ends_with(".conflist")) {
      auto l = ConfListFromFile(f);
      if (!l.ok()) {
        base::LogWarning("Error loading CNI config list file {}: {}", f, l.status().message());
        continue;
      }
      list = std::move(*l);
    } else {
      auto c = ConfFromFile(f);
      if (!c.ok()) {
        base::LogWarning("Error loading CNI config file {}: {}", f, c.status().message());
        continue;
      }
      auto l = ConfListFromConf(*c);
      if (!l.ok()) {
        base::LogWarning("Error converting CNI config file {} to list: {}", f, l.status().message());
        continue;
      }
      list = std::move(*l);
    }
    if (list.Plugins.empty()) {
      base::LogWarning("CNI config list {} has no networks, skipping", f);
      continue;
    }
    std::vector<std::string> path = {VendorDir(vendor_prefix, list.Plugins.front().Type), bin_dir};
    std::string name = list.Name;
    return CNINetwork{std::move(name), std::move(list), std::make_shared<CNIConfig>(std::move(path), exec, cache_dir, plugin_timeout)};
  }
  return base::NotFound(fmt::format("No valid networks found in {}", conf_dir));
}

Value PortMappingsArg(const std::vector<PortMapping>& mappings) {
  ValueList out;
  for (const auto& m : mappings) {
    if (m.HostPort <= 0) continue;
    std::string proto = m.Protocol;
    std::transform(proto.begin(), proto.end(), proto.begin(), [](unsigned char c) { return std::tolower(c); });
    out.emplace_back(ValueMap{{"hostPort", int64_t{m.HostPort}},
                              {"containerPort", int64_t{m.ContainerPort}},
                              {"protocol", proto},
                              {"hostIP", m.HostIP}});
  }
  return Value(std::move(out));
}

std::vector<std::shared_ptr<NetworkPlugin>> ProbeNetworkPlugins(const std::string& conf_dir,
                                                                const std::string& bin_dir_in,
                                                                std::shared_ptr<util::exec::Interface> exec,
                                                                const std::string& cache_dir,
                                                                base::clock::Duration plugin_timeout) {
  const std::string bin_dir = bin_dir_in.empty() ? kDefaultBinDir : bin_dir_in;
  if (!exec) exec = util::exec::New();
  return {std::make_shared<CNINetworkPlugin>(conf_dir, bin_dir, std::move(exec), cache_dir, plugin_timeout)};
}

}  // namespace unicorv::pkg::corvlet::network::cni
