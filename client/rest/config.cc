/*
 * Turns a Config into the pieces a REST client needs: the server URL, the API path, the transport
 * and the user agent. RESTClientFor and UnversionedRESTClientFor check and complete the content
 * settings, then meet in ClientFor, which derives the URL, refuses credentials over plain http,
 * builds the transport and calls NewRESTClient. The transport takes its auth provider from a
 * process-wide registry, so plug-ins must be registered before a config that names one is used.
 * InClusterConfig produces a Config from service variables and mounted files.
 */
#include "client/rest/config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "client/pkg/version/version.h"
#include "client/rest/url_util.h"
#include "client/util/cert/pem.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/util/net/ip.h"

namespace unicorv::client::rest {
namespace {

using base::strings::Quote;
namespace net = machinery::util::net;

// No name is resolved: only the literal "localhost" and loopback IP addresses count, and another
// name that points to this machine is treated as remote.
bool IsLoopbackHost(const Url& u) {
  std::string h = u.Hostname();
  if (h == "localhost") return true;
  auto ip = net::ParseIP(h);
  return ip && ip->is_loopback();
}

bool HasCredentials(const Config& c) {
  return !c.Username.empty() || !c.Password.empty() || !c.BearerToken.empty() || c.AuthProvider != nullptr ||
         !c.CertFile.empty() || !c.CertData.empty();
}

// Passes every exchange through a stop source that a timer on the clock
// fires, so the time-out covers the send and the whole body.
class TimeoutClient final : public HTTPClient {
 public:
  TimeoutClient(std::shared_ptr<HTTPClient> inner, std::chrono::nanoseconds t, base::clock::Clock* clock)
      : inner_(std::move(inner)), timeout_(t), clock_(clock) {}

  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    // Shared by the timer's callback, the cancel forwarder and the body, because a successful
    // answer outlives this call.
    auto st = std::make_shared<State>();
    auto timer = clock_->AfterFunc(timeout_, [st] {
      // Set before the stop is requested, so that whoever fails because of the stop finds the flag
      // already true and can report a time-out instead of a cancellation.
      st->timed_out = true;
      st->stop.request_stop();
    });
    // The copied request carries only the new token, so the caller's cancel has to be passed on.
    // If it was requested already, the callback runs right here and the inner client starts with a
    // stopped token.
    auto forward = std::make_unique<std::stop_callback<std::function<void()>>>(
        req.cancel, std::function<void()>([st] { st->stop.request_stop(); }));
    HTTPRequest r = req;
    r.cancel = st->stop.get_token();
    auto res = inner_->Do(r);
    if (!res.ok()) {
      // A failure from the caller's own cancel or from the network leaves the flag false and is
      // returned as it came. The URL is redacted because the message may end up in logs.
      if (st->timed_out) {
        return base::DeadlineExceeded(fmt::format("{} {}: request time-out of {}s passed", req.method, RedactedURL(req.url),
                                                  std::chrono::duration<double>(timeout_).count()));
      }
      return res.status();
    }
    // The timer and the forwarder move into the body, which keeps both the time-out and the
    // caller's cancel working while the answer is read.
    res->body = std::make_unique<Body>(std::move(res->body), st, std::move(timer), std::move(forward));
    return res;
  }

 private:
  struct State {
    std::stop_source stop;
    std::atomic<bool> timed_out{false};
  };
  class Body final : public BodyReader {
   public:
    Body(std::unique_ptr<BodyReader> inner, std::shared_ptr<State> st, std::unique_ptr<base::clock::Timer> timer,
         std::unique_ptr<std::stop_callback<std::function<void()>>> forward)
        : inner_(std::move(inner)), st_(std::move(st)), timer_(std::move(timer)), forward_(std::move(forward)) {}
    // Ends the time-out when the body is dropped; Close leaves the timer running. A callback that
    // still fires touches only the State, which it keeps alive itself.
    ~Body() override { timer_->Stop(); }
    machinery::util::framer::IoResult Read(std::span<char> buf) override {
      auto r = inner_->Read(buf);
      // Only failed reads are relabelled; data that arrives with an OK status is passed on even
      // after the timer has fired.
      if (!r.status.ok() && st_->timed_out) r.status = base::DeadlineExceeded("request time-out passed while reading the body");
      return r;
    }
    base::Status Close() override { return inner_->Close(); }

   private:
    std::unique_ptr<BodyReader> inner_;
    std::shared_ptr<State> st_;
    std::unique_ptr<base::clock::Timer> timer_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> forward_;
  };

  std::shared_ptr<HTTPClient> inner_;
  std::chrono::nanoseconds timeout_;
  base::clock::Clock* clock_;
};

// The auth provider plug-ins by name. Never destroyed, so that a lookup
// during exit still finds it.
struct ProviderRegistry {
  base::Mutex mu;
  std::map<std::string, AuthProviderFactory> factories GUARDED_BY(mu);
};
ProviderRegistry& Providers() {
  // Built on first use, so a registration made during static initialization works whatever the
  // order of the files.
  static auto& r = *new ProviderRegistry;
  return r;
}

base::Result<std::shared_ptr<RESTClient>> ClientFor(const Config& config, ContentConfig content, float qps,
                                                    int burst) {
  UNICORV_ASSIGN_OR_RETURN(ServerURL su, DefaultServerUrlFor(config));
  // Credentials go to a remote host only over TLS; user information in the
  // URL is sent as basic authentication.
  const bool url_credentials = !su.url.userinfo.empty();
  if (su.url.scheme == "http" && (HasCredentials(config) || url_credentials) && !IsLoopbackHost(su.url)) {
    return base::InvalidArgument(fmt::format("refusing to send credentials over plain http to {}", Quote(su.url.host)));
  }
  UNICORV_ASSIGN_OR_RETURN(auto transport, TransportFor(config));
  return NewRESTClient(su.url, su.versioned_api_path, std::move(content), qps, burst, config.RateLimiter,
                       std::move(transport), config.Clock);
}

}  // namespace

base::Result<std::shared_ptr<RESTClient>> RESTClientFor(const Config& config) {
  if (!config.GroupVersion) return base::InvalidArgument("GroupVersion is required when initializing a RESTClient");
  if (!config.NegotiatedSerializer) {
    return base::InvalidArgument("NegotiatedSerializer is required when initializing a RESTClient");
  }
  // Zero means unset here and becomes 5 requests a second with a burst of 10. A negative QPS is
  // kept, and NewRESTClient then makes no token bucket.
  float qps = config.QPS == 0 ? 5 : config.QPS;
  int burst = config.Burst == 0 ? 10 : config.Burst;
  return ClientFor(config, static_cast<const ContentConfig&>(config), qps, burst);
}

base::Result<std::shared_ptr<RESTClient>> UnversionedRESTClientFor(const Config& config) {
  if (!config.NegotiatedSerializer) {
    // The unversioned constructor's message has always been spelt this way;
    // callers match it.
    return base::InvalidArgument("NeogitatedSerializer is required when initializing a RESTClient");
  }
  // Copies just the content part, so that the default version filled in below does not change the
  // caller's config.
  ContentConfig content = config;
  if (!content.GroupVersion) content.GroupVersion = machinery::apis::meta::v1::SchemeGroupVersion();
  // QPS and Burst go through as they are: unlike in RESTClientFor, a QPS of zero means no token
  // bucket.
  return ClientFor(config, std::move(content), config.QPS, config.Burst);
}

base::Result<ServerURL> DefaultServerURL(std::string_view host, std::string_view api_path,
                                         const GroupVersion& group_version, bool default_tls) {
  if (host.empty()) return base::InvalidArgument("host must be a URL or a host:port pair");
  auto parsed = net::ParseUrl(host);
  Url u;
  // A pair such as "server:8443" does not give both a scheme and a host, so it is parsed again
  // with a scheme put in front.
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) {
    std::string scheme = default_tls ? "https://" : "http://";
    auto again = net::ParseUrl(scheme + std::string(host));
    if (!again.ok()) return again.status();
    if (!again->path.empty() && again->path != "/") {
      return base::InvalidArgument(fmt::format("host must be a URL or a host:port pair: {}", Quote(host)));
    }
    u = std::move(again).value();
  } else {
    u = std::move(parsed).value();
  }
  // The path "apis" with group "apps" and version "v1" gives "/apis/apps/v1"; the core group has
  // no name, so "api" with "v1" gives "/api/v1".
  std::string versioned = JoinPath({"/", api_path});
  if (!group_version.Group.empty()) {
    versioned = JoinPath({versioned, group_version.Group, group_version.Version});
  } else {
    versioned = JoinPath({versioned, group_version.Version});
  }
  return ServerURL{std::move(u), versioned};
}

base::Result<ServerURL> DefaultServerUrlFor(const Config& config) {
  // Each of these settings makes sense only with TLS, so one of them is enough to choose https. It
  // matters only for a Host without a scheme, as an explicit one wins.
  bool tls = !config.CAFile.empty() || !config.CAData.empty() || !config.CertFile.empty() ||
             !config.CertData.empty() || config.Insecure;
  std::string host = config.Host.empty() ? "localhost" : config.Host;
  return DefaultServerURL(host, config.APIPath, config.GroupVersion.value_or(GroupVersion()), tls);
}

// A host that cannot be turned into a URL counts as not TLS; the error itself is dropped.
bool IsConfigTransportTLS(const Config& config) {
  auto u = DefaultServerUrlFor(config);
  return u.ok() && u->url.scheme == "https";
}

namespace {

// The base name of the invoked program, "unknown" when there is none.
std::string AdjustCommand(const std::string& path) {
  std::string command = std::filesystem::path(path).filename().string();
  return command.empty() ? "unknown" : command;
}

// The version without a pre-release suffix after a dash.
std::string AdjustVersion(const std::string& v) {
  // "v1.2.3-beta.1" gives "v1.2.3". Without a dash find returns npos and substr keeps the whole
  // string.
  std::string version = v.substr(0, v.find('-'));
  return version.empty() ? "unknown" : version;
}

// The parts combine to a string like "tool/v1.2.3 (linux/amd64) corvane/abc1234".
std::string BuildUserAgent(const std::string& command, const std::string& version, const std::string& platform,
                           const std::string& commit) {
  return fmt::format("{}/{} ({}) corvane/{}", command, version, platform, commit);
}

// The invoked path: the first word of this process's command line, else
// what the shell passed as $_.
std::string InvokedPath() {
  if (std::filesystem::exists("/proc/self/cmdline")) {
    auto cmdline = base::ReadFile("/proc/self/cmdline");
    // The words in this file are separated by NUL bytes, so c_str() ends after the first one. If
    // that word has no file name part, the environment is tried instead.
    if (cmdline.ok() && !std::filesystem::path(cmdline->c_str()).filename().empty()) return cmdline->c_str();
  }
  const char* arg0 = std::getenv("_");
  return arg0 ? arg0 : "";
}

}  // namespace

std::string DefaultCorvaneUserAgent() {
  auto v = pkg::version::Get();
  // Keeps the first seven characters of the hash; a shorter one is taken whole and an empty one
  // becomes "unknown".
  std::string commit = v.GitCommit.substr(0, 7);
  if (commit.empty()) commit = "unknown";
  std::string platform = v.Platform.empty() ? "unknown/unknown" : v.Platform;
  return BuildUserAgent(AdjustCommand(InvokedPath()), AdjustVersion(v.GitVersion), platform, commit);
}

// Replaces a UserAgent set earlier instead of extending it, and returns the same object so that
// calls can be chained.
Config& AddUserAgent(Config& config, std::string_view name) {
  config.UserAgent = DefaultCorvaneUserAgent() + "/" + std::string(name);
  return config;
}

// The auth provider has no field of its own in the result: it is folded into WrapTransport. An
// unregistered provider name therefore fails here, before a transport exists.
base::Result<TransportConfig> ToTransportConfig(const Config& config) {
  TransportConfig t;
  t.UserAgent = config.UserAgent;
  t.Transport = config.Transport;
  t.TLS = static_cast<const TLSClientConfig&>(config);
  t.Username = config.Username;
  t.Password = config.Password;
  t.BearerToken = config.BearerToken;
  t.Impersonate = config.Impersonate;
  t.WrapTransport = config.WrapTransport;
  if (config.AuthProvider) {
    UNICORV_ASSIGN_OR_RETURN(auto provider,
                             GetAuthProvider(config.Host, *config.AuthProvider, config.AuthConfigPersister));
    // Copied into the lambda, which may run after config is gone. The caller's wrapper is applied
    // first, which puts the provider's outside it: a request passes the provider before it reaches
    // the caller's wrapper.
    WrapTransportFunc inner = config.WrapTransport;
    t.WrapTransport = [provider, inner](std::shared_ptr<HTTPClient> rt) {
      if (inner) rt = inner(std::move(rt));
      return provider->WrapTransport(std::move(rt));
    };
  }
  return t;
}

base::Result<std::shared_ptr<HTTPClient>> TransportFor(const Config& config) {
  UNICORV_ASSIGN_OR_RETURN(TransportConfig t, ToTransportConfig(config));
  UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<HTTPClient> rt, NewTransport(std::move(t)));
  // Added last and thus outermost, so the limit also covers time spent in the wrappers, the auth
  // provider's included. Zero or a negative value means no limit.
  if (config.Timeout > std::chrono::nanoseconds::zero()) {
    rt = std::make_shared<TimeoutClient>(rt, config.Timeout,
                                         config.Clock ? config.Clock : &base::clock::RealClock::Get());
  }
  return rt;
}

// Goes through the full conversion, so a config with an unknown auth provider fails here too,
// although only TLS files are asked for.
base::Result<std::optional<base::http::TlsFiles>> TLSConfigFor(const Config& config) {
  UNICORV_ASSIGN_OR_RETURN(TransportConfig t, ToTransportConfig(config));
  return rest::TLSConfigFor(std::move(t));
}

// Wraps the transport it is given and leaves out config.Timeout, which only TransportFor applies.
base::Result<std::shared_ptr<HTTPClient>> HTTPWrappersForConfig(const Config& config,
                                                                std::shared_ptr<HTTPClient> rt) {
  UNICORV_ASSIGN_OR_RETURN(TransportConfig t, ToTransportConfig(config));
  return rest::HTTPWrappersForConfig(t, std::move(rt));
}

// The root is put in front of both fixed file paths, so a root of "/tmp/x" has the token and the
// CA looked up below that directory.
base::Result<Config> InClusterConfig(std::string_view root) {
  std::string r(root);
  return InClusterConfigFrom({.token_file = r + kServiceAccountTokenFile, .ca_file = r + kServiceAccountCAFile});
}

// The service variables are checked before a file is read, so a process outside a cluster gets
// FailedPrecondition and not a file error. A token that cannot be read fails the call, whereas a
// CA that cannot be loaded is only logged.
base::Result<Config> InClusterConfigFrom(const InClusterSource& source) {
  auto env = [&](const char* name) -> std::string {
    // A source with its own getenv replaces the process environment entirely; there is no fallback
    // for a name it does not know.
    if (source.getenv) return source.getenv(name);
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  std::string host = env("CORVANE_SERVICE_HOST");
  std::string port = env("CORVANE_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return base::FailedPrecondition(
        "unable to load in-cluster configuration, CORVANE_SERVICE_HOST and CORVANE_SERVICE_PORT must be defined");
  }
  UNICORV_ASSIGN_OR_RETURN(std::string token, base::ReadFile(source.token_file));
  Config c;
  const std::string& ca = source.ca_file;
  // Loaded as a pool only to check it: a file with no certificate in it is
  // no CA, and the system's roots then apply.
  auto pool = util::cert::NewPool(ca);
  if (!pool.ok()) {
    base::LogError("Expected to load root CA config from {}, but got err: {}", ca, pool.status().message());
  } else {
    c.CAFile = ca;
  }
  // An IPv6 address needs brackets in a host:port pair.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // The scheme is spelt out because CAFile may have stayed empty above, and a bare host:port
  // without TLS settings would be taken as plain http.
  c.Host = "https://" + host + ":" + port;
  // The file's trailing newline is not part of the token (and would break
  // the Authorization header).
  c.BearerToken = std::string(base::strings::TrimSpace(token));
  return c;
}

// Function objects cannot be compared, so WrapTransport counts only as set or unset: two configs
// with different wrappers can be equal. Auth providers compare by content, while the transport,
// serializer, persister, rate limiter and clock compare by pointer.
bool operator==(const Config& a, const Config& b) {
  auto same_provider = [](const std::shared_ptr<AuthProviderConfig>& x, const std::shared_ptr<AuthProviderConfig>& y) {
    return x == y || (x && y && *x == *y);
  };
  return a.AcceptContentTypes == b.AcceptContentTypes && a.ContentType == b.ContentType &&
         a.GroupVersion == b.GroupVersion && a.NegotiatedSerializer == b.NegotiatedSerializer && SameTLS(a, b) &&
         a.Host == b.Host && a.APIPath == b.APIPath && a.Prefix == b.Prefix && a.Username == b.Username &&
         a.Password == b.Password && a.BearerToken == b.BearerToken && a.Impersonate == b.Impersonate &&
         same_provider(a.AuthProvider, b.AuthProvider) && a.AuthConfigPersister == b.AuthConfigPersister &&
         a.UserAgent == b.UserAgent && a.Transport == b.Transport &&
         static_cast<bool>(a.WrapTransport) == static_cast<bool>(b.WrapTransport) && a.QPS == b.QPS &&
         a.Burst == b.Burst && a.RateLimiter == b.RateLimiter && a.Timeout == b.Timeout && a.Clock == b.Clock;
}

base::Status RegisterAuthProviderPlugin(const std::string& name, AuthProviderFactory factory) {
  ProviderRegistry& r = Providers();
  // Check and insertion happen under one lock, so of two threads registering the same name only
  // one succeeds. The first factory stays in place and the second caller gets AlreadyExists.
  base::MutexLock l(r.mu);
  if (r.factories.contains(name)) {
    return base::AlreadyExists(fmt::format("Auth Provider Plugin {} was registered twice", Quote(name)));
  }
  UNICORV_V(4)("Registered Auth Provider Plugin {}", Quote(name));
  r.factories[name] = std::move(factory);
  return base::OkStatus();
}

base::Result<std::shared_ptr<AuthProvider>> GetAuthProvider(const std::string& cluster_address,
                                                            const AuthProviderConfig& apc,
                                                            std::shared_ptr<AuthProviderConfigPersister> persister) {
  ProviderRegistry& r = Providers();
  base::MutexLock l(r.mu);
  auto it = r.factories.find(apc.Name);
  if (it == r.factories.end()) return base::NotFound(fmt::format("No Auth Provider found for name {}", Quote(apc.Name)));
  // The factory runs with the registry's lock held: a slow one holds up other lookups and
  // registrations, and it must not call back into the registry. Its error, if any, is returned
  // unchanged.
  return it->second(cluster_address, apc.Config, std::move(persister));
}

}  // namespace unicorv::client::rest
