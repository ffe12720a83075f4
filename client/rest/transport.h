// From transport settings to the finished sender: TLS client settings (from
// files or PEM data), a process-wide cache of TLS senders keyed by the TLS
// material, and the wrapper chain (credentials, user agent, impersonation,
// tracing).
//
// A TransportConfig is built fresh for every conversion; loading the TLS
// files writes their contents into its data fields.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http/tls_files.h"
#include "base/status.h"
#include "client/rest/http_client.h"
#include "client/rest/round_trippers.h"

namespace unicorv::client::rest {

// PEM data wins over the matching file.
struct TLSClientConfig {
  bool Insecure = false;
  std::string ServerName;
  std::string CertFile, KeyFile, CAFile;
  std::string CertData, KeyData, CAData;
};
bool SameTLS(const TLSClientConfig& a, const TLSClientConfig& b);

using WrapTransportFunc = std::function<std::shared_ptr<HTTPClient>(std::shared_ptr<HTTPClient>)>;

struct TransportConfig {
  std::string UserAgent;
  TLSClientConfig TLS;
  std::string Username, Password;
  std::string BearerToken;
  ImpersonationConfig Impersonate;
  std::shared_ptr<HTTPClient> Transport;  // the caller's own sender
  WrapTransportFunc WrapTransport;        // innermost wrapper

  bool HasCA() const { return !TLS.CAData.empty() || !TLS.CAFile.empty(); }
  bool HasBasicAuth() const { return !Username.empty(); }
  bool HasTokenAuth() const { return !BearerToken.empty(); }
  bool HasCertAuth() const { return !TLS.CertData.empty() || !TLS.CertFile.empty(); }
};

// The finished chain: the caller's Transport (never with TLS options) or the
// cached TLS sender, inside HTTPWrappersForConfig.
base::Result<std::shared_ptr<HTTPClient>> NewTransport(TransportConfig config);

// TLS client settings (always as PEM data), or none without CA, client
// certificate, insecure flag or server name. A client certificate that does
// not parse or does not match its key is refused here, not at the first call.
base::Result<std::optional<base::http::TlsFiles>> TLSConfigFor(TransportConfig config);

// From the inside out: WrapTransport, tracing, bearer or basic credentials,
// user agent, impersonation. A header value with CR, LF or NUL, or an
// impersonation extra key that is not a header token, is refused: it would
// split or corrupt the request's header.
base::Result<std::shared_ptr<HTTPClient>> HTTPWrappersForConfig(const TransportConfig& config,
                                                                std::shared_ptr<HTTPClient> rt);

// Reads each file whose data is empty into the data; the first read error
// is returned.
base::Status LoadTLSFiles(TLSClientConfig& tls);

}  // namespace unicorv::client::rest
