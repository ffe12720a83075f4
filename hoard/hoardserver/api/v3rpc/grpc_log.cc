/*
 * Formats each platform log line as "grpc: file:line] message" and hands it to the store's log at
 * debug, info or error.
 */
#include "hoard/hoardserver/api/v3rpc/grpc_log.h"

#include <string_view>

#include "base/log.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

void StoreGrpcLogLine(gpr_log_func_args* args) {
  std::string_view file = args->file ? args->file : "?";
  std::string_view msg = args->message ? args->message : "";
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      base::LogDebug("grpc: {}:{}] {}", file, args->line, msg);
      break;
    case GPR_LOG_SEVERITY_INFO:
      base::LogInfo("grpc: {}:{}] {}", file, args->line, msg);
      break;
    // Takes the error severity and any other value, so no line is dropped.
    default:
      base::LogError("grpc: {}:{}] {}", file, args->line, msg);
      break;
  }
}

RouteGrpcLogToStore::RouteGrpcLogToStore() { gpr_set_log_function(&StoreGrpcLogLine); }

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
