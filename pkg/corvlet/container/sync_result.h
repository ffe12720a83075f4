// The record of what one pod-level operation did, step by step, and the
// error values its steps report.
//
// A step adds its SyncResult before it runs and marks it failed (Fail) when
// it fails; the entry is shared, so marking it later changes the pod result.
// For "StartContainer" the target is the container's name: the agent keeps
// each failed start's error text and message as the container's waiting
// reason and message.
//
// Thread safety: plain values, used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::corvlet::container {

using SyncAction = std::string;
inline constexpr char kStartContainer[] = "StartContainer";
inline constexpr char kKillContainer[] = "KillContainer";
inline constexpr char kSetupNetwork[] = "SetupNetwork";
inline constexpr char kTeardownNetwork[] = "TeardownNetwork";
inline constexpr char kInitContainer[] = "InitContainer";
inline constexpr char kCreatePodSandbox[] = "CreatePodSandbox";
inline constexpr char kConfigPodSandbox[] = "ConfigPodSandbox";
inline constexpr char kKillPodSandbox[] = "KillPodSandbox";

// The sync error values: each text is the whole message; callers tell them
// apart with base::Is.
inline constexpr base::ErrorKind kErrCrashLoopBackOff{base::Code::kUnavailable, "CrashLoopBackOff"};
inline constexpr base::ErrorKind kErrContainerNotFound{base::Code::kNotFound, "no matching container"};
inline constexpr base::ErrorKind kErrRunContainer{base::Code::kUnknown, "RunContainerError"};
inline constexpr base::ErrorKind kErrKillContainer{base::Code::kUnknown, "KillContainerError"};
inline constexpr base::ErrorKind kErrVerifyNonRoot{base::Code::kUnknown, "VerifyNonRootError"};
inline constexpr base::ErrorKind kErrRunInitContainer{base::Code::kUnknown, "RunInitContainerError"};
inline constexpr base::ErrorKind kErrCreatePodSandbox{base::Code::kUnknown, "CreatePodSandboxError"};
inline constexpr base::ErrorKind kErrConfigPodSandbox{base::Code::kUnknown, "ConfigPodSandboxError"};
inline constexpr base::ErrorKind kErrKillPodSandbox{base::Code::kUnknown, "KillPodSandboxError"};
inline constexpr base::ErrorKind kErrSetupNetwork{base::Code::kUnknown, "SetupNetworkError"};
inline constexpr base::ErrorKind kErrTeardownNetwork{base::Code::kUnknown, "TeardownNetworkError"};
inline const base::Status& ErrCrashLoopBackOff() { return base::Sentinel<kErrCrashLoopBackOff>(); }
inline const base::Status& ErrContainerNotFound() { return base::Sentinel<kErrContainerNotFound>(); }
inline const base::Status& ErrRunContainer() { return base::Sentinel<kErrRunContainer>(); }
inline const base::Status& ErrKillContainer() { return base::Sentinel<kErrKillContainer>(); }
inline const base::Status& ErrVerifyNonRoot() { return base::Sentinel<kErrVerifyNonRoot>(); }
inline const base::Status& ErrRunInitContainer() { return base::Sentinel<kErrRunInitContainer>(); }
inline const base::Status& ErrCreatePodSandbox() { return base::Sentinel<kErrCreatePodSandbox>(); }
inline const base::Status& ErrConfigPodSandbox() { return base::Sentinel<kErrConfigPodSandbox>(); }
inline const base::Status& ErrKillPodSandbox() { return base::Sentinel<kErrKillPodSandbox>(); }
inline const base::Status& ErrSetupNetwork() { return base::Sentinel<kErrSetupNetwork>(); }
inline const base::Status& ErrTeardownNetwork() { return base::Sentinel<kErrTeardownNetwork>(); }

struct SyncResult {
  SyncResult(SyncAction action, std::string target) : Action(std::move(action)), Target(std::move(target)) {}

  SyncAction Action;
  // The container's name for container steps; the pod's UID, display text or
  // sandbox ID for the sandbox steps.
  std::string Target;
  base::Status Error;  // OK: the step succeeded
  std::string Message;

  void Fail(base::Status err, std::string message) {
    Error = std::move(err);
    Message = std::move(message);
  }
};
using SyncResultPtr = std::shared_ptr<SyncResult>;

inline SyncResultPtr NewSyncResult(SyncAction action, std::string target) {
  return std::make_shared<SyncResult>(std::move(action), std::move(target));
}

struct PodSyncResult {
  std::vector<SyncResultPtr> SyncResults;  // in the order the steps began
  base::Status SyncError;                  // about the sync as a whole

  void AddSyncResult(SyncResultPtr r) { SyncResults.push_back(std::move(r)); }
  // Appends the other's results, then takes its SyncError (also when OK).
  void AddPodSyncResult(const PodSyncResult& other);
  void Fail(base::Status err) { SyncError = std::move(err); }
  // "failed to SyncPod: %v\n" for the sync error, then "failed to %q for %q
  // with %v: %q\n" per failed step; OK when none, one error's text when one,
  // else the texts joined by ", " inside brackets.
  base::Status Error() const;
};

}  // namespace unicorv::pkg::corvlet::container
