// The CloudStack provider: the cluster's zone, and load balancers for
// services of type LoadBalancer (one public address and one load balancer
// rule per service port). No instances, clusters or routes.
//
// Thread safety: the provider is immutable after construction; its API
// client may be used by any number of callers at once.
#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "pkg/cloudprovider/cloud.h"

namespace unicorv::pkg::cloudprovider::cloudstack {

inline constexpr char kProviderName[] = "cloudstack";

struct Config {
  std::string APIURL;
  std::string APIKey;
  std::string SecretKey;
  bool SSLNoVerify = false;
  std::string ProjectID;
  std::string Zone;
  std::string CAFile;  // PEM file trusted for the API endpoint; empty: the system's roots
};

// Section [Global]; names compare without regard to case; an unknown
// section or key, or a bad boolean, is an error.
base::Result<Config> ReadConfig(std::string_view text);

// Command parameters in the order given; the client adds command, response,
// apiKey and the signature.
using Params = std::vector<std::pair<std::string, std::string>>;

// The signed query of a command: parameters sorted by name, values escaped,
// the HMAC-SHA1 (keyed by the secret) of the lower-cased query in base64
// appended as "signature".
std::string SignedQuery(const Params& params, const std::string& secret);
// The escape used in the query ("%20" for a space, unreserved bytes kept).
std::string QueryEscape(std::string_view s);

struct ClientSettings {
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds job_timeout = std::chrono::seconds(300);
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(2);
  base::clock::Clock* clock = nullptr;  // null: the real clock
};

// One CloudStack command per call, signed, its JSON answer returned as the
// object inside "<command>response". Commands that start a job wait for
// it and return the job's result.
class Client {
 public:
  Client(const Config& c, ClientSettings s = {});
  base::Result<rapidjson::Document> Call(const std::string& command, Params params);
  // Starts the job and waits for it: the "jobresult" object of the job.
  base::Result<rapidjson::Document> CallJob(const std::string& command, Params params);

 private:
  Config c_;
  ClientSettings s_;
  base::clock::Clock* clock_;
  base::http::Client http_;
};

struct Rule {
  std::string id, name, algorithm, publicip, publicipid, privateport, publicport, cidrlist, networkid;
};

class CSCloud final : public Interface, public LoadBalancer, public Zones {
 public:
  CSCloud(const Config& c, ClientSettings s = {});

  Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  Instances* GetInstances() override { return nullptr; }
  cloudprovider::LoadBalancer* GetLoadBalancer() override { return this; }
  std::string ProviderName() override { return kProviderName; }
  cloudprovider::Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& nameservers, const std::vector<std::string>& searches) override {
    return {nameservers, searches};
  }
  cloudprovider::Zones* GetZones() override { return this; }
  base::Result<Zone> GetZone() override;

  base::Result<api::LoadBalancerStatus> EnsureLoadBalancer(const std::string& cluster, const api::Service& service,
                                                           const std::vector<api::Node>& nodes) override;
  base::Status EnsureLoadBalancerDeleted(const std::string& cluster, const api::Service& service) override;
  base::Result<Found> GetLoadBalancer(const std::string& cluster, const api::Service& service) override;
  base::Status UpdateLoadBalancer(const std::string& cluster, const api::Service& service,
                                  const std::vector<api::Node>& nodes) override;

  struct Hosts {
    std::vector<std::string> ids;
    std::string network;
  };
  // The machines named like the nodes, and the one guest network they share.
  base::Result<Hosts> VerifyHosts(const std::vector<api::Node>& nodes, const std::string& project);

 private:
  class LB;
  // The configured project's ID; a name is looked up in the project listing.
  base::Result<std::string> Project();
  base::Result<LB> Load(const api::Service& service);

  std::unique_ptr<Client> client_;
  std::string projectID_;
  std::string zone_;
};

// (assign, remove): the host IDs not among the instances, and the instances
// not among the host IDs (in the instances' order).
std::pair<std::vector<std::string>, std::vector<std::string>> SymmetricDifference(
    const std::vector<std::string>& host_ids, const std::vector<std::string>& instances);

// Registers "cloudstack" once.
void Register();

}  // namespace unicorv::pkg::cloudprovider::cloudstack
