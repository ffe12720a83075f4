/*
 * Builds and tears down a client that runs the store's API members over one shared set of
 * channels. New constructs the object and Init does the work in order: check the endpoints, build
 * the call decorator, open the connections, fetch a token, then create the retry policies and the
 * API members that take copies of them. DialChannel is the one place a channel is made, so its
 * refusal to carry credentials in clear covers Dial and token fetches too. The context made in the
 * constructor ties the parts together: cancelling it in Close stops the decorator from passing
 * calls and wakes the sync thread.
 */
#include "hoard/clientv3/client.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <limits>
#include <random>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "hoard/clientv3/logger.h"
#include "hoard/clientv3/metrics.h"

namespace unicorv::hoard::clientv3 {

ParsedEndpoint ParseEndpoint(const std::string& endpoint) {
  ParsedEndpoint p;
  auto sep = endpoint.find("://");
  if (sep == std::string::npos || sep == 0) {
    p.protocol = "tcp";
    p.host = endpoint;
    return p;
  }
  p.scheme = endpoint.substr(0, sep);
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), ::tolower);
  p.host = GetHost(endpoint);
  if (p.scheme == "http" || p.scheme == "https") {
    p.protocol = "tcp";
  } else if (p.scheme == "unix") {
    p.protocol = "unix";
  }
  return p;
}

bool IsLoopbackHost(const std::string& hostport) {
  std::string host = hostport;
  // Brackets mark an IPv6 address with a port, so "[::1]:3" becomes "::1". Without brackets,
  // exactly one colon means a port; a bare "::1" has two and stays whole.
  if (!host.empty() && host[0] == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

std::shared_ptr<grpc::ChannelCredentials> TlsCreds(const std::optional<TLSConfig>& tls) {
  grpc::SslCredentialsOptions o;
  if (tls) {
    o.pem_root_certs = tls->ca_pem;
    o.pem_cert_chain = tls->cert_pem;
    o.pem_private_key = tls->key_pem;
  }
  return grpc::SslCredentials(o);
}

// The transport security an endpoint is dialled with; null means plain.
std::shared_ptr<grpc::ChannelCredentials> CredsFor(const ParsedEndpoint& p,
                                                   const std::optional<TLSConfig>& tls) {
  // With no scheme to decide, the presence of a TLS configuration does. "http" falls through to
  // null below even when a configuration is given.
  if (p.scheme.empty() || p.scheme == "unix") return tls ? TlsCreds(tls) : nullptr;
  if (p.scheme == "https") return TlsCreds(tls);
  return nullptr;
}

std::string Target(const ParsedEndpoint& p) {
  if (p.protocol == "unix") return "unix:" + p.host;
  return p.host;
}

}  // namespace

// endpoints_ is declared before cfg_, so the list is moved out first and cfg_.Endpoints must not
// be read afterwards. A user name without a password, or the reverse, is dropped and the client
// runs without authentication.
Client::Client(Config cfg) : endpoints_(std::move(cfg.Endpoints)), cfg_(std::move(cfg)) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  backoff_ = std::make_shared<Backoff>(std::chrono::milliseconds(25), std::chrono::seconds(2),
                                       std::random_device{}());
  authenticate_ = !cfg_.Username.empty() && !cfg_.Password.empty();
  if (!authenticate_) {
    cfg_.Username.clear();
    cfg_.Password.clear();
  }
}

base::Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  if (cfg.Endpoints.empty()) return ErrNoEndpoints();
  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  // When Init fails, the half-built client is destroyed here and its destructor runs Close, which
  // is why Close tests its members for null.
  UNICORV_RETURN_IF_ERROR(c->Init());
  return c;
}

base::Result<std::shared_ptr<grpc::Channel>> Client::DialChannel(
    const std::string& endpoint, const std::string& target, bool counted) const {
  ParsedEndpoint p = ParseEndpoint(endpoint);
  if (p.protocol.empty()) {
    return base::InvalidArgument("unknown scheme for " + base::strings::Quote(endpoint));
  }
  auto creds = CredsFor(p, cfg_.TLS);
  // Init checks only the first list; this repeats the test for an endpoint that came in later
  // through SetEndpoints.
  if (authenticate_ && !creds && !(p.protocol == "unix" || IsLoopbackHost(p.host))) {
    return base::InvalidArgument("hoardclient: refusing to send credentials in clear to " +
                                 base::strings::Quote(endpoint));
  }
  grpc::ChannelArguments args;
  // The server limits requests, not answers: a range or a watch batch over
  // the channel's default 4 MiB (a list of many objects) must still arrive.
  args.SetMaxReceiveMessageSize(std::numeric_limits<int>::max());
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  if (counted) interceptors.push_back(NewMetricsInterceptorFactory());
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      target.empty() ? Target(p) : target, creds ? creds : grpc::InsecureChannelCredentials(), args,
      std::move(interceptors));
}

base::Result<std::shared_ptr<grpc::Channel>> Client::Dial(const std::string& endpoint) const {
  // Reached as the endpoint the list holds under that host (a later one
  // wins), never a host off the list: the calls over it carry the token.
  const std::string host = GetHost(endpoint);
  const std::string* listed = nullptr;
  // A copy of the list, held until the return because listed points into it.
  const std::vector<std::string> eps = Endpoints();
  for (const auto& ep : eps) {
    if (GetHost(ep) == host) listed = &ep;
  }
  if (listed == nullptr) {
    return base::InvalidArgument("hoardclient: " + base::strings::Quote(endpoint) + " is not an endpoint of the client");
  }
  return DialChannel(*listed);
}

base::Status Client::Init() {
  if (authenticate_) {
    // Every endpoint must be safe for the token before any is used.
    for (const auto& ep : Endpoints()) {
      ParsedEndpoint p = ParseEndpoint(ep);
      // An endpoint with an unknown scheme is passed over here, so that DialChannel reports it as
      // such and not as a clear-text refusal.
      if (!CredsFor(p, cfg_.TLS) && !p.protocol.empty() && p.protocol != "unix" &&
          !IsLoopbackHost(p.host)) {
        return base::InvalidArgument(
            "hoardclient: refusing to send credentials in clear to " + base::strings::Quote(ep));
      }
    }
  }
  // A closed client's calls go nowhere.
  decorate_ = [client = ctx_, mu = token_mu_, token = authenticate_ ? token_ : nullptr](grpc::ClientContext& c) {
    if (client.Done()) return false;
    // The token pointer is null for a client without authentication. Otherwise the string is
    // shared with GetToken, which replaces it in place, so the next call picks up a refreshed
    // token; the reader lock keeps that write out while it is copied into the metadata.
    if (!token) return true;
    base::ReaderLock lock(*mu);
    if (!token->empty()) c.AddMetadata("token", *token);
    return true;
  };
  UNICORV_ASSIGN_OR_RETURN(
      conns_, EndpointConns::New(Endpoints(), [this](const std::string& ep, const std::string& target) {
        return DialChannel(ep, target);
      }));
  if (authenticate_) {
    // The first token fetch waits for the store; a dial timeout bounds it.
    Context ctx;
    std::function<void()> stop = [] {};
    if (cfg_.DialTimeout.count() > 0) std::tie(ctx, stop) = Context::WithTimeout(ctx, cfg_.DialTimeout);
    base::Status s = GetToken(ctx);
    stop();
    if (!s.ok()) return s.code() == base::Code::kDeadlineExceeded ? ErrDialTimeout() : s;
  }

  // Set up after conns_, since WaitReady goes through its balancer.
  retry_ = NewRetryPolicy(
      ctx_, [this](const Context& ctx, std::chrono::milliseconds d) { WaitReady(ctx, d); },
      backoff_);
  retry_auth_ = NewAuthRetryPolicy([this](const Context& ctx) { return GetToken(ctx); },
                                   backoff_);

  // This wait has its own full timeout after the token fetch, so with authentication New may take
  // about twice DialTimeout.
  if (cfg_.DialTimeout.count() > 0) {
    conns_->balancer().WaitUp(ctx_, cfg_.DialTimeout);
    if (!conns_->balancer().AnyUp()) {
      cancel_();
      conns_.reset();
      return ErrDialTimeout();
    }
  }

  cluster_ = std::make_unique<Cluster>(conns_->Ref(&Conn::cluster), retry_, decorate_, backoff_);
  // Only a client without a token may take the in-process route; SetEndpoints keeps to the same
  // rule.
  if (!authenticate_) local_->Set(FindLocalKV(Endpoints()));
  kv_ = std::make_unique<KV>(KVRemote{conns_->Ref(&Conn::kv), retry_, retry_auth_, decorate_, backoff_, local_});
  // The last argument is one second more than the dial timeout, or five seconds when none is set:
  // 3 s gives 4 s.
  lease_ = std::make_unique<Lease>(
      LeaseRemote{conns_->Ref(&Conn::lease), retry_, retry_auth_, decorate_, backoff_, local_},
      cfg_.DialTimeout.count() > 0 ? cfg_.DialTimeout + std::chrono::seconds(1)
                                   : std::chrono::milliseconds(std::chrono::seconds(5)));
  watcher_ = std::make_unique<Watcher>(conns_->Ref(&Conn::watch), decorate_, backoff_, local_);
  auth_ = std::make_unique<Auth>(conns_->Ref(&Conn::auth), decorate_);
  maintenance_ = std::make_unique<Maintenance>(
      conns_->Ref(&Conn::maintenance), [this](const std::string& ep) { return Dial(ep); },
      decorate_, backoff_);
  // Started last, because AutoSync uses cluster_ and conns_ from its own thread.
  if (cfg_.AutoSyncInterval.count() > 0) sync_thread_ = std::jthread([this] { AutoSync(); });
  return base::OkStatus();
}

Client::~Client() { (void)Close(); }

base::Status Client::Close() {
  {
    base::MutexLock lock(close_mu_);
    if (closed_) return ErrConnClosing();
    closed_ = true;
  }
  // The order matters. The local route goes first, then the cancel makes the decorator refuse
  // calls and ends AutoSync's wait; joining before the cancel could block for a whole interval or
  // more. The thread is joined before the connections it uses are stopped.
  local_->Set(nullptr);
  cancel_();
  if (sync_thread_.joinable()) sync_thread_.join();
  if (watcher_) (void)watcher_->Close();
  if (lease_) lease_->Close();
  if (conns_) (void)conns_->Stop();
  return base::OkStatus();
}

std::vector<std::string> Client::Endpoints() const {
  base::MutexLock lock(eps_mu_);
  return endpoints_;
}

base::Status Client::SetEndpoints(std::vector<std::string> eps) {
  base::MutexLock lock(eps_mu_);
  // A failure returns before local_ and endpoints_ are touched, so the old list stays in force.
  // The lock is held throughout, so two callers cannot leave the list and the connections out of
  // step.
  UNICORV_RETURN_IF_ERROR(conns_->Set(eps));
  if (!authenticate_) local_->Set(FindLocalKV(eps));
  endpoints_ = std::move(eps);
  return base::OkStatus();
}

base::Status Client::Sync(const Context& ctx) {
  UNICORV_ASSIGN_OR_RETURN(pb::MemberListResponse list, cluster_->MemberList(ctx));
  std::vector<std::string> eps;
  for (const auto& m : list.members()) {
    // Members are flattened in order: one with URLs a and b and one with c give a, b, c. A member
    // may add none.
    for (const auto& u : m.clienturls()) eps.push_back(u);
  }
  return SetEndpoints(std::move(eps));
}

void Client::AutoSync() {
  // WaitFor returns true once the context has ended, which is how Close stops the loop; false
  // means the interval passed and a sync is due.
  while (!ctx_.WaitFor(cfg_.AutoSyncInterval)) {
    auto [ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::seconds(5));
    base::Status err = Sync(ctx);
    cancel();
    // An error equal to the client context's own only means that the client was closed during the
    // sync, so it is not logged.
    if (!err.ok() && !(err == ctx_.Err())) {
      GetLogger().Println("Auto sync endpoints failed:", err.message());
    }
  }
}

void Client::WaitReady(const Context& ctx, std::chrono::milliseconds max_wait) const {
  conns_->balancer().WaitUp(ctx, max_wait);
}

// Asks the endpoints in list order and stops at the first that grants a token. Any failure, a
// refused password included, moves on to the next, and the caller sees the error of the last one
// tried. Also run by retry_auth_ to renew a token.
base::Status Client::GetToken(const Context& ctx) {
  base::Status last;
  for (const auto& ep : Endpoints()) {
    // The token's own connections are not counted among the client's calls.
    auto conn = DialChannel(ep, "", false);
    if (!conn.ok()) {
      last = conn.status();
      continue;
    }
    // No decorator is passed, so this call does not carry the token it is about to replace.
    Auth a(pb::Auth::NewStub(*conn), nullptr);
    auto resp = a.Authenticate(ctx, cfg_.Username, cfg_.Password);
    if (!resp.ok()) {
      last = resp.status();
      continue;
    }
    // Locked only once the answer is in, so other calls are not held up during the fetch.
    base::WriterLock lock(*token_mu_);
    *token_ = resp->token();
    return base::OkStatus();
  }
  return last;
}

}  // namespace unicorv::hoard::clientv3
