#include "pkg/unicorv/health_check.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/log.h"

namespace unicorv::pkg::unicorv {
namespace {

std::string SSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Connects with a deadline; returns the socket or -1 with `err` set.
int Dial(const std::string& host, int port, std::chrono::milliseconds timeout, std::string* err) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    *err = std::string("lookup ") + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // also bounds connect()
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    *err = std::string("dial ") + host + ":" + service + ": " + std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

struct CtxFree { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };
struct SslFree { void operator()(SSL* s) const { SSL_free(s); } };

// Splits an HTTP/1.1 response into status and body (identity or chunked).
bool ParseResponse(const std::string& raw, int* status, std::string* body) {
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return false;
  size_t sp = raw.find(' ');
  if (sp == std::string::npos || sp + 4 > raw.size()) return false;
  *status = std::atoi(raw.c_str() + sp + 1);
  std::string head = raw.substr(0, head_end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = raw.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") == std::string::npos) {
    *body = rest;
    return true;
  }
  body->clear();
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t eol = rest.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    size_t n = std::strtoul(rest.c_str() + pos, nullptr, 16);
    if (n == 0) return true;
    if (eol + 2 + n > rest.size()) return false;
    body->append(rest, eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return false;
}

}  // namespace

bool CheckHealth(const HealthCheckTarget& t) {
  std::string url = "https://" + t.host + ":" + std::to_string(t.port) + t.path;
  base::LogInfo("Performing healthcheck on {}", url);
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return false;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_file(ctx.get(), t.certs.PublicKeyCertPath().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), t.certs.PrivateKeyCertPath().c_str(), SSL_FILETYPE_PEM) != 1) {
    base::LogError("Error loading the client certificate: {}", SSLErrorText());
    return false;
  }
  if (SSL_CTX_load_verify_locations(ctx.get(), t.certs.CAPublicKeyCertPath().c_str(), nullptr) != 1) {
    base::LogWarning("Error reading the authority certificate: {}", SSLErrorText());
    return false;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  std::string err;
  int fd = Dial(t.host, t.port, t.timeout, &err);
  if (fd < 0) {
    base::LogError("Error performing healthcheck: {}", err);
    return false;
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), t.host.c_str());
  SSL_set1_host(ssl.get(), t.host.c_str());
  bool ok = false;
  if (SSL_connect(ssl.get()) != 1) {
    base::LogError("Error performing healthcheck: {}", SSLErrorText());
  } else {
    std::string req = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host + ":" + std::to_string(t.port) +
                      "\r\nUser-Agent: unicorv\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) <= 0) {
      base::LogError("Error performing healthcheck: {}", SSLErrorText());
    } else {
      std::string raw;
      char buf[4096];
      int n;
      // A health answer is tiny; refuse to buffer a runaway response.
      while (raw.size() < (1 << 20) && (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) raw.append(buf, n);
      int status = 0;
      std::string body;
      if (!ParseResponse(raw, &status, &body)) {
        base::LogError("Error reading healthcheck response: {}", raw.empty() ? "empty response" : "malformed response");
      } else {
        base::LogInfo("Got healthcheck response: {}", body);
        ok = status == 200 && body == "ok";
      }
    }
    SSL_shutdown(ssl.get());
  }
  ::close(fd);
  return ok;
}

HealthCheck HealthCheckFor(HealthCheckTarget target) {
  return [target = std::move(target)] { return CheckHealth(target); };
}

}  // namespace unicorv::pkg::unicorv
