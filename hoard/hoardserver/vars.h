// The process's published diagnostic variables: named values that render
// themselves as JSON text on demand ("/debug/vars" of the v2 HTTP API).
// Besides what the store publishes ("raft.status",
// "file_descriptor_limit"), the registry always holds "cmdline".
//
// Thread safety: every function may be called from any thread; the
// renderers run under a shared lock and must not publish.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace unicorv::hoard::hoardserver {

// Adds or replaces a variable. `render` gives its JSON text.
void PublishVar(std::string name, std::function<std::string()> render);
// Every variable's name and JSON text, in ascending name order.
std::vector<std::pair<std::string, std::string>> RenderVars();

}  // namespace unicorv::hoard::hoardserver
