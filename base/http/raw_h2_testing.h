// HTTP/2 frames written and read raw over TLS, for tests of peers that do
// what no ordinary client does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace unicorv::base::http::testing {

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  uint32_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0x7f);  // the reserved bit clear
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  return f + payload;
}

// GET https://localhost/ with END_STREAM: indexed :method GET, :scheme
// https, :path /, and :authority as a literal.
inline std::string Get(uint32_t stream) {
  std::string block = "\x82\x87\x84";
  block += '\x01';
  block += '\x09';
  block += "localhost";
  return Frame(0x1, 0x4 | 0x1, stream, block);
}

inline std::string Reset(uint32_t stream) { return Frame(0x3, 0, stream, std::string("\0\0\0\x08", 4)); }

// A TLS connection that chose "h2", frames written and read raw.
class RawH2 {
 public:
  explicit RawH2(const std::string& addr) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char alpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof(alpn) - 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    timeval tv{30, 0};  // a failure bound only: a missing answer fails the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) return;
    const unsigned char* chosen = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &len);
    ok_ = len == 2 && std::string(reinterpret_cast<const char*>(chosen), 2) == "h2";
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~RawH2() {
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  bool Write(const std::string& bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }
  struct Got {
    uint8_t type = 0, flags = 0;
    uint32_t stream = 0;
    std::string payload;
  };
  // The next frame; nullopt when the connection ends first. Every header
  // block goes through the decoder (its table is shared), and the server's
  // SETTINGS are acknowledged as a client does.
  std::optional<Got> Next(int* status = nullptr) {
    std::string head = Read(9);
    if (head.size() < 9) return std::nullopt;
    uint32_t n = (uint8_t(head[0]) << 16) | (uint8_t(head[1]) << 8) | uint8_t(head[2]);
    Got g{static_cast<uint8_t>(head[3]), static_cast<uint8_t>(head[4]),
          ((uint8_t(head[5]) & 0x7fu) << 24) | (uint8_t(head[6]) << 16) | (uint8_t(head[7]) << 8) | uint8_t(head[8]),
          Read(n)};
    if (g.payload.size() < n) return std::nullopt;
    if (g.type == 0x1) {
      int st = Decode(g.payload);
      if (status) *status = st;
    }
    if (g.type == 0x4 && !(g.flags & 0x1) && !Write(Frame(0x4, 0x1, 0, ""))) return std::nullopt;
    return g;
  }
  // The :status of the first answer header on `stream`, frames of other
  // streams skipped; 0 when the connection ends first.
  int StatusOf(uint32_t stream) {
    for (;;) {
      int status = -1;
      auto g = Next(&status);
      if (!g) return 0;
      if (g->type == 0x1 && g->stream == stream) return status;
    }
  }

 private:
  std::string Read(size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      int got = SSL_read(ssl_, buf, static_cast<int>(std::min(n - out.size(), sizeof(buf))));
      if (got <= 0) break;
      out.append(buf, got);
    }
    return out;
  }
  int Decode(const std::string& block) {
    int status = -1;
    auto* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) return -1;
      in += used;
      left -= used;
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        if (std::string(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status") {
          status = std::stoi(std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
        }
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return status;
      }
      if (used == 0 && left == 0) return status;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace unicorv::base::http::testing
