/*
 * Expands one macro over a list of names, codes and texts, so that each entry becomes a function
 * returning a reference to one fixed base::Status. Several entries share a code, such as the four
 * with kDeadlineExceeded, so the code alone does not tell them apart; the text does.
 */
#include "hoard/hoardserver/errors.h"

namespace unicorv::hoard::hoardserver {

// The status is a function-local static: it is built on the first call, once even when threads
// race for it, and later calls return the same object. Callers can therefore hold the reference,
// and static initialisation order between source files does not matter.
#define UNICORV_HS_ERROR(name, code, text)   \
  const base::Status& name() {               \
    static const base::Status s(code, text); \
    return s;                                \
  }

using base::Code;
UNICORV_HS_ERROR(ErrUnknownMethod, Code::kUnimplemented, "hoardserver: unknown method")
UNICORV_HS_ERROR(ErrServerStopped, Code::kUnavailable, "hoardserver: server stopped")
UNICORV_HS_ERROR(ErrRequestCancelled, Code::kCancelled, "hoardserver: request cancelled")
UNICORV_HS_ERROR(ErrRequestTimedOut, Code::kDeadlineExceeded, "hoardserver: request timed out")
UNICORV_HS_ERROR(ErrTimedOutLeaderFailure, Code::kDeadlineExceeded,
                 "hoardserver: request timed out, possibly due to previous leader failure")
UNICORV_HS_ERROR(ErrTimedOutConnectionLost, Code::kDeadlineExceeded,
                 "hoardserver: request timed out, possibly due to connection lost")
UNICORV_HS_ERROR(ErrTimedOutLeaderTransfer, Code::kDeadlineExceeded,
                 "hoardserver: request timed out, leader transfer took too long")
UNICORV_HS_ERROR(ErrNotEnoughStartedMembers, Code::kFailedPrecondition,
                 "hoardserver: re-configuration failed due to not enough started members")
UNICORV_HS_ERROR(ErrNoLeader, Code::kUnavailable, "hoardserver: no leader")
UNICORV_HS_ERROR(ErrRequestTooLarge, Code::kInvalidArgument, "hoardserver: request is too large")
UNICORV_HS_ERROR(ErrNoSpace, Code::kResourceExhausted, "hoardserver: no space")
UNICORV_HS_ERROR(ErrTooManyRequests, Code::kResourceExhausted, "hoardserver: too many requests")
UNICORV_HS_ERROR(ErrUnhealthyCluster, Code::kUnavailable, "hoardserver: unhealthy cluster")
UNICORV_HS_ERROR(ErrAuthNotAvailable, Code::kUnimplemented, "hoardserver: auth store not available")

#undef UNICORV_HS_ERROR

}  // namespace unicorv::hoard::hoardserver
