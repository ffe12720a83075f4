// The client's call metrics in the process-wide registry:
// "grpc_client_started_total", "grpc_client_handled_total" (with
// "grpc_code"), "grpc_client_msg_sent_total" and
// "grpc_client_msg_received_total", labelled "grpc_type", "grpc_service"
// and "grpc_method". Every channel the client dials for its calls carries
// the counting interceptor; a call that stays in the process is counted
// through LocalCallCounts the same way.
#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>

namespace unicorv::hoard::clientv3 {

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewMetricsInterceptorFactory();

struct MethodCounters;

// The counters of one call of `method` ("/service/Method") served in the
// process, as the interceptor counts the call over the connection.
class LocalCallCounts {
 public:
  LocalCallCounts(const char* method, grpc::experimental::ClientRpcInfo::Type type);
  void Started() const;
  void Sent() const;
  void Received() const;
  void Handled(grpc::StatusCode code) const;

 private:
  const MethodCounters& c_;
};

}  // namespace unicorv::hoard::clientv3
