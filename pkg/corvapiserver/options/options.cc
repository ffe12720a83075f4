/*
 * Turns the option records into the generic server's config, the authenticator config and the
 * authorizer config. None of the conversion and ApplyTo methods calls Validate, so the caller has
 * to do that first. ApplyAuthorization, DefaultAdvertiseAddress and DefaultExternalHost change the
 * options themselves and so belong before the options are converted or read. Validate gathers
 * every error it finds, while the other methods stop at the first.
 */
#include "pkg/corvapiserver/options/options.h"

#include <fmt/format.h>

#include <unistd.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/net/interface.h"
#include "pkg/api/register.h"
#include "pkg/cloudprovider/cloud.h"

namespace unicorv::pkg::corvapiserver::options {

namespace net = ::unicorv::machinery::util::net;

base::Result<std::shared_ptr<client::rest::Config>> InsecureServingInfo::NewLoopbackClientConfig(
    const std::string&) const {
  UNICORV_ASSIGN_OR_RETURN(auto hp, gs::LoopbackHostPort(BindAddress));
  auto c = std::make_shared<client::rest::Config>();
  c->Host = "http://" + net::JoinHostPort(hp.first, hp.second);
  c->QPS = 50;
  c->Burst = 100;
  return c;
}

InsecureServingOptions NewInsecureServingOptions() { return {}; }

gs::options::SecureServingOptions NewSecureServingOptions() {
  gs::options::SecureServingOptions o;
  o.BindAddress = "0.0.0.0";
  o.BindPort = 6443;
  o.ServerCert.CertDirectory = "/var/run/corvane";
  o.ServerCert.PairName = "apiserver";
  return o;
}

std::vector<base::Status> InsecureServingOptions::Validate() const {
  std::vector<base::Status> errs;
  if (BindPort < 0 || BindPort > 65535) {
    errs.push_back(base::InvalidArgument(fmt::format(
        "--insecure-port {} must be between 0 and 65535, inclusive. 0 for turning off insecure (HTTP) port.",
        BindPort)));
  }
  // Nobody is asked who a caller of this listener is: off the host it would
  // hand the cluster to anyone who can reach the port.
  if (BindPort > 0) {
    auto ip = net::ParseIP(BindAddress);
    if (!ip || !ip->is_loopback()) {
      errs.push_back(base::InvalidArgument(fmt::format(
          "--insecure-bind-address {} must be a loopback address: the insecure port has no authentication",
          base::strings::Quote(BindAddress))));
    }
  }
  return errs;
}

base::Result<net::IP> InsecureServingOptions::DefaultExternalAddress() const {
  return net::ChooseBindAddress(net::ParseIP(BindAddress));
}

// A port of 0 or less returns before the config is touched, so a loopback client set earlier
// stays; otherwise the new client replaces it.
base::Result<std::optional<InsecureServingInfo>> InsecureServingOptions::ApplyTo(gs::Config& c) const {
  if (BindPort <= 0) return std::optional<InsecureServingInfo>();
  InsecureServingInfo info;
  info.BindAddress = net::JoinHostPort(BindAddress, std::to_string(BindPort));
  UNICORV_ASSIGN_OR_RETURN(c.LoopbackClientConfig, info.NewLoopbackClientConfig(""));
  return std::optional<InsecureServingInfo>(std::move(info));
}

// With no insecure options nothing is checked or changed, not even text that is no address.
base::Status DefaultAdvertiseAddress(gs::options::ServerRunOptions& run, const InsecureServingOptions* insecure) {
  if (!insecure) return base::OkStatus();
  auto ip = net::ParseIP(run.AdvertiseAddress);
  // As for the secure listener: a text that is no IP address is a mistake
  // to tell, not an absent address to replace.
  if (!ip && !run.AdvertiseAddress.empty()) {
    return base::InvalidArgument(fmt::format("advertise address: invalid IP address: {}", run.AdvertiseAddress));
  }
  if (ip && !ip->is_unspecified()) return base::OkStatus();
  auto ext = insecure->DefaultExternalAddress();
  if (!ext.ok()) {
    return base::InvalidArgument(fmt::format(
        "Unable to find suitable network address.error='{}'. Try to set the AdvertiseAddress directly or provide a "
        "valid BindAddress to fix this.",
        ext.status().message()));
  }
  run.AdvertiseAddress = ext->to_string();
  return base::OkStatus();
}

// Here and in the builders below emplace discards an existing record, so call them before setting
// fields: a second WithAnonymous puts Allow back to false.
BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithAnonymous() {
  Anonymous.emplace();
  return *this;
}

BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithAnyToken() {
  AnyToken.emplace();
  return *this;
}

BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithBootstrapToken() {
  BootstrapToken.emplace();
  return *this;
}

BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithClientCert() {
  ClientCert.emplace();
  return *this;
}

BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithKeystone() {
  Keystone.emplace();
  return *this;
}

BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithOIDC() {
  OIDC.emplace();
  return *this;
}

BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithPasswordFile() {
  PasswordFile.emplace();
  return *this;
}

BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithRequestHeader() {
  RequestHeader.emplace();
  return *this;
}

BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithServiceAccounts() {
  ServiceAccounts.emplace();
  return *this;
}

BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithTokenFile() {
  TokenFile.emplace();
  return *this;
}

BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithWebHook() {
  WebHook.emplace();
  return *this;
}

// A record that exists is not yet switched on: Anonymous and BootstrapToken, for instance, still
// have Allow false.
BuiltInAuthenticationOptions& BuiltInAuthenticationOptions::WithAll() {
  return WithAnonymous()
      .WithAnyToken()
      .WithBootstrapToken()
      .WithClientCert()
      .WithKeystone()
      .WithOIDC()
      .WithPasswordFile()
      .WithRequestHeader()
      .WithServiceAccounts()
      .WithTokenFile()
      .WithWebHook();
}

std::vector<base::Status> BuiltInAuthenticationOptions::Validate() const {
  std::vector<base::Status> errs;
  // The two sides differ when exactly one field is set; both or neither pass.
  if (OIDC && (OIDC->IssuerURL.empty() != OIDC->ClientID.empty())) {
    errs.push_back(base::InvalidArgument("oidc-issuer-url and oidc-client-id should be specified together"));
  }
  // Not offered: it would take every bearer token for the user it names,
  // system:masters included. Refused rather than ignored.
  if (AnyToken && AnyToken->Allow) {
    errs.push_back(base::InvalidArgument(
        "any-token authentication is not offered: it would accept every bearer token as the user it names"));
  }
  return errs;
}

// An absent record leaves the config's own default in place. AnyToken is not carried over at all;
// Validate is what refuses it. Files are passed on by name, not opened.
authenticator::AuthenticatorConfig BuiltInAuthenticationOptions::ToAuthenticationConfig() const {
  authenticator::AuthenticatorConfig c;
  if (Anonymous) c.Anonymous = Anonymous->Allow;
  if (BootstrapToken) c.BootstrapToken = BootstrapToken->Allow;
  if (ClientCert) c.ClientCAFile = ClientCert->ClientCA;
  if (Keystone) {
    c.KeystoneURL = Keystone->URL;
    c.KeystoneCAFile = Keystone->CAFile;
  }
  if (OIDC) {
    c.OIDCCAFile = OIDC->CAFile;
    c.OIDCClientID = OIDC->ClientID;
    c.OIDCIssuerURL = OIDC->IssuerURL;
    c.OIDCUsernameClaim = OIDC->UsernameClaim;
    c.OIDCGroupsClaim = OIDC->GroupsClaim;
  }
  if (PasswordFile) c.BasicAuthFile = PasswordFile->BasicAuthFile;
  // Without a CA to check the sender against, the headers could be set by any client, so the
  // record is dropped and RequestHeaderConfig stays null.
  if (RequestHeader && !RequestHeader->ClientCAFile.empty()) {
    auto rh = std::make_shared<server::authentication::authenticatorfactory::RequestHeaderConfig>();
    rh->UsernameHeaders = RequestHeader->UsernameHeaders;
    rh->GroupHeaders = RequestHeader->GroupHeaders;
    rh->ExtraHeaderPrefixes = RequestHeader->ExtraHeaderPrefixes;
    rh->ClientCA = RequestHeader->ClientCAFile;
    rh->AllowedClientNames.insert(RequestHeader->AllowedNames.begin(), RequestHeader->AllowedNames.end());
    c.RequestHeaderConfig = std::move(rh);
  }
  if (ServiceAccounts) {
    c.ServiceAccountKeyFiles = ServiceAccounts->KeyFiles;
    c.ServiceAccountLookup = ServiceAccounts->Lookup;
  }
  if (TokenFile) c.TokenAuthFile = TokenFile->TokenFile;
  if (WebHook) {
    c.WebhookTokenAuthnConfigFile = WebHook->ConfigFile;
    c.WebhookTokenAuthnCacheTTL = std::chrono::seconds(WebHook->CacheTTLSeconds);
  }
  return c;
}

// Both CAs go into the same config, and the first failure returns before SupportsBasicAuth is set.
base::Status BuiltInAuthenticationOptions::ApplyTo(gs::Config& c) const {
  if (ClientCert) {
    // The config's own error already says which load failed.
    if (auto st = c.ApplyClientCert(ClientCert->ClientCA); !st.ok()) return st;
  }
  if (RequestHeader) {
    if (auto st = c.ApplyClientCert(RequestHeader->ClientCAFile); !st.ok()) return st;
  }
  // Assigned either way, so a true from an earlier call is cleared when no password file is named.
  c.SupportsBasicAuth = PasswordFile && !PasswordFile->BasicAuthFile.empty();
  return base::OkStatus();
}

// Keeps order, duplicates and unknown names for AuthorizationConfig::New to refuse. An empty Mode
// gives an empty list, which is refused there too.
std::vector<std::string> BuiltInAuthorizationOptions::Modes() const {
  std::vector<std::string> out;
  if (Mode.empty()) return out;
  for (auto m : base::strings::Split(Mode, ',')) out.emplace_back(m);
  return out;
}

// Overwrites the config's default modes, even with an empty list. Its Modes pointer stays null, so
// factories come from the default registry.
authorizer::AuthorizationConfig BuiltInAuthorizationOptions::ToAuthorizationConfig(
    std::shared_ptr<void> informers) const {
  authorizer::AuthorizationConfig c;
  c.AuthorizationModes = Modes();
  c.PolicyFile = PolicyFile;
  c.WebhookConfigFile = WebhookConfigFile;
  c.WebhookCacheAuthorizedTTL = std::chrono::seconds(WebhookCacheAuthorizedTTLSeconds);
  c.WebhookCacheUnauthorizedTTL = std::chrono::seconds(WebhookCacheUnauthorizedTTLSeconds);
  c.InformerFactory = std::move(informers);
  return c;
}

// Must run before ToAuthenticationConfig copies the flag. With an authorizer that allows
// everything, anonymous callers would have full access. The modes form a union, so one AlwaysAllow
// is enough, as in "RBAC,AlwaysAllow".
void ApplyAuthorization(BuiltInAuthenticationOptions& authn, const BuiltInAuthorizationOptions& authz) {
  if (!authn.Anonymous || !authn.Anonymous->Allow) return;
  for (const auto& m : authz.Modes()) {
    if (m == authorizer::kModeAlwaysAllow) {
      base::LogWarning(
          "AnonymousAuth is not allowed with the AllowAll authorizer.  Resetting AnonymousAuth to false. You should "
          "use a different authorizer");
      authn.Anonymous->Allow = false;
      return;
    }
  }
}

namespace {

// A later entry replaces an earlier one with the same key. "apps=extensions/v1beta1" stores under
// apps, while plain "batch/v1" stores under its own group, batch. After a parse error out already
// holds the entries before it, so the caller has to drop the map.
base::Status MergeVersions(std::string_view list, std::map<std::string, schema::GroupVersion>& out) {
  for (auto entry : base::strings::Split(list, ',')) {
    if (entry.empty()) continue;
    if (auto eq = entry.find('='); eq != std::string_view::npos) {
      UNICORV_ASSIGN_OR_RETURN(auto gv, schema::ParseGroupVersion(entry.substr(eq + 1)));
      out[std::string(entry.substr(0, eq))] = gv;
      continue;
    }
    UNICORV_ASSIGN_OR_RETURN(auto gv, schema::ParseGroupVersion(entry));
    out[gv.Group] = gv;
  }
  return base::OkStatus();
}

}  // namespace

base::Result<std::map<std::string, schema::GroupVersion>>
StorageSerializationOptions::StorageGroupsToEncodingVersion() const {
  std::map<std::string, schema::GroupVersion> out;
  // The order makes StorageVersions win: it overwrites defaults with the same key, and groups it
  // leaves out keep their default.
  UNICORV_RETURN_IF_ERROR(MergeVersions(DefaultStorageVersions, out));
  UNICORV_RETURN_IF_ERROR(MergeVersions(StorageVersions, out));
  return out;
}

// Both lists start equal, so a shorter StorageVersions set later still leaves the other groups
// their preferred versions.
StorageSerializationOptions NewStorageSerializationOptions() {
  std::string all = api::Registry().AllPreferredGroupVersions();
  return {all, all};
}

base::Status CloudProviderOptions::DefaultExternalHost(gs::options::ServerRunOptions& run) const {
  // Returns before any provider is started, so a host already set costs no lookup.
  if (!run.ExternalHost.empty() || (CloudProvider != "gce" && CloudProvider != "aws")) return base::OkStatus();
  auto cloud = cloudprovider::InitCloudProvider(CloudProvider, CloudConfigFile);
  // An ok result can still hold null, so both are tested before the pointer is used.
  if (!cloud.ok() || *cloud == nullptr) {
    return base::FailedPrecondition(fmt::format("{} cloud provider could not be initialized: {}",
                                                base::strings::Quote(CloudProvider),
                                                cloud.ok() ? "no such provider" : cloud.status().message()));
  }
  // Borrowed from the provider, so cloud has to stay in scope while it is used.
  cloudprovider::Instances* instances = (*cloud)->GetInstances();
  if (instances == nullptr) {
    return base::FailedPrecondition(
        fmt::format("{} cloud provider has no instances", base::strings::Quote(CloudProvider)));
  }
  // gethostname need not terminate a name it cuts short; the zeroed buffer and the byte held back
  // do.
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return base::ErrnoStatus(errno, "failed to get hostname");
  auto node = instances->CurrentNodeName(host);
  if (!node.ok()) {
    return base::Unavailable(fmt::format("failed to get NodeName from {} cloud provider: {}",
                                         base::strings::Quote(CloudProvider), node.status().message()));
  }
  auto addrs = instances->NodeAddresses(*node);
  if (!addrs.ok()) {
    return base::Unavailable(fmt::format("failed to get external host address from {} cloud provider: {}",
                                         base::strings::Quote(CloudProvider), addrs.status().message()));
  }
  for (const auto& a : *addrs) {
    if (a.Type == api::kNodeExternalIP) run.ExternalHost = a.Address;
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvapiserver::options
