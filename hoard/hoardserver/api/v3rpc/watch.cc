#include "hoard/hoardserver/api/v3rpc/watch.h"

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "hoard/mvcc/metrics.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {
namespace {

namespace rt = rpctypes;

base::SharedMutex interval_mu;
std::chrono::milliseconds progress_interval GUARDED_BY(interval_mu) = kDefaultProgressReportInterval;

constexpr size_t kCtrlStreamBufLen = 16;
// How often the call's own thread looks whether gRPC ended the call, once
// the client has half-closed: until then its pending read ends with the call.
constexpr std::chrono::milliseconds kCancelPoll{50};

struct StreamEnded {};
using Item = std::variant<mvcc::WatchResponse, pb::WatchResponse, StreamEnded>;

// How the call learns that its caller went and how it ends the caller's
// side: gRPC's context, or nothing to poll for a stream of this process
// (its end comes as the cancellation).
struct CallEnd {
  std::function<bool()> ended;  // null: only the cancellation ends the call
  std::function<void()> abort;
};

class WatchCall {
 public:
  WatchCall(V3Server* s, CallEnd end, WatchStreamIO* stream, CallContext cc, base::clock::Clock* clock)
      : s_(s), end_(std::move(end)), stream_(stream), cc_(std::move(cc)), clock_(clock), ws_(s->KV().NewWatchStream()) {}

  grpc::Status Run(std::stop_source& cancel) {
    sender_ = std::jthread([this] { SendLoop(); });
    forwarder_ = std::jthread([this] {
      while (auto r = ws_->Chan().Recv()) Push(std::move(*r));
      Push(StreamEnded{});
    });
    receiver_ = std::jthread([this] {
      RecvLoop();
      base::MutexLock l(mu_);
      recv_ended_ = true;
      cv_.NotifyAll();
    });

    {
      std::stop_callback wake(cancel.get_token(), [this] {
        base::MutexLock l(mu_);
        cv_.NotifyAll();
      });
      base::MutexLock l(mu_);
      if (end_.ended) {
        // gRPC tells a call's end only when asked; a read under way ends
        // with the call, so the asking waits for the reads to end.
        while (!cancel.stop_requested() && !end_.ended()) {
          if (recv_ended_) {
            cv_.WaitFor(l, kCancelPoll);
          } else {
            cv_.Wait(l, [&]() REQUIRES(mu_) { return cancel.stop_requested() || recv_ended_; });
          }
        }
      } else {
        cv_.Wait(l, [&] { return cancel.stop_requested(); });
      }
    }
    bool by_monitor = cancel.stop_requested();
    // Only a cancellation ends the receive loop's pending read; the client
    // then sees the call cancelled rather than the status below.
    if (by_monitor) end_.abort();
    Close();
    // The only cancellation the server makes itself is the leader monitor's.
    return by_monitor ? ToGrpcStatus(rt::ErrGRPCNoLeader()) : grpc::Status::CANCELLED;
  }

 private:
  void Push(Item it) {
    base::MutexLock l(mu_);
    items_.push_back(std::move(it));
    cv_.NotifyAll();
  }

  // False when the call is closing.
  bool PushCtrl(pb::WatchResponse r) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return ctrl_queued_ < kCtrlStreamBufLen || closing_; });
    if (closing_) return false;
    ctrl_queued_++;
    items_.push_back(std::move(r));
    cv_.NotifyAll();
    return true;
  }

  pb::ResponseHeader Header(int64_t rev) {
    pb::ResponseHeader h;
    h.set_cluster_id(s_->ClusterID());
    h.set_member_id(s_->ID());
    h.set_revision(rev);
    h.set_raft_term(s_->Term());
    return h;
  }

  bool Permitted(const std::string& key, const std::optional<std::string>& end) {
    // The token is resolved again so that the current auth revision applies.
    auto info = s_->AuthStore().AuthInfoFromCtx(cc_.token, cc_.deadline, cc_.cancel);
    if (!info.ok()) return false;
    auth::AuthInfo ai = info->value_or(auth::AuthInfo{});
    return s_->AuthStore().IsRangePermitted(ai, key, auth::PermissionRangeEnd(end.has_value(), end.value_or(""))).ok();
  }

  void RecvLoop() {
    pb::WatchRequest req;
    while (stream_->Read(&req)) {
      if (req.has_create_request()) {
        const auto& cr = req.create_request();
        std::string key = cr.key().empty() ? std::string(1, '\0') : cr.key();
        std::optional<std::string> end;
        if (cr.has_range_end()) end = cr.range_end() == std::string(1, '\0') ? std::string() : cr.range_end();
        std::vector<mvcc::FilterFunc> filters;
        for (int f : cr.filters()) {
          if (f == pb::WatchCreateRequest::NOPUT)
            filters.push_back([](const mvccpb::Event& e) { return e.type() == mvccpb::Event::PUT; });
          else if (f == pb::WatchCreateRequest::NODELETE)
            filters.push_back([](const mvccpb::Event& e) { return e.type() == mvccpb::Event::DELETE; });
        }
        int64_t rev = ws_->Rev();
        int64_t start = cr.start_revision() == 0 ? rev + 1 : cr.start_revision();
        mvcc::WatchID id = -1;
        if (Permitted(key, cr.has_range_end() ? std::optional<std::string>(cr.range_end()) : std::nullopt)) {
          id = ws_->Watch(key, end ? std::optional<std::string_view>(*end) : std::nullopt, start, filters);
        }
        if (id != -1) {
          base::MutexLock l(flags_mu_);
          if (cr.progress_notify()) progress_[id] = true;
          if (cr.prev_kv()) prev_kv_[id] = true;
        }
        pb::WatchResponse resp;
        *resp.mutable_header() = Header(rev);
        resp.set_watch_id(id);
        resp.set_created(true);
        resp.set_canceled(id == -1);
        if (!PushCtrl(std::move(resp))) return;
      } else if (req.has_cancel_request()) {
        int64_t id = req.cancel_request().watch_id();
        if (!ws_->Cancel(id).ok()) continue;
        pb::WatchResponse resp;
        *resp.mutable_header() = Header(ws_->Rev());
        resp.set_watch_id(id);
        resp.set_canceled(true);
        if (!PushCtrl(std::move(resp))) return;
        base::MutexLock l(flags_mu_);
        progress_.erase(id);
        prev_kv_.erase(id);
      }
    }
    // The client closed its sending side: events keep flowing.
  }

  bool Send(const pb::WatchResponse& r) {
    if (!stream_->Write(r)) return false;
    // The events left the store's pending count when they reached the client.
    if (r.events_size() > 0) mvcc::ReportEventReceived(r.events_size());
    return true;
  }

  pb::WatchResponse FromStore(mvcc::WatchResponse wr) {
    bool want_prev;
    {
      base::MutexLock l(flags_mu_);
      auto it = prev_kv_.find(wr.watch_id);
      want_prev = it != prev_kv_.end() && it->second;
    }
    pb::WatchResponse out;
    *out.mutable_header() = Header(wr.revision);
    out.set_watch_id(wr.watch_id);
    out.set_compact_revision(wr.compact_revision);
    for (auto& ev : wr.events) {
      if (want_prev) {
        mvcc::RangeOptions ro;
        ro.rev = ev.kv().mod_revision() - 1;
        auto prev = s_->KV().Range(ev.kv().key(), std::nullopt, ro);
        if (prev.status.ok() && !prev.result.kvs.empty()) *ev.mutable_prev_kv() = prev.result.kvs[0];
      }
      *out.add_events() = std::move(ev);
    }
    return out;
  }

  void SendLoop() {
    std::set<int64_t> announced;
    std::map<int64_t, std::vector<pb::WatchResponse>> held;
    // The timer takes mu_ inside the clock's lock: it is never touched with
    // mu_ held, and it goes (and its callback with it) before mu_ does.
    auto tick = clock_->AfterFunc(GetProgressReportInterval(), [this] {
      base::MutexLock l(mu_);
      tick_due_ = true;
      cv_.NotifyAll();
    });
    while (true) {
      base::MutexLock l(mu_);
      cv_.Wait(l, [&]() REQUIRES(mu_) { return !items_.empty() || closing_ || tick_due_; });
      if (closing_) return;
      // Ticks are due even while responses keep arriving for other watches.
      if (tick_due_) {
        tick_due_ = false;
        l.Unlock();
        {
          base::MutexLock fl(flags_mu_);
          for (auto& [id, due] : progress_) {
            if (due) ws_->RequestProgress(id);
            due = true;
          }
        }
        tick->Reset(GetProgressReportInterval());
        continue;
      }
      Item it = std::move(items_.front());
      items_.pop_front();
      if (std::holds_alternative<pb::WatchResponse>(it)) {
        ctrl_queued_--;
        cv_.NotifyAll();
      }
      l.Unlock();

      if (std::holds_alternative<StreamEnded>(it)) return;
      if (auto* wr = std::get_if<mvcc::WatchResponse>(&it)) {
        int64_t id = wr->watch_id;
        pb::WatchResponse resp = FromStore(std::move(*wr));
        if (!announced.count(id)) {
          held[id].push_back(std::move(resp));
          continue;
        }
        if (!Send(resp)) return;
        if (resp.events_size() > 0) {
          base::MutexLock fl(flags_mu_);
          auto p = progress_.find(id);
          if (p != progress_.end()) p->second = false;
        }
        continue;
      }
      auto& ctrl = std::get<pb::WatchResponse>(it);
      if (!Send(ctrl)) return;
      if (ctrl.canceled()) {
        announced.erase(ctrl.watch_id());
      } else if (ctrl.created()) {
        announced.insert(ctrl.watch_id());
        auto h = held.find(ctrl.watch_id());
        if (h != held.end()) {
          for (auto& r : h->second)
            if (!Send(r)) return;
          held.erase(h);
        }
      }
    }
  }

  void Close() {
    ws_->Close();
    {
      base::MutexLock l(mu_);
      closing_ = true;
      cv_.NotifyAll();
    }
    sender_.join();
    forwarder_.join();
    // The call is cancelled by now, so a pending read returns.
    receiver_.join();
  }

  V3Server* s_;
  const CallEnd end_;
  WatchStreamIO* stream_;
  const CallContext cc_;
  base::clock::Clock* clock_;
  std::unique_ptr<mvcc::WatchStream> ws_;

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Item> items_ GUARDED_BY(mu_);
  size_t ctrl_queued_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  bool tick_due_ GUARDED_BY(mu_) = false;  // a progress tick has passed
  bool recv_ended_ GUARDED_BY(mu_) = false;  // the client half-closed, or the call ended

  base::Mutex flags_mu_;
  std::map<int64_t, bool> progress_ GUARDED_BY(flags_mu_);
  std::map<int64_t, bool> prev_kv_ GUARDED_BY(flags_mu_);

  std::jthread sender_, forwarder_, receiver_;
};

}  // namespace

std::chrono::milliseconds GetProgressReportInterval() {
  base::ReaderLock l(interval_mu);
  return progress_interval;
}

void SetProgressReportIntervalForTest(std::chrono::milliseconds d) {
  base::WriterLock l(interval_mu);
  progress_interval = d;
}

grpc::Status WatchService::Watch(ServerContext* ctx,
                                 grpc::ServerReaderWriter<pb::WatchResponse, pb::WatchRequest>* stream) {
  StreamGuard guard(s_, reg_, ctx);
  if (!guard.status().ok()) return guard.status();
  CallContext cc = MakeCallContext(ctx, guard.cancel().get_token());
  // With authentication on, a call with a bad token is refused outright.
  auto info = s_->AuthStore().AuthInfoFromCtx(cc.token, cc.deadline, cc.cancel);
  if (!info.ok()) return ToGrpcStatus(ToGRPCError(info.status()));
  CallEnd end{[ctx] { return ctx->IsCancelled(); }, [ctx] { ctx->TryCancel(); }};
  WatchCall call(s_, std::move(end), stream, std::move(cc), clock_ != nullptr ? clock_ : &base::clock::RealClock::Get());
  return call.Run(guard.cancel());
}

grpc::Status ServeWatch(V3Server* s, WatchStreamIO* stream, std::stop_source cancel,
                        std::function<void()> abort, base::clock::Clock* clock) {
  if (!s->IsCapabilityEnabled("v3rpc")) return ToGrpcStatus(rpctypes::ErrGRPCNotCapable());
  CallContext cc{std::nullopt, cancel.get_token(), std::nullopt};
  auto info = s->AuthStore().AuthInfoFromCtx(cc.token, cc.deadline, cc.cancel);
  if (!info.ok()) return ToGrpcStatus(ToGRPCError(info.status()));
  WatchCall call(s, CallEnd{nullptr, std::move(abort)}, stream, std::move(cc),
                 clock != nullptr ? clock : &base::clock::RealClock::Get());
  return call.Run(cancel);
}

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
