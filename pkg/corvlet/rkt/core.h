// What every stage of the app-container back end shares: the completed
// options and settings, the outside parties, the program's command lines,
// the request deadline, the host places and the signal that ends waits and
// log streams when the runtime goes.
//
// Thread safety: filled while the runtime is made, read only after.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/rkt/common.h"

namespace unicorv::pkg::corvlet::rkt {

class Core {
 public:
  Core(Options o, std::shared_ptr<Systemd> systemd, std::shared_ptr<APIService> apisvc)
      : o(std::move(o)), config(this->o.config), systemd(std::move(systemd)), apisvc(std::move(apisvc)) {}

  // The program's output lines (trimmed, split at line feeds); `config`
  // null: the runtime's own.
  base::Result<std::vector<std::string>> RunCommand(const Config* config, const std::vector<std::string>& args) const;
  // The full argument vector: program, global options, `args`.
  std::vector<std::string> BuildCommand(const Config& config, const std::vector<std::string>& args) const;
  // The default wait of a unit job, and its time-out as the pod's grace.
  Deadline RequestDeadline() const { return std::chrono::steady_clock::now() + request_timeout; }
  std::string ServiceFilePath(const std::string& unit) const { return o.unit_dir + "/" + unit; }
  std::string NetnsPath(const std::string& name) const { return o.netns_dir + "/" + name; }

  Options o;  // its execer, network, keyring and image back-off always set
  Config config;
  std::shared_ptr<Systemd> systemd;
  std::shared_ptr<APIService> apisvc;
  std::string touch_path, nsenter_path;
  std::chrono::milliseconds request_timeout{0};
  std::stop_source stop;

  // What the options left unset, made here.
  std::unique_ptr<NetworkPlugins> own_network;
  std::unique_ptr<pkg::util::exec::Interface> own_execer;
  std::unique_ptr<client::util::flowcontrol::Backoff> own_backoff;
};

}  // namespace unicorv::pkg::corvlet::rkt
