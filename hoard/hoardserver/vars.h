// A server's published diagnostic variables: named values that render
// themselves as JSON text on demand ("/debug/vars" of the v2 HTTP API).
// Besides what the server publishes ("raft.status",
// "file_descriptor_limit"), a set always holds "cmdline" and "memstats"
// (the process's memory in bytes: allocated, taken from the system, idle,
// resident).
//
// Thread safety: every operation may be called from any thread; the
// renderers run under a shared lock and must not publish.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace unicorv::hoard::hoardserver {

class Vars {
 public:
  Vars();
  // Adds or replaces a variable. `render` gives its JSON text.
  void Publish(std::string name, std::function<std::string()> render);
  // Every variable's name and JSON text, in ascending name order.
  std::vector<std::pair<std::string, std::string>> Render() const;

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, std::function<std::string()>> vars_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::hoardserver
