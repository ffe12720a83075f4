#include "hoard/embed/sniff.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace unicorv::hoard::embed {
namespace {

constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kMaxMethod = 20;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecord = 16384 + 2048;  // plaintext limit plus room for a padded record

// A bounds-checked reader over the ClientHello.
struct Reader {
  std::string_view s;
  size_t p = 0;
  bool ok = true;
  unsigned U8() {
    if (p + 1 > s.size()) return ok = false, 0;
    return static_cast<unsigned char>(s[p++]);
  }
  unsigned U16() {
    unsigned hi = U8();
    return hi << 8 | U8();
  }
  unsigned U24() {
    unsigned hi = U16();
    return hi << 8 | U8();
  }
  std::string_view Take(size_t n) {
    if (p + n > s.size()) return ok = false, std::string_view();
    auto out = s.substr(p, n);
    p += n;
    return out;
  }
};

}  // namespace

ConnKind Classify(std::string_view head) {
  if (head.empty()) return ConnKind::kUndecided;
  if (head[0] == 0x16) return ConnKind::kTLS;
  size_t n = std::min(head.size(), kHTTP2Preface.size());
  if (head.substr(0, n) == kHTTP2Preface.substr(0, n)) {
    return n == kHTTP2Preface.size() ? ConnKind::kHTTP2 : ConnKind::kUndecided;
  }
  for (size_t i = 0; i < head.size() && i <= kMaxMethod; i++) {
    char c = head[i];
    if (c == ' ') return i > 0 ? ConnKind::kHTTP1 : ConnKind::kOther;
    if (c < 'A' || c > 'Z') return ConnKind::kOther;
  }
  return head.size() > kMaxMethod ? ConnKind::kOther : ConnKind::kUndecided;
}

std::optional<std::vector<std::string>> OfferedProtocols(std::string_view head) {
  if (head.size() < kRecordHeader) return std::nullopt;
  size_t len = static_cast<unsigned char>(head[3]) << 8 | static_cast<unsigned char>(head[4]);
  if (head.size() < kRecordHeader + len) return std::nullopt;
  std::vector<std::string> out;
  Reader r{head.substr(kRecordHeader, len)};
  if (r.U8() != 1) return out;  // not a ClientHello
  r.U24();                      // handshake length; a hello split over records is read as far as it goes
  r.Take(2 + 32);               // version, random
  r.Take(r.U8());               // session id
  r.Take(r.U16());              // cipher suites
  r.Take(r.U8());               // compression methods
  size_t ext_len = r.U16();
  if (!r.ok) return out;
  Reader ext{r.Take(std::min(ext_len, r.s.size() - r.p))};
  while (ext.ok && ext.p < ext.s.size()) {
    unsigned type = ext.U16();
    Reader body{ext.Take(ext.U16())};
    if (!ext.ok || type != 16) continue;  // 16: application-layer protocol negotiation
    Reader list{body.Take(body.U16())};
    while (list.ok && list.p < list.s.size()) {
      auto name = list.Take(list.U8());
      if (list.ok) out.emplace_back(name);
    }
    break;
  }
  return out;
}

bool SpeaksGRPC(const std::vector<std::string>& protocols) {
  bool h2 = false;
  for (const auto& p : protocols) {
    if (p == "http/1.1") return false;
    if (p == "h2") h2 = true;
  }
  return h2;
}

std::string PeekHead(int fd, std::stop_token stop, int limit_ms) {
  std::string buf(kRecordHeader + kMaxRecord, '\0');
  std::string_view seen;
  constexpr int kStep = 50;
  for (int waited = 0; waited < limit_ms && !stop.stop_requested();) {
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) break;  // closed before deciding
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    if (n > 0) {
      seen = std::string_view(buf.data(), n);
      ConnKind k = Classify(seen);
      if (k != ConnKind::kUndecided && (k != ConnKind::kTLS || OfferedProtocols(seen).has_value())) break;
      if (static_cast<size_t>(n) == buf.size()) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The peeked bytes stay readable; wait for the peer to send more.
    if (n > 0) {
      poll(nullptr, 0, kStep / 5);
      waited += kStep / 5;
    } else {
      poll(&p, 1, kStep);
      waited += kStep;
    }
  }
  return std::string(seen);
}

void Pipe(int a, int b, std::stop_token stop) {
  bool a_open = true, b_open = true;  // reading direction still running
  char buf[64 * 1024];
  auto forward = [&](int from, int to, bool* open) {
    ssize_t n = read(from, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      *open = false;
      shutdown(to, SHUT_WR);
      return n == 0;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = send(to, buf + off, n - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += w;
    }
    return true;
  };
  while ((a_open || b_open) && !stop.stop_requested()) {
    pollfd p[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    int rc = poll(p, 2, 200);
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    if (a_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(a, b, &a_open)) return;
    if (b_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(b, a, &b_open)) return;
  }
}

}  // namespace unicorv::hoard::embed
