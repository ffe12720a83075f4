#include "machinery/util/httpstream/spdy/roundtripper.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cctype>

#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/api/errors/errors.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "machinery/util/httpstream/spdy/upgrade.h"

namespace unicorv::machinery::util::httpstream::spdy {
using errors::Error;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace {

constexpr size_t kMaxRefusalBody = 1 << 20;

// Refusal bodies are decoded over a scheme that knows nothing but Status, so a
// Status in any of the wire formats (JSON, YAML, protobuf) is recognised.
class StatusCodecs {
 public:
  static const runtime::Decoder& Decoder() {
    static const StatusCodecs codecs;
    return *codecs.decoder_;
  }

 private:
  StatusCodecs() {
    scheme_.AddUnversionedTypes<metav1::Status>(runtime::GroupVersion("meta.cvz.internal", "v1"));
    factory_ = std::make_unique<runtime::serializer::CodecFactory>(&scheme_);
    decoder_ = factory_->UniversalDecoder();
  }
  runtime::Scheme scheme_;
  std::unique_ptr<runtime::serializer::CodecFactory> factory_;
  std::shared_ptr<const runtime::Decoder> decoder_;
};

// A base/http raw connection seen as the redirect follower's connection.
class ConnAdapter final : public net::Connection {
 public:
  explicit ConnAdapter(std::unique_ptr<base::http::HijackedConn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf.data(), buf.size()); }
  base::Result<size_t> Write(std::string_view data) override {
    UNICORV_RETURN_IF_ERROR(c_->Write(data));
    return data.size();
  }
  base::Status Close() override {
    c_->Close();
    return base::OkStatus();
  }
  std::unique_ptr<base::http::HijackedConn> Release() { return std::move(c_); }

 private:
  std::unique_ptr<base::http::HijackedConn> c_;
};

class PrefixedConn final : public base::http::HijackedConn {
 public:
  PrefixedConn(std::unique_ptr<base::http::HijackedConn> c, std::string prefix)
      : c_(std::move(c)), prefix_(std::move(prefix)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (off_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - off_);
      std::copy_n(prefix_.data() + off_, k, buf);
      off_ += k;
      return k;
    }
    return c_->Read(buf, n);
  }
  base::Status Write(std::string_view data) override { return c_->Write(data); }
  void SetReadTimeout(std::chrono::milliseconds d) override { c_->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::milliseconds d) override { c_->SetWriteTimeout(d); }
  void Close() override { c_->Close(); }
  void CloseWrite() override { c_->CloseWrite(); }
  const base::http::ConnInfo& Info() const override { return c_->Info(); }

 private:
  std::unique_ptr<base::http::HijackedConn> c_;
  std::string prefix_;
  size_t off_ = 0;  // only the reading thread touches it
};

// The request in HTTP/1.1 form, target in origin form.
base::http::TlsFiles TlsFilesFor(const net::TlsClientConfig* cfg) {
  base::http::TlsFiles t;
  if (!cfg) return t;
  t.server_name = cfg->server_name;
  t.insecure_skip_verify = cfg->insecure_skip_verify;
  t.trusted_ca_pem = cfg->ca_pem;
  t.cert_pem = cfg->cert_pem;
  t.key_pem = cfg->key_pem;
  return t;
}

// Reads an answer head off `conn` after the bytes in `raw`; the bytes past
// the head are left in `raw`.
base::Result<net::Response> ReadHead(base::http::HijackedConn& conn, std::string& raw) {
  while (true) {
    UNICORV_ASSIGN_OR_RETURN(auto parsed, net::ParseResponseHead(raw));
    if (parsed) {
      raw.erase(0, parsed->second);
      return std::move(parsed->first);
    }
    if (raw.size() > net::kMaxResponseHeadBytes) return base::InvalidArgument("spdy: answer head too long");
    char buf[4096];
    UNICORV_ASSIGN_OR_RETURN(size_t n, conn.Read(buf, sizeof(buf)));
    if (n == 0) return base::Unavailable("spdy: connection closed before the answer head");
    raw.append(buf, n);
  }
}

// The body of a refusal as its sender meant it, at most kMaxRefusalBody
// bytes of it: none for a 1xx, 204 or 304 answer, else a chunked body
// without its framing, else Content-Length bytes or everything up to the end.
// False when the answer ends before its body does or its framing is broken.
class RefusalBody {
 public:
  RefusalBody(base::http::HijackedConn& conn, std::string pending) : conn_(conn), buf_(std::move(pending)) {}

  bool Read(const net::Response& resp, std::string* body) {
    // No body belongs to these answers, whatever their head says; reading on
    // would wait for a peer that may keep the connection open (a 101 to
    // another protocol).
    if (resp.status / 100 == 1 || resp.status == 204 || resp.status == 304) {
      body->clear();
      return true;
    }
    std::string coding = base::strings::ToLower(resp.header.Get("Transfer-Encoding"));
    if (coding.ends_with("chunked")) return Chunked(body);
    std::string cl = resp.header.Get("Content-Length");
    if (cl.empty()) {
      while (buf_.size() - pos_ < kMaxRefusalBody && Fill(buf_.size() + 1)) {}
      *body = buf_.substr(pos_, kMaxRefusalBody);
      return true;
    }
    size_t want = std::min<size_t>(kMaxRefusalBody, std::strtoull(cl.c_str(), nullptr, 10));
    bool whole = Fill(pos_ + want);
    *body = buf_.substr(pos_, want);
    return whole;
  }

 private:
  bool Chunked(std::string* body) {
    for (;;) {
      std::optional<std::string> line = Line();
      if (!line) return false;
      std::string_view size_text = base::strings::TrimSpace(std::string_view(*line).substr(0, line->find(';')));
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) return false;
      if (size == 0) return true;  // trailers, if any, are of no use here
      size_t take = std::min<uint64_t>(size, kMaxRefusalBody - body->size());
      if (!Fill(pos_ + take)) return false;
      body->append(buf_, pos_, take);
      pos_ += take;
      if (body->size() == kMaxRefusalBody) return true;
      std::optional<std::string> after = Line();
      if (!after || !after->empty()) return false;
    }
  }

  // A line without its end (CRLF or LF); none when the answer ends first or
  // the line is longer than any chunk head.
  std::optional<std::string> Line() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      if (buf_.size() - pos_ > 4096 || !Fill(buf_.size() + 1)) return std::nullopt;
    }
  }

  // Reads until buf_ holds at least n bytes; false when the connection ends
  // first.
  bool Fill(size_t n) {
    while (buf_.size() < n) {
      char chunk[4096];
      auto got = conn_.Read(chunk, sizeof(chunk));
      if (!got.ok() || *got == 0) return false;
      buf_.append(chunk, *got);
    }
    return true;
  }

  base::http::HijackedConn& conn_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<base::http::HijackedConn> WithPrefix(std::unique_ptr<base::http::HijackedConn> conn,
                                                     std::string prefix) {
  if (prefix.empty()) return conn;
  return std::make_unique<PrefixedConn>(std::move(conn), std::move(prefix));
}

std::string ProxyAuth(const net::Url* proxy) {
  if (!proxy || proxy->userinfo.empty()) return "";
  // The proxy compares the user name and password themselves, so the URL's
  // escapes are undone (as the TLS tunnel's client does); a "%" that starts
  // no escape stays as written.
  const std::string creds = base::strings::UserinfoUnescape(proxy->userinfo);
  std::string out(4 * ((creds.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(creds.data()), static_cast<int>(creds.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

SpdyRoundTripper::SpdyRoundTripper(std::shared_ptr<net::TlsClientConfig> tls, bool follow_redirects, Limits limits)
    : tls_(std::move(tls)), follow_redirects_(follow_redirects), limits_(limits) {}

base::Result<std::unique_ptr<base::http::HijackedConn>> SpdyRoundTripper::DialWithoutProxy(const net::Url& url) {
  base::http::ClientOptions o;
  if (url.scheme != "http") o.tls = TlsFilesFor(tls_.get());
  base::http::Client c(std::move(o));
  std::string target = (url.scheme == "http" ? "http://" : "https://") + net::CanonicalAddr(url) + "/";
  return c.DialRaw(target);
}

base::Result<std::unique_ptr<base::http::HijackedConn>> SpdyRoundTripper::DialFor(const net::Request& req) {
  const net::ProxyFunc& pf = proxier ? proxier : net::ProxyFromEnvironment();
  UNICORV_ASSIGN_OR_RETURN(std::optional<net::Url> proxy, (*pf)(req));
  if (!proxy) return DialWithoutProxy(req.url);
  if (req.url.scheme != "http") {
    // The HTTP client opens the tunnel and runs the target's TLS session
    // inside it.
    base::http::ClientOptions o;
    o.tls = TlsFilesFor(tls_.get());
    o.proxy = [via = proxy->String()](std::string_view) -> base::Result<std::string> { return via; };
    base::http::Client c(std::move(o));
    return c.DialRaw("https://" + net::CanonicalAddr(req.url) + "/");
  }
  std::string target = net::CanonicalAddr(req.url);
  UNICORV_ASSIGN_OR_RETURN(auto conn, DialWithoutProxy(*proxy));
  std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (std::string auth = ProxyAuth(&*proxy); !auth.empty()) connect += "Proxy-Authorization: " + auth + "\r\n";
  connect += "\r\n";
  UNICORV_RETURN_IF_ERROR(conn->Write(connect));
  std::string raw;
  UNICORV_ASSIGN_OR_RETURN(net::Response answer, ReadHead(*conn, raw));
  // A refused tunnel fails here, not later as a puzzling upgrade failure.
  if (answer.status < 200 || answer.status > 299) {
    conn->Close();
    return base::Unavailable("spdy: proxy refused the tunnel to " + target + ": " + std::to_string(answer.status) + " " +
                       answer.reason);
  }
  return WithPrefix(std::move(conn), std::move(raw));
}

base::Result<std::unique_ptr<net::Connection>> SpdyRoundTripper::Dial(const net::Request& req) {
  UNICORV_ASSIGN_OR_RETURN(auto conn, DialFor(req));
  if (base::Status st = conn->Write(net::SerializeRequest(req)); !st.ok()) {
    conn->Close();
    return st;
  }
  return std::unique_ptr<net::Connection>(std::make_unique<ConnAdapter>(std::move(conn)));
}

base::Result<net::Response> SpdyRoundTripper::RoundTrip(net::Request& req) {
  net::Header header = net::CloneHeader(&req.header);
  header.Add(kHeaderConnection, "Upgrade");
  header.Add(kHeaderUpgrade, kHeaderSpdy31);
  std::unique_ptr<net::Connection> conn;
  std::string raw;
  if (follow_redirects_) {
    UNICORV_ASSIGN_OR_RETURN(net::UpgradeConnection uc,
                             net::ConnectWithRedirects(req.method, req.url, header, req.body, *this));
    conn = std::move(uc.conn);
    raw = std::move(uc.raw);
  } else {
    net::Request clone = net::CloneRequest(req);
    clone.header = header;
    UNICORV_ASSIGN_OR_RETURN(conn, Dial(clone));
  }
  auto* adapter = dynamic_cast<ConnAdapter*>(conn.get());
  if (!adapter) return base::Internal("spdy: unexpected connection type");
  conn_ = adapter->Release();
  auto head = ReadHead(*conn_, raw);
  if (!head.ok()) {
    conn_->Close();
    conn_.reset();
    return head.status();
  }
  after_head_ = std::move(raw);
  return std::move(head).value();
}

errors::Error SpdyRoundTripper::NewConnection(const net::Response& resp, std::unique_ptr<Connection>* out) {
  std::string connection = base::strings::ToLower(resp.header.Get(kHeaderConnection));
  std::string upgrade = base::strings::ToLower(resp.header.Get(kHeaderUpgrade));
  if (!conn_) return Error(base::FailedPrecondition("spdy: no upgrade round trip was made"));
  if (resp.status == 101 && connection.find("upgrade") != std::string::npos &&
      upgrade.find("spdy/3.1") != std::string::npos) {
    auto c = NewClientConnection(WithPrefix(std::move(conn_), std::move(after_head_)), limits_);
    if (!c.ok()) return Error(c.status());
    *out = std::move(c).value();
    return {};
  }
  std::string body;
  bool read_failed = !RefusalBody(*conn_, std::move(after_head_)).Read(resp, &body);
  conn_->Close();
  conn_.reset();
  std::string message;
  if (read_failed) {
    message = "unable to read error from server response";
  } else {
    message = std::string(base::strings::TrimSpace(body));
    // A blank body holds no Status, though the decoder would read it as an
    // empty one.
    if (!message.empty()) {
      auto decoded = StatusCodecs::Decoder().Decode(body, nullptr, runtime::MakeObject(metav1::Status{}));
      if (decoded.ok() && decoded->object != nullptr) {
        if (const auto* status = decoded->object->As<metav1::Status>()) {
          return api::errors::ToError(std::make_shared<api::errors::StatusError>(*status));
        }
      }
    }
  }
  return Error(base::Unavailable("unable to upgrade connection: " + message));
}

}  // namespace unicorv::machinery::util::httpstream::spdy
