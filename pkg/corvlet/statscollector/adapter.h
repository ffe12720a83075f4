// The node agent's one view of its statistics collector: containers and
// their samples, the machine and version records, the file systems of the
// runtime's images and of the agent's root directory, and the event
// stream. Node status, the disk-space checks, the OOM watcher, eviction
// and the statistics server ask through it.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/statscollector/collector.h"
#include "pkg/corvlet/statscollector/events.h"

namespace unicorv::pkg::corvlet::statscollector {

class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Result<statscollector::ContainerInfo> ContainerInfo(const std::string& name,
                                                                    const ContainerInfoRequest& req) = 0;
  virtual base::Result<std::map<std::string, statscollector::ContainerInfoV2>> ContainerInfoV2(
      const std::string& name, const RequestOptions& opts) = 0;
  // The engine's container of that ID.
  virtual base::Result<statscollector::ContainerInfo> DockerContainer(const std::string& id,
                                                                      const ContainerInfoRequest& req) = 0;
  // Whether the images live on another device than the root directory.
  virtual base::Result<bool> HasDedicatedImageFs() = 0;
  virtual base::Result<FsInfo> ImagesFsInfo() = 0;
  virtual base::Result<statscollector::MachineInfo> MachineInfo() = 0;
  virtual base::Result<FsInfo> RootFsInfo() = 0;
  // Collection until `stop`.
  virtual base::Status Start(std::stop_token stop) = 0;
  // The container and everything below it, by name; what was found comes
  // with the error, if any.
  virtual std::pair<std::map<std::string, statscollector::ContainerInfo>, base::Status> SubcontainerInfo(
      const std::string& name, const ContainerInfoRequest& req) = 0;
  virtual base::Result<statscollector::VersionInfo> VersionInfo() = 0;
  virtual base::Result<std::shared_ptr<EventChannel>> WatchEvents(const EventRequest& req) = 0;
};

struct ClientOptions {
  std::string Runtime;   // "docker", "rkt" or another runtime's name
  std::string RootPath;  // the agent's root directory
  // The file systems the collector knows under a label ("docker-images",
  // "rkt-images"); none when it knows none.
  std::function<base::Result<std::vector<FsInfo>>(const std::string& label)> FsByLabel;
  // The file system that holds a path; unset: statvfs and the mount table.
  std::function<base::Result<FsInfo>(const std::string& path)> FsOfPath;
};

// Over the in-process collector and event stream, which outlive it.
std::unique_ptr<Interface> NewClient(ClientOptions opts, Collector* collector, EventStream* events);

}  // namespace unicorv::pkg::corvlet::statscollector
