#include "pkg/proxy/iptables/names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::proxy::iptables {
namespace {

std::string Base32(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint64_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    buf = (buf << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buf << (5 - bits)) & 31];
  return out;
}

class FdCloser final : public Closeable {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() override { (void)Close(); }
  base::Status Close() override {
    if (fd_ < 0) return base::OkStatus();
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? base::OkStatus() : base::ErrnoStatus(errno, "close");
  }

 private:
  int fd_;
};

}  // namespace

std::string HashParts(std::initializer_list<std::string_view> parts) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  for (auto p : parts) SHA256_Update(&ctx, p.data(), p.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &ctx);
  return Base32(digest, sizeof digest).substr(0, 16);
}

std::string ServicePortChainName(std::string_view s, std::string_view p) { return "CORV-SVC-" + HashParts({s, p}); }
std::string ServiceFirewallChainName(std::string_view s, std::string_view p) { return "CORV-FW-" + HashParts({s, p}); }
std::string ServiceLBChainName(std::string_view s, std::string_view p) { return "CORV-XLB-" + HashParts({s, p}); }
std::string ServicePortEndpointChainName(std::string_view s, std::string_view p, std::string_view e) {
  return "CORV-SEP-" + HashParts({s, p, e});
}

void WriteLine(std::string* buf, const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    buf->append(words[i]);
    buf->push_back(i + 1 == words.size() ? '\n' : ' ');
  }
}

std::string ComputeProbability(int n) { return fmt::format("{:0.5f}", 1.0 / n); }

const std::string& Probabilities::Get(int n) {
  if (texts_.empty()) texts_.emplace_back("<bad value>");
  for (int i = static_cast<int>(texts_.size()); i <= n; ++i) texts_.push_back(ComputeProbability(i));
  return texts_[n];
}

std::string LocalPort::String() const {
  return fmt::format("{} ({}:{}/{})", base::strings::Quote(desc), ip, port, protocol);
}

base::Result<std::shared_ptr<Closeable>> OpenLocalPort(const LocalPort& lp) {
  int type = 0;
  if (lp.protocol == "tcp") {
    type = SOCK_STREAM;
  } else if (lp.protocol == "udp") {
    type = SOCK_DGRAM;
  } else {
    return base::InvalidArgument(fmt::format("unknown protocol {}", base::strings::Quote(lp.protocol)));
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto ip = lp.ip.empty() ? std::nullopt : machinery::util::net::ParseIP(lp.ip);
  if (!lp.ip.empty() && !ip) return base::InvalidArgument(fmt::format("invalid IP {}", lp.ip));
  if (ip && ip->is_v6()) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(lp.port));
    auto b = ip->to_v6().to_bytes();
    std::memcpy(&a->sin6_addr, b.data(), 16);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(lp.port));
    a->sin_addr.s_addr = ip ? htonl(ip->to_v4().to_uint()) : htonl(INADDR_ANY);
    len = sizeof *a;
  }
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoStatus(errno, "socket");
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
    int err = errno;
    ::close(fd);
    return base::ErrnoStatus(err, fmt::format("listen {} {}:{}", lp.protocol, lp.ip, lp.port));
  }
  UNICORV_V(2)("Opened local port {}", lp.String());
  return std::shared_ptr<Closeable>(std::make_shared<FdCloser>(fd));
}

void RevertPorts(const PortsMap& replacement, const PortsMap& previous) {
  for (const auto& [lp, sock] : replacement) {
    if (previous.count(lp)) continue;
    UNICORV_V(2)("Closing local port {} after iptables-restore failure", lp.String());
    (void)sock->Close();
  }
}

base::Result<bool> IsLocalIP(std::string_view text) {
  auto want = machinery::util::net::ParseIP(text);
  if (!want) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::ErrnoStatus(errno, "listing interface addresses");
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char host[NI_MAXHOST];
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, host, sizeof host);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, host, sizeof host);
    } else {
      continue;
    }
    auto ip = machinery::util::net::ParseIP(host);
    found = ip && *ip == *want;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace unicorv::pkg::proxy::iptables
