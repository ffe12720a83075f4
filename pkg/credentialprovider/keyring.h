// Keyrings: which registry credentials apply to an image name.
//
// BasicDockerKeyring files credentials under normalised registry keys (host,
// or host and path; never the scheme; "/v1/" and "/v2/" dropped) and matches
// an image name against them label by label ("*" patterns allowed), port for
// port and path by prefix, longest keys first. An image that names no
// registry host gets the default registry's credentials when nothing else
// matched. Whether the first part of a name is a host follows the engine's
// rule: it is one when it holds "." or ":", is "localhost", or has an upper
// case letter; so "localhost/app" never gets the default registry's.
//
// The lazy keyring asks its providers again on every lookup; the union
// keyring chains keyrings; MakeDockerKeyring puts a pod's pull secrets in
// front of the node's default keyring.
//
// Thread safety: a basic keyring is filled by one caller and then only read,
// from any number of threads; the others hold nothing mutable of their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/credentialprovider/config.h"

namespace unicorv::pkg::credentialprovider {

namespace v1 = ::unicorv::pkg::api::v1;

// The index host and the short domain of the public registry used for image
// names that name no registry.
inline constexpr char kDefaultRegistryIndexHost[] = "index.docker.io";
inline constexpr char kDefaultRegistryDomain[] = "docker.io";

inline constexpr char kSecretTypeDockercfg[] = "corvane.internal/dockercfg";
inline constexpr char kSecretTypeDockerConfigJson[] = "corvane.internal/dockerconfigjson";
inline constexpr char kDockercfgKey[] = ".dockercfg";
inline constexpr char kDockerConfigJsonKey[] = ".dockerconfigjson";

// The engine's registry authentication record.
struct AuthConfig {
  std::string Username;
  std::string Password;
  std::string Auth;
  std::string Email;
  std::string ServerAddress;
  std::string IdentityToken;
  std::string RegistryToken;
  bool operator==(const AuthConfig&) const = default;
};

// One lookup result; with a provider the record is empty and the
// credentials come from the provider on use (LazyProvide).
struct LazyAuthConfiguration {
  AuthConfig Auth;
  std::shared_ptr<DockerConfigProvider> Provider;
  bool operator==(const LazyAuthConfiguration&) const = default;
};

struct LookupResult {
  std::vector<LazyAuthConfiguration> Configs;
  bool Found = false;
};

class DockerKeyring {
 public:
  virtual ~DockerKeyring() = default;
  // `image`: a reference without tag or digest.
  virtual LookupResult Lookup(const std::string& image) const = 0;
};

class BasicDockerKeyring : public DockerKeyring {
 public:
  // Entries whose key does not parse are logged (the key only) and skipped.
  void Add(const DockerConfig& cfg);
  LookupResult Lookup(const std::string& image) const override;
  // Registry keys, longest match first (descending byte order).
  const std::vector<std::string>& Index() const { return index_; }

 private:
  std::vector<std::string> index_;
  std::map<std::string, std::vector<LazyAuthConfiguration>> creds_;
};

class LazyDockerKeyring : public DockerKeyring {
 public:
  explicit LazyDockerKeyring(std::vector<std::shared_ptr<DockerConfigProvider>> providers)
      : providers_(std::move(providers)) {}
  LookupResult Lookup(const std::string& image) const override;
  const std::vector<std::shared_ptr<DockerConfigProvider>>& Providers() const { return providers_; }

 private:
  std::vector<std::shared_ptr<DockerConfigProvider>> providers_;
};

class UnionDockerKeyring : public DockerKeyring {
 public:
  explicit UnionDockerKeyring(std::vector<std::shared_ptr<const DockerKeyring>> keyrings)
      : keyrings_(std::move(keyrings)) {}
  LookupResult Lookup(const std::string& image) const override;

 private:
  std::vector<std::shared_ptr<const DockerKeyring>> keyrings_;
};

// The pull secrets' credentials (of the two credential types with their
// data keys; others are passed over) before `default_keyring`'s; without
// any, `default_keyring` itself. A secret that does not decode is the error.
base::Result<std::shared_ptr<const DockerKeyring>> MakeDockerKeyring(
    const std::vector<v1::Secret>& pull_secrets, std::shared_ptr<const DockerKeyring> default_keyring);

// Whether `image` names the default registry (no registry host of its own).
bool IsDefaultRegistryMatch(const std::string& image);
// Whether the registry key matches the image name; a malformed pattern or
// URL is an error.
base::Result<bool> UrlsMatchStr(const std::string& key, const std::string& image);

}  // namespace unicorv::pkg::credentialprovider
