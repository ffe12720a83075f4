// DenyEscalatingExec and DenyExecOnPrivileged: refuse exec into and attach
// to the containers of pods that run with more power than a user should
// reach through them: privileged containers, and (for the escalating
// variant) pods sharing the host's process or IPC namespace.
#pragma once

#include <memory>

#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::exec {

namespace sadmission = server::admission;

inline constexpr char kDenyEscalatingExec[] = "DenyEscalatingExec";
inline constexpr char kDenyExecOnPrivileged[] = "DenyExecOnPrivileged";

// Registers both names.
void Register(sadmission::Plugins& plugins);

class DenyExec final : public sadmission::Interface, public listers::WantsSources {
 public:
  DenyExec(bool host_pid, bool host_ipc, bool privileged)
      : host_pid_(host_pid), host_ipc_(host_ipc), privileged_(privileged) {}

  // Reads the pod live: a cache could miss a pod just made privileged.
  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return op == sadmission::Operation::kConnect; }

  void SetSources(std::shared_ptr<listers::Sources> sources) override { SetPodGetter(sources->pods); }
  // "missing pod getter" without one.
  sadmission::Error Validate() const override;
  void SetPodGetter(std::shared_ptr<listers::PodGetter> pods) { pods_ = std::move(pods); }

 private:
  const bool host_pid_, host_ipc_, privileged_;
  std::shared_ptr<listers::PodGetter> pods_;
};

}  // namespace unicorv::plugin::pkg::admission::exec
