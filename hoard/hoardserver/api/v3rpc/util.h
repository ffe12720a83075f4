// Translation of the server's errors into the API's statuses, and the request
// checks of the KV service.
#pragma once

#include <grpcpp/support/status.h>

#include "base/status.h"
#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

// The API status for an error of the server core, membership, key space,
// lessor or auth store; anything else keeps its text under code Unknown.
base::Status ToGRPCError(const base::Status& err);

// The wire form, code for code.
grpc::Status ToGrpcStatus(const base::Status& s);
// An error sent without translation: code Unknown, its own text.
grpc::Status UnmappedGrpcStatus(const base::Status& s);

inline constexpr int kMaxOpsPerTxn = 128;

base::Status CheckTxnRequest(const ::hoardserverpb::TxnRequest& r);
base::Status CheckRequestOp(const ::hoardserverpb::RequestOp& op);
base::Status CheckRequestDupKeys(const google::protobuf::RepeatedPtrField<::hoardserverpb::RequestOp>& ops);

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
