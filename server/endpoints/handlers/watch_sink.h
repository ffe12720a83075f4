// The parts of serving a watch shared by its two ways of writing: on the
// handler's thread, or as a sink the watch's producer wakes and the
// connection's loop drains into a detached answer.
#pragma once

#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/http/answer_budget.h"
#include "base/http/detach.h"
#include "base/http/websocket.h"
#include "machinery/runtime/serializer/streaming/streaming.h"
#include "machinery/watch/notifier.h"
#include "machinery/watch/watch.h"
#include "server/endpoints/handlers/rest.h"

namespace unicorv::server::endpoints::handlers::internal {

// Collects what the frame writer writes, so a burst of events leaves in one
// write.
struct BufferWriter final : machinery::util::framer::Writer {
  std::string buf;
  machinery::util::framer::IoResult Write(std::string_view d) override {
    buf.append(d);
    return {d.size(), base::OkStatus()};
  }
};

// The object of an event encoded and wrapped in the envelope; false (and
// reported) when either encoding fails.
bool EncodeEvent(const machinery::watch::Event& ev, const request::RequestInfo& info, const ScopeNamer& namer,
                 const runtime::Encoder& embedded, const runtime::Encoder& encoder, std::string* object_buf,
                 std::string* envelope);

// How a sink encodes and frames its events.
struct SinkEncoding {
  // Names the serializer, media type and version: sinks of one form share
  // their events' bytes.
  std::string form;
  request::RequestInfo info;
  std::shared_ptr<const ScopeNamer> namer;
  std::shared_ptr<const runtime::Encoder> embedded, encoder;
  std::shared_ptr<const runtime::Framer> framer;
};

// Serves `watching` (which `notifier` belongs to) into `out` until the
// client leaves (`gone`), the request ends (`done`), `timeout` passes (0:
// never) or the watch ends; the watch is stopped and `out` finished on
// every way out. Returns at once.
void StartWatchSink(std::shared_ptr<machinery::watch::Interface> watching, machinery::watch::Notifier& notifier,
                    std::shared_ptr<base::http::DetachedStream> out, SinkEncoding enc, std::stop_token gone,
                    std::stop_token done, base::clock::Clock& clock, base::clock::Duration timeout);

// Serves `watching` over a WebSocket driven by its connection's loop, one
// message per event (binary unless `text`), until the client closes or
// leaves (`gone`), stops reading for the write time-out, or the watch ends;
// no thread waits meanwhile. What waits unsent counts in `charge` (the
// request's in the answer budget), and the next event waits for its
// owner's room there. False, with `ws` left to the caller, when the
// connection has no loop.
bool StartWebSocketWatchSink(std::shared_ptr<machinery::watch::Interface> watching,
                             machinery::watch::Notifier& notifier, std::unique_ptr<base::http::WebSocketConn>& ws,
                             bool text, SinkEncoding enc, std::stop_token gone,
                             base::http::AnswerBudget::Charge charge = {});

}  // namespace unicorv::server::endpoints::handlers::internal
