// The version-2 request path: writes and quorum reads through the log,
// plain reads and watches from the local tree, and the leader's expiry sync.
#include "base/log.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/hoardserverpb/request.h"
#include "hoard/hoardserver/metrics.h"
#include "hoard/hoardserver/server.h"
#include "hoard/raft/errors.h"

namespace unicorv::hoard::hoardserver {

using Clock = std::chrono::steady_clock;
using pkg::wait::Notifier;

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
  const uint64_t id = r.id();
  // Registered before the proposal, so a fast apply always finds it.
  auto n = w_.Register(id);
  auto deadline = Clock::now() + cfg_.ReqTimeout();
  if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();
  const ServerMetrics& sm = Metrics();
  sm.proposals_pending->Inc();
  struct Lower {
    const ServerMetrics& m;
    ~Lower() { m.proposals_pending->Dec(); }
  } lower{sm};
  node_->ProposeAsync(Context::WithDeadline(deadline, ctx.token()), std::move(data),
                      [this, id](const base::Status& st) {
                        if (st.ok() || st.code() == base::Code::kCancelled ||
                            st.code() == base::Code::kDeadlineExceeded) {
                          return;
                        }
                        w_.Trigger(id, Failed(st == raft::ErrNodeStopped() ? ErrServerStopped() : st));
                      });
  switch (WaitFor(*n, ctx, deadline)) {
    case Notifier::Outcome::kDelivered: {
      auto v = n->Take();
      if (!v) return Failed(ErrServerStopped());
      return std::any_cast<V2Response>(std::move(*v));
    }
    case Notifier::Outcome::kStopped:
      w_.Trigger(id, std::nullopt);
      if (done_.stop_requested()) return Failed(ErrServerStopped());
      sm.proposals_failed_total->Inc();
      return Failed(ErrRequestCancelled());
    case Notifier::Outcome::kDeadline:
      break;
  }
  w_.Trigger(id, std::nullopt);
  sm.proposals_failed_total->Inc();
  return Failed(ErrRequestTimedOut());
}

void HoardServer::SyncV2(std::stop_token stop) {
  pb::Request r;
  r.set_id(req_id_gen_->Next());
  r.set_method("SYNC");
  r.set_time(std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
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
