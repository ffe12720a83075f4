// Commands in containers ("enter" in the app), with or without a terminal,
// and port forwarding (socat in the pod's network namespace, or at its
// address in a KVM pod); attaching is not supported.
//
// Thread safety: stateless over the core; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/rkt/core.h"
#include "pkg/corvlet/rkt/pod_lister.h"

namespace unicorv::pkg::corvlet::rkt {

class ContainerStreams {
 public:
  ContainerStreams(Core& core, PodLister& pods) : core_(core), pods_(pods) {}

  base::Status AttachContainer(const container::ContainerID& id, machinery::util::framer::Reader* in,
                               container::WriteCloser* out, container::WriteCloser* err, bool tty,
                               container::TerminalSizeQueue* resize);
  base::Status ExecInContainer(const container::ContainerID& id, const std::vector<std::string>& cmd,
                               machinery::util::framer::Reader* in, container::WriteCloser* out,
                               container::WriteCloser* err, bool tty, container::TerminalSizeQueue* resize,
                               container::Duration timeout);
  base::Status ExecInContainerWithExit(const container::ContainerID& id, const std::vector<std::string>& cmd,
                                       machinery::util::framer::Reader* in, container::WriteCloser* out,
                                       container::WriteCloser* err, bool tty, container::TerminalSizeQueue* resize,
                                       container::Duration timeout, std::optional<int>* exit_code);
  base::Status PortForward(const container::Pod& pod, int32_t port, container::ReadWriteCloser& stream);
  // Runs commands in containers for hooks and probes: a command that ran
  // and ended badly carries its exit error (status, or -1 for a signal).
  std::unique_ptr<container::ContainerCommandRunner> NewCommandRunner();

 private:
  // `timeout` 0: no limit. A command that ended badly (not by the time
  // limit) leaves its wait status in `*ended`. A failed input pipe is
  // worded with `in_pipe_failed` in front when one is given.
  base::Status RunExec(std::vector<std::string> argv, machinery::util::framer::Reader* in,
                       container::WriteCloser* out, container::WriteCloser* err, container::Duration timeout,
                       std::optional<int>* ended = nullptr, std::string_view in_pipe_failed = {});

  Core& core_;
  PodLister& pods_;
};

}  // namespace unicorv::pkg::corvlet::rkt
