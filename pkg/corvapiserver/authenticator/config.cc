/*
 * Turns the configured credential sources into one request authenticator, plus a separate token
 * authenticator and the published security definitions. New walks the sources in a fixed order,
 * and small builders adapt each one to the request or token interface. Token kinds land in two
 * lists, one for requests and one for the token union, while the other kinds join only the request
 * list. A second, independent function scans a PEM file for a usable service-account key.
 */
#include "pkg/corvapiserver/authenticator/config.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/file.h"
#include "machinery/util/errors/errors.h"
#include "server/authentication/request/basicauth/basicauth.h"
#include "server/authentication/request/bearertoken/bearertoken.h"
#include "server/authentication/request/headerrequest/requestheader.h"
#include "server/authentication/request/anonymous/anonymous.h"
#include "server/authentication/token/tokenfile/tokenfile.h"
#include "server/plugin/pkg/authenticator/password/keystone/keystone.h"
#include "server/plugin/pkg/authenticator/password/passwordfile/passwordfile.h"
#include "server/plugin/pkg/authenticator/token/oidc/oidc.h"
#include "server/plugin/pkg/authenticator/token/webhook/webhook.h"

namespace unicorv::pkg::corvapiserver::authenticator {

namespace req = server::authentication::request;

namespace {

// The first token authenticator that knows the token answers; a rejection
// is remembered and the next one asked, and the rejections come back
// together when none succeeds.
authn::TokenPtr TokenUnion(std::vector<authn::TokenPtr> tokens) {
  // A null result tells the caller that no token kind is configured; a wrapper over an empty list
  // would hide that.
  if (tokens.empty()) return nullptr;
  if (tokens.size() == 1) return tokens.front();
  // The lambda owns the list, so the authenticators live as long as the union that asks them.
  return std::make_shared<authn::TokenFunc>(
      [tokens = std::move(tokens)](const server::endpoints::request::Context& ctx, std::string_view token) {
        std::vector<machinery::util::errors::Error> failures;
        for (const auto& t : tokens) {
          authn::Response r = t->AuthenticateToken(ctx, token);
          // Three outcomes are possible: an error is kept and the loop goes on, ok returns at
          // once, and neither of them (token not recognised) goes on without leaving a trace.
          if (!r.error.ok()) {
            failures.emplace_back(r.error);
            continue;
          }
          if (r.ok) return r;
        }
        return authn::Response::Failed(machinery::util::errors::NewAggregate(failures).ToStatus());
      });
}

// One builder per credential kind; each returns the construction error of
// what it reads.

base::Result<authn::RequestPtr> NewAuthenticatorFromBasicAuthFile(const std::string& file) {
  // The password file only checks a name and password; the basicauth wrapper makes a request
  // authenticator of it. Keystone below is wrapped in the same way.
  UNICORV_ASSIGN_OR_RETURN(auto p, server::plugin::pkg::authenticator::password::passwordfile::NewCSV(file));
  return req::basicauth::New(std::move(p));
}

base::Result<authn::RequestPtr> NewAuthenticatorFromKeystoneURL(const std::string& url, const std::string& ca_file) {
  UNICORV_ASSIGN_OR_RETURN(auto k,
                           server::plugin::pkg::authenticator::password::keystone::NewKeystoneAuthenticator(url, ca_file));
  return req::basicauth::New(std::move(k));
}

base::Result<authn::TokenPtr> NewAuthenticatorFromTokenFile(const std::string& file) {
  UNICORV_ASSIGN_OR_RETURN(auto t, server::authentication::token::tokenfile::NewCSV(file));
  return authn::TokenPtr(std::move(t));
}

base::Result<authn::TokenPtr> NewServiceAccountAuthenticator(const std::vector<std::string>& key_files, bool lookup,
                                                             const ServiceAccountTokenAuthenticatorFactory& make) {
  // Calling an empty std::function would throw, so a configuration with key files but no factory
  // gets an ordinary error status instead.
  if (!make) return base::Unimplemented("service-account token authentication is not available in this build");
  return make(key_files, lookup);
}

base::Result<authn::TokenPtr> NewAuthenticatorFromOIDCIssuerURL(const OIDCSettings& s,
                                                                const OIDCAuthenticatorFactory& make,
                                                                base::clock::Clock* clock) {
  // A supplied factory replaces the built-in checker entirely and gets only the settings; the
  // clock goes to the built-in one alone.
  if (make) return make(s);
  UNICORV_ASSIGN_OR_RETURN(auto t, server::plugin::pkg::authenticator::token::oidc::New(
                                       {s.IssuerURL, s.ClientID, s.CAFile, s.UsernameClaim, s.GroupsClaim, clock}));
  return authn::TokenPtr(std::move(t));
}

base::Result<authn::TokenPtr> NewWebhookTokenAuthenticator(const std::string& file, base::clock::Duration ttl,
                                                           base::clock::Clock* clock) {
  UNICORV_ASSIGN_OR_RETURN(auto t, server::plugin::pkg::authenticator::token::webhook::New(file, ttl, clock));
  return authn::TokenPtr(std::move(t));
}

}  // namespace

// Each source is skipped when its setting is empty, and the first builder that fails returns from
// here at once. The order of the blocks is the order in which the request authenticators are
// listed, so moving a block changes which credential is asked first when a request carries
// several.
base::Result<factory::Assembled> AuthenticatorConfig::New() const {
  std::vector<authn::RequestPtr> list;
  std::vector<authn::TokenPtr> tokens;
  bool basic = false, bearer = false;
  // Registers one token checker in both lists, sharing the same object. The copy into tokens must
  // come before the move into the bearer wrapper, since the move leaves t null.
  auto add_bearer = [&](authn::TokenPtr t) {
    tokens.push_back(t);
    list.push_back(req::bearertoken::New(std::move(t)));
    bearer = true;
  };

  if (RequestHeaderConfig) {
    UNICORV_ASSIGN_OR_RETURN(
        authn::RequestPtr a,
        req::headerrequest::NewSecure(RequestHeaderConfig->ClientCA, RequestHeaderConfig->AllowedClientNames,
                                      {RequestHeaderConfig->UsernameHeaders, RequestHeaderConfig->GroupHeaders,
                                       RequestHeaderConfig->ExtraHeaderPrefixes}));
    list.push_back(std::move(a));
  }
  if (!BasicAuthFile.empty()) {
    UNICORV_ASSIGN_OR_RETURN(authn::RequestPtr a, NewAuthenticatorFromBasicAuthFile(BasicAuthFile));
    list.push_back(std::move(a));
    basic = true;
  }
  if (!KeystoneURL.empty()) {
    UNICORV_ASSIGN_OR_RETURN(authn::RequestPtr a, NewAuthenticatorFromKeystoneURL(KeystoneURL, KeystoneCAFile));
    list.push_back(std::move(a));
    basic = true;
  }
  if (!ClientCAFile.empty()) {
    UNICORV_ASSIGN_OR_RETURN(authn::RequestPtr a, factory::NewFromClientCAFile(ClientCAFile));
    list.push_back(std::move(a));
  }
  if (!TokenAuthFile.empty()) {
    UNICORV_ASSIGN_OR_RETURN(authn::TokenPtr t, NewAuthenticatorFromTokenFile(TokenAuthFile));
    add_bearer(std::move(t));
  }
  if (!ServiceAccountKeyFiles.empty()) {
    UNICORV_ASSIGN_OR_RETURN(authn::TokenPtr t, NewServiceAccountAuthenticator(ServiceAccountKeyFiles,
                                                                               ServiceAccountLookup,
                                                                               ServiceAccountTokenAuthenticator));
    add_bearer(std::move(t));
  }
  // Needs both the switch and a checker. With the switch on but no checker this kind is skipped
  // silently, unlike service-account keys, which fail without their factory.
  if (BootstrapToken && BootstrapTokenAuthenticator) add_bearer(BootstrapTokenAuthenticator);
  // An issuer without a client ID, or the reverse, builds nothing and raises no error here.
  if (!OIDCIssuerURL.empty() && !OIDCClientID.empty()) {
    OIDCSettings s{OIDCIssuerURL, OIDCClientID, OIDCCAFile, OIDCUsernameClaim, OIDCGroupsClaim};
    UNICORV_ASSIGN_OR_RETURN(authn::TokenPtr t, NewAuthenticatorFromOIDCIssuerURL(s, OIDCAuthenticator, Clock));
    add_bearer(std::move(t));
  }
  if (!WebhookTokenAuthnConfigFile.empty()) {
    UNICORV_ASSIGN_OR_RETURN(authn::TokenPtr t,
                             NewWebhookTokenAuthenticator(WebhookTokenAuthnConfigFile, WebhookTokenAuthnCacheTTL, Clock));
    add_bearer(std::move(t));
  }

  // Only password and token kinds set these flags, so a server with just client certificates or
  // proxy headers publishes an empty map. Two password sources still yield one "HTTPBasic" entry.
  factory::SecurityDefinitions security;
  if (basic) security["HTTPBasic"] = factory::HTTPBasicScheme();
  if (bearer) security["BearerToken"] = factory::BearerTokenScheme();
  // Tested before anonymous access is considered, so anonymous alone is returned directly, with no
  // security definitions and a null token authenticator.
  if (list.empty()) {
    if (Anonymous) return factory::Assembled{req::anonymous::NewAuthenticator(), {}};
    return base::FailedPrecondition("No authentication method configured");
  }
  // The anonymous switch goes only to the request side; the token union is built from the token
  // kinds alone and never answers with the anonymous user.
  return factory::Assembled{factory::Combine(std::move(list), Anonymous), std::move(security),
                            TokenUnion(std::move(tokens))};
}

// An unreadable file counts as invalid, the same as one without a usable key; the caller can't
// tell the two apart.
bool IsValidServiceAccountKeyFile(const std::string& file) {
  base::Result<std::string> pem = base::ReadFile(file);
  if (!pem.ok()) return false;
  // The base id maps variants of a key type to one id, so the comparison needs just these two
  // values.
  auto usable = [](EVP_PKEY* k) {
    int id = EVP_PKEY_base_id(k);
    return id == EVP_PKEY_RSA || id == EVP_PKEY_EC;
  };
  // Every PEM block in turn: a public key, else a private key.
  size_t pos = 0;
  const std::string& text = *pem;
  // Blocks that hold no usable key, such as a certificate, are passed over, and the first good key
  // settles the answer. A block cut off before its END line stops the scan.
  while ((pos = text.find("-----BEGIN ", pos)) != std::string::npos) {
    size_t end = text.find("-----END ", pos);
    if (end == std::string::npos) break;
    // "-----END " is 9 characters long, so the search starts behind the marker's own dashes and
    // finds the 5 that close the line. With the marker at 100 it starts at 109; closing dashes
    // found at 119 make the block end at 124, which is also where the next search begins.
    end = text.find("-----", end + 9);
    if (end == std::string::npos) break;
    std::string block = text.substr(pos, end + 5 - pos) + "\n";
    pos = end + 5;
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    // The failed public-key read has consumed the buffer, so the BIO is rewound before the same
    // block is tried as a private key. Without the reset the second read would find nothing.
    if (k == nullptr) {
      (void)BIO_reset(bio);
      // With no callback, OpenSSL takes the last argument as the passphrase; a null there would
      // let an encrypted key prompt on the terminal.
      k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(""));
    }
    BIO_free(bio);
    // The type has to be read before the key is freed. EVP_PKEY_free accepts null, so a block that
    // failed to parse needs no branch of its own.
    bool ok = k != nullptr && usable(k);
    EVP_PKEY_free(k);
    if (ok) return true;
  }
  return false;
}

}  // namespace unicorv::pkg::corvapiserver::authenticator
