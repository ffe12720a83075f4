// The version-2 request path: writes and quorum reads through the log,
// plain reads and watches from the local tree, and the leader's expiry sync.
#include "base/log.h"
#include "base/clock/clock.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/hoardserverpb/request.h"
#include "hoard/hoardserver/metrics.h"
#include "hoard/hoardserver/proposer.h"
#include "hoard/hoardserver/server.h"
#include "hoard/raft/errors.h"

namespace unicorv::hoard::hoardserver {

using Clock = std::chrono::steady_clock;
using Notifier = pkg::wait::Notifier<>;

namespace {

V2Response Failed(base::Status err) {
  V2Response out;
  out.Err = std::move(err);
  return out;
}

}  // namespace

V2Response HoardServer::Do(const Context& ctx, pb::Request r) {
  r.set_id(req_id_gen_->Next());
  if (r.method() == "GET" && r.quorum()) r.set_method("QGET");
  const std::string& m = r.method();
  if (m == "POST" || m == "PUT" || m == "DELETE" || m == "QGET") return ProcessV2(ctx, r);
  if (m == "GET" || m == "HEAD") {
    base::Gate::Pass pass = gate().Enter();
    if (!pass) return Failed(ErrServerStopped());
    V2Response out;
    if (m == "GET" && r.wait()) {
      auto w = v2store_->Watch(r.path(), r.recursive(), r.stream(), r.since());
      if (w.ok()) {
        out.Watcher = std::move(*w);
      } else {
        out.StoreErr = w.error();
      }
      return out;
    }
    auto ev = v2store_->Get(r.path(), r.recursive(), r.sorted());
    if (ev.ok()) {
      out.Event = std::move(*ev);
    } else {
      out.StoreErr = ev.error();
    }
    return out;
  }
  return Failed(ErrUnknownMethod());
}

V2Response HoardServer::ProcessV2(const Context& ctx, const pb::Request& r) {
  pb::InternalRaftRequest ir;
  *ir.mutable_v2() = r;
  hoardserverpb::MarkRequestFields(ir.mutable_v2());
  std::string data = ir.SerializeAsString();
  return internal::Await<V2Response>([&](std::function<void(V2Response)> done) {
    proposer_->ProposeAndAwait(ctx, r.id(), std::move(data), [done = std::move(done)](base::Result<Applied> res) {
      if (!res.ok()) return done(Failed(res.status()));
      if (auto* v2 = std::get_if<V2Response>(&*res)) return done(std::move(*v2));
      done(Failed(base::Internal("hoardserver: a version-3 answer for a version-2 request")));
    });
  });
}

void HoardServer::SyncV2(std::stop_token stop) {
  // A read-only store expires nothing: the proposal would wait out its
  // time-out on a log nobody writes.
  if (sh_.Faulted() || !disk_->Check().ok()) return;
  pb::Request r;
  r.set_id(req_id_gen_->Next());
  r.set_method("SYNC");
  r.set_time(std::chrono::duration_cast<std::chrono::nanoseconds>(
                 base::clock::RealClock::Get().Now().time_since_epoch())
                 .count());
  pb::InternalRaftRequest ir;
  *ir.mutable_v2() = r;
  hoardserverpb::MarkRequestFields(ir.mutable_v2());
  // Nobody waits for the answer; a sync lost to a leader change is made
  // again by the next leader.
  base::Status st = node_->Propose(raft::Context::WithTimeout(cfg_.ReqTimeout(), stop), ir.SerializeAsString());
  if (!st.ok()) {
    UNICORV_V(2)("v2 sync proposal failed: {}", st.message());
  }
}

}  // namespace unicorv::hoard::hoardserver
