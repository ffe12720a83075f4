/*
 * Builds a client configuration of one cluster, one user and one context joining them, then writes
 * it to the given path.
 */
#include "pkg/unicorv/corvconfig.h"

#include <memory>

#include "client/tools/clientcmd/api/types.h"
#include "client/tools/clientcmd/config.h"
#include "pkg/unicorv/file_util.h"

namespace unicorv::pkg::unicorv {

namespace api = ::unicorv::client::tools::clientcmd::api;

std::string CorvconfigPath(const std::string& state_directory) { return JoinFilePath(state_directory, "corvconfig"); }

base::Status WriteCorvconfig(const std::string& path, int apiserver_port, const CertPaths& certs) {
  api::Config c;
  auto cluster = std::make_shared<api::Cluster>();
  // "localhost" is a name the serving certificate carries.
  cluster->Server = "https://localhost:" + std::to_string(apiserver_port);
  // Certificates and key are recorded as paths, not contents, so readers of the configuration need
  // those files to stay in place.
  cluster->CertificateAuthority = certs.CAPublicKeyCertPath();
  auto user = std::make_shared<api::AuthInfo>();
  user->ClientCertificate = certs.PublicKeyCertPath();
  user->ClientKey = certs.PrivateKeyCertPath();
  auto context = std::make_shared<api::Context>();
  // Names, not pointers: both must equal the map keys used below, just as CurrentContext must
  // equal the key in Contexts.
  context->Cluster = "unicorv";
  context->AuthInfo = "unicorv";
  c.Clusters["unicorv"] = cluster;
  c.AuthInfos["unicorv"] = user;
  c.Contexts["unicorv"] = context;
  c.CurrentContext = "unicorv";
  return client::tools::clientcmd::WriteToFile(c, path);
}

}  // namespace unicorv::pkg::unicorv
