#include "hoard/embed/hoard.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/log.h"
#include "hoard/wal/wal.h"

namespace unicorv::hoard::embed {
namespace {

constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kSniffTimeoutMs = 5000;

base::Result<int> ListenTCP(const std::string& host, const std::string& port, std::string* bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Unavailable(fmt::format("listen tcp {}:{}: {}", host, port, gai_strerror(rc)));
  }
  base::Status last = base::Unavailable("listen tcp " + host + ":" + port + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 1024) == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      char name[INET6_ADDRSTRLEN] = {};
      int p = 0;
      if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, name, sizeof(name));
        p = ntohs(in->sin_port);
        *bound = fmt::format("{}:{}", name, p);
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, name, sizeof(name));
        p = ntohs(in6->sin6_port);
        *bound = fmt::format("[{}]:{}", name, p);
      }
      freeaddrinfo(res);
      return fd;
    }
    last = base::ErrnoStatus(errno, "listen tcp " + host + ":" + port);
    close(fd);
  }
  freeaddrinfo(res);
  return last;
}

// Reads ahead without consuming: true when the connection opens with the
// HTTP/2 client preface, false for anything else (or a silent client).
bool SniffHTTP2(int fd) {
  char buf[kHTTP2Preface.size()];
  for (int waited = 0; waited < kSniffTimeoutMs;) {
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_PEEK);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) return false;
    if (n > 0) {
      if (std::string_view(buf, n) != kHTTP2Preface.substr(0, n)) return false;
      if (static_cast<size_t>(n) == kHTTP2Preface.size()) return true;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 50);
    waited += 50;
  }
  return false;
}

void NotFound(int fd) {
  static const char kResp[] =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
      "not found\n";
  (void)!write(fd, kResp, sizeof(kResp) - 1);
  close(fd);
}

}  // namespace

base::Result<std::unique_ptr<Hoard>> StartHoard(const Config& in, Services services) {
  UNICORV_RETURN_IF_ERROR(in.Validate());
  std::unique_ptr<Hoard> h(new Hoard);
  h->cfg_ = in;
  h->services_ = std::move(services);
  const Config& cfg = h->cfg_;
  auto fail = [&h](base::Status st) {
    h->Close();
    return st;
  };

  std::set<std::string> seen;
  for (const auto& text : cfg.LCUrls) {
    auto u = ParseURL(text);
    if (!u.ok()) return fail(u.status());
    if (u->scheme != "http") {
      return fail(base::Unimplemented("client URL " + text + ": only plain http listeners are served"));
    }
    std::string hostport = u->host + ":" + u->port;
    if (!seen.insert(hostport).second) continue;
    Hoard::Listener l;
    auto fd = ListenTCP(u->host, u->port, &l.addr);
    if (!fd.ok()) return fail(fd.status());
    l.fd = *fd;
    base::LogInfo("listening for client requests on {}", hostport);
    h->clients_.push_back(l);
  }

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
  if (!wal::Exist(sc.WALDir())) {
    base::Status st = cfg.PeerURLsMapAndToken(&sc.initial_peer_urls_map, &sc.initial_cluster_token);
    if (!st.ok()) return fail(base::InvalidArgument("error setting up initial cluster: " + st.message()));
  }
  if (!cfg.IsNewCluster() && !wal::Exist(sc.WALDir())) {
    return fail(base::Unimplemented("joining an existing cluster needs peer members"));
  }
  auto server = hoardserver::HoardServer::New(std::move(sc));
  if (!server.ok()) return fail(server.status());
  h->server_ = std::move(*server);

  grpc::ServerBuilder b;
  b.SetMaxReceiveMessageSize(2 * 1024 * 1024);
  if (h->services_.RegisterServices) h->services_.RegisterServices(b, *h->server_);
  h->grpc_ = b.BuildAndStart();
  if (h->grpc_ == nullptr) return fail(base::Internal("cannot build the gRPC server"));

  h->server_->Start();
  for (auto& l : h->clients_) {
    h->serving_.emplace_back([hp = h.get(), lp = &l](std::stop_token st) { hp->Serve(st, lp); });
  }
  return h;
}

void Hoard::Serve(std::stop_token stop, Listener* l) {
  // Connections wait in the backlog until the server is ready.
  while (!server_->ReadyNotify().WaitFor(std::chrono::milliseconds(100))) {
    if (stop.stop_requested()) return;
  }
  base::LogInfo("ready to serve client requests");
  base::LogWarning("serving insecure client requests on {}, this is strongly discouraged!", l->addr);
  while (!stop.stop_requested()) {
    pollfd p{l->fd, POLLIN, 0};
    int rc = poll(&p, 1, 100);
    if (rc <= 0) continue;
    int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      base::LogError("accept on {}: {}", l->addr, std::strerror(errno));
      return;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    int idle = 30;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof(idle));
    HandOff(fd);
  }
}

void Hoard::HandOff(int fd) {
  if (SniffHTTP2(fd)) {
    grpc::AddInsecureChannelFromFd(grpc_.get(), fd);  // gRPC owns the descriptor now
    return;
  }
  if (services_.ServeHTTP1) {
    services_.ServeHTTP1(fd);
  } else {
    NotFound(fd);
  }
}

std::vector<std::string> Hoard::ClientAddrs() const {
  std::vector<std::string> out;
  for (const auto& l : clients_) out.push_back(l.addr);
  return out;
}

void Hoard::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& t : serving_) t.request_stop();
  serving_.clear();  // joins
  for (auto& l : clients_) {
    if (l.fd >= 0) close(l.fd);
    base::LogInfo("stopping listening for client requests on {}", l.addr);
  }
  clients_.clear();
  if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  if (server_) server_->Stop();
  grpc_.reset();
}

Hoard::~Hoard() { Close(); }

}  // namespace unicorv::hoard::embed
