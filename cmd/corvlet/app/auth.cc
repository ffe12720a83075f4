/*
 * Turns the agent's settings into what its server needs to take requests: the TLS files, an
 * authenticator and an authorizer. InitializeTLS settles the certificate pair and, where it falls
 * back to default paths, writes them into the configuration it was given. BuildAuth derives the
 * two review clients from one clientset and passes them to BuildAuthn and BuildAuthz, which refuse
 * a null client only if the chosen settings need it. The client CA file setting is read on both
 * sides: by InitializeTLS to request client certificates, and by BuildAuthn to configure the
 * authenticator.
 */
#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "client/util/cert/cert.h"
#include "client/util/cert/io.h"
#include "client/util/cert/pem.h"
#include "cmd/corvlet/app/server.h"
#include "pkg/features/feature_gate.h"
#include "server/authentication/authenticatorfactory/delegating.h"
#include "server/authorization/authorizerfactory/builtin.h"
#include "server/authorization/authorizerfactory/delegating.h"

namespace unicorv::cmd::corvlet::app {
namespace {

namespace authnf = ::unicorv::server::authentication::authenticatorfactory;
namespace authzf = ::unicorv::server::authorization::authorizerfactory;

// The count is taken as nanoseconds with no scaling, so 1500000000 becomes 1.5 seconds.
std::chrono::nanoseconds Span(const componentconfig::Duration& d) { return std::chrono::nanoseconds(d.Duration.nanos); }

}  // namespace

base::Result<base::http::TlsFiles> InitializeTLS(options::CorvletServer& s) {
  auto& c = s.CorvletConfiguration;
  bool rotate = pkg::features::ProcessFeatureGate().Enabled("RotateCorvletServerCertificate");
  // The fallback needs both names empty. With just one of them set, or with the rotation gate on,
  // the names go into the result as configured, even if empty.
  if (!rotate && c.TLSCertFile.empty() && c.TLSPrivateKeyFile.empty()) {
    c.TLSCertFile = (std::filesystem::path(c.CertDirectory) / "corvlet.crt").string();
    c.TLSPrivateKeyFile = (std::filesystem::path(c.CertDirectory) / "corvlet.key").string();
    // The paths are already stored in the configuration here, so they remain set even if this
    // check or a later step fails. A pair that can be read is kept, which lets a restart reuse the
    // earlier certificate.
    UNICORV_ASSIGN_OR_RETURN(bool readable, client::util::cert::CanReadCertAndKey(c.TLSCertFile, c.TLSPrivateKeyFile));
    if (!readable) {
      UNICORV_ASSIGN_OR_RETURN(std::string host, GetNodeName(s));
      // The certificate is issued for the node name, with both further arguments left empty.
      auto pair = client::util::cert::GenerateSelfSignedCertKey(host, {}, {});
      if (!pair.ok()) return base::Internal(fmt::format("unable to generate self signed cert: {}", pair.status().message()));
      UNICORV_RETURN_IF_ERROR(client::util::cert::WriteCert(c.TLSCertFile, pair->cert));
      UNICORV_RETURN_IF_ERROR(client::util::cert::WriteKey(c.TLSPrivateKeyFile, pair->key));
      UNICORV_V(4)("Using self-signed cert ({}, {})", c.TLSCertFile, c.TLSPrivateKeyFile);
    }
  }
  base::http::TlsFiles tls{.cert_file = c.TLSCertFile, .key_file = c.TLSPrivateKeyFile};
  const std::string& ca = c.Authentication.X509.ClientCAFile;
  if (!ca.empty()) {
    // The pool is loaded just to prove that the file can be used, then dropped; the result carries
    // the file name. A bad CA file therefore stops startup here.
    if (auto pool = client::util::cert::NewPool(ca); !pool.ok()) {
      return base::InvalidArgument(fmt::format("unable to load client CA file {}: {}", ca, pool.status().message()));
    }
    // A client may present a certificate; the authenticator checks it.
    tls.trusted_ca_file = ca;
    tls.request_client_cert = true;
  }
  return tls;
}

base::Result<corvlet::server::authn::RequestPtr> BuildAuthn(std::shared_ptr<const TokenReviewClient> client,
                                                           const componentconfig::CorvletAuthentication& authn) {
  authnf::DelegatingAuthenticatorConfig ac;
  // A client given without the webhook switched on is not asked.
  if (authn.Webhook.Enabled) {
    // A null client is an error only on this path; with the webhook off it is accepted and the
    // config's client stays unset.
    if (!client) return base::InvalidArgument("no client provided, cannot use webhook authentication");
    ac.TokenAccessReviewClient = std::move(client);
  }
  ac.Anonymous = authn.Anonymous.Enabled;
  ac.CacheTTL = Span(authn.Webhook.CacheTTL);
  ac.ClientCAFile = authn.X509.ClientCAFile;
  UNICORV_ASSIGN_OR_RETURN(authnf::Assembled assembled, ac.New());
  // Only the authenticator is kept from the assembled result; the rest goes out of scope here.
  return assembled.authenticator;
}

base::Result<corvlet::server::authz::AuthorizerPtr> BuildAuthz(std::shared_ptr<const SubjectAccessReviewClient> client,
                                                              const componentconfig::CorvletAuthorization& authz) {
  // Tested ahead of the known modes so that a missing setting gets its own message and not
  // "Unknown authorization mode" with nothing after it.
  if (authz.Mode.empty()) return base::InvalidArgument("No authorization mode specified");
  if (authz.Mode == componentconfig::kCorvletAuthorizationModeAlwaysAllow) return authzf::NewAlwaysAllowAuthorizer();
  if (authz.Mode == componentconfig::kCorvletAuthorizationModeWebhook) {
    if (!client) return base::InvalidArgument("no client provided, cannot use webhook authorization");
    authzf::DelegatingAuthorizerConfig zc;
    zc.SubjectAccessReviewClient = std::move(client);
    // Allowed and denied answers have separate lifetimes, so one can be changed without touching
    // the other.
    zc.AllowCacheTTL = Span(authz.Webhook.CacheAuthorizedTTL);
    zc.DenyCacheTTL = Span(authz.Webhook.CacheUnauthorizedTTL);
    return zc.New();
  }
  return base::InvalidArgument(fmt::format("Unknown authorization mode {}", authz.Mode));
}

base::Result<std::shared_ptr<const corvlet::server::CorvletAuth>> BuildAuth(
    const std::string& node_name, std::shared_ptr<client::corvane::Clientset> client,
    const componentconfig::CorvletConfiguration& c) {
  std::shared_ptr<const TokenReviewClient> reviews;
  std::shared_ptr<const SubjectAccessReviewClient> access;
  // With no clientset both review clients stay null and the builders decide. Webhook
  // authentication off plus the always-allow mode still succeeds; either webhook turns the null
  // into an InvalidArgument.
  if (client) {
    reviews = corvlet::server::TokenReviewsOf(client);
    access = corvlet::server::SubjectAccessReviewsOf(client);
  }
  auto auth = std::make_shared<corvlet::server::CorvletAuth>();
  UNICORV_ASSIGN_OR_RETURN(auth->authenticator, BuildAuthn(std::move(reviews), c.Authentication));
  auth->attributes = std::make_shared<corvlet::server::NodeAuthorizerAttributesGetter>(node_name);
  UNICORV_ASSIGN_OR_RETURN(auth->authorizer, BuildAuthz(std::move(access), c.Authorization));
  // Filled in while mutable, then handed out as pointer to const, so holders share one record that
  // they cannot change through it. An earlier failure returns its status and no half-filled
  // record.
  return std::shared_ptr<const corvlet::server::CorvletAuth>(std::move(auth));
}

}  // namespace unicorv::cmd::corvlet::app
