#include "base/http/loop_call.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/http/conn.h"

namespace unicorv::base::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

struct Target {
  bool https = false;
  std::string host, port, path;
};

base::Result<Target> ParseTarget(std::string_view url) {
  Target t;
  if (url.starts_with("https://")) {
    t.https = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return InvalidArgument("unsupported protocol scheme in " + std::string(url));
  }
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const bool bracketed = authority.starts_with('[');
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (!bracketed || authority.find(']') < colon)) {
    UNICORV_RETURN_IF_ERROR(internal::SplitHostPort(authority, t.host, t.port));
  } else {
    t.host = std::string(bracketed ? authority.substr(1, authority.size() - 2) : authority);
    t.port = t.https ? "443" : "80";
  }
  if (t.host.empty()) return InvalidArgument("no host in " + std::string(url));
  return t;
}

class Call : public std::enable_shared_from_this<Call> {
 public:
  Call(net::io_context& ioc, Target t, Request req, LoopCallOptions opts, LoopCallDone done, std::string what)
      : ioc_(ioc), sock_(ioc), timer_(ioc), resolver_(ioc), target_(std::move(t)), req_(std::move(req)),
        opts_(std::move(opts)), done_(std::move(done)), what_(std::move(what)) {
    parser_.body_limit(opts_.max_answer_bytes);
  }

  // On the loop.
  void Start(std::stop_token cancel) {
    if (target_.https) {
      auto ctx = internal::ClientTlsContext(&opts_.tls);
      if (!ctx.ok()) return Finish(ctx.status().WithContext(what_));
      tls_ctx_ = std::move(*ctx);
    }
    std::weak_ptr<Call> weak = weak_from_this();
    on_cancel_.emplace(std::move(cancel), [weak, &ioc = ioc_] {
      net::post(ioc, [weak] {
        if (auto self = weak.lock()) self->Finish(Cancelled(self->what_ + ": cancelled"));
      });
    });
    timer_.expires_after(opts_.timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Finish(DeadlineExceeded(self->what_ + ": i/o timeout"));
    });
    beast::error_code ec;
    auto addr = net::ip::make_address(target_.host, ec);
    if (!ec) {
      unsigned port = 0;
      for (char c : target_.port) port = port * 10 + static_cast<unsigned>(c - '0');
      return Connect({tcp::endpoint(addr, static_cast<unsigned short>(port))});
    }
    resolver_.async_resolve(target_.host, target_.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
                              if (self->finished_) return;
                              if (ec) return self->Fail("lookup " + self->target_.host, ec);
                              std::vector<tcp::endpoint> eps;
                              for (const auto& e : found) eps.push_back(e.endpoint());
                              self->Connect(std::move(eps));
                            });
  }

 private:
  void Connect(std::vector<tcp::endpoint> eps) {
    net::async_connect(sock_, eps, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      if (self->finished_) return;
      if (ec) return self->Fail("dial tcp " + self->target_.host + ":" + self->target_.port, ec);
      beast::error_code ignored;
      self->sock_.set_option(tcp::no_delay(true), ignored);
      if (!self->target_.https) return self->Exchange(self->sock_);
      self->Handshake();
    });
  }

  void Handshake() {
    tls_.emplace(sock_, *tls_ctx_);
    SSL* h = tls_->native_handle();
    const std::string& name = opts_.tls.server_name.empty() ? target_.host : opts_.tls.server_name;
    beast::error_code ec;
    net::ip::make_address(name, ec);
    const bool ip = !ec;
    if (!ip) SSL_set_tlsext_host_name(h, name.c_str());
    if (!opts_.tls.insecure_skip_verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(h);
      if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      }
    }
    tls_->async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
      if (self->finished_) return;
      if (ec) return self->Fail("tls handshake", ec);
      self->Exchange(*self->tls_);
    });
  }

  template <class S>
  void Exchange(S& s) {
    req_.target(target_.path);
    if (req_.find(bh::field::host) == req_.end()) req_.set(bh::field::host, target_.host + ":" + target_.port);
    req_.keep_alive(false);
    req_.prepare_payload();
    bh::async_write(s, req_, [self = shared_from_this(), &s](beast::error_code ec, size_t) {
      if (self->finished_) return;
      if (ec) return self->Fail("write", ec);
      // The head first: an answer whose length is past the bound is refused
      // before its body is read.
      bh::async_read_header(s, self->buf_, self->parser_, [self, &s](beast::error_code ec, size_t) {
        if (self->finished_) return;
        if (ec) return self->Fail("read", ec);
        if (self->TooLong(self->parser_.content_length().value_or(0))) return;
        bh::async_read(s, self->buf_, self->parser_, [self](beast::error_code ec, size_t) {
          if (self->finished_) return;
          if (ec) return self->Fail("read", ec);
          if (self->TooLong(self->parser_.get().body().size())) return;
          self->Finish(self->parser_.release());
        });
      });
    });
  }

  bool TooLong(uint64_t n) {
    if (n <= opts_.max_answer_bytes) return false;
    Finish(Unavailable(what_ + ": the answer is longer than " + std::to_string(opts_.max_answer_bytes) + " bytes"));
    return true;
  }

  void Fail(const std::string& step, const beast::error_code& ec) {
    Finish(Unavailable(what_ + ": " + step + ": " + ec.message()));
  }

  // Once; everything still pending ends aborted and finds the call over.
  void Finish(base::Result<Response> r) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    resolver_.cancel();
    beast::error_code ec;
    sock_.close(ec);
    LoopCallDone done = std::move(done_);
    done(std::move(r));
  }

  net::io_context& ioc_;
  tcp::socket sock_;
  net::steady_timer timer_;
  tcp::resolver resolver_;
  Target target_;
  Request req_;
  LoopCallOptions opts_;
  LoopCallDone done_;
  const std::string what_;
  std::unique_ptr<ssl::context> tls_ctx_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  beast::flat_buffer buf_;
  bh::response_parser<bh::string_body> parser_;
  bool finished_ = false;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
};

}  // namespace

void CallOnLoop(std::string_view url, Request req, LoopCallOptions opts, std::stop_token cancel,
                LoopCallDone done) {
  std::string what = std::string(req.method_string()) + " \"" + std::string(url) + "\"";
  auto target = ParseTarget(url);
  if (!target.ok()) return done(target.status().WithContext(what));
  net::io_context& ioc = internal::Loops::Get().Next();
  // Made on the loop too: a loop's objects are only ever touched there.
  net::post(ioc, [&ioc, target = std::move(*target), req = std::move(req), opts = std::move(opts),
                  done = std::move(done), what = std::move(what), cancel = std::move(cancel)]() mutable {
    auto call = std::make_shared<Call>(ioc, std::move(target), std::move(req), std::move(opts), std::move(done),
                                       std::move(what));
    call->Start(std::move(cancel));
  });
}

}  // namespace unicorv::base::http
