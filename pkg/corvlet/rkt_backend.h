// The agent's runtime when it is the app-container back end: the back end
// over its API service and the service manager, the pod network it hosts,
// and the prober over its exec.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "client/util/flowcontrol/backoff.h"
#include "pkg/corvlet/container/ref_manager.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/network/plugins.h"
#include "pkg/corvlet/pod/pod_manager.h"
#include "pkg/corvlet/prober/prober.h"
#include "pkg/corvlet/prober/results/results_manager.h"

namespace unicorv::pkg::corvlet {

namespace rkt {
class Runtime;
class NetworkPlugins;
struct Options;
}  // namespace rkt

struct PodRuntimeOptions;

// The back end's program, host places and hairpin choice from the agent's
// options (`Rkt` set); New adds the rest.
rkt::Options RktOptionsOf(const PodRuntimeOptions& o);

struct RktBackendDeps {
  container::RuntimeHelper* Helper = nullptr;
  std::shared_ptr<client::tools::record::EventRecorder> Recorder;
  std::shared_ptr<client::corvane::Clientset> CorvClient;  // null: stand-alone
  pod::Manager* Pods = nullptr;
  std::shared_ptr<prober::results::Manager> Liveness;
  client::util::flowcontrol::Backoff* ImageBackoff = nullptr;
  std::stop_token Stop;  // ends the credential providers' checks
};

class RktBackend {
 public:
  // Connects to the service manager and the back end's API service.
  static base::Result<std::unique_ptr<RktBackend>> New(const PodRuntimeOptions& o, RktBackendDeps deps);
  ~RktBackend();

  container::Runtime* Runtime() const;
  // The pod network plug-in the back end hosts (the agent's own).
  network::NetworkPlugin* Plugin() const { return plugin_; }
  // Exec probes through the back end; those that outlive their wait keep it.
  std::unique_ptr<prober::Prober> NewProber() const;
  // The back end goes; the network and references stay until the object.
  void StopRuntime() { runtime_.reset(); }
  // The runtime's data directory (its images' file system) as its API
  // service reported it; empty when it reported none.
  const std::string& DataDir() const { return data_dir_; }

 private:
  RktBackend() = default;

  RktBackendDeps d_;
  std::shared_ptr<container::RefManager> refs_;
  std::unique_ptr<rkt::NetworkPlugins> network_;
  network::NetworkPlugin* plugin_ = nullptr;  // network_'s
  std::shared_ptr<rkt::Runtime> runtime_;
  std::string data_dir_;
};

}  // namespace unicorv::pkg::corvlet
