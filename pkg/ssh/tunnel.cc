#include "pkg/ssh/tunnel.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "base/file.h"
#include "base/clock/clock.h"
#include "base/lookup.h"
#include "base/metrics/metrics.h"

namespace unicorv::pkg::ssh {

namespace {

struct Counters {
  std::shared_ptr<base::metrics::Counter> open = base::metrics::NewCounter(
      {.Name = "ssh_tunnel_open_count", .Help = "Counter of ssh tunnel total open attempts"});
  std::shared_ptr<base::metrics::Counter> fail = base::metrics::NewCounter(
      {.Name = "ssh_tunnel_open_fail_count", .Help = "Counter of ssh tunnel failed open attempts"});
  Counters() {
    (void)base::metrics::DefaultRegistry().Register(open);
    (void)base::metrics::DefaultRegistry().Register(fail);
  }
};
Counters& Metrics() {
  static Counters c;
  return c;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// A TCP connection within `timeout`.
base::Result<int> ConnectTCP(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  base::LookupResult found = base::Lookup(host, port, hints, base::clock::RealClock::Get().SteadyNow() + timeout);
  if (!found.ok()) {
    return base::Unavailable(fmt::format("dial tcp {}: {}", JoinHostPort(host, port), found.error()));
  }
  addrinfo* res = found.list.get();
  std::string last = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      int err = 0;
      socklen_t len = sizeof err;
      if (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        rc = 0;
      } else {
        errno = rc == 0 ? ETIMEDOUT : (err ? err : errno);
        rc = -1;
      }
    }
    if (rc == 0) {
      fcntl(fd, F_SETFL, flags);
      return fd;
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  return base::Unavailable(fmt::format("dial tcp {}: {}", JoinHostPort(host, port), last));
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

double TunnelOpenCount() { return Metrics().open->Value(); }
double TunnelOpenFailCount() { return Metrics().fail->Value(); }

// ---- known hosts

void KnownHosts::Add(const std::string& host, const std::string& key_type, const std::string& base64) {
  base::MutexLock lock(mu_);
  keys_.emplace(host, key_type + " " + base64);
}

bool KnownHosts::Knows(const std::string& host, const std::string& key_type, const std::string& base64) const {
  base::MutexLock lock(mu_);
  auto [b, e] = keys_.equal_range(host);
  for (auto it = b; it != e; ++it) {
    if (it->second == key_type + " " + base64) return true;
  }
  return false;
}

base::Result<std::shared_ptr<KnownHosts>> KnownHosts::Load(const std::string& path) {
  auto list = std::make_shared<KnownHosts>();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return list;
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.status();
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string host, type, key;
    if (!(fields >> host >> type >> key) || host.starts_with("#")) continue;
    list->Add(host, type, key);
  }
  return list;
}

// ---- the tunnel

struct SSHTunnel::Pending {
  std::string host;
  int port = 0;
  bool done = false;
  base::Result<int> result = base::Internal("not dialed");
};

struct SSHTunnel::Forward {
  ssh_channel channel = nullptr;
  int fd = -1;
  bool local_eof = false;
  bool remote_eof = false;
};

SSHTunnel::SSHTunnel(std::string user, Signer key, std::string host, std::shared_ptr<const KnownHosts> known_hosts,
                     std::string port)
    : user_(std::move(user)), host_(std::move(host)), port_(std::move(port)), key_(std::move(key)),
      known_hosts_(std::move(known_hosts)) {}

SSHTunnel::~SSHTunnel() { (void)Close(); }

base::Status SSHTunnel::Open() {
  Metrics().open->Inc();
  auto fail = [](base::Status st) {
    Metrics().fail->Inc();
    return st;
  };
  auto fd = ConnectTCP(host_, port_, kConnectTimeout);
  if (!fd.ok()) return fail(fd.status());
  ssh_session s = ssh_new();
  if (s == nullptr) {
    ::close(*fd);
    return fail(base::Internal("ssh: cannot make a session"));
  }
  socket_t sock = *fd;
  long handshake_timeout = 30;
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  ssh_options_set(s, SSH_OPTIONS_HOST, host_.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, user_.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &handshake_timeout);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // RSA keys sign with SHA-2 where the node says it takes it, else with
  // the older "ssh-rsa" signature.
  ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  auto drop = [&](std::string why) {
    ssh_disconnect(s);
    ssh_free(s);
    return fail(base::Unavailable(fmt::format("ssh: handshake with {} failed: {}", JoinHostPort(host_, port_), why)));
  };
  if (ssh_connect(s) != SSH_OK) return drop(ssh_get_error(s));
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK) return drop("no host key");
  char* b64 = nullptr;
  std::string type = ssh_key_type_to_char(ssh_key_type(server_key));
  int rc = ssh_pki_export_pubkey_base64(server_key, &b64);
  ssh_key_free(server_key);
  if (rc != SSH_OK) return drop("unreadable host key");
  std::string key_text(b64);
  ssh_string_free_char(b64);
  if (!known_hosts_ || !known_hosts_->Knows(host_, type, key_text)) {
    return drop(fmt::format("host key {} of {} is not known", type, host_));
  }
  if (ssh_userauth_publickey(s, nullptr, key_.get()) != SSH_AUTH_SUCCESS) {
    return drop(fmt::format("unable to authenticate as {}: {}", user_, ssh_get_error(s)));
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return drop("no wake pipe");
  session_ = s;
  {
    base::MutexLock lock(mu_);
    open_ = true;
  }
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  return base::OkStatus();
}

base::Result<int> SSHTunnel::Dial(const std::string& network, const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return base::InvalidArgument("unsupported network " + network);
  auto p = std::make_shared<Pending>();
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::InvalidArgument("missing port in address " + address);
  p->host = address.substr(0, colon);
  if (p->host.size() >= 2 && p->host.front() == '[' && p->host.back() == ']') p->host = p->host.substr(1, p->host.size() - 2);
  p->port = std::atoi(address.c_str() + colon + 1);
  base::MutexLock lock(mu_);
  if (!open_) return base::FailedPrecondition("tunnel is not opened.");
  pending_.push_back(p);
  char one = 1;
  (void)!::write(wake_[1], &one, 1);
  while (!p->done && open_) done_cv_.WaitFor(lock, std::chrono::milliseconds(100));
  if (!p->done) return base::Unavailable("tunnel closed while dialing " + address);
  return p->result;
}

base::Status SSHTunnel::Close() {
  {
    base::MutexLock lock(mu_);
    if (!open_ && !loop_.joinable()) return base::FailedPrecondition("Cannot close tunnel. Tunnel was not opened.");
  }
  if (loop_.joinable()) {
    loop_.request_stop();
    char one = 1;
    (void)!::write(wake_[1], &one, 1);
    loop_.join();
  }
  if (session_) {
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return base::OkStatus();
}

void SSHTunnel::Loop(std::stop_token stop) {
  std::vector<Forward> forwards;
  char buf[16384];
  auto finish = [](Forward& f) {
    if (f.channel) {
      ssh_channel_close(f.channel);
      ssh_channel_free(f.channel);
      f.channel = nullptr;
    }
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  };
  while (!stop.stop_requested()) {
    std::vector<std::shared_ptr<Pending>> todo;
    {
      base::MutexLock lock(mu_);
      todo.swap(pending_);
    }
    for (auto& p : todo) {
      ssh_channel ch = ssh_channel_new(session_);
      base::Result<int> result = base::Internal("unset");
      if (ch == nullptr || ssh_channel_open_forward(ch, p->host.c_str(), p->port, "127.0.0.1", 0) != SSH_OK) {
        result = base::Unavailable(fmt::format("ssh: rejected: connect to {}:{}: {}", p->host, p->port, ssh_get_error(session_)));
        if (ch) ssh_channel_free(ch);
      } else {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
          result = base::Internal("socketpair failed");
          ssh_channel_close(ch);
          ssh_channel_free(ch);
        } else {
          SetNonBlocking(pair[1]);
          forwards.push_back({ch, pair[1]});
          result = pair[0];
        }
      }
      base::MutexLock lock(mu_);
      p->result = std::move(result);
      p->done = true;
      done_cv_.NotifyAll();
    }
    for (Forward& f : forwards) {
      if (!f.local_eof) {
        ssize_t n = ::recv(f.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          if (ssh_channel_write(f.channel, buf, static_cast<uint32_t>(n)) == SSH_ERROR) f.local_eof = f.remote_eof = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          f.local_eof = true;
          ssh_channel_send_eof(f.channel);
        }
      }
      if (!f.remote_eof) {
        int m = ssh_channel_read_nonblocking(f.channel, buf, sizeof buf, 0);
        if (m > 0) {
          for (int off = 0; off < m;) {
            ssize_t w = ::send(f.fd, buf + off, static_cast<size_t>(m - off), MSG_NOSIGNAL);
            if (w > 0) {
              off += static_cast<int>(w);
              continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
              pollfd p{f.fd, POLLOUT, 0};
              ::poll(&p, 1, 100);
              continue;
            }
            f.local_eof = f.remote_eof = true;
            break;
          }
        } else if (m < 0 || ssh_channel_is_eof(f.channel)) {  // SSH_EOF or SSH_ERROR
          f.remote_eof = true;
          ::shutdown(f.fd, SHUT_WR);
        }
      }
      if (f.local_eof && f.remote_eof) finish(f);
    }
    std::erase_if(forwards, [](const Forward& f) { return f.fd < 0; });
    if (!ssh_is_connected(session_)) break;
    std::vector<pollfd> fds{{ssh_get_fd(session_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const Forward& f : forwards) {
      if (!f.local_eof) fds.push_back({f.fd, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 20);
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }
  for (Forward& f : forwards) finish(f);
  base::MutexLock lock(mu_);
  open_ = false;
  for (auto& p : pending_) {
    p->result = base::Unavailable("tunnel closed");
    p->done = true;
  }
  pending_.clear();
  done_cv_.NotifyAll();
}

base::Result<std::unique_ptr<Tunnel>> NewSSHTunnel(const std::string& user, const std::string& key_file,
                                                   const std::string& host, std::shared_ptr<const KnownHosts> known_hosts) {
  auto signer = MakePrivateKeySignerFromFile(key_file);
  if (!signer.ok()) return signer.status();
  return std::unique_ptr<Tunnel>(new SSHTunnel(user, std::move(*signer), host, std::move(known_hosts)));
}

}  // namespace unicorv::pkg::ssh
