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
  for (const auto& [k, v] : src.Impersonate.Extra) dst.Impersonate.Extra.emplace(k, v);
  Take(dst.BearerToken, src.BearerToken);
  Take(dst.Username, src.Username);
  Take(dst.Password, src.Password);
  if (src.AuthProvider && !dst.AuthProvider) dst.AuthProvider = src.AuthProvider;
  if (src.AuthConfigPersister && !dst.AuthConfigPersister) dst.AuthConfigPersister = src.AuthConfigPersister;
  if (src.Insecure) dst.Insecure = true;
  Take(dst.CertFile, src.CertFile);
  Take(dst.KeyFile, src.KeyFile);
  Take(dst.CAFile, src.CAFile);
  Take(dst.CertData, src.CertData);
  Take(dst.KeyData, src.KeyData);
  Take(dst.CAData, src.CAData);
}

bool IsConfigTransportTLS(const RestConfig& c) {
  std::string host = c.Host.empty() ? "localhost" : c.Host;
  auto sep = host.find("://");
  if (sep == std::string::npos) {
    bool tls = !c.CAFile.empty() || !c.CAData.empty() || !c.CertFile.empty() || !c.CertData.empty() || c.Insecure;
    return tls;
  }
  std::string scheme = host.substr(0, sep);
  if (scheme.empty()) return false;
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return scheme == "https";
}

std::string InClusterEnvironment::Get(const std::string& name) const {
  if (getenv) return getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

base::Result<RestConfig> InClusterConfig(const InClusterEnvironment& env) {
  std::string host = env.Get("CORVANE_SERVICE_HOST");
  std::string port = env.Get("CORVANE_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return base::FailedPrecondition(
        "unable to load in-cluster configuration, CORVANE_SERVICE_HOST and CORVANE_SERVICE_PORT must be defined");
  }
  UNICORV_ASSIGN_OR_RETURN(std::string token, base::ReadFile(env.TokenPath()));
  RestConfig c;
  // An IPv6 address needs brackets in a host:port pair.
  c.Host = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  c.BearerToken = std::string(base::strings::TrimSpace(token));
  auto ca = base::ReadFile(env.CAPath());
  if (ca.ok()) {
    c.CAFile = env.CAPath();
  } else {
    base::LogError("Expected to load root CA config from {}, but got err: {}", env.CAPath(), ca.status().message());
  }
  return c;
}

}  // namespace unicorv::client::tools::clientcmd
