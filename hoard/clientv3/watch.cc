#include "hoard/clientv3/watch.h"

#include "base/mutex.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

namespace unicorv::hoard::clientv3 {

namespace rpctypes = hoardserver::api::v3rpc::rpctypes;

bool IsCreate(const Event& e) {
  return e.type() == Event::PUT && e.kv().create_revision() == e.kv().mod_revision();
}
bool IsModify(const Event& e) {
  return e.type() == Event::PUT && e.kv().create_revision() != e.kv().mod_revision();
}

base::Status WatchResponse::Err() const {
  if (!closeErr.ok()) return closeErr;
  if (CompactRevision != 0) return rpctypes::ErrGRPCCompacted();
  if (Canceled) return rpctypes::ErrGRPCFutureRev();
  return base::OkStatus();
}

bool WatchResponse::IsProgressNotify() const {
  return Events.empty() && !Canceled && !Created && CompactRevision == 0 && Header.revision() != 0;
}

std::optional<WatchResponse> WatchQueue::Next() {
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  WatchResponse r = std::move(q_.front());
  q_.pop_front();
  return r;
}
void WatchQueue::Push(WatchResponse r) {
  base::MutexLock lock(mu_);
  if (closed_) return;
  q_.push_back(std::move(r));
  cv_.NotifyAll();
}
void WatchQueue::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

struct Watcher::Sub {
  Context ctx;  // ends with the caller's context or the watcher's Close
  std::function<void()> cancel;
  Op op;
  int64_t next_rev;  // where a re-registration starts; 0: "now"
  WatchChan out = std::make_shared<WatchQueue>();
};

Watcher::Watcher(StubRef<pb::Watch::StubInterface> stub, CallDecorator decorate,
                 std::shared_ptr<Backoff> backoff)
    : stub_(std::move(stub)), decorate_(std::move(decorate)), backoff_(std::move(backoff)) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

Watcher::~Watcher() { (void)Close(); }

WatchChan Watcher::Watch(const Context& ctx, const std::string& key, const OpOptions& opts) {
  auto sub = std::make_shared<Sub>();
  sub->op = OpWatch(key, opts);
  sub->next_rev = sub->op.rev;
  auto [c, cancel] = Context::WithCancel(ctx);
  sub->ctx = c;
  sub->cancel = cancel;
  base::MutexLock lock(mu_);
  if (closed_) {
    sub->out->Close();
    return sub->out;
  }
  // Finished watches are joined here, so long-lived watchers do not pile up
  // threads.
  threads_.remove_if([](const Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Worker{done, std::jthread([this, sub, done] {
                              {
                                // The watch also ends when the watcher closes.
                                auto link = ctx_.OnDone(sub->cancel);
                                Run(sub);
                                sub->cancel();
                              }
                              done->store(true);
                            })});
  return sub->out;
}

void Watcher::Run(std::shared_ptr<Sub> sub) {
  const Op& op = sub->op;
  bool handed_created = false;
  for (int attempt = 0;; ++attempt) {
    if (sub->ctx.Done()) break;
    Call call(sub->ctx, /*wait_for_ready=*/true, decorate_);
    auto stream = stub_->Watch(&call.grpc);
    pb::WatchRequest req;
    auto* cr = req.mutable_create_request();
    cr->set_key(op.key);
    if (op.end) cr->set_range_end(*op.end);
    cr->set_start_revision(sub->next_rev);
    cr->set_progress_notify(op.progressNotify);
    if (op.filterPut) cr->add_filters(pb::WatchCreateRequest::NOPUT);
    if (op.filterDelete) cr->add_filters(pb::WatchCreateRequest::NODELETE);
    cr->set_prev_kv(op.prevKV);
    bool got_any = false;
    bool ended = false;  // the watch is over; no resume
    if (stream->Write(req)) {
      pb::WatchResponse in;
      while (stream->Read(&in)) {
        got_any = true;
        WatchResponse r;
        r.Header = in.header();
        r.Events.assign(in.events().begin(), in.events().end());
        r.CompactRevision = in.compact_revision();
        r.Canceled = in.canceled();
        r.Created = in.created();
        if (in.created()) {
          if (in.watch_id() == -1 || in.canceled()) {
            // Refused registration: the queue closes without a response.
            ended = true;
            break;
          }
          // A watch from "now" is pinned to the revision the store confirmed,
          // so a later resume starts right after it and skips nothing.
          if (sub->next_rev == 0) sub->next_rev = in.header().revision() + 1;
          if (op.createdNotify && !handed_created) sub->out->Push(r);
          handed_created = true;
          continue;
        }
        if (!r.Events.empty()) {
          int64_t after = r.Events.back().kv().mod_revision() + 1;
          if (after > sub->next_rev) sub->next_rev = after;
        }
        bool last = !r.Err().ok();
        if (r.Canceled && r.CompactRevision == 0) {
          // The store dropped the watch; nothing to hand on.
          ended = true;
          break;
        }
        sub->out->Push(std::move(r));
        if (last) {
          ended = true;
          break;
        }
      }
    }
    if (ended) {
      call.grpc.TryCancel();
      (void)stream->Finish();
      break;
    }
    // Read failed: the stream is over and Finish gives its status.
    base::Status err = FromGrpc(stream->Finish());
    if (sub->ctx.Done()) break;
    if (err.ok()) err = base::Unavailable("watch stream ended");
    if (IsHaltErr(sub->ctx, err) ||
        base::Is(ToErr(sub->ctx, err), rpctypes::kErrGRPCNoLeader)) {
      WatchResponse r;
      r.closeErr = err;
      sub->out->Push(std::move(r));
      break;
    }
    if (got_any) attempt = 0;
    if (sub->ctx.WaitFor(backoff_->Delay(attempt))) break;
  }
  sub->out->Close();
}

base::Status Watcher::Close() {
  std::list<Worker> threads;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  cancel_();
  threads.clear();  // joins
  return base::OkStatus();
}

}  // namespace unicorv::hoard::clientv3
