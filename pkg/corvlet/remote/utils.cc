/*
 * Settles the time-out, error form and channel for the runtime interface clients.
 */
#include "pkg/corvlet/remote/utils.h"

#include <fmt/format.h>

#include "pkg/corvlet/util/endpoint.h"

namespace unicorv::pkg::corvlet::remote {

std::chrono::nanoseconds RequestTimeoutOf(std::chrono::nanoseconds given) {
  if (given > std::chrono::nanoseconds::zero()) return given;
  return std::chrono::minutes(2);
}

base::Status FromGrpc(const grpc::Status& s) {
  // The number is cast straight across, so base::Code must number its values as gRPC does.
  int code = static_cast<int>(s.error_code());
  return base::Status(static_cast<base::Code>(code),
                      fmt::format("rpc error: code = {} desc = {}", code, s.error_message()));
}

std::shared_ptr<grpc::Channel> Dial(const std::string& path) {
  grpc::ChannelArguments args;
  // -1 lifts the limit; gRPC otherwise refuses received messages above 4 MB.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(util::GrpcTarget(path), grpc::InsecureChannelCredentials(), args);
}

}  // namespace unicorv::pkg::corvlet::remote
