// The first client certificate from a bootstrap client configuration: a
// node signing request made with the agent's key, the signed certificate
// written beside it, and a client configuration that uses the pair.
#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "base/strings/quote.h"
#include "client/tools/clientcmd/config.h"
#include "client/util/cert/io.h"
#include "cmd/corvlet/app/server.h"
#include "pkg/corvlet/util/csr/csr.h"

namespace unicorv::cmd::corvlet::app {

namespace fs = std::filesystem;
namespace clientcmd = ::unicorv::client::tools::clientcmd;

// The client configuration is written last and its existence is the sign that bootstrap is done. A
// run that stops earlier leaves no such file, so the next run goes through the steps again. Keep
// that order when adding steps.
base::Status BootstrapClientCert(const std::string& corvconfig, const std::string& bootstrap,
                                 const std::string& cert_dir, const std::string& node_name, std::stop_token stop) {
  std::error_code ec;
  // Existence alone decides; the contents are not read, so a damaged file also skips bootstrap.
  if (fs::exists(corvconfig, ec)) {
    UNICORV_V(2)("Corvconfig {} exists, skipping bootstrap", corvconfig);
    return base::OkStatus();
  }
  // The call above answers false both for a missing file and for a failed lookup, and the error
  // code tells them apart. A path that cannot be examined, say for lack of permission, ends in an
  // error and not in a new signing request.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    base::LogError("Error reading corvconfig {}, skipping bootstrap: {}", corvconfig, ec.message());
    return base::Internal(ec.message());
  }
  UNICORV_V(2)("Using bootstrap corvconfig to generate TLS client cert, key and corvconfig file");
  auto rest = LoadRESTClientConfig(bootstrap);
  if (!rest.ok()) return base::InvalidArgument(fmt::format("unable to load bootstrap corvconfig: {}", rest.status().message()));
  // Only the signing requests are needed: the certificates group client
  // alone, no whole clientset.
  auto certs = client::corvane::typed::certificates::v1beta1::CertificatesV1beta1Client::NewForConfig(*rest);
  if (!certs.ok()) {
    return base::Internal(fmt::format("unable to create certificates signing request client: {}", certs.status().message()));
  }
  // Both paths end up inside the written configuration, so they are made absolute to be
  // independent of the working directory. With "pki" and a working directory of "/srv", the key
  // path is "/srv/pki/corvlet-client.key".
  std::string dir = fs::absolute(cert_dir, ec).string();
  if (ec) return base::Internal(fmt::format("unable to build bootstrap key path: {}", ec.message()));
  std::string key_path = dir + "/corvlet-client.key", cert_path = dir + "/corvlet-client.crt";
  // The key is settled under its fixed path before the request is made, so a repeated run can find
  // the same key there.
  UNICORV_ASSIGN_OR_RETURN(client::util::cert::LoadedKey key, client::util::cert::LoadOrGenerateKeyFile(key_path));
  auto csrs = pkg::corvlet::certificate::CSRClientOf((*certs)->CertificateSigningRequests());
  UNICORV_ASSIGN_OR_RETURN(std::string cert, pkg::corvlet::util::csr::RequestNodeCertificate(*csrs, key.pem, node_name, stop));
  UNICORV_RETURN_IF_ERROR(client::util::cert::WriteCert(cert_path, cert));
  clientcmd::api::Config cfg = clientcmd::api::NewConfig();
  auto cluster = std::make_shared<clientcmd::api::Cluster>();
  cluster->Server = rest->Host;
  cluster->InsecureSkipTLSVerify = rest->Insecure;
  cluster->CertificateAuthority = rest->CAFile;
  // Inline CA data is copied only if the bootstrap configuration names no CA file, so the cluster
  // entry never carries both.
  if (rest->CAFile.empty()) cluster->CertificateAuthorityData = rest->CAData;
  auto user = std::make_shared<clientcmd::api::AuthInfo>();
  // The user entry refers to the pair by path; neither the key nor the certificate is embedded.
  user->ClientCertificate = cert_path;
  user->ClientKey = key_path;
  auto context = std::make_shared<clientcmd::api::Context>();
  // These strings are lookup keys: the current context names the context, which names the cluster
  // and the user. Each must match its map key below, or the lookup finds nothing.
  context->Cluster = "default-cluster";
  context->AuthInfo = "default-auth";
  context->Namespace = "default";
  cfg.Clusters["default-cluster"] = cluster;
  cfg.AuthInfos["default-auth"] = user;
  cfg.Contexts["default-context"] = context;
  cfg.CurrentContext = "default-context";
  if (auto st = clientcmd::WriteToFile(cfg, corvconfig); !st.ok()) {
    // No client configuration names the certificate: it goes; the key stays.
    if (!fs::remove(cert_path, ec) && ec) {
      base::LogWarning("Cannot clean up the cert file {}: {}", base::strings::Quote(cert_path), ec.message());
    }
    return st;
  }
  return base::OkStatus();
}

}  // namespace unicorv::cmd::corvlet::app
