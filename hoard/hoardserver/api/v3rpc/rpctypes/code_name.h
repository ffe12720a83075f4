// The names the gRPC metrics label status codes with.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <string_view>

namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes {

// "OK", "Canceled", "Unknown", "InvalidArgument", ... "Unauthenticated";
// "Unknown" for a code outside gRPC's list.
std::string_view CodeName(grpc::StatusCode code);

}  // namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes
