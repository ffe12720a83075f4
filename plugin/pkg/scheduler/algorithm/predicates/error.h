// Why a pod does not fit a node: the predefined reasons (shared values,
// recognised by identity), resource shortfalls, and free-text reasons for
// nodes an extender refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/pkg/scheduler/algorithm/types.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

// The name is a const member, so a shared instance cannot change under its holders, and the type
// cannot be assigned. GetReason gives the bare name, while Error wraps it, as in "Predicate
// HostName failed".
class PredicateFailureError : public PredicateFailureReason {
 public:
  explicit PredicateFailureError(std::string name) : PredicateName(std::move(name)) {}
  std::string GetReason() const override { return PredicateName; }
  std::string Error() const { return "Predicate " + PredicateName + " failed"; }
  const std::string PredicateName;
};

// Built with the figures of one shortfall, so it is recognised by dynamic_cast and not by pointer.
// The three amounts must share one unit because they are added together: 300 requested, 800 used
// and 1000 capacity are 100 short.
class InsufficientResourceError : public PredicateFailureReason {
 public:
  InsufficientResourceError(std::string name, int64_t requested, int64_t used, int64_t capacity)
      : ResourceName(std::move(name)), requested_(requested), used_(used), capacity_(capacity) {}
  // Leaves the figures out, so two shortfalls of the same resource read alike here; use Error or
  // the accessors to tell them apart.
  std::string GetReason() const override { return "Insufficient " + ResourceName; }
  std::string Error() const;
  // requested + used - capacity.
  int64_t GetInsufficientAmount() const { return requested_ + used_ - capacity_; }
  int64_t requested() const { return requested_; }
  int64_t used() const { return used_; }
  int64_t capacity() const { return capacity_; }
  const std::string ResourceName;

 private:
  int64_t requested_, used_, capacity_;
};

// Carries its text unchanged and has no predicate name. Nothing shared stands behind it, so
// compare the text and not the pointer.
class FailureReason : public PredicateFailureReason {
 public:
  explicit FailureReason(std::string reason) : reason_(std::move(reason)) {}
  std::string GetReason() const override { return reason_; }

 private:
  std::string reason_;
};

using FailureErrorRef = std::shared_ptr<const PredicateFailureError>;

// Return these pointers themselves when a predicate fails. A new PredicateFailureError with the
// same name would print the same text but would not compare equal by pointer.
extern const FailureErrorRef ReasonNoDiskConflict;
extern const FailureErrorRef ReasonNoVolumeZoneConflict;
extern const FailureErrorRef ReasonMatchNodeSelector;
extern const FailureErrorRef ReasonMatchInterPodAffinity;
extern const FailureErrorRef ReasonPodToleratesNodeTaints;
extern const FailureErrorRef ReasonHostName;
extern const FailureErrorRef ReasonPodFitsHostPorts;
extern const FailureErrorRef ReasonCheckNodeLabelPresence;
extern const FailureErrorRef ReasonCheckServiceAffinity;
extern const FailureErrorRef ReasonMaxVolumeCount;
extern const FailureErrorRef ReasonNodeUnderMemoryPressure;
extern const FailureErrorRef ReasonNodeUnderDiskPressure;
extern const FailureErrorRef ReasonNoVolumeNodeConflict;

// The plain error of a predicate that needs the node object and finds none.
base::Status NodeNotFoundError();

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
