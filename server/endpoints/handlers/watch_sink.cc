#include "server/endpoints/handlers/watch_sink.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <vector>
#include <optional>
#include <span>
#include <stop_token>

#include <boost/container/small_vector.hpp>

#include "base/http/websocket_loop.h"
#include "base/log.h"
#include "base/mutex.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/util/runtime/runtime.h"
#include "server/endpoints/handlers/encoded_events.h"

namespace unicorv::server::endpoints::handlers::internal {

namespace framer = machinery::util::framer;
namespace watch = machinery::watch;

namespace {

// A burst of events goes out in writes of about this much.
constexpr size_t kBatchBytes = 64 << 10;
// A thread keeps the room of its batch up to this much between runs: the
// room of an event or a few, not of a burst.
constexpr size_t kKeptBatch = 16 << 10;

// Where a sink's frames go during its run: the batch of the thread that
// runs it. A run hands its bytes to its stream before it ends, so one
// batch serves every sink a loop runs, keeping its room from event to event
// where each sink would make and free its own.
struct BatchWriter final : framer::Writer {
  std::string* to = nullptr;
  framer::IoResult Write(std::string_view d) override {
    to->append(d);
    return {d.size(), base::OkStatus()};
  }
};

// The thread's batch for one run, or one of the run's own should a run
// start inside another on the same thread.
class Batch {
 public:
  explicit Batch(BatchWriter& w) : w_(w) {
    if (!in_use_) {
      in_use_ = true;
      mine_ = true;
      w_.to = &kept_;
    } else {
      w_.to = &own_;
    }
    w_.to->clear();
  }
  ~Batch() {
    w_.to = nullptr;
    if (!mine_) return;
    in_use_ = false;
    if (kept_.capacity() > kKeptBatch) std::string().swap(kept_);
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  std::string* operator->() { return w_.to; }
  std::string& operator*() { return *w_.to; }

 private:
  static thread_local std::string kept_;
  static thread_local bool in_use_;
  BatchWriter& w_;
  bool mine_ = false;
  std::string own_;
};
thread_local std::string Batch::kept_;
thread_local bool Batch::in_use_ = false;

// Whether `framer` frames a value as the value's own bytes, passed on as
// they are: then a sink hands its stream the shared envelopes themselves.
bool FramesAsIs(const runtime::Framer& framer) {
  struct Seen final : framer::Writer {
    std::string_view got;
    int writes = 0;
    framer::IoResult Write(std::string_view d) override {
      got = d;
      ++writes;
      return {d.size(), base::OkStatus()};
    }
  } seen;
  static constexpr std::string_view kProbe = "{}";
  auto w = framer.NewFrameWriter(&seen);
  return w->Write(kProbe).status.ok() && seen.writes == 1 && seen.got.data() == kProbe.data() &&
         seen.got.size() == kProbe.size();
}

// A run's envelopes for its stream, by reference: most runs take an event
// or a few.
using Parts = boost::container::small_vector<std::shared_ptr<const std::string>, 16>;
// A run's events, held again should its bytes not fit: most runs of a
// watch among many carry one event, which needs no allocation here.
using Batched = boost::container::small_vector<watch::Event, 4>;

class Sink final : public std::enable_shared_from_this<Sink>,
                   public base::http::DetachedStream::Task,
                   public watch::LoopSink {
 public:
  Sink(std::shared_ptr<watch::Interface> watching, std::shared_ptr<base::http::DetachedStream> out, SinkEncoding enc)
      : watching_(std::move(watching)),
        out_(std::move(out)),
        enc_(std::move(enc)),
        form_(FormOf(enc_)),
        frames_(enc_.framer->NewFrameWriter(&buf_)),
        as_is_(FramesAsIs(*enc_.framer)) {}

  void Begin(watch::Notifier& notifier, std::stop_token gone, std::stop_token done, base::clock::Clock& clock,
             base::clock::Duration timeout) {
    std::weak_ptr<Sink> weak = weak_from_this();
    out_->OnRoom([weak] {
      if (auto s = weak.lock()) {
        s->paused_.store(false);
        s->Kick();
      }
    });
    // The client leaving, the request's end and the time-out stop the watch,
    // which closes its queue: the sink then ends.
    auto stop = [weak] {
      if (auto s = weak.lock()) s->watching_->Stop();
    };
    {
      base::MutexLock l(mu_);
      if (timeout > base::clock::Duration::zero()) timer_ = clock.AfterFunc(timeout, stop);
    }
    on_gone_.emplace(std::move(gone), stop);
    on_done_.emplace(std::move(done), stop);
    notifier_ = &notifier;
    notifier.SetReady([self = shared_from_this()] { self->Kick(); });
    // The watches of one connection can be handed each event together, on
    // its loop, where the sink writes the shared envelope as it comes.
    if (as_is_ && out_->LoopKey()) {
      looped_ = true;
      notifier.SetLoopSink(shared_from_this());
    }
  }

  const void* LoopKey() const override { return out_->LoopKey(); }
  void PostToLoop(std::function<void()> f) override { out_->Post(std::move(f)); }

  // On the loop, between runs; nothing is queued in the watch. As a run of
  // the events handed: their envelopes in one write; what has no room waits
  // in order (OnRoom kicks the run that writes it).
  size_t TakeNow(std::span<watch::Event> evs) override {
    if (evs.empty() || ended_.load() || paused_.load() || !held_.empty()) return 0;
    Parts parts;
    for (const watch::Event& ev : evs) {
      auto envelope = SharedEnvelope(ev, enc_, form_);
      // The rest is queued: a run meets this one again and ends the watch.
      if (!envelope) break;
      parts.push_back(std::move(envelope));
    }
    const size_t n = parts.size();
    if (n == 0) return 0;
    // Paused before the write: room found right after it (OnRoom, from
    // another thread) must not be undone here.
    paused_.store(true);
    // The look for room and the write in one call: without room nothing is
    // written and the events wait, in order.
    switch (out_->WriteSharedIfRoom({parts.data(), n})) {
      case base::http::DetachedStream::Fit::kQueued:
        paused_.store(false);
        break;
      case base::http::DetachedStream::Fit::kWaits:
        held_.insert(held_.end(), std::make_move_iterator(evs.begin()), std::make_move_iterator(evs.begin() + n));
        break;
      case base::http::DetachedStream::Fit::kFull:
        break;
    }
    return n;
  }

 private:
  // The sink writes on its connection's loop: the streams of one
  // connection woken by one change are written in one batch there, which
  // leaves in one send. The sink is posted as it is, with no closure made
  // for each of its events.
  void Kick() {
    if (scheduled_.exchange(true)) return;
    out_->PostTask(shared_from_this());
  }

  // On the connection's loop; one at a time per sink.
  void Run() override {
    for (;;) {
      Drain();
      scheduled_.store(false);
      // What came after the last look kicked a run that found this one
      // still scheduled.
      if (ended_.load() || !Pending() || scheduled_.exchange(true)) return;
    }
  }

  bool Pending() {
    auto look = watching_->ResultChan().Look();
    return look.closed || (!paused_.load() && (!held_.empty() || look.size > 0));
  }

  // The next event: those held back first, in order, then the queue's.
  // `more`: whether another is known to follow.
  std::optional<watch::Event> Next(bool* ended, bool* more) {
    if (!held_.empty()) {
      watch::Event ev = std::move(held_.front());
      held_.pop_front();
      *more = true;  // the queue is looked at once they are out
      return ev;
    }
    return watching_->ResultChan().TryNext(ended, more);
  }

  void Drain() {
    if (ended_.load()) return;
    auto& q = watching_->ResultChan();
    if (paused_.load()) {
      // Over the stream's limit: the watch's own queue fills meanwhile, and
      // the watch cache ends a watcher that falls that far behind.
      if (q.closed()) End();
      return;
    }
    bool ended = false, more = true;
    std::optional<watch::Event> ev = Next(&ended, &more);
    if (!ev) {
      if (ended) End();
      return;
    }
    // Held back before the next events are made into bytes (the budget of
    // answers held for clients is full): OnRoom tells when to go on.
    paused_.store(true);
    if (!out_->Write({})) {
      held_.push_front(std::move(*ev));
      return;
    }
    paused_.store(false);
    Batch batch(buf_);
    Parts parts;  // as_is_: the batch's envelopes, in place of its bytes
    size_t parts_bytes = 0;
    Batched batched;  // the batch's events, held again should its bytes not fit
    auto flush = [&]() -> bool {
      if (batch->empty() && parts.empty()) return true;
      // Paused before the write: room the stream finds right after it
      // (OnRoom, from another thread) must not be undone here.
      paused_.store(true);
      // The events wait for their owner's room, not past it: the watch
      // falls behind meanwhile, as a slow reader's does.
      auto fit = as_is_ ? out_->WriteSharedIfFits({parts.data(), parts.size()}) : out_->WriteIfFits(*batch);
      batch->clear();
      parts.clear();
      parts_bytes = 0;
      if (fit == base::http::DetachedStream::Fit::kWaits) {
        held_.insert(held_.begin(), std::make_move_iterator(batched.begin()), std::make_move_iterator(batched.end()));
      }
      batched.clear();
      if (fit == base::http::DetachedStream::Fit::kQueued) paused_.store(false);
      return fit == base::http::DetachedStream::Fit::kQueued;
    };
    // The last event taken tells whether more are queued: an empty queue
    // is not looked at again (the run's end looks once more).
    for (;;) {
      auto envelope = SharedEnvelope(*ev, enc_, form_);
      if (!envelope || (!as_is_ && !frames_->Write(*envelope).status.ok())) {
        (void)flush();
        return End();
      }
      if (as_is_) {
        parts_bytes += envelope->size();
        parts.push_back(std::move(envelope));
      }
      batched.push_back(std::move(*ev));
      if (batch->size() + parts_bytes >= kBatchBytes && !flush()) return;
      if (!more || !(ev = Next(&ended, &more))) break;
    }
    if (!flush()) return;
    if (ended) End();
  }

  void End() {
    if (ended_.exchange(true)) return;
    notifier_->SetReady(nullptr);
    if (looped_) notifier_->SetLoopSink(nullptr);
    watching_->Stop();
    {
      base::MutexLock l(mu_);
      if (timer_) timer_->Stop();
    }
    out_->Finish();
  }

  const std::shared_ptr<watch::Interface> watching_;
  const std::shared_ptr<base::http::DetachedStream> out_;
  const SinkEncoding enc_;
  const EventForm form_;
  BatchWriter buf_;  // what frames_ writes into, during a run
  const std::unique_ptr<framer::Writer> frames_;
  const bool as_is_;  // frames_ passes an envelope on as it is
  bool looped_ = false;  // handed to the watch as its loop sink (set by Begin)
  watch::Notifier* notifier_ = nullptr;  // watching_'s
  std::atomic<bool> scheduled_{false}, paused_{false}, ended_{false};
  // Taken while the stream had no room, or whose bytes did not fit in the
  // owner's room: written first once there is (loop only).
  std::deque<watch::Event> held_;
  base::Mutex mu_;
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  std::optional<std::stop_callback<std::function<void()>>> on_gone_, on_done_;
};

// The same over a WebSocket: each event one message, so no batch of its own.
class WebSocketSink final : public std::enable_shared_from_this<WebSocketSink> {
 public:
  WebSocketSink(std::shared_ptr<watch::Interface> watching, bool text, SinkEncoding enc)
      : watching_(std::move(watching)), text_(text), enc_(std::move(enc)), form_(FormOf(enc_)) {}

  bool Begin(watch::Notifier& notifier, std::unique_ptr<base::http::WebSocketConn>& conn, std::stop_token gone,
             base::http::AnswerBudget::Charge charge) {
    std::weak_ptr<WebSocketSink> weak = weak_from_this();
    base::http::LoopWebSocket::Options o;
    o.on_room = [weak] {
      if (auto s = weak.lock()) {
        s->paused_ = false;
        s->Kick();
      }
    };
    o.on_end = [weak](const base::Status&) {
      if (auto s = weak.lock()) s->End();
    };
    ws_ = base::http::LoopWebSocket::Start(conn, std::move(o), std::move(charge));
    if (!ws_) return false;
    // Ends it on the server's shut-down, and when the connection is lost.
    on_gone_.emplace(std::move(gone), [weak, ws = std::weak_ptr(ws_)] {
      if (auto w = ws.lock()) {
        w->Post([weak] {
          if (auto s = weak.lock()) s->ws_->Abort(base::Unavailable("websocket: the server let the connection go"));
        });
      }
    });
    notifier_ = &notifier;
    notifier.SetReady([self = shared_from_this()] { self->Kick(); });
    return true;
  }

 private:
  void Kick() {
    if (scheduled_.exchange(true)) return;
    ws_->Post([self = shared_from_this()] { self->Run(); });
  }

  // On the connection's loop.
  void Run() {
    for (;;) {
      Drain();
      scheduled_.store(false);
      if (ended_ || !Pending() || scheduled_.exchange(true)) return;
    }
  }

  bool Pending() {
    auto& q = watching_->ResultChan();
    return q.closed() || (!paused_ && (held_ || q.size() > 0));
  }

  void Drain() {
    if (ended_) return;
    auto& q = watching_->ResultChan();
    if (paused_) {
      // Over the socket's queue, or the owner's room: the watch's own queue
      // fills meanwhile, and the watch cache ends a watcher that falls that
      // far behind.
      if (q.closed()) End();
      return;
    }
    for (;;) {
      std::shared_ptr<const std::string> envelope = std::move(held_);
      if (!envelope) {
        auto ev = q.TryTake();
        if (!ev) break;
        envelope = SharedEnvelope(*ev, enc_, form_);
        if (!envelope) return End();
      }
      // The event waits for its owner's room, not past it: the watch falls
      // behind meanwhile, as a slow reader's does.
      auto fit = ws_->WriteIfFits(!text_, *envelope);
      if (fit == base::http::DetachedStream::Fit::kQueued) continue;
      if (fit == base::http::DetachedStream::Fit::kWaits) {
        held_ = std::move(envelope);
      } else if (ws_->ended()) {
        return End();
      }
      paused_ = true;
      return;
    }
    if (q.closed() && q.size() == 0) End();
  }

  // A close after what is queued (bounded by the write time-out); once the
  // connection ended, nothing more.
  void End() {
    if (ended_) return;
    ended_ = true;
    notifier_->SetReady(nullptr);
    watching_->Stop();
    ws_->Close(base::http::kCloseNormal);
  }

  const std::shared_ptr<watch::Interface> watching_;
  const bool text_;
  const SinkEncoding enc_;
  const EventForm form_;
  std::shared_ptr<base::http::LoopWebSocket> ws_;
  watch::Notifier* notifier_ = nullptr;  // watching_'s
  std::atomic<bool> scheduled_{false};
  bool paused_ = false, ended_ = false;  // the loop's
  std::shared_ptr<const std::string> held_;  // an event that waits for its owner's room (the loop's)
  std::optional<std::stop_callback<std::function<void()>>> on_gone_;
};

}  // namespace

bool EncodeEvent(const watch::Event& ev, const request::RequestInfo& info, const ScopeNamer& namer,
                 const runtime::Encoder& embedded, const runtime::Encoder& encoder, std::string* object_buf,
                 std::string* envelope) {
  // Event objects are shared by every watcher of the resource: the self
  // link goes on a copy.
  runtime::Object obj = ev.object ? *ev.object : runtime::Object();
  if (!obj.empty()) {
    if (Error e = SetSelfLink(obj, info, namer)) {
      machinery::util::runtime::HandleError(
          base::Internal(fmt::format("failed to set link for object {}: {}", obj.TypeName(), e.Text())));
    }
  }
  object_buf->clear();
  if (!obj.empty()) {
    if (base::Status st = embedded.Encode(obj, object_buf); !st.ok()) {
      machinery::util::runtime::HandleError(base::Internal("unable to encode watch object: " + st.message()));
      return false;
    }
  }
  // One line per JSON event.
  while (!object_buf->empty() && (object_buf->back() == '\n' || object_buf->back() == ' ')) object_buf->pop_back();
  machinery::apis::meta::v1::WatchEvent we;
  we.Type = ev.type;
  // The object's bytes go into the event and back out after it is written:
  // the caller's buffer is kept for its next event instead of copied.
  we.Object.Raw = machinery::reflect::Bytes(std::move(*object_buf));
  runtime::Object event = runtime::Object::From(std::move(we));
  envelope->clear();
  base::Status st = encoder.Encode(event, envelope);
  *object_buf = std::move(event.As<machinery::apis::meta::v1::WatchEvent>()->Object.Raw.data);
  if (!st.ok()) {
    machinery::util::runtime::HandleError(base::Internal("unable to encode event: " + st.message()));
    return false;
  }
  return true;
}

void StartWatchSink(std::shared_ptr<watch::Interface> watching, watch::Notifier& notifier,
                    std::shared_ptr<base::http::DetachedStream> out, SinkEncoding enc, std::stop_token gone,
                    std::stop_token done, base::clock::Clock& clock, base::clock::Duration timeout) {
  auto sink = std::make_shared<Sink>(std::move(watching), std::move(out), std::move(enc));
  sink->Begin(notifier, std::move(gone), std::move(done), clock, timeout);
}

}  // namespace unicorv::server::endpoints::handlers::internal

namespace unicorv::server::endpoints::handlers::internal {

bool StartWebSocketWatchSink(std::shared_ptr<watch::Interface> watching, watch::Notifier& notifier,
                             std::unique_ptr<base::http::WebSocketConn>& ws, bool text, SinkEncoding enc,
                             std::stop_token gone, base::http::AnswerBudget::Charge charge) {
  auto sink = std::make_shared<WebSocketSink>(std::move(watching), text, std::move(enc));
  return sink->Begin(notifier, ws, std::move(gone), std::move(charge));
}

}  // namespace unicorv::server::endpoints::handlers::internal
