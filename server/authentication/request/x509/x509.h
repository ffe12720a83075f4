// Client-certificate authentication: the peer's leaf certificate, verified
// against the client CA (client-authentication key usage, the intermediates
// the peer sent), becomes a user through a UserConversion. The Verifier puts
// the same check in front of another request authenticator (the front
// proxy's headers) and can limit the accepted common names.
//
// A chain is decoded and verified once per connection and kept on it for
// its later requests while the time is within its validity (a connection's
// certificates never change); each handler thread also keeps its last few,
// for new connections that bring the same bytes.
//
// Thread safety: everything here is read-only after construction; each
// verification uses its own store context.
#pragma once

#include <openssl/x509_vfy.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/tls/pem.h"
#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::authentication::request::x509 {

using Roots = std::shared_ptr<X509_STORE>;

struct VerifyOptions {
  Roots roots;  // the client CA
  // The time certificates are checked at; null: the real clock.
  const base::clock::PassiveClock* clock = nullptr;
};

// Options over every certificate of a PEM text, or of a file (the file's
// errors are those of the client library's certificate pool).
base::Result<VerifyOptions> OptionsFromPEM(std::string_view pem);
base::Result<VerifyOptions> OptionsFromFile(const std::string& path);

// The certificates the peer presented, leaf first; empty without TLS or
// without a client certificate.
std::vector<base::tls::Cert> PeerCertificates(const base::http::ServerRequest& req);

// A verified chain, leaf first and root last.
using Chain = std::vector<base::tls::Cert>;
// Verifies peer[0] with peer[1..] as intermediates.
base::Result<Chain> Verify(const VerifyOptions& opts, const std::vector<base::tls::Cert>& peer);

// The user a verified chain stands for.
class UserConversion {
 public:
  virtual ~UserConversion() = default;
  virtual authenticator::Response User(const Chain& chain) const = 0;
};
using UserConversionPtr = std::shared_ptr<const UserConversion>;
UserConversionPtr UserConversionFunc(std::function<authenticator::Response(const Chain&)> fn);

// The leaf's subject common name as user name and its organisations, in
// order, as groups; no common name: not recognised.
UserConversionPtr CommonNameUserConversion();

// The leaf's subject common name and organisation values.
std::string CommonName(X509* cert);
std::vector<std::string> Organizations(X509* cert);

authenticator::RequestPtr New(VerifyOptions opts, UserConversionPtr user);

// `auth` runs only for a request whose certificate verifies and, when
// `allowed_common_names` is not empty, names one of them. `on_reject` runs on
// every request that did not pass (no certificate included), so the caller
// can clear what only a verified peer may send.
authenticator::RequestPtr NewVerifier(
    VerifyOptions opts, authenticator::RequestPtr auth, std::set<std::string> allowed_common_names,
    std::function<void(base::http::ServerRequest&)> on_reject = {});

}  // namespace unicorv::server::authentication::request::x509
