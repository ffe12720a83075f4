// The option records the cluster API server adds to the generic server's:
// the plain-HTTP listener, the built-in authentication methods, the
// authorization modes, the cloud provider, the storage versions per group and
// the runtime enablement map. No flags are bound to them: the launcher sets
// them by their field paths.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/rest/config.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/util/net/ip.h"
#include "pkg/corvapiserver/authenticator/config.h"
#include "pkg/corvapiserver/authorizer/config.h"
#include "server/server/config.h"
#include "server/server/options/run.h"
#include "server/server/options/serving.h"

namespace unicorv::pkg::corvapiserver::options {

namespace gs = ::unicorv::server::server;
namespace schema = ::unicorv::machinery::runtime::schema;

// Where the plain-HTTP listener binds and the loopback configuration that goes
// with it.
struct InsecureServingInfo {
  std::string BindAddress;  // host:port
  std::string BindNetwork;  // "" is "tcp"
  // A plain-HTTP client of the listener (the token is not used: every caller
  // of that listener is the superuser).
  base::Result<std::shared_ptr<client::rest::Config>> NewLoopbackClientConfig(const std::string& token) const;
};

struct InsecureServingOptions {
  // Loopback by default, and only loopback is accepted: the listener has no
  // authentication and no authorization.
  std::string BindAddress = "127.0.0.1";
  int BindPort = 8080;  // 0: off

  std::vector<base::Status> Validate() const;
  base::Result<machinery::util::net::IP> DefaultExternalAddress() const;
  // None for a port of 0 or less; otherwise the listener's settings, and the
  // configuration's loopback client becomes the plain-HTTP one.
  base::Result<std::optional<InsecureServingInfo>> ApplyTo(gs::Config& c) const;
};
InsecureServingOptions NewInsecureServingOptions();

// The API server's HTTPS listener: every address, port 6443, and a
// self-signed pair named "apiserver" in /var/run/corvane when no files are
// named.
gs::options::SecureServingOptions NewSecureServingOptions();

// An absent or unspecified advertise address becomes the insecure options'
// default external address.
base::Status DefaultAdvertiseAddress(gs::options::ServerRunOptions& run, const InsecureServingOptions* insecure);

struct AnonymousAuthenticationOptions {
  bool Allow = false;  // off unless switched on
};
struct AnyTokenAuthenticationOptions {
  bool Allow = false;
};
struct BootstrapTokenAuthenticationOptions {
  bool Allow = false;
};
struct KeystoneAuthenticationOptions {
  std::string URL, CAFile;
};
struct OIDCAuthenticationOptions {
  std::string CAFile, ClientID, IssuerURL, UsernameClaim, GroupsClaim;
};
struct PasswordFileAuthenticationOptions {
  std::string BasicAuthFile;
};
struct ServiceAccountAuthenticationOptions {
  std::vector<std::string> KeyFiles;
  bool Lookup = true;
};
struct TokenFileAuthenticationOptions {
  std::string TokenFile;
};
struct WebHookAuthenticationOptions {
  std::string ConfigFile;
  int64_t CacheTTLSeconds = 120;
};

// Every method record; an absent one is neither configured nor passed on.
struct BuiltInAuthenticationOptions {
  std::optional<AnonymousAuthenticationOptions> Anonymous;
  std::optional<AnyTokenAuthenticationOptions> AnyToken;
  std::optional<BootstrapTokenAuthenticationOptions> BootstrapToken;
  std::optional<gs::options::ClientCertAuthenticationOptions> ClientCert;
  std::optional<KeystoneAuthenticationOptions> Keystone;
  std::optional<OIDCAuthenticationOptions> OIDC;
  std::optional<PasswordFileAuthenticationOptions> PasswordFile;
  std::optional<gs::options::RequestHeaderAuthenticationOptions> RequestHeader;
  std::optional<ServiceAccountAuthenticationOptions> ServiceAccounts;
  std::optional<TokenFileAuthenticationOptions> TokenFile;
  std::optional<WebHookAuthenticationOptions> WebHook;

  // Each creates its method record with its defaults and returns this record.
  BuiltInAuthenticationOptions& WithAnonymous();
  BuiltInAuthenticationOptions& WithAnyToken();
  BuiltInAuthenticationOptions& WithBootstrapToken();
  BuiltInAuthenticationOptions& WithClientCert();
  BuiltInAuthenticationOptions& WithKeystone();
  BuiltInAuthenticationOptions& WithOIDC();
  BuiltInAuthenticationOptions& WithPasswordFile();
  BuiltInAuthenticationOptions& WithRequestHeader();
  BuiltInAuthenticationOptions& WithServiceAccounts();
  BuiltInAuthenticationOptions& WithTokenFile();
  BuiltInAuthenticationOptions& WithWebHook();
  // All eleven, in that order.
  BuiltInAuthenticationOptions& WithAll();
  std::vector<base::Status> Validate() const;
  authenticator::AuthenticatorConfig ToAuthenticationConfig() const;
  // The client CA files into the secure serving settings; basic-auth support.
  base::Status ApplyTo(gs::Config& c) const;
};

struct BuiltInAuthorizationOptions {
  std::string Mode = "Node,RBAC";
  std::string PolicyFile;
  std::string WebhookConfigFile;
  int64_t WebhookCacheAuthorizedTTLSeconds = 300;
  int64_t WebhookCacheUnauthorizedTTLSeconds = 30;

  std::vector<std::string> Modes() const;
  authorizer::AuthorizationConfig ToAuthorizationConfig(std::shared_ptr<void> informers) const;
};

// Anonymous requests are switched off when the modes allow everything.
void ApplyAuthorization(BuiltInAuthenticationOptions& authn, const BuiltInAuthorizationOptions& authz);

struct CloudProviderOptions {
  std::string CloudConfigFile, CloudProvider;

  // With no external host set and the provider "gce" or "aws": the external
  // host becomes the last "ExternalIP" address of this host's node as the
  // provider knows it (none: it stays empty). Errors: the provider does not
  // start, has no instances, or cannot name or address this host's node.
  base::Status DefaultExternalHost(gs::options::ServerRunOptions& run) const;
};

struct StorageSerializationOptions {
  std::string StorageVersions, DefaultStorageVersions;
  // Group name to the version its objects are stored in; the second list
  // wins for the same key.
  base::Result<std::map<std::string, schema::GroupVersion>> StorageGroupsToEncodingVersion() const;
};
// Both lists: the preferred version of every registered group.
StorageSerializationOptions NewStorageSerializationOptions();

struct APIEnablementOptions {
  std::map<std::string, std::string> RuntimeConfig;
};

}  // namespace unicorv::pkg::corvapiserver::options
