// The server's error values. Callers recognise them by kind (base::Is); the version-3
// services map them onto their own vocabulary.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::hoard::hoardserver {

inline constexpr base::ErrorKind kErrUnknownMethod{base::Code::kUnimplemented, "hoardserver: unknown method"};
inline const base::Status& ErrUnknownMethod() { return base::Sentinel<kErrUnknownMethod>(); }
inline constexpr base::ErrorKind kErrServerStopped{base::Code::kUnavailable, "hoardserver: server stopped"};
inline const base::Status& ErrServerStopped() { return base::Sentinel<kErrServerStopped>(); }
inline constexpr base::ErrorKind kErrRequestCancelled{base::Code::kCancelled, "hoardserver: request cancelled"};
inline const base::Status& ErrRequestCancelled() { return base::Sentinel<kErrRequestCancelled>(); }
inline constexpr base::ErrorKind kErrRequestTimedOut{base::Code::kDeadlineExceeded, "hoardserver: request timed out"};
inline const base::Status& ErrRequestTimedOut() { return base::Sentinel<kErrRequestTimedOut>(); }
inline constexpr base::ErrorKind kErrTimedOutLeaderFailure{base::Code::kDeadlineExceeded,
    "hoardserver: request timed out, possibly due to previous leader failure"};
inline const base::Status& ErrTimedOutLeaderFailure() { return base::Sentinel<kErrTimedOutLeaderFailure>(); }
inline constexpr base::ErrorKind kErrTimedOutConnectionLost{base::Code::kDeadlineExceeded,
    "hoardserver: request timed out, possibly due to connection lost"};
inline const base::Status& ErrTimedOutConnectionLost() { return base::Sentinel<kErrTimedOutConnectionLost>(); }
inline constexpr base::ErrorKind kErrTimedOutLeaderTransfer{base::Code::kDeadlineExceeded,
    "hoardserver: request timed out, leader transfer took too long"};
inline const base::Status& ErrTimedOutLeaderTransfer() { return base::Sentinel<kErrTimedOutLeaderTransfer>(); }
inline constexpr base::ErrorKind kErrNotEnoughStartedMembers{base::Code::kFailedPrecondition,
    "hoardserver: re-configuration failed due to not enough started members"};
inline const base::Status& ErrNotEnoughStartedMembers() { return base::Sentinel<kErrNotEnoughStartedMembers>(); }
inline constexpr base::ErrorKind kErrNoLeader{base::Code::kUnavailable, "hoardserver: no leader"};
inline const base::Status& ErrNoLeader() { return base::Sentinel<kErrNoLeader>(); }
inline constexpr base::ErrorKind kErrRequestTooLarge{base::Code::kInvalidArgument, "hoardserver: request is too large"};
inline const base::Status& ErrRequestTooLarge() { return base::Sentinel<kErrRequestTooLarge>(); }
inline constexpr base::ErrorKind kErrNoSpace{base::Code::kResourceExhausted, "hoardserver: no space"};
inline const base::Status& ErrNoSpace() { return base::Sentinel<kErrNoSpace>(); }
// The file system under the data (or log) directory is (nearly) full: writes
// are refused until space is freed; reads go on.
inline constexpr base::ErrorKind kErrNoDiskSpace{base::Code::kResourceExhausted,
    "hoardserver: no space left on the store's disk"};
inline const base::Status& ErrNoDiskSpace() { return base::Sentinel<kErrNoDiskSpace>(); }
inline constexpr base::ErrorKind kErrTooManyRequests{base::Code::kResourceExhausted, "hoardserver: too many requests"};
inline const base::Status& ErrTooManyRequests() { return base::Sentinel<kErrTooManyRequests>(); }
inline constexpr base::ErrorKind kErrUnhealthyCluster{base::Code::kUnavailable, "hoardserver: unhealthy cluster"};
inline const base::Status& ErrUnhealthyCluster() { return base::Sentinel<kErrUnhealthyCluster>(); }
// Auth requests while this server runs without an auth store.
inline constexpr base::ErrorKind kErrAuthNotAvailable{base::Code::kUnimplemented,
    "hoardserver: auth store not available"};
inline const base::Status& ErrAuthNotAvailable() { return base::Sentinel<kErrAuthNotAvailable>(); }

// A failed discovery step `op` ("join"): "failed to <op> discovery cluster
// (<cause>)", of the cause's kind and code, so callers still tell the causes apart.
inline base::Status DiscoveryError(std::string_view op, const base::Status& cause) {
  std::string m = "failed to ";
  m += op;
  m += " discovery cluster (";
  m += cause.message();
  m += ")";
  if (cause.kind() != nullptr) return base::Status(*cause.kind(), std::move(m));
  return base::Status(cause.code(), std::move(m));
}

}  // namespace unicorv::hoard::hoardserver
