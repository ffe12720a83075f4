/*
 * Lays one client configuration over another field by field, and obtains the in-cluster one.
 * InClusterConfig hands the service-account paths and a lookup through InClusterEnvironment::Get
 * to the REST client, so an injected function takes the place of the process environment there
 * too.
 */
#include "client/tools/clientcmd/rest_config.h"

#include <cstdlib>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/text.h"

namespace unicorv::client::tools::clientcmd {
namespace {

void Take(std::string& dst, const std::string& src) {
  if (!src.empty()) dst = src;
}

}  // namespace

void Overlay(RestConfig& dst, const RestConfig& src) {
  Take(dst.Host, src.Host);
  Take(dst.APIPath, src.APIPath);
  Take(dst.UserAgent, src.UserAgent);
  if (src.Timeout.count() != 0) dst.Timeout = src.Timeout;
  Take(dst.Impersonate.UserName, src.Impersonate.UserName);
  if (!src.Impersonate.Groups.empty()) dst.Impersonate.Groups = src.Impersonate.Groups;
  // emplace keeps an entry dst already has, so only keys new to dst are added.
  for (const auto& [k, v] : src.Impersonate.Extra) dst.Impersonate.Extra.emplace(k, v);
  Take(dst.BearerToken, src.BearerToken);
  Take(dst.Username, src.Username);
  Take(dst.Password, src.Password);
  // The provider already in dst stays, and so does a persister; src only fills a gap.
  if (src.AuthProvider && !dst.AuthProvider) dst.AuthProvider = src.AuthProvider;
  if (src.AuthConfigPersister && !dst.AuthConfigPersister) dst.AuthConfigPersister = src.AuthConfigPersister;
  // Can be switched on but not off: a false in src cannot be told from unset.
  if (src.Insecure) dst.Insecure = true;
  Take(dst.CertFile, src.CertFile);
  Take(dst.KeyFile, src.KeyFile);
  Take(dst.CAFile, src.CAFile);
  Take(dst.CertData, src.CertData);
  Take(dst.KeyData, src.KeyData);
  Take(dst.CAData, src.CAData);
  Take(dst.ServerName, src.ServerName);
}

std::string InClusterEnvironment::Get(const std::string& name) const {
  if (getenv) return getenv(name);
  const char* v = std::getenv(name.c_str());
  // Null means unset; building a string from it would be undefined.
  return v ? v : "";
}

base::Result<RestConfig> InClusterConfig(const InClusterEnvironment& env) {
  rest::InClusterSource source{.token_file = env.TokenPath(), .ca_file = env.CAPath()};
  source.getenv = [&env](const std::string& name) { return env.Get(name); };
  return rest::InClusterConfigFrom(source);
}

}  // namespace unicorv::client::tools::clientcmd
