// Error values of the store client and the two rules every operation uses:
// ToErr (what a caller sees) and IsHaltErr (whether a retry loop stops).
//
// Call errors are base::Status values whose code is the gRPC code the call
// ended with; a store error is read back into its kind (FromGrpc), so callers
// recognise it with base::Is(err, rpctypes::kErrGRPCCompacted).
#pragma once

#include <grpcpp/support/status.h>

#include "base/status.h"
#include "hoard/clientv3/context.h"

namespace unicorv::hoard::clientv3 {

inline constexpr base::ErrorKind kErrNoEndpoints{base::Code::kUnavailable, "hoardclient: no available endpoints"};
inline const base::Status& ErrNoEndpoints() { return base::Sentinel<kErrNoEndpoints>(); }
inline constexpr base::ErrorKind kErrDialTimeout{base::Code::kDeadlineExceeded, "grpc: timed out when dialing"};
inline const base::Status& ErrDialTimeout() { return base::Sentinel<kErrDialTimeout>(); }
inline constexpr base::ErrorKind kErrConnClosing{base::Code::kFailedPrecondition,
    "grpc: the client connection is closing"};
inline const base::Status& ErrConnClosing() { return base::Sentinel<kErrConnClosing>(); }
inline constexpr base::ErrorKind kErrKeepAliveHalted{base::Code::kUnavailable, "hoardclient: leases keep alive halted"};
inline const base::Status& ErrKeepAliveHalted() { return base::Sentinel<kErrKeepAliveHalted>(); }

// The call's status as a project status (codes are numerically the same);
// one of the store's errors by kind when its message is one's text.
base::Status FromGrpc(const grpc::Status& s);

// True when the error is one of the store's typed errors (by kind).
bool IsStoreError(const base::Status& err);

// True when a retry loop should stop: the context has ended, or the error is
// anything but Unavailable or Internal.
bool IsHaltErr(const Context& ctx, const base::Status& err);

// The error an API operation returns: store errors unchanged; Cancelled or
// DeadlineExceeded become the context's own error once it has ended (a
// DeadlineExceeded met within moments of the context's deadline waits
// those moments for it);
// FailedPrecondition becomes ErrConnClosing; Unavailable becomes
// ErrNoEndpoints; everything else as it came.
base::Status ToErr(const Context& ctx, const base::Status& err);

}  // namespace unicorv::hoard::clientv3
