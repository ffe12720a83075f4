// The client's call metrics in the process-wide registry:
// "grpc_client_started_total", "grpc_client_handled_total" (with
// "grpc_code"), "grpc_client_msg_sent_total" and
// "grpc_client_msg_received_total", labelled "grpc_type", "grpc_service"
// and "grpc_method". Every channel the client dials for its calls carries
// the counting interceptor.
#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>

namespace unicorv::hoard::clientv3 {

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewMetricsInterceptorFactory();

}  // namespace unicorv::hoard::clientv3
