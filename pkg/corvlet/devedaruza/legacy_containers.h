// Containers of the older naming scheme: listed under converted names, and
// checked for in the background until none is left.
//
// Thread safety: the listings may run from any thread; Done is atomic.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/service_options.h"

namespace unicorv::pkg::corvlet::devedaruza {

class LegacyContainers {
 public:
  explicit LegacyContainers(libdocker::Interface& client) : client_(client) {}

  base::Result<std::vector<rt::PodSandbox>> ListPodSandbox(const Ctx& ctx, const rt::PodSandboxFilter* f);
  base::Result<std::vector<rt::Container>> ListContainers(const Ctx& ctx, const rt::ContainerFilter* f);

  // Checks now and, while some are left, every ten seconds until Stop.
  void Start();
  void Stop() { task_.request_stop(); }
  // None is left: the listings need not ask for them.
  bool Done() const { return done_.load(); }

 private:
  bool Check();
  // The clean-up is over, for good: a legacy container that shows up later
  // is not listed.
  void MarkDone() { done_.store(true); }

  libdocker::Interface& client_;
  std::atomic<bool> done_{false};
  std::jthread task_;
};

}  // namespace unicorv::pkg::corvlet::devedaruza
