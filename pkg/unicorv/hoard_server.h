// The launcher's handle on the embedded store. It is not a supervised
// component: it is started during set-up, before every component, and stays
// up for the life of the process.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/status.h"
#include "hoard/embed/config.h"
#include "pkg/unicorv/extra_config.h"

namespace unicorv::hoard::embed {
class Hoard;
}

namespace unicorv::pkg::unicorv {

class HoardServer {
 public:
  // The store's defaults with `data_dir` as its data directory and the
  // "hoard" entries of `extra` applied.
  HoardServer(const std::string& data_dir, const ExtraOptionSlice& extra);
  ~HoardServer();

  static constexpr std::string_view Name() { return "hoard"; }
  const hoard::embed::Config& Config() const { return config_; }

  // Starts the store with its version-3 services on the client port and
  // waits until it is ready, at most `timeout`. On failure the store is
  // stopped again and the error returned (the launcher then ends the process).
  base::Status Start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void Stop();

 private:
  struct Services;
  hoard::embed::Config config_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<hoard::embed::Hoard> hoard_;
};

}  // namespace unicorv::pkg::unicorv
