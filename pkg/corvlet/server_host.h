// The agent as its server's host: pods and their containers' logs,
// commands and streaming URLs from the pod manager, the status manager and
// the runtime, and statistics from the in-process cgroup collector.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/container/runtime_cache.h"
#include "pkg/corvlet/server/host.h"
#include "pkg/corvlet/server/server.h"
#include "pkg/corvlet/server/stats/handler.h"
#include "pkg/corvlet/statscollector/adapter.h"
#include "pkg/corvlet/statscollector/collector.h"

namespace unicorv::pkg::corvlet {

class Corvlet;
namespace sc = ::unicorv::pkg::corvlet::statscollector;
namespace v1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

class CorvletHost final : public server::HostInterface {
 public:
  // `clock` (null: the real one) dates the runtime cache's listings; it
  // must outlive the host.
  explicit CorvletHost(Corvlet& k, base::clock::PassiveClock* clock = nullptr);
  ~CorvletHost() override;

  // The collector's housekeeping and the volume statistics, until `stop`.
  void Start(std::stop_token stop);
  // The agent's own exec, attach and port forwarding for a runtime that
  // streams by itself; empty for any other.
  server::DirectStreaming DirectStreaming();
  server::stats::ResourceAnalyzer& Analyzer() { return *analyzer_; }
  // The agent's view of the statistics collector.
  sc::Interface& Stats() { return *stats_; }
  // Serves the collector's own endpoints on 127.0.0.1:port until `stop`
  // (stats_export.cc); port 0: nothing.
  void ExportStats(int port, std::stop_token stop);

  // StatsProvider
  base::Result<sc::ContainerInfo> GetContainerInfo(const std::string& pod_full_name, const std::string& uid,
                                                   const std::string& container_name,
                                                   const sc::ContainerInfoRequest& req) override;
  std::pair<std::map<std::string, sc::ContainerInfoV2>, base::Status> GetContainerInfoV2(
      const std::string& name, const sc::RequestOptions& opts) override;
  base::Result<v1::Node> GetNode() override;
  server::stats::NodeCgroups GetNodeConfig() override;
  std::optional<v1::Pod> GetPodByName(const std::string& ns, const std::string& name) override;
  std::vector<v1::Pod> GetPods() override;
  std::pair<std::map<std::string, sc::ContainerInfo>, base::Status> GetRawContainerInfo(
      const std::string& name, const sc::ContainerInfoRequest& req, bool subcontainers) override;
  base::Result<sc::FsInfo> ImagesFsInfo() override;
  std::optional<server::stats::VolumeMap> ListVolumesForPod(const std::string& uid) override;
  base::Result<sc::FsInfo> RootFsInfo() override;

  // HostInterface
  server::StreamURL GetExec(const std::string& pod_full_name, const std::string& uid, const std::string& container,
                            const std::vector<std::string>& cmd, const server::StreamOptions& opts) override;
  server::StreamURL GetAttach(const std::string& pod_full_name, const std::string& uid, const std::string& container,
                              const server::StreamOptions& opts) override;
  server::StreamURL GetPortForward(const std::string& pod_name, const std::string& pod_ns, const std::string& uid,
                                   const server::PortForwardOptions& opts) override;
  base::Result<sc::MachineInfo> GetCachedMachineInfo() override;
  base::Result<sc::VersionInfo> GetVersionInfo() override;
  base::Status GetCorvletContainerLogs(const std::string& pod_full_name, const std::string& container,
                                       const v1::PodLogOptions& opts, machinery::util::framer::Writer& out,
                                       machinery::util::framer::Writer& err) override;
  base::Result<LogStreamStart> PrepareCorvletContainerLogs(const std::string& pod_full_name,
                                                           const std::string& container,
                                                           const v1::PodLogOptions& opts) override;
  base::Result<std::vector<v1::Pod>> GetRunningPods() override;
  std::chrono::system_clock::time_point LatestLoopEntryTime() override;
  std::chrono::milliseconds ResyncInterval() override;
  base::Result<std::string> RunInContainer(const std::string& pod_full_name, const std::string& uid,
                                           const std::string& container, const std::vector<std::string>& cmd) override;
  void ServeLogs(base::http::ServerRequest& r, base::http::ResponseWriter& w) override;
  std::chrono::milliseconds StreamingConnectionIdleTimeout() override;

 private:
  // Whose log a request reads, after the pod's status said it has one.
  struct LogTarget {
    v1::Pod pod;
    container::ContainerID id;
    container::Runtime* runtime;
  };
  base::Result<LogTarget> FindLogTarget(const std::string& pod_full_name, const std::string& container, bool previous);
  // The running container of that pod (by full name, else by UID) and name.
  base::Result<std::vector<sc::FsInfo>> ImageFileSystems(const std::string& label);
  base::Result<container::ContainerPtr> FindContainer(const std::string& pod_full_name, const std::string& uid,
                                                      const std::string& container);
  bool StreamsDirectly();

  Corvlet& k_;
  std::unique_ptr<sc::Collector> collector_;
  std::unique_ptr<sc::EventStream> events_;
  std::unique_ptr<sc::Interface> stats_;
  // The running pods for the statistics requests: listed again when more
  // than 2 s old, so a burst of requests asks the runtime once.
  std::unique_ptr<container::RuntimeCache> running_;
  std::unique_ptr<server::stats::ResourceAnalyzer> analyzer_;
  base::http::Handler log_server_;
  bool started_ = false;
  std::jthread export_;  // last: it serves from the members above
};

// Which instance of the container the logs are read from (the previous
// one, the running or terminated one, the last terminated one), or why
// there are none yet.
base::Result<container::ContainerID> ValidateContainerLogStatus(const std::string& pod_name,
                                                                const v1::PodStatus& status,
                                                                const std::string& container, bool previous);

}  // namespace unicorv::pkg::corvlet
