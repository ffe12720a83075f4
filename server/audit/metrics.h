// The audit counters and the one place backends report lost events.
#pragma once

#include <span>
#include <string_view>

#include "base/status.h"
#include "server/apis/audit/types.h"

namespace unicorv::server::audit {

// apiserver_audit_event_total: one per event handed to a sink (per stage).
void ObserveEvent();
// apiserver_audit_level_total{level}: one per request, "None" included.
void ObservePolicyLevel(std::string_view level);
// Counts the events under apiserver_audit_error_total{plugin=name} and logs
// one error entry listing every impacted event.
void HandlePluginError(std::string_view name, const base::Status& err,
                       std::span<const apis::audit::Event* const> events);

// Registers the counters in the process-wide registry; the functions above
// do so on first use.
void RegisterMetrics();

}  // namespace unicorv::server::audit
