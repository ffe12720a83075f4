#include "client/tools/record/event.h"

#include <deque>
#include <random>

#include "base/log.h"
#include "client/tools/cache/delivery.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/print.h"
#include "pkg/api/v1/ref.h"

namespace unicorv::client::tools::record {

namespace runtime = machinery::runtime;

namespace {

// A record dump for log lines, in the source form; `pointer` marks a value
// the lines show as referred to (&Event{...}).
template <typename T>
std::string Dump(const T& v, bool pointer = false) {
  return (pointer ? "&" : "") + machinery::reflect::SourceText(v);
}
std::string Dump(const runtime::Object& o) { return "&" + machinery::reflect::SourceText(o.type(), o.record()); }

}  // namespace

namespace {

// One watcher's queue and its handler, run in turns on the delivery pool.
class Watcher final : public EventWatcher {
 public:
  explicit Watcher(std::function<void(const api::Event&)> handler) : handler_(std::move(handler)) {}

  // Never waits; the event is missed while the queue is full.
  void Offer(const std::shared_ptr<const api::Event>& e) {
    {
      base::MutexLock l(mu_);
      if (stopped_ || queue_.size() >= static_cast<size_t>(kMaxQueuedEvents)) return;
      queue_.push_back(e);
    }
    turns_.Wake();
  }

  void Stop() override {
    {
      base::MutexLock l(mu_);
      stopped_ = true;
      queue_.clear();
      cv_.NotifyAll();
    }
    turns_.Close();
  }

  bool Stopped() {
    base::MutexLock l(mu_);
    return stopped_;
  }

  // Returns once every event it holds has been handled, or once Expire
  // dropped the rest; answers how many it dropped.
  size_t Drain() {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return (queue_.empty() && !busy_) || expired_; });
    return dropped_;
  }
  // The time to drain is up: what is still queued is dropped at once (the
  // event in hand goes on).
  void Expire() {
    base::MutexLock l(mu_);
    expired_ = true;
    dropped_ += queue_.size();
    queue_.clear();
    cv_.NotifyAll();
  }

 private:
  bool Turn() {
    std::shared_ptr<const api::Event> e;
    {
      base::MutexLock l(mu_);
      if (queue_.empty()) return false;
      e = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    handler_(*e);
    base::MutexLock l(mu_);
    busy_ = false;
    cv_.NotifyAll();
    return !queue_.empty();
  }

  const std::function<void(const api::Event&)> handler_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::shared_ptr<const api::Event>> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;  // a handler call is under way
  bool stopped_ GUARDED_BY(mu_) = false;
  bool expired_ GUARDED_BY(mu_) = false;
  size_t dropped_ GUARDED_BY(mu_) = 0;
  cache::SerialTurns turns_{[this] { return Turn(); }};  // last: closed before the rest goes
};

}  // namespace

// One bounded queue between every recorder and the watchers, so that
// recording never waits and never starts a thread; its events are offered
// to the watchers in turns on the delivery pool.
class EventBroadcaster::Publisher {
 public:
  // False when full or closed.
  bool Publish(api::Event e) {
    {
      base::MutexLock l(mu_);
      if (closed_ || queue_.size() >= static_cast<size_t>(kMaxQueuedEvents)) return false;
      queue_.push_back(std::move(e));
    }
    turns_.Wake();
    return true;
  }

  // False once closed: the watcher then gets nothing.
  bool Add(std::shared_ptr<Watcher> w) {
    base::MutexLock l(mu_);
    if (closed_) return false;
    std::erase_if(watchers_, [](const auto& old) { return old->Stopped(); });
    watchers_.push_back(std::move(w));
    return true;
  }

  // Takes no more events; returns once every queued one has been offered.
  void Close() {
    base::MutexLock l(mu_);
    closed_ = true;
    cv_.Wait(l, [&]() REQUIRES(mu_) { return queue_.empty() && !busy_; });
  }

  std::vector<std::shared_ptr<Watcher>> Watchers() {
    base::MutexLock l(mu_);
    return watchers_;
  }

 private:
  bool Turn() {
    std::deque<api::Event> batch;
    std::vector<std::shared_ptr<Watcher>> watchers;
    {
      base::MutexLock l(mu_);
      batch.swap(queue_);
      watchers = watchers_;
      busy_ = true;
    }
    for (auto& e : batch) {
      auto shared = std::make_shared<const api::Event>(std::move(e));
      for (const auto& w : watchers) w->Offer(shared);
    }
    base::MutexLock l(mu_);
    busy_ = false;
    cv_.NotifyAll();
    return !queue_.empty();
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<api::Event> queue_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Watcher>> watchers_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;  // a batch is being offered
  bool closed_ GUARDED_BY(mu_) = false;
  cache::SerialTurns turns_{[this] { return Turn(); }};  // last: closed before the rest goes
};

namespace {

// The event about the object `ref` names, stamped `at` (the call's time for
// Event, the given one for PastEvent) and named from `now`, the time of the
// call, so a past event gets a fresh name.
api::Event MakeEvent(const pkg::api::v1::ObjectReference& ref, base::clock::Time now, base::clock::Time at,
                     const std::string& type, const std::string& reason, const std::string& message) {
  api::Event e;
  e.ObjectMeta.Name = EventName(ref.Name, now);
  e.ObjectMeta.Namespace = ref.Namespace.empty() ? "default" : ref.Namespace;
  e.InvolvedObject = api::ObjectReference{.Kind = ref.Kind, .Namespace = ref.Namespace, .Name = ref.Name,
                                          .UID = ref.UID, .APIVersion = ref.APIVersion,
                                          .ResourceVersion = ref.ResourceVersion, .FieldPath = ref.FieldPath};
  e.Reason = reason;
  e.Message = message;
  e.FirstTimestamp = e.LastTimestamp = ToAPITime(at);
  e.Count = 1;
  e.Type = type;
  return e;
}

class Recorder final : public EventRecorder {
 public:
  Recorder(std::shared_ptr<EventBroadcaster::Publisher> p, const runtime::Scheme* scheme, api::EventSource source,
           base::clock::Clock* clock)
      : publisher_(std::move(p)), scheme_(scheme), source_(std::move(source)), clock_(clock) {}

  void Event(const runtime::Object& object, const std::string& type, const std::string& reason,
             const std::string& message) override {
    Generate(object, std::nullopt, type, reason, message);
  }
  void PastEvent(const runtime::Object& object, base::clock::Time timestamp, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    Generate(object, timestamp, type, reason, message);
  }

 private:
  void Generate(const runtime::Object& object, std::optional<base::clock::Time> timestamp, const std::string& type,
                const std::string& reason, const std::string& message) {
    auto ref = pkg::api::v1::GetReference(*scheme_, object);
    if (!ref.ok()) {
      base::LogError("Could not construct reference to: '{}' due to: '{}'. Will not report event: '{}' '{}' '{}'",
                     object.type() ? Dump(object) : std::string("<nil>"), ref.status().message(), type, reason,
                     message);
      return;
    }
    if (type != kEventTypeNormal && type != kEventTypeWarning) {
      base::LogError("Unsupported event type: '{}'", type);
      return;
    }
    const base::clock::Time now = clock_->Now();
    api::Event e = MakeEvent(*ref, now, timestamp.value_or(now), type, reason, message);
    e.Source = source_;
    if (!publisher_->Publish(e)) {
      base::LogError("Event dropped, the publishing queue is full or closed: '{}' '{}' '{}'", type, reason, message);
    }
  }

  std::shared_ptr<EventBroadcaster::Publisher> publisher_;
  const runtime::Scheme* scheme_;
  const api::EventSource source_;
  base::clock::Clock* clock_;
};

}  // namespace

EventBroadcaster::EventBroadcaster(Options opts)
    : clock_(opts.clock ? opts.clock : &base::clock::RealClock::Get()),
      sleep_(opts.sleep),
      drain_(opts.drain),
      publisher_(std::make_shared<Publisher>()) {}

EventBroadcaster::~EventBroadcaster() { Shutdown(); }

std::shared_ptr<EventRecorder> EventBroadcaster::NewRecorder(const runtime::Scheme* scheme, api::EventSource source) {
  return std::make_shared<Recorder>(publisher_, scheme, std::move(source), clock_);
}

std::shared_ptr<EventWatcher> EventBroadcaster::StartEventWatcher(std::function<void(const api::Event&)> handler) {
  auto w = std::make_shared<Watcher>(std::move(handler));
  if (!publisher_->Add(w)) w->Stop();
  return w;
}

std::shared_ptr<EventWatcher> EventBroadcaster::StartLogging(std::function<void(const std::string&)> log) {
  return StartEventWatcher([log = std::move(log)](const api::Event& e) {
    log(fmt::format("Event({}): type: '{}' reason: '{}' {}", Dump(e.InvolvedObject), e.Type, e.Reason, e.Message));
  });
}

std::shared_ptr<EventWatcher> EventBroadcaster::StartRecordingToSink(std::shared_ptr<EventSink> sink) {
  auto correlator = std::make_shared<EventCorrelator>(clock_);
  auto rng = std::make_shared<std::mt19937_64>(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count()));
  return StartEventWatcher([this, sink, correlator, rng, stop = stop_.get_token()](const api::Event& event) {
    RecordToSink(*sink, event, *correlator, *rng, stop);
  });
}

void EventBroadcaster::RecordToSink(EventSink& sink, const api::Event& event, EventCorrelator& correlator,
                                    std::mt19937_64& rng, std::stop_token stop) {
  // The watchers share the record; the copy is the one that changes.
  api::Event copy = event;
  auto [result, status] = correlator.EventCorrelate(copy);
  if (!status.ok()) base::LogError("Event correlation failed: {}", status.ToString());
  if (result.Skip) return;
  for (int attempt = 1;; attempt++) {
    if (internal::RecordEvent(sink, result.Event, result.Patch, result.Event.Count > 1, correlator)) return;
    if (attempt == kMaxTriesPerEvent) {
      base::LogError("Unable to write event '{}' (retry limit exceeded!)", Dump(copy, true));
      return;
    }
    base::clock::Duration wait = sleep_;
    if (attempt == 1) {
      wait = base::clock::Duration(static_cast<int64_t>(std::uniform_real_distribution<double>(0, 1)(rng) *
                                                        static_cast<double>(sleep_.count())));
    }
    if (!clock_->Sleep(wait, stop)) {
      base::LogError("Unable to write event '{}' (shutting down)", Dump(copy, true));
      return;
    }
  }
}

void EventBroadcaster::Shutdown() {
  std::call_once(shutdown_, [&] {
    publisher_->Close();
    stop_.request_stop();
    const auto watchers = publisher_->Watchers();
    auto timer = clock_->AfterFunc(drain_, [watchers] {
      for (const auto& w : watchers) w->Expire();
    });
    size_t dropped = 0;
    for (const auto& w : watchers) {
      dropped += w->Drain();
      w->Stop();
    }
    timer->Stop();
    if (dropped > 0) base::LogWarning("Dropping {} events not written before shutdown", dropped);
  });
}

namespace internal {

bool RecordEvent(EventSink& sink, api::Event event, const std::string& patch, bool update_existing,
                 EventCorrelator& correlator) {
  std::pair<api::Event, Error> out;
  if (update_existing) {
    out = sink.Patch(event, patch);
  }
  const auto* gone = update_existing ? machinery::api::errors::AsStatusError(out.second) : nullptr;
  if (!update_existing || (gone && gone->ErrStatus.Code == 404)) {
    event.ObjectMeta.ResourceVersion.clear();
    out = sink.Create(event);
  }
  if (!out.second) {
    correlator.UpdateState(out.first);
    return true;
  }
  if (const auto* se = machinery::api::errors::AsStatusError(out.second)) {
    if (se->ErrStatus.Reason == "AlreadyExists") {
      if (base::VEnabled(5)) {
        base::LogInfo("Server rejected event '{}': '{}' (will not retry!)", Dump(event, true), out.second.Text());
      }
    } else {
      base::LogError("Server rejected event '{}': '{}' (will not retry!)", Dump(event, true), out.second.Text());
    }
    return true;
  }
  base::LogError("Unable to write event: '{}' (may retry after sleeping)", out.second.Text());
  return false;
}

}  // namespace internal
}  // namespace unicorv::client::tools::record
