#include "server/server/genericapiserver.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/http/answer_budget.h"
#include "base/http/body.h"
#include "base/http/local_body.h"
#include "base/http/conn_share.h"
#include "base/metrics/metrics.h"
#include "base/http/peer_certs.h"
#include "base/http/pool.h"
#include "base/log.h"
#include "base/profiler/handlers.h"
#include "base/strings/quote.h"
#include "machinery/util/runtime/runtime.h"
#include "server/authentication/request/x509/x509.h"
#include "server/authentication/user/privileged.h"
#include "server/endpoints/handlers/encoded_events.h"
#include "server/endpoints/metrics/metrics.h"
#include "server/server/body_admission.h"
#include "server/server/cipher_suites.h"
#include "server/server/keepalive.h"
#include "server/server/loop_answers.h"
#include "server/server/reserved_caller.h"
#include "server/server/routes/routes.h"
#include "server/server/routes/swaggerui.h"
#include "server/storage/hoard/metrics.h"

namespace unicorv::server::server {
namespace {

namespace http = base::http;
namespace bh = base::http::bh;
using base::strings::Quote;

constexpr std::string_view kStartInformersHook = "generic-apiserver-start-informers";

// The handler threads run below the process's other threads: a burst of
// writes that keeps every core busy would otherwise starve the in-process
// informers (the event loops and the delivery pool that carry each write's
// watch events to them), which then fall behind the watch cache's ring and
// list everything again, over and over while the burst lasts. 15 weighs a
// handler thread at about a thirtieth of the others when they compete for
// a core; 5 was not enough against 64 clients on four cores, nor was 10
// once other processes' load shared those cores.
constexpr int kHandlerNice = 15;

// The handler threads are a fixed budget: a burst of requests (thousands of
// watches opened at once) waits in the queue instead of starting a thread
// each. A handler that waits on the store's work holds a
// base::WorkerPool::Blocking, one that serves a proxied backend's session
// is out of the count (base::WorkerPool::Session). The queue holds
// what the threads and queue of before held together, so a burst is
// answered 429 no sooner than it was.
//
// Whose a request is shows on its connection before any handler runs (a
// client certificate, a bearer token that authenticated before, an
// address): the queue keeps a line for each and serves them in turn, so the administrator's request waits
// behind one of each other caller's, not behind all a flood queued. A
// caller queues at most a sixteenth (1,024, then 429 for it alone), and a
// quarter is kept for the administrators and the cluster's components as
// their connections show them (ReservedCaller), which are held to the whole
// alone: ten other callers filling theirs leave them that quarter and
// 2,048 more, the last 352 of those only for a caller queuing at most 32.
constexpr size_t kHandlerThreads = 32;
constexpr size_t kHandlerQueue = 16384;
constexpr size_t kHandlerQueuePerCaller = kHandlerQueue / 16;
constexpr size_t kHandlerQueueReserved = kHandlerQueue / 4;

// The answer bytes every serving server of the process holds for clients
// that have not read them, as one gauge.
void CountHeldAnswers(std::shared_ptr<http::AnswerBudget> budget) {
  static base::Mutex mu;
  static auto* budgets = new std::vector<std::weak_ptr<http::AnswerBudget>>();
  static std::once_flag registered;
  {
    base::MutexLock l(mu);
    std::erase_if(*budgets, [](const auto& w) { return w.expired(); });
    budgets->push_back(budget);
  }
  std::call_once(registered, [] {
    base::metrics::DefaultRegistry().MustRegister(base::metrics::NewGaugeFunc(
        {.Namespace = "apiserver",
         .Name = "held_answer_bytes",
         .Help = "Bytes of answers and watch events held for clients that have not read them."},
        [] {
          base::MutexLock l(mu);
          double sum = 0;
          for (const auto& w : *budgets) {
            if (auto b = w.lock()) sum += static_cast<double>(b->held());
          }
          return sum;
        }));
  });
}

class Empty final : public DelegationTarget {
 public:
  Empty() : mapper_(endpoints::request::NewRequestContextMapper()) {}
  std::vector<healthz::CheckerPtr> HealthzChecks() const override { return {}; }
  std::vector<std::string> ListedPaths() const override { return {}; }
  std::string OpenAPISpec() const override { return {}; }
  std::map<std::string, PostStartHookEntry> PostStartHooks() const override { return {}; }
  std::shared_ptr<endpoints::request::RequestContextMapper> RequestContextMapper() const override { return mapper_; }
  http::Handler UnprotectedHandler() const override { return {}; }

 private:
  std::shared_ptr<endpoints::request::RequestContextMapper> mapper_;
};

// A delegate's listed paths as a provider of the index.
class DelegatePaths final : public routes::ListedPathProvider {
 public:
  explicit DelegatePaths(std::shared_ptr<const DelegationTarget> d) : d_(std::move(d)) {}
  std::vector<std::string> ListedPaths() const override { return d_->ListedPaths(); }

 private:
  std::shared_ptr<const DelegationTarget> d_;
};

// The server's own listed paths as a provider of the index. The index
// handlers live in the handler's own multiplexer, so holding the handler
// would keep it alive through itself: they see it only while it lives.
class OwnPaths final : public routes::ListedPathProvider {
 public:
  explicit OwnPaths(const std::shared_ptr<const APIServerHandler>& h) : h_(h) {}
  std::vector<std::string> ListedPaths() const override {
    auto h = h_.lock();
    return h ? h->ListedPaths() : std::vector<std::string>{};
  }

 private:
  std::weak_ptr<const APIServerHandler> h_;
};

void RunPostStartHook(const std::string& name, PostStartHookEntry entry, PostStartHookContext ctx,
                      const PostStartHookFailureFunc& on_failure) {
  base::Status err;
  try {
    err = entry.hook(ctx);
  } catch (...) {
    // A crashing hook ends only itself, but it did not finish its work: it
    // fails as a hook that returned an error, so /healthz never reports it done.
    (void)machinery::util::runtime::ReportPanic();
    err = base::Internal(fmt::format("panic: {}", machinery::util::runtime::Panic(std::current_exception()).Text()));
  }
  if (!err.ok()) {
    // A hook cut short by the server's own stop is no failure of the server.
    if (ctx.StopCh.stop_requested()) {
      base::LogInfo("PostStartHook {} ended with the server's stop: {}", Quote(name), err.message());
      return;
    }
    if (on_failure) {
      on_failure(name, err);
      return;
    }
    base::LogFatal("PostStartHook {} failed: {}", Quote(name), err.message());
  }
  entry.done->store(true);
}

}  // namespace

std::shared_ptr<const DelegationTarget> EmptyDelegate() {
  static const std::shared_ptr<const DelegationTarget> empty = std::make_shared<Empty>();
  return empty;
}

base::Result<std::shared_ptr<GenericAPIServer>> New(Config::Completed completed, const std::string& name,
                                                    std::shared_ptr<const DelegationTarget> delegate) {
  const auto& c = completed.config;
  if (!c->Serializer) return base::InvalidArgument("Genericapiserver.New() called with config.Serializer == nil");
  if (!c->LoopbackClientConfig) {
    return base::InvalidArgument("Genericapiserver.New() called with config.LoopbackClientConfig == nil");
  }
  if (!delegate) delegate = EmptyDelegate();
  std::shared_ptr<GenericAPIServer> s(new GenericAPIServer());
  s->name_ = name;
  s->config_ = c;
  HandlerChainBuilderFn builder = [c](http::Handler director) {
    return c->BuildHandlerChain ? c->BuildHandlerChain(std::move(director), *c) : director;
  };
  s->handler_ = std::make_shared<APIServerHandler>(name, c->RequestContextMapper, c->Serializer, builder,
                                                   delegate->UnprotectedHandler());
  s->loopback_ = c->LoopbackClientConfig;
  s->min_request_timeout_ = std::chrono::seconds(c->MinRequestTimeout);
  s->legacy_prefixes_ = c->LegacyAPIGroupPrefixes;
  s->admission_ = c->AdmissionControl;
  s->mapper_ = c->RequestContextMapper;
  s->secure_serving_ = c->SecureServing;
  s->serializer_ = c->Serializer;
  s->audit_backend_ = c->AuditBackend;
  s->disabled_hooks_ = c->DisabledPostStartHooks;
  s->delegate_ = delegate;
  s->discovery_addresses_ = c->DiscoveryAddresses;
  if (!s->discovery_addresses_) s->discovery_addresses_ = std::make_shared<endpoints::discovery::DefaultAddresses>();
  s->discovery_groups_ = std::make_shared<endpoints::discovery::RootAPIsHandler>(
      s->discovery_addresses_, endpoints::discovery::StripVersion(c->Serializer), c->RequestContextMapper);
  {
    base::MutexLock lock(s->healthz_mu_);
    s->healthz_checks_ = c->HealthzChecks;
  }
  {
    base::MutexLock lock(s->hook_mu_);
    for (auto& [hook_name, entry] : delegate->PostStartHooks()) s->hooks_[hook_name] = entry;
  }
  if (c->StartSharedInformers && !s->IsHookRegistered(std::string(kStartInformersHook))) {
    auto start = c->StartSharedInformers;
    auto st = s->AddPostStartHook(std::string(kStartInformersHook), [start](const PostStartHookContext& ctx) {
      start(ctx.StopCh);
      return base::OkStatus();
    });
    if (!st.ok()) return st;
  }
  {
    std::set<std::string> own;
    for (const auto& check : c->HealthzChecks) own.insert(check->Name());
    base::MutexLock lock(s->healthz_mu_);
    for (auto& check : delegate->HealthzChecks()) {
      if (!own.contains(check->Name())) s->healthz_checks_.push_back(std::move(check));
    }
  }
  s->listed_path_provider_ = std::make_shared<routes::ListedPathProviders>(
      std::vector<std::shared_ptr<const routes::ListedPathProvider>>{
          std::make_shared<OwnPaths>(s->handler_), std::make_shared<DelegatePaths>(delegate)});

  s->InstallAPI(*c);
  if (!delegate->UnprotectedHandler() && c->EnableIndex) {
    s->handler_->NonRESTMux().NotFoundHandler(routes::IndexLister(404, s->listed_path_provider_));
  }
  return s;
}

void GenericAPIServer::InstallAPI(const Config& c) {
  auto& mux = handler_->NonRESTMux();
  if (c.EnableIndex) routes::InstallIndex(listed_path_provider_, mux);
  if (c.SwaggerConfig && c.EnableSwaggerUI) routes::InstallSwaggerUI(mux);
  if (c.EnableProfiling) {
    routes::InstallProfiling(mux, c.RequestContextMapper);
    if (c.EnableContentionProfiling) base::profiler::SetBlockProfileRate(1);
  }
  if (c.EnableMetrics) {
    if (c.EnableProfiling) {
      routes::InstallMetricsWithReset(mux, [] {
        endpoints::metrics::Reset();
        storage::hoard::metrics::Reset();
      });
    } else {
      routes::InstallDefaultMetrics(mux);
    }
  }
  routes::InstallVersion(c.Version, handler_->RESTContainer());
  if (c.EnableDiscovery) handler_->RESTContainer().Add(discovery_groups_->WebService());
}

GenericAPIServer::~GenericAPIServer() {
  stop_relay_.reset();
  if (local_port_) base::http::LocalBodies::StopServingAt(local_port_);
  // Waits for the accepts' end too, which closes the listener.
  if (http_server_) (void)http_server_->Stop();
  http_server_.reset();
}

std::vector<healthz::CheckerPtr> GenericAPIServer::HealthzChecks() const {
  base::MutexLock lock(healthz_mu_);
  return healthz_checks_;
}

std::vector<std::string> GenericAPIServer::ListedPaths() const { return listed_path_provider_->ListedPaths(); }

std::map<std::string, PostStartHookEntry> GenericAPIServer::PostStartHooks() const {
  base::MutexLock lock(hook_mu_);
  return hooks_;
}

bool GenericAPIServer::IsHookRegistered(const std::string& name) const {
  base::MutexLock lock(hook_mu_);
  return hooks_.contains(name);
}

base::Status GenericAPIServer::AddPostStartHook(const std::string& name, PostStartHookFunc hook) {
  if (name.empty()) return base::InvalidArgument("missing name");
  if (!hook) return base::OkStatus();
  if (disabled_hooks_.contains(name)) return base::OkStatus();
  base::MutexLock lock(hook_mu_);
  if (hooks_called_) {
    return base::FailedPrecondition(
        fmt::format("unable to add {} because PostStartHooks have already been called", Quote(name)));
  }
  if (hooks_.contains(name)) {
    return base::AlreadyExists(fmt::format("unable to add {} because it is already registered", Quote(name)));
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto check = healthz::NamedCheck("poststarthook/" + name, [done](const http::ServerRequest&) {
    static const base::Status not_finished = base::Unavailable("not finished");
    return done->load() ? base::OkStatus() : not_finished;
  });
  // Once /healthz is installed the hook runs without a check.
  (void)AddHealthzChecks({check});
  hooks_[name] = {std::move(hook), done};
  return base::OkStatus();
}

void GenericAPIServer::RunPostStartHooks(std::stop_token stop) {
  base::MutexLock lock(hook_mu_);
  hooks_called_ = true;
  for (const auto& [name, entry] : hooks_) {
    PostStartHookContext ctx{loopback_, stop};
    hook_threads_.emplace_back([name = name, entry = entry, ctx, on_failure = config_->OnPostStartHookFailure] {
      RunPostStartHook(name, entry, ctx, on_failure);
    });
    // A hook may never return; the server does not wait for it.
    hook_threads_.back().detach();
  }
}

base::Status GenericAPIServer::AddHealthzChecks(std::vector<healthz::CheckerPtr> checks) {
  base::MutexLock lock(healthz_mu_);
  if (healthz_created_) return base::FailedPrecondition("unable to add because the healthz endpoint has already been created");
  for (auto& c : checks) healthz_checks_.push_back(std::move(c));
  return base::OkStatus();
}

void GenericAPIServer::InstallHealthz() {
  base::MutexLock lock(healthz_mu_);
  healthz_created_ = true;
  healthz::InstallHandler(handler_->NonRESTMux(), healthz_checks_);
}

std::string GenericAPIServer::OpenAPISpec() const { return openapi_service_ ? openapi_service_->GetSpec() : ""; }

void GenericAPIServer::PrepareOpenAPIService() {
  if (!config_->OpenAPIDocument || openapi_service_) return;
  auto doc = config_->OpenAPIDocument(handler_->RESTContainer());
  base::Result<std::shared_ptr<openapi::OpenAPIService>> service =
      doc.ok() ? openapi::OpenAPIService::Register(*doc, "/swagger.json", handler_->NonRESTMux())
               : base::Result<std::shared_ptr<openapi::OpenAPIService>>(doc.status());
  if (!service.ok()) base::LogFatal("Failed to register open api spec for root: {}", service.status().message());
  openapi_service_ = *service;
}

PreparedGenericAPIServer GenericAPIServer::PrepareRun() {
  if (config_->SwaggerConfig && !swagger_installed_) {
    routes::InstallSwagger(*config_->SwaggerConfig, handler_->RESTContainer());
    swagger_installed_ = true;
  }
  PrepareOpenAPIService();
  InstallHealthz();
  return PreparedGenericAPIServer(shared_from_this());
}

base::Status GenericAPIServer::NonBlockingRun(std::stop_token stop) {
  if (secure_serving_) {
    const auto& ss = *secure_serving_;
    if (ss.BindAddress.empty()) return base::InvalidArgument("address cannot be empty");
    if (!ss.BindNetwork.empty() && ss.BindNetwork != "tcp" && ss.BindNetwork != "tcp4" && ss.BindNetwork != "tcp6") {
      return base::InvalidArgument(fmt::format("invalid listen address: {}", Quote(ss.BindAddress)));
    }
    http::ServerOptions o;
    o.max_header_bytes = 1 << 20;
    o.read_header_timeout = kReadHeaderTimeout;
    o.read_timeout = kReadTimeout;
    o.idle_timeout = kIdleTimeout;
    o.write_timeout = std::chrono::seconds(std::max(0, config_->WriteTimeout));
    // Half the process's descriptors, shared out by address: a few clients
    // that hold connections open leave the rest for everyone else.
    if (size_t fds = http::DescriptorLimit(); fds != SIZE_MAX) o.max_conns_by_address = fds / 2;
    const size_t held_total = static_cast<size_t>(std::max(0, config_->MaxHeldAnswerMB)) << 20;
    auto answers = http::NewAnswerBudget(held_total,
                                           static_cast<size_t>(std::max(0, config_->MaxHeldAnswerMBPerUser)) << 20,
                                           held_total / 4);
    CountHeldAnswers(answers);
    endpoints::handlers::CountEncodedEventsIn(answers);
    // Serving securely means TLS: without a certificate nothing listens.
    if (ss.Cert.Empty() && ss.SNICerts.empty()) {
      return base::FailedPrecondition("no serving certificate for " + ss.BindAddress);
    }
    {
      http::TlsFiles tls;
      tls.cert_file = ss.Cert.CertFile;
      tls.key_file = ss.Cert.KeyFile;
      tls.cert_pem = ss.Cert.CertPEM;
      tls.key_pem = ss.Cert.KeyPEM;
      if (!ss.ClientCA.empty()) {
        tls.trusted_ca_pem = ss.ClientCA;
        tls.request_client_cert = true;
      }
      o.tls = std::move(tls);
    }
    for (const auto& sni : ss.SNICerts) {
      o.sni_certs.push_back({.cert_file = sni.Pair.CertFile,
                             .key_file = sni.Pair.KeyFile,
                             .cert_pem = sni.Pair.CertPEM,
                             .key_pem = sni.Pair.KeyPEM,
                             .names = sni.Names});
    }
    o.min_tls_version = ss.MinTLSVersion;
    auto ciphers = OpenSSLCipherList(ss.CipherSuites);
    if (!ciphers.ok()) return ciphers.status();
    o.cipher_list = std::move(*ciphers);
    o.http2 = true;
    auto handler = handler_;
    http::HandlerPool pool;
    pool.bound.name = "api-handler";
    pool.bound.max_threads = kHandlerThreads;
    pool.bound.max_queue = kHandlerQueue;
    pool.max_queue_per_key = kHandlerQueuePerCaller;
    pool.queue_reserve = kHandlerQueueReserved;
    pool.reserved = [loopback_auth = loopback_ && !loopback_->BearerToken.empty()
                                         ? "Bearer " + loopback_->BearerToken
                                         : std::string()](const http::ConnInfo& conn, const bh::fields& head) {
      return ReservedCaller(conn, head, loopback_auth);
    };
    pool.known_tokens = config_->KnownTokens;
    pool.bound.nice = kHandlerNice;
    if (ss.AnswerOnLoop) pool.on_loop = AnswersOnLoop;
    // A body still coming is read on its connection's loop, once the
    // filters before it would let the request through, and the handler gets
    // the whole request (the director's read finds it there); a GET that
    // needs no wait is answered on its connection's loop where the server's
    // checks allow it.
    auto server = http::Server::New(
        http::WithAnswerBudget(
            http::WithHandlerPool(
                http::WithBodyPolicy(
                    [handler](http::ServerRequest& r, http::ResponseWriter& w) { handler->ServeHTTP(r, w); },
                    {.defer = true,
                     .max_bytes_in_flight = kBodyBytesInFlight,
                     .max_bytes_per_owner = kBodyBytesPerUser,
                     .reserved_bytes = kBodyBytesReserved,
                     .admit = BodyAdmission(*config_),
                     .max_bodies = kBodiesInFlight,
                     .max_bodies_per_owner = kBodiesInFlightPerUser,
                     .reserved_bodies = kBodiesReserved}),
                std::move(pool)),
            std::move(answers)),
        std::move(o));
    if (!server.ok()) return server.status();
    auto fd = http::Listen(ss.BindAddress);
    if (!fd.ok()) {
      return base::Unavailable(fmt::format("failed to listen on {}: {}", ss.BindAddress, fd.status().message()));
    }
    if (auto st = KeepAliveAccepted(*fd, kServingKeepAlivePeriod); !st.ok()) {
      ::close(*fd);
      return base::Unavailable(fmt::format("failed to listen on {}: {}", ss.BindAddress, st.message()));
    }
    std::string bound = http::LocalAddress(*fd);
    auto colon = bound.rfind(':');
    int port = colon == std::string::npos ? 0 : std::atoi(bound.c_str() + colon + 1);
    base::LogInfo("Serving securely on {}", ss.BindAddress);
    http_server_ = std::move(*server);
    effective_secure_port_ = port;
    auto* srv = http_server_.get();
    int lfd = *fd;
    // Accepted on the server's event loops: no thread waits for the end.
    auto ended = [srv, lfd, bound, stop](base::Status st) {
      // Closed as soon as nothing accepts: a connection left queued on an
      // open listener would wait for a handshake that never comes (the
      // server's own controllers dial it while the server stops).
      ::close(lfd);
      std::string msg = fmt::format("Stopped listening on {}", bound);
      if (stop.stop_requested() || srv->StopToken().stop_requested()) {
        base::LogInfo("{}", msg);
      } else {
        base::LogFatal("{} due to error: {}", msg, st.ok() ? "serving ended" : st.message());
      }
    };
    if (auto st = srv->StartServing(lfd, std::move(ended)); !st.ok()) {
      ::close(lfd);
      return base::Unavailable(fmt::format("failed to listen on {}: {}", ss.BindAddress, st.message()));
    }
    // The process's own clients get their watches' events in memory here.
    base::http::LocalBodies::ServeAt(port);
    local_port_ = port;
    // Runs on the thread that stops `stop`; the server's stop request only
    // wakes what must end.
    stop_relay_.emplace(stop, StopRelay{srv});
  }
  if (audit_backend_) {
    if (auto st = audit_backend_->Run(stop); !st.ok()) {
      return base::Internal(fmt::format("failed to run the audit backend: {}", st.message()));
    }
  }
  RunPostStartHooks(stop);
  if (auto st = NotifyServiceManager(); !st.ok()) {
    base::LogError("Unable to send systemd daemon successful start message: {}\n", st.message());
  }
  return base::OkStatus();
}

base::Status PreparedGenericAPIServer::Run(std::stop_token stop) {
  if (auto st = NonBlockingRun(stop); !st.ok()) return st;
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock lock(mu);
  cv.Wait(lock, stop, [&]() REQUIRES(mu) { return false; });
  return base::OkStatus();
}

base::Status NotifyServiceManager() {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return base::OkStatus();
  std::string path = env;
  ::unsetenv("NOTIFY_SOCKET");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return base::InvalidArgument("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoStatus(errno, "socket");
  constexpr std::string_view kReady = "READY=1\n";
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  ssize_t n = ::sendto(fd, kReady.data(), kReady.size(), 0, reinterpret_cast<sockaddr*>(&addr), len);
  int err = errno;
  ::close(fd);
  if (n < 0) return base::ErrnoStatus(err, "send to " + path);
  return base::OkStatus();
}

}  // namespace unicorv::server::server
