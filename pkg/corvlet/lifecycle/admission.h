// Pod admission: handlers that say whether a pod may run on this node (the
// first refusal decides), and the two further hooks of the sync loop
// (whether a pod must be synced now, whether it must be evicted). Two
// admission handlers: the scheduler's general fit checks against this node
// and the pods already admitted, and the AppArmor check.
//
// Thread safety: the lists are filled while the node agent is built and only
// read afterwards; the handlers keep no state between calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "plugin/pkg/scheduler/algorithm/types.h"

namespace unicorv::pkg::corvlet::lifecycle {

namespace v1 = ::unicorv::pkg::api::v1;
namespace algorithm = ::unicorv::plugin::pkg::scheduler::algorithm;

struct PodAdmitAttributes {
  std::shared_ptr<const v1::Pod> Pod;
  std::vector<std::shared_ptr<const v1::Pod>> OtherPods;  // admitted, not terminated
};

struct PodAdmitResult {
  bool Admit = false;
  std::string Reason;   // short CamelCase word; empty when admitted
  std::string Message;  // empty when admitted
};

struct ShouldEvictResponse {
  bool Evict = false;
  std::string Reason;
  std::string Message;
};

class PodAdmitHandler {
 public:
  virtual ~PodAdmitHandler() = default;
  virtual PodAdmitResult Admit(const PodAdmitAttributes& attrs) = 0;
};

class PodSyncLoopHandler {
 public:
  virtual ~PodSyncLoopHandler() = default;
  virtual bool ShouldSync(const v1::Pod& pod) = 0;
};

class PodSyncHandler {
 public:
  virtual ~PodSyncHandler() = default;
  virtual ShouldEvictResponse ShouldEvict(const v1::Pod& pod) = 0;
};

// What may let a refused pod fit after all (critical-pod preemption).
class AdmissionFailureHandler {
 public:
  virtual ~AdmissionFailureHandler() = default;
  struct Outcome {
    bool Fit = false;
    std::vector<algorithm::PredicateFailureReasonRef> Reasons;
    base::Status Error;
  };
  virtual Outcome HandleAdmissionFailure(const v1::Pod& pod,
                                         const std::vector<algorithm::PredicateFailureReasonRef>& reasons) = 0;
};

// Handlers run in the order they were added.
template <typename H>
class HandlerList {
 public:
  void Add(std::shared_ptr<H> h) { handlers_.push_back(std::move(h)); }
  const std::vector<std::shared_ptr<H>>& Handlers() const { return handlers_; }

 private:
  std::vector<std::shared_ptr<H>> handlers_;
};
using PodAdmitHandlers = HandlerList<PodAdmitHandler>;
using PodSyncLoopHandlers = HandlerList<PodSyncLoopHandler>;
using PodSyncHandlers = HandlerList<PodSyncHandler>;

// The node as the API server has it or, failing that, the agent's own.
using GetNodeFunc = std::function<base::Result<std::shared_ptr<const v1::Node>>()>;
// `failure_handler` may be null (no recovery from a refusal).
std::shared_ptr<PodAdmitHandler> NewPredicateAdmitHandler(GetNodeFunc get_node,
                                                          std::shared_ptr<AdmissionFailureHandler> failure_handler);

// The AppArmor validator of the security policy code.
class AppArmorValidator {
 public:
  virtual ~AppArmorValidator() = default;
  virtual base::Status Validate(const v1::Pod& pod) = 0;
};
// Checks pending pods only.
std::shared_ptr<PodAdmitHandler> NewAppArmorAdmitHandler(std::shared_ptr<AppArmorValidator> validator);

}  // namespace unicorv::pkg::corvlet::lifecycle
