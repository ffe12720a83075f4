// Loading rules: which client-configuration files a client reads, in which
// order, and how they merge. The same record answers what writing back
// needs: which files take part, the default destination and the starting
// configuration.
//
// Thread safety: the rules are built once and only read afterwards; loads
// share nothing but the file system.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/tools/clientcmd/api/types.h"
#include "client/tools/clientcmd/rest_config.h"

namespace unicorv::client::tools::clientcmd {

class ClientConfig;

inline constexpr char kRecommendedConfigPathEnvVar[] = "CORVCONFIG";
inline constexpr char kRecommendedHomeDir[] = ".corv";
inline constexpr char kRecommendedFileName[] = "config";

// $HOME, possibly empty; nothing else is consulted.
std::string HomeDir();
// $HOME/.corv and $HOME/.corv/config, read anew on each call.
std::string DefaultConfigDir();
std::string DefaultConfigFile();

// Which files a writer may touch, and what they hold now.
class ConfigAccess {
 public:
  virtual ~ConfigAccess() = default;
  virtual std::string GetDefaultFilename() const = 0;
  virtual std::string GetExplicitFile() const = 0;
  virtual std::vector<std::string> GetLoadingPrecedence() const = 0;
  // The configuration as read from the files, without overrides; a missing
  // file gives an empty configuration.
  virtual base::Result<api::Config> GetStartingConfig() const = 0;
  virtual bool IsExplicitFile() const = 0;
};

class ClientConfigLoader : public ConfigAccess {
 public:
  virtual bool IsDefaultConfig(const RestConfig& config) const = 0;
  // The merged configuration is returned in `out` even when the status
  // reports files that could not be read.
  virtual base::Status Load(api::Config* out) const = 0;
};

class ClientConfigLoadingRules : public ClientConfigLoader {
 public:
  std::string ExplicitPath;
  std::vector<std::string> Precedence;
  std::map<std::string, std::string> MigrationRules;  // destination -> source
  bool DoNotResolvePaths = false;
  std::shared_ptr<ClientConfig> DefaultClientConfig;

  std::string GetDefaultFilename() const override;
  std::string GetExplicitFile() const override { return ExplicitPath; }
  // A copy: callers may sort it without changing the loading order.
  std::vector<std::string> GetLoadingPrecedence() const override { return Precedence; }
  base::Result<api::Config> GetStartingConfig() const override;
  bool IsExplicitFile() const override { return !ExplicitPath.empty(); }
  bool IsDefaultConfig(const RestConfig& config) const override;
  base::Status Load(api::Config* out) const override;

  base::Status Migrate() const;
  bool ResolvePaths() const { return !DoNotResolvePaths; }
};

// Precedence from $CORVCONFIG split at ":" (empty items kept, skipped when
// loading), else the default file; migration of the old default file.
std::shared_ptr<ClientConfigLoadingRules> NewDefaultClientConfigLoadingRules();
// The old default file ($HOME/.corv/.corvconfig, $HOME read anew) copied into
// DefaultConfigFile() when that is missing.
std::map<std::string, std::string> CurrentMigrationRules();

// One file, its entries stamped with the path as their origin. A missing
// file gives the not-exist error (IsNotExist).
base::Result<api::Config> LoadFromFile(const std::string& path);
// One document; empty input is an empty configuration.
base::Result<api::Config> Load(std::string_view data);

bool IsNotExist(const base::Status& s);

// Makes the file references of entries with an origin absolute against the
// origin's directory.
base::Status ResolveLocalPaths(api::Config& config);
void ResolvePaths(const std::vector<std::string*>& refs, const std::string& base);
// For writing back: paths relative to the entry's origin where that needs no
// "../"; absolute paths outside it stay absolute.
base::Status RelativizeClusterLocalPaths(api::Cluster& cluster);
base::Status RelativizeAuthInfoLocalPaths(api::AuthInfo& user);
base::Status RelativizePathWithNoBacksteps(const std::vector<std::string*>& refs, const std::string& base);
base::Result<std::string> MakeRelative(const std::string& path, const std::string& base);

}  // namespace unicorv::client::tools::clientcmd
