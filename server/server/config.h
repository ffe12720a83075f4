// The description of one API server before it is built: NewConfig gives the
// defaults, the server's options write into it, Complete derives the values
// that depend on others, and New (genericapiserver.h) builds the server from
// the completed record.
//
// Thread safety: filled by one thread during start-up, completed once, then
// only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/http/conn_share.h"
#include "base/http/http.h"
#include "base/status.h"
#include "client/rest/config.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "machinery/version/version.h"
#include "server/admission/interfaces.h"
#include "server/audit/policy/checker.h"
#include "server/audit/sink.h"
#include "server/audit/writer.h"
#include "server/authentication/authenticator/authenticator.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/endpoints/discovery/discovery.h"
#include "server/endpoints/request/mapper.h"
#include "server/endpoints/request/requestinfo.h"
#include "server/registry/generic/options.h"
#include "server/server/filters/longrunning.h"
#include "server/server/filters/timeout.h"
#include "server/server/healthz/healthz.h"
#include "server/server/routes/swagger.h"
#include "server/server/webservice/container.h"

namespace unicorv::server::server {

// A certificate chain and its key, as PEM files or as PEM text held in
// memory (the text wins).
struct CertKeyFiles {
  std::string CertFile, KeyFile;
  std::string CertPEM, KeyPEM;
  bool Empty() const { return CertFile.empty() && CertPEM.empty(); }
  bool operator==(const CertKeyFiles&) const = default;
};

// Bounds on reading one request, kept by every port an API server serves,
// so that a client that sends slowly cannot hold a connection for ever.
inline constexpr std::chrono::milliseconds kReadHeaderTimeout{10000};
inline constexpr std::chrono::seconds kReadTimeout{60};
inline constexpr std::chrono::milliseconds kIdleTimeout{120000};

// Settings of the HTTPS listener.
struct SecureServingInfo {
  std::string BindAddress;  // host:port
  std::string BindNetwork;  // "" is "tcp"
  // The default serving certificate; empty when only SNI certificates are given.
  CertKeyFiles Cert;
  // PEM of the authority of the serving certificate, when the options name one.
  std::string CACert;
  // Certificates chosen by the server name a client asks for, each with its
  // names (none: the names the certificate carries). For one name an
  // explicit entry beats a carried name, and an earlier entry a later one;
  // the serving layer matches wildcards.
  struct NamedCert {
    CertKeyFiles Pair;
    std::vector<std::string> Names;
  };
  std::vector<NamedCert> SNICerts;
  // Authorities of client certificates (PEM text, every file given to
  // ApplyClientCert in turn); empty: none is asked for. A certificate is
  // asked for but not required: the authenticator checks it.
  std::string ClientCA;
  uint16_t MinTLSVersion = 0;         // 0: TLS 1.2
  std::vector<uint16_t> CipherSuites;  // empty: the TLS library's defaults
  // A GET that waits for nothing is answered on its connection's event loop
  // (server/server/loop_answers.h). Set only where every authenticator and
  // authorizer answers from memory: a remote check there would hold the
  // loop's other connections.
  bool AnswerOnLoop = false;

  // The REST client configuration with which the server calls itself, or
  // null when there is no certificate to serve; fails on a bad bind address.
  base::Result<std::shared_ptr<client::rest::Config>> NewLoopbackClientConfig(const std::string& token,
                                                                              const std::string& ca_pem) const;
};

struct Config;
// Told of a post-start hook that failed while the server runs.
using PostStartHookFailureFunc = std::function<void(const std::string& hook, const base::Status& err)>;
using BuildHandlerChainFunc = std::function<base::http::Handler(base::http::Handler, const Config&)>;

struct Config {
  std::shared_ptr<SecureServingInfo> SecureServing;  // null: no secure serving
  std::shared_ptr<client::rest::Config> LoopbackClientConfig;
  authentication::authenticator::RequestPtr Authenticator;
  // Filled by the authentication of DefaultBuildHandlerChain: a bearer
  // token is a caller of its own in the handlers' queue once it is here.
  std::shared_ptr<base::http::KnownTokens> KnownTokens = std::make_shared<base::http::KnownTokens>();
  authorization::authorizer::AuthorizerPtr Authorizer;
  std::shared_ptr<admission::Interface> AdmissionControl;
  // Regular expressions of allowed CORS origins; empty switches CORS off.
  std::vector<std::string> CorsAllowedOriginList;
  bool EnableSwaggerUI = false;
  bool EnableIndex = true;
  // Off unless asked for: the profiling paths show the process's internals.
  bool EnableProfiling = false;
  bool EnableDiscovery = true;
  bool EnableContentionProfiling = false;
  bool EnableMetrics = false;
  std::set<std::string> DisabledPostStartHooks;
  // Empty: a failed hook ends the process. An assembly that can rebuild the
  // server stops it instead (the hook's health check then never passes).
  PostStartHookFailureFunc OnPostStartHookFailure;
  std::optional<machinery::version::Info> Version;
  // Destination of the legacy audit lines (without the "AdvancedAuditing"
  // gate); null: none are written.
  std::shared_ptr<audit::Writer> LegacyAuditWriter;
  // Receives audit events (with the gate); started before the post-start hooks.
  std::shared_ptr<audit::Backend> AuditBackend;
  audit::policy::CheckerPtr AuditPolicyChecker;
  bool SupportsBasicAuth = false;
  std::string ExternalAddress;
  // Started by the hook "generic-apiserver-start-informers"; empty: no hook.
  std::function<void(std::stop_token)> StartSharedInformers;
  BuildHandlerChainFunc BuildHandlerChain;
  std::vector<healthz::CheckerPtr> HealthzChecks;
  std::set<std::string> LegacyAPIGroupPrefixes{"/api"};
  // The server addresses discovery reports to a client; Complete defaults
  // it to ExternalAddress for every client.
  std::shared_ptr<const endpoints::discovery::Addresses> DiscoveryAddresses;
  std::shared_ptr<endpoints::request::RequestContextMapper> RequestContextMapper;
  std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> Serializer;
  // Where each resource is stored; read by the registries of a server
  // assembly, not by this library.
  std::shared_ptr<const registry::generic::RESTOptionsGetter> RESTOptionsGetter;
  // Builds the OpenAPI document (JSON) from the REST container's web
  // services when the server is prepared; empty: no document is served.
  std::function<base::Result<std::string>(const webservice::Container&)> OpenAPIDocument;
  // The Swagger 1.2 listing of the container, installed when the server is
  // prepared; null: none.
  std::shared_ptr<const routes::SwaggerConfig> SwaggerConfig;
  int MinRequestTimeout = 1800;           // seconds
  int MaxRequestsInFlight = 400;          // 0: no limit
  int MaxMutatingRequestsInFlight = 200;  // 0: no limit
  filters::LongRunningRequestCheck LongRunningFunc;
  // Long-running requests one user holds at once (they take no in-flight
  // slot); 0: no limit.
  int MaxLongRunningRequestsPerUser = 200;
  // The bytes of answers and watch events the server holds for clients
  // that have not taken them, in all and per user (MB; 0: no bound): past
  // them an answer waits a moment, then gets 429, and a stream holds back.
  // A quarter of the whole is kept for administrators and the cluster's own
  // components (user::IsAdminOrComponent).
  int MaxHeldAnswerMB = 512;
  int MaxHeldAnswerMBPerUser = 128;
  // Seconds a connection may take nothing of its answer before it is cut
  // (0: never).
  int WriteTimeout = 60;
  // The time-out of requests that are not long-running: 60 s in every
  // server; only tests shorten it.
  base::clock::Duration RequestTimeout = filters::kRequestTimeout;
  int ReadWritePort = 443;
  std::string PublicAddress;  // an IP address, or ""

  // Adds the certificates of the client CA file (PEM, checked here), in file
  // order, to the authorities of client certificates the secure serving
  // settings already hold; nothing without secure serving or a file name.
  base::Status ApplyClientCert(const std::string& client_ca_file);

  // Derives the external address, the Swagger declarations' base URL (when
  // not set), the discovery addresses and the loopback identity (the loopback
  // bearer token authenticates as "system:apiserver" in "system:masters",
  // which every request is allowed). Changes the record in place; call once.
  struct Completed;
  Completed Complete() &&;
  Completed SkipComplete() &&;
};

// A configuration that completion has run on (or was skipped for).
struct Config::Completed {
  std::shared_ptr<Config> config;
};

// The defaults: ping as the only health check, a new context mapper, watches
// as the only long-running requests, DefaultBuildHandlerChain.
Config NewConfig(std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> serializer);

// API prefixes {"apis"} plus the legacy prefixes, which are also group-less.
std::shared_ptr<const endpoints::request::RequestInfoFactory> NewRequestInfoResolver(const Config& c);

// The host and port a local client uses to reach a listener on `bind_address`:
// "0.0.0.0" becomes the first loopback interface address (else "localhost").
base::Result<std::pair<std::string, std::string>> LoopbackHostPort(const std::string& bind_address);

// The filter chain around the director, outermost first: request context,
// request info, time-out, panic recovery, CORS, authentication, in-flight
// limit (its seats are the authenticated user's), long-running limit per
// user, answer owner, audit, impersonation, authorization.
base::http::Handler DefaultBuildHandlerChain(base::http::Handler director, const Config& c);

// The user the loopback token authenticates as.
inline constexpr std::string_view kLoopbackUser = "system:apiserver";
inline constexpr std::string_view kLoopbackServerName = "apiserver-loopback-client";

}  // namespace unicorv::server::server
