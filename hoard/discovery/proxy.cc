// Requests to a discovery service through a fixed HTTP proxy: the request
// goes to the proxy with the target's absolute URL as its request target.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "base/http/bounded_parser.h"
#include "base/mutex.h"
#include "hoard/discovery/discovery.h"

namespace unicorv::hoard::discovery {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;
using tcp = net::ip::tcp;

constexpr std::chrono::seconds kDialTimeout{30};

// One connection per request; the service is asked a handful of times.
class ProxyStream : public base::http::BodyStream {
 public:
  ProxyStream(std::unique_ptr<net::io_context> io, std::unique_ptr<beast::tcp_stream> s,
              std::unique_ptr<base::http::BoundedResponseParser> p, beast::flat_buffer buf, std::string what,
              std::stop_token cancel)
      : io_(std::move(io)), s_(std::move(s)), p_(std::move(p)), buf_(std::move(buf)), what_(std::move(what)),
        on_cancel_(std::move(cancel), [this] { Close(); }) {
    head_.base() = p_->get().base();
  }
  ~ProxyStream() override { Close(); }

  const base::http::Response& Head() const override { return head_; }

  base::Result<std::string> Next() override {
    for (;;) {
      auto& body = p_->get().body();
      if (!body.empty()) return std::exchange(body, std::string());
      if (p_->is_done()) return std::string();
      beast::error_code ec;
      bh::read_some(*s_, buf_, *p_, ec);
      if (ec) return base::Unavailable(fmt::format("{}: {}", what_, ec.message()));
    }
  }

 private:
  void Close() {
    base::MutexLock lk(mu_);
    beast::error_code ec;
    s_->socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  std::unique_ptr<net::io_context> io_;
  std::unique_ptr<beast::tcp_stream> s_;
  std::unique_ptr<base::http::BoundedResponseParser> p_;
  beast::flat_buffer buf_;
  std::string what_;
  base::http::Response head_;
  base::Mutex mu_;  // one shutdown at a time: the cancel callback's and the destructor's
  std::stop_callback<std::function<void()>> on_cancel_;
};

class ProxyTransport : public client::Transport {
 public:
  explicit ProxyTransport(types::URL proxy) : proxy_(std::move(proxy)) {}

  base::Result<std::unique_ptr<base::http::BodyStream>> Open(std::string_view url, base::http::Request req,
                                                              std::stop_token cancel) override {
    const std::string what = fmt::format("{} {}", std::string(req.method_string()), url);
    UNICORV_ASSIGN_OR_RETURN(types::URL target, types::ParseURL(url));
    if (target.Scheme != "http") {
      return base::Unimplemented(fmt::format("{}: only http targets go through a proxy", what));
    }
    std::string phost, pport;
    if (!types::SplitHostPort(proxy_.Host, &phost, &pport).ok() || pport.empty()) {
      phost = proxy_.Host;
      pport = proxy_.Scheme == "https" ? "443" : "80";
    }
    if (phost.size() >= 2 && phost.front() == '[') phost = phost.substr(1, phost.size() - 2);

    auto io = std::make_unique<net::io_context>();
    tcp::resolver resolver(*io);
    beast::error_code ec;
    auto addrs = resolver.resolve(phost, pport, ec);
    if (ec) return base::Unavailable(fmt::format("{}: proxy {}: {}", what, proxy_.Host, ec.message()));
    auto s = std::make_unique<beast::tcp_stream>(*io);
    s->expires_after(kDialTimeout);
    s->async_connect(addrs, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
    {
      std::stop_callback stop_connect(cancel, [&] { net::post(*io, [&] { s->cancel(); }); });
      io->run();
    }
    io->restart();
    if (ec) return base::Unavailable(fmt::format("{}: proxy {}: {}", what, proxy_.Host, ec.message()));
    s->expires_never();
    if (cancel.stop_requested()) return base::Cancelled(what + ": cancelled");

    req.target(beast::string_view(url.data(), url.size()));
    if (req.find(bh::field::host) == req.end()) req.set(bh::field::host, target.Host);
    req.prepare_payload();
    bh::write(*s, req, ec);
    if (ec) return base::Unavailable(fmt::format("{}: {}", what, ec.message()));

    auto p = std::make_unique<base::http::BoundedResponseParser>();
    // Boost 1.74 compares an unset limit wrongly against Content-Length.
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::flat_buffer buf;
    {
      std::stop_callback stop_read(cancel, [&] {
        beast::error_code ignored;
        s->socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
      bh::read_header(*s, buf, *p, ec);
    }
    if (cancel.stop_requested()) return base::Cancelled(what + ": cancelled");
    if (ec) return base::Unavailable(fmt::format("{}: {}", what, ec.message()));
    return std::unique_ptr<base::http::BodyStream>(std::make_unique<ProxyStream>(
        std::move(io), std::move(s), std::move(p), std::move(buf), what, std::move(cancel)));
  }

 private:
  types::URL proxy_;
};

}  // namespace

std::shared_ptr<client::Transport> NewProxyTransport(types::URL proxy) {
  return std::make_shared<ProxyTransport>(std::move(proxy));
}

}  // namespace unicorv::hoard::discovery
