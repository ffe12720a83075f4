// The gRPC platform's own log lines, routed into the store's log at their
// level. The store's gRPC services install this at process start; the store
// client installs its discarding logger after it (see clientv3/logger.h).
#pragma once

#include <grpc/support/log.h>

namespace unicorv::hoard::hoardserver::api::v3rpc {

// The platform log function that writes into the store's log.
void StoreGrpcLogLine(gpr_log_func_args* args);

// Installs StoreGrpcLogLine as the platform's log function when constructed.
struct RouteGrpcLogToStore {
  RouteGrpcLogToStore();
};

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
