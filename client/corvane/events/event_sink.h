// The event sink over the core events client, and the event recording the
// components and controllers write their events through: each event goes
// to its own namespace.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/clientset.h"
#include "client/tools/record/event.h"
#include "client/tools/record/sink.h"

namespace unicorv::client::corvane::events {

using Error = ::unicorv::machinery::util::errors::Error;

// Writes through the events client's operations in the event's own
// namespace, their answers unchanged.
class EventSinkImpl final : public tools::record::EventSink {
 public:
  explicit EventSinkImpl(typed::core::v1::EventInterface interface) : Interface(std::move(interface)) {}
  std::pair<pkg::api::Event, Error> Create(const pkg::api::Event& e) override;
  std::pair<pkg::api::Event, Error> Update(const pkg::api::Event& e) override;
  std::pair<pkg::api::Event, Error> Patch(const pkg::api::Event& e, const std::string& patch) override;

  typed::core::v1::EventInterface Interface;
};

// A broadcaster that logs every event (at `log_verbosity` and above; a
// negative one: not at all) and writes it through the clientset (none: not
// written), and its recorder for `component` (events from `host` when given).
struct EventRecording {
  std::unique_ptr<tools::record::EventBroadcaster> broadcaster;
  std::shared_ptr<tools::record::EventRecorder> recorder;
};
EventRecording NewEventRecording(std::shared_ptr<Clientset> client, const std::string& component,
                                 const std::string& host = "", int log_verbosity = 0);

}  // namespace unicorv::client::corvane::events
