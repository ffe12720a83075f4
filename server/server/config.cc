/*
 * Fills in, completes and interprets the server's configuration record. NewConfig sets the
 * defaults, ApplyClientCert adds client authorities to the secure serving settings, and Complete
 * derives the dependent values and moves the record into shared ownership. The loopback pieces
 * belong together: NewLoopbackClientConfig builds a client carrying a token, and Complete makes
 * the server accept that token, provided the client configuration was stored in the record
 * beforehand.
 */
#include "server/server/config.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/strings/quote.h"
#include "base/tls/pem.h"
#include "client/util/cert/pem.h"
#include "machinery/util/net/interface.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/uuid/uuid.h"
#include "server/authentication/request/bearertoken/bearertoken.h"
#include "server/authentication/request/unionauth/union.h"
#include "server/authorization/authorizerfactory/builtin.h"
#include "server/authorization/unionauthz/union.h"

namespace unicorv::server::server {
namespace {

namespace http = base::http;
namespace authn = authentication::authenticator;
namespace net = machinery::util::net;

// The loopback token, compared in constant time, read from the request like
// every bearer token.
authn::RequestPtr LoopbackTokenAuthenticator(std::string token, authentication::user::InfoPtr user) {
  // Complete calls this only with a non-empty token; an empty one would match an empty bearer
  // value.
  return authentication::request::bearertoken::New(std::make_shared<const authn::TokenFunc>(
      [token = std::move(token), user = std::move(user)](const endpoints::request::Context&, std::string_view t) {
        // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both buffers. A mismatch is reported as not recognised, not as an error.
        if (t.size() != token.size() || CRYPTO_memcmp(t.data(), token.data(), t.size()) != 0) {
          return authn::Response::NotRecognised();
        }
        return authn::Response::Authenticated(user);
      }));
}

}  // namespace

// The authenticator, authorizer and secure serving settings stay null here, so Complete adds no
// loopback identity until they and a loopback client configuration with a token are filled in.
Config NewConfig(std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> serializer) {
  Config c;
  c.Serializer = std::move(serializer);
  c.HealthzChecks = {healthz::PingHealthz()};
  c.RequestContextMapper = endpoints::request::NewRequestContextMapper();
  c.LongRunningFunc = filters::BasicLongRunningRequestCheck({"watch"}, {});
  c.BuildHandlerChain = DefaultBuildHandlerChain;
  return c;
}

base::Status Config::ApplyClientCert(const std::string& client_ca_file) {
  if (!SecureServing || client_ca_file.empty()) return base::OkStatus();
  auto certs = client::util::cert::CertsFromFile(client_ca_file);
  if (!certs.ok()) {
    return base::InvalidArgument(fmt::format("unable to load client CA file: {}", certs.status().message()));
  }
  // Each file adds its authorities, in file order, to those already taken:
  // the handshake names them all.
  std::string pem;
  // The text is collected apart and appended once at the end, so a certificate that fails to
  // encode leaves ClientCA as it was.
  for (const auto& c : *certs) {
    auto text = base::tls::CertPEM(c.get());
    if (!text.ok()) return base::InvalidArgument(fmt::format("unable to load client CA file: {}", text.status().message()));
    pem += *text;
  }
  SecureServing->ClientCA += pem;
  return base::OkStatus();
}

// The external address has to be settled first, since the Swagger URL and the discovery addresses
// below are built from it. An address already set is kept; otherwise the public address is used,
// joined with ReadWritePort unless that is 0.
Config::Completed Config::Complete() && {
  if (ExternalAddress.empty() && !PublicAddress.empty()) {
    ExternalAddress = ReadWritePort != 0 ? net::JoinHostPort(PublicAddress, std::to_string(ReadWritePort))
                                         : PublicAddress;
  }
  // The Swagger 1.2 declarations name the server by its external address.
  if (SwaggerConfig && SwaggerConfig->WebServicesUrl.empty()) {
    // The record holds the Swagger settings as pointer to const, possibly shared with others, so
    // the URL is written into a copy that then replaces the pointer.
    auto swagger = std::make_shared<routes::SwaggerConfig>(*SwaggerConfig);
    swagger->WebServicesUrl = (SecureServing ? "https://" : "http://") + ExternalAddress;
    SwaggerConfig = std::move(swagger);
  }
  if (!DiscoveryAddresses) {
    auto d = std::make_shared<endpoints::discovery::DefaultAddresses>();
    d->DefaultAddress = ExternalAddress;
    DiscoveryAddresses = d;
  }
  // All four conditions are needed: without an authenticator or authorizer to wrap, the field
  // stays as it is and the token gains no identity.
  if (Authenticator && Authorizer && LoopbackClientConfig && !LoopbackClientConfig->BearerToken.empty()) {
    auto user = std::make_shared<authentication::user::DefaultInfo>(
        std::string(kLoopbackUser), machinery::util::uuid::NewUUID(), std::vector<std::string>{"system:masters"});
    auto token = LoopbackTokenAuthenticator(LoopbackClientConfig->BearerToken, user);
    // Both unions put the loopback part ahead of the configured one. The group given to the user
    // above must be the same as the one privileged here, or the server's own calls would depend on
    // the configured authorizer.
    Authenticator = authentication::request::unionauth::New({token, Authenticator});
    Authorizer = authorization::unionauthz::New(
        {authorization::authorizerfactory::NewPrivilegedGroups({"system:masters"}), Authorizer});
  }
  // The record is moved out, so the object Complete was called on must not be read afterwards.
  return {std::make_shared<Config>(std::move(*this))};
}

Config::Completed Config::SkipComplete() && { return {std::make_shared<Config>(std::move(*this))}; }

std::shared_ptr<const endpoints::request::RequestInfoFactory> NewRequestInfoResolver(const Config& c) {
  auto f = std::make_shared<endpoints::request::RequestInfoFactory>();
  f->APIPrefixes = {"apis"};
  // Drops whatever the factory starts with, so that the group-less prefixes come from the
  // configuration alone.
  f->GrouplessAPIPrefixes.clear();
  for (const auto& p : c.LegacyAPIGroupPrefixes) {
    // Slashes are trimmed at both ends, so the default "/api" is entered as "api", in the same
    // form as "apis".
    std::string_view s = p;
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    f->APIPrefixes.emplace(s);
    f->GrouplessAPIPrefixes.emplace(s);
  }
  return f;
}

base::Result<std::pair<std::string, std::string>> LoopbackHostPort(const std::string& bind_address) {
  auto hp = net::SplitHostPort(bind_address);
  if (!hp.ok()) {
    return base::InvalidArgument(fmt::format("invalid server bind address: {}", base::strings::Quote(bind_address)));
  }
  auto [host, port] = *hp;
  if (host == "0.0.0.0") {
    // Remains the answer when the interfaces cannot be listed or none has a loopback address.
    host = "localhost";
    const auto& nw = net::SystemInterfaces();
    if (auto ifaces = nw.Interfaces(); ifaces.ok()) {
      bool found = false;
      for (const auto& iface : *ifaces) {
        auto addrs = nw.Addrs(iface);
        // An interface whose addresses cannot be read is skipped; the search goes on with the
        // next.
        if (!addrs.ok()) continue;
        for (const auto& a : *addrs) {
          auto cidr = net::ParseCIDR(a);
          if (cidr.ok() && cidr->ip.is_loopback()) {
            host = cidr->ip.to_string();
            found = true;
            break;
          }
        }
        // The inner break leaves only the address loop; this one ends the search at the first
        // loopback address.
        if (found) break;
      }
    }
  }
  return std::pair{host, port};
}

base::Result<std::shared_ptr<client::rest::Config>> SecureServingInfo::NewLoopbackClientConfig(
    const std::string& token, const std::string& ca_pem) const {
  // Success with a null pointer: callers must check the pointer as well as the status. As this
  // comes before the address is parsed, a bad bind address goes unreported when there is no
  // certificate.
  if (Cert.Empty() && SNICerts.empty()) return std::shared_ptr<client::rest::Config>();
  auto hp = LoopbackHostPort(BindAddress);
  if (!hp.ok()) return hp.status();
  auto c = std::make_shared<client::rest::Config>();
  c->Host = "https://" + net::JoinHostPort(hp->first, hp->second);
  c->BearerToken = token;
  c->QPS = 50;
  c->Burst = 100;
  // A fixed name, independent of the host chosen above, which may be an IP address or "localhost".
  c->ServerName = std::string(kLoopbackServerName);
  c->CAData = ca_pem;
  return c;
}

}  // namespace unicorv::server::server
