// Error values of the store client and the two rules every operation uses:
// ToErr (what a caller sees) and IsHaltErr (whether a retry loop stops).
//
// Call errors are base::Status values whose code is the gRPC code the call
// ended with; a store error keeps its "hoardserver: " text.
#pragma once

#include <grpcpp/support/status.h>

#include "base/status.h"
#include "hoard/clientv3/context.h"

namespace unicorv::hoard::clientv3 {

// "hoardclient: no available endpoints"
const base::Status& ErrNoEndpoints();
// "grpc: timed out when dialing"
const base::Status& ErrDialTimeout();
// "grpc: the client connection is closing"
const base::Status& ErrConnClosing();
// "hoardclient: leases keep alive halted"
const base::Status& ErrKeepAliveHalted();

// The call's status as a project status (codes are numerically the same).
base::Status FromGrpc(const grpc::Status& s);

// True when the store answered with one of its typed errors.
bool IsStoreError(const base::Status& err);

// True when a retry loop should stop: the context has ended, or the error is
// anything but Unavailable or Internal.
bool IsHaltErr(const Context& ctx, const base::Status& err);

// The error an API operation returns: store errors unchanged; Cancelled or
// DeadlineExceeded become the context's own error once it has ended;
// FailedPrecondition becomes ErrConnClosing; Unavailable becomes
// ErrNoEndpoints; everything else as it came.
base::Status ToErr(const Context& ctx, const base::Status& err);

}  // namespace unicorv::hoard::clientv3
