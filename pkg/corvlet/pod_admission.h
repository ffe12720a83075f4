// The admission a new pod passes before the agent starts it: the eviction
// manager's refusal under pressure, the runtime's support for sysctls, the
// sysctl whitelists and the node's fit (resources, ports, selectors; a
// critical pod may evict others to fit). A refused pod is failed with the
// refusal's reason and never started. At every sync a pod must also pass
// the soft admission (AppArmor): a refused pod is killed but stays.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/lifecycle/admission.h"
#include "pkg/corvlet/pod/pod_manager.h"
#include "pkg/corvlet/status/status_store.h"
#include "pkg/security/apparmor/validate.h"

namespace unicorv::pkg::corvlet {

namespace v1 = ::unicorv::pkg::api::v1;

class PodRuntime;

struct PodAdmissionDeps {
  // The runtime the pods run on; null: no handlers, every pod admitted.
  PodRuntime* Runtime = nullptr;
  std::vector<std::string> AllowedUnsafeSysctls;
  std::string ContainerRuntime;  // what the AppArmor validator checks for
  security::apparmor::HostPaths AppArmor;
  // The node as posted, else the one the agent would register.
  std::function<std::shared_ptr<const v1::Node>()> Node;
  std::function<std::vector<std::shared_ptr<const v1::Pod>>()> ActivePods;
  std::function<bool()> OutOfDisk;
  std::shared_ptr<client::tools::record::EventRecorder> Recorder;
  status::StatusStore* Statuses = nullptr;  // where a refusal is written
};

// Held by the agent; the handlers are built once the runtime exists (until
// then every pod is admitted).
class PodAdmission {
 public:
  // The order matters: the first refusal is the pod's reason.
  base::Status Build(PodAdmissionDeps deps);
  // After the built ones (before Build: first), in the order added.
  void AddPodAdmitHandler(std::shared_ptr<lifecycle::PodAdmitHandler> h) { admit_handlers_.Add(std::move(h)); }
  // False: the pod is refused, its status says why, and it is remembered
  // as rejected.
  bool Admit(const pod::PodPtr& pod);
  // Asked at every sync: a refused pod is killed but keeps its place.
  lifecycle::PodAdmitResult CanRun(const v1::Pod& pod);
  // Pods refused at admission are never started (the sync loop's thread).
  bool Rejected(const std::string& uid) const { return rejected_.contains(uid); }
  void Forget(const std::string& uid) { rejected_.erase(uid); }
  // The AppArmor check of the soft admission; null before Build (or
  // without a runtime).
  std::shared_ptr<security::apparmor::Validator> AppArmor() const { return apparmor_; }

 private:
  std::shared_ptr<lifecycle::AdmissionFailureHandler> CriticalPodPreemption();
  std::vector<std::shared_ptr<const v1::Pod>> OtherActivePods(const v1::Pod& pod) const;
  // A Warning event with the refusal, and a status of only phase Failed,
  // the reason and "Pod " + the message: the pod counts as terminated from
  // then on, and its status reaches the API server.
  void RejectPod(const v1::Pod& pod, const std::string& reason, const std::string& message);

  PodAdmissionDeps d_;
  lifecycle::PodAdmitHandlers admit_handlers_;
  lifecycle::PodAdmitHandlers soft_admit_handlers_;
  std::set<std::string> rejected_;
  std::shared_ptr<security::apparmor::Validator> apparmor_;
};

}  // namespace unicorv::pkg::corvlet
