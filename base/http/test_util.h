// Test helpers: a served loopback listener, raw sockets, and certificates
// made on the spot with OpenSSL (a CA, server and client leaves).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>

#include "base/http/http.h"
#include "base/http/pool.h"

namespace unicorv::base::http::testing {

namespace net = boost::asio;
namespace beast = boost::beast;

// What a shell command printed (standard output and error); "" when it
// could not run.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// An HTTP/1.1 answer with `status` and `body`.
// A handler pool of one thread, so a test can tell what holds it; `max_queue`
// requests wait for it at most (0: the handlers' default).
inline HandlerPool OneThreadPool(size_t max_queue = 0) {
  HandlerPool pool;
  pool.bound.keep = pool.bound.max_threads = 1;
  if (max_queue > 0) pool.bound.max_queue = max_queue;
  return pool;
}

inline Response Text(int status, std::string body) {
  Response res{static_cast<bh::status>(status), 11};
  res.body() = std::move(body);
  return res;
}

// What is left of a streamed answer, read to its end (a failed read is a
// test failure, and ends it there).
inline std::string ReadRest(BodyStream& s) {
  std::string out;
  for (;;) {
    auto part = s.Next();
    if (!part.ok()) {
      ADD_FAILURE() << part.status().ToString();
      break;
    }
    if (part->empty()) break;
    out += *part;
  }
  return out;
}

// A Server on a loopback port, serving until the fixture goes.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions o = {}, std::string listen = "127.0.0.1:0") {
    auto fd = Listen(listen);
    if (!fd.ok()) {
      error = fd.status();
      return;
    }
    lfd_ = *fd;
    addr = LocalAddress(lfd_);
    auto s = Server::New(std::move(h), std::move(o));
    if (!s.ok()) {
      error = s.status();
      return;
    }
    server = std::move(s).value();
    thread_ = std::thread([this] { serve_status_ = server->Serve(lfd_); });
  }
  ~TestServer() {
    if (server) (void)server->Stop();
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) ::close(lfd_);
  }
  std::string Url(std::string_view path, bool https = false) const {
    return std::string(https ? "https://" : "http://") + addr + std::string(path);
  }

  base::Status error;
  std::unique_ptr<Server> server;
  std::string addr;

 private:
  int lfd_ = -1;
  std::thread thread_;
  base::Status serve_status_;
};

// A plain TCP connection to `addr` for writing bytes by hand.
class RawConn {
 public:
  explicit RawConn(const std::string& addr) : sock_(ioc_) {
    auto colon = addr.rfind(':');
    std::string host = addr.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    net::ip::tcp::endpoint ep(net::ip::make_address(host), static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    sock_.connect(ep);
  }
  void Write(std::string_view bytes) { net::write(sock_, net::buffer(bytes.data(), bytes.size())); }
  // Ends what this side sends; the server's answer can still be read.
  void CloseWrite() { sock_.shutdown(net::socket_base::shutdown_send); }
  // One answer; Head answers are read without a body.
  bh::response<bh::string_body> Read(bool head = false) {
    bh::response_parser<bh::string_body> p;
    // Unlimited by the largest length: this Boost release compares a length
    // with an unset limit as if the limit were nothing.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head) p.skip(true);
    bh::read(sock_, buf_, p);
    return p.release();
  }
  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    beast::error_code ec;
    char chunk[4096];
    for (;;) {
      size_t n = sock_.read_some(net::buffer(chunk), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    return out;
  }
  // What the buffer holds, else what one read gives; "" at the end.
  std::string ReadSome() {
    if (buf_.size() > 0) {
      std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
      buf_.consume(buf_.size());
      return out;
    }
    beast::error_code ec;
    char chunk[4096];
    size_t n = sock_.read_some(net::buffer(chunk), ec);
    return ec ? "" : std::string(chunk, n);
  }
  // True once the server closed the connection (EOF or reset).
  bool ClosedByPeer() {
    if (buf_.size() > 0) return false;
    beast::error_code ec;
    char c;
    sock_.read_some(net::buffer(&c, 1), ec);
    return static_cast<bool>(ec);
  }
  void Close() { sock_.close(); }
  int fd() { return sock_.native_handle(); }

 private:
  net::io_context ioc_;
  net::ip::tcp::socket sock_;
  beast::flat_buffer buf_;
};

// ---- certificates

struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string key_file, cert_file;
};

inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `ca` (self-signed when ca is null).
// `san` like "IP:127.0.0.1,DNS:localhost"; empty for none.
inline KeyCert MakeCert(const std::filesystem::path& dir, const std::string& name, const std::string& cn,
                        const KeyCert* ca, const std::string& san, bool is_ca) {
  KeyCert kc;
  kc.key = EVP_EC_gen("P-256");
  kc.cert = X509_new();
  X509_set_version(kc.cert, 2);
  static std::mt19937_64 rng(std::random_device{}());
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(kc.cert), rng() >> 1);
  X509_gmtime_adj(X509_getm_notBefore(kc.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(kc.cert), 24 * 3600);
  X509_set_pubkey(kc.cert, kc.key);
  X509_NAME* subject = X509_get_subject_name(kc.cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509* issuer = ca ? ca->cert : kc.cert;
  X509_set_issuer_name(kc.cert, X509_get_subject_name(issuer));
  if (is_ca) {
    AddExt(kc.cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(kc.cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(kc.cert, issuer, NID_basic_constraints, "CA:FALSE");
    AddExt(kc.cert, issuer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (!san.empty()) AddExt(kc.cert, issuer, NID_subject_alt_name, san.c_str());
  X509_sign(kc.cert, ca ? ca->key : kc.key, EVP_sha256());

  kc.key_file = (dir / (name + ".key")).string();
  kc.cert_file = (dir / (name + ".crt")).string();
  FILE* f = std::fopen(kc.key_file.c_str(), "w");
  PEM_write_PrivateKey(f, kc.key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(kc.cert_file.c_str(), "w");
  PEM_write_X509(f, kc.cert);
  std::fclose(f);
  return kc;
}

// A CA, a server leaf for 127.0.0.1 / localhost and two client leaves, the
// second signed by an unrelated CA.
struct TestPki {
  TestPki() {
    dir = std::filesystem::temp_directory_path() /
          ("http-pki-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    ca = MakeCert(dir, "ca", "test-ca", nullptr, "", true);
    other_ca = MakeCert(dir, "other-ca", "other-ca", nullptr, "", true);
    server = MakeCert(dir, "server", "test-server", &ca, "IP:127.0.0.1,DNS:localhost", false);
    client = MakeCert(dir, "client", "client-a", &ca, "", false);
    stranger = MakeCert(dir, "stranger", "stranger", &other_ca, "", false);
  }
  ~TestPki() {
    for (KeyCert* kc : {&ca, &other_ca, &server, &client, &stranger}) {
      EVP_PKEY_free(kc->key);
      X509_free(kc->cert);
    }
    std::filesystem::remove_all(dir);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  TlsFiles ServerFiles(bool client_auth) const {
    TlsFiles f;
    f.cert_file = server.cert_file;
    f.key_file = server.key_file;
    f.trusted_ca_file = ca.cert_file;
    f.client_cert_auth = client_auth;
    return f;
  }
  TlsFiles ClientFiles(const KeyCert* leaf) const {
    TlsFiles f;
    if (leaf) {
      f.cert_file = leaf->cert_file;
      f.key_file = leaf->key_file;
    }
    f.trusted_ca_file = ca.cert_file;
    return f;
  }

  std::filesystem::path dir;
  KeyCert ca, other_ca, server, client, stranger;
};

}  // namespace unicorv::base::http::testing
