#include "machinery/watch/stream_watcher.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "machinery/util/framer/io.h"
#include "machinery/util/net/http.h"
#include "base/mutex.h"

namespace unicorv::machinery::watch {

namespace framer = util::framer;

StreamWatcher::StreamWatcher(std::unique_ptr<Decoder> source, ErrorReporter reporter)
    : source_(std::move(source)), reporter_(std::move(reporter)) {
  thread_ = std::thread([this] { Receive(); });
}

StreamWatcher::~StreamWatcher() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void StreamWatcher::Stop() {
  base::MutexLock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  // A receive thread that waits for the consumer gives its event up.
  result_.Abandon();
  source_->Close();
}

bool StreamWatcher::Stopping() {
  base::MutexLock lock(mu_);
  return stopped_;
}

void StreamWatcher::Receive() {
  for (;;) {
    DecodedEvent ev = source_->Decode();
    if (ev.status.ok()) {
      if (!result_.Put(Event{std::move(ev.type), std::move(ev.object)})) break;  // stopped
      continue;
    }
    if (Stopping()) break;
    if (base::Is(ev.status, framer::kEof)) break;  // closed normally
    if (base::Is(ev.status, framer::kUnexpectedEof)) {
      UNICORV_V(1)("Unexpected EOF during watch stream event decoding: {}", ev.status.message());
    } else if (base::Is(ev.status, framer::kEof) || util::net::IsProbableEOF(ev.status)) {
      UNICORV_V(5)("Unable to decode an event from the watch stream: {}", ev.status.message());
    } else {
      base::LogError("Unable to decode an event from the watch stream: {}", ev.status.message());
    }
    if (reporter_) result_.Put(Event{EventType(kError), reporter_(ev.status)});
    break;
  }
  Stop();
  result_.Close();
}

std::shared_ptr<StreamWatcher> NewStreamWatcher(std::unique_ptr<Decoder> source, ErrorReporter reporter) {
  return std::make_shared<StreamWatcher>(std::move(source), std::move(reporter));
}

}  // namespace unicorv::machinery::watch
