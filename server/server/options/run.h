// Run, feature and authentication option records of a generic server:
// defaults from their constructors, flags bound to their fields, ApplyTo
// writing them into the server configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "server/server/config.h"
#include "server/server/options/serving.h"
#include "server/util/flag/flagset.h"

namespace unicorv::server::server::options {

struct ServerRunOptions {
  std::string AdvertiseAddress;  // an IP address; "" is absent
  std::vector<std::string> CorsAllowedOriginList;
  std::string ExternalHost;
  int MaxRequestsInFlight = 400;
  int MaxMutatingRequestsInFlight = 200;
  int MinRequestTimeout = 1800;
  int MaxLongRunningRequestsPerUser = 200;
  int MaxHeldAnswerMB = 512;
  int MaxHeldAnswerMBPerUser = 128;
  int WriteTimeout = 60;
  int TargetRAMMB = 0;
  std::vector<std::string> WatchCacheSizes;

  // Registers the run flags and the process feature gate's flag.
  void AddUniversalFlags(util::flag::FlagSet& fs);
  void ApplyTo(Config& c) const;
  // An absent or unspecified advertise address becomes the secure serving
  // options' external address; nothing without secure serving options.
  base::Status DefaultAdvertiseAddress(const SecureServingOptions* secure);

  // Flags accepted and ignored.
  std::string IgnoredLongRunningRegexp;
  std::string IgnoredMasterServiceNamespace = "default";
};
// The limits copied from a default configuration.
ServerRunOptions NewServerRunOptions();

struct FeatureOptions {
  bool EnableProfiling = false;  // off unless asked for
  bool EnableContentionProfiling = false;
  bool EnableSwaggerUI = false;
  void AddFlags(util::flag::FlagSet& fs);
  void ApplyTo(Config& c) const;
};
FeatureOptions NewFeatureOptions();

struct RequestHeaderAuthenticationOptions {
  std::vector<std::string> UsernameHeaders, GroupHeaders, ExtraHeaderPrefixes;
  std::string ClientCAFile;
  std::vector<std::string> AllowedNames;
  void AddFlags(util::flag::FlagSet& fs);

  // The front proxy's settings, absent without a client CA file.
  struct Config {
    std::vector<std::string> UsernameHeaders, GroupHeaders, ExtraHeaderPrefixes;
    std::string ClientCA;
    std::vector<std::string> AllowedClientNames;
  };
  std::optional<Config> ToAuthenticationRequestHeaderConfig() const;
};

struct ClientCertAuthenticationOptions {
  std::string ClientCA;
  void AddFlags(util::flag::FlagSet& fs);
};

}  // namespace unicorv::server::server::options
