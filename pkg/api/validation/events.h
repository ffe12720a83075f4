// Events: the event's namespace against the object it is about, and that
// object kind's scope.
#pragma once

#include <string_view>

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

// The metadata rules (an event name is a DNS subdomain), then the rules on
// the involved object.
ErrorList ValidateEvent(const Event& event);
// The metadata update rule, then the create rules on the new event.
ErrorList ValidateEventUpdate(Event& now, Event& before);

struct KindScope {
  bool namespaced = false;
  std::string error;  // set when the group or kind is unknown
};
// Looked up in the core registration manager's group mappers.
KindScope isNamespacedKind(std::string_view kind, std::string_view group_version);

}  // namespace unicorv::pkg::api::validation
