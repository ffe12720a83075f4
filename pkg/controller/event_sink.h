// Where the controllers' event recorders write: the core events client, each
// event in its own namespace.
#pragma once

#include <memory>

#include "client/corvane/clientset.h"
#include "client/tools/record/event.h"
#include "client/tools/record/sink.h"

namespace unicorv::pkg::controller {

using Error = ::unicorv::machinery::util::errors::Error;

class EventSinkImpl final : public client::tools::record::EventSink {
 public:
  explicit EventSinkImpl(std::shared_ptr<client::corvane::Clientset> client) : client_(std::move(client)) {}
  std::pair<client::pkg::api::Event, Error> Create(const client::pkg::api::Event& e) override;
  std::pair<client::pkg::api::Event, Error> Update(const client::pkg::api::Event& e) override;
  std::pair<client::pkg::api::Event, Error> Patch(const client::pkg::api::Event& e, const std::string& patch) override;

 private:
  std::shared_ptr<client::corvane::Clientset> client_;
};

// A broadcaster that logs every event and writes it through the clientset,
// and its recorder for `component` (events from `host` when given).
struct EventRecording {
  std::unique_ptr<client::tools::record::EventBroadcaster> broadcaster;
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
};
EventRecording NewEventRecording(std::shared_ptr<client::corvane::Clientset> client, const std::string& component,
                                 const std::string& host = "");

}  // namespace unicorv::pkg::controller
