// Requests to a discovery service through a fixed HTTP proxy: a plain
// target's request goes to the proxy with its absolute URL as the request
// target, an https target's through the proxy's CONNECT tunnel with its TLS
// session inside (the shared HTTP client's proxy support).
#include <chrono>

#include "base/http/http.h"
#include "hoard/discovery/discovery.h"

namespace unicorv::hoard::discovery {

namespace {

constexpr std::chrono::seconds kDialTimeout{30};

class ProxyTransport : public client::Transport {
 public:
  explicit ProxyTransport(const types::URL& proxy) : client_(Options(proxy)) {}

  base::Result<std::unique_ptr<base::http::BodyStream>> Open(std::string_view url, base::http::Request req,
                                                              std::stop_token cancel) override {
    return client_.Open(url, std::move(req), std::move(cancel));
  }

 private:
  static base::http::ClientOptions Options(const types::URL& proxy) {
    base::http::ClientOptions o;
    o.dial_timeout = kDialTimeout;
    // The service is asked a handful of times.
    o.max_idle_per_host = 0;
    o.proxy = [via = proxy.String()](std::string_view) -> base::Result<std::string> { return via; };
    return o;
  }

  base::http::Client client_;
};

}  // namespace

std::shared_ptr<client::Transport> NewProxyTransport(types::URL proxy) {
  return std::make_shared<ProxyTransport>(proxy);
}

}  // namespace unicorv::hoard::discovery
