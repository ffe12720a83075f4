#include "aggregator/apiserver/handler_proxy.h"

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <tuple>

#include "base/http/answer_later.h"
#include "base/http/conn.h"
#include "base/http/open_on_loop.h"
#include "base/log.h"
#include "server/server/filters/answer_owner.h"
#include "base/mutex.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "server/util/proxy/upgradeaware.h"

namespace unicorv::aggregator::apiserver {

namespace http = ::unicorv::base::http;
namespace bh = ::unicorv::base::http::bh;
namespace proxy = ::unicorv::server::util::proxy;

namespace {

// One client per distinct TLS setting, so connections to a service are
// pooled across requests and APIServices.
using ClientKey = std::tuple<std::string, std::string, std::string, bool, std::string, int64_t, size_t>;
struct ClientCache {
  base::Mutex mu;
  std::map<ClientKey, std::weak_ptr<http::Client>> clients GUARDED_BY(mu);
};

bool SameTls(const http::TlsFiles& a, const http::TlsFiles& b) {
  return a.cert_pem == b.cert_pem && a.key_pem == b.key_pem && a.trusted_ca_pem == b.trusted_ca_pem &&
         a.insecure_skip_verify == b.insecure_skip_verify && a.server_name == b.server_name;
}

// Settings that cannot make a TLS client (a proxy client key that does not
// match its certificate) are found here, so every request is answered with
// the reason instead of a failed exchange with the service.
base::Result<std::shared_ptr<http::Client>> SharedClient(const http::ClientOptions& base, const http::TlsFiles& tls) {
  if (base.dial) {
    UNICORV_RETURN_IF_ERROR(http::internal::ClientTlsContext(&tls).status());
    http::ClientOptions o = base;
    o.tls = tls;
    return std::make_shared<http::Client>(std::move(o));
  }
  static auto* cache = new ClientCache();
  ClientKey key{tls.cert_pem, tls.key_pem, tls.trusted_ca_pem, tls.insecure_skip_verify, tls.server_name,
                base.dial_timeout.count(), base.max_idle_per_host};
  base::MutexLock l(cache->mu);
  if (auto c = cache->clients[key].lock()) return c;
  UNICORV_RETURN_IF_ERROR(http::internal::ClientTlsContext(&tls).status());
  http::ClientOptions o = base;
  o.tls = tls;
  auto c = std::make_shared<http::Client>(std::move(o));
  cache->clients[key] = c;
  return c;
}

class PlainResponder final : public proxy::ErrorResponder {
 public:
  void Error(http::ResponseWriter& w, const base::Status& err) override {
    (void)w.Send(http::PlainError(500, err.message()));
  }
  // It keeps nothing of the call: an upgrade's wait for the service can be
  // answered later, from the loops.
  std::shared_ptr<ErrorResponder> Keep() override { return std::make_shared<PlainResponder>(); }
};

}  // namespace

void SetAuthProxyHeaders(bh::fields& h, const std::string& user, const std::vector<std::string>& groups,
                         const std::map<std::string, std::vector<std::string>>& extra) {
  std::vector<std::string> drop;
  for (const auto& f : h) {
    std::string lower = base::strings::ToLower(std::string_view(f.name_string().data(), f.name_string().size()));
    if (lower == "x-remote-user" || lower == "x-remote-group" || lower.starts_with("x-remote-extra-")) {
      drop.emplace_back(f.name_string());
    }
  }
  for (const auto& n : drop) h.erase(n);
  h.set("X-Remote-User", user);
  for (const auto& g : groups) h.insert("X-Remote-Group", g);
  for (const auto& [k, values] : extra) {
    for (const auto& v : values) h.insert("X-Remote-Extra-" + k, v);
  }
}

ProxyHandler::ProxyHandler(ContextMapperPtr mapper, http::Handler local_delegate, std::string proxy_client_cert,
                           std::string proxy_client_key, http::ClientOptions proxy_transport,
                           std::shared_ptr<const ServiceResolver> resolver)
    : mapper_(std::move(mapper)),
      local_delegate_(std::move(local_delegate)),
      proxy_client_cert_(std::move(proxy_client_cert)),
      proxy_client_key_(std::move(proxy_client_key)),
      proxy_transport_(std::move(proxy_transport)),
      resolver_(std::move(resolver)) {}

void ProxyHandler::UpdateAPIService(const apireg::APIService& service) {
  auto info = std::make_shared<ProxyHandlingInfo>();
  if (!service.Spec.Service) {
    info->local = true;
    info_.store(std::move(info));
    local_.store(true, std::memory_order_release);
    return;
  }
  info->service_name = service.Spec.Service->Name;
  info->service_namespace = service.Spec.Service->Namespace;
  http::TlsFiles tls;
  tls.insecure_skip_verify = service.Spec.InsecureSkipTLSVerify;
  tls.server_name = info->service_name + "." + info->service_namespace + ".svc";
  tls.cert_pem = proxy_client_cert_;
  tls.key_pem = proxy_client_key_;
  tls.trusted_ca_pem = service.Spec.CABundle.data;
  info->tls = tls;
  // A dial function (the node tunnels) cannot be compared, so a client that
  // dials with one is not shared through the cache: it stays this handler's
  // while the TLS settings stay the same.
  std::shared_ptr<const ProxyHandlingInfo> prev = info_.load();
  if (proxy_transport_.dial && prev && prev->client && SameTls(prev->tls, tls)) {
    info->client = prev->client;
  } else if (auto client = SharedClient(proxy_transport_, tls); client.ok()) {
    info->client = std::move(*client);
  } else {
    info->transport_building_error = std::string(client.status().message());
  }
  info_.store(std::move(info));
  local_.store(false, std::memory_order_release);
}

void ProxyHandler::Serve(http::ServerRequest& r, http::ResponseWriter& w) const {
  std::shared_ptr<const ProxyHandlingInfo> info;
  if (!local_.load(std::memory_order_acquire)) info = info_.load();
  if (!info || info->local) {
    if (local_delegate_) return local_delegate_(r, w);
    (void)w.Send(http::PlainError(404, ""));
    return;
  }
  if (!info->transport_building_error.empty()) {
    (void)w.Send(http::PlainError(500, info->transport_building_error));
    return;
  }
  auto ctx = mapper_ ? mapper_->Get(r) : std::nullopt;
  if (!ctx) {
    (void)w.Send(http::PlainError(500, "missing context"));
    return;
  }
  const auto& user = ctx->User();
  if (!user) {
    (void)w.Send(http::PlainError(500, "missing user"));
    return;
  }
  auto url = resolver_ ? resolver_->ResolveEndpoint(info->service_namespace, info->service_name)
                       : base::Result<std::string>(base::Unavailable("no service resolver"));
  if (!url.ok()) {
    (void)w.Send(http::PlainError(500, "missing route (" + url.status().message() + ")"));
    return;
  }
  if (!info->client) {
    (void)w.Send(http::PlainError(404, ""));
    return;
  }
  proxy::Location location;
  location.scheme = "https";
  location.host = url->substr(url->find("://") == std::string::npos ? 0 : url->find("://") + 3);
  location.path = base::strings::PathEscape(r.path);
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(r.raw_query, q);
  r.raw_query = base::strings::EncodeQuery(q);
  location.raw_query = r.raw_query;
  // The request is ours from here on: the user headers replace the caller's.
  SetAuthProxyHeaders(r.msg, user->GetName(), user->GetGroups(), user->GetExtra());
  const std::string location_url = location.String();
  PlainResponder responder;
  proxy::UpgradeAwareHandler h(std::move(location), info->client, responder);
  h.wrap_transport = true;
  h.upgrade_required = proxy::IsUpgradeRequest(r);
  // An upgrade the service redirects is followed while the
  // StreamingProxyRedirects gate is on (the proxy checks the gate).
  h.intercept_redirects = true;
  if (h.upgrade_required) {
    // The wait for the service's answer has its own deadline, and a joined
    // session outlives this call: it ends with the client itself.
    h.Serve(r, w);
    return;
  }
  // The answer is the service's, passed on as it comes and counted in the
  // answer budget as it is sent: a list does not hold its user's turn.
  ::unicorv::server::server::filters::LetListTurnGo();
  // The wait on the service ends with the request: its client going, or
  // its deadline (a service that never answers would otherwise hold the
  // request's places for as long as the client stays). Answered later from
  // the loops, the wait goes on past this call: so do these ends, until the
  // answer is over.
  struct Ends {
    std::stop_source ended;
    std::optional<std::stop_callback<std::function<void()>>> on_gone, on_done;
  };
  auto ends = std::make_shared<Ends>();
  std::shared_ptr<http::LaterAnswer> later;
  if (http::OpensOnLoop(*info->client, location_url)) later = http::AnswerLater(w);
  ends->on_gone.emplace(r.gone, [e = ends.get()] { e->ended.request_stop(); });
  // Answered later, the deadline's 504 is the request's own answer and its
  // end stops the wait (below): stopped here first, the wait would answer
  // its cancel as an unreachable service before it.
  ends->on_done.emplace(ctx->Done(), [e = ends.get(), ctx = *ctx, later_answer = later != nullptr] {
    if (later_answer && base::Is(ctx.Err(), ::unicorv::server::endpoints::request::kDeadlineExceeded)) return;
    e->ended.request_stop();
  });
  std::stop_token gone = std::exchange(r.gone, ends->ended.get_token());
  if (later) {
    // An answer over (the 504 sent, the client gone) ends the wait too: the
    // deadline's own end may be dropped with these ends before it ran.
    later->OnEnd([ends] { ends->ended.request_stop(); });
    http::LaterWriter lw(later);
    h.Serve(r, lw);
  } else {
    h.Serve(r, w);
  }
  r.gone = std::move(gone);
}

}  // namespace unicorv::aggregator::apiserver
