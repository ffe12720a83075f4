// The "scheduler" component: the scheduler's options with the client
// configuration file the launcher writes and the user's extra-config
// entries, its Run in the supervisor's restart loop, ready at the
// supervisor's first look (one second after its start) whether its Run got
// going or not. Profiling is on, served only while the HTTP server binds
// loopback.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "pkg/unicorv/extra_config.h"
#include "pkg/unicorv/supervisor.h"

namespace unicorv::pkg::unicorv {

std::unique_ptr<Server> NewSchedulerServer(const std::string& corvconfig, const ExtraOptionSlice& extra,
                                           std::ostream& out);

}  // namespace unicorv::pkg::unicorv
