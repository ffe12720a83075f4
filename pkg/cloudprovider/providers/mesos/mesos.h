// The Mesos provider: the cluster's machines are the agents in the leading
// master's state document, read over HTTP (/state, then /state.json)
// through a cache with a time-to-live. Offers instances and clusters only.
//
// Thread safety: the provider may be used from any thread; the master's
// address is guarded by a reader/writer lock and the cache by a mutex held
// across a refill, so concurrent readers share one request.
#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "pkg/cloudprovider/cloud.h"

namespace unicorv::pkg::cloudprovider::mesos {

inline constexpr char kProviderName[] = "mesos";
inline constexpr char kCorvletExecutorName[] = "Corvlet-Executor";

struct Config {
  std::string MesosMaster = "localhost:5050";
  std::chrono::nanoseconds MesosHttpClientTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds StateCacheTTL = std::chrono::seconds(5);
};
// Section "mesos-cloud" (or "mesos_cloud"), names in any case; any other
// section header (also one with nothing under it), a subsection or an
// unknown key rejects the file.
base::Result<Config> ReadConfig(std::string_view text);

struct SlaveNode {
  std::string hostname;
  bool corvletRunning = false;
  std::map<std::string, std::string> capacity;  // "cpu", "memory"
};
struct MesosState {
  std::string clusterName;
  std::map<std::string, SlaveNode> nodes;
};
base::Result<MesosState> ParseMesosState(std::string_view json);

// The leading master as a detector reports it.
struct MasterInfo {
  std::string address_hostname, address_ip;
  std::optional<uint32_t> address_port;
  std::string hostname;
  std::optional<uint32_t> ip, port;
};
std::pair<std::string, uint32_t> ExtractMasterAddress(const std::optional<MasterInfo>& info);
std::string UnpackIPv4(uint32_t ip);

// Follows the master election and calls back with each new leader (none:
// no leader).
class MasterDetector {
 public:
  virtual ~MasterDetector() = default;
  virtual base::Status Detect(std::function<void(const std::optional<MasterInfo>&)> on_change) = 0;
};
// The leader record of a state document or an election entry; a member of
// another kind than the record's fails it.
base::Result<MasterInfo> MasterInfoFromJson(const rapidjson::Value& v);
// The record in the binary message form of the older masters' entries.
base::Result<MasterInfo> MasterInfoFromMessage(std::string_view data);

inline constexpr char kDetectorUserAgent[] = "unicorv-master-detector";
struct DetectorOptions {
  base::clock::Clock* clock = nullptr;  // null: the real one
  // Between questions to one master; before a lost coordination session
  // is made anew.
  std::chrono::nanoseconds interval = std::chrono::seconds(10);
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);   // of one question
};
// "zk://host:port[,host:port]/path" (the masters' election in the
// coordination service, followed through watches), "file://<path>" (the file holds the
// setting), "[name@]host:port" (one master, its host resolved to IPv4 now,
// asked which master leads). Detection reports the first answer and then
// each change of leader.
base::Result<std::unique_ptr<MasterDetector>> NewMasterDetector(const std::string& master, DetectorOptions o = {});

struct Settings {
  base::clock::Clock* clock = nullptr;  // null: the real one
  // The longest an operation waits for the first leading master; zero: as
  // long as it takes.
  std::chrono::nanoseconds master_wait{0};
  // How often the detector asks again.
  std::chrono::nanoseconds detect_interval = std::chrono::seconds(10);
};

// The address text of a host: a literal as it is, else the resolver's first.
base::Result<std::string> IpAddress(const std::string& host);

class MesosCloud final : public Interface, public Instances, public Clusters {
 public:
  static base::Result<std::unique_ptr<MesosCloud>> New(const Config& config, Settings settings = {});
  // With a detector of the caller's (tests, other election sources).
  static base::Result<std::unique_ptr<MesosCloud>> New(const Config& config, std::unique_ptr<MasterDetector> detector,
                                                       Settings settings);

  ~MesosCloud() override;

  Clusters* GetClusters() override { return this; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  Instances* GetInstances() override { return this; }
  LoadBalancer* GetLoadBalancer() override { return nullptr; }
  std::string ProviderName() override { return kProviderName; }
  Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& nameservers, const std::vector<std::string>& searches) override {
    return {nameservers, searches};
  }
  Zones* GetZones() override { return nullptr; }

  base::Status AddSSHKeyToAllInstances(const std::string&, const std::string&) override {
    return base::Unimplemented("unimplemented");
  }
  base::Result<NodeName> CurrentNodeName(const std::string& hostname) override { return hostname; }
  base::Result<std::string> ExternalID(const NodeName& node) override;
  base::Result<std::string> InstanceID(const NodeName&) override { return std::string(); }
  base::Result<std::string> InstanceType(const NodeName&) override { return std::string(); }
  base::Result<std::string> InstanceTypeByProviderID(const std::string&) override {
    return base::Unimplemented("unimplemented");
  }
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const NodeName& node) override;
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string&) override {
    return base::Unimplemented("unimplemented");
  }

  base::Result<std::vector<std::string>> ListClusters() override;
  base::Result<std::string> Master(const std::string& cluster) override;

  const std::string& MasterURI() const { return cfg_.MesosMaster; }
  base::Result<std::vector<std::string>> List(const std::string& filter);
  base::Result<std::vector<std::string>> ListWithoutCorvlet();

 private:
  MesosCloud() = default;
  void OnMaster(const std::optional<MasterInfo>& info);
  base::Result<MesosState> CachedState();
  base::Result<MesosState> PollMasterForState();
  // A GET that follows at most ten redirects.
  base::Result<base::http::Response> GetFollowingRedirects(std::string url);
  base::Result<std::map<std::string, SlaveNode>> ListNodes();

  Config cfg_;
  Settings settings_;
  base::clock::Clock* clock_ = nullptr;
  std::unique_ptr<base::http::Client> http_;
  std::unique_ptr<MasterDetector> detector_;
  base::SharedMutex master_mu_;
  std::string master_ GUARDED_BY(master_mu_);
  base::Mutex initial_mu_;
  base::CondVar initial_cv_;
  bool initial_master_ GUARDED_BY(initial_mu_) = false;
  base::Mutex cache_mu_;
  base::clock::Time expires_at_ GUARDED_BY(cache_mu_);
  std::optional<base::Result<MesosState>> cached_ GUARDED_BY(cache_mu_);
};

// Registers "mesos".
void Register();

}  // namespace unicorv::pkg::cloudprovider::mesos
