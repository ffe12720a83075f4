// What the agent's server needs of the agent: its pods, their containers'
// logs, commands and streaming URLs, the machine and the sync loop's pulse,
// on top of the statistics provider.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/detach.h"
#include "base/http/http.h"
#include "base/shares.h"
#include "machinery/util/framer/io.h"
#include "pkg/corvlet/server/portforward/portforward.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"
#include "pkg/corvlet/server/stats/provider.h"

namespace unicorv::pkg::corvlet::server {

namespace v1 = ::unicorv::pkg::api::v1;
namespace sc = ::unicorv::pkg::corvlet::statscollector;

// Which streams an exec or attach wants, and the ports a port forwarding
// wants (over WebSocket; over SPDY the streams name them): the streaming
// protocols' own readings of the query.
using StreamOptions = remotecommand::Options;
using PortForwardOptions = portforward::V4Options;

// A streaming URL of the runtime, or none: the runtime streams through the
// agent.
using StreamURL = base::Result<std::optional<std::string>>;

class HostInterface : public stats::StatsProvider {
 public:
  virtual StreamURL GetExec(const std::string& pod_full_name, const std::string& uid, const std::string& container,
                            const std::vector<std::string>& cmd, const StreamOptions& opts) = 0;
  virtual StreamURL GetAttach(const std::string& pod_full_name, const std::string& uid, const std::string& container,
                              const StreamOptions& opts) = 0;
  virtual StreamURL GetPortForward(const std::string& pod_name, const std::string& pod_ns, const std::string& uid,
                                   const PortForwardOptions& opts) = 0;
  virtual base::Result<sc::MachineInfo> GetCachedMachineInfo() = 0;
  virtual base::Result<sc::VersionInfo> GetVersionInfo() = 0;
  virtual base::Status GetCorvletContainerLogs(const std::string& pod_full_name, const std::string& container,
                                               const v1::PodLogOptions& opts, machinery::util::framer::Writer& out,
                                               machinery::util::framer::Writer& err) = 0;
  // The container's log ready to be copied into a detached answer without
  // a thread of its own (`hold` kept until the answer ends, `owner` whom it
  // is for); errors as GetCorvletContainerLogs gives them before its first
  // byte. Unimplemented: serve it through GetCorvletContainerLogs.
  using LogStreamStart = std::function<void(std::shared_ptr<base::http::DetachedStream> out,
                                            std::shared_ptr<void> hold, const base::ShareOwner& owner)>;
  virtual base::Result<LogStreamStart> PrepareCorvletContainerLogs(const std::string& pod_full_name,
                                                                   const std::string& container,
                                                                   const v1::PodLogOptions& opts) {
    return base::Unimplemented("container logs are not streamed in turns");
  }
  virtual base::Result<std::vector<v1::Pod>> GetRunningPods() = 0;
  // When the sync loop last started an iteration; the epoch before the first.
  virtual std::chrono::system_clock::time_point LatestLoopEntryTime() = 0;
  virtual std::chrono::milliseconds ResyncInterval() = 0;
  virtual base::Result<std::string> RunInContainer(const std::string& pod_full_name, const std::string& uid,
                                                   const std::string& container,
                                                   const std::vector<std::string>& cmd) = 0;
  // The node's log files ("/logs/...").
  virtual void ServeLogs(base::http::ServerRequest& r, base::http::ResponseWriter& w) = 0;
  virtual std::chrono::milliseconds StreamingConnectionIdleTimeout() = 0;
};

inline base::Result<StreamOptions> NewStreamOptions(const base::http::ServerRequest& r) {
  return remotecommand::NewOptions(r);
}
inline base::Result<PortForwardOptions> NewPortForwardOptions(const base::http::ServerRequest& r) {
  return portforward::NewV4Options(r);
}

}  // namespace unicorv::pkg::corvlet::server
