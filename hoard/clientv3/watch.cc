#include "hoard/clientv3/watch.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "hoard/clientv3/metrics.h"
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
  std::function<void()> room;
  std::optional<WatchResponse> r;
  {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
    r = PopLocked(&room);
  }
  if (room) room();
  return r;
}
std::optional<WatchResponse> WatchQueue::TryNext(bool* ended) {
  std::function<void()> room;
  std::optional<WatchResponse> r;
  {
    base::MutexLock lock(mu_);
    *ended = closed_ && q_.empty();
    r = PopLocked(&room);
  }
  if (room) room();
  return r;
}
std::optional<WatchResponse> WatchQueue::PopLocked(std::function<void()>* room) {
  if (q_.empty()) return std::nullopt;
  std::optional<WatchResponse> r = std::move(q_.front());
  q_.pop_front();
  if (refused_ && q_.size() <= capacity_ / 2) {
    refused_ = false;
    *room = on_room_;
  }
  return r;
}
void WatchQueue::Push(WatchResponse r) {
  std::function<void()> ready;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    q_.push_back(std::move(r));
    cv_.NotifyAll();
    ready = on_ready_;
  }
  if (ready) ready();
}
bool WatchQueue::TryPush(WatchResponse& r) {
  std::function<void()> ready;
  {
    base::MutexLock lock(mu_);
    if (closed_) return true;
    if (q_.size() >= capacity_) {
      refused_ = true;
      return false;
    }
    q_.push_back(std::move(r));
    cv_.NotifyAll();
    ready = on_ready_;
  }
  if (ready) ready();
  return true;
}
void WatchQueue::SetOnRoom(std::function<void()> on_room) {
  base::MutexLock lock(mu_);
  on_room_ = std::move(on_room);
}
void WatchQueue::SetOnReady(std::function<void()> on_ready) {
  bool now = false;
  {
    base::MutexLock lock(mu_);
    now = closed_ || !q_.empty();
    if (!closed_) on_ready_ = on_ready;
  }
  if (now && on_ready) on_ready();
}
void WatchQueue::Close() {
  std::function<void()> ready;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    on_room_ = nullptr;
    ready = std::move(on_ready_);
    on_ready_ = nullptr;
    cv_.NotifyAll();
  }
  if (ready) ready();
}
size_t WatchQueue::Size() {
  base::MutexLock lock(mu_);
  return q_.size();
}

namespace {

using WatchRW = grpc::ClientReaderWriterInterface<pb::WatchRequest, pb::WatchResponse>;

// Made at the first stream, as the interceptor's counters are at the first call.
const LocalCallCounts& WatchCounts() {
  static const LocalCallCounts c{"/hoardserverpb.Watch/Watch", grpc::experimental::ClientRpcInfo::Type::BIDI_STREAMING};
  return c;
}

// A stream served in the process, counted as the connection's calls are.
class CountedStream final : public WatchRW, public PushedWatch {
 public:
  explicit CountedStream(std::unique_ptr<WatchRW> s) : s_(std::move(s)) { counts_.Started(); }
  // Whether the stream can hand its responses over as they are written.
  bool Pushes() const { return dynamic_cast<PushedWatch*>(s_.get()) != nullptr; }
  void DeliverTo(std::function<void(pb::WatchResponse&)> deliver) override {
    dynamic_cast<PushedWatch&>(*s_).DeliverTo([this, deliver = std::move(deliver)](pb::WatchResponse& r) {
      counts_.Received();
      deliver(r);
    });
  }
  void WaitForInitialMetadata() override { s_->WaitForInitialMetadata(); }
  bool NextMessageSize(uint32_t* sz) override { return s_->NextMessageSize(sz); }
  bool Read(pb::WatchResponse* r) override {
    if (!s_->Read(r)) return false;
    counts_.Received();
    return true;
  }
  using grpc::internal::WriterInterface<pb::WatchRequest>::Write;
  bool Write(const pb::WatchRequest& r, grpc::WriteOptions o) override {
    counts_.Sent();
    return s_->Write(r, o);
  }
  bool WritesDone() override { return s_->WritesDone(); }
  grpc::Status Finish() override {
    grpc::Status st = s_->Finish();
    counts_.Handled(st.error_code());
    return st;
  }

 private:
  std::unique_ptr<WatchRW> s_;
  const LocalCallCounts& counts_ = WatchCounts();
};

}  // namespace

struct Watcher::Sub {
  enum class State { kQueued, kActive, kPaused, kDone };

  Context ctx;  // the caller's
  Op op;
  int64_t next_rev = 0;  // where a (re-)registration starts; 0: "now"
  bool handed_created = false;
  WatchChan out = std::make_shared<WatchQueue>();
  // Owned by the stream's lock.
  State state = State::kQueued;
  int64_t id = -1;
  // Ends the watch with its context; released only outside the stream's
  // lock, since it waits for a running callback.
  std::unique_ptr<Context::Callback> link;
};

// One store stream and the watches on it.
class Watcher::Stream : public std::enable_shared_from_this<Watcher::Stream> {
 public:
  using SubPtr = std::shared_ptr<Sub>;

  explicit Stream(Watcher* owner) : owner_(owner) {}
  // The owner joins the loop before it lets go; only a callback still
  // holding the stream can be last, and never on the loop's own thread.
  ~Stream() { Join(); }

  void Start() {
    loop_ = std::thread([this] {
      Run();
      finished_.store(true, std::memory_order_release);
    });
  }
  void Join() {
    if (loop_.joinable()) loop_.join();
  }
  // Its loop has returned: a join does not wait.
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  // False once the stream has ended; the watch then needs a new stream.
  bool Add(const SubPtr& sub) {
    std::weak_ptr<Stream> ws = weak_from_this();
    std::weak_ptr<Sub> wsub = sub;
    // Before the first response can find the buffer full.
    sub->out->SetOnRoom([ws, wsub] {
      auto s = ws.lock();
      auto w = wsub.lock();
      if (s && w) s->Resume(w);
    });
    {
      base::MutexLock l(mu_);
      if (ended_) return false;
      live_.insert(sub);
      sub->state = Sub::State::kQueued;
      queued_.push_back(sub);
      SendNextLocked();
    }
    // At once when the context has ended already.
    sub->link = sub->ctx.OnDone([ws, wsub] {
      auto s = ws.lock();
      auto w = wsub.lock();
      if (s && w) s->Drop(w);
    });
    return true;
  }

 private:
  // The caller's context ended: the watch leaves at once, and the store is
  // told so that it frees the watch.
  void Drop(const SubPtr& sub) {
    std::vector<SubPtr> release;
    {
      base::MutexLock l(mu_);
      switch (sub->state) {
        case Sub::State::kDone:
          return;
        case Sub::State::kQueued:
          for (auto it = queued_.begin(); it != queued_.end(); ++it) {
            if (*it != sub) continue;
            // The outstanding registration keeps its place: its answer
            // still comes, and is then cancelled.
            if (it == queued_.begin() && head_sent_) {
              *it = nullptr;
            } else {
              queued_.erase(it);
            }
            break;
          }
          break;
        case Sub::State::kActive:
          active_.erase(sub->id);
          CancelLocked(sub->id);
          break;
        case Sub::State::kPaused:
          break;
      }
      FinishLocked(sub, &release);
    }
    sub->out->Close();
  }

  // The subscriber read half its full buffer: register the paused watch
  // again from where its buffer ends.
  void Resume(const SubPtr& sub) {
    base::MutexLock l(mu_);
    if (sub->state != Sub::State::kPaused || ended_) return;
    sub->state = Sub::State::kQueued;
    queued_.push_back(sub);
    SendNextLocked();
  }

  void FinishLocked(const SubPtr& sub, std::vector<SubPtr>* release) REQUIRES(mu_) {
    sub->state = Sub::State::kDone;
    sub->id = -1;
    live_.erase(sub);
    release->push_back(sub);
  }

  void CancelLocked(int64_t id) REQUIRES(mu_) {
    if (!connected_ || !canceling_.insert(id).second) return;
    pb::WatchRequest req;
    req.mutable_cancel_request()->set_watch_id(id);
    writes_.push_back(std::move(req));
    cv_.NotifyAll();
  }

  // Sends the registration of the first queued watch unless one is out.
  void SendNextLocked() REQUIRES(mu_) {
    if (!connected_ || head_sent_) return;
    while (!queued_.empty() && queued_.front() == nullptr) queued_.pop_front();
    if (queued_.empty()) return;
    const Sub& sub = *queued_.front();
    const Op& op = sub.op;
    pb::WatchRequest req;
    auto* cr = req.mutable_create_request();
    cr->set_key(op.key);
    if (op.end) cr->set_range_end(*op.end);
    cr->set_start_revision(sub.next_rev);
    cr->set_progress_notify(op.progressNotify);
    if (op.filterPut) cr->add_filters(pb::WatchCreateRequest::NOPUT);
    if (op.filterDelete) cr->add_filters(pb::WatchCreateRequest::NODELETE);
    cr->set_prev_kv(op.prevKV);
    writes_.push_back(std::move(req));
    head_sent_ = true;
    cv_.NotifyAll();
  }

  // A fresh store stream knows none of the old IDs: every registered watch
  // queues again behind those still waiting.
  void ReopenLocked() REQUIRES(mu_) {
    std::deque<SubPtr> queued;
    for (auto& s : queued_)
      if (s != nullptr) queued.push_back(std::move(s));
    for (auto& [id, s] : active_) {
      s->state = Sub::State::kQueued;
      s->id = -1;
      queued.push_back(s);
    }
    queued_.swap(queued);
    active_.clear();
    canceling_.clear();
    writes_.clear();
    head_sent_ = false;
    connected_ = true;
    reading_ = true;
    SendNextLocked();
  }

  void OnCreated(const pb::WatchResponse& in, std::vector<SubPtr>* release) REQUIRES(mu_) {
    if (!head_sent_ || queued_.empty()) return;  // the store answers each registration once
    SubPtr sub = std::move(queued_.front());
    queued_.pop_front();
    head_sent_ = false;
    bool refused = in.watch_id() == -1 || in.canceled();
    if (sub == nullptr) {
      if (!refused) CancelLocked(in.watch_id());
    } else if (refused) {
      // Refused registration: the queue closes without a response.
      FinishLocked(sub, release);
      sub->out->Close();
    } else {
      sub->id = in.watch_id();
      sub->state = Sub::State::kActive;
      active_[sub->id] = sub;
      // A watch from "now" is pinned to the revision the store confirmed, so
      // a later resume starts right after it and skips nothing.
      if (sub->next_rev == 0) sub->next_rev = in.header().revision() + 1;
      if (sub->op.createdNotify && !sub->handed_created) {
        WatchResponse r;
        r.Header = in.header();
        r.Created = true;
        sub->out->Push(std::move(r));
      }
      sub->handed_created = true;
    }
    SendNextLocked();
  }

  void OnResponse(pb::WatchResponse& in) {
    std::vector<SubPtr> release;
    base::MutexLock l(mu_);
    if (in.created()) {
      OnCreated(in, &release);
      return;
    }
    auto it = active_.find(in.watch_id());
    if (it == active_.end()) {
      // A watch that left: its answers stop once the store has the cancel.
      if (in.canceled()) {
        canceling_.erase(in.watch_id());
      } else {
        CancelLocked(in.watch_id());
      }
      return;
    }
    SubPtr sub = it->second;
    if (in.canceled() && in.compact_revision() == 0) {
      // The store dropped the watch; nothing to hand on.
      active_.erase(it);
      FinishLocked(sub, &release);
      sub->out->Close();
      return;
    }
    WatchResponse r;
    r.Header = std::move(*in.mutable_header());
    r.Events.assign(std::make_move_iterator(in.mutable_events()->begin()),
                    std::make_move_iterator(in.mutable_events()->end()));
    r.CompactRevision = in.compact_revision();
    r.Canceled = in.canceled();
    int64_t after = r.Events.empty() ? 0 : r.Events.back().kv().mod_revision() + 1;
    bool last = !r.Err().ok();
    if (!sub->out->TryPush(r)) {
      // Full: the watch pauses at the store until the subscriber catches up.
      active_.erase(it);
      CancelLocked(sub->id);
      sub->id = -1;
      sub->state = Sub::State::kPaused;
      return;
    }
    if (after > sub->next_rev) sub->next_rev = after;
    if (last) {
      active_.erase(it);
      FinishLocked(sub, &release);
      sub->out->Close();
    }
  }

  void ReadLoop(WatchRW* rw) {
    pb::WatchResponse in;
    while (rw->Read(&in)) {
      got_any_ = true;
      OnResponse(in);
    }
    base::MutexLock l(mu_);
    reading_ = false;
    connected_ = false;
    cv_.NotifyAll();
  }

  // Writes requests until the stream's reading ends.
  void WriteLoop(WatchRW* rw) {
    bool writable = true;
    while (true) {
      pb::WatchRequest req;
      {
        base::MutexLock l(mu_);
        cv_.Wait(l, [&]() REQUIRES(mu_) { return !reading_ || (writable && !writes_.empty()); });
        if (!reading_) return;
        req = std::move(writes_.front());
        writes_.pop_front();
      }
      // A failed write shows as the end of reading.
      writable = rw->Write(req);
    }
  }

  void Run() {
    const Context& ctx = owner_->ctx_;
    base::Status close_err;
    for (int attempt = 0;; ++attempt) {
      if (ctx.Done()) break;
      Call call(ctx, /*wait_for_ready=*/true, owner_->decorate_);
      if (call.closed()) {
        close_err = ErrConnClosing();
        break;
      }
      std::unique_ptr<WatchRW> rw;
      if (auto local = owner_->local_ ? owner_->local_->Get() : nullptr) {
        if (auto s = local->Watch(ctx)) {
          auto counted = std::make_unique<CountedStream>(std::move(s));
          // The member's writer hands each response on itself: no thread
          // of ours wakes to read it.
          if (counted->Pushes()) {
            counted->DeliverTo([this](pb::WatchResponse& in) {
              got_any_ = true;
              OnResponse(in);
            });
          }
          rw = std::move(counted);
        }
      }
      if (rw == nullptr) rw = owner_->stub_->Watch(&call.grpc);
      got_any_ = false;
      {
        base::MutexLock l(mu_);
        ReopenLocked();
      }
      std::thread reader([&] { ReadLoop(rw.get()); });
      WriteLoop(rw.get());
      reader.join();
      base::Status err = FromGrpc(rw->Finish());
      if (ctx.Done()) break;
      if (err.ok()) err = base::Unavailable("watch stream ended");
      if (IsHaltErr(ctx, err) || base::Is(ToErr(ctx, err), rpctypes::kErrGRPCNoLeader)) {
        close_err = err;
        break;
      }
      if (got_any_) attempt = 0;
      if (ctx.WaitFor(owner_->backoff_->Delay(attempt))) break;
    }
    Teardown(close_err);
  }

  // Every watch still live ends; with the error that ended the stream when
  // its caller is still waiting.
  void Teardown(const base::Status& close_err) {
    std::vector<SubPtr> release;
    base::MutexLock l(mu_);
    ended_ = true;
    connected_ = false;
    std::set<SubPtr> live;
    live.swap(live_);
    for (const auto& sub : live) {
      if (!close_err.ok() && !sub->ctx.Done()) {
        WatchResponse r;
        r.closeErr = close_err;
        sub->out->Push(std::move(r));
      }
      FinishLocked(sub, &release);
      sub->out->Close();
    }
    queued_.clear();
    active_.clear();
  }

  Watcher* owner_;
  std::thread loop_;
  std::atomic<bool> finished_{false};
  // The reader (or the member's writer) has seen a response on this opening.
  std::atomic<bool> got_any_ = false;

  base::Mutex mu_;
  base::CondVar cv_;
  bool ended_ GUARDED_BY(mu_) = false;
  bool connected_ GUARDED_BY(mu_) = false;  // a store stream is open
  bool reading_ GUARDED_BY(mu_) = false;
  std::set<SubPtr> live_ GUARDED_BY(mu_);
  // Waiting for registration, in order; the head's is out when head_sent_.
  // An entry whose watch left while its registration was out is null.
  std::deque<SubPtr> queued_ GUARDED_BY(mu_);
  bool head_sent_ GUARDED_BY(mu_) = false;
  std::map<int64_t, SubPtr> active_ GUARDED_BY(mu_);
  std::set<int64_t> canceling_ GUARDED_BY(mu_);  // cancels sent on this opening
  std::deque<pb::WatchRequest> writes_ GUARDED_BY(mu_);
};

Watcher::Watcher(StubRef<pb::Watch::StubInterface> stub, CallDecorator decorate,
                 std::shared_ptr<Backoff> backoff, std::shared_ptr<LocalRoute> local)
    : stub_(std::move(stub)), decorate_(std::move(decorate)), backoff_(std::move(backoff)), local_(std::move(local)) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

Watcher::~Watcher() { (void)Close(); }

WatchChan Watcher::Watch(const Context& ctx, const std::string& key, const OpOptions& opts) {
  auto sub = std::make_shared<Sub>();
  sub->ctx = ctx;
  sub->op = OpWatch(key, opts);
  sub->next_rev = sub->op.rev;
  while (true) {
    std::shared_ptr<Stream> stream;
    {
      base::MutexLock lock(mu_);
      if (closed_) {
        sub->out->Close();
        return sub->out;
      }
      if (stream_ == nullptr) {
        stream_ = std::make_shared<Stream>(this);
        stream_->Start();
      }
      stream = stream_;
    }
    if (stream->Add(sub)) return sub->out;
    // The stream ended on an error: the next watch opens a new one. Ended
    // streams whose loops have returned are let go here, so a long-lived
    // watcher keeps only those still tearing down.
    std::list<std::shared_ptr<Stream>> done;
    {
      base::MutexLock lock(mu_);
      if (stream_ == stream) {
        ended_.push_back(stream_);
        stream_ = nullptr;
      }
      for (auto it = ended_.begin(); it != ended_.end();) {
        auto at = it++;
        if ((*at)->Finished()) done.splice(done.end(), ended_, at);
      }
    }
    for (auto& s : done) s->Join();
  }
}

size_t Watcher::KeptStreamsForTest() {
  base::MutexLock lock(mu_);
  return ended_.size();
}

base::Status Watcher::Close() {
  std::list<std::shared_ptr<Stream>> streams;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    streams.swap(ended_);
    if (stream_) streams.push_back(std::move(stream_));
  }
  cancel_();
  for (auto& s : streams) s->Join();
  return base::OkStatus();
}

}  // namespace unicorv::hoard::clientv3
