// The lifecycle hook runner: carries out a container's post-start or
// pre-stop hook, a command run in the container or an HTTP GET against the
// pod, and says why it failed.
//
// An HTTP hook succeeds only with a 2xx or 3xx answer; it is sent with the
// hook's scheme (HTTPS without certificate checks, as probes are), and an
// answer body past the client's bound (64 MiB) fails it. Every hook has a
// time limit: a pre-stop hook the stop's grace period (the deletion's when
// the pod is being deleted, else the pod's termination grace period), a
// post-start hook a bounded default; an exec hook past it fails and is
// ended by the command runner, so a hook never holds its pod worker for ever.
//
// Thread safety: the runner keeps no state between calls; any number of pod
// workers may run hooks through it at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::lifecycle {

namespace v1 = ::unicorv::pkg::api::v1;
namespace container = ::unicorv::pkg::corvlet::container;

// The pod's runtime status, for the pod IP of an HTTP hook without a host.
class PodStatusProvider {
 public:
  virtual ~PodStatusProvider() = default;
  virtual base::Result<container::PodStatusPtr> GetPodStatus(const std::string& uid, const std::string& name,
                                                             const std::string& ns) = 0;
};
// The runtime as the provider; it must outlive the result.
std::shared_ptr<PodStatusProvider> RuntimeStatusProvider(container::Runtime* runtime);

inline constexpr std::chrono::seconds kDefaultPostStartTimeout{30};
inline constexpr std::chrono::seconds kDefaultTerminationGrace{30};

struct Options {
  std::chrono::nanoseconds post_start_timeout = kDefaultPostStartTimeout;
};

class HandlerRunner : public container::HandlerRunner {
 public:
  HandlerRunner(std::shared_ptr<container::ContainerCommandRunner> runner,
                std::shared_ptr<PodStatusProvider> status, Options options = {});

  // Which hook `handler` is decides its time limit: the container's pre-stop
  // hook gets the stop's grace period (the deletion's, else the pod's),
  // anything else the post-start limit.
  Outcome Run(const container::ContainerID& id, const v1::Pod& pod, const v1::Container& c,
              const v1::Handler& handler) override;

 private:
  std::chrono::nanoseconds TimeLimit(const v1::Pod& pod, const v1::Container& c, const v1::Handler& h) const;
  Outcome RunHTTP(const v1::Pod& pod, const v1::Container& c, const v1::HTTPGetAction& a,
                  std::chrono::nanoseconds limit);

  const std::shared_ptr<container::ContainerCommandRunner> runner_;
  const std::shared_ptr<PodStatusProvider> status_;
  const Options options_;
  base::http::Client client_;
};

// The port of an HTTP hook: 80 for an empty text, an integer, a decimal
// text, or the containerPort of the container's port of that name.
base::Result<int> ResolvePort(const v1::IntOrString& port, const v1::Container& c);

}  // namespace unicorv::pkg::corvlet::lifecycle
