// Lease renewals and time-to-live queries reach the leader's lessor: a
// member that is not the leader sends them on over the leader's peer URLs.
#include <algorithm>
#include <atomic>
#include <memory>

#include "hoard/hoardserver/clock_deadline.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/server.h"
#include "hoard/lease/leasehttp/http.h"

namespace unicorv::hoard::hoardserver {

namespace leasehttp = lease::leasehttp;

namespace {

// A leader whose URLs all refuse at once is asked again after this pause,
// not in a loop that spins until the deadline.
constexpr auto kForwardRetryPause = std::chrono::milliseconds(50);

leasehttp::Transport PeerTransport(base::http::Client& client) {
  return [&client](const leasehttp::HttpRequest& in, std::stop_token cancel) -> base::Result<leasehttp::HttpResponse> {
    base::http::Request req;
    req.method_string(in.method);
    for (const auto& [k, v] : in.headers) req.set(k, v);
    req.body() = in.body;
    req.prepare_payload();
    UNICORV_ASSIGN_OR_RETURN(base::http::Response res, client.Do(in.url, std::move(req), cancel));
    leasehttp::HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
    out.body = std::move(res.body());
    return out;
  };
}

}  // namespace

base::Status HoardServer::ForwardToLeader(
    const Context& ctx, const std::function<base::Status(const std::string& url, std::stop_token)>& send) {
  auto limit = clock_.SteadyNow() + cfg_.ReqTimeout();
  if (ctx.deadline()) limit = std::min(limit, OnClock(clock_, *ctx.deadline()));
  // Ends at the deadline, the caller's cancellation or the server's stop;
  // shared with the timer, which may fire after this call returned.
  auto done = std::make_shared<std::stop_source>();
  auto timer = clock_.AfterFunc(std::max<base::clock::Duration>(limit - clock_.SteadyNow(), base::clock::Duration(1)),
                                [done] { done->request_stop(); });
  std::stop_callback on_cancel(ctx.token(), [done] { done->request_stop(); });
  // The stop's request, not its teardown: that waits for the requests inside.
  std::stop_callback on_stop(run_stop_.get_token(), [done] { done->request_stop(); });
  const std::stop_token stop = done->get_token();
  bool leader_known = false;
  while (!stop.stop_requested()) {
    uint64_t lead = 0;
    {
      base::MutexLock lock(sh_.lead_mu);
      if (!sh_.lead_cv.Wait(lock, stop, [&] { return sh_.lead.load() != 0; })) break;
      lead = sh_.lead.load();
    }
    leader_known = true;
    if (auto m = cluster_->MemberByID(lead)) {
      for (const auto& url : m->peerurls()) {
        base::Status st = send(url, stop);
        if (st.ok() || base::Is(st, lease::kErrLeaseNotFound)) return st;
        if (stop.stop_requested()) break;
      }
    }
    base::Mutex m;
    base::CondVar cv;
    base::MutexLock lock(m);
    cv.WaitFor(lock, stop, kForwardRetryPause, [] { return false; });
  }
  timer->Stop();
  if (run_stop_.stop_requested()) return ErrServerStopped();
  if (ctx.token().stop_requested()) return ErrRequestCancelled();
  return leader_known ? ErrRequestTimedOut() : ErrNoLeader();
}

base::Result<int64_t> HoardServer::LeaseRenew(const Context& ctx, int64_t id) {
  // Held while forwarding too: the teardown waits for it.
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return ErrServerStopped();
  auto local = lessor_->Renew(id);
  if (local.ok() || !base::Is(local.status(), lease::kErrNotPrimary)) return local;
  const leasehttp::Transport rt = PeerTransport(*lease_client_);
  int64_t ttl = -1;
  base::Status st = ForwardToLeader(ctx, [&](const std::string& url, std::stop_token stop) {
    auto got = leasehttp::RenewHTTP(stop, id, url + std::string(leasehttp::kLeasePrefix), rt);
    if (got.ok()) ttl = *got;
    return got.status();
  });
  if (!st.ok()) return st;
  return ttl;
}

base::Result<pb::LeaseTimeToLiveResponse> HoardServer::LeaseTimeToLive(const Context& ctx,
                                                                       const pb::LeaseTimeToLiveRequest& r) {
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return ErrServerStopped();
  if (Leader() == id_) {
    auto l = lessor_->Lookup(r.id());
    if (l == nullptr) return lease::ErrLeaseNotFound();
    pb::LeaseTimeToLiveResponse out;
    out.mutable_header();
    out.set_id(r.id());
    out.set_ttl(l->Remaining() / 1'000'000'000);
    out.set_grantedttl(l->TTL());
    if (r.keys()) {
      for (const auto& k : l->Keys()) out.add_keys(k);
    }
    return out;
  }
  const leasehttp::Transport rt = PeerTransport(*lease_client_);
  pb::LeaseTimeToLiveResponse out;
  base::Status st = ForwardToLeader(ctx, [&](const std::string& url, std::stop_token stop) {
    auto got = leasehttp::TimeToLiveHTTP(stop, r.id(), r.keys(), url + std::string(leasehttp::kLeaseInternalPrefix), rt);
    if (got.ok()) out = got->leasetimetoliveresponse();
    return got.status();
  });
  if (!st.ok()) return st;
  return out;
}

}  // namespace unicorv::hoard::hoardserver
