// Keeps the served endpoints of third-party kinds in line with the stored
// ThirdPartyResource objects: installs an endpoint for each stored object
// that has none, and removes each installed endpoint whose group no stored
// object has any more.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/status.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/apis/extensions/types.h"
#include "server/server/genericapiserver.h"

namespace unicorv::pkg::registry::extensions::rest {

namespace ext = ::unicorv::pkg::apis::extensions;

// The server of third-party endpoints.
class ResourceInterface {
 public:
  virtual ~ResourceInterface() = default;
  virtual base::Result<bool> HasThirdPartyResource(const ext::ThirdPartyResource& rsrc) = 0;
  virtual base::Status InstallThirdPartyResource(const ext::ThirdPartyResource& rsrc) = 0;
  // Each installed endpoint as "/apis/<group>/<plural resource name>".
  virtual std::vector<std::string> ListThirdPartyResources() = 0;
  virtual base::Status RemoveThirdPartyResource(const std::string& path) = 0;
};

// Lists the stored ThirdPartyResource objects.
using ListFunc = std::function<base::Result<ext::ThirdPartyResourceList>()>;

// The endpoint path of a stored object: "/apis/<group>/<plural>", the
// name the endpoint server lists it under.
base::Result<std::string> EndpointPath(const ext::ThirdPartyResource& rsrc);

class ThirdPartyController {
 public:
  ThirdPartyController(std::shared_ptr<ResourceInterface> master, ListFunc list)
      : master_(std::move(master)), list_(std::move(list)) {}

  // One run: list, then install and remove. The first error ends the run.
  base::Status SyncResources();
  base::Status SyncOneResource(const ext::ThirdPartyResource& rsrc);
  base::Status SyncResourceList(const ext::ThirdPartyResourceList& list);

 private:
  std::shared_ptr<ResourceInterface> master_;
  ListFunc list_;
};

// The post-start hook: builds the lister from the loopback configuration
// (a failure is handed to the error handlers as "unable to initialize
// client: ..." and nothing is synchronised; the hook still succeeds), then
// syncs at once and 10 s after each run ends, on the machinery's shared
// pool (no thread of its own), logging a failed run, until the server stops
// or the hook is destroyed.
class ThirdPartyHook {
 public:
  using ListerFactory = std::function<base::Result<ListFunc>(const ::unicorv::client::rest::Config&)>;
  ThirdPartyHook(std::shared_ptr<ResourceInterface> master, ListerFactory lister)
      : master_(std::move(master)), lister_(std::move(lister)) {}

  static constexpr char kName[] = "extensions/third-party-resources";
  base::Status Run(const server::server::PostStartHookContext& ctx);

 private:
  std::shared_ptr<ResourceInterface> master_;
  ListerFactory lister_;
  std::unique_ptr<machinery::util::wait::Periodic> loop_;
};

// The lister over the internal extensions client.
base::Result<ListFunc> ClientLister(const ::unicorv::client::rest::Config& config);

}  // namespace unicorv::pkg::registry::extensions::rest
