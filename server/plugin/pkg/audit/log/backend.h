// The log backend: one text line per event, written to a writer.
#pragma once

#include <memory>

#include "server/audit/sink.h"
#include "server/plugin/pkg/audit/log/writer.h"

namespace unicorv::server::plugin::pkg::audit::log {

// Each event's line and "\n" go out in one write; a failed write is
// reported under the plugin name "log" and the next event is written.
::unicorv::server::audit::BackendPtr NewBackend(std::shared_ptr<Writer> out);

}  // namespace unicorv::server::plugin::pkg::audit::log
