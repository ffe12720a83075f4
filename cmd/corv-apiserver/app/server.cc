#include "cmd/corv-apiserver/app/node_dialer.h"
#include "cmd/corv-apiserver/app/server.h"

#include "cmd/corv-apiserver/app/chain.h"
#include "cmd/corv-apiserver/app/corvlet_transport.h"
#include "cmd/corv-apiserver/app/install.h"
#include "cmd/corv-apiserver/app/long_running.h"
#include "cmd/corv-apiserver/app/loop_answers_policy.h"
#include "cmd/corv-apiserver/app/openapi.h"
#include "pkg/master/thirdparty/thirdparty.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "aggregator/scheme/scheme.h"
#include "base/log.h"
#include "client/corvane/clientset.h"
#include "extensions-server/apiserver/scheme.h"
#include "client/informers/factory.h"
#include "pkg/controller/serviceaccount/tokengetter.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/version/version.h"
#include "server/util/proxy/transport.h"
#include "server/plugin/pkg/audit/webhook/webhook.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/wait/wait.h"
#include "pkg/api/register.h"
#include "pkg/capabilities/capabilities.h"
#include "pkg/api/validation/validation.h"
#include "pkg/registry/cachesize/cachesize.h"
#include "pkg/corvapiserver/admission/initializer.h"
#include "pkg/corvapiserver/plugins/plugins.h"
#include "pkg/serviceaccount/jwt.h"
#include "plugin/pkg/admission/listers/informers/sources.h"
#include "plugin/pkg/auth/authenticator/token/bootstrap/bootstrap.h"
#include "plugin/pkg/auth/authorizer/modes/modes.h"
#include "server/registry/generic/registry/storage_factory.h"
#include "server/registry/generic/storage_decorator.h"
#include "server/server/options/encryptionconfig/config.h"
// Last: its namespace (unicorv::pkg::corvapiserver::server) would capture
// the `server::` names of the headers above.
#include "pkg/corvapiserver/server/insecure_handler.h"

namespace unicorv::cmd::corv_apiserver::app {
namespace {

namespace gs = ::unicorv::server::server;
namespace gstorage = ::unicorv::server::server::storage;
namespace net = ::unicorv::machinery::util::net;
namespace wait = ::unicorv::machinery::util::wait;
namespace api = ::unicorv::pkg::api;
namespace schema = ::unicorv::machinery::runtime::schema;
namespace v1 = ::unicorv::pkg::api::v1;
namespace initializer = ::unicorv::server::admission::initializer;
namespace gopts = ::unicorv::server::server::options;
using Clientset = ::unicorv::client::corvane::Clientset;
using InformerFactory = ::unicorv::client::informers::SharedInformerFactory;
using InternalClientset = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;
using InternalInformerFactory = ::unicorv::pkg::client::informers::informers_generated::internalversion::SharedInformerFactory;
constexpr auto kInformerResync = std::chrono::minutes(10);

std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> APICodecs() {
  return {std::shared_ptr<void>(), &api::Codecs()};
}

// The service accounts and secrets a token names, read from the store
// itself: the server cannot call its own API while it authenticates.
base::Result<std::shared_ptr<const pkg::serviceaccount::ServiceAccountTokenGetter>> StorageTokenGetter(
    const gstorage::DefaultStorageFactory& factory) {
  const schema::GroupResource accounts{"", "serviceaccounts"}, secrets{"", "secrets"};
  auto ac = factory.NewConfig(accounts);
  if (!ac.ok()) return ac.status().WithContext("unable to get serviceaccounts storage");
  auto sc = factory.NewConfig(secrets);
  if (!sc.ok()) return sc.status().WithContext("unable to get secrets storage");
  return pkg::controller::serviceaccount::NewGetterFromStorageInterface(
      std::make_shared<const server::storage::storagebackend::Config>(std::move(*ac)), factory.ResourcePrefix(accounts),
      std::make_shared<const server::storage::storagebackend::Config>(std::move(*sc)), factory.ResourcePrefix(secrets));
}

// The generic admission initializer's views over the versioned client and
// the shared informers.
class NamespaceClient final : public initializer::ExternalClientSet {
 public:
  explicit NamespaceClient(std::shared_ptr<Clientset> c) : c_(std::move(c)) {}
  initializer::NamespaceResult GetNamespace(const server::endpoints::request::Context&,
                                            const std::string& name) override {
    auto [ns, err] = c_->CoreV1()->Namespaces().Get(name, {});
    if (err) return {nullptr, err};
    return {std::make_shared<const v1::Namespace>(std::move(ns)), {}};
  }

 private:
  std::shared_ptr<Clientset> c_;
};

// The aggregator's resolver behind the admission plugins' interface.
class AdmissionServiceResolver final : public pkg::corvapiserver::admission::ServiceResolver {
 public:
  explicit AdmissionServiceResolver(std::shared_ptr<const aggregator::apiserver::ServiceResolver> r) : r_(std::move(r)) {}
  base::Result<std::string> ResolveEndpoint(const std::string& ns, const std::string& name) const override {
    return r_->ResolveEndpoint(ns, name);
  }

 private:
  std::shared_ptr<const aggregator::apiserver::ServiceResolver> r_;
};

class NamespaceInformers final : public initializer::ExternalInformerFactory {
 public:
  explicit NamespaceInformers(std::shared_ptr<InformerFactory> f) : f_(std::move(f)) {}
  std::shared_ptr<const initializer::NamespaceLister> Namespaces() override {
    return initializer::NewIndexerNamespaceLister(f_->Core().V1().Namespaces().Informer()->GetIndexer());
  }
  std::function<bool()> NamespacesHaveSynced() override {
    auto informer = f_->Core().V1().Namespaces().Informer();
    return [informer] { return informer->HasSynced(); };
  }

 private:
  std::shared_ptr<InformerFactory> f_;
};

std::optional<net::IPNet> ParseRange(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto c = net::ParseCIDR(text);
  if (!c.ok()) return std::nullopt;
  return c->net;
}

base::Status Aggregate(const std::vector<base::Status>& errs) {
  if (errs.empty()) return base::OkStatus();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += ", ";
    text += e.message();
  }
  return base::InvalidArgument(errs.size() == 1 ? text : "[" + text + "]");
}

// The build's own version record, as the aggregator reports it too.
machinery::version::Info ServerVersion() {
  const auto v = pkg::version::Get();
  return {v.Major, v.Minor, v.GitVersion, v.GitCommit, v.GitTreeState, v.BuildDate, v.GoVersion, v.Compiler,
          v.Platform};
}

// The cloud provider configuration handed to the admission plugins; a file
// that cannot be read is an error naming it.
base::Result<std::string> ReadCloudConfig(const std::string& file) {
  auto bytes = base::ReadFile(file);
  if (!bytes.ok()) {
    return base::Status(bytes.status().code(), fmt::format("Error reading from cloud configuration file {}: {}", file,
                                                           bytes.status().message()));
  }
  return bytes;
}

// What the admission plugins are built with; a file that cannot be read
// fails it.
base::Result<std::shared_ptr<pkg::corvapiserver::admission::PluginInitializer>> AdmissionInitializer(
    const options::ServerRunOptions& o, InformerFactory& informers, std::shared_ptr<Clientset> client,
    ::unicorv::server::authorization::authorizer::AuthorizerPtr authorizer) {
  auto init = std::make_shared<pkg::corvapiserver::admission::PluginInitializer>();
  init->informers = plugin::pkg::admission::listers::informers::NewSources(informers, std::move(client));
  init->authorizer = std::move(authorizer);
  init->rest_mapper = api::Registry().RESTMapper();
  if (!o.CloudProvider.CloudConfigFile.empty()) {
    UNICORV_ASSIGN_OR_RETURN(init->cloud_config, ReadCloudConfig(o.CloudProvider.CloudConfigFile));
  }
  // Admission webhooks reach services the way the aggregator does.
  init->SetServiceResolver(std::make_shared<AdmissionServiceResolver>(AggregatorServiceResolver(o, informers)));
  if (!o.ProxyClientCertFile.empty() && !o.ProxyClientKeyFile.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto cert, base::ReadFile(o.ProxyClientCertFile));
    UNICORV_ASSIGN_OR_RETURN(auto key, base::ReadFile(o.ProxyClientKeyFile));
    init->SetClientCert(std::move(cert), std::move(key));
  }
  return init;
}

// A post-start hook that failed while serving: the run stops and answers
// the hook's error, so the launcher builds the server again.
struct HookFailure {
  std::stop_source stop;
  base::Mutex mu;
  base::Status err GUARDED_BY(mu);
};

// Everything one build made that must live while the server serves.
struct Built {
  APIExtensions extensions;
  std::optional<Aggregator> aggregator;  // none with CORV_API_VERSIONS set
  std::shared_ptr<pkg::master::Master> master;
  std::shared_ptr<InformerFactory> informers;
  std::shared_ptr<InternalInformerFactory> internal_informers;  // none without the internal clientset
  std::optional<pkg::corvapiserver::options::InsecureServingInfo> insecure;
  std::shared_ptr<const gs::Config> core_config;  // as the insecure chain reads it
};


base::Result<Built> Build(options::ServerRunOptions& o, std::shared_ptr<HookFailure> failure) {
  Built b;
  // A registry of this build's own: a second build never meets the names
  // the first registered.
  o.Admission.Plugins = gopts::NewAdmissionOptions().Plugins;
  pkg::corvapiserver::plugins::RegisterAllAdmissionPlugins(*o.Admission.Plugins);
  UNICORV_RETURN_IF_ERROR(DefaultOptions(o));
  UNICORV_RETURN_IF_ERROR(Aggregate(o.Validate()));
  pkg::api::validation::SetRepairMalformedUpdates(o.RepairMalformedUpdates);
  // The node dialer first: a tunnel setting that cannot work is refused
  // before anything is built or waits for the store.
  UNICORV_ASSIGN_OR_RETURN(auto tunneler, CreateNodeDialer(o));

  auto generic = std::make_shared<gs::Config>(gs::NewConfig(APICodecs()));
  gs::Config& c = *generic;
  c.OnPostStartHookFailure = [failure](const std::string& hook, const base::Status& err) {
    {
      base::MutexLock l(failure->mu);
      if (failure->err.ok()) failure->err = err.WithContext("PostStartHook " + base::strings::Quote(hook) + " failed");
    }
    failure->stop.request_stop();
  };
  o.GenericServerRunOptions.ApplyTo(c);
  // Streams (watches, proxies, logs, exec, attach, port-forward) take no
  // in-flight slot and are not cut at the request time-out; each user holds
  // a bounded number of them instead.
  c.LongRunningFunc = LongRunningRequests();
  UNICORV_ASSIGN_OR_RETURN(b.insecure, ApplyServing(o, c));
  o.Features.ApplyTo(c);
  // The servers of the chain share these: whichever is in front answers
  // "/version" and "/metrics".
  c.Version = ServerVersion();
  c.EnableMetrics = true;
  UNICORV_ASSIGN_OR_RETURN(auto factory, BuildStorageFactory(o));
  gopts::StorageDecorators decorators{
      server::registry::generic::UndecoratedStorage,
      [](int capacity) { return server::registry::generic::registry::StorageWithCacher(capacity); }};
  o.Hoard.ApplyWithStorageFactoryTo(factory, c, decorators);
  UNICORV_RETURN_IF_ERROR(o.Audit.ApplyTo(c));
  if (!c.LoopbackClientConfig) return base::FailedPrecondition("the API server needs a secure port");
  // The server's own clients and informers speak protobuf, as the other
  // components of the process do: their decoded objects are then equal and
  // held once (client/tools/cache/shared_objects.h).
  c.LoopbackClientConfig->ContentType = "application/vnd.corvane.protobuf";

  UNICORV_ASSIGN_OR_RETURN(auto clients, BuildLoopbackClients(*c.LoopbackClientConfig));
  b.informers = clients.informers;
  b.internal_informers = clients.internal_informers;
  // The chain's generic hook starts the versioned informers: its innermost
  // server registers "generic-apiserver-start-informers", the others
  // inherit it.
  c.StartSharedInformers = [informers = b.informers](std::stop_token stop) { informers->Start(stop); };

  // Authentication.
  pkg::corvapiserver::options::ApplyAuthorization(o.Authentication, o.Authorization);
  UNICORV_RETURN_IF_ERROR(o.Authentication.ApplyTo(c));
  auto authn = o.Authentication.ToAuthenticationConfig();
  auto token_getter = StorageTokenGetter(*factory);
  if (!token_getter.ok()) return token_getter.status().WithContext("invalid authentication config");
  authn.ServiceAccountTokenAuthenticator = pkg::serviceaccount::NewAuthenticatorFactory(*token_getter);
  if (authn.BootstrapToken) {
    // Read from the server's own secret informer, started with the others
    // once the server serves.
    auto secrets = b.informers->Core().V1().Secrets().Lister();
    authn.BootstrapTokenAuthenticator = plugin::pkg::auth::authenticator::token::bootstrap::NewTokenAuthenticator(
        [secrets](const std::string& name) -> base::Result<v1::Secret> {
          auto [s, err] = secrets.Secrets(pkg::master::kSystemNamespace).Get(name);
          if (err || !s) return base::NotFound("secret " + base::strings::Quote(name) + " not found");
          return *s;
        });
  }
  auto assembled = authn.New();
  if (!assembled.ok()) return assembled.status().WithContext("invalid authentication config");
  c.Authenticator = assembled->authenticator;

  auto authz = BuildAuthorizer(o, b.informers);
  if (!authz.ok()) return authz.status().WithContext("invalid authorization config");
  c.Authorizer = *authz;
  auto modes = o.Authorization.Modes();
  DisableRBACBootstrapUnlessAuthorizing(modes, c);
  const bool audit_waits = !o.Audit.WebhookOptions.ConfigFile.empty() &&
                           o.Audit.WebhookOptions.Mode == ::unicorv::server::plugin::pkg::audit::webhook::kModeBlocking;
  if (c.SecureServing) c.SecureServing->AnswerOnLoop = ChecksAnswerFromMemory(authn, modes, audit_waits);

  // Admission. Its live reads and writes are part of a request the server
  // already let in: the loopback's client-side limit (there for loops) would
  // cap every admitted write at that rate.
  auto admission_config = *c.LoopbackClientConfig;
  admission_config.QPS = -1;
  admission_config.RateLimiter = nullptr;
  auto admission_clientset = Clientset::NewForConfig(admission_config);
  if (!admission_clientset.ok()) {
    return admission_clientset.status().WithContext("failed to create admission plugin initializer");
  }
  auto init = AdmissionInitializer(o, *b.informers, *admission_clientset, c.Authorizer);
  if (!init.ok()) return init.status().WithContext("failed to create admission plugin initializer");
  if (auto st = o.Admission.ApplyTo(c, std::make_shared<NamespaceClient>(*admission_clientset),
                                    std::make_shared<NamespaceInformers>(b.informers), {*init});
      !st.ok()) {
    return st.WithContext("failed to initialize admission");
  }

  // The store must answer before anything is built on it.
  // Checked at once, then every second for 60 s; a stop ends the wait.
  const auto give_up = base::clock::RealClock::Get().SteadyNow() + std::chrono::seconds(60);
  const auto stop = failure->stop.get_token();
  for (;;) {
    auto ok = CheckHoardServers(o.Hoard.StorageConfig.ServerList);
    if (!ok.ok()) return ok.status().WithContext("error waiting for hoard connection");
    if (*ok) break;
    if (base::clock::RealClock::Get().SteadyNow() >= give_up) {
      return base::Status(wait::kErrConditionTimedOut).WithContext("error waiting for hoard connection");
    }
    if (!base::SleepFor(stop, std::chrono::seconds(1))) return base::Cancelled("stopped while waiting for hoard");
  }

  // The first record of the process wins: under the launcher, its own.
  pkg::capabilities::Initialize({.AllowPrivileged = o.AllowPrivileged,
                                 .PrivilegedSources = {},
                                 .PerConnectionBandwidthLimitBytesPerSec = o.MaxConnectionBytesPerSec});

  // The insecure chain reads the core configuration as it is now.
  b.core_config = std::make_shared<const gs::Config>(*generic);
  // The companions start from it too, with the document settings: the
  // aggregator in front serves the one document that joins its own group's
  // paths to those of the server behind it and of the remote services.
  gs::Config companion = *generic;
  ApplyOpenAPI(assembled->security, companion,
               {&::unicorv::aggregator::scheme::Scheme(), &::unicorv::extensions_server::apiserver::Scheme()});
  ApplyOpenAPI(assembled->security, c);
  UNICORV_ASSIGN_OR_RETURN(b.extensions, CreateAPIExtensionsServer(companion, o, gs::EmptyDelegate()));

  pkg::master::Config m;
  m.Tunneler = std::move(tunneler);
  m.GenericConfig = generic;
  m.TokenAuthenticator = assembled->token;
  if (o.Authentication.ClientCert) {
    UNICORV_ASSIGN_OR_RETURN(m.ClientCARegistration.ClientCA, ReadCAOrNil(o.Authentication.ClientCert->ClientCA));
  }
  if (o.Authentication.RequestHeader && !o.Authentication.RequestHeader->ClientCAFile.empty()) {
    const auto& rh = *o.Authentication.RequestHeader;
    UNICORV_ASSIGN_OR_RETURN(m.ClientCARegistration.RequestHeaderCA, ReadCAOrNil(rh.ClientCAFile));
    m.ClientCARegistration.RequestHeaderUsernameHeaders = rh.UsernameHeaders;
    m.ClientCARegistration.RequestHeaderGroupHeaders = rh.GroupHeaders;
    m.ClientCARegistration.RequestHeaderExtraHeaderPrefixes = rh.ExtraHeaderPrefixes;
    m.ClientCARegistration.RequestHeaderAllowedNames = rh.AllowedNames;
  }
  m.APIResourceConfigSource = factory->APIResourceConfig;
  m.StorageFactory = factory;
  m.EventTTL = std::chrono::seconds(o.EventTTLSeconds);
  m.CorvletClientConfig.Port = o.CorvletConfig.Port;
  m.CorvletClientConfig.EnableHttps = o.CorvletConfig.EnableHttps;
  m.CorvletClientConfig.PreferredAddressTypes = o.CorvletConfig.PreferredAddressTypes;
  // Agents and proxied requests reach the nodes through the SSH tunnels when
  // there are any.
  auto agents = CorvletTransport(o.CorvletConfig, TunnelDial(m.Tunneler));
  if (!agents.ok()) return agents.status().WithContext("Error building core storage");
  m.CorvletClientConfig.Transport = *std::move(agents);
  m.ProxyTransport = ProxyTransport(TunnelDial(m.Tunneler));
  // The aggregator reaches remote API services through the same tunnels.
  base::http::ClientOptions aggregator_transport = AggregatorTransport(TunnelDial(m.Tunneler));
  m.EnableLogsSupport = o.EnableLogsHandler;
  m.LogDirectory = o.LogDirectory;
  m.ServiceIPRange = ParseRange(o.ServiceClusterIPRange);
  m.APIServerServicePort = 443;
  m.ServiceNodePortRange = o.NodePortRange();
  m.CorvaneServiceNodePort = o.CorvaneServiceNodePort;
  m.MasterCount = o.MasterCount;

  auto crd_getter = b.extensions.crd_getter;
  m.ThirdPartyServer = [factory, crd_getter](std::shared_ptr<gs::GenericAPIServer> s)
      -> base::Result<std::shared_ptr<pkg::registry::extensions::rest::ResourceInterface>> {
    UNICORV_ASSIGN_OR_RETURN(auto t, pkg::master::thirdparty::ThirdPartyResourceServer::New(s, *factory, crd_getter));
    return std::shared_ptr<pkg::registry::extensions::rest::ResourceInterface>(t);
  };
  UNICORV_ASSIGN_OR_RETURN(b.master, pkg::master::New(std::move(m), b.extensions.server->GenericAPIServer));
  auto informers = b.informers;
  auto internal_informers = b.internal_informers;
  (void)b.master->GenericAPIServer->AddPostStartHook(
      "start-corv-apiserver-informers", [informers, internal_informers](const gs::PostStartHookContext& ctx) {
        if (internal_informers) internal_informers->Start(ctx.StopCh);
        (void)informers->Start(ctx.StopCh);
        return base::OkStatus();
      });
  const char* versions = std::getenv("CORV_API_VERSIONS");
  if (versions == nullptr || *versions == '\0') {
    // The core server is prepared first: the aggregator reads its document
    // and its listed paths.
    (void)b.master->GenericAPIServer->PrepareRun();
    UNICORV_ASSIGN_OR_RETURN(auto agg, CreateAggregatorServer(companion, o, b.informers, b.internal_informers,
                                                                b.extensions.server->Informers,
                                                                b.master->GenericAPIServer,
                                                                std::move(aggregator_transport)));
    b.aggregator = std::move(agg);
  }
  return b;
}

}  // namespace

base::Status DefaultOptions(options::ServerRunOptions& o) {
  UNICORV_RETURN_IF_ERROR(o.GenericServerRunOptions.DefaultAdvertiseAddress(&o.SecureServing));
  UNICORV_RETURN_IF_ERROR(
      pkg::corvapiserver::options::DefaultAdvertiseAddress(o.GenericServerRunOptions, &o.InsecureServing));
  auto service_range = pkg::master::DefaultServiceIPRange(ParseRange(o.ServiceClusterIPRange));
  if (!service_range.ok()) return service_range.status().WithContext("error determining service IP ranges");
  // Without a serving pair of its own the server makes one (or reuses the
  // one it made), valid for the names and address clients in the cluster use.
  if (auto st = o.SecureServing.MaybeDefaultWithSelfSignedCerts(
          o.GenericServerRunOptions.AdvertiseAddress, {"corvane.default.svc", "corvane.default", "corvane"},
          {service_range->second});
      !st.ok()) {
    return st.WithContext("error creating self-signed certificates");
  }
  if (auto st = o.CloudProvider.DefaultExternalHost(o.GenericServerRunOptions); !st.ok()) {
    return st.WithContext("error setting the external host value");
  }
  // Without key files of its own, the serving key checks service-account
  // tokens (the controller manager signs with it).
  if (o.Authentication.ServiceAccounts && o.Authentication.ServiceAccounts->KeyFiles.empty()) {
    const std::string& key = o.SecureServing.ServerCert.CertKey.KeyFile;
    if (!key.empty()) {
      if (pkg::corvapiserver::authenticator::IsValidServiceAccountKeyFile(key)) {
        o.Authentication.ServiceAccounts->KeyFiles = {key};
      } else {
        base::LogWarning("No TLS key provided, service account token authentication disabled");
      }
    }
  }
  const int64_t ram_mb = o.GenericServerRunOptions.TargetRAMMB;
  if (o.Hoard.StorageConfig.DeserializationCacheSize == 0) {
    UNICORV_V(2)("Initializing deserialization cache size based on {}MB limit", ram_mb);
    o.Hoard.StorageConfig.DeserializationCacheSize =
        static_cast<int>(std::clamp<int64_t>(25 * (ram_mb / 60), 1000, std::numeric_limits<int>::max()));
  }
  if (o.Hoard.EnableWatchCache) {
    UNICORV_V(2)("Initializing cache sizes based on {}MB limit", ram_mb);
    pkg::registry::cachesize::InitializeWatchCacheSizes(ram_mb);
    UNICORV_RETURN_IF_ERROR(pkg::registry::cachesize::SetWatchCacheSizes(o.GenericServerRunOptions.WatchCacheSizes));
  }
  return base::OkStatus();
}

base::Result<std::optional<pkg::corvapiserver::options::InsecureServingInfo>> ApplyServing(
    options::ServerRunOptions& o, gs::Config& c) {
  UNICORV_ASSIGN_OR_RETURN(auto insecure, o.InsecureServing.ApplyTo(c));
  UNICORV_RETURN_IF_ERROR(o.SecureServing.ApplyTo(c));
  return insecure;
}

base::Result<LoopbackClients> BuildLoopbackClients(const ::unicorv::client::rest::Config& loopback) {
  LoopbackClients out;
  if (auto internal = InternalClientset::NewForConfig(loopback); internal.ok()) {
    out.internal = std::move(internal).value();
    out.internal_informers =
        ::unicorv::pkg::client::informers::informers_generated::internalversion::NewSharedInformerFactory(
            out.internal, kInformerResync);
  } else {
    const char* versions = std::getenv("CORV_API_VERSIONS");
    if (versions == nullptr || *versions == '\0') {
      return internal.status().WithContext("failed to create clientset");
    }
    base::LogError(
        "Failed to create clientset with CORV_API_VERSIONS={}. CORV_API_VERSIONS is only for testing. Things will "
        "break.",
        base::strings::Quote(versions));
  }
  // The server's own versioned clientset and the client library's are one
  // type here, made once.
  auto external = Clientset::NewForConfig(loopback);
  if (!external.ok()) return external.status().WithContext("failed to create external clientset");
  out.external = std::move(external).value();
  out.informers = std::make_shared<InformerFactory>(out.external, kInformerResync);
  return out;
}

base::Result<::unicorv::server::authorization::authorizer::AuthorizerPtr> BuildAuthorizer(
    const options::ServerRunOptions& o, std::shared_ptr<InformerFactory> informers) {
  // Registering the modes again replaces them.
  plugin::pkg::auth::authorizer::modes::Register(pkg::corvapiserver::authorizer::DefaultModeRegistry());
  return o.Authorization.ToAuthorizationConfig(std::move(informers)).New();
}

void DisableRBACBootstrapUnlessAuthorizing(const std::vector<std::string>& modes, gs::Config& c) {
  if (std::find(modes.begin(), modes.end(), pkg::corvapiserver::authorizer::kModeRBAC) == modes.end()) {
    c.DisabledPostStartHooks.insert("rbac/bootstrap-roles");
  }
}

base::Result<std::string> ReadCAOrNil(const std::string& file) {
  if (file.empty()) return std::string();
  return base::ReadFile(file);
}

base::Result<bool> CheckHoardServers(const std::vector<std::string>& servers) {
  for (const auto& url : servers) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return base::InvalidArgument("unable to parse hoard url: " + url);
    // The authority alone: no path, query or fragment, and no user
    // credentials before the host.
    std::string hostport = url.substr(scheme + 3);
    if (auto end = hostport.find_first_of("/?#"); end != std::string::npos) hostport.resize(end);
    if (auto at = hostport.rfind('@'); at != std::string::npos) hostport.erase(0, at + 1);
    auto hp = net::SplitHostPort(hostport);
    if (!hp.ok()) return hp.status().WithContext("unable to parse hoard url");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res) != 0) continue;
    bool ok = false;
    for (addrinfo* a = res; a && !ok; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (ok) return true;
  }
  return false;
}

base::Result<std::shared_ptr<gstorage::DefaultStorageFactory>> BuildStorageFactory(const options::ServerRunOptions& o) {
  auto versions = o.StorageSerialization.StorageGroupsToEncodingVersion();
  if (!versions.ok()) return versions.status().WithContext("error generating storage version map");
  auto encoding = std::make_shared<gstorage::DefaultResourceEncodingConfig>(&api::Registry());
  auto config = o.Hoard.StorageConfig;
  config.Copier = &api::Scheme();
  auto built = gstorage::NewStorageFactory(config, o.Hoard.DefaultStorageMediaType, &api::Codecs(), encoding, *versions,
                                           {{"batch", "v2alpha1", "cronjobs"}},
                                           pkg::master::DefaultAPIResourceConfigSource(), o.APIEnablement.RuntimeConfig,
                                           &api::Registry());
  if (!built.ok()) return built.status().WithContext("error in initializing storage factory");
  std::shared_ptr<gstorage::DefaultStorageFactory> f = std::move(*built);
  f->AddCohabitatingResources({{"extensions", "deployments"}, {"apps", "deployments"}});
  f->AddCohabitatingResources({{"extensions", "networkpolicies"}, {"networking.cvz.internal", "networkpolicies"}});
  for (const auto& entry : o.Hoard.HoardServersOverrides) {
    auto parts = base::strings::Split(entry, '#');
    if (parts.size() != 2) {
      base::LogError("invalid value of hoard server overrides: {}", entry);
      continue;
    }
    auto gr = base::strings::Split(parts[0], '/');
    if (gr.size() != 2) {
      base::LogError("invalid resource definition: {}", parts[0]);
      continue;
    }
    std::vector<std::string> servers;
    for (auto s : base::strings::Split(parts[1], ';')) servers.emplace_back(s);
    f->SetHoardLocation({std::string(gr[0]), std::string(gr[1])}, servers);
  }
  if (!o.Hoard.EncryptionProviderConfigFilepath.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto transformers, server::server::options::encryptionconfig::GetTransformerOverrides(
                                                    o.Hoard.EncryptionProviderConfigFilepath));
    for (const auto& [gr, t] : transformers) f->SetTransformer(gr, t);
  }
  return f;
}

base::Status Run(options::ServerRunOptions o, std::stop_token stop) {
  base::LogInfo("Version: {}", pkg::version::Get().Fields());
  InstallAllGroups();
  auto failure = std::make_shared<HookFailure>();
  std::stop_callback relay(stop, [failure] { failure->stop.request_stop(); });
  auto built = Build(o, failure);
  if (!built.ok()) return built.status();
  auto front = built->aggregator ? built->aggregator->server->GenericAPIServer : built->master->GenericAPIServer;
  auto prepared = front->PrepareRun();
  std::unique_ptr<pkg::corvapiserver::server::InsecureServer> insecure;
  if (built->insecure) {
    // Past the secure chain: the front server's director behind the
    // superuser chain, built from the core configuration.
    auto handler = pkg::corvapiserver::server::BuildInsecureHandlerChain(front->UnprotectedHandler(),
                                                                        *built->core_config);
    UNICORV_ASSIGN_OR_RETURN(insecure, pkg::corvapiserver::server::InsecureServer::NonBlockingRun(
                                           *built->insecure, std::move(handler), failure->stop.get_token(),
                                           std::chrono::seconds(std::max(0, built->core_config->WriteTimeout))));
  }
  auto st = prepared.Run(failure->stop.get_token());
  base::MutexLock l(failure->mu);
  return failure->err.ok() ? st : failure->err;
}

}  // namespace unicorv::cmd::corv_apiserver::app
