/*
 * Maps a gRPC status code to a fixed label through one switch over string literals, so the
 * returned view stays valid for the life of the program.
 */
#include "hoard/hoardserver/api/v3rpc/rpctypes/code_name.h"

namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes {

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    // Spelled with a single l, unlike the enumerator, so the label cannot be derived mechanically
    // from the enumerator's name.
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Folds a value outside the cases above into the label UNKNOWN already has, so the function
    // never returns more than 17 distinct names.
    default: return "Unknown";
  }
}

}  // namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes
