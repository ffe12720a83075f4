// The launcher's server record: one per process, filled from the command line
// before any component starts and only read afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pkg/unicorv/certs.h"
#include "pkg/unicorv/extra_config.h"
#include "pkg/unicorv/supervisor.h"

namespace unicorv::pkg::unicorv {

inline constexpr std::string_view kVersion = "v0.22.0";

struct UnicorvServer {
  Servers servers;
  bool containerized = false;
  bool enableDNS = false;
  std::string dnsDomain = "cluster.local";
  std::string dnsIP = "10.0.0.10";
  std::string unicorvDirectory = "/var/lib/unicorv";
  std::string serviceClusterIPRange = "10.0.0.0/24";  // stored masked
  std::string apiServerAddress = "0.0.0.0";
  int apiServerPort = 8443;
  std::string apiServerInsecureAddress = "127.0.0.1";
  int apiServerInsecurePort = 8080;
  std::string apiServerName = "tinycorvCA";
  bool shouldGenerateCerts = true;
  bool showVersion = false;
  bool showHostIP = false;
  std::map<std::string, std::string> runtimeConfig = {{"api/all", "true"}};
  std::optional<std::string> nodeIP;
  std::string containerRuntime;
  std::string networkPlugin;
  std::string featureGates;
  ExtraOptionSlice extraConfig;

  std::string APIServerSecureURL() const;
  std::string APIServerInsecureURL() const;
  std::string DNSDataDirectory() const;
  std::string HoardDataDirectory() const;
  CertPaths Certs() const { return CertPathsFor(unicorvDirectory); }
};

}  // namespace unicorv::pkg::unicorv
