/*
 * Sends recorded events to the API through the clientset, and wires up the broadcaster that feeds
 * this sink. Events made by the returned recorder go to its broadcaster, which writes them to the
 * log and, when there is a client, to EventSinkImpl.
 */
#include "pkg/controller/event_sink.h"

#include "base/log.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"

namespace unicorv::pkg::controller {

std::pair<client::pkg::api::Event, Error> EventSinkImpl::Create(const client::pkg::api::Event& e) {
  return client_->CoreV1()->Events("").CreateWithEventNamespace(e);
}

std::pair<client::pkg::api::Event, Error> EventSinkImpl::Update(const client::pkg::api::Event& e) {
  return client_->CoreV1()->Events("").UpdateWithEventNamespace(e);
}

std::pair<client::pkg::api::Event, Error> EventSinkImpl::Patch(const client::pkg::api::Event& e,
                                                               const std::string& patch) {
  return client_->CoreV1()->Events("").PatchWithEventNamespace(e, patch);
}

EventRecording NewEventRecording(std::shared_ptr<client::corvane::Clientset> client, const std::string& component,
                                 const std::string& host) {
  ::unicorv::pkg::api::install::InstallDefault();
  EventRecording r;
  r.broadcaster = std::make_unique<client::tools::record::EventBroadcaster>();
  r.broadcaster->StartLogging([](const std::string& line) { base::LogInfo("{}", line); });
  // A null client is allowed: no sink is attached, and events then reach only the log.
  if (client) r.broadcaster->StartRecordingToSink(std::make_shared<EventSinkImpl>(std::move(client)));
  client::pkg::api::EventSource source;
  source.Component = component;
  source.Host = host;
  // The recorder belongs to this broadcaster, so it is made last, once the outputs above are
  // attached, and both are handed back together.
  r.recorder = r.broadcaster->NewRecorder(&::unicorv::pkg::api::Scheme(), source);
  return r;
}

}  // namespace unicorv::pkg::controller
