#include "machinery/watch/stream_watcher.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/util/framer/io.h"
#include "machinery/util/net/http.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::machinery::watch {

namespace framer = util::framer;

StreamWatcher::StreamWatcher(std::unique_ptr<Decoder> source, ErrorReporter reporter)
    : source_(std::move(source)), reporter_(std::move(reporter)) {
  turns_ = std::make_unique<base::SerialTurns>([this] {
    // A fault raised in a turn is reported by the crash guard; when it is
    // not passed on, the watch ends as at any other failure.
    bool more = false, faulted = true;
    util::runtime::HandleCrash([&] {
      more = Turn();
      faulted = false;
    });
    if (!faulted) return more;
    Finish();
    return false;
  });
  base::SerialTurns* turns = turns_.get();
  if (source_->SetOnReady([turns] { turns->Wake(); })) {
    turns->Wake();
    return;
  }
  turns_.reset();
  thread_ = std::thread([this] { Receive(); });
}

StreamWatcher::~StreamWatcher() {
  Stop();
  if (turns_) {
    (void)source_->SetOnReady(nullptr);
    turns_->Close();
  }
  if (thread_.joinable()) thread_.join();
}

void StreamWatcher::Stop() {
  base::MutexLock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  // A receive thread that waits for the consumer gives its event up.
  result_.Abandon();
  source_->Close();
  // A watcher without a thread ends its queue in a turn.
  if (turns_) turns_->Wake();
}

bool StreamWatcher::Stopping() {
  base::MutexLock lock(mu_);
  return stopped_;
}

void StreamWatcher::Failed(const base::Status& st) {
  if (base::Is(st, framer::kUnexpectedEof)) {
    UNICORV_V(1)("Unexpected EOF during watch stream event decoding: {}", st.message());
  } else if (util::net::IsProbableEOF(st)) {
    UNICORV_V(5)("Unable to decode an event from the watch stream: {}", st.message());
  } else {
    base::LogError("Unable to decode an event from the watch stream: {}", st.message());
  }
}

// The last event handed over stays readable: only the consumer's Stop
// takes it back.
void StreamWatcher::Finish() {
  done_ = true;
  pending_.reset();
  {
    base::MutexLock lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      source_->Close();
    }
  }
  result_.Close();
}

// On every way out of the receive thread: the crash guard reports a fault
// raised in the loop (passing it on while crashing is on), then the watch is
// stopped and its queue closed.
void StreamWatcher::Receive() {
  struct End {
    StreamWatcher* w;
    ~End() {
      w->Stop();
      w->result_.Close();
    }
  } end{this};
  util::runtime::HandleCrash([this] { ReceiveEvents(); });
}

void StreamWatcher::ReceiveEvents() {
  for (;;) {
    DecodedEvent ev = source_->Decode();
    if (ev.status.ok()) {
      if (!result_.Put(Event{std::move(ev.type), std::move(ev.object)})) break;  // stopped
      continue;
    }
    if (Stopping()) break;
    if (base::Is(ev.status, framer::kEof)) break;  // closed normally
    Failed(ev.status);
    if (reporter_) result_.Put(Event{EventType(kError), reporter_(ev.status)});
    break;
  }
}

// Hands over what was decoded, then decodes what the source has, until the
// consumer has not taken the last event (its take wakes the next turn) or
// the source has no whole event (its readiness wakes it).
bool StreamWatcher::Turn() {
  if (done_) return false;
  base::SerialTurns* turns = turns_.get();
  for (int i = 0; i < kEventsPerTurn; ++i) {
    if (Stopping()) {
      Finish();
      return false;
    }
    if (pending_) {
      switch (result_.Offer(*pending_, [turns] { turns->Wake(); })) {
        case Queue<Event>::OfferStatus::kFull:
          return false;
        case Queue<Event>::OfferStatus::kGone:
          Finish();
          return false;
        case Queue<Event>::OfferStatus::kQueued:
          pending_.reset();
          break;
      }
      continue;
    }
    if (failed_) {
      Finish();  // the ERROR event stays readable after the end
      return false;
    }
    std::optional<DecodedEvent> ev = source_->TryDecode();
    if (!ev) return false;
    if (ev->status.ok()) {
      pending_ = Event{std::move(ev->type), std::move(ev->object)};
      continue;
    }
    if (Stopping() || base::Is(ev->status, framer::kEof)) {
      Finish();
      return false;
    }
    Failed(ev->status);
    failed_ = true;
    if (reporter_) pending_ = Event{EventType(kError), reporter_(ev->status)};
  }
  return true;
}

std::shared_ptr<StreamWatcher> NewStreamWatcher(std::unique_ptr<Decoder> source, ErrorReporter reporter) {
  return std::make_shared<StreamWatcher>(std::move(source), std::move(reporter));
}

}  // namespace unicorv::machinery::watch
