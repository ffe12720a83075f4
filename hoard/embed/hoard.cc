#include "hoard/embed/hoard.h"

#include "hoard/embed/discover.h"
#include "hoard/embed/grpc_handover.h"
#include "hoard/embed/grpc_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/answer_budget.h"
#include "base/http/body.h"
#include "base/http/conn_share.h"
#include "base/http/detach.h"
#include "base/http/pool.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/profiler/handlers.h"
#include "base/profiler/threads.h"
#include "base/tls/pem.h"
#include "hoard/embed/selfcert.h"
#include "hoard/pkg/transport/transport.h"
#include "hoard/embed/sniff.h"
#include "hoard/hoardserver/api/gateway/gateway.h"
#include "hoard/hoardserver/api/v2http/http.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "hoard/rafthttp/handlers.h"
#include "hoard/rafthttp/transport.h"
#include "hoard/wal/wal.h"

namespace unicorv::hoard::embed {

namespace http = base::http;
namespace gateway = hoardserver::api::gateway;
namespace v3rpc = hoardserver::api::v3rpc;
namespace rpctypes = hoardserver::api::v3rpc::rpctypes;

namespace {

constexpr int kSniffLimitMs = 5000;
// How long an HTTP/2 connection in the clear is watched for its first request.
constexpr int kFirstRequestLimitMs = 1000;
// Descriptors kept out of the client listeners' reach for the store's own use.
constexpr rlim_t kReservedFDs = 150;
// The largest request message the client port takes.
constexpr size_t kMaxReceive = 2 * 1024 * 1024;

std::string HostPort(const URL& u) {
  if (u.scheme == "unix" || u.scheme == "unixs") return u.host;
  if (u.host.find(':') != std::string::npos) return "[" + u.host + "]:" + u.port;
  return u.host + ":" + u.port;
}

bool IsTLSScheme(const std::string& scheme) { return scheme == "https" || scheme == "unixs"; }

// Whether the member already has a log: it then restarts as the member and
// cluster the log records.
bool IsMemberInitialized(const hoardserver::ServerConfig& sc) { return wal::Exist(sc.WALDir()); }
bool IsUnixScheme(const std::string& scheme) { return scheme == "unix" || scheme == "unixs"; }

std::string BoundAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char name[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, name, sizeof(name));
    return fmt::format("{}:{}", name, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, name, sizeof(name));
  return fmt::format("[{}]:{}", name, ntohs(in6->sin6_port));
}

base::Result<int> ListenTCP(const std::string& host, const std::string& port, std::string* bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Unavailable(fmt::format("listen tcp {}:{}: {}", host, port, gai_strerror(rc)));
  }
  base::Status last = base::Unavailable("listen tcp " + host + ":" + port + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 1024) == 0) {
      freeaddrinfo(res);
      *bound = BoundAddr(fd);
      return fd;
    }
    last = base::ErrnoStatus(errno, "listen tcp " + host + ":" + port);
    close(fd);
  }
  freeaddrinfo(res);
  return last;
}

base::Result<int> Listen(const URL& u, std::string* bound) {
  if (IsUnixScheme(u.scheme)) {
    *bound = u.host;
    return pkg::transport::NewUnixListener(u.host);
  }
  return ListenTCP(u.host, u.port, bound);
}

// Closes a listener; a unix socket's file goes with it, so that nothing of
// the listener is left behind.
void CloseListener(int fd, bool unix_socket, const std::string& path) {
  if (!unix_socket) {
    close(fd);
    return;
  }
  if (base::Status st = pkg::transport::CloseUnixListener(fd, path); !st.ok()) {
    base::LogWarning("closing the listener on {}: {}", path, st.message());
    close(fd);
  }
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::ErrnoStatus(errno, "open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A plain-text answer of the profiling endpoint.
void SendText(http::ServerRequest& r, http::ResponseWriter& w, std::string body) {
  http::Response res{http::bh::status::ok, r.msg.version()};
  res.set(http::bh::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  (void)w.Send(std::move(res));  // a send failure means the peer is gone
}

// The profiling endpoint beside the embedding's own handlers, none of which
// it replaces. This runtime keeps no heap or thread-creation profile: those
// two names answer the index's 404.
void RegisterProfiling(std::map<std::string, http::Handler>& handlers) {
  base::profiler::Handlers h = base::profiler::MakeHandlers();
  // The program's arguments, each ended by a NUL byte.
  const http::Handler cmdline = [](http::ServerRequest& r, http::ResponseWriter& w) {
    SendText(r, w, ReadFile("/proc/self/cmdline").value_or(""));
  };
  // The stacks of every running thread.
  const http::Handler threads = [](http::ServerRequest& r, http::ResponseWriter& w) {
    SendText(r, w, base::profiler::FormatThreads(base::profiler::ThreadStates()));
  };
  const std::pair<const char*, const http::Handler*> paths[] = {
      {"/debug/pprof", &h.index},           {"/debug/pprof/", &h.index},   {"/debug/pprof/profile", &h.profile},
      {"/debug/pprof/symbol", &h.symbol},   {"/debug/pprof/cmdline", &cmdline}, {"/debug/pprof/trace", &h.trace},
      {"/debug/pprof/goroutine", &threads}, {"/debug/pprof/block", &h.index}};
  for (const auto& [path, handler] : paths) {
    if (!handlers.emplace(path, *handler).second) base::LogWarning("path {} already registered by user handler", path);
  }
}

// The gateway's credentials towards its own TLS listener: the server's own
// certificate as client certificate, and no check of the server's, since
// it dials its own address.
base::Result<std::shared_ptr<grpc::ChannelCredentials>> GatewayTLSCreds(const TLSInfo& t) {
  grpc::experimental::IdentityKeyCertPair pair;
  UNICORV_ASSIGN_OR_RETURN(pair.private_key, ReadFile(t.KeyFile));
  UNICORV_ASSIGN_OR_RETURN(pair.certificate_chain, ReadFile(t.CertFile));
  grpc::experimental::TlsChannelCredentialsOptions o;
  o.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      std::vector<grpc::experimental::IdentityKeyCertPair>{pair}));
  o.watch_identity_key_cert_pairs();
  o.set_verify_server_certs(false);
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  o.set_check_call_host(false);
  return grpc::experimental::TlsCredentials(o);
}

// Adds the cross-origin headers to whatever the wrapped handler answers,
// streams included, and answers preflight requests itself.
http::Handler WithCORS(http::Handler inner, std::shared_ptr<const pkg::cors::CORSInfo> info) {
  // Forwards Detach, so a watch's answer can leave its handler thread.
  class HeaderWriter final : public http::ResponseWriter, public http::DetachForwarder {
   public:
    http::Detachable* AsDetachable() override { return this; }
    HeaderWriter(http::ResponseWriter& w, const http::bh::fields& extra) : DetachForwarder(w), w_(w), extra_(extra) {}
    base::Status Send(http::Response res) override {
      for (const auto& f : extra_) res.set(f.name_string(), f.value());
      return w_.Send(std::move(res));
    }
    base::Status StartStream(int status, http::bh::fields headers) override {
      for (const auto& f : extra_) headers.set(f.name_string(), f.value());
      return w_.StartStream(status, std::move(headers));
    }
    base::Status WriteChunk(std::string_view data) override { return w_.WriteChunk(data); }
    bool Started() const override { return w_.Started(); }
    // An answer made later would leave without the headers: answered here.
    std::shared_ptr<http::LaterAnswer> AnswerLater() override { return nullptr; }

   private:
    http::ResponseWriter& w_;
    const http::bh::fields& extra_;
  };
  return [inner = std::move(inner), cors = pkg::cors::CORSHandler(
                                        [](const pkg::cors::HttpRequest&, pkg::cors::HttpResponse& res) {
                                          res.set("X-Unicorv-Pass", "1");
                                        },
                                        std::move(info))](http::ServerRequest& r, http::ResponseWriter& w) {
    pkg::cors::HttpResponse headers;
    cors.ServeHTTP(r.msg, headers);
    if (headers.find("X-Unicorv-Pass") == headers.end()) {
      // A preflight request, answered by the cross-origin handler.
      (void)w.Send(std::move(headers));
      return;
    }
    headers.erase("X-Unicorv-Pass");
    http::bh::fields extra;
    for (const auto& f : headers) extra.set(f.name_string(), f.value());
    HeaderWriter hw(w, extra);
    inner(r, hw);
  };
}

// The routes of a client listener: the embedding's handlers first, then the
// JSON gateway under "/v3alpha/" and `handler` (none: no route) under "/";
// a user handler on either path keeps it.
std::unique_ptr<http::Mux> CreateMux(const std::map<std::string, http::Handler>& user_handlers, gateway::Gateway& gw,
                                     http::Handler handler) {
  auto mux = std::make_unique<http::Mux>();
  for (const auto& [path, uh] : user_handlers) mux->Handle(path, uh);
  if (!user_handlers.count("/v3alpha/")) mux->Handle("/v3alpha/", gw.AsHandler());
  if (handler && !user_handlers.count("/")) mux->Handle("/", std::move(handler));
  return mux;
}

}  // namespace

struct Hoard::Peer {
  std::string url;
  std::string addr;  // bound address; a unix socket's file name
  bool unix_socket = false;
  int fd = -1;
  bool tls = false;
  std::unique_ptr<http::Server> http;
};

struct Hoard::ServeCtx {
  std::string host;  // the URLs' host part: host:port or the socket name
  std::string addr;  // bound address
  bool unix_socket = false;
  int fd = -1;
  bool secure = false;
  bool insecure = false;
  std::map<std::string, http::Handler> user_handlers;
  std::unique_ptr<gateway::Gateway> gw_plain, gw_tls;
  std::unique_ptr<http::Mux> mux_plain, mux_tls;
  std::unique_ptr<http::Server> http_plain, http_tls;
  std::unique_ptr<GRPCHandover> handover;  // the TLS connections that open with a gRPC call
  std::unique_ptr<pkg::transport::LimitListener> limit;
  std::atomic<unsigned> in_progress{0};  // connections holding a thread of ours
  std::jthread thread;
};

// The threads that look at a fresh connection and, for gRPC over TLS, carry
// its bytes; Close stops and waits for them.
class Hoard::Conns {
 public:
  bool Spawn(std::function<void(std::stop_token)> f) {
    base::MutexLock l(mu_);
    if (stop_.stop_requested()) return false;
    ReapLocked();
    auto it = threads_.emplace(threads_.end());
    // The thread reports its end under mu_, which this assignment holds, so
    // it is always reported after its handle is in place.
    *it = std::jthread([this, it, f = std::move(f)]() mutable {
      f(stop_.get_token());
      f = nullptr;  // what the work holds goes before its end is reported
      base::MutexLock l(mu_);
      ended_.push_back(it);
      cv_.NotifyAll();
    });
    return true;
  }
  void StopAndWait() {
    base::MutexLock l(mu_);
    stop_.request_stop();
    cv_.Wait(l, [this]() REQUIRES(mu_) { return ended_.size() == threads_.size(); });
    ReapLocked();
  }

 private:
  // Joins the threads that reported their end; each has let go of mu_ and
  // touches nothing of ours any more.
  void ReapLocked() REQUIRES(mu_) {
    for (auto it : ended_) {
      it->join();
      threads_.erase(it);
    }
    ended_.clear();
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::stop_source stop_;
  std::list<std::jthread> threads_ GUARDED_BY(mu_);
  std::vector<std::list<std::jthread>::iterator> ended_ GUARDED_BY(mu_);
};

Hoard::Hoard() : conns_(std::make_unique<Conns>()) {}

void StopLockOrderTracking() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

base::Result<std::unique_ptr<Hoard>> StartHoard(const Config& in, Services services) {
  UNICORV_RETURN_IF_ERROR(in.Validate());
  StopLockOrderTracking();
  for (const auto& [path, h] : in.UserHandlers) {
    if (path.empty() || path[0] != '/' || !h) return base::InvalidArgument("user handler path " + path + ": must start with /");
  }
  std::unique_ptr<Hoard> h(new Hoard);
  h->cfg_ = in;
  // The handle's own origin set: the caller's record is never changed.
  h->cfg_.CorsInfo = std::make_shared<pkg::cors::CORSInfo>(in.CorsInfo ? *in.CorsInfo : pkg::cors::CORSInfo());
  h->services_ = std::move(services);
  // A failed start is torn down before the handle goes.
  UNICORV_RETURN_IF_ERROR(h->Start());
  return h;
}

base::Status Hoard::OnStart() {
  const Config& cfg = cfg_;
  UNICORV_RETURN_IF_ERROR(StartPeerListeners());
  UNICORV_RETURN_IF_ERROR(StartClientListeners());

  hoardserver::ServerConfig sc;
  sc.name = cfg.Name;
  sc.client_urls = cfg.ACUrls;
  sc.peer_urls = cfg.APUrls;
  sc.data_dir = cfg.Dir;
  sc.dedicated_wal_dir = cfg.WalDir;
  sc.snap_count = cfg.SnapCount;
  sc.max_snap_files = cfg.MaxSnapFiles;
  sc.max_wal_files = cfg.MaxWalFiles;
  sc.new_cluster = cfg.IsNewCluster();
  sc.tick_ms = cfg.TickMs;
  sc.election_ticks = static_cast<int>(cfg.ElectionTicks());
  sc.quota_backend_bytes = cfg.QuotaBackendBytes;
  sc.disk_reserve_bytes = cfg.DiskReserveBytes;
  sc.auto_compaction_retention = cfg.AutoCompactionRetention;
  sc.client_cert_auth_enabled = cfg.ClientTLSInfo.ClientCertAuth;
  // A member with a log restarts as the member and cluster the log
  // records, whatever name, peer URLs or token it is given now: the
  // initial cluster is only made for a first start. Found before the peer
  // settings are taken: SRV records of https peers set the name the peers'
  // certificates are checked against, on a restart too.
  const bool initialized = IsMemberInitialized(sc);
  if (!initialized) {
    base::Status initial = cfg_.PeerURLsMapAndToken(&sc.initial_peer_urls_map, &sc.initial_cluster_token);
    if (!initial.ok()) return base::InvalidArgument("error setting up initial cluster: " + initial.message());
  } else if (!cfg.DNSCluster.empty()) {
    std::map<std::string, std::vector<std::string>> unused;
    std::string token;
    if (base::Status st = cfg_.PeerURLsMapAndToken(&unused, &token); !st.ok()) {
      base::LogWarning("SRV records of {} not read on restart: {}", cfg.DNSCluster, st.message());
    }
  }
  if (!cfg.PeerTLSInfo.Empty() || !cfg.PeerTLSInfo.TrustedCAFile.empty()) sc.peer_tls = cfg.PeerTLSInfo.ClientFiles();
  sc.strict_reconfig_check = cfg.StrictReconfigCheck;
  sc.force_new_cluster = cfg.ForceNewCluster;
  sc.discovery_url = cfg.Durl;
  sc.discovery_proxy = cfg.Dproxy;
  if (!initialized && sc.new_cluster && sc.ShouldDiscover()) {
    // Checked before registering: a member that cannot start must not take
    // a place in the discovery service.
    UNICORV_RETURN_IF_ERROR(sc.VerifyBootstrap());
    UNICORV_ASSIGN_OR_RETURN(sc.initial_peer_urls_map,
                             JoinDiscovery(cfg, sc.initial_peer_urls_map, sc.initial_cluster_token, StopToken()));
  }
  UNICORV_ASSIGN_OR_RETURN(server_, hoardserver::HoardServer::New(std::move(sc)));
  errc_cap_ = peers_.size() + sctxs_.size() + 2 * sctxs_.size();
  UNICORV_RETURN_IF_ERROR(server_->Start());
  return Serve();
}

base::Status Hoard::StartPeerListeners() {
  auto fail = [this](base::Status st) {
    for (auto& p : peers_) {
      CloseListener(p->fd, p->unix_socket, p->addr);
      base::LogInfo("stopping listening for peers on {}", p->url);
    }
    peers_.clear();
    return st;
  };
  TLSInfo& tls = cfg_.PeerTLSInfo;
  if (cfg_.PeerAutoTLS && tls.Empty()) {
    std::vector<std::string> hosts;
    for (const auto& text : cfg_.LPUrls) {
      if (auto u = ParseURL(text); u.ok()) hosts.push_back(HostPort(*u));
    }
    auto made = SelfCert(cfg_.Dir + "/fixtures/peer", hosts);
    if (!made.ok()) base::LogFatal("could not get certs ({})", made.status().message());
    tls = *made;
    base::LogWarning(
        "peer auto TLS: peer connections are encrypted but not authenticated; members accept any peer's "
        "certificate");
  } else if (cfg_.PeerAutoTLS) {
    base::LogWarning("ignoring peer auto TLS since certs given");
  }
  if (!tls.Empty()) base::LogInfo("peerTLS: {}", tls.String());
  for (const auto& text : cfg_.LPUrls) {
    auto u = ParseURL(text);
    if (!u.ok()) return fail(u.status());
    if (u->scheme == "http") {
      if (!tls.Empty()) {
        base::LogWarning(
            "The scheme of peer url {} is HTTP while peer key/cert files are presented. Ignored peer key/cert files.",
            text);
      }
      if (tls.ClientCertAuth) {
        base::LogWarning(
            "The scheme of peer url {} is HTTP while client cert auth (--peer-client-cert-auth) is enabled. Ignored "
            "client cert auth for this url.",
            text);
      }
    }
    auto p = std::make_unique<Peer>();
    p->url = text;
    p->tls = IsTLSScheme(u->scheme);
    p->unix_socket = IsUnixScheme(u->scheme);
    if (!tls.Empty()) {
      if (auto files = tls.ServerFiles(); !files.ok()) return fail(files.status());
    }
    if (p->tls && tls.Empty()) {
      return fail(base::InvalidArgument("cannot listen on TLS for " + u->scheme + "://" + HostPort(*u) +
                                        ": KeyFile and CertFile are not presented"));
    }
    auto fd = Listen(*u, &p->addr);
    if (!fd.ok()) return fail(fd.status());
    p->fd = *fd;
    base::LogInfo("listening for peers on {}", text);
    peers_.push_back(std::move(p));
  }
  return base::OkStatus();
}

base::Status Hoard::StartClientListeners() {
  auto fail = [this](base::Status st) {
    for (auto& c : sctxs_) {
      CloseListener(c->fd, c->unix_socket, c->addr);
      base::LogInfo("stopping listening for client requests on {}", c->host);
    }
    sctxs_.clear();
    return st;
  };
  TLSInfo& tls = cfg_.ClientTLSInfo;
  if (cfg_.ClientAutoTLS && tls.Empty()) {
    std::vector<std::string> hosts;
    for (const auto& text : cfg_.LCUrls) {
      if (auto u = ParseURL(text); u.ok()) hosts.push_back(HostPort(*u));
    }
    auto made = SelfCert(cfg_.Dir + "/fixtures/client", hosts);
    if (!made.ok()) base::LogFatal("could not get certs ({})", made.status().message());
    tls = *made;
  } else if (cfg_.ClientAutoTLS) {
    base::LogWarning("ignoring client auto TLS since certs given");
  }
  if (cfg_.EnablePprof) base::LogInfo("pprof is enabled under {}", "/debug/pprof");
  std::map<std::string, ServeCtx*> by_host;
  for (const auto& text : cfg_.LCUrls) {
    auto u = ParseURL(text);
    if (!u.ok()) return fail(u.status());
    if (u->scheme == "http" || u->scheme == "unix") {
      if (!tls.Empty()) {
        base::LogWarning(
            "The scheme of client url {} is HTTP while peer key/cert files are presented. Ignored key/cert files.",
            text);
      }
      if (tls.ClientCertAuth) {
        base::LogWarning(
            "The scheme of client url {} is HTTP while client cert auth (--client-cert-auth) is enabled. Ignored "
            "client cert auth for this url.",
            text);
      }
    }
    bool secure = IsTLSScheme(u->scheme);
    if (secure && tls.Empty()) {
      return fail(base::InvalidArgument("TLS key/cert (--cert-file, --key-file) must be provided for client url " +
                                        text + " with HTTPs scheme"));
    }
    std::string host = HostPort(*u);
    if (auto it = by_host.find(host); it != by_host.end()) {
      it->second->secure |= secure;
      it->second->insecure |= !secure;
      continue;
    }
    auto c = std::make_unique<ServeCtx>();
    c->host = host;
    c->secure = secure;
    c->insecure = !secure;
    c->unix_socket = IsUnixScheme(u->scheme);
    auto fd = Listen(*u, &c->addr);
    if (!fd.ok()) return fail(fd.status());
    c->fd = *fd;
    size_t capacity = SIZE_MAX;  // no limit when it cannot be read
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      if (lim.rlim_cur <= kReservedFDs) {
        base::LogFatal(
            "file descriptor limit[{}] of hoard process is too low, and should be set higher than {} to ensure "
            "internal usage",
            lim.rlim_cur, kReservedFDs);
      }
      if (lim.rlim_cur != RLIM_INFINITY) capacity = static_cast<size_t>(lim.rlim_cur - kReservedFDs);
    }
    c->limit = std::make_unique<pkg::transport::LimitListener>(capacity, [cp = c.get()](std::stop_token st) {
      return pkg::transport::AcceptKeepAlive(cp->fd, cp->addr, st);
    });
    base::LogInfo("listening for client requests on {}", host);
    c->user_handlers = cfg_.UserHandlers;
    if (cfg_.EnablePprof) RegisterProfiling(c->user_handlers);
    by_host[host] = c.get();
    sctxs_.push_back(std::move(c));
  }
  return base::OkStatus();
}

namespace {
// Client connections the port holds at once (in progress).
size_t ClientPlaces(const Config& cfg) {
  return cfg.ClientMaxConnsInProgress > 0
             ? static_cast<size_t>(cfg.ClientMaxConnsInProgress)
             : http::DescriptorLimit() - std::min<size_t>(http::DescriptorLimit(), kReservedFDs);
}
}  // namespace

base::http::ServerOptions Hoard::ClientHTTPOptions() const {
  http::ServerOptions o;
  // No read time-out of the whole request: watches and long polls are
  // requests that last.
  o.read_header_timeout = std::chrono::milliseconds(cfg_.ClientReadHeaderTimeoutMs);
  o.idle_timeout = std::chrono::milliseconds(cfg_.ClientIdleTimeoutMs);
  o.http2_idle_timeout = std::chrono::milliseconds(std::max<int64_t>(cfg_.ClientHTTP2IdleTimeoutMs, 0));
  o.handshake_timeout = std::chrono::milliseconds(std::max<int64_t>(cfg_.ClientHandshakeTimeoutMs, 0));
  // Neither clients that stall in their handshake nor the holders of a few
  // certificate names may take the places the others need: a name holds at
  // most a sixteenth of them, all names together those past the handshakes'
  // quarter (the handler pool's client_cert_conns, below).
  const size_t places = ClientPlaces(cfg_);
  o.max_handshakes = http::QuarterOf(places);
  o.max_conns_per_client_cert = std::max<size_t>(1, places / 16);
  // A call's streams are bounded like its connections, and one still
  // arriving holds no thread and is reset at its message's deadline.
  o.http2_max_concurrent_streams =
      static_cast<uint32_t>(std::clamp<int64_t>(cfg_.ClientMaxConcurrentStreams, 1, int64_t{1} << 20));
  o.max_streams_per_client_cert = static_cast<size_t>(std::max<int64_t>(cfg_.ClientMaxStreamsPerCert, 0));
  o.grpc_message_timeout = std::chrono::milliseconds(std::max<int64_t>(cfg_.ClientMessageTimeoutMs, 0));
  return o;
}

base::Status Hoard::Serve() {
  const TLSInfo& tls = cfg_.ClientTLSInfo;
  std::optional<http::TlsFiles> client_files;
  if (!tls.Empty()) {
    base::LogInfo("ClientTLS: {}", tls.String());
    UNICORV_ASSIGN_OR_RETURN(client_files, tls.ServerFiles());
  }
  if (std::string origins = cfg_.CorsInfo->String(); !origins.empty()) base::LogInfo("cors = {}", origins);

  // Peers: the raft routes of the server's transport beside the v2 peer routes.
  http::Handler peer_handler = rafthttp::WithStreamedSnapshots(
      hoardserver::api::v2http::NewPeerHandler(*server_, server_->RaftHandler()));
  for (auto& p : peers_) UNICORV_RETURN_IF_ERROR(ServePeerHTTP(*p, peer_handler));

  // One gRPC server for every client listener (GRPCServer): plain
  // connections that open with a gRPC call are handed to it by descriptor
  // (TLS ones, when so set, decrypted over a socket pair); the gRPC requests
  // of every other HTTP/2 connection reach it through the relay.
  {
    auto b = std::make_unique<grpc::ServerBuilder>();
    b->SetMaxReceiveMessageSize(kMaxReceive);
    if (services_.RegisterServices) services_.RegisterServices(*b, *server_);
    base::MutexLock l(grpc_mu_);
    grpc_builder_ = std::move(b);
  }
  RelayChannels channels{
      [this] { return RelayChannel(); },
      [this](const std::shared_ptr<grpc::Channel>& ch) {
        base::MutexLock l(relay_mu_);
        if (relay_ != ch) return;
        relay_broken_ = std::move(relay_);  // the next call makes a new connection
      },
      nullptr,
  };
  if (v3rpc::V3Server* unary = services_.UnaryServer ? services_.UnaryServer() : nullptr) {
    // A message over the gRPC server's limit gets its refusal from it.
    channels.direct = [unary](std::string_view method, bool wants_leader,
                              std::string_view request) -> v3rpc::EncodedCall {
      if (request.size() > kMaxReceive) return nullptr;
      return v3rpc::DecodeUnary(unary, method, wants_leader, request);
    };
  }
  const bool direct = static_cast<bool>(channels.direct);
  http::Handler relay = GRPCRelay(std::move(channels));
  // Every request of the port, a relayed call's feeding too, runs on a
  // bounded pool: past it requests wait, then get 429.
  http::HandlerPool pool;
  pool.bound.name = "store-handler";
  pool.bound.max_threads = static_cast<size_t>(std::max<int64_t>(cfg_.ClientMaxHandlerThreads, 1));
  pool.bound.max_queue = pool.bound.max_threads;
  // The connections past those in their handshakes are shared out by
  // certificate name, a quarter kept for the cluster's own names: ten names
  // at their share leave room for those and one more.
  pool.reserved = [names = cfg_.ClientReservedCertNames](const http::ConnInfo& conn, const http::bh::fields&) {
    return conn.peer_cert_verified && !conn.peer_cert_common_names.empty() &&
           std::find(names.begin(), names.end(), conn.peer_cert_common_names.front()) != names.end();
  };
  pool.client_cert_conns = ClientPlaces(cfg_) - http::QuarterOf(ClientPlaces(cfg_));
  // Their gRPC calls are shared out by name too, all names together eight
  // names' worth: however many certificates a name's holders have, a few
  // names cannot take the room of the others (a watch holds some 40 KB).
  pool.client_cert_calls = 8 * static_cast<size_t>(std::max<int64_t>(cfg_.ClientMaxStreamsPerCert, 0));
  // And their requests wait for a thread in a line a name (HandlerKey),
  // a sixteenth of what may wait a line, a quarter kept for those names.
  // (A port of a few threads, a test's, keeps one line for all.)
  if (const size_t waiting = pool.bound.max_queue + pool.bound.max_threads; waiting >= 16) {
    pool.max_queue_per_key = waiting / 16;
    pool.queue_reserve = waiting / 4;
  }
  if (direct) {
    // A whole call the relay serves in the process, whose start waits for
    // nothing, runs on its connection's loop: no hand-off to a pool thread
    // and back. Its bounds are the connection's (streams, message deadline).
    pool.on_loop = [](const http::ServerRequest& r) {
      static const boost::beast::string_view kToken(rpctypes::kMetadataTokenKey.data(),
                                                    rpctypes::kMetadataTokenKey.size());
      if (!IsGRPCRequest(r) || r.msg.find(kToken) != r.msg.end()) return false;
      const std::string_view body = r.msg.body();
      if (body.size() < 5 || body[0] != 0) return false;
      const auto* p = reinterpret_cast<const unsigned char*>(body.data());
      const uint32_t n = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
      if (n > kMaxReceive || body.size() != 5 + size_t{n}) return false;
      return v3rpc::StartsAtOnce(std::string_view(r.msg.target().data(), r.msg.target().size()), body.substr(5));
    };
  }
  // A JSON or version-2 body must come whole as a gRPC message must.
  const auto body_timeout = std::chrono::milliseconds(std::max<int64_t>(cfg_.ClientMessageTimeoutMs, 0));
  // What the port holds for clients that do not read is counted against
  // the certificate name the answer is for (else the peer's address), in
  // shares as its connections are: ten names at their share leave room for
  // the cluster's own and for one more name's small answer.
  std::shared_ptr<http::AnswerBudget> answers;
  if (cfg_.ClientMaxHeldAnswerMB > 0) {
    const size_t held = static_cast<size_t>(cfg_.ClientMaxHeldAnswerMB) << 20;
    base::ShareBounds b = base::ShareBounds::Fair(held, held / 8, held / 4);
    // Many answers of the cluster's own go at once under one or two names.
    b.reserved_whole_only = true;
    answers = http::AnswerBudget::New(b);
  }
  // The JSON gateway's calls come back to this port under the server's own
  // certificate. It takes each answer at once and what it makes of it for
  // its client is counted against that client: held to a share of its own
  // in the others' part, the calls of everyone the gateway serves, the
  // cluster's own among them, would find no room left by names that do not
  // read.
  std::string own_cert;
  if (answers && !tls.CertFile.empty()) {
    if (auto pem = ReadFile(tls.CertFile); pem.ok()) {
      base::tls::EachPEMBlock(*pem, [&](const base::tls::PEMBlock& b) {
        if (b.name != "CERTIFICATE") return false;
        own_cert = b.der;
        return true;
      });
    }
  }
  auto split_grpc = [&](http::Handler other) {
    auto owner = [reserved = pool.reserved, own_cert](const http::ServerRequest& r) {
      http::AnswerOwner o = http::BodySender(r);
      o.reserved = reserved(r.conn, r.msg) || (!own_cert.empty() && r.conn.peer_cert_verified &&
                                               !r.conn.peer_cert_chain.empty() &&
                                               r.conn.peer_cert_chain.front() == own_cert);
      return o;
    };
    http::Handler h = http::WithHandlerPool(SplitGRPC(relay, std::move(other), body_timeout, std::move(owner)), pool);
    return answers ? http::WithAnswerBudget(std::move(h), answers) : h;
  };

  http::Handler client_handler = hoardserver::api::v2http::NewClientHandler(*server_, server_->Cfg().ReqTimeout());

  for (auto& c : sctxs_) {
    auto build_mux = [&](gateway::Gateway* gw) {
      return CreateMux(c->user_handlers, *gw, client_handler ? WithCORS(client_handler, cfg_.CorsInfo) : http::Handler());
    };
    std::string target = c->unix_socket ? "unix:" + c->addr : c->addr;
    if (c->insecure) {
      c->gw_plain = std::make_unique<gateway::Gateway>(gateway::Dial(target, grpc::InsecureChannelCredentials()));
      c->mux_plain = build_mux(c->gw_plain.get());
      http::ServerOptions o = ClientHTTPOptions();
      // HTTP/2 in the clear for clients that open with a request of their own.
      o.http2 = true;
      UNICORV_ASSIGN_OR_RETURN(c->http_plain, http::Server::New(split_grpc(c->mux_plain->AsHandler()), o));
    }
    if (c->secure) {
      UNICORV_ASSIGN_OR_RETURN(auto creds, GatewayTLSCreds(tls));
      c->gw_tls = std::make_unique<gateway::Gateway>(gateway::Dial(target, creds));
      c->mux_tls = build_mux(c->gw_tls.get());
      http::ServerOptions o = ClientHTTPOptions();
      o.tls = client_files;
      // Each HTTP/2 request goes its own way: gRPC to the gRPC server, the
      // rest (the JSON gateway, the v2 API) to the mux.
      o.http2 = true;
      http::Handler split = split_grpc(c->mux_tls->AsHandler());
      if (cfg_.ClientGRPCHandover) {
        c->handover = std::make_unique<GRPCHandover>(
            [this](int fd) {
              if (grpc::Server* g = GRPCServer()) return grpc::AddInsecureChannelFromFd(g, fd);
              close(fd);  // stopping
            },
            o.http2_idle_timeout.count() > 0 ? o.http2_idle_timeout : o.idle_timeout);
        split = http::WithHandover(std::move(split), c->handover->Options());
      }
      UNICORV_ASSIGN_OR_RETURN(c->http_tls, http::Server::New(std::move(split), o));
    }
    c->thread = std::jthread([this, cp = c.get()](std::stop_token st) { ServeClients(st, cp); });
  }
  return base::OkStatus();
}

base::Status Hoard::ServePeerHTTP(Peer& p, const http::Handler& handler) {
  http::ServerOptions o = rafthttp::PeerListenerOptions();
  // The largest request is a snapshot; its limit is the transport's.
  o.max_body_bytes = static_cast<size_t>(server_->Cfg().max_snapshot_bytes);
  if (p.tls) {
    UNICORV_ASSIGN_OR_RETURN(o.tls, cfg_.PeerTLSInfo.ServerFiles());
  }
  UNICORV_ASSIGN_OR_RETURN(p.http, http::Server::New(handler, o));
  // Accepted on the server's event loops; the stop waits for the end.
  return p.http->StartServing(p.fd, [this](base::Status st) { PutErr(std::move(st)); });
}

void Hoard::ServeClients(std::stop_token stop, ServeCtx* c) {
  // Connections wait in the backlog until the server is ready.
  while (!server_->ReadyNotify().WaitFor(std::chrono::milliseconds(100))) {
    if (stop.stop_requested()) return PutErr(base::Cancelled("closed before the server was ready"));
  }
  base::LogInfo("ready to serve client requests");
  if (c->insecure) {
    base::LogWarning("serving insecure client requests on {}, this is strongly discouraged!", c->addr);
  }
  if (c->secure) base::LogInfo("serving client requests on {}", c->addr);
  while (!stop.stop_requested()) {
    auto conn = c->limit->Accept(stop);
    if (!conn.ok()) {
      if (stop.stop_requested()) break;
      base::LogError("{}", conn.status().message());
      return PutErr(conn.status());
    }
    int fd = conn->fd();
    if (!c->unix_socket) {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
      int period = 30;
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof(period));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof(period));
      // gRPC sets no options on a descriptor it is handed: with Nagle's
      // algorithm on, each small frame written behind an unacknowledged one
      // (a busy watch's events) waits for the peer's delayed ACK, ~40 ms.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    // Each such connection takes a thread: past the bound, new ones are
    // turned away rather than left waiting behind the others.
    const int64_t cap = cfg_.ClientMaxConnsInProgress;
    if (cap > 0 && static_cast<int64_t>(c->in_progress.fetch_add(1)) >= cap) {
      c->in_progress.fetch_sub(1);
      UNICORV_V(2)("too many client connections in progress on {}, closing a new one", c->addr);
      (void)conn->Close();
      continue;
    }
    if (cap <= 0) c->in_progress.fetch_add(1);
    if (c->secure && !c->insecure) {
      // Nothing to tell apart on a TLS port: the handshake goes on the
      // server's loops at once, bounded in time and in share, with no
      // thread of its own.
      c->http_tls->ServeConn(fd, [conn = *conn, c]() mutable {
        conn.Release();
        c->in_progress.fetch_sub(1);
      });
      continue;
    }
    // A slow or silent client must not hold up the accept loop: each
    // connection is looked at on a thread of its own.
    if (!conns_->Spawn([this, c, conn = *conn](std::stop_token st) { Dispatch(c, conn, st); })) {
      c->in_progress.fetch_sub(1);
      (void)conn->Close();
    }
  }
  PutErr(base::OkStatus());
}

void Hoard::Dispatch(ServeCtx* c, pkg::transport::LimitListener::Conn conn, std::stop_token stop) {
  const int fd = conn.fd();
  // The connection stops counting as in progress when its thread is done
  // with it: handed to gRPC, or closed by the HTTP server or here.
  struct Done {
    ServeCtx* c;
    bool handed = false;
    ~Done() {
      if (!handed) c->in_progress.fetch_sub(1);
    }
  } done{c};
  auto release = [conn, c]() mutable {
    conn.Release();
    c->in_progress.fetch_sub(1);
  };
  std::string head = PeekHead(fd, stop, kSniffLimitMs);
  ConnKind kind = Classify(head);
  // An HTTP/2 connection in the clear goes straight to gRPC, unless its
  // first request is something else: then the HTTP server takes it and
  // splits it request by request. The RPC library's clients send no call
  // before the server's settings: an empty SETTINGS frame draws it out
  // (gRPC takes the client's extra ACK; the HTTP server is told of it). A
  // client that sends nothing is gRPC's after a short wait.
  if (c->insecure && kind == ConnKind::kHTTP2) {
    static constexpr char kEmptySettings[9] = {0, 0, 0, 0x4, 0, 0, 0, 0, 0};
    if (send(fd, kEmptySettings, sizeof(kEmptySettings), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(sizeof(kEmptySettings))) {
      (void)conn.Close();  // gone already, or not even 9 bytes of room
      return;
    }
    if (ClassifyFirstRequest(PeekHead(fd, stop, kFirstRequestLimitMs, true)) == FirstRequest::kOther) {
      done.handed = true;
      return c->http_plain->ServeConn(fd, release, /*settings_sent=*/true);
    }
  }
  if (c->insecure && kind == ConnKind::kHTTP2) {
    // gRPC's I/O threads poll their descriptors: a blocking one would park
    // a thread in recvmsg and stall every call on the connection.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      base::LogError("cannot make a client connection non-blocking: {}", std::strerror(errno));
      (void)conn.Close();
      return;
    }
    grpc::Server* g = GRPCServer();
    if (g == nullptr) {  // stopping
      (void)conn.Close();
      return;
    }
    grpc::AddInsecureChannelFromFd(g, fd);  // gRPC owns the descriptor now
    // gRPC closes it without a word to us: the limit notices by itself.
    conn.ReleaseWhenClosed();
    return;
  }
  if (c->insecure && (kind == ConnKind::kHTTP1 || !c->secure)) {
    done.handed = true;
    return c->http_plain->ServeConn(fd, release);
  }
  if (c->secure) {
    done.handed = true;
    return c->http_tls->ServeConn(fd, release);
  }
  (void)conn.Close();
}

grpc::Server* Hoard::GRPCServer() {
  base::MutexLock l(grpc_mu_);
  if (grpc_ || grpc_closed_ || !grpc_builder_) return grpc_.get();
  // Building waits for nothing outside (no port; the services are this
  // process's), so the callers that race the first wait only for it.
  grpc_ = grpc_builder_->BuildAndStart();
  grpc_builder_.reset();
  if (grpc_ == nullptr) {
    base::LogError("cannot build the gRPC server");
    grpc_closed_ = true;
  }
  return grpc_.get();
}

bool Hoard::GRPCServerBuilt() {
  base::MutexLock l(grpc_mu_);
  return grpc_ != nullptr;
}

std::shared_ptr<grpc::Channel> Hoard::RelayChannel() {
  base::MutexLock l(relay_mu_);
  // A channel made on a descriptor has no state to ask: it is replaced once
  // a call finds it unreachable.
  if (relay_) return relay_;
  grpc::Server* g = GRPCServer();
  if (g == nullptr) return grpc::CreateChannel("unix:/nonexistent", grpc::InsecureChannelCredentials());
  // A connection of its own over a socket pair: nothing outside the process
  // can reach the gRPC server this way (the in-process transport lost a
  // unary answer that came before its read was asked for).
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    base::LogError("cannot make the gRPC relay's socket pair: {}", std::strerror(errno));
    return relay_ ? relay_ : grpc::CreateChannel("unix:/nonexistent", grpc::InsecureChannelCredentials());
  }
  grpc::AddInsecureChannelFromFd(g, sv[0]);
  grpc::ChannelArguments args;
  // The client's own limits apply at its end of the relay.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // A call whose client does not read (a watch's) holds a window's worth
  // here, which no budget counts: a window that grows with the traffic
  // would let it hold all its answers.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 << 10);
  relay_ = grpc::CreateCustomInsecureChannelFromFd("hoard-relay", sv[1], args);
  return relay_;
}

void Hoard::PutErr(base::Status st) {
  base::MutexLock l(err_mu_);
  // Nobody has to read the queue; once full, later errors are only logged.
  if (errc_.size() < errc_cap_) {
    errc_.push_back(std::move(st));
  } else if (!st.ok()) {
    base::LogWarning("serving ended: {}", st.message());
  }
}

std::vector<base::Status> Hoard::Err() const {
  base::MutexLock l(err_mu_);
  return errc_;
}

std::vector<std::string> Hoard::ClientAddrs() const {
  std::vector<std::string> out;
  for (const auto& c : sctxs_) out.push_back(c->addr);
  return out;
}

std::vector<std::string> Hoard::PeerAddrs() const {
  std::vector<std::string> out;
  for (const auto& p : peers_) out.push_back(p->addr);
  return out;
}

base::Status Hoard::OnStop() {
  // A leader that stops hands its leadership over first, while its peers
  // can still reach it, so that the cluster does not wait out an election.
  if (server_) {
    if (base::Status st = server_->TransferLeadership(); !st.ok()) {
      base::LogWarning("{} failed to transfer leadership ({})", hoardserver::membership::IDString(server_->ID()),
                       st.message());
    }
  }
  // The gateway's calls first, so that its streams end before the servers go.
  for (auto& c : sctxs_) {
    if (c->gw_plain) c->gw_plain->RequestStop();
    if (c->gw_tls) c->gw_tls->RequestStop();
  }
  for (auto& p : peers_) {
    if (p->http) (void)p->http->Stop();
    CloseListener(p->fd, p->unix_socket, p->addr);
    base::LogInfo("stopping listening for peers on {}", p->url);
  }
  for (auto& c : sctxs_) {
    if (c->thread.joinable()) {
      c->thread.request_stop();
      c->thread.join();
    }
    CloseListener(c->fd, c->unix_socket, c->addr);
    base::LogInfo("stopping listening for client requests on {}", c->host);
  }
  conns_->StopAndWait();
  for (auto& c : sctxs_) {
    if (c->http_plain) (void)c->http_plain->Stop();
    if (c->http_tls) (void)c->http_tls->Stop();
    // Once the server that hands them over is done.
    if (c->handover) c->handover->CloseAndWait();
  }
  std::unique_ptr<grpc::Server> g;
  {
    base::MutexLock l(grpc_mu_);
    grpc_closed_ = true;  // none is built from here on
    g = std::move(grpc_);
    grpc_builder_.reset();
  }
  if (g) g->Shutdown(base::clock::RealClock::Get().Now() + std::chrono::seconds(1));
  base::Status st;
  if (server_) st = server_->Stop();
  g.reset();
  return st;
}

Hoard::~Hoard() { StopAndJoin(); }

}  // namespace unicorv::hoard::embed
