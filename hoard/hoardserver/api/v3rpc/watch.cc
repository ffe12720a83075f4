#include "hoard/hoardserver/api/v3rpc/watch.h"

#include <openssl/rand.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/serial_turns.h"
#include "base/worker_pool.h"
#include "hoard/mvcc/metrics.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {
namespace {

namespace rt = rpctypes;

base::SharedMutex interval_mu;
std::chrono::milliseconds progress_interval GUARDED_BY(interval_mu) = kDefaultProgressReportInterval;

// Control answers waiting to be written: past this the call reads no more
// requests until some went out.
constexpr size_t kCtrlStreamBufLen = 16;
// Answers made ahead of the client's reading: past this the key space's
// channel holds what comes (and past that its slow-watcher path). A call
// with a lent charge takes what comes at once and is bounded by that.
constexpr size_t kOutLen = 16;
// A call's answers carry whole revisions' events up to about this much
// each (more only for one revision alone): well within the 4 MiB that
// clients take in one message by default.
constexpr size_t kAnswerSplitBytes = 1 << 20;

// Why a watch was cancelled for its client's unread answers (logged: the
// answer has no field for it).
constexpr std::string_view kUnreadCancelReason =
    "the watch's events were not read in time: the server holds too much for this client; watch again from the "
    "last revision received";

// The charges lent to watch calls not yet begun, by key.
struct LentCharges {
  base::Mutex mu;
  std::unordered_map<std::string, base::Shares::Charge> by_key GUARDED_BY(mu);
};
LentCharges& Lent() {
  static auto* l = new LentCharges();  // never destroyed: calls may end at exit
  return *l;
}

bool FilterNoPut(const mvccpb::Event& e) { return e.type() == mvccpb::Event::PUT; }
bool FilterNoDelete(const mvccpb::Event& e) { return e.type() == mvccpb::Event::DELETE; }

// The event filters a creation asks for, in its order; unknown kinds are
// skipped. A filter that answers true keeps the event from the watch.
std::vector<mvcc::FilterFunc> FiltersFromRequest(const pb::WatchCreateRequest& cr) {
  std::vector<mvcc::FilterFunc> filters;
  for (int f : cr.filters()) {
    if (f == pb::WatchCreateRequest::NOPUT) filters.push_back(FilterNoPut);
    if (f == pb::WatchCreateRequest::NODELETE) filters.push_back(FilterNoDelete);
  }
  return filters;
}

base::Shares::Charge TakeLentCharge(const std::string& key) {
  LentCharges& l = Lent();
  base::MutexLock lock(l.mu);
  auto it = l.by_key.find(key);
  if (it == l.by_key.end()) return {};
  base::Shares::Charge c = std::move(it->second);
  l.by_key.erase(it);
  return c;
}

// The threads the calls' work runs on, for the life of the process: one
// kept, a quarter of the cores at most (four at least, as two may wait for
// a token's index). A pass is short work on the CPU.
base::WorkerPool& CallPool() {
  static base::WorkerPool* pool = new base::WorkerPool(base::WorkerPool::Options{
      .keep = 1,
      .max_threads = std::max<size_t>(4, std::thread::hardware_concurrency() / 4),
      .max_queue = size_t{1} << 22,
  });
  return *pool;
}

// What a call's session asks of the call's front.
struct WatchIo {
  // The client's next request: the front answers with Request or
  // RequestsOver, once.
  std::function<void()> read;
  // Writes `r`; the front answers with Written, once.
  std::function<void(pb::WatchResponse r)> write;
  // The call is refused before any request is read.
  std::function<void(grpc::Status st)> refuse;
};

// One watch call's state. Whatever happens to it (a request read, an answer
// written, the key space's news, a progress tick) is noted under its lock,
// and one pass on the pool (Drain) does the work due, the pass being
// scheduled only while none is; between passes the call holds no thread.
//
// `in_turns`: the passes run as turns of the delivery threads instead, for
// a caller in this process whose answers the pass writes itself: the turn
// that pass wakes (the caller's watch taking the answer) then runs next on
// the same thread, where the call pool's pass would wake a delivery thread.
class WatchSession : public std::enable_shared_from_this<WatchSession> {
 public:
  WatchSession(V3Server* s, CallContext cc, base::clock::Clock* clock, WatchIo io, bool in_turns = false,
               base::Shares::Charge held = {}, size_t split_bytes = 0)
      : split_bytes_(split_bytes),
        s_(s),
        cc_(std::move(cc)),
        clock_(clock),
        io_(std::move(io)),
        ws_(s->KV().NewWatchStream()),
        bounded_(static_cast<bool>(held)),
        held_(std::move(held)) {
    if (in_turns) {
      // Close waits for the pass that runs, and the session outlives Close.
      turns_ = std::make_unique<base::SerialTurns>([this] {
        Drain();
        return false;
      });
    }
  }

  void Start() {
    std::weak_ptr<WatchSession> weak = weak_from_this();
    ws_->Chan().OnReady([weak] {
      if (auto self = weak.lock()) self->ChanNews();
    });
    // The timer takes mu_ inside the clock's lock: it is never touched with
    // mu_ held, and Close stops it.
    tick_ = clock_->AfterFunc(GetProgressReportInterval(), [weak] {
      if (auto self = weak.lock()) {
        base::MutexLock l(self->mu_);
        self->tick_due_ = true;
        self->Kick();
      }
    });
    base::MutexLock l(mu_);
    Kick();
  }

  void Request(pb::WatchRequest r) {
    base::MutexLock l(mu_);
    reading_ = false;
    requests_.push_back(std::move(r));
    Kick();
  }
  // The client half-closed (events keep flowing), or the call ended.
  void RequestsOver() {
    base::MutexLock l(mu_);
    reading_ = false;
    recv_over_ = true;
    Kick();
  }
  void Written(bool ok) {
    int events = 0;
    {
      base::MutexLock l(mu_);
      writing_ = false;
      if (!ok) write_failed_ = true;
      events = writing_events_;
      if (held_) held_.Give(std::exchange(writing_bytes_, 0));
      Kick();
    }
    // The events leave the store's pending count once their write ended;
    // only those that reached the client count as sent.
    if (events > 0) ok ? mvcc::ReportEventReceived(events) : mvcc::ReportEventsDropped(events);
  }

  // The call is over: waits for a pass under way, after which the session
  // calls its front no more.
  void Close() {
    size_t unsent = 0;
    {
      base::MutexLock l(mu_);
      closing_ = true;
      idle_cv_.Wait(l, [&]() REQUIRES(mu_) { return !running_; });
      for (const Out& o : out_) unsent += static_cast<size_t>(o.r.events_size());
      out_.clear();
      held_ = base::Shares::Charge();
    }
    ws_->Close();
    if (tick_) tick_->Stop();
    // What the call will never send leaves the store's pending count too.
    while (auto wr = ws_->Chan().TryRecv()) unsent += wr->events.size();
    if (unsent > 0) mvcc::ReportEventsDropped(static_cast<int>(unsent));
  }

 private:
  struct Out {
    pb::WatchResponse r;
    bool ctrl;
    size_t bytes = 0;  // of the lent charge
  };

  void ChanNews() {
    base::MutexLock l(mu_);
    chan_maybe_ = true;
    Kick();
  }

  void Kick() REQUIRES(mu_) {
    if (running_ || closing_) return;
    running_ = true;
    if (turns_) return turns_->Wake();
    if (!CallPool().TrySubmit([self = shared_from_this()] { self->Drain(); })) {
      base::LogError("hoard: a watch call's work found no room on its pool");
      running_ = false;
      idle_cv_.NotifyAll();
    }
  }

  bool Permitted(const std::string& key, const std::optional<std::string>& end) {
    // The token is resolved again so that the current auth revision applies.
    auto info = s_->AuthStore().AuthInfoFromCtx(cc_.token, cc_.deadline, cc_.cancel, cc_.owner);
    if (!info.ok()) return false;
    auth::AuthInfo ai = info->value_or(auth::AuthInfo{});
    return s_->AuthStore().IsRangePermitted(ai, key, auth::PermissionRangeEnd(end.has_value(), end.value_or(""))).ok();
  }

  pb::ResponseHeader Header(int64_t rev) {
    pb::ResponseHeader h;
    h.set_cluster_id(s_->ClusterID());
    h.set_member_id(s_->ID());
    h.set_revision(rev);
    h.set_raft_term(s_->Term());
    return h;
  }

  // The control answer to `req`, if it has one.
  std::optional<pb::WatchResponse> Handle(const pb::WatchRequest& req) {
    if (req.has_create_request()) {
      const auto& cr = req.create_request();
      std::string key = cr.key().empty() ? std::string(1, '\0') : cr.key();
      std::optional<std::string> end;
      if (cr.has_range_end()) end = cr.range_end() == std::string(1, '\0') ? std::string() : cr.range_end();
      std::vector<mvcc::FilterFunc> filters = FiltersFromRequest(cr);
      int64_t rev = ws_->Rev();
      int64_t start = cr.start_revision() == 0 ? rev + 1 : cr.start_revision();
      mvcc::WatchID id = -1;
      if (Permitted(key, cr.has_range_end() ? std::optional<std::string>(cr.range_end()) : std::nullopt)) {
        id = ws_->Watch(key, end ? std::optional<std::string_view>(*end) : std::nullopt, start, filters);
      }
      if (id != -1) {
        announced_.insert(id);
        if (cr.progress_notify()) progress_[id] = true;
        if (cr.prev_kv()) prev_kv_.insert(id);
      }
      pb::WatchResponse resp;
      *resp.mutable_header() = Header(rev);
      resp.set_watch_id(id);
      resp.set_created(true);
      resp.set_canceled(id == -1);
      return resp;
    }
    if (req.has_cancel_request()) {
      int64_t id = req.cancel_request().watch_id();
      if (!ws_->Cancel(id).ok()) return std::nullopt;
      pb::WatchResponse resp;
      *resp.mutable_header() = Header(ws_->Rev());
      resp.set_watch_id(id);
      resp.set_canceled(true);
      // What the key space sent for it before the cancel stays unsent.
      announced_.erase(id);
      progress_.erase(id);
      prev_kv_.erase(id);
      return resp;
    }
    return std::nullopt;
  }

  pb::WatchResponse FromStore(mvcc::WatchResponse wr) {
    const bool want_prev = prev_kv_.count(wr.watch_id) != 0;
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

  // `r` as answers of whole revisions, each of at most `max_bytes` of
  // events unless one revision alone is more: a watch that starts far back
  // gets its history in parts a client's message limit takes, and what an
  // unread stream holds past its part is one such answer, not the history.
  static std::vector<pb::WatchResponse> SplitByRevision(pb::WatchResponse r, size_t max_bytes) {
    std::vector<pb::WatchResponse> parts;
    if (r.ByteSizeLong() <= max_bytes) {
      parts.push_back(std::move(r));
      return parts;
    }
    // The events taken out first: the parts copy the rest, not the history.
    google::protobuf::RepeatedPtrField<mvccpb::Event> events;
    events.Swap(r.mutable_events());
    const pb::WatchResponse& empty = r;
    size_t bytes = 0;
    int64_t rev = 0;
    for (auto& ev : events) {
      const size_t n = ev.ByteSizeLong();
      const int64_t ev_rev = ev.kv().mod_revision();
      if (parts.empty() || (ev_rev != rev && bytes + n > max_bytes)) {
        parts.push_back(empty);
        bytes = 0;
      }
      rev = ev_rev;
      bytes += n;
      *parts.back().add_events() = std::move(ev);
    }
    return parts;
  }

  void Queue(pb::WatchResponse r, bool ctrl, size_t bytes = 0) REQUIRES(mu_) {
    if (ctrl) ctrl_queued_++;
    out_.push_back(Out{std::move(r), ctrl, bytes});
  }

  // Events of a watch for a client past its part of the lent charge: they
  // and its queued ones are dropped and the watch is cancelled, the client
  // told; it watches again from what it has. With `keep_queued` (the parts
  // of its history queued in this pass, within the part) those go first,
  // so a client that reads gets on however far back it began. The events
  // dropped: the caller then cancels the watch in the key space, outside
  // mu_ (the key space's sends take mu_ inside its own lock).
  size_t DropUnread(pb::WatchResponse r, bool keep_queued = false) REQUIRES(mu_) {
    const int64_t id = r.watch_id();
    size_t dropped = static_cast<size_t>(r.events_size());
    for (auto it = out_.begin(); !keep_queued && it != out_.end();) {
      if (it->ctrl || it->r.watch_id() != id) {
        ++it;
        continue;
      }
      dropped += static_cast<size_t>(it->r.events_size());
      held_.Give(it->bytes);
      it = out_.erase(it);
    }
    pb::WatchResponse cancel;
    *cancel.mutable_header() = r.header();
    cancel.set_watch_id(id);
    cancel.set_canceled(true);
    Queue(std::move(cancel), true);
    announced_.erase(id);
    progress_.erase(id);
    prev_kv_.erase(id);
    if (!logged_unread_) {
      logged_unread_ = true;
      base::LogWarning("hoard: cancelled watch {} of a stream: {}", id, kUnreadCancelReason);
    }
    return dropped;
  }

  // One pass: the work due, in order, until there is none.
  void Drain() {
    base::MutexLock l(mu_);
    while (!closing_) {
      if (!checked_) {
        // With authentication on, a call with a bad token is refused outright.
        checked_ = true;
        l.Unlock();
        auto info = s_->AuthStore().AuthInfoFromCtx(cc_.token, cc_.deadline, cc_.cancel, cc_.owner);
        l.Lock();
        if (!info.ok()) {
          refused_ = true;
          if (closing_) break;
          l.Unlock();
          io_.refuse(ToGrpcStatus(ToGRPCError(info.status())));
          l.Lock();
          break;
        }
        continue;
      }
      if (refused_) break;
      // Ticks are due even while responses keep arriving for other watches.
      if (tick_due_) {
        tick_due_ = false;
        l.Unlock();
        for (auto& [id, due] : progress_) {
          if (due) ws_->RequestProgress(id);
          due = true;
        }
        tick_->Reset(GetProgressReportInterval());
        l.Lock();
        continue;
      }
      if (!requests_.empty() && ctrl_queued_ < kCtrlStreamBufLen) {
        pb::WatchRequest req = std::move(requests_.front());
        requests_.pop_front();
        l.Unlock();
        std::optional<pb::WatchResponse> ctrl = Handle(req);
        l.Lock();
        if (ctrl) Queue(std::move(*ctrl), true);
        continue;
      }
      if (requests_.empty() && !reading_ && !recv_over_ && ctrl_queued_ < kCtrlStreamBufLen) {
        reading_ = true;
        l.Unlock();
        io_.read();
        l.Lock();
        continue;
      }
      if (chan_maybe_ && (bounded_ || out_.size() < kOutLen) && !write_failed_) {
        // Cleared first: news that comes while we look is not lost.
        chan_maybe_ = false;
        l.Unlock();
        std::optional<mvcc::WatchResponse> wr = ws_->Chan().TryRecv();
        std::optional<pb::WatchResponse> resp;
        if (wr && announced_.count(wr->watch_id) != 0) {
          const int64_t id = wr->watch_id;
          resp = FromStore(std::move(*wr));
          if (resp->events_size() > 0) {
            auto p = progress_.find(id);
            if (p != progress_.end()) p->second = false;
          }
        } else if (wr && !wr->events.empty()) {
          // A cancelled watch's: never sent, no longer pending.
          mvcc::ReportEventsDropped(static_cast<int>(wr->events.size()));
        }
        std::vector<pb::WatchResponse> parts;
        if (resp) parts = split_bytes_ > 0 ? SplitByRevision(std::move(*resp), split_bytes_)
                                           : std::vector<pb::WatchResponse>{std::move(*resp)};
        l.Lock();
        if (wr) chan_maybe_ = true;  // there may be more
        for (size_t i = 0; i < parts.size(); ++i) {
          pb::WatchResponse& part = parts[i];
          if (part.events_size() == 0 || !bounded_) {
            Queue(std::move(part), false);
            continue;
          }
          // Closed meanwhile: the charge is gone with what was queued.
          if (!held_) break;
          // Taken whole or not at all: a stream whose client reads nothing
          // adds nothing past its part (the relay's pause holds one answer).
          const size_t bytes = part.ByteSizeLong();
          if (held_.TryTake(bytes) == base::Shares::Met::kNone) {
            Queue(std::move(part), false, bytes);
            continue;
          }
          const int64_t id = part.watch_id();
          size_t dropped = DropUnread(std::move(part), i > 0);
          for (size_t j = i + 1; j < parts.size(); ++j) dropped += static_cast<size_t>(parts[j].events_size());
          l.Unlock();
          if (dropped > 0) mvcc::ReportEventsDropped(static_cast<int>(dropped));
          (void)ws_->Cancel(id);
          l.Lock();
          break;
        }
        continue;
      }
      if (!writing_ && !write_failed_ && !out_.empty()) {
        Out o = std::move(out_.front());
        out_.pop_front();
        if (o.ctrl) ctrl_queued_--;
        writing_ = true;
        writing_events_ = o.r.events_size();
        writing_bytes_ = o.bytes;
        l.Unlock();
        io_.write(std::move(o.r));
        l.Lock();
        continue;
      }
      break;
    }
    running_ = false;
    idle_cv_.NotifyAll();
  }

  // Events past this in one answer go in several (SplitByRevision); 0: one.
  const size_t split_bytes_;
  V3Server* const s_;
  const CallContext cc_;
  base::clock::Clock* const clock_;
  const WatchIo io_;
  const std::unique_ptr<mvcc::WatchStream> ws_;
  std::unique_ptr<base::clock::Timer> tick_;  // set by Start, then only by the passes and Close

  // The passes' own, one pass at a time.
  std::set<int64_t> announced_;      // watches whose creation answer is queued
  std::map<int64_t, bool> progress_; // progress-notify watches: due a report at the next tick
  std::set<int64_t> prev_kv_;
  bool logged_unread_ = false;
  // The session was lent a charge: it takes what the key space sends at
  // once, bounded by the charge (held_, which Close gives back).
  const bool bounded_;

  base::Mutex mu_;
  base::CondVar idle_cv_;  // Close waits here for a pass under way
  bool running_ GUARDED_BY(mu_) = false;  // a pass is scheduled or runs
  bool closing_ GUARDED_BY(mu_) = false;
  bool checked_ GUARDED_BY(mu_) = false;  // the call's token was looked at
  bool refused_ GUARDED_BY(mu_) = false;
  std::deque<pb::WatchRequest> requests_ GUARDED_BY(mu_);
  bool reading_ GUARDED_BY(mu_) = false;    // a read asked of the front
  bool recv_over_ GUARDED_BY(mu_) = false;  // the client half-closed, or the call ended
  std::deque<Out> out_ GUARDED_BY(mu_);
  size_t ctrl_queued_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
  int writing_events_ GUARDED_BY(mu_) = 0;
  size_t writing_bytes_ GUARDED_BY(mu_) = 0;
  // What the call's queued answers hold of its client's part, if lent one.
  base::Shares::Charge held_ GUARDED_BY(mu_);
  bool write_failed_ GUARDED_BY(mu_) = false;
  bool chan_maybe_ GUARDED_BY(mu_) = true;  // the key space's channel may hold responses
  bool tick_due_ GUARDED_BY(mu_) = false;   // a progress tick has passed
  std::unique_ptr<base::SerialTurns> turns_;  // the passes' turns, if not on the call pool; goes first
};

// A gRPC call's front: reads and writes started as the session asks, their
// ends told back to it.
class WatchReactor final : public grpc::ServerBidiReactor<pb::WatchRequest, pb::WatchResponse> {
 public:
  WatchReactor(V3Server* s, StreamRegistry* reg, grpc::CallbackServerContext* ctx, base::clock::Clock* clock)
      : reg_(reg), ctx_(ctx), link_(std::make_shared<Link>()) {
    grpc::Status pre = Precheck(s, ctx);
    if (!pre.ok()) {
      base::MutexLock l(link_->mu);
      End(pre);
      return;
    }
    link_->r = this;
    auto op = [link = link_](auto f) {
      base::MutexLock l(link->mu);
      if (link->r && !link->finished) f(*link->r);
    };
    WatchIo io{
        [op] { op([](WatchReactor& r) { r.StartRead(&r.req_); }); },
        [op](pb::WatchResponse resp) {
          op([&](WatchReactor& r) {
            r.resp_ = std::move(resp);
            r.StartWrite(&r.resp_);
          });
        },
        [op](grpc::Status st) { op([&](WatchReactor& r) { r.End(st); }); },
    };
    base::Shares::Charge held;
    const auto& md = ctx->client_metadata();
    if (auto it = md.find(grpc::string_ref(kWatchChargeKey.data(), kWatchChargeKey.size())); it != md.end()) {
      held = TakeLentCharge(std::string(it->second.data(), it->second.size()));
    }
    session_ = std::make_shared<WatchSession>(s, MakeCallContext(ctx, cancel_.get_token()), clock, std::move(io),
                                              false, std::move(held), kAnswerSplitBytes);
    session_->Start();
    if (WantsLeader(ctx)) {
      // Ended with the answer the client's watch knows, not cancelled: a
      // read still pending ends with the call. Last, so that the call is whole
      // when the monitor reaches it.
      registered_ = true;
      reg_->Add({ctx, &cancel_, [this] {
                   cancel_.request_stop();
                   if (session_) session_->Close();
                   base::MutexLock l(link_->mu);
                   if (!link_->finished) End(ToGrpcStatus(rt::ErrGRPCNoLeader()));
                 }});
    }
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      session_->Request(std::move(req_));
    } else {
      session_->RequestsOver();
    }
  }
  void OnWriteDone(bool ok) override { session_->Written(ok); }
  // The client went, the deadline passed, the leader monitor or the
  // server's shutdown cancelled the call.
  void OnCancel() override {
    cancel_.request_stop();
    if (session_) session_->Close();
    base::MutexLock l(link_->mu);
    if (!link_->finished) End(grpc::Status::CANCELLED);
  }
  void OnDone() override {
    if (session_) session_->Close();
    if (registered_) reg_->Remove(ctx_);
    {
      base::MutexLock l(link_->mu);
      link_->r = nullptr;
    }
    delete this;
  }

 private:
  // What the session's calls reach the reactor through: nothing once it
  // finished or went.
  struct Link {
    base::Mutex mu;
    WatchReactor* r GUARDED_BY(mu) = nullptr;
    bool finished GUARDED_BY(mu) = false;
  };

  // Under link_->mu.
  void End(const grpc::Status& st) NO_THREAD_SAFETY_ANALYSIS {
    link_->finished = true;
    Finish(st);
  }

  StreamRegistry* const reg_;
  grpc::CallbackServerContext* const ctx_;
  const std::shared_ptr<Link> link_;
  std::stop_source cancel_;
  bool registered_ = false;
  std::shared_ptr<WatchSession> session_;
  pb::WatchRequest req_;
  pb::WatchResponse resp_;
};

// A caller of this process's front over a stream that blocks: its requests
// read on a thread of its own, its answers written on the caller's.
class BlockingFront {
 public:
  BlockingFront(WatchStreamIO* stream, std::stop_source cancel, std::function<void()> abort, InstantWrites* instant)
      : stream_(stream), cancel_(std::move(cancel)), abort_(std::move(abort)), instant_(instant) {}

  // The session the instant writes report to; before its Start.
  void Attach(WatchSession* session) { session_ = session; }

  WatchIo Io() {
    return WatchIo{
        [this] {
          base::MutexLock l(mu_);
          want_read_ = true;
          cv_.NotifyAll();
        },
        [this](pb::WatchResponse r) {
          // On the session's pass: written at once where the stream takes
          // it, with no hand-off to the serving thread.
          if (instant_ != nullptr && session_ != nullptr) {
            switch (instant_->TryWrite(r)) {
              case InstantWrites::Result::kWritten:
                return session_->Written(true);
              case InstantWrites::Result::kBroken:
                return session_->Written(false);
              case InstantWrites::Result::kFull:
                break;
            }
          }
          base::MutexLock l(mu_);
          out_ = std::move(r);
          cv_.NotifyAll();
        },
        [this](grpc::Status st) {
          base::MutexLock l(mu_);
          refused_ = std::move(st);
          cv_.NotifyAll();
        },
    };
  }

  grpc::Status Serve(WatchSession& session) {
    std::jthread reader([&] {
      pb::WatchRequest req;
      for (;;) {
        {
          base::MutexLock l(mu_);
          cv_.Wait(l, [&]() REQUIRES(mu_) { return want_read_ || over_; });
          if (over_) return;
          want_read_ = false;
        }
        if (!stream_->Read(&req)) return session.RequestsOver();
        session.Request(std::move(req));
      }
    });
    // A cancellation ends the stream's pending reads and writes.
    std::stop_callback wake(cancel_.get_token(), [this] {
      abort_();
      base::MutexLock l(mu_);
      cv_.NotifyAll();
    });
    std::optional<grpc::Status> refused;
    for (;;) {
      std::optional<pb::WatchResponse> r;
      {
        base::MutexLock l(mu_);
        cv_.Wait(l, [&]() REQUIRES(mu_) { return out_ || refused_ || cancel_.stop_requested(); });
        if (cancel_.stop_requested() || refused_) {
          refused = refused_;
          break;
        }
        r.swap(out_);
      }
      session.Written(stream_->Write(*r));
    }
    session.Close();
    {
      base::MutexLock l(mu_);
      over_ = true;
      cv_.NotifyAll();
    }
    if (refused) return *refused;
    // The caller sees the stream broken rather than the status below.
    reader.join();
    return ToGrpcStatus(rt::ErrGRPCNoLeader());
  }

 private:
  WatchStreamIO* const stream_;
  std::stop_source cancel_;
  const std::function<void()> abort_;
  InstantWrites* const instant_;
  WatchSession* session_ = nullptr;  // set before the session starts
  base::Mutex mu_;
  base::CondVar cv_;
  bool want_read_ GUARDED_BY(mu_) = false;
  std::optional<pb::WatchResponse> out_ GUARDED_BY(mu_);
  std::optional<grpc::Status> refused_ GUARDED_BY(mu_);
  bool over_ GUARDED_BY(mu_) = false;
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

std::string LendWatchCharge(base::Shares::Charge c) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof(raw)) != 1) return {};  // lent nothing: the call holds a few answers
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : raw) key += {kHex[b >> 4], kHex[b & 15]};
  LentCharges& l = Lent();
  base::MutexLock lock(l.mu);
  l.by_key.emplace(key, std::move(c));
  return key;
}

void WithdrawWatchCharge(const std::string& key) {
  if (!key.empty()) (void)TakeLentCharge(key);
}

grpc::ServerBidiReactor<pb::WatchRequest, pb::WatchResponse>* WatchService::Watch(grpc::CallbackServerContext* ctx) {
  return new WatchReactor(s_, reg_, ctx, clock_ != nullptr ? clock_ : &base::clock::RealClock::Get());
}

grpc::Status ServeWatch(V3Server* s, WatchStreamIO* stream, std::stop_source cancel,
                        std::function<void()> abort, base::clock::Clock* clock, InstantWrites* instant) {
  if (!s->IsCapabilityEnabled("v3rpc")) return ToGrpcStatus(rpctypes::ErrGRPCNotCapable());
  BlockingFront front(stream, cancel, std::move(abort), instant);
  auto session = std::make_shared<WatchSession>(s, CallContext{std::nullopt, cancel.get_token(), std::nullopt},
                                                clock != nullptr ? clock : &base::clock::RealClock::Get(),
                                                front.Io(), instant != nullptr);
  front.Attach(session.get());
  session->Start();
  return front.Serve(*session);
}

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
