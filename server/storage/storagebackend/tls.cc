/*
 * Loads the TLS files into PEM text for the store clients, checking it on the way, and refuses
 * endpoints that would carry data in clear over a network. Whether TLS is configured feeds into
 * the second check, as it decides how an endpoint without a scheme is reached.
 */
#include "server/storage/storagebackend/tls.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/tls/cert.h"
#include "base/tls/pem.h"

namespace unicorv::server::storage::storagebackend {

namespace clientv3 = ::unicorv::hoard::clientv3;

base::Result<std::optional<clientv3::TLSConfig>> ClientTLS(const std::string& cert_file, const std::string& key_file,
                                                           const std::string& ca_file) {
  if (cert_file.empty() && key_file.empty() && ca_file.empty()) return std::optional<clientv3::TLSConfig>();
  clientv3::TLSConfig tls;
  if (!cert_file.empty() || !key_file.empty()) {
    // One of the two is set at this point, so an empty one means half a pair.
    if (cert_file.empty() || key_file.empty()) {
      return base::InvalidArgument(
          fmt::format("KeyFile and CertFile must both be present[key: {}, cert: {}]", key_file, cert_file));
    }
    UNICORV_ASSIGN_OR_RETURN(tls.cert_pem, base::ReadFile(cert_file));
    UNICORV_ASSIGN_OR_RETURN(tls.key_pem, base::ReadFile(key_file));
    // The parsed forms serve the checks alone; the result carries the PEM text.
    UNICORV_ASSIGN_OR_RETURN(auto cert, base::tls::ParseCertPEM(tls.cert_pem));
    UNICORV_ASSIGN_OR_RETURN(auto key, base::tls::ParseKeyPEM(tls.key_pem));
    UNICORV_RETURN_IF_ERROR(base::tls::CheckKeyMatches(cert.get(), key.get()));
  }
  if (!ca_file.empty()) {
    UNICORV_ASSIGN_OR_RETURN(tls.ca_pem, base::ReadFile(ca_file));
    UNICORV_ASSIGN_OR_RETURN(auto cas, base::tls::ParseCertsPEM(tls.ca_pem));
    // Parsing can succeed and still find no certificate, so that case needs its own refusal.
    if (cas.empty()) return base::InvalidArgument(fmt::format("no certificate in CA file {}", ca_file));
    // The store's own TLS set-up says the same on the standard log.
    base::LogInfo("log: warning: ignoring ServerName for user-provided CA for backwards compatibility is deprecated");
  }
  return std::optional<clientv3::TLSConfig>(std::move(tls));
}

base::Status CheckPlainEndpoints(const std::vector<std::string>& endpoints, bool tls) {
  for (const auto& ep : endpoints) {
    clientv3::ParsedEndpoint p = clientv3::ParseEndpoint(ep);
    bool plain = p.scheme == "http" || (!tls && (p.scheme.empty() || p.scheme == "unix"));
    if (!plain || p.protocol == "unix" || clientv3::IsLoopbackHost(p.host)) continue;
    // The first offending endpoint ends the check, quoted so that a line feed in it cannot break
    // the message.
    return base::InvalidArgument(
        fmt::format("refusing to reach the store at {} without TLS: only loopback endpoints may be plain",
                    base::strings::Quote(ep)));
  }
  return base::OkStatus();
}

}  // namespace unicorv::server::storage::storagebackend
