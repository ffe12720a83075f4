// The launcher's server record: one per process, filled from the command line
// before any component starts and only read afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pkg/apis/componentconfig/values.h"
#include "pkg/unicorv/certs.h"
#include "pkg/unicorv/extra_config.h"
#include "pkg/unicorv/supervisor.h"

namespace unicorv::pkg::unicorv {

inline constexpr std::string_view kVersion = "v0.22.0";

class HoardServer;

struct UnicorvServer {
  ::unicorv::pkg::unicorv::Servers Servers;  // the supervised components, in order
  HoardServer* Store = nullptr;              // set up before them; lives as long as the process
  bool Containerized = false;
  bool EnableDNS = false;
  std::string DNSDomain = "cluster.local";
  std::string DNSIP = "10.0.0.10";
  std::string UnicorvDirectory = "/var/lib/unicorv";
  std::string ServiceClusterIPRange = "10.0.0.0/24";  // stored masked
  std::string APIServerAddress = "0.0.0.0";
  int APIServerPort = 8443;
  std::string APIServerInsecureAddress = "127.0.0.1";
  int APIServerInsecurePort = 8080;
  std::string APIServerName = "tinycorvCA";
  bool ShouldGenerateCerts = true;
  bool ShowVersion = false;
  bool ShowHostIP = false;
  apis::componentconfig::ConfigurationMap RuntimeConfig = {{"api/all", "true"}};
  std::optional<std::string> NodeIP;
  std::string ContainerRuntime;
  std::string NetworkPlugin;
  std::string FeatureGates;
  ExtraOptionSlice ExtraConfig;

  std::string APIServerSecureURL() const;
  std::string APIServerInsecureURL() const;
  std::string DNSDataDirectory() const;
  std::string HoardDataDirectory() const;
  CertPaths Certs() const { return CertPathsFor(UnicorvDirectory); }
};

}  // namespace unicorv::pkg::unicorv
