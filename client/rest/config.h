// The REST configuration and the constructors that turn it into a client:
// server URL and versioned path rules, the default user agent, in-cluster
// configuration and the credential plug-in registry.
//
// A Config is a plain value; the constructors only read it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/rest/client.h"
#include "client/rest/http_client.h"
#include "client/rest/transport.h"
#include "client/tools/clientcmd/api/types.h"
#include "client/util/flowcontrol/throttle.h"

namespace unicorv::client::rest {

// A credential plug-in's name and settings: the very record the client
// configuration file holds, so a plug-in that persists new settings sees them
// in the loaded table.
using AuthProviderConfig = tools::clientcmd::api::AuthProviderConfig;

class AuthProviderConfigPersister {
 public:
  virtual ~AuthProviderConfigPersister() = default;
  virtual base::Status Persist(const std::map<std::string, std::string>& config) = 0;
};

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual base::Status Login() = 0;
  virtual std::shared_ptr<HTTPClient> WrapTransport(std::shared_ptr<HTTPClient> rt) = 0;
};

using AuthProviderFactory = std::function<base::Result<std::shared_ptr<AuthProvider>>(
    const std::string& cluster_address, const std::map<std::string, std::string>& config,
    std::shared_ptr<AuthProviderConfigPersister> persister)>;

// The content settings and TLS settings are members of the record itself.
struct Config : ContentConfig, TLSClientConfig {
  std::string Host;  // URL, host or host:port; "" is "localhost"
  std::string APIPath;
  std::string Prefix;
  std::string Username, Password;
  std::string BearerToken;
  ImpersonationConfig Impersonate;
  std::shared_ptr<AuthProviderConfig> AuthProvider;
  std::shared_ptr<AuthProviderConfigPersister> AuthConfigPersister;
  std::string UserAgent;
  std::shared_ptr<HTTPClient> Transport;  // the caller's own sender
  WrapTransportFunc WrapTransport;        // innermost wrapper
  float QPS = 0;
  int Burst = 0;
  std::shared_ptr<util::flowcontrol::RateLimiter> RateLimiter;  // wins over QPS and Burst
  std::chrono::nanoseconds Timeout{0};  // every exchange, whatever the transport; 0: none
  // Drives throttling, back-off, Retry-After waits and the time-out; null: real.
  base::clock::Clock* Clock = nullptr;
};

// Equality of every setting; WrapTransport, a function, only by whether it
// is set, and senders, limiters and serializers by identity.
bool operator==(const Config& a, const Config& b);

// Needs a group version and a negotiated serializer; a QPS of 0 becomes 5
// and a burst of 0 becomes 10.
base::Result<std::shared_ptr<RESTClient>> RESTClientFor(const Config& config);
// No group version needed (meta.cvz.internal/v1 is used for encoding); QPS
// and burst as given.
base::Result<std::shared_ptr<RESTClient>> UnversionedRESTClientFor(const Config& config);

struct ServerURL {
  Url url;
  std::string versioned_api_path;
};
base::Result<ServerURL> DefaultServerURL(std::string_view host, std::string_view api_path,
                                         const GroupVersion& group_version, bool default_tls);
base::Result<ServerURL> DefaultServerUrlFor(const Config& config);
bool IsConfigTransportTLS(const Config& config);

// "<program>/<version> (<os>/<arch>) corvane/<commit>".
std::string DefaultCorvaneUserAgent();
Config& AddUserAgent(Config& config, std::string_view name);

// The transport settings of a configuration; with an AuthProvider the
// plug-in (made anew) wraps outside the caller's WrapTransport.
base::Result<TransportConfig> ToTransportConfig(const Config& config);
// The sender of a configuration: the caller's transport or a cached TLS one,
// inside the wrapper chain, the time-out outermost.
base::Result<std::shared_ptr<HTTPClient>> TransportFor(const Config& config);
base::Result<std::optional<base::http::TlsFiles>> TLSConfigFor(const Config& config);
base::Result<std::shared_ptr<HTTPClient>> HTTPWrappersForConfig(const Config& config,
                                                                std::shared_ptr<HTTPClient> rt);

// The configuration of a process inside a pod. `root` prefixes the
// service-account file paths (for tests); "" in production.
inline constexpr char kServiceAccountTokenFile[] = "/var/run/secrets/corvane.internal/serviceaccount/token";
inline constexpr char kServiceAccountCAFile[] = "/var/run/secrets/corvane.internal/serviceaccount/ca.crt";
base::Result<Config> InClusterConfig(std::string_view root = "");
// The same from chosen files and environment (tests, and client
// configuration's own in-cluster environment).
struct InClusterSource {
  std::string token_file = kServiceAccountTokenFile;
  std::string ca_file = kServiceAccountCAFile;
  std::function<std::string(const std::string&)> getenv;  // empty: the process's
};
base::Result<Config> InClusterConfigFrom(const InClusterSource& source);

// The process-wide plug-in registry.
base::Status RegisterAuthProviderPlugin(const std::string& name, AuthProviderFactory factory);
base::Result<std::shared_ptr<AuthProvider>> GetAuthProvider(const std::string& cluster_address,
                                                            const AuthProviderConfig& apc,
                                                            std::shared_ptr<AuthProviderConfigPersister> persister);

}  // namespace unicorv::client::rest
