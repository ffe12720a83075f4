// The API's metrics in the process-wide registry: the byte counters
// "hoard_network_client_grpc_sent_bytes_total" / "..._received_bytes_total"
// and the per-method call counters "grpc_server_started_total",
// "grpc_server_handled_total" (with "grpc_code"), "grpc_server_msg_received_total"
// and "grpc_server_msg_sent_total", labelled "grpc_type", "grpc_service" and
// "grpc_method". One interceptor on the gRPC server feeds all of them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <grpcpp/support/server_interceptor.h>

#include "base/metrics/metrics.h"
#include "hoard/hoardserver/api/v3rpc/v3server.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

struct GrpcMetrics {
  base::metrics::Counter& sent_bytes;
  base::metrics::Counter& received_bytes;
  base::metrics::CounterVec& started;
  base::metrics::CounterVec& handled;
  base::metrics::CounterVec& msg_received;
  base::metrics::CounterVec& msg_sent;
};

// Made and registered on first use, in the order above.
GrpcMetrics& Metrics();

// "OK", "Canceled", "Unknown", "InvalidArgument", ... "Unauthenticated".
std::string_view GrpcCodeName(grpc::StatusCode code);

// The counts the interceptor below makes of a unary call, for one served
// without the gRPC server: `method` is a static "/package.Service/Method";
// `sent_bytes` the encoded answer's length, none when the call failed.
void CountUnaryStart(const char* method, size_t received_bytes);
void CountUnaryEnd(const char* method, grpc::StatusCode code, std::optional<size_t> sent_bytes);

// The factory of the counting interceptor, for ServerBuilder's interceptor
// creators. Sent bytes are the encoded length of every response; received
// bytes the encoded length of every decoded request. A call that the
// capability or leader check of `s` refuses is not counted at all: those
// checks come before the counting. REQUIRES: `s` outlives the server.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewMetricsInterceptorFactory(V3Server* s);

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
