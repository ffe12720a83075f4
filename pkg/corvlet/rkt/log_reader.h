// A container's logs, read from the journal through the runtime's API
// service.
//
// Thread safety: stateless over the core; any thread.
#pragma once

#include "base/status.h"
#include "pkg/corvlet/rkt/core.h"

namespace unicorv::pkg::corvlet::rkt {

class LogReader {
 public:
  explicit LogReader(Core& core) : core_(core) {}

  base::Status GetContainerLogs(const v1::Pod& pod, const container::ContainerID& id,
                                const v1::PodLogOptions& options, machinery::util::framer::Writer& stdout_w,
                                machinery::util::framer::Writer& stderr_w);

 private:
  Core& core_;
};

}  // namespace unicorv::pkg::corvlet::rkt
