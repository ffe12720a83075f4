/*
 * Passes event writes on to the events client and puts together the broadcaster and recorder that
 * feed them. The log and sink outputs are optional and are attached before the recorder is made.
 * An event goes from the recorder through the broadcaster to whichever outputs were attached.
 */
#include "client/corvane/events/event_sink.h"

#include "base/log.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"

namespace unicorv::client::corvane::events {

std::pair<pkg::api::Event, Error> EventSinkImpl::Create(const pkg::api::Event& e) {
  return Interface.CreateWithEventNamespace(e);
}

std::pair<pkg::api::Event, Error> EventSinkImpl::Update(const pkg::api::Event& e) {
  return Interface.UpdateWithEventNamespace(e);
}

std::pair<pkg::api::Event, Error> EventSinkImpl::Patch(const pkg::api::Event& e, const std::string& patch) {
  return Interface.PatchWithEventNamespace(e, patch);
}

EventRecording NewEventRecording(std::shared_ptr<Clientset> client, const std::string& component,
                                 const std::string& host, int log_verbosity) {
  ::unicorv::pkg::api::install::InstallDefault();
  EventRecording r;
  r.broadcaster = std::make_unique<tools::record::EventBroadcaster>();
  if (log_verbosity >= 0) {
    // The level is tested for each line, not once here, so a later change of verbosity also
    // affects a recording already running.
    r.broadcaster->StartLogging([log_verbosity](const std::string& line) {
      if (base::VEnabled(log_verbosity)) base::LogInfo("{}", line);
    });
  }
  if (client) r.broadcaster->StartRecordingToSink(std::make_shared<EventSinkImpl>(client->CoreV1()->Events("")));
  pkg::api::EventSource source;
  source.Component = component;
  source.Host = host;
  r.recorder = r.broadcaster->NewRecorder(&::unicorv::pkg::api::Scheme(), source);
  return r;
}

}  // namespace unicorv::client::corvane::events
